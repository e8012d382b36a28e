#include "db/engine/RemoteRequests.h"

#include <array>

namespace {

using TRequestNames = std::array<const char*, kLastRemoteRequestCode + 1>;

constexpr TRequestNames MakeRequestNames() {
  TRequestNames names{};
  for (auto& name : names) name = "";
#define QV_REQUEST_NAME(name, value) names[value] = #name;
  QV_REMOTE_REQUESTS(QV_REQUEST_NAME)
#undef QV_REQUEST_NAME
  return names;
}

constexpr TRequestNames kRequestNames = MakeRequestNames();

}  // namespace

std::string GetRequestCodeName(uint32_t code) {
  return code < kRequestNames.size() ? kRequestNames[code] : "";
}

bool RequestChangesServerState(uint32_t code) {
  switch (code) {
    // A transaction started twice is refused as already started.
    case REQUEST_STARTTXN:
    case REQUEST_COMMITTXN:
    case REQUEST_ROLLBACKTXN:
    case REQUEST_APPENDRECORD:
    case REQUEST_MODIFYRECORD:
    case REQUEST_DELETERECORD:
    case REQUEST_WRITEUNLOCKTABLE:
    case REQUEST_WRITEUNLOCKRECORD:
    case REQUEST_CREATETABLE:
    case REQUEST_RESTRUCTURETABLE:
    case REQUEST_REPAIRTABLE:
    case REQUEST_UPGRADETABLE:
    case REQUEST_EMPTYTABLE:
    case REQUEST_DELETETABLE:
    case REQUEST_RENAMETABLE:
    case REQUEST_OPTIMIZETABLE:
    case REQUEST_COPYTABLE:
    case REQUEST_ADDPRIMARYINDEX:
    case REQUEST_ADDSECONDARYINDEX:
    case REQUEST_DELETEINDEX:
    case REQUEST_DELETEALLINDEXES:
    // A BLOB opened twice stays open after its one free; one freed twice
    // is gone before the last free its opener still owes; a filter added
    // twice leaves one behind that nobody drops, and a dropped one's handle
    // may already name another.
    case REQUEST_OPENBLOB:
    case REQUEST_FREEBLOB:
    case REQUEST_ADDEXPRFILTER:
    case REQUEST_ADDCALLBACKFILTER:
    case REQUEST_DROPFILTER:
    case REQUEST_EXECUTESTMT:
    case REQUEST_SAVERESULT:
    case REQUEST_ENDBUFFERSAVE:
    case REQUEST_ADDUSER:
    case REQUEST_MODIFYUSER:
    case REQUEST_DELETEUSER:
    case REQUEST_ADDDB:
    case REQUEST_MODIFYDB:
    case REQUEST_DELETEDB:
    case REQUEST_ADDDBUSER:
    case REQUEST_MODIFYDBUSER:
    case REQUEST_DELETEDBUSER:
    case REQUEST_MODIFYCONFIG:
    case REQUEST_STARTSERVER:
    case REQUEST_STOPSERVER:
    case REQUEST_DISCONNECTSESSION:
    case REQUEST_REMOVESESSION:
    case REQUEST_IMPORTTABLE:
    case REQUEST_EXPORTTABLE:
    case REQUEST_BACKUPTABLE:
    case REQUEST_RESTORETABLE:
    case REQUEST_ADDRECORDBLOCK:
    case REQUEST_UPDATERECORDBLOCK:
    case REQUEST_DELETERECORDBLOCK:
      return true;
    default:
      return false;
  }
}
