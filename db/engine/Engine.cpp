#include "db/engine/Engine.h"

#include "db/base/EngineErrors.h"
#include "db/base/RecordsBitmap.h"
#include "db/expr/ExpToken.h"

namespace {

bool gInitialized = false;
TDataSession* gDefaultSession = nullptr;

// The library's process-wide objects (the file list, the collation cache)
// are made on first use and live until the process ends; what start-up and
// shut-down manage are the pools that keep released objects for reuse.
void StartEngineLibrary() {
  GlobalExpTokenStack();
  RecordsBitmapPool();
}

void StopEngineLibrary() {
  RecordsBitmapPool().Clear();
  GlobalExpTokenStack().Clear();
}

}  // namespace

bool EngineInitialized() { return gInitialized; }

void InitializeEngine() {
  if (gInitialized) return;
  gInitialized = true;
  StartEngineLibrary();
  gDefaultSession = new TDataSession(false);
}

void ShutdownEngine() {
  if (!gInitialized) return;
  delete gDefaultSession;
  gDefaultSession = nullptr;
  StopEngineLibrary();
  gInitialized = false;
}

TDataSession* GetDefaultSession() {
  if (!gInitialized) RaiseEngineError(ZEFTAR_NOTINITIALIZED);
  return gDefaultSession;
}

void SetDefaultSession(TDataSession* session) { gDefaultSession = session; }

void CreateDataSession(TDataSession*& session, bool serverSide) {
  session = new TDataSession(serverSide);
}

void FreeDataSession(TDataSession*& session) {
  delete session;
  session = nullptr;
}
