#pragma once
// The engine's entry points: start and stop, and the default session.
//
// InitializeEngine starts the engine library and creates the default
// session; ShutdownEngine frees that session and stops the library. Both are
// called from one thread (the components' start-up and shut-down); a second
// start, or a stop of a stopped engine, does nothing.
#include "db/engine/DataSession.h"

bool EngineInitialized();
void InitializeEngine();
void ShutdownEngine();
// Raises ZEFTAR_NOTINITIALIZED before InitializeEngine.
TDataSession* GetDefaultSession();
// Replaces the default session without freeing the old one; the engine
// frees the one that is default when it stops.
void SetDefaultSession(TDataSession* session);
void CreateDataSession(TDataSession*& session, bool serverSide);
// Null is accepted.
void FreeDataSession(TDataSession*& session);
