/*
 * Runs the client's cursor, record, BLOB, filter and table requests on real cursors of a local
 * engine session and packs the results into reply blocks. Answer lets through the codes served
 * here and turns thrown errors into error replies; Dispatch finds the cursor by the handle in the
 * first block, calls the engine and replies. The block readers throw on a wrong layout, so a
 * malformed request ends as a refusal. The server version decides which blocks a request or reply
 * has. Cursors made elsewhere, such as a statement's result, can be adopted under a handle of the
 * same numbering and leave through Forget.
 */
#include "tools/test_server/TestSessionBackend.h"

#include <cstring>

#include "db/base/EZEFTAREngineError.h"
#include "db/base/EngineErrors.h"
#include "db/base/TextWords.h"
#include "db/engine/DataDirectory.h"
#include "db/engine/DataTable.h"
#include "db/engine/Filter.h"
#include "db/engine/RemoteRequests.h"
#include "db/expr/ExpressionTree.h"
#include "db/storage/BlobFile.h"
#include "db/storage/DataFile.h"
#include "db/storage/IndexFile.h"
#include "db/storage/LittleEndian.h"
#include "tools/test_server/TestDatabaseServer.h"

namespace {

// Length of the block that opens each State reply; State writes the first four bytes and leaves
// the rest zero.
constexpr size_t kPositionRecordSize = 528;

// A request that does not hold what its layout says.
struct TBadRequest {};

std::string Bytes(const void* data, size_t size) { return std::string(static_cast<const char*>(data), size); }

const std::string& Block(const TTestServerRequest& r, size_t i) {
  if (i >= r.blocks.size()) throw TBadRequest{};
  return r.blocks[i];
}
// Wants exactly four bytes. Signed values travel the same way and are cast by the caller: FF FF FF
// FF comes back as 4294967295 and becomes -1 as int32_t.
uint32_t U32At(const TTestServerRequest& r, size_t i) {
  if (Block(r, i).size() != 4) throw TBadRequest{};
  return TestBlockAsU32(r.blocks[i]);
}
uint16_t U16At(const TTestServerRequest& r, size_t i) {
  if (Block(r, i).size() != 2) throw TBadRequest{};
  return uint16_t(TestBlockAsU32(r.blocks[i]));
}
// Any nonzero byte counts as true; an empty or longer block is a bad request, not false.
bool BoolAt(const TTestServerRequest& r, size_t i) {
  if (Block(r, i).size() != 1) throw TBadRequest{};
  return r.blocks[i][0] != 0;
}
// Returns a copy, since the request is const and the engine calls write into the record they are
// given. The size must match exactly, as the engine gets a bare pointer without a length.
std::vector<uint8_t> RecordAt(const TTestServerRequest& r, size_t i, uint16_t size) {
  const std::string& b = Block(r, i);
  if (b.size() != size) throw TBadRequest{};
  return std::vector<uint8_t>(b.begin(), b.end());
}

std::string F64(double value) {
  uint8_t bytes[8];
  StoreF64(bytes, value);
  return Bytes(bytes, 8);
}

// A table definition as CREATETABLE and RESTRUCTURETABLE carry it, from
// the language id to the internal-primary flag.
struct TRequestDefinition {
  uint16_t languageId = 0, sortId = 0, major = 0, minor = 0;
  bool encrypted = false;
  std::string password, description;
  uint16_t blobBlockSize = 0;
  std::vector<TFieldDescriptor> fields;
  // The highest index position, not the number of descriptors: position 0 is there too, so a value
  // of 2 comes with three descriptors.
  uint8_t indexCount = 0;
  TIndexDefinitions indexes{};
  TLanguageStringList stopWords;
  // Tells an empty stop word list from none: when false, the engine is given a null pointer in
  // place of stopWords.
  bool withWords = false;
  TCharSet space{}, include{};
  bool allowInternalPrimary = false;
};

// Reads the blocks strictly in the order of the layout and leaves at on the first block after the
// definition, where CREATETABLE and RESTRUCTURETABLE go on with their own flags. Each read is a
// statement of its own because the order of the increments matters.
TRequestDefinition ReadDefinition(const TTestServerRequest& r, size_t& at, int64_t version) {
  TRequestDefinition d;
  d.languageId = U16At(r, at++);
  d.sortId = U16At(r, at++);
  d.major = U16At(r, at++);
  d.minor = U16At(r, at++);
  d.encrypted = BoolAt(r, at++);
  d.password = Block(r, at++);
  d.description = Block(r, at++);
  d.blobBlockSize = U16At(r, at++);
  d.fields.resize(U16At(r, at++));
  for (TFieldDescriptor& f : d.fields) {
    const std::string& b = Block(r, at++);
    if (b.size() != TFieldDescriptor::Size) throw TBadRequest{};
    std::memcpy(f.Data(), b.data(), b.size());
  }
  const std::string& countBlock = Block(r, at++);
  if (countBlock.size() != 1) throw TBadRequest{};
  d.indexCount = uint8_t(countBlock[0]);
  // The text index has a slot of its own, filled further down. A count reaching that slot would
  // let the loop write over it or run past the array.
  if (d.indexCount >= IndexNumber::Text) throw TBadRequest{};
  for (int i = 0; i <= d.indexCount; ++i) {
    const std::string& b = Block(r, at++);
    if (b.size() != TIndexDescriptor::Size) throw TBadRequest{};
    std::memcpy(d.indexes[size_t(i)].Data(), b.data(), b.size());
  }
  // Older layouts go from the index descriptors straight to the internal-primary flag; the text
  // slot, the word list and both character sets then keep their defaults.
  if (version >= kServerVersion304) {
    const std::string& text = Block(r, at++);
    if (text.size() != TIndexDescriptor::Size) throw TBadRequest{};
    std::memcpy(d.indexes[IndexNumber::Text].Data(), text.data(), text.size());
    // The count is signed: -1 means no list, 0 an empty list that is still handed to the engine.
    // The loop adds nothing in either case, so withWords alone keeps the two apart.
    const int32_t words = int32_t(U32At(r, at++));
    d.withWords = words >= 0;
    for (int32_t i = 0; i < words; ++i) d.stopWords.Add(Block(r, at++));
    d.space = StringToCharSet(Block(r, at++));
    d.include = StringToCharSet(Block(r, at++));
  }
  d.allowInternalPrimary = BoolAt(r, at++);
  return d;
}

}  // namespace

TTestSessionBackend::TTestSessionBackend(const std::map<std::string, std::string>& folders, int64_t version)
    : folders_(folders), version_(version), session_(std::make_unique<TDataSession>(false)) {}

// The cursors work on directories opened by the session, so they are released before it.
TTestSessionBackend::~TTestSessionBackend() {
  cursors_.clear();
  session_.reset();
}

// False means that nothing was sent and the request is still the caller's to answer. True means
// that it was dealt with here, be it by a result or by an error reply.
bool TTestSessionBackend::Answer(TTestServerConnection& c, const TTestServerRequest& r,
                                 const TDirectoryLookup& databaseOf) {
  switch (r.code) {
    case REQUEST_CREATECURSOR:
    case REQUEST_OPENCURSOR:
    case REQUEST_CLOSECURSOR:
    case REQUEST_CLONECURSOR:
    case REQUEST_FREECURSOR:
    case REQUEST_SETINDEXNAME:
    case REQUEST_SETTOBEGIN:
    case REQUEST_SETTOEND:
    case REQUEST_GETCURRECORD:
    case REQUEST_GETNEXTRECORD:
    case REQUEST_GETPRIORRECORD:
    case REQUEST_APPENDRECORD:
    case REQUEST_MODIFYRECORD:
    case REQUEST_DELETERECORD:
    case REQUEST_FLUSHBUFFERS:
    case REQUEST_FLUSHOSBUFFERS:
    case REQUEST_REFRESH:
    case REQUEST_SETRANGE:
    case REQUEST_RESETRANGE:
    case REQUEST_WRITEUNLOCKRECORD:
    case REQUEST_GETDATAHEADER:
    case REQUEST_RESTRUCTURETABLE:
    case REQUEST_REPAIRTABLE:
    case REQUEST_EMPTYTABLE:
    case REQUEST_OPTIMIZETABLE:
    case REQUEST_OPENBLOB:
    case REQUEST_FREEBLOB:
    case REQUEST_FREEALLBLOBS:
    case REQUEST_ADDEXPRFILTER:
    case REQUEST_DROPFILTER:
    case REQUEST_ACTIVATEFILTER:
    case REQUEST_DEACTIVATEFILTER:
    case REQUEST_CANCELRECORD:
    case REQUEST_CREATETABLE:
      break;
    // Servers before 3.11 keep the BLOBs and answer these.
    case REQUEST_GETBLOB:
    case REQUEST_PUTBLOB:
    case REQUEST_TRUNCATEBLOB:
    case REQUEST_GETBLOBSIZE:
      if (version_ >= kServerVersion311) return false;
      break;
    default:
      return false;
  }
  // Dispatch sends its final reply as the last act of each case, after the engine has done its
  // work, so an error thrown on the way becomes the one final reply. Callbacks may have gone out
  // before it. Other exception types pass through to the caller.
  try {
    Dispatch(c, r, databaseOf);
  } catch (const EZEFTAREngineError& e) {
    c.ReplyError(e.ErrorCode(), e.ErrorArgument(), "", "", e.ErrorTable());
  } catch (const TBadRequest&) {
    c.ReplyError(ZEFTAR_REMOTEINVREQUEST, "Invalid request");
  }
  return true;
}

// The handle is looked up on every request, so one that was freed or forgotten is refused like one
// that never existed.
TTestSessionBackend::TServerCursor& TTestSessionBackend::CursorOf(const TTestServerRequest& r) {
  auto it = cursors_.find(U32At(r, 0));
  if (it == cursors_.end()) throw TBadRequest{};
  return it->second;
}

// The ten blocks that tell the client where the cursor stands, in a fixed order. Most replies end
// with them or consist of them. The cursor must be open, as its table's files are read here.
std::vector<std::string> TTestSessionBackend::State(TDataCursor& cursor) const {
  std::string position(kPositionRecordSize, '\0');
  StoreU32(reinterpret_cast<uint8_t*>(position.data()), cursor.GetKeyPosition());
  const TDataFile& data = cursor.DataTable()->DataFile().File();
  // GetBookmark writes into the buffer without being told its size, so the string has to be sized
  // to the key length first.
  std::string key(cursor.GetKeyLength(), '\0');
  cursor.GetBookmark(reinterpret_cast<uint8_t*>(key.data()));
  return {position,
          TestBlockU32(cursor.GetCurrentRecordNumber()),
          TestBlockU32(cursor.GetRecordCount()),
          TestBlockU32(data.GetPhysicalRecordCount()),
          TestBlockU32(data.GetLastAutoIncValue()),
          F64(data.GetHeader().LastWriteTime() + DataFileLimits::TimeBias),
          TestBlockU32(cursor.DataTable()->IndexFile().File().GetRecordCount()),
          key,
          TestBlockU8(cursor.AtBOF()),
          TestBlockU8(cursor.AtEOF())};
}

// Takes a share in the cursor, so it lives at least as long as its handle. The handle comes from
// the counter that CREATECURSOR uses, which lets the client address a result with the ordinary
// cursor requests.
uint32_t TTestSessionBackend::Adopt(std::shared_ptr<TDataCursor> cursor) {
  const uint32_t handle = nextCursor_++;
  TServerCursor& sc = cursors_[handle];
  sc.cursor = std::move(cursor);
  sc.adopted = true;
  return handle;
}

// Does nothing for an unknown handle or a cursor that was not adopted, so a second call is
// harmless. Clones go depth first: if 5 was cloned as 6 and 6 as 7, Forget(5) erases 7, then 6,
// then 5.
void TTestSessionBackend::Forget(uint32_t handle) {
  auto it = cursors_.find(handle);
  if (it == cursors_.end() || !it->second.adopted) return;
  // Its clones first, and theirs.
  std::vector<uint32_t> clones;
  // The handles are collected before the first is forgotten, because Forget erases from the very
  // map this loop walks.
  for (const auto& [h, sc] : cursors_)
    if (sc.source == handle && sc.adopted) clones.push_back(h);
  for (uint32_t clone : clones) Forget(clone);
  cursors_.erase(handle);
}

// Asks for the table headers whatever the cursor counts say. The handle must be a live one: at()
// throws std::out_of_range otherwise, which Answer does not catch.
std::vector<std::string> TTestSessionBackend::AdoptedOpenBlocks(uint32_t handle) {
  return OpenReply(*cursors_.at(handle).cursor, true);
}

// Comparing the pointer as well keeps a handle from passing for a result when the statement has
// since produced another cursor.
bool TTestSessionBackend::Adopted(uint32_t handle, const TDataCursor* cursor) const {
  auto it = cursors_.find(handle);
  return it != cursors_.end() && it->second.adopted && it->second.cursor.get() == cursor;
}

// Needs a live handle, as AdoptedOpenBlocks does.
std::vector<std::string> TTestSessionBackend::AdoptedStateBlocks(uint32_t handle) {
  return State(*cursors_.at(handle).cursor);
}

// Builds the reply for an opened cursor: the table headers when due, the state, then the active
// index. The cursor must be open already, since the counts below are meant to include it.
std::vector<std::string> TTestSessionBackend::OpenReply(TDataCursor& cursor, bool allHeaders) const {
  std::vector<std::string> blocks;
  TDataTable& table = *cursor.DataTable();
  // The headers go with the first cursor of the table, counted as the
  // client counts.
  bool withHeaders = true;
  // Before 3.05 the headers go with every open; in 3.05 only while the table's use count is 1.
  // From 3.06 they go when the cursor's two flags differ or the table has a single plain cursor.
  // With version 30900, a second plain cursor whose flags are equal gets none.
  if (allHeaders) withHeaders = true;
  else if (version_ >= 30600) withHeaders = cursor.QueryTable() != cursor.RecordNumberOrder() || table.PlainCursorCount() == 1;
  else if (version_ >= 30500) withHeaders = table.UseCount() == 1;
  if (withHeaders) {
    // The read-only flag stands in front only from 3.08; an older layout begins with the locking
    // flag.
    if (version_ >= 30800) blocks.push_back(TestBlockU8(table.ReadOnly()));
    blocks.push_back(TestBlockU8(table.NoLocking()));
    const TDataFile& data = table.DataFile().File();
    blocks.push_back(Bytes(data.GetHeader().Data(), TDataHeader::Size));
    for (uint16_t p = 1; p <= data.GetFieldCount(); ++p) {
      TFieldDescriptor f;
      cursor.GetTableFieldDescriptorByPosition(p, f);
      blocks.push_back(Bytes(f.Data(), TFieldDescriptor::Size));
    }
    blocks.push_back(Bytes(table.IndexFile().File().Header().Data(), TIndexHeader::Size));
    blocks.push_back(Bytes(table.BlobFile().File().Header().Data(), TBlobHeader::Size));
  }
  for (std::string& b : State(cursor)) blocks.push_back(std::move(b));
  blocks.push_back(TestBlockU8(cursor.Position()->CurrentIndex()));
  return blocks;
}

std::string TTestSessionBackend::Record(TDataCursor& cursor, const std::vector<uint8_t>& record) const {
  return Bytes(record.data(), cursor.RecordBufferSize());
}

// Makes a client's record fit for the server's cursor, so it has to run before AppendRecord or
// ModifyRecord. First the words of open BLOBs are translated; then, from 3.11, the contents that
// the client kept are taken over. The parameter at is the block where those contents start.
void TTestSessionBackend::TakeBlobs(TDataCursor& cursor, const TTestServerRequest& r, size_t at,
                                    std::vector<uint8_t>& record) {
  // The record's open BLOB fields name the client's buffers: each is made
  // to name this cursor's open BLOB of the same field.
  for (uint16_t n = 1; n <= cursor.FieldCount(); ++n) {
    const TFieldDescriptor& f = cursor.Field(n);
    if (f.DataType() != DataType::Blob) continue;
    // A BLOB field holds a contents flag in its first byte and a four-byte word after it. A
    // negative word names an open buffer; zero and positive words are left as they are.
    const int32_t word = int32_t(LoadU32(record.data() + f.RecordOffset() + 1));
    if (word >= 0) continue;
    // Goes from the end of the list, so the last listed BLOB of the field wins. The decrement in
    // the condition lets the unsigned index stop cleanly: a count of 2 visits 1, then 0.
    for (size_t i = cursor.OpenBlobs().Count(); i-- > 0;) {
      TBlobBuffer* blob = cursor.OpenBlobs().At(i);
      if (blob->FieldNumber() != f.FieldNumber()) continue;
      StoreU32(record.data() + f.RecordOffset() + 1, uint32_t(OpenBlobWord(cursor.OpenBlobs().HandleOf(blob))));
      break;
    }
  }
  // Older clients have already sent the contents through PUTBLOB, so no further blocks follow the
  // flags.
  if (version_ < kServerVersion311) return;
  // A count, then for each BLOB a nine-byte head and, only when its size is not zero, one block of
  // contents. Two BLOBs of 0 and 5 bytes therefore take four blocks with the count.
  const uint32_t count = U32At(r, at++);
  for (uint32_t i = 0; i < count; ++i) {
    const std::string& head = Block(r, at++);
    if (head.size() != 9) throw TBadRequest{};
    const auto* h = reinterpret_cast<const uint8_t*>(head.data());
    // Bytes 0 to 3 of the head are the handle, bytes 5 to 8 the size. Unlike the words in the
    // record, this handle is looked up among the cursor's own open BLOBs.
    TBlobBuffer* blob = cursor.OpenBlobs().Find(LoadU32(h));
    if (!blob) throw TBadRequest{};
    const uint32_t size = LoadU32(h + 5);
    // Emptied first, so that shorter contents leave no tail of the old ones: 4 bytes written over
    // 10 must end up as 4.
    blob->SetSize(0);
    if (size > 0) {
      const std::string& bytes = Block(r, at++);
      if (bytes.size() != size) throw TBadRequest{};
      blob->PutRange(0, bytes.data(), size);
    } else {
      // Emptied: a size change all the same.
      blob->PutRange(0, "", 0);
    }
    // The field shows whether it has contents.
    for (uint16_t n = 1; n <= cursor.FieldCount(); ++n) {
      const TFieldDescriptor& f = cursor.Field(n);
      if (f.FieldNumber() == blob->FieldNumber() && f.DataType() == DataType::Blob)
        record[f.RecordOffset()] = size > 0 ? 1 : 0;
    }
  }
}

// Has to be called before the table operation, as the messages go out while the engine works and
// ahead of the final reply. The callbacks hold the connection by reference, so it must outlive
// every call of them.
void TTestSessionBackend::SetCallbacks(TTestServerConnection& c, TDataCursor& cursor, bool progress, bool log,
                                       bool dataLost) {
  // Makes a progress callback for one kind of message. The kind is captured by value because the
  // inner function lives on after this one has returned.
  auto percent = [&c](uint16_t kind) {
    return [&c, kind](TDataCursor&, uint16_t p) { c.Reply(ZEFTAR_REMOTECALLBACK, {TestBlockU16(kind), TestBlockU16(p)}); };
  };
  if (progress) {
    cursor.SetOptimizeProgressCallback(percent(rcOptimizeProgress));
    cursor.SetRestructureProgressCallback(percent(rcRestructureProgress));
    cursor.SetSteppedProgressCallback([&c](TDataCursor&, const std::string& step, uint16_t p) {
      c.Reply(ZEFTAR_REMOTECALLBACK, {TestBlockU16(rcSteppedProgress), step, TestBlockU16(p)});
    });
  }
  if (log)
    cursor.SetLogCallback(
        [&c](TDataCursor&, const std::string& line) { c.Reply(ZEFTAR_REMOTECALLBACK, {TestBlockU16(rcLog), line}); });
  if (dataLost)
    cursor.SetDataLostCallback([&c](TDataCursor&, TDataLossCause cause, const std::string& text, bool& goOn,
                                    bool& stopAsking) {
      // Sends the current values of both flags along with the question, then blocks the engine's
      // work until the client has answered.
      c.Reply(ZEFTAR_REMOTECALLBACK, {TestBlockU16(rcDataLost), TestBlockU8(cause), text, TestBlockU8(goOn),
                                      TestBlockU8(stopAsking)});
      TTestServerRequest answer;
      // A closed connection or anything but a two-block callback response ends the operation, as
      // nobody has agreed to the loss.
      if (!c.ReadRequest(answer) || answer.code != REQUEST_CALLBACKRESPONSE || answer.blocks.size() != 2) {
        goOn = false;
        return;
      }
      // Only a single byte of value 1 is a yes; an empty block or any other value is a no.
      goOn = answer.blocks[0] == std::string(1, '\1');
      stopAsking = answer.blocks[1] == std::string(1, '\1');
    });
}

// CREATECURSOR stands apart because it has no cursor to look up yet. Where a request carries the
// client's position, that takes blocks 1 to 3, which are not read here, so its own arguments begin
// at block 4.
void TTestSessionBackend::Dispatch(TTestServerConnection& c, const TTestServerRequest& r,
                                   const TDirectoryLookup& databaseOf) {
  if (r.code == REQUEST_CREATECURSOR) {
    const std::string database = databaseOf(U32At(r, 0));
    auto folder = folders_.find(database);
    if (folder == folders_.end()) throw TBadRequest{};
    // A reference into the map, so the directory is opened once for each database and shared by
    // later cursors. If opening throws, the entry stays null and the next request tries again.
    TDataDirectory*& directory = directories_[database];
    if (!directory) directory = session_->OpenDataDir(database, folder->second, false);
    const uint32_t handle = nextCursor_++;
    cursors_[handle].cursor = std::make_unique<TDataCursor>(directory);
    return c.Reply(0, {TestBlockU32(handle)});
  }
  TServerCursor& sc = CursorOf(r);
  TDataCursor& cursor = *sc.cursor;
  // A closed cursor gives 0, so RecordAt then accepts nothing but an empty block.
  const uint16_t size = cursor.IsOpen() ? cursor.RecordBufferSize() : 0;
  switch (r.code) {
    case REQUEST_OPENCURSOR:
      // The name and modes have to be in place before OpenCursor acts on them.
      cursor.SetTableName(Block(r, 1));
      cursor.SetExclusive(BoolAt(r, 2));
      cursor.SetReadOnly(BoolAt(r, 3));
      cursor.SetInMemory(BoolAt(r, 4));
      cursor.OpenCursor();
      return c.Reply(0, OpenReply(cursor));
    case REQUEST_CLOSECURSOR:
      // An adopted cursor belongs to its statement as well, so the client gets its success while
      // the cursor stays open.
      if (sc.adopted) return c.Reply(0);
      // The handles end with the open cursor: one used after this is refused instead of reaching
      // an old filter pointer.
      sc.filters.clear();
      cursor.CloseCursor();
      return c.Reply(0);
    case REQUEST_CLONECURSOR: {
      // The clone is the server's own (also of a statement's result): it
      // has the source's fields, calculated columns included, and is open.
      if (!cursor.IsOpen()) throw TBadRequest{};
      const uint32_t handle = nextCursor_++;
      // sc is still used after this insertion, so cursors_ must be a container whose references
      // survive it.
      TServerCursor& clone = cursors_[handle];
      // The source (and what keeps it alive, a statement) outlives the clone.
      auto both = std::make_shared<std::pair<std::shared_ptr<TDataCursor>, std::unique_ptr<TDataCursor>>>(
          sc.cursor, cursor.CloneCursor());
      // Points at the clone but owns the pair. When the last share goes, the pair destroys its
      // second member first, so the clone is gone before its source is let go.
      clone.cursor = std::shared_ptr<TDataCursor>(both, both->second.get());
      // A clone of a statement's result goes with it, as the client frees
      // no cursor of the server's query tables.
      clone.adopted = sc.adopted;
      // Lets Forget find this clone when its source is forgotten.
      clone.source = U32At(r, 0);
      std::vector<std::string> reply{TestBlockU32(handle)};
      for (std::string& b : OpenReply(*clone.cursor)) reply.push_back(std::move(b));
      return c.Reply(0, reply);
    }
    case REQUEST_FREECURSOR:
      // Ends the lives of sc and possibly cursor, so neither may be touched afterwards. Clones are
      // not erased; they keep their source alive through the pair they own.
      cursors_.erase(U32At(r, 0));
      return c.Reply(0);
    case REQUEST_SETINDEXNAME: {
      cursor.SetIndexName(Block(r, 4));
      // Here the active index comes before the state, while OpenReply puts it after.
      std::vector<std::string> reply{TestBlockU8(cursor.Position()->CurrentIndex())};
      for (std::string& b : State(cursor)) reply.push_back(std::move(b));
      return c.Reply(0, reply);
    }
    case REQUEST_SETTOBEGIN:
      cursor.SetToBegin();
      return c.Reply(0, State(cursor));
    case REQUEST_SETTOEND:
      cursor.SetToEnd();
      return c.Reply(0, State(cursor));
    case REQUEST_REFRESH:
      cursor.Refresh();
      return c.Reply(0, State(cursor));
    case REQUEST_GETNEXTRECORD:
    case REQUEST_GETPRIORRECORD: {
      // Reads up to count records in one reply, each as twelve blocks: the result, the ten of
      // State and the record. Asking for 3 when the second read fails gives 24 blocks; a count of
      // 0 gives an empty reply.
      const uint32_t count = U32At(r, 4);
      std::vector<std::string> reply;
      std::vector<uint8_t> record(size);
      for (uint32_t i = 0; i < count; ++i) {
        const uint16_t result = r.code == REQUEST_GETNEXTRECORD ? cursor.GetNextRecord(record.data())
                                                                : cursor.GetPriorRecord(record.data());
        reply.push_back(TestBlockU16(result));
        for (std::string& b : State(cursor)) reply.push_back(std::move(b));
        reply.push_back(Record(cursor, record));
        // Checked after the blocks are added, so the client also gets the result that ended the
        // batch.
        if (result != 0) break;
      }
      return c.Reply(0, reply);
    }
    case REQUEST_GETCURRECORD: {
      std::vector<uint8_t> record = RecordAt(r, 4, size);
      const uint16_t result = cursor.GetCurRecord(record.data(), BoolAt(r, 5));
      std::vector<std::string> reply{TestBlockU16(result)};
      for (std::string& b : State(cursor)) reply.push_back(std::move(b));
      reply.push_back(Record(cursor, record));
      return c.Reply(0, reply);
    }
    case REQUEST_APPENDRECORD: {
      std::vector<uint8_t> record = RecordAt(r, 4, size);
      // The contents start at block 6, behind the record and one flag; MODIFYRECORD has two flags
      // and starts at 7.
      TakeBlobs(cursor, r, 6, record);
      cursor.AppendRecord(record.data(), BoolAt(r, 5));
      return c.Reply(0, State(cursor));
    }
    case REQUEST_MODIFYRECORD: {
      std::vector<uint8_t> record = RecordAt(r, 4, size);
      TakeBlobs(cursor, r, 7, record);
      cursor.ModifyRecord(record.data(), BoolAt(r, 5), BoolAt(r, 6));
      return c.Reply(0, State(cursor));
    }
    case REQUEST_DELETERECORD: {
      std::vector<uint8_t> record = RecordAt(r, 4, size);
      cursor.DeleteRecord(record.data(), BoolAt(r, 5));
      return c.Reply(0, State(cursor));
    }
    case REQUEST_CANCELRECORD:
      cursor.CancelRecord();
      return c.Reply(0);
    case REQUEST_WRITEUNLOCKRECORD:
      cursor.WriteUnlockRecord(U32At(r, 4), false);
      return c.Reply(0);
    case REQUEST_FLUSHBUFFERS:
      cursor.FlushBuffers(BoolAt(r, 1), BoolAt(r, 2), BoolAt(r, 3), BoolAt(r, 4), BoolAt(r, 5));
      return c.Reply(0);
    case REQUEST_FLUSHOSBUFFERS:
      cursor.FlushOSBuffers();
      return c.Reply(0);
    case REQUEST_SETRANGE: {
      const std::string& start = Block(r, 4);
      const std::string& end = Block(r, 6);
      // The engine gets bare pointers to both keys, so each must have the full key length even if
      // fewer fields count.
      if (start.size() != cursor.GetKeyLength() || end.size() != cursor.GetKeyLength()) throw TBadRequest{};
      cursor.SetRange(true, reinterpret_cast<const uint8_t*>(start.data()), int32_t(U32At(r, 5)),
                      reinterpret_cast<const uint8_t*>(end.data()), int32_t(U32At(r, 7)));
      return c.Reply(0, State(cursor));
    }
    case REQUEST_RESETRANGE:
      cursor.ResetRange();
      return c.Reply(0, State(cursor));
    case REQUEST_EMPTYTABLE:
      cursor.EmptyTable();
      return c.Reply(0, State(cursor));
    // Replies with the header alone; State would need an open table.
    case REQUEST_GETDATAHEADER: {
      cursor.SetTableName(Block(r, 1));
      cursor.SetInMemory(BoolAt(r, 2));
      TDataHeader header;
      cursor.ReadTableHeader(header);
      return c.Reply(0, {Bytes(header.Data(), TDataHeader::Size)});
    }
    case REQUEST_OPTIMIZETABLE:
      cursor.SetTableName(Block(r, 1));
      cursor.SetInMemory(BoolAt(r, 2));
      cursor.SetExclusive(true);
      SetCallbacks(c, cursor, BoolAt(r, 5), false, false);
      cursor.OptimizeTable(Block(r, 3), BoolAt(r, 4), false);
      return c.Reply(0);
    case REQUEST_REPAIRTABLE: {
      cursor.SetTableName(Block(r, 1));
      cursor.SetInMemory(BoolAt(r, 2));
      cursor.SetExclusive(true);
      SetCallbacks(c, cursor, BoolAt(r, 5), BoolAt(r, 6), false);
      // The version is tested first, so block 7 is read only where the layout has it and an older,
      // shorter request is not refused.
      const bool force = version_ >= 30800 && BoolAt(r, 7);
      const bool result = cursor.RepairTable(BoolAt(r, 3), BoolAt(r, 4), false, false, force);
      return c.Reply(0, {TestBlockU8(result)});
    }
    case REQUEST_CREATETABLE: {
      size_t at = 1;
      cursor.SetTableName(Block(r, at++));
      cursor.SetInMemory(BoolAt(r, at++));
      cursor.SetTemporaryTable(BoolAt(r, at++));
      // The client creates on an exclusive cursor; the request does not
      // carry it.
      cursor.SetExclusive(true);
      // Moves at past the definition; the flag that follows depends on it, as the definition's
      // length varies with its fields, indexes and stop words.
      TRequestDefinition d = ReadDefinition(r, at, version_);
      const bool replaceExisting = BoolAt(r, at++);
      cursor.CreateTable(d.languageId, d.sortId, d.major, d.minor, d.encrypted, d.password, d.description,
                         d.blobBlockSize, d.fields, d.indexCount, d.indexes, d.allowInternalPrimary,
                         d.withWords ? &d.stopWords : nullptr, d.space, d.include, replaceExisting);
      return c.Reply(0);
    }
    case REQUEST_RESTRUCTURETABLE: {
      size_t at = 1;
      cursor.SetTableName(Block(r, at++));
      cursor.SetInMemory(BoolAt(r, at++));
      cursor.SetExclusive(true);
      const TRequestDefinition d = ReadDefinition(r, at, version_);
      // This and the flags below are all read before the engine starts, so a request cut short is
      // refused before the table is changed.
      const int32_t lastAutoInc = int32_t(U32At(r, at++));
      const bool noBackup = BoolAt(r, at++);
      const bool progress = BoolAt(r, at++);
      const bool dataLost = BoolAt(r, at++);
      SetCallbacks(c, cursor, progress, false, dataLost);
      cursor.RestructureTable(d.languageId, d.sortId, d.major, d.minor, d.encrypted, d.password, d.description,
                              d.blobBlockSize, uint16_t(d.fields.size()), d.fields.data(), d.indexCount, d.indexes,
                              d.allowInternalPrimary, lastAutoInc, d.withWords ? &d.stopWords : nullptr, d.space,
                              d.include, noBackup, false, false);
      return c.Reply(0);
    }
    case REQUEST_OPENBLOB: {
      if (version_ < kServerVersion311) {
        // The server keeps the BLOB: the request carries the position
        // first, the reply the cursor's state last.
        const uint16_t field = U16At(r, 4);
        std::vector<uint8_t> record = RecordAt(r, 5, size);
        if (Block(r, 6).size() != 1) throw TBadRequest{};
        uint32_t blobSize = 0;
        const uint16_t code = cursor.OpenBlob(field, record.data(), uint8_t(r.blocks[6][0]), BoolAt(r, 7),
                                              BoolAt(r, 8), blobSize);
        std::vector<std::string> reply{TestBlockU16(code), Record(cursor, record)};
        for (std::string& b : State(cursor)) reply.push_back(std::move(b));
        return c.Reply(0, reply);
      }
      const uint16_t field = U16At(r, 1);
      std::vector<uint8_t> record = RecordAt(r, 2, size);
      uint32_t blobSize = 0;
      const TFieldDescriptor* f = nullptr;
      for (uint16_t n = 1; n <= cursor.FieldCount(); ++n)
        if (cursor.Field(n).FieldNumber() == field) f = &cursor.Field(n);
      // Remembered before the field is cleared below, because the original word decides whether
      // contents go with the reply.
      const int32_t word = f ? int32_t(LoadU32(record.data() + f->RecordOffset() + 1)) : 0;
      // The client's own open BLOBs are no business of this cursor.
      if (f && word < 0) StoreU32(record.data() + f->RecordOffset() + 1, 0);
      if (Block(r, 3).size() != 1) throw TBadRequest{};
      const uint16_t code = cursor.OpenBlob(field, record.data(), uint8_t(r.blocks[3][0]), BoolAt(r, 4), BoolAt(r, 5),
                                            blobSize);
      std::vector<std::string> reply{TestBlockU16(code), Record(cursor, record)};
      // A positive word is a BLOB stored in the table, and its size and contents follow. With zero
      // or a negative word, or when opening failed, the reply ends after the record.
      if (code == 0 && word > 0) {
        std::string contents(blobSize, '\0');
        uint32_t read = 0;
        cursor.GetBlob(field, record.data(), 0, contents.data(), blobSize, read);
        reply.push_back(TestBlockU32(blobSize));
        reply.push_back(contents);
      }
      return c.Reply(0, reply);
    }
    case REQUEST_GETBLOB: {
      std::vector<uint8_t> record = RecordAt(r, 2, size);
      const uint32_t length = U32At(r, 4);
      // A BLOB never holds more than a signed 32-bit count of bytes.
      if (length > TBlobBuffer::MaxSize) throw TBadRequest{};
      std::string contents(length, '\0');
      uint32_t read = 0;
      const uint16_t code = cursor.GetBlob(U16At(r, 1), record.data(), U32At(r, 3), contents.data(), length, read,
                                           BoolAt(r, 5));
      // Cut to what was really read: a request for 100 bytes with 30 left returns 30.
      contents.resize(read);
      return c.Reply(0, {TestBlockU16(code), TestBlockU32(read), contents});
    }
    case REQUEST_PUTBLOB: {
      std::vector<uint8_t> record = RecordAt(r, 2, size);
      const std::string& bytes = Block(r, 5);
      // The announced length must equal that of the block, or the request is refused before
      // anything is written.
      if (bytes.size() != U32At(r, 4)) throw TBadRequest{};
      const uint16_t code = cursor.PutBlob(U16At(r, 1), record.data(), U32At(r, 3), bytes.data(),
                                           uint32_t(bytes.size()), BoolAt(r, 6));
      return c.Reply(0, {TestBlockU16(code), Record(cursor, record)});
    }
    case REQUEST_TRUNCATEBLOB: {
      std::vector<uint8_t> record = RecordAt(r, 2, size);
      const uint16_t code = cursor.TruncateBlob(U16At(r, 1), record.data(), U32At(r, 3), BoolAt(r, 4));
      return c.Reply(0, {TestBlockU16(code), Record(cursor, record)});
    }
    case REQUEST_GETBLOBSIZE: {
      std::vector<uint8_t> record = RecordAt(r, 2, size);
      uint32_t blobSize = 0;
      const uint16_t code = cursor.GetBlobSize(U16At(r, 1), record.data(), blobSize, BoolAt(r, 3));
      return c.Reply(0, {TestBlockU16(code), TestBlockU32(blobSize)});
    }
    case REQUEST_FREEBLOB: {
      std::vector<uint8_t> record = RecordAt(r, 2, size);
      const uint16_t code = cursor.FreeBlob(U16At(r, 1), record.data(), BoolAt(r, 3), BoolAt(r, 4));
      return c.Reply(0, {TestBlockU16(code), Record(cursor, record)});
    }
    case REQUEST_FREEALLBLOBS:
      cursor.FreeAllBlobs(BoolAt(r, 1), false);
      return c.Reply(0);
    case REQUEST_ADDEXPRFILTER: {
      const uint32_t length = U32At(r, 1);
      const std::string& tree = Block(r, 2);
      // The tree's length travels in a block of its own and has to agree with the bytes before
      // they are parsed.
      if (tree.size() != length) throw TBadRequest{};
      TExpToken* root = nullptr;
      ReadExpressionTree(reinterpret_cast<const uint8_t*>(tree.data()), tree.size(), root);
      const bool estimates = version_ >= kServerVersion311 && BoolAt(r, 6);
      TFilter* filter = cursor.AddFilter(nullptr, nullptr, root, true, nullptr, BoolAt(r, 4), estimates,
                                         BoolAt(r, 5), false, false);
      const uint32_t handle = nextFilter_++;
      // Kept with this cursor alone, so a filter handle used with another cursor is refused.
      sc.filters[handle] = filter;
      return c.Reply(0, {TestBlockU32(handle), TestBlockU8(filter->OptimizeLevel)});
    }
    case REQUEST_ACTIVATEFILTER:
    case REQUEST_DEACTIVATEFILTER:
    case REQUEST_DROPFILTER: {
      const uint32_t handle = U32At(r, 4);
      TFilter* filter = nullptr;
      // Handle 0 names no single filter and goes to the engine as a null pointer; any other must
      // be in this cursor's map.
      if (handle != 0) {
        auto it = sc.filters.find(handle);
        if (it == sc.filters.end()) throw TBadRequest{};
        filter = it->second;
      }
      if (r.code == REQUEST_ACTIVATEFILTER) {
        cursor.ActivateFilter(filter);
      } else if (r.code == REQUEST_DEACTIVATEFILTER) {
        cursor.DeactivateFilter(filter);
      } else {
        cursor.DropFilter(filter);
        // Keeps the map in step with the engine, so that no handle leads to a dropped filter.
        // Dropping with handle 0 forgets them all.
        if (handle == 0) sc.filters.clear();
        else sc.filters.erase(handle);
      }
      return c.Reply(0, State(cursor));
    }
    default:
      // A code that Answer lets through needs a case here too; without one it is refused.
      throw TBadRequest{};
  }
}
