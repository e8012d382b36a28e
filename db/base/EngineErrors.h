#pragma once
// Engine errors: the one way every database layer (storage files, expression
// language, engine core, SQL engine) reports a failure.
//
// A failing operation calls RaiseEngineError with a 16-bit code and up to
// seven context names; the call stores them in the process-wide last-error
// record, under the engine error lock, and throws EZEFTAREngineError whose
// text is built from that record:
//
//   RaiseEngineError(ZEFTAR_KEYVIOL, "", "", database, table, "", index);
//   -> "ZEFTAR Engine Error # 9729 Duplicate key found in the index 'ByName'
//       of the table 'Holders'"
//
// Pass an empty string for every item that does not apply; errors about a
// table carry its table name and its directory's database name. No caller
// formats a message itself.
//
// The operating-system error shown with an error (context item 7, and the
// number in ZEFTAR_OSUNKNOWN's text) is the one captured at the failing call:
// a file or socket routine calls CaptureOSError() (or SetLastOSError) right
// after the system call fails, before anything else can change errno.
#include <cstddef>
#include <cstdint>
#include <string>

#include "db/base/EZEFTAREngineError.h"

// 16-bit, grouped by the high byte. 0 (ZEFTAR_NONE) means no error.
using EngineErrorCode = uint16_t;

// The items of the last-error record, in the order RaiseEngineError takes
// them; 7 and 8 are the operating-system and socket errors as decimal text.
enum TEngineErrorItem : int {
  eiServer = 0,    // the remote server's host name, or its address
  eiUser = 1,      // user name
  eiDatabase = 2,  // database (directory or remote database) name
  eiTable = 3,     // table name
  eiField = 4,     // field name
  eiIndex = 5,     // index name
  eiMessage = 6,   // free text: a parser's complaint, the server's error text
  eiOSError = 7,
  eiSocketError = 8,
};

// Every engine error code: E(name, value, message text, items that fill the
// text's %s placeholders in order). Codes absent from this list have no text
// of their own and read "An unknown error occurred".
#define QV_ENGINE_ERRORS(E) \
  /* 0x00: no error */ \
  E(ZEFTAR_NONE, 0x0000, "An unknown error occurred") \
  /* 0x22: navigation: beginning or end of table, record gone, no current record, end of BLOB */ \
  E(ZEFTAR_BOF, 0x2201, "Beginning of table '%s' unexpectedly encountered", eiTable) \
  E(ZEFTAR_EOF, 0x2202, "End of table '%s' unexpectedly encountered", eiTable) \
  E(ZEFTAR_KEYORRECDELETED, 0x2204, "Record has been changed or deleted by another user, session, or table cursor in the table '%s'", eiTable) \
  E(ZEFTAR_NOCURRREC, 0x2205, "No current record in the table '%s'", eiTable) \
  E(ZEFTAR_RECNOTFOUND, 0x2206, "Record not found in the table '%s'", eiTable) \
  E(ZEFTAR_ENDOFBLOB, 0x2207, "End of blob data in the table '%s' reached prematurely", eiTable) \
  /* 0x23: damaged table files (header, records, BLOB blocks, index pages) */ \
  E(ZEFTAR_HEADERCORRUPT, 0x2301, "Header information corrupt in the table '%s'", eiTable) \
  E(ZEFTAR_FILECORRUPT, 0x2302, "Data record buffers corrupt in the table '%s'", eiTable) \
  E(ZEFTAR_MEMOCORRUPT, 0x2303, "BLOB block buffers corrupt in the table '%s'", eiTable) \
  E(ZEFTAR_INDEXCORRUPT, 0x2305, "Index page buffers corrupt in the table '%s'", eiTable) \
  /* 0x24: reading, writing, deleting and opening table files */ \
  E(ZEFTAR_READERR, 0x2401, "Error reading from the table '%s'", eiTable) \
  E(ZEFTAR_WRITEERR, 0x2402, "Error writing to the table '%s'", eiTable) \
  E(ZEFTAR_FILEDELETEFAIL, 0x2404, "Cannot delete the table '%s'", eiTable) \
  E(ZEFTAR_FILENOACCESS, 0x2405, "Error accessing header information for the table '%s'", eiTable) \
  /* 0x25: limits of the table format and of the cursor */ \
  E(ZEFTAR_RECTOOBIG, 0x2505, "Maximum record size exceeded in the table '%s'", eiTable) \
  E(ZEFTAR_TABLEFULL, 0x2507, "The table '%s' is full and cannot contain any more data", eiTable) \
  E(ZEFTAR_INTERNALLIMIT, 0x250A, "Too many filters defined for the table '%s'", eiTable) \
  E(ZEFTAR_INDEXLIMIT, 0x250F, "Maximum or minimum limits on number of indexes or fields in an index exceeded in the table '%s'", eiTable) \
  E(ZEFTAR_FLDLIMIT, 0x2514, "Maximum or minimum limits on number of fields, auto-increment field value, or field size exceeded in the table '%s'", eiTable) \
  E(ZEFTAR_OPENBLOBLIMIT, 0x2516, "Too many blobs opened in the table '%s'", eiTable) \
  E(ZEFTAR_BLOBLIMIT, 0x251A, "Too many blob fields or invalid blob block size specified for the table '%s'", eiTable) \
  /* 0x26: field values (duplicate key, minimum, maximum, required) */ \
  E(ZEFTAR_KEYVIOL, 0x2601, "Duplicate key found in the index '%s' of the table '%s'", eiIndex, eiTable) \
  E(ZEFTAR_MINVALERR, 0x2602, "The value for the field '%s' in the table '%s' is below the minimum allowable value", eiField, eiTable) \
  E(ZEFTAR_MAXVALERR, 0x2603, "The value for the field '%s' in the table '%s' is above the maximum allowable value", eiField, eiTable) \
  E(ZEFTAR_REQDERR, 0x2604, "A value must be provided for the field '%s' in the table '%s'", eiField, eiTable) \
  /* 0x27: invalid definitions and arguments (fields, indexes, BLOB handles and offsets, filters, passwords, open tables) */ \
  E(ZEFTAR_OUTOFRANGE, 0x2701, "Invalid field number or name '%s' specified for the table '%s'", eiField, eiTable) \
  E(ZEFTAR_PRIMARYKEYREDEFINE, 0x2709, "A primary index is already defined for the table '%s' and cannot be added again", eiTable) \
  E(ZEFTAR_INVALIDBLOBOFFSET, 0x270E, "Invalid blob offset into the table '%s' specified", eiTable) \
  E(ZEFTAR_INVALIDFLDTYPE, 0x2710, "Invalid field definition specified for the field '%s' in the table '%s'", eiField, eiTable) \
  E(ZEFTAR_INVALIDVCHKSTRUCT, 0x2716, "Invalid default, min or max validity check, or expression specified for the field '%s' in the table '%s'", eiField, eiTable) \
  E(ZEFTAR_INDEXNAMEREQUIRED, 0x271A, "The secondary index name is missing or not specified for the table '%s'", eiTable) \
  E(ZEFTAR_INVALIDPASSWORD, 0x271F, "Password provided for the table '%s' is invalid", eiTable) \
  E(ZEFTAR_INVALIDINDEXNAME, 0x2726, "Invalid secondary index name '%s' specified for the table '%s'", eiIndex, eiTable) \
  E(ZEFTAR_INVALIDIDXDESC, 0x2727, "Invalid field number '%s' specified in the index '%s' for the table '%s'", eiField, eiIndex, eiTable) \
  E(ZEFTAR_INVALIDKEY, 0x272A, "Invalid key size specified in the index '%s' for the table '%s'", eiIndex, eiTable) \
  E(ZEFTAR_INDEXEXISTS, 0x272B, "The secondary index '%s' already exists for the table '%s'", eiIndex, eiTable) \
  E(ZEFTAR_INVALIDBLOBLEN, 0x272D, "Invalid blob length in the table '%s'", eiTable) \
  E(ZEFTAR_INVALIDBLOBHANDLE, 0x272E, "Invalid blob handle for the table '%s' specified", eiTable) \
  E(ZEFTAR_TABLEOPEN, 0x272F, "The table '%s' is already in use", eiTable) \
  E(ZEFTAR_INVALIDFIELDNAME, 0x2736, "Invalid or duplicate field name '%s' specified for the table '%s'", eiField, eiTable) \
  E(ZEFTAR_NOSUCHFILTER, 0x2742, "Invalid filter handle specified for the table '%s'", eiTable) \
  E(ZEFTAR_INVALIDFILTER, 0x2743, "Filter error for the table '%s' - %s", eiTable, eiMessage) \
  E(ZEFTAR_INVALIDINDEXDELETE, 0x2747, "The primary index cannot be removed from the table '%s'", eiTable) \
  /* 0x28: table and record locks */ \
  E(ZEFTAR_LOCKED, 0x2801, "The table '%s' is already locked by another user", eiTable) \
  E(ZEFTAR_UNLOCKFAILED, 0x2802, "Cannot unlock table or record in the table '%s'", eiTable) \
  E(ZEFTAR_LOCKTIMEOUT, 0x2809, "General lock failure with the table '%s'", eiTable) \
  E(ZEFTAR_NEEDEXCLACCESS, 0x280D, "The table '%s' must be opened exclusively", eiTable) \
  E(ZEFTAR_RECLOCKFAILED, 0x2812, "Record in the table '%s' is in use by another user", eiTable) \
  /* 0x29: rights (a password is required) */ \
  E(ZEFTAR_NOTSUFFTABLERIGHTS, 0x2902, "Insufficient rights to the table '%s', a password is required", eiTable) \
  /* 0x2A: not a BLOB field; engine not initialised */ \
  E(ZEFTAR_NOTABLOB, 0x2A01, "Invalid blob field '%s' specified for the table '%s'", eiField, eiTable) \
  E(ZEFTAR_NOTINITIALIZED, 0x2A06, "The database engine is not initialized") \
  /* 0x2B: operating-system failures mapped to engine codes */ \
  E(ZEFTAR_OSENOENT, 0x2B02, "Table '%s' does not exist", eiTable) \
  E(ZEFTAR_OSEMFILE, 0x2B04, "Too many operating system files open while attempting to open the table '%s'", eiTable) \
  E(ZEFTAR_OSEACCES, 0x2B05, "Access denied to table '%s'", eiTable) \
  E(ZEFTAR_OSEBADF, 0x2B06, "Invalid operating system file handle for the table '%s'", eiTable) \
  E(ZEFTAR_OSENOMEM, 0x2B08, "There is insufficient operating system memory available for the current operation") \
  E(ZEFTAR_OSEINVMEM, 0x2B09, "Invalid length for the in-memory table '%s'", eiTable) \
  E(ZEFTAR_OSENODEV, 0x2B0F, "Access denied to logical operating system device for the table '%s'", eiTable) \
  E(ZEFTAR_OSENOTSAM, 0x2B11, "The table '%s' has been moved", eiTable) \
  E(ZEFTAR_OSUNKNOWN, 0x2B27, "An unknown operating system error %s occurred with the table '%s'", eiOSError, eiTable) \
  /* 0x2C: remote database server and its connection; import and export */ \
  E(ZEFTAR_REMOTECOMMLOST, 0x2C0C, "The connection to the database server at '%s' has been lost", eiServer) \
  E(ZEFTAR_REMOTEUNKNOWN, 0x2C0F, "An unknown error ('%s') occurred with the connection to the database server at '%s', please check the server log", eiMessage, eiServer) \
  E(ZEFTAR_REMOTECONNECT, 0x2C10, "A connection to the database server at '%s' cannot be established", eiServer) \
  E(ZEFTAR_REMOTENOLOGIN, 0x2C11, "A connection to the database server at '%s' cannot be established, the server is not accepting new logins", eiServer) \
  E(ZEFTAR_REMOTEMAXCONNECT, 0x2C12, "A connection to the database server at '%s' cannot be established, the maximum number of connections has been reached", eiServer) \
  E(ZEFTAR_REMOTEADDRESSBLOCK, 0x2C13, "A connection to the database server at '%s' cannot be established, the client address is blocked", eiServer) \
  E(ZEFTAR_REMOTECALLBACK, 0x2C14, "An unknown error occurred") \
  E(ZEFTAR_REMOTECALLBACKERR, 0x2C15, "A server callback error occurred for the database server at '%s'", eiServer) \
  E(ZEFTAR_REMOTEVERSION, 0x2C16, "A call to the database server at '%s' failed, the client engine version does not match the server", eiServer) \
  E(ZEFTAR_REMOTEINVLOGIN, 0x2C17, "A connection to the database server at '%s' cannot be established, the login information provided is invalid", eiServer) \
  E(ZEFTAR_REMOTENOTAUTH, 0x2C18, "The user '%s' is not authorized to perform this operation with the database '%s' on the database server at '%s'", eiUser, eiDatabase, eiServer) \
  E(ZEFTAR_REMOTENOTADMIN, 0x2C19, "The user '%s' is not authorized to perform administration functions on the database server at '%s'", eiUser, eiServer) \
  E(ZEFTAR_REMOTEINVUSER, 0x2C1A, "The user name is either invalid or blank") \
  E(ZEFTAR_REMOTENOUSER, 0x2C1B, "The user '%s' does not exist on the database server at '%s'", eiUser, eiServer) \
  E(ZEFTAR_REMOTEDUPUSER, 0x2C1C, "The user '%s' already exists on the database server at '%s'", eiUser, eiServer) \
  E(ZEFTAR_REMOTEINVDB, 0x2C1D, "The database name or directory is either invalid or blank") \
  E(ZEFTAR_REMOTENODB, 0x2C1E, "The database '%s' does not exist on the database server at '%s'", eiDatabase, eiServer) \
  E(ZEFTAR_REMOTEDUPDB, 0x2C1F, "The database '%s' already exists on the database server at '%s'", eiDatabase, eiServer) \
  E(ZEFTAR_REMOTEINVDBUSER, 0x2C20, "The database user name is either invalid or blank") \
  E(ZEFTAR_REMOTENODBUSER, 0x2C21, "The database user '%s' does not exist for the database '%s' on the database server at '%s'", eiUser, eiDatabase, eiServer) \
  E(ZEFTAR_REMOTEDUPDBUSER, 0x2C22, "The database user '%s' already exists for the database '%s' on the database server at '%s'", eiUser, eiDatabase, eiServer) \
  E(ZEFTAR_REMOTEINVREQUEST, 0x2C23, "An invalid or unknown request was made to the database server at '%s'", eiServer) \
  E(ZEFTAR_IMPORTERROR, 0x2C24, "An error occurred during the import into the table '%s' - %s", eiTable, eiMessage) \
  E(ZEFTAR_EXPORTERROR, 0x2C25, "An error occurred during the export from the table '%s' - %s", eiTable, eiMessage) \
  /* 0x2E: SQL */ \
  E(ZEFTAR_SQLPARSE, 0x2EAD, "SQL error - %s", eiMessage) \
  /* 0x2F: table file version */ \
  E(ZEFTAR_OLDVERSION, 0x2F03, "The table '%s' is not the correct version", eiTable) \
  /* 0x30: index field */ \
  E(ZEFTAR_SEARCHCOLREQD, 0x3004, "Invalid field '%s' specified for the index '%s' in the table '%s'", eiField, eiIndex, eiTable) \
  /* 0x33: table creation */ \
  E(ZEFTAR_TABLEEXISTS, 0x3304, "The table '%s' already exists", eiTable) \
  /* 0x3A: compression */ \
  E(ZEFTAR_COMPRESS, 0x3A99, "Error compressing data") \
  E(ZEFTAR_UNCOMPRESS, 0x3A9A, "Error uncompressing data") \
  /* 0x3E: language driver */ \
  E(ZEFTAR_CANNOTLOADLDDRV, 0x3E06, "The language driver for the table '%s' is not available or installed", eiTable)

#define QV_DECLARE_ENGINE_ERROR(name, value, ...) constexpr EngineErrorCode name = value;
QV_ENGINE_ERRORS(QV_DECLARE_ENGINE_ERROR)
#undef QV_DECLARE_ENGINE_ERROR

// Context items are stored cut to this many characters.
constexpr size_t kEngineErrorItemLength = 255;
// A message text is at most this many characters.
constexpr size_t kEngineErrorMessageLength = 254;

// Records the error (only the low 16 bits of code count), the captured
// operating-system and socket errors and the seven context items, then throws
// EZEFTAREngineError built from the record while the lock is still held, so
// two threads failing at once each see their own context.
[[noreturn]] void RaiseEngineError(uint32_t code, const std::string& server = {},
                                   const std::string& user = {}, const std::string& database = {},
                                   const std::string& table = {}, const std::string& field = {},
                                   const std::string& index = {}, const std::string& message = {});

// Stores all ten values in the last-error record, each string cut to 255
// characters. RaiseEngineError is the normal road; this one raises nothing.
void SetEngineError(uint32_t code, uint32_t osError, uint32_t socketError,
                    const std::string& server, const std::string& user,
                    const std::string& database, const std::string& table,
                    const std::string& field, const std::string& index,
                    const std::string& message);
// Code, OS and socket errors 0, every item empty.
void ClearEngineError();

// Item 0..6: the stored strings; 7 and 8: the OS and socket error as signed
// decimal text; any other number: "".
std::string GetEngineErrorContext(int item);
// The text of code filled with the last recorded context (whatever code is
// asked for), at most 254 characters. Unknown codes, 0 and
// ZEFTAR_REMOTECALLBACK read "An unknown error occurred".
std::string GetEngineErrorMessage(uint32_t code);
// The code of the last error recorded.
EngineErrorCode GetEngineErrorCode();
// "ZEFTAR_KEYVIOL" for 0x2601, "ZEFTAR_NONE" for 0, "" for a code not listed.
std::string GetErrorCodeName(uint32_t code);
// True when the code is one of the list above.
bool IsEngineErrorCode(uint32_t code);

// The engine error lock, re-entrant for the thread that holds it. Callers
// other than the raising path bracket reads of the record with it when they
// need several items of the same error.
void EnterEngineErrorLock();
void LeaveEngineErrorLock();

class TEngineErrorLock {
 public:
  TEngineErrorLock() { EnterEngineErrorLock(); }
  ~TEngineErrorLock() { LeaveEngineErrorLock(); }
  TEngineErrorLock(const TEngineErrorLock&) = delete;
  TEngineErrorLock& operator=(const TEngineErrorLock&) = delete;
};

// The calling thread's last operating-system and socket errors, as the next
// RaiseEngineError on this thread records them. Raising resets both to 0 so
// that a stale number never travels with a later, unrelated error.
void SetLastOSError(uint32_t error);
uint32_t GetLastOSError();
// SetLastOSError(errno): call it straight after the failing system call.
void CaptureOSError();
void SetLastSocketError(uint32_t error);
uint32_t GetLastSocketError();
