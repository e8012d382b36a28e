#pragma once
// The test server's answers to cursor requests, taken from a real local
// session of this engine over a folder per database. Each request is
// decoded by the layouts the client writes, carried out on a local cursor
// that stands for the client's, and answered with what the local cursor
// then holds: its state, its records, its BLOBs, its filters' levels. A
// remote and a local table given the same operations must then hold the
// same rows.
//
// The client sends its position with the requests that depend on it; the
// server's cursor is kept in step by the replies instead, so the position
// blocks are read past. One connection at a time, on the server's thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/engine/DataCursor.h"
#include "db/engine/DataSession.h"

struct TTestServerRequest;
class TTestServerConnection;

class TTestSessionBackend {
 public:
  // Database name → folder of its tables. version: the server's, which
  // decides the layouts as it does for the client.
  TTestSessionBackend(const std::map<std::string, std::string>& folders, int64_t version);
  ~TTestSessionBackend();

  // True when the request is a cursor request this backend answers (it has
  // then been answered, an engine error as its error reply). database: the
  // database of a directory handle, empty when unknown.
  using TDirectoryLookup = std::function<std::string(uint32_t handle)>;
  bool Answer(TTestServerConnection& connection, const TTestServerRequest& request,
              const TDirectoryLookup& databaseOf);

  // A cursor made elsewhere (a statement's result) served under a new
  // handle; the owner stays alive while it is served. Closing it through a
  // request only forgets it, as it belongs to its statement.
  uint32_t Adopt(std::shared_ptr<TDataCursor> cursor);
  void Forget(uint32_t handle);
  // The blocks a client reads to open a cursor the server opened, headers
  // always included.
  std::vector<std::string> AdoptedOpenBlocks(uint32_t handle);
  // True while handle serves this cursor.
  bool Adopted(uint32_t handle, const TDataCursor* cursor) const;
  // The cursor state of an adopted cursor, as the client reads it.
  std::vector<std::string> AdoptedStateBlocks(uint32_t handle);

 private:
  struct TServerCursor {
    std::shared_ptr<TDataCursor> cursor;
    bool adopted = false;
    uint32_t source = 0;  // a clone: the handle it was cloned from
    std::map<uint32_t, TFilter*> filters;
  };

  void Dispatch(TTestServerConnection& c, const TTestServerRequest& r, const TDirectoryLookup& databaseOf);
  TServerCursor& CursorOf(const TTestServerRequest& r);
  // The cursor state as the client reads it.
  std::vector<std::string> State(TDataCursor& cursor) const;
  std::vector<std::string> OpenReply(TDataCursor& cursor, bool allHeaders = false) const;
  std::string Record(TDataCursor& cursor, const std::vector<uint8_t>& record) const;
  // Puts the request's modified BLOBs into the server's open BLOBs and
  // makes the record's BLOB fields name them.
  void TakeBlobs(TDataCursor& cursor, const TTestServerRequest& r, size_t at, std::vector<uint8_t>& record);
  void SetCallbacks(TTestServerConnection& c, TDataCursor& cursor, bool progress, bool log, bool dataLost);

  std::map<std::string, std::string> folders_;
  int64_t version_;
  std::unique_ptr<TDataSession> session_;
  std::map<std::string, TDataDirectory*> directories_;
  std::map<uint32_t, TServerCursor> cursors_;
  uint32_t nextCursor_ = 9001;
  uint32_t nextFilter_ = 70001;
};
