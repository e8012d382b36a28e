#pragma once
// The numbered requests a remote session sends to a database server, and
// the callback kinds a server may ask for while a request runs.
//
// The codes are one set shared with the server: every value keeps its
// number, including the ones this client never sends (they are listed so
// that the numbering cannot drift). 117, 118 and 119 have no name.
#include <cstdint>
#include <string>

#include "db/base/Currency.h"

#define QV_REMOTE_REQUESTS(R)                                                                  \
  /* connection and session */                                                                 \
  R(REQUEST_RECONNECT, 0) R(REQUEST_LOGIN, 1) R(REQUEST_LOGOUT, 2) R(REQUEST_SESSIONPARAMS, 3)  \
  /* directories, passwords, transactions */                                                   \
  R(REQUEST_GETTABLENAMES, 4) R(REQUEST_OPENDATADIR, 5) R(REQUEST_CLOSEDATADIR, 6)              \
  R(REQUEST_ADDPASSWORD, 7) R(REQUEST_DELPASSWORD, 8) R(REQUEST_DELALLPASSWORDS, 9)             \
  R(REQUEST_GETDBNAMES, 10) R(REQUEST_STARTTXN, 11) R(REQUEST_COMMITTXN, 12)                    \
  R(REQUEST_ROLLBACKTXN, 13)                                                                   \
  /* cursors: creation, positioning, records, ranges */                                        \
  R(REQUEST_CREATECURSOR, 14) R(REQUEST_OPENCURSOR, 15) R(REQUEST_CLOSECURSOR, 16)              \
  R(REQUEST_CLONECURSOR, 17) R(REQUEST_FREECURSOR, 18) R(REQUEST_SETINDEXNAME, 19)              \
  R(REQUEST_SETTOBEGIN, 20) R(REQUEST_SETTOEND, 21) R(REQUEST_SETTORECNO, 22)                   \
  R(REQUEST_SETTOCURSOR, 23) R(REQUEST_GETCURRECORD, 24) R(REQUEST_CLONECURRECORD, 25)          \
  R(REQUEST_GETNEXTRECORD, 26) R(REQUEST_GETPRIORRECORD, 27) R(REQUEST_APPENDRECORD, 28)        \
  R(REQUEST_MODIFYRECORD, 29) R(REQUEST_DELETERECORD, 30) R(REQUEST_FLUSHBUFFERS, 31)           \
  R(REQUEST_FLUSHOSBUFFERS, 32) R(REQUEST_REFRESH, 33) R(REQUEST_SETTOBOOKMARK, 34)             \
  R(REQUEST_FIND, 35) R(REQUEST_SETRANGE, 36) R(REQUEST_RESETRANGE, 37)                         \
  /* locks, headers, table existence, progress */                                              \
  R(REQUEST_TABLEISLOCKED, 38) R(REQUEST_RECORDISLOCKED, 39) R(REQUEST_WRITELOCKTABLE, 40)      \
  R(REQUEST_WRITEUNLOCKTABLE, 41) R(REQUEST_WRITEUNLOCKRECORD, 42)                             \
  R(REQUEST_LOCKSEMAPHORE, 43) R(REQUEST_UNLOCKSEMAPHORE, 44) R(REQUEST_GETDATAHEADER, 45)      \
  R(REQUEST_TABLEEXISTS, 46) R(REQUEST_PROGRESSCALLBACK, 47)                                   \
  /* table maintenance and indexes */                                                          \
  R(REQUEST_CREATETABLE, 48) R(REQUEST_RESTRUCTURETABLE, 49) R(REQUEST_REPAIRTABLE, 50)         \
  R(REQUEST_UPGRADETABLE, 51) R(REQUEST_EMPTYTABLE, 52) R(REQUEST_DELETETABLE, 53)              \
  R(REQUEST_RENAMETABLE, 54) R(REQUEST_OPTIMIZETABLE, 55) R(REQUEST_COPYTABLE, 56)              \
  R(REQUEST_ADDPRIMARYINDEX, 57) R(REQUEST_ADDSECONDARYINDEX, 58) R(REQUEST_DELETEINDEX, 59)    \
  R(REQUEST_DELETEALLINDEXES, 60) R(REQUEST_SUPPRESSAUTOINC, 61)                               \
  /* BLOBs */                                                                                  \
  R(REQUEST_OPENBLOB, 62) R(REQUEST_FREEBLOB, 63) R(REQUEST_FREEALLBLOBS, 64)                   \
  R(REQUEST_GETBLOB, 65) R(REQUEST_PUTBLOB, 66) R(REQUEST_TRUNCATEBLOB, 67)                     \
  R(REQUEST_GETBLOBSIZE, 68)                                                                   \
  /* filters */                                                                                \
  R(REQUEST_ADDEXPRFILTER, 69) R(REQUEST_ADDCALLBACKFILTER, 70) R(REQUEST_DROPFILTER, 71)       \
  R(REQUEST_ACTIVATEFILTER, 72) R(REQUEST_DEACTIVATEFILTER, 73)                                \
  R(REQUEST_GETFILTEROPTIMIZELEVEL, 74)                                                        \
  /* callback responses and SQL statements */                                                  \
  R(REQUEST_CALLBACKRESPONSE, 75) R(REQUEST_CREATESTMT, 76) R(REQUEST_PREPARESTMT, 77)          \
  R(REQUEST_SETSTMTPARAMS, 78) R(REQUEST_EXECUTESTMT, 79) R(REQUEST_FREESTMT, 80)               \
  R(REQUEST_SAVERESULT, 81)                                                                    \
  /* connect parameters, buffered loads and saves */                                           \
  R(REQUEST_CONNECTPARAMS, 82) R(REQUEST_BEGINBUFFERLOAD, 83) R(REQUEST_ENDBUFFERLOAD, 84)      \
  R(REQUEST_BEGINBUFFERSAVE, 85) R(REQUEST_ENDBUFFERSAVE, 86)                                  \
  /* server management: users, databases, configuration, log, start and stop, sessions */      \
  R(REQUEST_GETUSERNAMES, 87) R(REQUEST_ADDUSER, 88) R(REQUEST_MODIFYUSER, 89)                  \
  R(REQUEST_DELETEUSER, 90) R(REQUEST_GETUSER, 91) R(REQUEST_ADDDB, 92) R(REQUEST_MODIFYDB, 93)  \
  R(REQUEST_DELETEDB, 94) R(REQUEST_GETDB, 95) R(REQUEST_GETDBUSERNAMES, 96)                    \
  R(REQUEST_ADDDBUSER, 97) R(REQUEST_MODIFYDBUSER, 98) R(REQUEST_DELETEDBUSER, 99)              \
  R(REQUEST_GETDBUSER, 100) R(REQUEST_MODIFYCONFIG, 101) R(REQUEST_GETCONFIG, 102)              \
  R(REQUEST_GETLOG, 103) R(REQUEST_STARTSERVER, 104) R(REQUEST_STOPSERVER, 105)                 \
  R(REQUEST_GETUPTIME, 106) R(REQUEST_GETMEMORYUSAGE, 107) R(REQUEST_GETMAINPORT, 108)          \
  R(REQUEST_GETADMINPORT, 109) R(REQUEST_GETSESSIONS, 110)                                     \
  R(REQUEST_GETCONNECTEDSESSIONS, 111) R(REQUEST_GETSESSIONINFO, 112)                          \
  R(REQUEST_DISCONNECTSESSION, 113) R(REQUEST_REMOVESESSION, 114)                              \
  /* import, export, text-index parameters, backup, restore (117-119 have no name) */          \
  R(REQUEST_IMPORTTABLE, 115) R(REQUEST_EXPORTTABLE, 116) R(REQUEST_TEXTINDEXPARAMS, 120)       \
  R(REQUEST_BACKUPTABLE, 121) R(REQUEST_RESTORETABLE, 122)                                     \
  /* record blocks, cancel, server addresses and name */                                       \
  R(REQUEST_READRECORDBLOCK, 123) R(REQUEST_CANCELRECORD, 124) R(REQUEST_GETMAINADDRESS, 125)   \
  R(REQUEST_GETADMINADDRESS, 126) R(REQUEST_GETSERVERNAME, 127) R(REQUEST_SETTORECBUF, 128)     \
  R(REQUEST_READNEXTRECORDBLOCK, 129) R(REQUEST_READPRIORRECORDBLOCK, 130)                     \
  R(REQUEST_READFIRSTRECORDBLOCK, 131) R(REQUEST_READLASTRECORDBLOCK, 132)                     \
  R(REQUEST_READABSOLUTERECORDBLOCK, 133) R(REQUEST_READBOOKMARKRECORDBLOCK, 134)              \
  R(REQUEST_REFRESHRECORDBLOCK, 135) R(REQUEST_ADDRECORDBLOCK, 136)                            \
  R(REQUEST_UPDATERECORDBLOCK, 137) R(REQUEST_DELETERECORDBLOCK, 138)

using TRemoteRequestCode = uint16_t;

#define QV_DECLARE_REMOTE_REQUEST(name, value) constexpr TRemoteRequestCode name = value;
QV_REMOTE_REQUESTS(QV_DECLARE_REMOTE_REQUEST)
#undef QV_DECLARE_REMOTE_REQUEST

// The highest code of the set.
constexpr TRemoteRequestCode kLastRemoteRequestCode = REQUEST_DELETERECORDBLOCK;

// "REQUEST_CALLBACKRESPONSE" for 75; "" for 117 to 119 and every code above
// 138. The send trace names requests with it.
std::string GetRequestCodeName(uint32_t code);

// True for a request that can change stored data, a transaction, what the
// server holds open for this session (BLOBs, filters), users or the
// server's configuration: one whose reply is lost is never sent again,
// since the server may have carried it out already.
bool RequestChangesServerState(uint32_t code);

// The version of this client's engine, sent when connecting: 3.27.
constexpr TCurrency kClientEngineVersion = 32700;
// What a connect reply without a version means.
constexpr TCurrency kServerVersionDefault = 30300;
// The server versions from which messages take a newer form; each operation
// checks the one its message needs (TDataSession::ServerVersionAtLeast).
constexpr TCurrency kServerVersion304 = 30400;  // lock protocol, text-index parameters, filters, creation
constexpr TCurrency kServerVersion305 = 30500;  // opening a cursor
constexpr TCurrency kServerVersion306 = 30600;  // opening a cursor, preparing statements
constexpr TCurrency kServerVersion308 = 30800;  // ReadOnly in table headers, result descriptors, repair
constexpr TCurrency kServerVersion309 = 30900;  // preparing and executing statements, cancelling an edit
constexpr TCurrency kServerVersion311 = 31100;  // record editing, cloning, filters, BLOBs

// What a reply with code ZEFTAR_REMOTECALLBACK asks for: its first block is
// one of these (u16). Kinds marked "answer" expect a REQUEST_CALLBACKRESPONSE
// before the server goes on; a kind a receiver does not know is ignored.
enum TRemoteCallbackKind : uint16_t {
  rcPassword = 0,              // cursor: table password; answer retry (1 byte)
  rcFilterRecord = 1,          // cursor: record, record number; answer accepted (1 byte)
  rcSteppedProgress = 2,       // step text, percent (u16)
  rcLog = 3,                   // text
  rcIndexProgress = 4,         // percent (u16)
  rcCopyProgress = 5,          // percent
  rcOptimizeProgress = 6,      // percent
  rcRestructureProgress = 7,   // percent
  rcDataLost = 8,              // cause, text, continue, stop asking; answer continue, stop asking
  rcUpgradeSteppedProgress = 9,  // step text, percent
  rcUpgradeLog = 10,           // text
  rcStatementPassword = 11,    // statement: answer (1 byte)
  rcStatementProgress = 12,    // percentage, abort; answer abort (1 byte)
  rcStatementInfo = 13,        // kind, live result, result is source, [select star]
  rcStatementNotify = 14,      // u16 value
  rcImportProgress = 15,       // percent
  rcExportProgress = 16,       // percent
};
