// The cursor of a remote session against the test database server over a
// real socket. The server answers the cursor's requests from a script: the
// table's headers are the real ones of a Holders table made in a fresh
// folder, and each test scripts the replies it needs (cursor states, record
// blocks, callbacks, errors, damaged and cut replies) and checks the
// requests byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>

#include "db/base/EngineErrors.h"
#include "db/engine/DataCursor.h"
#include "db/engine/Filter.h"
#include "db/engine/RemoteRequests.h"
#include "db/expr/ExpressionTree.h"
#include "db/storage/BlobFile.h"
#include "db/storage/IndexFile.h"
#include "db/storage/LittleEndian.h"
#include "tests/db/engine/CursorTestSupport.h"
#include "tests/db/engine/RemoteTestSupport.h"
#include "tools/test_server/TestDatabaseServer.h"

namespace {

// The login pair is used on both ends: StartServer gives it to the test server's options and to
// the client session, so Login succeeds. An error reply's first block repeats the user name in
// several scripts.
constexpr const char* kUser = "clerk";
constexpr const char* kPassword = "s3cret-login";
// The base of the handles Answer gives out. nextHandle_ is added to it and then raised by one, so
// the first cursor of a test gets 7001 and the next 7002. The count runs on when StartServer is
// called again, so tests that restart the server compare against Handle(c) and not this number.
constexpr uint32_t kCursorHandle = 7001;
// The Holders table: Id (primary index, keys of 5 bytes), Name (ByName).
constexpr uint16_t kPrimaryKeyLength = 5;

// Copies raw memory with its length, so zero bytes inside a key, a header or a record are kept and
// compared too.
std::string Bytes(const void* data, size_t size) { return std::string(static_cast<const char*>(data), size); }

// A cursor state as a reply carries it.
struct TState {
  // The defaults describe a cursor on the first of three records. The 0x11 key is a marker: a
  // later request that carries five bytes of 0x11 as its position shows that the client still
  // stands where a default state put it. Tests change a few fields when they need to tell a new
  // state from this one.
  uint32_t keyPosition = 1;
  uint32_t recordNumber = 1;
  uint32_t recordCount = 3;
  uint32_t lastAutoInc = 40;
  std::string key = std::string(kPrimaryKeyLength, '\x11');
  bool bof = false;
  bool eof = false;
  // The client accepts a position record of 528 bytes. The test of damaged opens sends 527 and
  // expects ZEFTAR_UNCOMPRESS.
  uint32_t positionRecordSize = 528;

  // Gives the state as ten blocks in a fixed order: position record, record number, record count,
  // the data file's three values, the index file's count, key, BOF and EOF. recordCount fills
  // three of them. Tests that cut a reply rely on this order: keeping five blocks stops after the
  // auto-increment value, and dropping the last three removes the key, BOF and EOF.
  std::vector<std::string> Blocks() const {
    std::string position(positionRecordSize, '\0');
    // Skips a value that would not fit, so a test may set a small positionRecordSize without a
    // write past the string's end. With 527 bytes all the values below still fit.
    auto put = [&](size_t at, uint32_t value) {
      if (at + 4 <= position.size()) StoreU32(reinterpret_cast<uint8_t*>(position.data()) + at, value);
    };
    put(0, keyPosition);
    put(4, 0xDEADBEEF);  // the server's page reference
    put(8, 2);           // current entry
    if (position.size() > 12) position[12] = 1;
    put(16, 9);  // the root page
    double time = 45000.5;
    // The block carries the bits of the double unchanged. Copying them with memcpy is the defined
    // way to get them into an integer; a cast would turn 45000.5 into 45000.
    int64_t timeBits;
    std::memcpy(&timeBits, &time, 8);
    return {position,
            TestBlockU32(recordNumber),
            TestBlockU32(recordCount),
            // data file: record count, last auto-increment value, last write
            TestBlockU32(recordCount),
            TestBlockU32(lastAutoInc),
            TestBlockI64(timeBits),
            // index file: record count
            TestBlockU32(recordCount),
            key,
            TestBlockU8(bof),
            TestBlockU8(eof)};
  }
};

// Strings blocks, states and records together into one reply. A single block goes in as a list of
// one, so Join({{yes}, s.Blocks()}) gives eleven blocks: the result byte and the ten of the state.
std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

using TAnswer = std::function<void(TTestServerConnection&, const TTestServerRequest&)>;

// The fixture runs client and server in one process. The test thread calls the cursor and waits,
// while the server's hook, Answer, takes scripted replies from answers_. Scripts must therefore be
// queued before the call that triggers the request. Afterwards the test reads the server's list of
// requests, usually from a count taken just before the call.
class RemoteCursor : public TCursorTableFixture {
 protected:
  // The order matters: the base class prepares the folder, CaptureHeaders makes its copies from
  // the table there, and the server comes last because its standard open reply is built from
  // headers_. Versions are written as one number, 30400 for 3.04, so the default server here is
  // 3.27.
  void SetUp() override {
    TCursorTableFixture::SetUp();
    CaptureHeaders();
    StartServer(32700);
  }

  // Cursors go first, because destroying one may send close and free requests, which need the
  // session and the server still running. The session goes before the server for the same reason,
  // and the folder is left to the base class at the end.
  void TearDown() override {
    cursors_.clear();
    remote_.reset();
    server_.reset();
    TCursorTableFixture::TearDown();
  }

  // The real headers of the Holders table, three rows in it.
  void CaptureHeaders() {
    // A local cursor on the real table supplies everything the scripted server needs to describe
    // it. It lives only for this function; the copies in headers_, record_ and recordKey_ are what
    // the tests use.
    auto local = NewCursor(dir, "Holders");
    AppendRow(*local, 10, "Ann");
    AppendRow(*local, 20, "Bob");
    AppendRow(*local, 30, "Cy");
    TDataTable& t = *local->DataTable();
    const TDataFile& data = t.DataFile().File();
    // The order pushed here is the order of the open reply, and tests index into it. With two
    // fields the list has five entries: the data header at 0, the field descriptors at 1 and 2,
    // the index header at 3 and the BLOB header at 4.
    headers_.push_back(Bytes(data.GetHeader().Data(), TDataHeader::Size));
    // Field positions count from 1, so the loop runs up to and including the field count.
    for (uint16_t p = 1; p <= data.GetFieldCount(); ++p) {
      TFieldDescriptor f;
      local->GetTableFieldDescriptorByPosition(p, f);
      headers_.push_back(Bytes(f.Data(), TFieldDescriptor::Size));
    }
    headers_.push_back(Bytes(t.IndexFile().File().Header().Data(), TIndexHeader::Size));
    headers_.push_back(Bytes(t.BlobFile().File().Header().Data(), TBlobHeader::Size));
    recordSize_ = data.GetRecordSize();
    // A record and its primary key, built the local way.
    record_.assign(recordSize_, 0);
    // GetRecord is repeated until it returns true, and only then is r used. The bytes are copied
    // out before ReleaseRecord hands the record back and EndRead ends the read.
    TRecord* r = nullptr;
    while (!local->GetRecord(2, false, true, r)) {
    }
    std::memcpy(record_.data(), r->GetBuffer(), recordSize_);
    local->ReleaseRecord(r);
    local->EndRead();
    // BuildKey is given no index, so the hold makes the primary index the current one for the
    // call. The buffer has room for the longest key of any index, but just the five bytes of a
    // primary key are kept.
    TCurrentIndexHold hold(*local->Position(), IndexNumber::Primary);
    std::vector<uint8_t> key(IndexFileLimits::MaxKeyLength);
    local->Position()->BuildKey(record_.data(), key.data());
    recordKey_ = Bytes(key.data(), kPrimaryKeyLength);
  }

  // The headers of a Holders table with a memo field (field 3).
  std::vector<std::string> MemoHeaders(uint16_t& recordSize) {
    // Collects the same five kinds of copies as CaptureHeaders, but for a second table with a
    // third field. The caller gets the record size separately, because recordSize_ and record_
    // keep describing the plain table. The table is created by this call, so it is meant to run
    // once per test.
    CreateHolders("Memos", true);
    auto local = NewCursor(dir, "Memos");
    TDataTable& t = *local->DataTable();
    const TDataFile& data = t.DataFile().File();
    std::vector<std::string> h{Bytes(data.GetHeader().Data(), TDataHeader::Size)};
    for (uint16_t p = 1; p <= data.GetFieldCount(); ++p) {
      TFieldDescriptor f;
      local->GetTableFieldDescriptorByPosition(p, f);
      h.push_back(Bytes(f.Data(), TFieldDescriptor::Size));
    }
    h.push_back(Bytes(t.IndexFile().File().Header().Data(), TIndexHeader::Size));
    h.push_back(Bytes(t.BlobFile().File().Header().Data(), TBlobHeader::Size));
    recordSize = data.GetRecordSize();
    return h;
  }

  // Also called in the middle of a test to change the server version. It destroys all cursors in
  // cursors_, the session and the old server, so references from an earlier OpenRemote and
  // settings made on the old session are gone afterwards. Scripted answers that were not used stay
  // queued in answers_.
  void StartServer(int64_t version, bool lan = true) {
    cursors_.clear();
    remote_.reset();
    server_.reset();
    // Kept for Answer and OpenReply's callers: a standard open reply carries the ReadOnly byte
    // when the version is 30800 or above.
    version_ = version;
    TTestServerOptions o;
    o.user = kUser;
    o.password = kPassword;
    o.version = version;
    o.databases["Main"] = {"Holders"};
    server_ = std::make_unique<TTestDatabaseServer>(o);
    // The hook sees each request before the test server's own handling. A false return from Answer
    // passes the request on, which is how connecting, logging in and opening the database work
    // without a script.
    server_->SetHook([this](TTestServerConnection& c, const TTestServerRequest& r) { return Answer(c, r); });
    server_->Start();
    remote_ = std::make_unique<TDataSession>(false);
    remote_->SetRemote(true);
    remote_->SetRemotePort(server_->Port());
    // With lan false the traffic is compressed; the test of the inflation limit depends on it and
    // checks that the request arrived that way.
    remote_->SetRemoteLAN(lan);
    remote_->SetRemoteTimeout(5);
    remote_->SetRemoteUser(kUser);
    remote_->SetRemotePassword(kPassword);
    // Port, user and password have to be set before this point, since Connect and Login use them.
    remote_->Connect();
    remote_->Login();
    // main_ points to an object obtained from the session, so it is fetched anew after each
    // restart. Every remote cursor of the tests is constructed on it.
    main_ = remote_->OpenDataDir("Main", "", false);
  }

  // The scripted server: a test's own answer first, else the standard
  // cursor answers, else the test server's.
  bool Answer(TTestServerConnection& c, const TTestServerRequest& r) {
    // The answer is taken out under the lock but run after the lock is released. An answer may
    // itself exchange messages with the client, and the test thread must be able to queue scripts
    // meanwhile.
    TAnswer answer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = answers_.find(r.code);
      // An answer is used once. The queue for a code may be empty but present, so both conditions
      // are needed before front is called.
      if (it != answers_.end() && !it->second.empty()) {
        answer = it->second.front();
        it->second.erase(it->second.begin());
      }
    }
    if (answer) {
      answer(c, r);
      return true;
    }
    switch (r.code) {
      case REQUEST_CREATECURSOR:
        // A fresh handle per creation lets a test tell from the request blocks which of several
        // cursors sent them.
        c.Reply(0, {TestBlockU32(kCursorHandle + nextHandle_++)});
        return true;
      case REQUEST_OPENCURSOR:
        // The standard open reply always brings headers. That suits the first cursor on the table;
        // from version 3.05 on a second one that shares the table does not expect them, so tests
        // script its open with withHeaders false.
        c.Reply(0, OpenReply(TState{}, 0, true, version_ >= 30800));
        return true;
      case REQUEST_CLOSECURSOR:
      case REQUEST_FREECURSOR:
        c.Reply(0);
        return true;
      default:
        return false;
    }
  }

  // The next request of this code gets this answer (answers queue up).
  void Script(uint16_t code, TAnswer answer) {
    // Answers for one code are used in the order they were queued, and queues of different codes
    // do not affect each other. The lock is needed because Answer reads the same map on the
    // server's side.
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[code].push_back(std::move(answer));
  }
  void ScriptReply(uint16_t code, std::vector<std::string> blocks, uint16_t replyCode = 0) {
    // The lambda captures the blocks and the reply code by value, because it runs later, when the
    // caller's locals may be gone.
    Script(code, [blocks, replyCode](TTestServerConnection& c, const TTestServerRequest&) { c.Reply(replyCode, blocks); });
  }

  // Headers (with the ReadOnly byte from 3.08 on), the cursor state, the
  // current index.
  std::vector<std::string> OpenReply(const TState& state, uint8_t index, bool withHeaders = true,
                                     bool readOnlyByte = true, bool noLocking = false,
                                     const std::vector<std::string>* headers = nullptr) const {
    // For the plain table with default arguments the reply has 18 blocks: two leading bytes, five
    // headers, ten blocks of state and the index number. Without headers the two leading bytes are
    // missing as well, which leaves 11.
    std::vector<std::string> blocks;
    if (withHeaders) {
      if (readOnlyByte) blocks.push_back(TestBlockU8(0));
      blocks.push_back(TestBlockU8(noLocking));
      // A caller may pass other headers in place of the captured ones: those of the table with a
      // memo field, or copies with one damaged value.
      const std::vector<std::string>& h = headers ? *headers : headers_;
      blocks.insert(blocks.end(), h.begin(), h.end());
    }
    auto s = state.Blocks();
    blocks.insert(blocks.end(), s.begin(), s.end());
    blocks.push_back(TestBlockU8(index));
    return blocks;
  }

  // Creates and opens a shared cursor, which sends two requests. A reply meant for its open has to
  // be scripted before the call. The cursor is held through a pointer in cursors_, so the returned
  // reference stays valid when the vector grows, until cursors_ is cleared or the server is
  // restarted.
  TDataCursor& OpenRemote(bool recordNumberOrder = false) {
    cursors_.push_back(std::make_unique<TDataCursor>(main_));
    TDataCursor& c = *cursors_.back();
    c.SetTableName("Holders");
    c.SetRecordNumberOrder(recordNumberOrder);
    c.OpenCursor();
    return c;
  }

  // Taken just before an action, this count marks where the action's own requests begin. The login
  // and any earlier opens are already in the list, so absolute positions would not work.
  size_t RequestCount() const { return server_->Requests().size(); }
  TTestServerRequest LastRequest() const { return server_->Requests().back(); }
  // Returns the codes of all requests after the first n. The minimum keeps the start inside the
  // list, so a count at or beyond the end gives an empty result.
  std::vector<uint16_t> CodesFrom(size_t n) const {
    auto codes = server_->RequestCodes();
    return std::vector<uint16_t>(codes.begin() + std::min(n, codes.size()), codes.end());
  }
  // Most requests about a cursor start with its handle; this gives it in the form the request
  // carries it.
  std::string Handle(const TDataCursor& c) const { return TestBlockU32(c.RemoteHandle()); }

  // Data header, one descriptor per field, index header, BLOB header. Tests change copies of it
  // and leave this list alone.
  std::vector<std::string> headers_;
  uint16_t recordSize_ = 0;
  // record_ is a real record of the table and recordKey_ its primary key, built by the local
  // engine. Since the key differs from the 0x11 marker of a default state, finding it in a cursor
  // shows that a scripted state was taken.
  std::vector<uint8_t> record_;
  std::string recordKey_;
  std::unique_ptr<TTestDatabaseServer> server_;
  std::unique_ptr<TDataSession> remote_;
  TDataDirectory* main_ = nullptr;
  std::vector<std::unique_ptr<TDataCursor>> cursors_;
  // Guards answers_, which the test thread fills and the server's side empties.
  std::mutex mutex_;
  std::map<uint16_t, std::vector<TAnswer>> answers_;
  uint32_t nextHandle_ = 0;
  int64_t version_ = 0;
};

}  // namespace

// ---- Lifecycle -------------------------------------------------------------------

TEST_F(RemoteCursor, CreateOpenCloseAndFreeSendTheirBlocks) {
  // The constructor, the open, the close and the destructor are watched one at a time here, so the
  // cursor is made directly and not through OpenRemote.
  const size_t first = RequestCount();
  auto cursor = std::make_unique<TDataCursor>(main_);
  EXPECT_EQ(kCursorHandle, cursor->RemoteHandle());
  // The request further down carries "Holders": the extension is removed before the name is sent.
  cursor->SetTableName("Holders.DAT");
  cursor->SetExclusive(true);
  TState state;
  // Each value differs from TState's defaults and from the three rows of the real table, so a
  // match below can only come from this reply.
  state.keyPosition = 2;
  state.recordNumber = 7;
  state.recordCount = 42;
  state.key = recordKey_;
  state.bof = true;
  ScriptReply(REQUEST_OPENCURSOR, OpenReply(state, 1));
  cursor->OpenCursor();
  ASSERT_TRUE(cursor->IsOpen());

  auto requests = server_->Requests();
  // Must hold before the list is indexed. Two requests were added: one by the constructor, one by
  // OpenCursor.
  ASSERT_EQ(first + 2, requests.size());
  EXPECT_EQ(REQUEST_CREATECURSOR, requests[first].code);
  // The creation names the directory by the handle the server gave it; the open then uses the
  // handle from the creation's reply.
  EXPECT_EQ(std::vector<std::string>{TestBlockU32(main_->RemoteHandle())}, requests[first].blocks);
  EXPECT_EQ(REQUEST_OPENCURSOR, requests[first + 1].code);
  // The byte of 1 after the name is the effect of SetExclusive(true); the other two settings were
  // not touched and go as 0.
  EXPECT_EQ((std::vector<std::string>{TestBlockU32(kCursorHandle), "Holders", TestBlockU8(1), TestBlockU8(0),
                                      TestBlockU8(0)}),
            requests[first + 1].blocks);

  // The table as the server described it, and the server cursor's state.
  EXPECT_EQ(2, cursor->FieldCount());
  EXPECT_EQ(recordSize_, cursor->RecordBufferSize());
  EXPECT_EQ("Id", cursor->Field(1).Name());
  EXPECT_EQ(1, cursor->Position()->CurrentIndex());
  EXPECT_EQ("ByName", cursor->Position()->IndexName());
  // The captured index header belongs to a table of three rows, yet the count is 42: the state
  // that follows the headers decides.
  EXPECT_EQ(42u, cursor->DataTable()->IndexFile().File().GetRecordCount());
  EXPECT_EQ(0, std::memcmp(recordKey_.data(), cursor->RemoteKey(), recordKey_.size()));
  EXPECT_TRUE(cursor->Navigator()->Bof());
  EXPECT_FALSE(cursor->Navigator()->Eof());
  EXPECT_FALSE(cursor->ReadOnly());
  EXPECT_EQ(REQUEST_OPENCURSOR, cursor->GetLastRequestCode());

  cursor->CloseCursor();
  EXPECT_FALSE(cursor->IsOpen());
  EXPECT_EQ(0, cursor->FieldCount());
  EXPECT_EQ(REQUEST_CLOSECURSOR, LastRequest().code);
  EXPECT_EQ(std::vector<std::string>{TestBlockU32(kCursorHandle)}, LastRequest().blocks);
  // The close leaves the last positioning request as it was.
  EXPECT_EQ(REQUEST_OPENCURSOR, cursor->GetLastRequestCode());
  // The cursor is already closed, so destroying it adds the free request as the last one, with the
  // same handle.
  cursor.reset();
  EXPECT_EQ(REQUEST_FREECURSOR, LastRequest().code);
  EXPECT_EQ(std::vector<std::string>{TestBlockU32(kCursorHandle)}, LastRequest().blocks);
}

TEST_F(RemoteCursor, QueryTablesCloseAndFreeWithoutRequests) {
  TDataCursor& c = OpenRemote();
  // The flag is set after an ordinary open, so the server does hold a cursor for it. Clearing
  // cursors_ would otherwise send a close and a free; the unchanged count shows that both are left
  // out.
  c.SetQueryTable(true);
  const size_t before = RequestCount();
  cursors_.clear();
  EXPECT_EQ(before, RequestCount());
}

TEST_F(RemoteCursor, AFailedCreationLeavesNoCursorBehind) {
  // An error reply has six text blocks. The tests of this file show the use of five: the user
  // first, then the database, the table, the index as the fifth and the argument as the last. The
  // reply code beside them becomes the error code.
  ScriptReply(REQUEST_CREATECURSOR, {"clerk", "Main", "", "", "", "too many cursors"}, ZEFTAR_REMOTEMAXCONNECT);
  // The error comes out of the constructor itself, so no cursor object exists afterwards and no
  // destructor sends a free request.
  const EZEFTAREngineError e = ErrorOf([&] { TDataCursor c(main_); });
  EXPECT_EQ(ZEFTAR_REMOTEMAXCONNECT, e.ErrorCode());
  EXPECT_EQ("too many cursors", e.ErrorArgument());
}

TEST_F(RemoteCursor, TableHeadersComeWithTheFirstCursorAsTheServerVersionSays) {
  struct TCase {
    int64_t version;
    bool secondGetsHeaders;
    bool readOnlyByte;
  };
  // 3.04: always; 3.05: only while the table has one use; 3.06 and later:
  // only the first cursor of its kind; from 3.08 a ReadOnly byte leads.
  for (const TCase& k : {TCase{30400, true, false}, TCase{30500, false, false}, TCase{30700, false, false},
                         TCase{30800, false, true}}) {
    SCOPED_TRACE(k.version);
    // The restart drops the cursors of the previous round, so the next cursor is again the first
    // on the table and must get headers.
    StartServer(k.version);
    ScriptReply(REQUEST_OPENCURSOR, OpenReply(TState{}, 0, true, k.readOnlyByte, /*noLocking=*/true));
    TDataCursor& first = OpenRemote();
    // A table whose files cannot be locked is read-only.
    EXPECT_TRUE(first.NoLocking());
    EXPECT_TRUE(first.ReadOnly());
    // The second open happens while the first cursor is still open. If the client expected headers
    // where none were sent, or the reverse, it would read the wrong blocks and the open would
    // fail, so a plain successful open proves the rule for this version.
    ScriptReply(REQUEST_OPENCURSOR, OpenReply(TState{}, 0, k.secondGetsHeaders, k.readOnlyByte));
    TDataCursor& second = OpenRemote();
    EXPECT_EQ(2, second.FieldCount());
    EXPECT_EQ(0, second.Position()->CurrentIndex());
    // A cursor in record-number order is of another kind for a 3.06 server:
    // it gets the headers again.
    if (k.version >= 30600) {
      ScriptReply(REQUEST_OPENCURSOR, OpenReply(TState{}, 255, true, k.readOnlyByte));
      TDataCursor& third = OpenRemote(true);
      EXPECT_TRUE(third.IsRecordNumberOrder());
      EXPECT_TRUE(third.Filtered());
    }
  }
}

TEST_F(RemoteCursor, DamagedOrRefusedOpenLeavesTheCursorClosed) {
  struct TCase {
    const char* name;
    std::vector<std::string> reply;
    uint16_t replyCode;
    uint16_t error;
  };
  // Each case damages one thing in an otherwise sound reply, so the error can be tied to that one
  // check. The table has indexes 0 and 1, which makes 9 an index it lacks.
  TState shortPosition;
  shortPosition.positionRecordSize = 527;
  TState longKey;
  longKey.key = std::string(IndexFileLimits::MaxKeyLength + 1, 'k');
  std::vector<std::string> cutAfterHeaders = OpenReply(TState{}, 0);
  // Keeps the two leading bytes, all the headers and the first three blocks of the state: 5 + 2 +
  // 3 = 10 blocks. The client can set up the table from it and then runs out of data.
  cutAfterHeaders.resize(headers_.size() + 2 + 3);
  const TCase cases[] = {
      {"error reply", {"clerk", "Main", "Holders", "", "", "locked"}, ZEFTAR_OSEACCES, ZEFTAR_OSEACCES},
      {"position record of 527 bytes", OpenReply(shortPosition, 0), 0, ZEFTAR_UNCOMPRESS},
      {"key longer than any key", OpenReply(longKey, 0), 0, ZEFTAR_UNCOMPRESS},
      {"index the table lacks", OpenReply(TState{}, 9), 0, ZEFTAR_UNCOMPRESS},
      {"reply ends inside the state", cutAfterHeaders, 0, ZEFTAR_UNCOMPRESS},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptReply(REQUEST_OPENCURSOR, k.reply, k.replyCode);
    auto c = std::make_unique<TDataCursor>(main_);
    c->SetTableName("Holders");
    // Counted after the constructor, so the creation request is not among the codes compared
    // below.
    const size_t before = RequestCount();
    const EZEFTAREngineError e = ErrorOf([&] { c->OpenCursor(); });
    EXPECT_EQ(k.error, e.ErrorCode());
    EXPECT_FALSE(c->IsOpen());
    EXPECT_EQ(nullptr, c->DataTable());
    // With an error reply the server opened nothing, and the error takes its table and argument
    // from the third and sixth blocks. In the other cases the server answered with success before
    // the client refused the contents.
    if (k.replyCode != 0) {
      EXPECT_EQ("locked", e.ErrorArgument());
      EXPECT_EQ("Holders", e.ErrorTable());
    } else {
      // The server's cursor was opened: it is closed again.
      EXPECT_EQ((std::vector<uint16_t>{REQUEST_OPENCURSOR, REQUEST_CLOSECURSOR}), CodesFrom(before));
    }
  }
  // Nothing of the failed opens stays in the directory.
  EXPECT_TRUE(main_->Tables().empty());
}

TEST_F(RemoteCursor, CloneTakesItsHandleAndStateFromTheCloneReply) {
  TDataCursor& c = OpenRemote();
  // The refresh moves the source away from the default state first. The clone request can then be
  // seen to carry the source's current key and its EOF flag, and not what the open had set.
  TState mine;
  mine.key = recordKey_;
  mine.eof = true;
  ScriptReply(REQUEST_REFRESH, mine.Blocks());
  c.Refresh();
  TState theirs;
  theirs.keyPosition = 3;
  theirs.recordNumber = 3;
  theirs.key = std::string(kPrimaryKeyLength, '\x33');
  // The clone's handle, then its open: no headers for a second cursor.
  ScriptReply(REQUEST_CLONECURSOR, Join({{TestBlockU32(9100)}, OpenReply(theirs, 0, false)}));
  std::unique_ptr<TDataCursor> clone = c.CloneCursor();
  const TTestServerRequest request = LastRequest();
  EXPECT_EQ(REQUEST_CLONECURSOR, request.code);
  EXPECT_EQ((std::vector<std::string>{Handle(c), recordKey_, TestBlockU8(0), TestBlockU8(1)}), request.blocks);
  EXPECT_EQ(9100u, clone->RemoteHandle());
  EXPECT_TRUE(clone->IsOpen());
  EXPECT_EQ("Holders", clone->TableName());
  EXPECT_EQ(std::string(kPrimaryKeyLength, '\x33'), Bytes(clone->RemoteKey(), kPrimaryKeyLength));
  // The clone request leaves the source's last positioning request alone.
  EXPECT_EQ(REQUEST_REFRESH, c.GetLastRequestCode());

  // A clone whose open fails is freed on the server.
  ScriptReply(REQUEST_CLONECURSOR, {TestBlockU32(9200), "damaged"});
  const size_t before = RequestCount();
  EXPECT_EQ(ZEFTAR_UNCOMPRESS, ErrorOf([&] { c.CloneCursor(); }).ErrorCode());
  EXPECT_EQ((std::vector<uint16_t>{REQUEST_CLONECURSOR, REQUEST_CLOSECURSOR, REQUEST_FREECURSOR}), CodesFrom(before));
  const auto requests = server_->Requests();
  EXPECT_EQ(std::vector<std::string>{TestBlockU32(9200)}, requests.back().blocks);
}

TEST_F(RemoteCursor, RefreshSendsThePositionAndTakesTheState) {
  TDataCursor& c = OpenRemote();
  // All of these differ from the defaults, so each expectation after the refresh shows that value
  // was taken from the reply.
  TState s;
  s.keyPosition = 3;
  s.recordNumber = 12;
  s.recordCount = 5;
  s.key = recordKey_;
  s.eof = true;
  ScriptReply(REQUEST_REFRESH, s.Blocks());
  c.Refresh();
  // The request carries the place before the refresh, key 0x11 and both flags 0, although the
  // cursor has moved by the time it is checked.
  EXPECT_EQ((std::vector<std::string>{Handle(c), std::string(kPrimaryKeyLength, '\x11'), TestBlockU8(0),
                                      TestBlockU8(0)}),
            LastRequest().blocks);
  EXPECT_EQ(recordKey_, Bytes(c.RemoteKey(), kPrimaryKeyLength));
  EXPECT_TRUE(c.Navigator()->Eof());
  EXPECT_EQ(5u, c.DataTable()->IndexFile().File().GetRecordCount());
  EXPECT_EQ(REQUEST_REFRESH, c.GetLastRequestCode());

  // An error reply raises the server's error; the position stays.
  ScriptReply(REQUEST_REFRESH, {"clerk", "Main", "Holders", "", "ByName", "index damaged"}, ZEFTAR_INDEXCORRUPT);
  const EZEFTAREngineError e = ErrorOf([&] { c.Refresh(); });
  EXPECT_EQ(ZEFTAR_INDEXCORRUPT, e.ErrorCode());
  EXPECT_EQ("ByName", e.ErrorIndex());
  EXPECT_EQ("index damaged", e.ErrorArgument());
  // The reply has no block for the server's address, so this value comes from the client's own
  // side.
  EXPECT_EQ("127.0.0.1", e.ErrorServer());
  EXPECT_EQ(recordKey_, Bytes(c.RemoteKey(), kPrimaryKeyLength));

  // A damaged state leaves the position as it was too.
  TState damaged = s;
  damaged.key = "other";
  auto blocks = damaged.Blocks();
  blocks.back() = "two";  // EOF of three bytes
  ScriptReply(REQUEST_REFRESH, blocks);
  EXPECT_EQ(ZEFTAR_UNCOMPRESS, ErrorOf([&] { c.Refresh(); }).ErrorCode());
  EXPECT_EQ(recordKey_, Bytes(c.RemoteKey(), kPrimaryKeyLength));
  EXPECT_TRUE(c.Navigator()->Eof());
}

TEST_F(RemoteCursor, ACutReplyIsSentAgainOnceAfterReconnecting) {
  TDataCursor& c = OpenRemote();
  Script(REQUEST_REFRESH, [](TTestServerConnection& conn, const TTestServerRequest&) {
    // Message gives the complete reply as it would go over the wire without sending it. Half of it
    // followed by a close looks to the client like a connection lost in the middle of a reply.
    const std::string whole = conn.Message(0, TState{}.Blocks());
    conn.SendRaw(whole.substr(0, whole.size() / 2));
    conn.Close();
  });
  TState s;
  // A count of 9 marks the second answer, so the check after the refresh cannot be met by the cut
  // one.
  s.recordCount = 9;
  ScriptReply(REQUEST_REFRESH, s.Blocks());
  const size_t before = RequestCount();
  c.Refresh();
  EXPECT_EQ(9u, c.DataTable()->IndexFile().File().GetRecordCount());
  const auto requests = server_->Requests();
  // The lost request, the reconnect and the repeat. The repeat has the same blocks as the first,
  // position included.
  ASSERT_EQ(before + 3, requests.size());
  EXPECT_EQ((std::vector<uint16_t>{REQUEST_REFRESH, REQUEST_RECONNECT, REQUEST_REFRESH}), CodesFrom(before));
  EXPECT_EQ(requests[before].blocks, requests[before + 2].blocks);

  // A second cut is not retried.
  for (int i = 0; i < 2; ++i)
    Script(REQUEST_REFRESH, [](TTestServerConnection& conn, const TTestServerRequest&) { conn.Close(); });
  EXPECT_EQ(ZEFTAR_REMOTECOMMLOST, ErrorOf([&] { c.Refresh(); }).ErrorCode());
}

// ---- Callbacks -------------------------------------------------------------------

TEST_F(RemoteCursor, CallbacksWhileARequestRunsAreAnsweredInOrder) {
  TDataCursor& c = OpenRemote();
  std::vector<std::string> seen;
  int passwordAsks = 0;
  // Answers yes the first time and no the second, so the two password answers sent back can be
  // told apart.
  c.SetPasswordCallback([&](TDataCursor&) { return ++passwordAsks == 1; });
  c.SetSteppedProgressCallback(
      [&](TDataCursor&, const std::string& step, uint16_t percent) { seen.push_back(step + " " + std::to_string(percent)); });
  c.SetLogCallback([&](TDataCursor&, const std::string& text) { seen.push_back("log " + text); });
  c.SetOptimizeProgressCallback([&](TDataCursor&, uint16_t percent) { seen.push_back("optimise " + std::to_string(percent)); });

  // Filled on the server's side while Refresh waits. The final reply is sent after the last entry
  // is stored, so the test may read the list once Refresh has returned.
  std::vector<TTestServerRequest> answers;
  // Sends one callback under the callback reply code. When an answer is due it reads the client's
  // next message at once, before anything else is sent. If the client answered a kind that needs
  // none, that message would be read as the answer to a later callback and the comparisons below
  // would fail.
  auto callback = [&](TTestServerConnection& conn, std::vector<std::string> blocks, bool answered) {
    conn.Reply(ZEFTAR_REMOTECALLBACK, blocks);
    if (!answered) return;
    TTestServerRequest response;
    ASSERT_TRUE(conn.ReadRequest(response));
    answers.push_back(response);
  };
  // The filter callback must bring a record of exactly the table's record size; the next test
  // shows what another size does.
  std::vector<uint8_t> record(recordSize_, 0x5A);
  Script(REQUEST_REFRESH, [&](TTestServerConnection& conn, const TTestServerRequest&) {
    callback(conn, {TestBlockU16(rcPassword)}, true);
    callback(conn, {TestBlockU16(rcSteppedProgress), "Checking", TestBlockU16(40)}, false);
    // A log line of 300 characters is handed to the callback cut to 255, as the expected list
    // shows.
    callback(conn, {TestBlockU16(rcLog), std::string(300, 'x')}, false);
    callback(conn, {TestBlockU16(rcOptimizeProgress), TestBlockU16(80)}, false);
    // Kinds of statements and kinds nobody knows: no answer.
    callback(conn, {TestBlockU16(rcStatementProgress), TestBlockU16(5), TestBlockU8(0)}, false);
    callback(conn, {TestBlockU16(17), "future"}, false);
    // No callback filter: the record is not accepted.
    callback(conn, {TestBlockU16(rcFilterRecord), Bytes(record.data(), record.size()), TestBlockU32(4)}, true);
    // No data-lost callback: the flags go back as they came.
    callback(conn, {TestBlockU16(rcDataLost), TestBlockU8(dlKeyViolation), "row 4", TestBlockU8(1), TestBlockU8(0)},
             true);
    callback(conn, {TestBlockU16(rcPassword)}, true);
    // A reply with a code other than the callback one ends the exchange, and its blocks are the
    // answer to the refresh itself.
    conn.Reply(0, TState{}.Blocks());
  });
  c.Refresh();
  EXPECT_EQ((std::vector<std::string>{"Checking 40", "log " + std::string(255, 'x'), "optimise 80"}), seen);
  // Nine callbacks were sent and four answered, in the order sent: the password, the filter
  // record, the data-lost report and the second password.
  ASSERT_EQ(4u, answers.size());
  for (const auto& a : answers) EXPECT_EQ(REQUEST_CALLBACKRESPONSE, a.code);
  EXPECT_EQ(std::vector<std::string>{TestBlockU8(1)}, answers[0].blocks);
  EXPECT_EQ(std::vector<std::string>{TestBlockU8(0)}, answers[1].blocks);
  EXPECT_EQ((std::vector<std::string>{TestBlockU8(1), TestBlockU8(0)}), answers[2].blocks);
  EXPECT_EQ(std::vector<std::string>{TestBlockU8(0)}, answers[3].blocks);
  EXPECT_EQ(2, passwordAsks);
  // Callback answers do not count as the last request.
  EXPECT_EQ(REQUEST_REFRESH, c.GetLastRequestCode());
}

TEST_F(RemoteCursor, ADamagedCallbackEndsTheConnection) {
  TDataCursor& c = OpenRemote();
  // "short" has five bytes where a whole record is due. The client refuses the message and drops
  // the connection, in the middle of a request that the server has not finished.
  Script(REQUEST_REFRESH, [&](TTestServerConnection& conn, const TTestServerRequest&) {
    // A record of the wrong size for the filter callback.
    conn.Reply(ZEFTAR_REMOTECALLBACK, {TestBlockU16(rcFilterRecord), "short", TestBlockU32(1)});
  });
  EXPECT_EQ(ZEFTAR_UNCOMPRESS, ErrorOf([&] { c.Refresh(); }).ErrorCode());
  EXPECT_FALSE(remote_->Connected());
  // The next request reconnects.
  ScriptReply(REQUEST_REFRESH, TState{}.Blocks());
  // Nothing has to be done by the caller to recover: the dropped session connects again as part of
  // this refresh, with the same cursor.
  c.Refresh();
  EXPECT_TRUE(remote_->Connected());
}

// ---- Text-index parameters -------------------------------------------------------

TEST_F(RemoteCursor, TextIndexParametersAreAskedOnceFromServersThatKeepThem) {
  TDataCursor& c = OpenRemote();
  // The reply holds the number of words, the words, then the space characters and the included
  // characters as one string each.
  ScriptReply(REQUEST_TEXTINDEXPARAMS, {TestBlockU32(2), "THE", "AND", " -", "abc"});
  const size_t before = RequestCount();
  const TLanguageStringList& words = c.GetStopWords();
  ASSERT_EQ(2, words.Count());
  // The words come back sorted, "AND" before "THE", although the server sent them the other way
  // round.
  EXPECT_EQ("AND", words.Strings(0));
  EXPECT_EQ("THE", words.Strings(1));
  // The first getter fetched everything. The two character sets are read from the same reply,
  // which is why there is just one request in the list below.
  EXPECT_TRUE(c.GetSpaceChars().Contains('-'));
  EXPECT_FALSE(c.GetSpaceChars().Contains('a'));
  EXPECT_TRUE(c.GetIncludeChars().Contains('c'));
  EXPECT_EQ((std::vector<uint16_t>{REQUEST_TEXTINDEXPARAMS}), CodesFrom(before));
  EXPECT_EQ(std::vector<std::string>{Handle(c)}, LastRequest().blocks);
  // Not a positioning request.
  EXPECT_EQ(REQUEST_OPENCURSOR, c.GetLastRequestCode());

  // A server before 3.04 is not asked.
  StartServer(30300);
  TDataCursor& old = OpenRemote();
  const size_t start = RequestCount();
  // The words are simply empty with such a server, and the request count shows that nothing was
  // sent to learn that.
  EXPECT_EQ(0, old.GetStopWords().Count());
  EXPECT_EQ(start, RequestCount());
}

TEST_F(RemoteCursor, DamagedTextIndexParametersAreRefused) {
  struct TCase {
    const char* name;
    std::vector<std::string> reply;
  };
  // The count is checked before it is used: below -1, larger than the blocks that follow, or not
  // four bytes long. In the second case a million words are promised and one is sent.
  const TCase cases[] = {
      {"count below -1", {TestBlockU32(uint32_t(-2)), " ", "a"}},
      {"more words promised than sent", {TestBlockU32(1000000), "THE", " ", "a"}},
      {"count of two bytes", {TestBlockU16(1), "THE", " ", "a"}},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.name);
    // Each cursor is the table's first: its open carries the headers.
    cursors_.clear();
    TDataCursor& c = OpenRemote();
    ScriptReply(REQUEST_TEXTINDEXPARAMS, k.reply);
    EXPECT_EQ(ZEFTAR_UNCOMPRESS, ErrorOf([&] { c.GetStopWords(); }).ErrorCode());
  }
  // No list at all (-1) is an empty one.
  cursors_.clear();
  TDataCursor& c = OpenRemote();
  // The bits of -1 as an unsigned count are the one negative value with a meaning.
  ScriptReply(REQUEST_TEXTINDEXPARAMS, {TestBlockU32(uint32_t(-1)), " ", "a"});
  EXPECT_EQ(0, c.GetStopWords().Count());
}

// ---- Positioning and records -----------------------------------------------------

TEST_F(RemoteCursor, PositioningRequestsCarryTheirBlocksAndTakeTheState) {
  TDataCursor& c = OpenRemote();
  cursors_.push_back(std::make_unique<TDataCursor>(main_));
  TDataCursor& other = *cursors_.back();
  TState otherState;
  // The second cursor gets a key and an EOF flag unlike those of the first. In the SetToCursor
  // case the request must carry both positions, and the different values show which is which.
  otherState.key = std::string(kPrimaryKeyLength, '\x44');
  otherState.eof = true;
  ScriptReply(REQUEST_OPENCURSOR, OpenReply(otherState, 0, false));
  other.SetTableName("Holders");
  other.OpenCursor();

  TState s;
  s.keyPosition = 2;
  s.recordNumber = 8;
  s.recordCount = 3;
  s.key = recordKey_;
  // GetCurRecord sends the caller's buffer with the request, so its filling of 0xEE has to turn up
  // in the expected blocks. After the call the same buffer holds the record from the reply.
  std::vector<uint8_t> buffer(recordSize_, 0xEE);
  const std::string bookmark(kPrimaryKeyLength, '\x22');
  const std::string position = std::string(kPrimaryKeyLength, '\x11') + "\0\0";
  struct TCase {
    const char* name;
    uint16_t code;
    std::function<void()> action;
    std::vector<std::string> blocks;
    std::vector<std::string> reply;
  };
  const std::string mine = Handle(c);
  const std::string key = std::string(kPrimaryKeyLength, '\x11');
  const std::string no = TestBlockU8(0), yes = TestBlockU8(1);
  const std::string record = Bytes(record_.data(), record_.size());
  // The replies differ in shape. The plain moves bring a state alone, a bookmark has a result byte
  // before it, and reading or setting to a cursor starts with a result of two bytes. A record,
  // where there is one, follows the state.
  const TCase cases[] = {
      {"SetToBegin", REQUEST_SETTOBEGIN, [&] { c.SetToBegin(); }, {mine}, s.Blocks()},
      {"SetToEnd", REQUEST_SETTOEND, [&] { c.SetToEnd(); }, {mine}, s.Blocks()},
      {"SetToRecNo", REQUEST_SETTORECNO, [&] { EXPECT_TRUE(c.SetToRecNo(7)); }, {mine, TestBlockU32(7)}, s.Blocks()},
      {"SetToBookmark", REQUEST_SETTOBOOKMARK,
       [&] { EXPECT_TRUE(c.SetToBookmark(reinterpret_cast<const uint8_t*>(bookmark.data()), true, false)); },
       {mine, bookmark, yes, no}, Join({{yes}, s.Blocks()})},
      {"GetCurRecord", REQUEST_GETCURRECORD, [&] { EXPECT_EQ(ZEFTAR_NONE, c.GetCurRecord(buffer.data(), true)); },
       {mine, key, no, no, std::string(recordSize_, '\xEE'), yes}, Join({{TestBlockU16(0)}, s.Blocks(), {record}})},
      {"SetToCursor", REQUEST_SETTOCURSOR,
       [&] { EXPECT_EQ(ZEFTAR_RECNOTFOUND, c.SetToCursor(other)); },
       {mine, key, no, no, Handle(other), otherState.key, no, yes},
       Join({{TestBlockU16(ZEFTAR_RECNOTFOUND)}, s.Blocks()})},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.name);
    // Puts the cursor back to the default state before every case. Each request then starts from
    // the key 0x11, and each check afterwards shows a real change to the scripted state.
    ScriptReply(REQUEST_REFRESH, TState{}.Blocks());
    c.Refresh();
    ScriptReply(k.code, k.reply);
    k.action();
    EXPECT_EQ(k.code, LastRequest().code);
    EXPECT_EQ(k.blocks, LastRequest().blocks);
    EXPECT_EQ(2u, c.GetKeyPosition());
    EXPECT_EQ(8u, c.GetCurrentRecordNumber());
    EXPECT_EQ(3u, c.GetRecordCount());
    EXPECT_EQ(recordKey_, Bytes(c.RemoteKey(), kPrimaryKeyLength));
    EXPECT_FALSE(c.AtBOF());
    // Every case replaces the REQUEST_REFRESH noted just before, so all of these count as
    // positioning requests.
    EXPECT_EQ(k.code, c.GetLastRequestCode());
  }
  EXPECT_EQ(record_, buffer);
}

// A local cursor holds no key from a server: a remote cursor set to one
// sends zeros for it, as many bytes as the local cursor's current key, in
// record-number order and in an index.
TEST_F(RemoteCursor, SetToALocalCursorSendsZerosForItsKey) {
  // The remote cursor and the local one are on the same table layout but in different sessions.
  // The loop covers two kinds of current key, whose lengths come from the local cursor's position.
  TDataCursor& c = OpenRemote();
  for (const uint8_t index : {IndexNumber::RecordOrder, IndexNumber::Primary}) {
    SCOPED_TRACE("local index " + std::to_string(index));
    auto local = NewCursor(dir, "Holders");
    local->Position()->SetCurrentIndex(index);
    const size_t keyLength = local->Position()->GetKeyLength();
    // With a length of zero the comparison of the key block would hold for an empty string and
    // prove nothing.
    ASSERT_GT(keyLength, 0u);
    ScriptReply(REQUEST_SETTOCURSOR, Join({{TestBlockU16(ZEFTAR_RECNOTFOUND)}, TState{}.Blocks()}));
    EXPECT_EQ(ZEFTAR_RECNOTFOUND, c.SetToCursor(*local));
    ASSERT_EQ(REQUEST_SETTOCURSOR, LastRequest().code);
    const std::vector<std::string> blocks = LastRequest().blocks;
    // Two positions of four blocks each: handle, key, BOF and EOF of the remote cursor, then the
    // same of the local one. Block 5 is therefore the local cursor's key.
    ASSERT_EQ(8u, blocks.size());
    EXPECT_EQ(Handle(*local), blocks[4]);
    EXPECT_EQ(std::string(keyLength, '\0'), blocks[5]);
  }
}

TEST_F(RemoteCursor, NextAndPriorRecordsAreServedFromTheRecordBlock) {
  TDataCursor& c = OpenRemote();
  TState first, second, end;
  // The record numbers 4 and 6 show which entry of the block a read has used, as each record comes
  // with its own state.
  first.keyPosition = 1;
  first.recordNumber = 4;
  second.keyPosition = 2;
  second.recordNumber = 6;
  end = second;
  end.eof = true;
  const std::string record = Bytes(record_.data(), record_.size());
  // A second record that differs in the first byte of its fields, so that it cannot be mistaken
  // for the first.
  std::string other = record;
  other[RecordSlot::FirstField] ^= 0x7F;
  // A server may send more records than asked for: the block serves them.
  ScriptReply(REQUEST_GETNEXTRECORD, Join({{TestBlockU16(0)}, first.Blocks(), {record}, {TestBlockU16(0)},
                                           second.Blocks(), {other}}));
  std::vector<uint8_t> buffer(recordSize_);
  size_t before = RequestCount();
  EXPECT_EQ(ZEFTAR_NONE, c.GetNextRecord(buffer.data()));
  EXPECT_EQ(record_, buffer);
  EXPECT_EQ(4u, c.GetCurrentRecordNumber());
  EXPECT_EQ((std::vector<std::string>{Handle(c), std::string(kPrimaryKeyLength, '\x11'), TestBlockU8(0),
                                      TestBlockU8(0), TestBlockU32(1)}),
            LastRequest().blocks);
  // The first entry has been used and the second is still held by the cursor.
  EXPECT_GT(c.GetRecordBlockRemaining(), 0u);
  // A clone between two reads leaves the block usable.
  ScriptReply(REQUEST_CLONECURSOR, Join({{TestBlockU32(9300)}, OpenReply(TState{}, 0, false)}));
  std::unique_ptr<TDataCursor> clone = c.CloneCursor();
  EXPECT_EQ(ZEFTAR_NONE, c.GetNextRecord(buffer.data()));
  EXPECT_EQ(other, Bytes(buffer.data(), buffer.size()));
  EXPECT_EQ(6u, c.GetCurrentRecordNumber());
  // One request for two records: the second read found its entry in the block, and the clone
  // request in between did not disturb it. Its entry used, the block counts nothing as remaining.
  EXPECT_EQ((std::vector<uint16_t>{REQUEST_GETNEXTRECORD, REQUEST_CLONECURSOR}), CodesFrom(before));
  EXPECT_EQ(0u, c.GetRecordBlockRemaining());

  // Used up: the next read asks again, and the end zeroes the buffer.
  ScriptReply(REQUEST_GETNEXTRECORD, Join({{TestBlockU16(ZEFTAR_EOF)}, end.Blocks(), {std::string(recordSize_, '\0')}}));
  EXPECT_EQ(ZEFTAR_EOF, c.GetNextRecord(buffer.data()));
  EXPECT_EQ(std::vector<uint8_t>(recordSize_, 0), buffer);
  EXPECT_TRUE(c.AtEOF());
  // The other direction is another request, from where the cursor stands.
  ScriptReply(REQUEST_GETPRIORRECORD, Join({{TestBlockU16(0)}, second.Blocks(), {other}}));
  EXPECT_EQ(ZEFTAR_NONE, c.GetPriorRecord(buffer.data()));
  EXPECT_EQ(REQUEST_GETPRIORRECORD, LastRequest().code);
  // The position sent is the one from the last entry, so the EOF flag is 1. Going back from the
  // end depends on the server learning this.
  EXPECT_EQ((std::vector<std::string>{Handle(c), std::string(kPrimaryKeyLength, '\x11'), TestBlockU8(0),
                                      TestBlockU8(1), TestBlockU32(1)}),
            LastRequest().blocks);
  EXPECT_EQ(other, Bytes(buffer.data(), buffer.size()));
}

TEST_F(RemoteCursor, DamagedRecordBlocksAreRefusedAndDropped) {
  TDataCursor& c = OpenRemote();
  const std::string record = Bytes(record_.data(), record_.size());
  struct TCase {
    const char* name;
    std::vector<std::string> reply;
    uint16_t replyCode;
    uint16_t error;
  };
  // The damaged entries are followed by a sound record. If the client kept what was left of the
  // reply, the following read could be served from it without a request.
  const TCase cases[] = {
      {"record longer than the buffer", Join({{TestBlockU16(0)}, TState{}.Blocks(), {record + "x", record}}), 0,
       ZEFTAR_UNCOMPRESS},
      {"record shorter than the buffer", Join({{TestBlockU16(0)}, TState{}.Blocks(), {record.substr(1), record}}), 0,
       ZEFTAR_UNCOMPRESS},
      {"result of one byte", Join({{TestBlockU8(0)}, TState{}.Blocks(), {record}}), 0, ZEFTAR_UNCOMPRESS},
      {"error reply", {"clerk", "Main", "Holders", "", "", "record locked"}, ZEFTAR_LOCKTIMEOUT, ZEFTAR_LOCKTIMEOUT},
  };
  std::vector<uint8_t> buffer(recordSize_, 0xAB);
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptReply(REQUEST_GETNEXTRECORD, k.reply, k.replyCode);
    EXPECT_EQ(k.error, ErrorOf([&] { c.GetNextRecord(buffer.data()); }).ErrorCode());
    // Nothing of a damaged block is served again: the next read asks.
    EXPECT_EQ(0u, c.GetRecordBlockRemaining());
  }
  ScriptReply(REQUEST_GETNEXTRECORD, Join({{TestBlockU16(0)}, TState{}.Blocks(), {record}}));
  const size_t before = RequestCount();
  EXPECT_EQ(ZEFTAR_NONE, c.GetNextRecord(buffer.data()));
  // Exactly one more request: this read went to the server, and the sound reply after four refused
  // ones is served normally.
  EXPECT_EQ(before + 1, RequestCount());
  EXPECT_EQ(record_, buffer);
}

TEST_F(RemoteCursor, ReadRecordBlockNeverWritesPastTheCallersRecords) {
  TDataCursor& c = OpenRemote();
  const std::string record = Bytes(record_.data(), record_.size());
  // Room for three records and eight bytes more. The filling of 0xCD shows afterwards how far the
  // client wrote.
  std::vector<uint8_t> buffer(3 * recordSize_ + 8, 0xCD);
  ScriptReply(REQUEST_READRECORDBLOCK, Join({{TestBlockU16(ZEFTAR_EOF)}, TState{}.Blocks(), {TestBlockU32(2)},
                                             {record + record}}));
  // The count goes both ways: three records are asked for, and the call changes it to the two that
  // came. The end-of-file result does not stop those two from being delivered.
  uint32_t count = 3;
  EXPECT_EQ(ZEFTAR_EOF, c.ReadRecordBlock(count, buffer.data()));
  EXPECT_EQ(2u, count);
  EXPECT_EQ((std::vector<std::string>{Handle(c), std::string(kPrimaryKeyLength, '\x11'), TestBlockU8(0),
                                      TestBlockU8(0), TestBlockU32(3)}),
            LastRequest().blocks);
  EXPECT_EQ(record + record, Bytes(buffer.data(), 2 * recordSize_));
  // The place of the third record and the eight bytes behind it still have their filling, since
  // the client copies only as many records as the server sent.
  EXPECT_EQ(std::string(recordSize_ + 8, '\xCD'), Bytes(buffer.data() + 2 * recordSize_, recordSize_ + 8));

  // More records than asked for, or records that do not add up.
  for (const auto& reply : {Join({{TestBlockU16(0)}, TState{}.Blocks(), {TestBlockU32(4)}, {record + record + record + record}}),
                            Join({{TestBlockU16(0)}, TState{}.Blocks(), {TestBlockU32(2)}, {record + record + record}})}) {
    ScriptReply(REQUEST_READRECORDBLOCK, reply);
    std::fill(buffer.begin(), buffer.end(), 0xCD);
    count = 3;
    EXPECT_EQ(ZEFTAR_UNCOMPRESS, ErrorOf([&] { c.ReadRecordBlock(count, buffer.data()); }).ErrorCode());
    // On an error the caller's count is left as it was, and the eight bytes behind the three
    // records are untouched.
    EXPECT_EQ(3u, count);
    EXPECT_EQ(std::string(8, '\xCD'), Bytes(buffer.data() + 3 * recordSize_, 8));
  }
}

// ---- Index methods ---------------------------------------------------------------

TEST_F(RemoteCursor, FindAndRangesSendTheirKeys) {
  TDataCursor& c = OpenRemote();
  const std::string mine = Handle(c), position = std::string(kPrimaryKeyLength, '\x11');
  const std::string no = TestBlockU8(0), yes = TestBlockU8(1);
  TState found;
  found.key = recordKey_;
  found.recordNumber = 2;
  // By a record buffer: the key is built here, the record comes back.
  std::vector<uint8_t> buffer(recordSize_);
  // The reply has a found flag, the state and, because a buffer was passed, the record.
  ScriptReply(REQUEST_FIND, Join({{yes}, found.Blocks(), {Bytes(record_.data(), record_.size())}}));
  EXPECT_TRUE(c.Find(false, record_.data(), 1, true, 0, buffer.data()));
  // After the four blocks of the position come the key, the number of fields, the flag passed as
  // true, the partial length and a flag for whether the record is wanted. The key equals
  // recordKey_, so the client builds it from the record just as the local engine does.
  EXPECT_EQ((std::vector<std::string>{mine, position, no, no, recordKey_, TestBlockU32(1), yes, TestBlockU8(0), yes}),
            LastRequest().blocks);
  EXPECT_EQ(record_, buffer);
  EXPECT_EQ(2u, c.GetCurrentRecordNumber());
  // By a ready key with a partial length, no record wanted.
  const std::string key("\x01\x80\x00\x00\x0A", kPrimaryKeyLength);
  ScriptReply(REQUEST_FIND, Join({{no}, TState{}.Blocks()}));
  // With the first argument true the bytes are used as a key without being built. The null buffer
  // turns the last flag of the request to 0, and the reply then has no record.
  EXPECT_FALSE(c.Find(true, reinterpret_cast<const uint8_t*>(key.data()), 0, false, 3, nullptr));
  // From where the first Find left the cursor.
  EXPECT_EQ((std::vector<std::string>{mine, recordKey_, no, no, key, TestBlockU32(0), no, TestBlockU8(3), no}),
            LastRequest().blocks);

  // A range with no end admits every key to the last.
  ScriptReply(REQUEST_SETRANGE, TState{}.Blocks());
  // The missing end is sent as five bytes of 0xFF with a field count of 0, the highest key of that
  // length. The position is 0x11 again, because the failed Find still brought a default state.
  c.SetRange(true, reinterpret_cast<const uint8_t*>(key.data()), 1, nullptr, 0);
  EXPECT_EQ((std::vector<std::string>{mine, position, no, no, key, TestBlockU32(1), std::string(kPrimaryKeyLength, '\xFF'),
                                      TestBlockU32(0)}),
            LastRequest().blocks);
  EXPECT_TRUE(c.RangeActive());
  // And with no start, every key from the first.
  ScriptReply(REQUEST_SETRANGE, TState{}.Blocks());
  // The start is sent as zeros with a field count of 0, and the end key is built from the record.
  // The new range replaces the earlier one without a reset between them.
  c.SetRange(false, nullptr, 0, record_.data(), 1);
  EXPECT_EQ((std::vector<std::string>{mine, position, no, no, std::string(kPrimaryKeyLength, '\0'), TestBlockU32(0),
                                      recordKey_, TestBlockU32(1)}),
            LastRequest().blocks);
  ScriptReply(REQUEST_RESETRANGE, TState{}.Blocks());
  c.ResetRange();
  EXPECT_EQ((std::vector<std::string>{mine, position, no, no}), LastRequest().blocks);
  EXPECT_FALSE(c.RangeActive());
  // A refused range stays off.
  ScriptReply(REQUEST_SETRANGE, {"", "Main", "Holders", "", "", "no"}, ZEFTAR_INVALIDKEY);
  // The range was off before this call, and the error reply keeps it off: the client marks it
  // active after the server has agreed.
  EXPECT_EQ(ZEFTAR_INVALIDKEY, ErrorOf([&] { c.SetRange(true, reinterpret_cast<const uint8_t*>(key.data()), 1, nullptr, 0); }).ErrorCode());
  EXPECT_FALSE(c.RangeActive());
}

TEST_F(RemoteCursor, IndexesAreAddedSwitchedAndDeletedOnTheServer) {
  // Opened by hand because the cursor must be exclusive, which OpenRemote does not set. The next
  // test shows the refusal a shared cursor gets.
  cursors_.push_back(std::make_unique<TDataCursor>(main_));
  TDataCursor& c = *cursors_.back();
  c.SetTableName("Holders");
  c.SetExclusive(true);
  c.OpenCursor();
  const std::string mine = Handle(c), position = std::string(kPrimaryKeyLength, '\x11');
  const std::string no = TestBlockU8(0), yes = TestBlockU8(1);
  // The primary index is not counted: the table has it and ByName, and the result is 1.
  ASSERT_EQ(1, c.GetIndexCount());

  TIndexDescriptor byId;
  byId.SetName("ById");
  byId.SetFieldCount(1);
  byId.SetFieldNumber(0, 1);
  byId.SetDescending(true);
  ScriptReply(REQUEST_ADDSECONDARYINDEX, TState{}.Blocks());
  // Adding an index is followed by a move to the beginning, which is a request of its own and
  // needs its own reply.
  ScriptReply(REQUEST_SETTOBEGIN, TState{}.Blocks());
  const size_t before = RequestCount();
  EXPECT_EQ(2, c.AddSecondaryIndex(byId, true));
  EXPECT_EQ((std::vector<uint16_t>{REQUEST_ADDSECONDARYINDEX, REQUEST_SETTOBEGIN}), CodesFrom(before));
  // Taken by its position in the list, as the last request is the move to the beginning.
  const TTestServerRequest add = server_->Requests()[before];
  ASSERT_EQ(6u, add.blocks.size());
  EXPECT_EQ((std::vector<std::string>{mine, position, no, no}), std::vector<std::string>(add.blocks.begin(), add.blocks.begin() + 4));
  ASSERT_EQ(TIndexDescriptor::Size, add.blocks[4].size());
  TIndexDescriptor sent;
  std::memcpy(sent.Data(), add.blocks[4].data(), TIndexDescriptor::Size);
  EXPECT_EQ("ById", sent.Name());
  // The key length is worked out here: a presence byte, 4 bytes of
  // integer, 4 of the suffix of a non-unique index.
  EXPECT_EQ(9, sent.KeyLength());
  EXPECT_EQ(1, sent.FieldCount());
  EXPECT_EQ(yes, add.blocks[5]);
  EXPECT_EQ(2, c.GetIndexCount());

  // Switching by name: the reply names the index, its key then counts.
  TState onById;
  // The reply sets index 2, and its key has nine bytes. The length of the key in the state has to
  // be judged by the index the reply names, not by the primary index that was current before.
  onById.key = std::string(9, '\x55');
  ScriptReply(REQUEST_SETINDEXNAME, Join({{TestBlockU8(2)}, onById.Blocks()}));
  c.SetIndexName("ById");
  EXPECT_EQ((std::vector<std::string>{mine, position, no, no, "ById"}), LastRequest().blocks);
  EXPECT_EQ(2, c.GetIndexNumber());
  EXPECT_EQ(9, c.GetKeyLength());
  // The current index again: nothing to ask.
  const size_t same = RequestCount();
  // Names are compared without regard to case, so this is recognised as the current index.
  c.SetIndexName("BYID");
  EXPECT_EQ(same, RequestCount());
  // A reply naming an index the table lacks changes nothing.
  ScriptReply(REQUEST_SETINDEXNAME, Join({{TestBlockU8(9)}, TState{}.Blocks()}));
  // The empty name is not that of the current index, so the request is sent. The reply then names
  // index 9, and the cursor stays on index 2.
  EXPECT_EQ(ZEFTAR_UNCOMPRESS, ErrorOf([&] { c.SetIndexName(""); }).ErrorCode());
  EXPECT_EQ(2, c.GetIndexNumber());

  // Deleting: the name trimmed and without regard to case; the reply names
  // the new current index.
  ScriptReply(REQUEST_DELETEINDEX, Join({{TestBlockU8(0)}, TState{}.Blocks()}));
  c.DeleteIndex(" byid ", true);
  // The position now carries the nine-byte key of the index in use. The name is sent as the caller
  // wrote it, spaces included; trimming serves the lookup on this side.
  EXPECT_EQ((std::vector<std::string>{mine, std::string(9, '\x55'), no, no, " byid ", yes}), LastRequest().blocks);
  EXPECT_EQ(1, c.GetIndexCount());
  // The deleted index was the current one. The cursor moves to index 0 because the reply says so.
  EXPECT_EQ(0, c.GetIndexNumber());
  // An unknown name is refused here.
  const size_t unknown = RequestCount();
  EXPECT_EQ(ZEFTAR_INVALIDINDEXNAME, ErrorOf([&] { c.DeleteIndex("Nothing", true); }).ErrorCode());
  EXPECT_EQ(unknown, RequestCount());

  // A refused index is not kept in the table's copy of the header.
  ScriptReply(REQUEST_ADDSECONDARYINDEX, {"", "Main", "Holders", "", "ById", "exists"}, ZEFTAR_INDEXEXISTS);
  EXPECT_EQ(ZEFTAR_INDEXEXISTS, ErrorOf([&] { c.AddSecondaryIndex(byId, false); }).ErrorCode());
  EXPECT_EQ(1, c.GetIndexCount());
}

TEST_F(RemoteCursor, IndexChangesNeedAnExclusiveWritableCursor) {
  TDataCursor& c = OpenRemote();
  TIndexDescriptor byId;
  byId.SetName("ById");
  byId.SetFieldCount(1);
  byId.SetFieldNumber(0, 1);
  // Both changes are refused before a request is made: the cursor was opened shared, and the count
  // of requests stays the same.
  const size_t before = RequestCount();
  EXPECT_EQ(ZEFTAR_NEEDEXCLACCESS, ErrorOf([&] { c.AddSecondaryIndex(byId, false); }).ErrorCode());
  EXPECT_EQ(ZEFTAR_NEEDEXCLACCESS, ErrorOf([&] { c.DeleteIndex("ByName", true); }).ErrorCode());
  EXPECT_EQ(before, RequestCount());
  EXPECT_EQ(1, c.GetIndexCount());
}

// ---- A hostile server -----------------------------------------------------------

TEST_F(RemoteCursor, HeadersFromTheServerGetTheChecksOfHeadersReadFromAFile) {
  // headers_: the data header, one descriptor per field, the index header,
  // the BLOB header.
  const size_t indexAt = headers_.size() - 2;
  // Returns a copy of the captured headers with one of them changed in place, so each case is
  // wrong in one value only and headers_ stays sound for the opens that must succeed.
  auto damaged = [&](size_t at, const std::function<void(uint8_t*)>& change) {
    std::vector<std::string> h = headers_;
    change(reinterpret_cast<uint8_t*>(h[at].data()));
    return h;
  };
  struct TCase {
    const char* what;
    std::vector<std::string> headers;
    uint16_t error;
  };
  const TCase cases[] = {
      // Would let a Find or SetRange copy 60000 bytes into 526-byte buffers.
      {"index key length above any key's",
       damaged(indexAt, [](uint8_t* b) { reinterpret_cast<TIndexHeader*>(b)->Descriptor(1).SetKeyLength(60000); }),
       ZEFTAR_HEADERCORRUPT},
      {"index key length one above the largest",
       damaged(indexAt,
               [](uint8_t* b) {
                 // Just one above the limit, and on the primary index, to test the edge of the
                 // check; the case before it uses a value far above it on the other index.
                 reinterpret_cast<TIndexHeader*>(b)->Descriptor(0).SetKeyLength(IndexFileLimits::MaxKeyLength + 1);
               }),
       ZEFTAR_HEADERCORRUPT},
      {"record size one above the fields'",
       damaged(0, [this](uint8_t* b) { reinterpret_cast<TDataHeader*>(b)->SetRecordSize(uint16_t(recordSize_ + 1)); }),
       ZEFTAR_HEADERCORRUPT},
      {"field that starts past its place",
       damaged(2, [](uint8_t* b) {
         // Entry 2 of the headers is the second field. Moving its start by three bytes leaves a
         // gap after the first field, which the check does not accept.
         auto* f = reinterpret_cast<TFieldDescriptor*>(b);
         f->SetRecordOffset(uint16_t(f->RecordOffset() + 3));
       }),
       ZEFTAR_HEADERCORRUPT},
      {"index file of another format",
       damaged(indexAt, [](uint8_t* b) { reinterpret_cast<TIndexHeader*>(b)->SetVersion(99); }), ZEFTAR_OLDVERSION},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.what);
    ScriptReply(REQUEST_OPENCURSOR, OpenReply(TState{}, 0, true, true, false, &k.headers));
    auto c = std::make_unique<TDataCursor>(main_);
    c->SetTableName("Holders");
    const size_t before = RequestCount();
    EXPECT_EQ(k.error, ErrorOf([&] { c->OpenCursor(); }).ErrorCode());
    EXPECT_FALSE(c->IsOpen());
    // The server had opened its cursor when the client refused the headers, so a close must
    // follow, as after a damaged state.
    EXPECT_EQ((std::vector<uint16_t>{REQUEST_OPENCURSOR, REQUEST_CLOSECURSOR}), CodesFrom(before));
  }
  EXPECT_TRUE(main_->Tables().empty());
  // The real headers still open.
  TDataCursor& c = OpenRemote();
  EXPECT_TRUE(c.IsOpen());
  // A cursor in record-number order gets the headers while c shares the
  // table: the damaged ones are refused and the table keeps c's.
  TDataTable& table = *c.DataTable();
  const std::string dataHeader = Bytes(table.DataFile().File().GetHeader().Data(), TDataHeader::Size);
  const std::string indexHeader = Bytes(table.IndexFile().File().Header().Data(), TIndexHeader::Size);
  // Field 2 is the one the case with the moved field damages, so a change taken by mistake would
  // be seen here.
  const std::string firstField = Bytes(table.DataFile().File().FieldDescriptorAt(2)->Data(), TFieldDescriptor::Size);
  for (const TCase& k : cases) {
    SCOPED_TRACE(std::string("beside an open cursor: ") + k.what);
    // A record-number cursor is of another kind, so the server sends headers although the table is
    // open. The same damaged headers now meet a table that already has good ones.
    ScriptReply(REQUEST_OPENCURSOR, OpenReply(TState{}, IndexNumber::RecordOrder, true, true, false, &k.headers));
    auto other = std::make_unique<TDataCursor>(main_);
    other->SetTableName("Holders");
    other->SetRecordNumberOrder(true);
    EXPECT_EQ(k.error, ErrorOf([&] { other->OpenCursor(); }).ErrorCode());
    EXPECT_FALSE(other->IsOpen());
    EXPECT_EQ(dataHeader, Bytes(table.DataFile().File().GetHeader().Data(), TDataHeader::Size));
    EXPECT_EQ(indexHeader, Bytes(table.IndexFile().File().Header().Data(), TIndexHeader::Size));
    EXPECT_EQ(firstField, Bytes(table.DataFile().File().FieldDescriptorAt(2)->Data(), TFieldDescriptor::Size));
  }
}

TEST_F(RemoteCursor, ACompressedReplyInflatesOnlyToWhatItsRequestCanNeed) {
  // Without the LAN setting the messages are compressed, so a small message on the wire can stand
  // for a very large reply.
  StartServer(32700, /*lan=*/false);
  TDataCursor& c = OpenRemote();
  // A refresh needs a cursor state: a few hundred bytes, far below 17 MiB
  // of zeros that deflate to a few kilobytes.
  // Twice: a refresh lost once is asked again.
  for (int i = 0; i < 2; ++i)
    Script(REQUEST_REFRESH, [](TTestServerConnection& conn, const TTestServerRequest&) {
      auto blocks = TState{}.Blocks();
      // The state in front is sound. What makes the reply unacceptable is the added block, one
      // byte larger than the limit all by itself.
      blocks.push_back(std::string(kDefaultReplyLimit + 1, '\0'));
      conn.Reply(0, blocks);
    });
  // The error is that of a lost connection and not of a damaged reply: the client stops reading,
  // repeats the request once and meets the second oversized reply.
  EXPECT_EQ(ZEFTAR_REMOTECOMMLOST, ErrorOf([&] { c.Refresh(); }).ErrorCode());
  EXPECT_FALSE(remote_->Connected());

  // A record block may be as large as the records it asks for.
  const uint32_t count = 20;
  std::vector<uint8_t> rows(size_t(count) * recordSize_, 0x41);
  Script(REQUEST_READRECORDBLOCK, [&](TTestServerConnection& conn, const TTestServerRequest&) {
    conn.Reply(0, Join({{TestBlockU16(0)}, TState{}.Blocks(), {TestBlockU32(count), Bytes(rows.data(), rows.size())}}));
  });
  std::vector<uint8_t> into(rows.size());
  uint32_t n = count;
  EXPECT_EQ(0, c.ReadRecordBlock(n, into.data()));
  EXPECT_EQ(count, n);
  EXPECT_EQ(rows, into);
  // Confirms that the messages really were compressed, without which the test would not reach the
  // inflation at all.
  EXPECT_TRUE(LastRequest().compressed);
}

TEST_F(RemoteCursor, ARequestThatMayHaveChangedTheServersStateIsNotSentAgainAfterItsReplyIsLost) {
  OpenRemote();
  struct TCase {
    uint16_t code;
    bool sentAgain;
  };
  // Besides the data: a transaction started, a BLOB opened or freed, a
  // filter added or dropped on the server's side of the session.
  const TCase cases[] = {{REQUEST_DELETETABLE, false},  {REQUEST_EMPTYTABLE, false},    {REQUEST_APPENDRECORD, false},
                         {REQUEST_COMMITTXN, false},    {REQUEST_STARTTXN, false},      {REQUEST_OPENBLOB, false},
                         {REQUEST_FREEBLOB, false},     {REQUEST_ADDEXPRFILTER, false}, {REQUEST_ADDCALLBACKFILTER, false},
                         {REQUEST_DROPFILTER, false},   {REQUEST_GETDATAHEADER, true},  {REQUEST_GETBLOBSIZE, true},
                         {REQUEST_GETBLOB, true},       {REQUEST_ACTIVATEFILTER, true}, {REQUEST_DEACTIVATEFILTER, true}};
  for (const TCase& k : cases) {
    SCOPED_TRACE(GetRequestCodeName(k.code));
    // The server takes the whole request, then the connection drops.
    Script(k.code, [](TTestServerConnection& conn, const TTestServerRequest&) { conn.Close(); });
    // The second answer waits for a repeat. Where no repeat is allowed it stays in the queue.
    ScriptReply(k.code, {});
    TDataSession& s = *remote_;
    // A case without a repeat leaves the session disconnected. Connecting here, before the count
    // is taken, keeps that reconnect out of the codes compared below.
    s.CheckConnected();
    const size_t before = RequestCount();
    // The request is built by hand in the order a cursor would do it: code, begin, contents,
    // finish. SendReceive then sends it, and the decision about repeating depends on the code
    // alone, so one block of contents does for all of them.
    s.SetRequestCode(k.code);
    s.BeginRequest();
    s.WriteRequestU32(kCursorHandle);
    s.FinishRequest();
    if (k.sentAgain) {
      s.SendReceive();
      EXPECT_EQ((std::vector<uint16_t>{k.code, REQUEST_RECONNECT, k.code}), CodesFrom(before));
    } else {
      EXPECT_EQ(ZEFTAR_REMOTECOMMLOST, ErrorOf([&] { s.SendReceive(); }).ErrorCode());
      EXPECT_EQ((std::vector<uint16_t>{k.code}), CodesFrom(before));
      EXPECT_FALSE(s.Connected());
      // The scripted second answer is not used: drop it.
      std::lock_guard<std::mutex> lock(mutex_);
      answers_[k.code].clear();
    }
  }
}

// ---- BLOBs -----------------------------------------------------------------------

namespace {

// The memo is the third field of the table that MemoHeaders creates.
constexpr uint16_t kMemoField = 3;

// Adds a table with a memo field. The scripted server describes it under the name Holders, with
// the headers of the local Memos table. OpenMemos has to run before Record and Word, which use the
// record size and field offset it finds out.
class RemoteBlobs : public RemoteCursor {
 protected:
  TDataCursor& OpenMemos(bool exclusive = false) {
    // Run after a restart of the server if the test needs another version, because version_
    // decides whether the reply carries the ReadOnly byte.
    memoHeaders_ = MemoHeaders(memoRecordSize_);
    ScriptReply(REQUEST_OPENCURSOR, OpenReply(TState{}, 0, true, version_ >= 30800, false, &memoHeaders_));
    cursors_.push_back(std::make_unique<TDataCursor>(main_));
    TDataCursor& c = *cursors_.back();
    c.SetTableName("Holders");
    c.SetExclusive(exclusive);
    c.OpenCursor();
    // Read from the opened remote cursor, so the offset is the one in the headers the client was
    // sent.
    memoOffset_ = c.Field(kMemoField).RecordOffset();
    return c;
  }
  // A record whose memo field holds this first-block word and BLOB id.
  std::vector<uint8_t> Record(int32_t word, uint32_t blobId = 0) const {
    // The field takes nine bytes: a presence byte, a word of four bytes and the BLOB id of four. A
    // positive word is the first block of the stored BLOB and 0 an empty one. A negative word
    // marks an open BLOB: -77 means handle 77.
    std::vector<uint8_t> r(memoRecordSize_, 0);
    r[memoOffset_] = word != 0 ? 1 : 0;
    StoreU32(r.data() + memoOffset_ + 1, uint32_t(word));
    StoreU32(r.data() + memoOffset_ + 5, blobId);
    return r;
  }
  // Read back as signed, since the sign tells an open BLOB from a stored one.
  int32_t Word(const std::vector<uint8_t>& r) const { return int32_t(LoadU32(r.data() + memoOffset_ + 1)); }
  static std::string Of(const std::vector<uint8_t>& r) { return Bytes(r.data(), r.size()); }

  std::vector<std::string> memoHeaders_;
  uint16_t memoRecordSize_ = 0;
  uint16_t memoOffset_ = 0;
};

}  // namespace

TEST_F(RemoteBlobs, ALaterServerSendsTheBlobWithTheOpenAndTakesItBackAtTheLastFree) {
  TDataCursor& c = OpenMemos();
  const std::string contents = "remote memo text";
  std::vector<uint8_t> record = Record(5, 41);
  // The reply carries the result, the record with the server's handle in the field, the size and
  // the whole contents.
  ScriptReply(REQUEST_OPENBLOB, {TestBlockU16(0), Of(Record(-77, 41)), TestBlockU32(uint32_t(contents.size())), contents});
  size_t before = RequestCount();
  uint32_t size = 0;
  ASSERT_EQ(0, c.OpenBlob(kMemoField, record.data(), 2, false, true, size));
  EXPECT_EQ(contents.size(), size);
  ASSERT_EQ((std::vector<uint16_t>{REQUEST_OPENBLOB}), CodesFrom(before));
  EXPECT_EQ((std::vector<std::string>{Handle(c), TestBlockU16(kMemoField), Of(Record(5, 41)), TestBlockU8(2),
                                      TestBlockU8(0), TestBlockU8(1)}),
            LastRequest().blocks);
  // The word is negative in the caller's record, but it need not be -77: the server's handle is
  // kept in the list of open BLOBs, as 77.
  ASSERT_LT(Word(record), 0);
  EXPECT_EQ(77u, c.OpenBlobs().At(0)->RemoteHandle());

  // Reads, writes and sizes work on the copy: nothing is asked.
  before = RequestCount();
  std::string read(6, '\0');
  uint32_t got = 0;
  // Six bytes from offset 7 of "remote memo text" skip "remote " and give "memo t".
  EXPECT_EQ(0, c.GetBlob(kMemoField, record.data(), 7, read.data(), 6, got));
  EXPECT_EQ("memo t", read);
  EXPECT_EQ(0, c.PutBlob(kMemoField, record.data(), 0, "REMOTE", 6));
  // After the write the contents start with "REMOTE memo", which is 6 + 1 + 4 = 11 bytes, so the
  // cut comes right behind "memo".
  EXPECT_EQ(0, c.TruncateBlob(kMemoField, record.data(), 11));
  EXPECT_EQ(0, c.GetBlobSize(kMemoField, record.data(), size));
  EXPECT_EQ(11u, size);
  EXPECT_EQ(before, RequestCount());

  // A second open only counts; the first free asks nothing.
  ASSERT_EQ(0, c.OpenBlob(kMemoField, record.data(), 1, false, true, size));
  EXPECT_EQ(0, c.FreeBlob(kMemoField, record.data(), false));
  EXPECT_EQ(before, RequestCount());
  // A refused free keeps the BLOB open here.
  ScriptReply(REQUEST_FREEBLOB, {"clerk", "Main", "Memos", "", "", "busy"}, ZEFTAR_RECLOCKFAILED);
  // This is the last free, so the server is asked. Its refusal must not lose the local copy, so
  // the entry stays in the list, the field stays negative and the size can still be read.
  EXPECT_EQ(ZEFTAR_RECLOCKFAILED, ErrorOf([&] { c.FreeBlob(kMemoField, record.data(), false, true); }).ErrorCode());
  EXPECT_EQ(1u, c.OpenBlobs().Count());
  ASSERT_LT(Word(record), 0);
  EXPECT_EQ(0, c.GetBlobSize(kMemoField, record.data(), size));
  // The last free names the server's BLOB, then the field gets its block back.
  ScriptReply(REQUEST_FREEBLOB, {TestBlockU16(0)});
  EXPECT_EQ(0, c.FreeBlob(kMemoField, record.data(), false, true));
  EXPECT_EQ(REQUEST_FREEBLOB, LastRequest().code);
  // The request names the BLOB by the server's handle, 77, in place of the word the caller's
  // record holds on this side.
  std::vector<uint8_t> named = Record(-77, 41);
  named[memoOffset_] = 1;
  EXPECT_EQ((std::vector<std::string>{Handle(c), TestBlockU16(kMemoField), Of(named), TestBlockU8(0),
                                      TestBlockU8(1)}),
            LastRequest().blocks);
  // The field has the first block 5 from before the open again, although the reply was a bare
  // result without a record.
  EXPECT_EQ(5, Word(record));
  EXPECT_EQ(0u, c.OpenBlobs().Count());

  // An empty BLOB brings no contents; a refused open leaves the record.
  std::vector<uint8_t> empty = Record(0);
  // The size and contents blocks are left out when the result is good and the BLOB is empty; the
  // size given to the caller is then 0.
  ScriptReply(REQUEST_OPENBLOB, {TestBlockU16(0), Of(Record(-78))});
  ASSERT_EQ(0, c.OpenBlob(kMemoField, empty.data(), 2, false, false, size));
  EXPECT_EQ(0u, size);
  ScriptReply(REQUEST_OPENBLOB, {TestBlockU16(ZEFTAR_OPENBLOBLIMIT), Of(Record(-79))});
  std::vector<uint8_t> other = Record(9, 3);
  // A result that is not 0 comes back as the return value, without an exception. The record in the
  // reply, with -79 in its field, is not copied into the caller's.
  EXPECT_EQ(ZEFTAR_OPENBLOBLIMIT, c.OpenBlob(kMemoField, other.data(), 2, false, false, size));
  EXPECT_EQ(Record(9, 3), other);

  // Freeing all asks the server first.
  ScriptReply(REQUEST_FREEALLBLOBS, {});
  // The empty BLOB opened above is still in the list. The request takes its one flag from the
  // first argument, and the list is empty afterwards.
  c.FreeAllBlobs(true, false);
  EXPECT_EQ((std::vector<std::string>{Handle(c), TestBlockU8(1)}), LastRequest().blocks);
  EXPECT_EQ(0u, c.OpenBlobs().Count());
}

TEST_F(RemoteBlobs, DamagedOpenRepliesLeaveTheRecordAndNoOpenBlob) {
  TDataCursor& c = OpenMemos();
  struct TCase {
    const char* what;
    std::vector<std::string> reply;
  };
  // The first byte is removed, so the length is wrong by one.
  const std::string shortRecord = Of(Record(-77)).substr(1);
  // In the second case the field holds 12, and a positive word is no open BLOB. The later cases
  // have a size that does not match the bytes behind it, or no size at all although the record
  // says a BLOB was opened.
  const TCase cases[] = {
      {"record one byte short", {TestBlockU16(0), shortRecord, TestBlockU32(3), "abc"}},
      {"field names no open BLOB", {TestBlockU16(0), Of(Record(12)), TestBlockU32(3), "abc"}},
      // Refused before 4 GB are allocated for it.
      {"size above what follows", {TestBlockU16(0), Of(Record(-77)), TestBlockU32(0xFFFFFFF0), "abc"}},
      {"contents cut short", {TestBlockU16(0), Of(Record(-77)), TestBlockU32(10), "abc"}},
      {"no contents at all", {TestBlockU16(0), Of(Record(-77))}},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.what);
    ScriptReply(REQUEST_OPENBLOB, k.reply);
    // Made anew for every case, so that a change made by one of them could not hide in the next.
    std::vector<uint8_t> record = Record(5, 41);
    uint32_t size = 99;
    EXPECT_EQ(ZEFTAR_UNCOMPRESS, ErrorOf([&] { c.OpenBlob(kMemoField, record.data(), 2, false, true, size); }).ErrorCode());
    EXPECT_EQ(Record(5, 41), record);
    EXPECT_EQ(0u, c.OpenBlobs().Count());
  }
}

TEST_F(RemoteBlobs, AServerBefore311KeepsTheBlobsAndAnswersEveryOperation) {
  // A server of 3.09 keeps open BLOBs to itself: the record goes with each request, and the
  // field's word in the reply replaces the one held here.
  StartServer(30900);
  TDataCursor& c = OpenMemos();
  std::vector<uint8_t> record = Record(5, 41);
  const std::string handle = Handle(c);
  const std::string field = TestBlockU16(kMemoField);
  const std::string position = std::string(kPrimaryKeyLength, '\x11');
  struct TCase {
    const char* what;
    uint16_t code;
    std::vector<std::string> reply;
    std::function<uint16_t()> action;
    std::vector<std::string> request;
    int32_t wordAfter;
  };
  uint32_t size = 0, got = 0;
  char read[8] = {};
  const std::vector<uint8_t> opened = Record(-30, 41);
  // The cases form one sequence and must stay in this order. The word goes from 5 to -30 with the
  // open, to -31 with the put, to -32 with the truncate and back to 5 with the free. Each expected
  // request holds the record that the case before it left.
  const TCase cases[] = {
      {"open: position, field, record, mode and flags; the state comes back",
       REQUEST_OPENBLOB,
       Join({{TestBlockU16(0), Of(opened)}, TState{}.Blocks()}),
       [&] { return c.OpenBlob(kMemoField, record.data(), 2, true, false, size); },
       {handle, position, TestBlockU8(0), TestBlockU8(0), field, Of(Record(5, 41)), TestBlockU8(2), TestBlockU8(1),
        TestBlockU8(0)},
       -30},
      {"get: offset and length; the bytes come back",
       REQUEST_GETBLOB,
       {TestBlockU16(ZEFTAR_ENDOFBLOB), TestBlockU32(3), "xyz"},
       [&] { return c.GetBlob(kMemoField, record.data(), 4, read, 8, got); },
       {handle, field, Of(opened), TestBlockU32(4), TestBlockU32(8), TestBlockU8(0)},
       -30},
      {"put: offset, length and the bytes",
       REQUEST_PUTBLOB,
       {TestBlockU16(0), Of(Record(-31, 41))},
       [&] { return c.PutBlob(kMemoField, record.data(), 2, "hello", 5, true); },
       {handle, field, Of(opened), TestBlockU32(2), TestBlockU32(5), "hello", TestBlockU8(1)},
       -31},
      {"truncate: the new size",
       REQUEST_TRUNCATEBLOB,
       {TestBlockU16(0), Of(Record(-32, 41))},
       [&] { return c.TruncateBlob(kMemoField, record.data(), 1); },
       {handle, field, Of(Record(-31, 41)), TestBlockU32(1), TestBlockU8(0)},
       -32},
      {"size",
       REQUEST_GETBLOBSIZE,
       {TestBlockU16(0), TestBlockU32(1)},
       [&] { return c.GetBlobSize(kMemoField, record.data(), size); },
       {handle, field, Of(Record(-32, 41)), TestBlockU8(0)},
       -32},
      {"free: the server flag",
       REQUEST_FREEBLOB,
       {TestBlockU16(0), Of(Record(5, 41))},
       [&] { return c.FreeBlob(kMemoField, record.data(), false, true); },
       {handle, field, Of(Record(-32, 41)), TestBlockU8(0), TestBlockU8(1)},
       5},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.what);
    ScriptReply(k.code, k.reply);
    const size_t before = RequestCount();
    // The method's return value is the result in the reply's first two bytes. For the read this is
    // ZEFTAR_ENDOFBLOB, and the bytes that came with it are delivered all the same.
    EXPECT_EQ(k.reply.empty() ? 0 : LoadU16(reinterpret_cast<const uint8_t*>(k.reply[0].data())), k.action());
    ASSERT_EQ(std::vector<uint16_t>{k.code}, CodesFrom(before));
    EXPECT_EQ(k.request, LastRequest().blocks);
    EXPECT_EQ(k.wordAfter, Word(record));
  }
  // Eight bytes were asked for and three came, so got tells how much of the buffer is valid.
  EXPECT_EQ(3u, got);
  EXPECT_EQ("xyz", std::string(read, 3));
  EXPECT_EQ(1u, size);
  // Nothing is kept here.
  EXPECT_EQ(0u, c.OpenBlobs().Count());
  ScriptReply(REQUEST_FREEALLBLOBS, {});
  // The request goes out even though no BLOB is listed on this side, since the server may hold
  // some.
  c.FreeAllBlobs(false, false);
  EXPECT_EQ((std::vector<std::string>{handle, TestBlockU8(0)}), LastRequest().blocks);

  // Damaged replies: nothing written past the caller's buffer or into the record.
  struct TDamage {
    const char* what;
    uint16_t code;
    std::vector<std::string> reply;
    std::function<void()> action;
  };
  char small[4] = {'-', '-', '-', '-'};
  // A count of 9 for a buffer of 4 would overrun it, and a count of 2 with three bytes contradicts
  // itself. The others lack a complete record, the state or the size.
  const TDamage damages[] = {
      {"more bytes than asked", REQUEST_GETBLOB, {TestBlockU16(0), TestBlockU32(9), "123456789"},
       [&] { c.GetBlob(kMemoField, record.data(), 0, small, 4, got); }},
      {"bytes disagree with their count", REQUEST_GETBLOB, {TestBlockU16(0), TestBlockU32(2), "123"},
       [&] { c.GetBlob(kMemoField, record.data(), 0, small, 4, got); }},
      {"record cut short", REQUEST_PUTBLOB, {TestBlockU16(0), "abc"},
       [&] { c.PutBlob(kMemoField, record.data(), 0, "x", 1); }},
      {"open without the state", REQUEST_OPENBLOB, {TestBlockU16(0), Of(opened)},
       [&] { c.OpenBlob(kMemoField, record.data(), 2, false, false, size); }},
      {"size missing", REQUEST_GETBLOBSIZE, {TestBlockU16(0)},
       [&] { c.GetBlobSize(kMemoField, record.data(), size); }},
  };
  // The word is 5 again after the free, and it must stay so through all the cases, including an
  // open and a put that fail.
  const std::vector<uint8_t> kept = record;
  for (const TDamage& d : damages) {
    SCOPED_TRACE(d.what);
    ScriptReply(d.code, d.reply);
    EXPECT_EQ(ZEFTAR_UNCOMPRESS, ErrorOf(d.action).ErrorCode());
    EXPECT_EQ(kept, record);
    // Even the reply whose count of 2 would have fitted writes nothing, because the bytes are
    // checked against their count before they are copied.
    EXPECT_EQ(std::string(4, '-'), std::string(small, 4));
  }
}

// ---- Record editing and flushing -------------------------------------------------

TEST_F(RemoteCursor, EditingRequestsCarryThePositionTheRecordAndTheirFlags) {
  struct TCase {
    const char* what;
    int64_t version;
    uint16_t code;
    std::function<void(TDataCursor&, std::vector<uint8_t>&)> action;
    std::function<std::vector<std::string>(const std::string& handle, const std::string& record)> request;
  };
  const std::string position = std::string(kPrimaryKeyLength, '\x11') + '\0' + '\0';
  // Builds the function that gives the expected blocks. The handle and the record are known only
  // when the case runs, so "record" stands in the list as a placeholder and is replaced then.
  auto withPosition = [&](std::vector<std::string> rest) {
    return [rest, position](const std::string& handle, const std::string& record) {
      std::vector<std::string> blocks{handle, position.substr(0, kPrimaryKeyLength), TestBlockU8(0), TestBlockU8(0)};
      for (const std::string& b : rest) blocks.push_back(b == "record" ? record : b);
      return blocks;
    };
  };
  // Two pairs show the same call on both sides of version 3.11: from there on a count of modified
  // BLOBs, 0 here, ends the request, and 3.09 and 3.10 do not get it. The flags differ between the
  // cases, so their order is checked too.
  const TCase cases[] = {
      {"append, from 3.11 with the count of modified BLOBs", 32700, REQUEST_APPENDRECORD,
       [](TDataCursor& c, std::vector<uint8_t>& r) { c.AppendRecord(r.data(), true); },
       withPosition({"record", TestBlockU8(1), TestBlockU32(0)})},
      {"append before 3.11", 30900, REQUEST_APPENDRECORD,
       [](TDataCursor& c, std::vector<uint8_t>& r) { c.AppendRecord(r.data(), false); },
       withPosition({"record", TestBlockU8(0)})},
      {"modify: unlock, reposition, BLOBs", 32700, REQUEST_MODIFYRECORD,
       [](TDataCursor& c, std::vector<uint8_t>& r) { c.ModifyRecord(r.data(), true, false); },
       withPosition({"record", TestBlockU8(1), TestBlockU8(0), TestBlockU32(0)})},
      {"modify before 3.11", 31000, REQUEST_MODIFYRECORD,
       [](TDataCursor& c, std::vector<uint8_t>& r) { c.ModifyRecord(r.data(), false, true); },
       withPosition({"record", TestBlockU8(0), TestBlockU8(1)})},
      {"delete", 32700, REQUEST_DELETERECORD,
       [](TDataCursor& c, std::vector<uint8_t>& r) { c.DeleteRecord(r.data(), true); },
       withPosition({"record", TestBlockU8(1)})},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.what);
    // Every case gets its own server version and with it a new session and cursor.
    StartServer(k.version);
    TDataCursor& c = OpenRemote();
    std::vector<uint8_t> record = record_;
    TState after;
    after.recordCount = 4;
    after.key = recordKey_;
    ScriptReply(k.code, after.Blocks());
    const size_t before = RequestCount();
    k.action(c, record);
    ASSERT_EQ(std::vector<uint16_t>{k.code}, CodesFrom(before));
    EXPECT_EQ(k.request(Handle(c), Bytes(record_.data(), record_.size())), LastRequest().blocks);
    // The cursor follows the server's state.
    EXPECT_EQ(recordKey_, Bytes(c.RemoteKey(), kPrimaryKeyLength));
    EXPECT_EQ(4u, c.DataTable()->IndexFile().File().GetRecordCount());
    // An error reply changes nothing.
    ScriptReply(k.code, {"clerk", "Main", "Holders", "", "", "duplicate"}, ZEFTAR_KEYVIOL);
    // The state from the successful call is in place by now. The error reply brings no state, so
    // the key has to be the same before and after.
    EXPECT_EQ(ZEFTAR_KEYVIOL, ErrorOf([&] { k.action(c, record); }).ErrorCode());
    EXPECT_EQ(recordKey_, Bytes(c.RemoteKey(), kPrimaryKeyLength));
  }
}

TEST_F(RemoteCursor, RecordLocksAreKeptOnTheServerAndMirroredHere) {
  TDataCursor& c = OpenRemote();
  // Set on the session before the read, so that the read itself takes the record's lock.
  remote_->SetLockProtocol(lpPessimistic);
  std::vector<uint8_t> record(recordSize_, 0);
  TState on2;
  on2.recordNumber = 2;
  on2.key = recordKey_;
  // Reading with a lock: the server locks, this side notes it.
  ScriptReply(REQUEST_GETCURRECORD, Join({{TestBlockU16(0)}, on2.Blocks(), {Bytes(record_.data(), recordSize_)}}));
  EXPECT_EQ(0, c.GetCurRecord(record.data(), true));
  EXPECT_EQ(record_, record);
  // The number comes from the state in the reply: the client did not know which record it would
  // get when it asked. Both the cursor and the shared table note the lock.
  EXPECT_EQ(2u, c.LockedRecordNumber());
  EXPECT_TRUE(c.DataTable()->IsRecordEditLocked(2));
  // A modify that unlocks drops the note without asking again.
  ScriptReply(REQUEST_MODIFYRECORD, on2.Blocks());
  size_t before = RequestCount();
  // The second argument asks for the unlock. The server does that together with the change, so one
  // request is enough and both notes are dropped.
  c.ModifyRecord(record.data(), true, true);
  EXPECT_EQ(std::vector<uint16_t>{REQUEST_MODIFYRECORD}, CodesFrom(before));
  EXPECT_EQ(0u, c.LockedRecordNumber());
  EXPECT_FALSE(c.DataTable()->IsRecordEditLocked(2));

  // Cancelling: request 124 from 3.09 on, then the note goes.
  ScriptReply(REQUEST_GETCURRECORD, Join({{TestBlockU16(0)}, on2.Blocks(), {Bytes(record_.data(), recordSize_)}}));
  // Takes the lock again, so that there is one to give up by cancelling.
  c.GetCurRecord(record.data(), true);
  ScriptReply(REQUEST_CANCELRECORD, {});
  before = RequestCount();
  c.CancelRecord();
  EXPECT_EQ(std::vector<uint16_t>{REQUEST_CANCELRECORD}, CodesFrom(before));
  EXPECT_EQ(std::vector<std::string>{Handle(c)}, LastRequest().blocks);
  EXPECT_EQ(0u, c.LockedRecordNumber());

  // An older server is asked to unlock the record instead.
  StartServer(30800);
  TDataCursor& old = OpenRemote();
  // The restart made a new session, so the setting from the start of the test has to be made
  // again.
  remote_->SetLockProtocol(lpPessimistic);
  ScriptReply(REQUEST_GETCURRECORD, Join({{TestBlockU16(0)}, on2.Blocks(), {Bytes(record_.data(), recordSize_)}}));
  old.GetCurRecord(record.data(), true);
  ScriptReply(REQUEST_WRITEUNLOCKRECORD, {});
  before = RequestCount();
  old.CancelRecord();
  EXPECT_EQ(std::vector<uint16_t>{REQUEST_WRITEUNLOCKRECORD}, CodesFrom(before));
  // The request for the older server needs the cursor's position and the record number 2, whereas
  // the cancel request above needed just the handle.
  EXPECT_EQ((std::vector<std::string>{Handle(old), recordKey_, TestBlockU8(0), TestBlockU8(0), TestBlockU32(2)}),
            LastRequest().blocks);
  EXPECT_EQ(0u, old.LockedRecordNumber());
  // Cancelling an insert holds no lock: nothing to ask.
  before = RequestCount();
  old.CancelRecord();
  EXPECT_EQ(before, RequestCount());
}

TEST_F(RemoteCursor, FlushesAndClonesOfTheCurrentRecordAskTheServer) {
  TDataCursor& c = OpenRemote();
  ScriptReply(REQUEST_FLUSHBUFFERS, {});
  // The five flags alternate, so two neighbours swapped in the request would show in the blocks
  // below.
  c.FlushBuffers(true, false, true, false, true);
  EXPECT_EQ(REQUEST_FLUSHBUFFERS, LastRequest().code);
  EXPECT_EQ((std::vector<std::string>{Handle(c), TestBlockU8(1), TestBlockU8(0), TestBlockU8(1), TestBlockU8(0),
                                      TestBlockU8(1)}),
            LastRequest().blocks);
  ScriptReply(REQUEST_FLUSHOSBUFFERS, {});
  c.FlushOSBuffers();
  EXPECT_EQ(std::vector<std::string>{Handle(c)}, LastRequest().blocks);
  // Flushing is no positioning request.
  EXPECT_EQ(REQUEST_OPENCURSOR, c.GetLastRequestCode());

  TState s;
  s.key = recordKey_;
  ScriptReply(REQUEST_CLONECURRECORD, Join({{TestBlockU16(0)}, s.Blocks(), {Bytes(record_.data(), recordSize_)}}));
  std::vector<uint8_t> copy(recordSize_, 0xEE);
  // Unlike GetCurRecord, this request does not carry the caller's buffer; the position is all that
  // is sent, and the record comes back behind the state.
  EXPECT_EQ(0, c.CloneCurRecord(copy.data()));
  EXPECT_EQ((std::vector<std::string>{Handle(c), std::string(kPrimaryKeyLength, '\x11'), TestBlockU8(0),
                                      TestBlockU8(0)}),
            LastRequest().blocks);
  EXPECT_EQ(record_, copy);
  EXPECT_EQ(recordKey_, Bytes(c.RemoteKey(), kPrimaryKeyLength));
}

TEST_F(RemoteCursor, DamagedEditingRepliesNeitherMoveTheCursorNorFillTheBuffer) {
  TDataCursor& c = OpenRemote();
  TState moved;
  // A key and a count that differ from the defaults: if the client took any of the refused state,
  // the checks for 0x11 and 3 would fail.
  moved.key = std::string(kPrimaryKeyLength, '\x77');
  moved.recordCount = 9;
  const std::string shortRecord = Bytes(record_.data(), recordSize_ - 1);
  std::vector<std::string> cutState = moved.Blocks();
  // Five blocks are left, up to the last auto-increment value. The index file's count, the key and
  // both flags are missing.
  cutState.resize(5);
  struct TCase {
    const char* what;
    uint16_t code;
    std::vector<std::string> reply;
    std::function<void(std::vector<uint8_t>&)> action;
  };
  // In the first two cases the state is complete and the record behind it is wrong or missing. In
  // the other three the state itself ends too early.
  const TCase cases[] = {
      {"record one byte short after a sound state", REQUEST_GETCURRECORD,
       Join({{TestBlockU16(0)}, moved.Blocks(), {shortRecord}}),
       [&](std::vector<uint8_t>& r) { c.GetCurRecord(r.data(), false); }},
      {"no record after the state", REQUEST_CLONECURRECORD, Join({{TestBlockU16(0)}, moved.Blocks()}),
       [&](std::vector<uint8_t>& r) { c.CloneCurRecord(r.data()); }},
      {"state cut short", REQUEST_APPENDRECORD, cutState,
       [&](std::vector<uint8_t>& r) { c.AppendRecord(r.data(), true); }},
      {"state cut short", REQUEST_MODIFYRECORD, cutState,
       [&](std::vector<uint8_t>& r) { c.ModifyRecord(r.data(), false, true); }},
      {"state cut short", REQUEST_DELETERECORD, cutState,
       [&](std::vector<uint8_t>& r) { c.DeleteRecord(r.data(), true); }},
  };
  const std::string key(kPrimaryKeyLength, '\x11');
  for (const TCase& k : cases) {
    SCOPED_TRACE(std::string(GetRequestCodeName(k.code)) + ": " + k.what);
    ScriptReply(k.code, k.reply);
    std::vector<uint8_t> buffer(recordSize_, 0xEE);
    EXPECT_EQ(ZEFTAR_UNCOMPRESS, ErrorOf([&] { k.action(buffer); }).ErrorCode());
    EXPECT_EQ(key, Bytes(c.RemoteKey(), kPrimaryKeyLength));
    EXPECT_EQ(3u, c.DataTable()->IndexFile().File().GetRecordCount());
    // In these two calls the buffer receives a record, so its filling must survive. In the others
    // it is the record being sent.
    if (k.code == REQUEST_GETCURRECORD || k.code == REQUEST_CLONECURRECORD) {
      EXPECT_EQ(std::vector<uint8_t>(recordSize_, 0xEE), buffer);
    }
  }
}

// A reply refused anywhere after its cursor state leaves the state untaken:
// the cursor stands where it stood and the shared table keeps its record
// count and last auto-increment value.
TEST_F(RemoteCursor, AReplyRefusedAfterItsStateChangesNeitherTheCursorNorTheTable) {
  TDataCursor& c = OpenRemote();
  TState moved;
  moved.keyPosition = 7;
  moved.recordNumber = 9;
  moved.recordCount = 9;
  // 77 against the default 40, and a count of 9 against 3: both are values of the shared table,
  // which other cursors would see changed.
  moved.lastAutoInc = 77;
  moved.key = std::string(kPrimaryKeyLength, '\x77');
  moved.eof = true;
  const std::string record = Bytes(record_.data(), record_.size());
  const std::string shortRecord = record.substr(1);
  std::vector<std::string> withoutKey = moved.Blocks();
  // Seven of the ten blocks remain, so the table's counts are all present and just the cursor's
  // own part is missing.
  withoutKey.resize(withoutKey.size() - 3);
  std::vector<uint8_t> buffer(3 * recordSize_, 0xEE);
  // Two records are asked for and the reply of that case brings three.
  uint32_t count = 2;
  struct TCase {
    const char* what;
    uint16_t code;
    std::vector<std::string> reply;
    std::function<void()> action;
  };
  // Apart from the first case the state is whole, and what is wrong stands before or behind it. A
  // client that took the state as soon as it had read it would fail these checks.
  const TCase cases[] = {
      {"state without its key, BOF and EOF", REQUEST_REFRESH, withoutKey, [&] { c.Refresh(); }},
      {"record of the next-record block one byte short", REQUEST_GETNEXTRECORD,
       Join({{TestBlockU16(0)}, moved.Blocks(), {shortRecord}}), [&] { c.GetNextRecord(buffer.data()); }},
      {"more records than asked for", REQUEST_READRECORDBLOCK,
       Join({{TestBlockU16(0)}, moved.Blocks(), {TestBlockU32(3)}, {record + record + record}}),
       [&] { c.ReadRecordBlock(count, buffer.data()); }},
      {"found record one byte short", REQUEST_FIND, Join({{TestBlockU8(1)}, moved.Blocks(), {shortRecord}}),
       [&] { c.Find(false, record_.data(), 1, false, 0, buffer.data()); }},
      {"record of the current record one byte short", REQUEST_GETCURRECORD,
       Join({{TestBlockU16(0)}, moved.Blocks(), {shortRecord}}), [&] { c.GetCurRecord(buffer.data(), false); }},
      {"an index the table lacks", REQUEST_SETINDEXNAME, Join({{TestBlockU8(9)}, moved.Blocks()}),
       [&] { c.SetIndexName("ByName"); }},
  };
  // References into the table that c keeps open. They are also used after the failed open of the
  // second cursor, to see that it changed nothing in the shared table.
  TDataFile& data = c.DataTable()->DataFile().File();
  TIndexFile& index = c.DataTable()->IndexFile().File();
  const std::string key(kPrimaryKeyLength, '\x11');
  for (const TCase& k : cases) {
    SCOPED_TRACE(std::string(GetRequestCodeName(k.code)) + ": " + k.what);
    ScriptReply(k.code, k.reply);
    EXPECT_EQ(ZEFTAR_UNCOMPRESS, ErrorOf(k.action).ErrorCode());
    EXPECT_EQ(3u, index.GetRecordCount());
    EXPECT_EQ(3u, c.GetPhysicalRecordCount());
    EXPECT_EQ(40u, data.GetLastAutoIncValue());
    EXPECT_EQ(3u, c.GetRecordCount());
    EXPECT_EQ(1u, c.GetCurrentRecordNumber());
    EXPECT_EQ(key, Bytes(c.RemoteKey(), kPrimaryKeyLength));
    EXPECT_FALSE(c.Navigator()->Eof());
    EXPECT_EQ(IndexNumber::Primary, c.Position()->CurrentIndex());
  }
  // The same state in a sound reply is taken whole.
  ScriptReply(REQUEST_REFRESH, moved.Blocks());
  // Shows that the state used in the cases above was acceptable by itself, so they were refused
  // for the damage around it.
  c.Refresh();
  EXPECT_EQ(9u, index.GetRecordCount());
  EXPECT_EQ(77u, data.GetLastAutoIncValue());
  EXPECT_EQ(moved.key, Bytes(c.RemoteKey(), kPrimaryKeyLength));
  EXPECT_TRUE(c.Navigator()->Eof());

  // A second cursor whose open names an index the table lacks is closed
  // again, and the table the first one shares keeps its counts.
  TState other = moved;
  other.recordCount = 12;
  other.lastAutoInc = 99;
  // The index number 9 is the last block of an open reply, so it is read after a complete state
  // with a count of 12.
  ScriptReply(REQUEST_OPENCURSOR, OpenReply(other, 9, false));
  cursors_.push_back(std::make_unique<TDataCursor>(main_));
  TDataCursor& second = *cursors_.back();
  second.SetTableName("Holders");
  EXPECT_EQ(ZEFTAR_UNCOMPRESS, ErrorOf([&] { second.OpenCursor(); }).ErrorCode());
  EXPECT_FALSE(second.IsOpen());
  EXPECT_EQ(9u, index.GetRecordCount());
  EXPECT_EQ(77u, data.GetLastAutoIncValue());
}

TEST_F(RemoteBlobs, ARecordFromALaterServerCarriesItsModifiedBlobs) {
  TDataCursor& c = OpenMemos();
  std::vector<uint8_t> record = Record(0);
  uint32_t size = 0;
  ScriptReply(REQUEST_OPENBLOB, {TestBlockU16(0), Of(Record(-77))});
  ASSERT_EQ(0, c.OpenBlob(kMemoField, record.data(), 2, false, true, size));
  ASSERT_EQ(0, c.PutBlob(kMemoField, record.data(), 0, "abc", 3));
  // Copied before the append, because the request must hold the record as it was then, with the
  // field still marked as open.
  const std::vector<uint8_t> posted = record;
  ScriptReply(REQUEST_APPENDRECORD, TState{}.Blocks());
  ScriptReply(REQUEST_FREEALLBLOBS, {});
  const size_t before = RequestCount();
  c.AppendRecord(record.data(), true);
  // The record, then the count of modified BLOBs and each one's server
  // handle, free flag and size, then its bytes; then the BLOBs are freed.
  EXPECT_EQ((std::vector<uint16_t>{REQUEST_APPENDRECORD, REQUEST_FREEALLBLOBS}), CodesFrom(before));
  const auto requests = server_->Requests();
  // One block of 4 + 1 + 4 = 9 bytes for each modified BLOB: the server's handle 77, the flag 1
  // and the size 3. The three bytes of contents follow in a block of their own.
  std::string head = TestBlockU32(77) + TestBlockU8(1) + TestBlockU32(3);
  EXPECT_EQ((std::vector<std::string>{Handle(c), std::string(kPrimaryKeyLength, '\x11'), TestBlockU8(0),
                                      TestBlockU8(0), Of(posted), TestBlockU8(1), TestBlockU32(1), head, "abc"}),
            requests[before].blocks);
  EXPECT_EQ((std::vector<std::string>{Handle(c), TestBlockU8(0)}), requests[before + 1].blocks);
  EXPECT_EQ(0u, c.OpenBlobs().Count());
}

// ---- Tables and maintenance ------------------------------------------------------

namespace {

// Serves the requests on whole tables, most of which need an exclusive cursor and several a closed
// one. It also builds the definition used for creating and restructuring, and the blocks it must
// be sent as.
class RemoteTables : public RemoteCursor {
 protected:
  // A closed exclusive cursor on Holders.
  TDataCursor& Closed() {
    // The creation request is sent here, so tests take their count after this call. The name may
    // still be changed before the cursor is used.
    cursors_.push_back(std::make_unique<TDataCursor>(main_));
    TDataCursor& c = *cursors_.back();
    c.SetTableName("Holders");
    c.SetExclusive(true);
    return c;
  }
  struct TDefinition {
    std::vector<TFieldDescriptor> fields;
    TIndexDefinitions indexes{};
    TDefinition() {
      fields = {MakeField("Id", DataType::Integer), MakeField("Name", DataType::String, 20)};
      // Field numbers start at 1. The index definitions below refer to them: the primary index
      // uses field 1 and ByName field 2.
      for (size_t i = 0; i < fields.size(); ++i) fields[i].SetFieldNumber(uint16_t(i + 1));
      indexes[0].SetFieldNumber(0, 1);
      indexes[1].SetName("ByName");
      indexes[1].SetFieldNumber(0, 2);
    }
  };
  // The blocks from the language id on, as this definition sends them.
  std::vector<std::string> DefinitionBlocks(const TDefinition& d, bool encrypted, const std::string& password) const {
    // The fixed values repeat the arguments that the tests pass to CreateTable and
    // RestructureTable, so the two have to be changed together.
    std::vector<std::string> b{TestBlockU16(0), TestBlockU16(0), TestBlockU16(3), TestBlockU16(7),
                               TestBlockU8(encrypted), password, "Card holders", TestBlockU16(512),
                               TestBlockU16(uint16_t(d.fields.size()))};
    for (const TFieldDescriptor& f : d.fields) b.push_back(Bytes(f.Data(), TFieldDescriptor::Size));
    b.push_back(TestBlockU8(1));
    // Index 0 is the primary one and is sent besides the one secondary index, which makes two
    // descriptors for a count of 1.
    for (int i = 0; i <= 1; ++i) b.push_back(Bytes(d.indexes[size_t(i)].Data(), TIndexDescriptor::Size));
    // The definition of the text index and its words and characters are sent from 3.04 on. A
    // missing word list goes as the largest count, the same bits as -1.
    if (version_ >= 30400) {
      b.push_back(Bytes(d.indexes[IndexNumber::Text].Data(), TIndexDescriptor::Size));
      // No stop words given; both sets empty.
      b.insert(b.end(), {TestBlockU32(UINT32_MAX), "", ""});
    }
    b.push_back(TestBlockU8(1));
    return b;
  }
  bool RequestHolds(const std::string& secret) const {
    const TRemoteMessage& m = remote_->GetRequestBuffer();
    // Searches the whole capacity of the buffer and not just the bytes in use, because a password
    // from an earlier, longer request could remain behind the current end.
    const std::string all(reinterpret_cast<const char*>(m.Data()), m.Capacity());
    return all.find(secret) != std::string::npos;
  }
};

}  // namespace

TEST_F(RemoteTables, CreatingSendsTheWholeDefinitionAndForgetsThePassword) {
  // The two versions lie on either side of 3.04, so the definition is checked with and without the
  // blocks of the text index.
  for (const int64_t version : {int64_t(32700), int64_t(30300)}) {
    SCOPED_TRACE(version);
    StartServer(version);
    TDataCursor& c = Closed();
    c.SetTableName("Gates");
    TDefinition d;
    ScriptReply(REQUEST_CREATETABLE, {});
    const size_t before = RequestCount();
    c.CreateTable(0, 0, 3, 7, true, "pw-secret-9", "Card holders", 512, d.fields, 1, d.indexes, true, nullptr,
                  TCharSet{}, TCharSet{}, false);
    EXPECT_FALSE(c.IsOpen());
    // Whether it exists, the creation, the close.
    ASSERT_EQ((std::vector<uint16_t>{REQUEST_TABLEEXISTS, REQUEST_CREATETABLE, REQUEST_CLOSECURSOR}), CodesFrom(before));
    std::vector<std::string> expected{Handle(c), "Gates", TestBlockU8(0), TestBlockU8(0)};
    const auto definition = DefinitionBlocks(d, true, "pw-secret-9");
    expected.insert(expected.end(), definition.begin(), definition.end());
    // The byte of 0 is the last argument of CreateTable; the other arguments come before it, in
    // the blocks of the definition.
    expected.push_back(TestBlockU8(0));
    EXPECT_EQ(expected, server_->Requests()[before + 1].blocks);
    EXPECT_FALSE(RequestHolds("pw-secret-9"));
  }
  // A refusal is the server's error; the cursor stays closed and the
  // password is gone all the same.
  TDataCursor& c = Closed();
  c.SetTableName("Gates");
  TDefinition d;
  ScriptReply(REQUEST_CREATETABLE, {"clerk", "Main", "Gates", "", "", "exists"}, ZEFTAR_TABLEEXISTS);
  EXPECT_EQ(ZEFTAR_TABLEEXISTS, ErrorOf([&] {
              c.CreateTable(0, 0, 3, 7, true, "pw-secret-9", "Card holders", 512, d.fields, 1, d.indexes, true,
                            nullptr, TCharSet{}, TCharSet{}, false);
            }).ErrorCode());
  EXPECT_FALSE(c.IsOpen());
  // After an error the buffer has to be cleared as well, as the request with the password had
  // already been built and sent.
  EXPECT_FALSE(RequestHolds("pw-secret-9"));
  EXPECT_TRUE(main_->Tables().empty());
}

TEST_F(RemoteTables, DeletingRenamingAndReadingTheHeaderOfAClosedTable) {
  TDataCursor& c = Closed();
  const std::string header = headers_[0];
  const std::vector<std::string> name{Handle(c), "Holders", TestBlockU8(0)};
  struct TCase {
    const char* what;
    std::function<void()> action;
    std::vector<uint16_t> codes;
    std::vector<std::string> lastBlocks;
  };
  // The new name is expected without the spaces around it that the call passes in.
  std::vector<std::string> renamed = name;
  renamed.push_back("Cards");
  TDataHeader read;
  const TCase cases[] = {
      {"delete: the header first (the server checks the password), then the table", [&] { c.DeleteTable(); },
       {REQUEST_GETDATAHEADER, REQUEST_DELETETABLE}, name},
      {"rename", [&] { c.RenameTable(" Cards "); }, {REQUEST_GETDATAHEADER, REQUEST_RENAMETABLE}, renamed},
      {"header", [&] { c.ReadTableHeader(read); }, {REQUEST_GETDATAHEADER}, name},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.what);
    // All three replies are queued for each case, whichever of them it uses, and the rest are
    // cleared at the end of the round so that they cannot answer a later one.
    ScriptReply(REQUEST_GETDATAHEADER, {header});
    ScriptReply(REQUEST_DELETETABLE, {});
    ScriptReply(REQUEST_RENAMETABLE, {});
    const size_t before = RequestCount();
    k.action();
    EXPECT_EQ(k.codes, CodesFrom(before));
    // In each case the first request reads the header, and it names the table in the same three
    // blocks.
    EXPECT_EQ(name, server_->Requests()[before].blocks);
    EXPECT_EQ(k.lastBlocks, LastRequest().blocks);
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.clear();
  }
  EXPECT_EQ(header, Bytes(read.Data(), TDataHeader::Size));
  EXPECT_EQ(recordSize_, read.RecordSize());

  // A header of the wrong size is refused, and nothing is deleted.
  for (const std::string& damaged : {header.substr(1), header + "x"}) {
    ScriptReply(REQUEST_GETDATAHEADER, {damaged});
    const size_t before = RequestCount();
    // The refused header stops the method before its second request, so a table whose header
    // cannot be read is not deleted.
    EXPECT_EQ(ZEFTAR_UNCOMPRESS, ErrorOf([&] { c.DeleteTable(); }).ErrorCode());
    EXPECT_EQ(std::vector<uint16_t>{REQUEST_GETDATAHEADER}, CodesFrom(before));
  }
  // No name at all is refused before anything is asked.
  const size_t before = RequestCount();
  // Without the spaces and the extension nothing is left of this name, and it is refused on this
  // side.
  EXPECT_EQ(ZEFTAR_OSEACCES, ErrorOf([&] { c.RenameTable("  .DAT "); }).ErrorCode());
  EXPECT_EQ(before, RequestCount());
}

TEST_F(RemoteTables, EmptyingTakesTheStateOfTheEmptyTable) {
  TDataCursor& c = Closed();
  c.OpenCursor();
  TState empty;
  empty.recordCount = 0;
  // An empty table is at its beginning and its end at once, so the state has both flags set.
  empty.bof = empty.eof = true;
  ScriptReply(REQUEST_EMPTYTABLE, empty.Blocks());
  c.EmptyTable();
  EXPECT_EQ(std::vector<std::string>{Handle(c)}, LastRequest().blocks);
  EXPECT_EQ(0u, c.DataTable()->IndexFile().File().GetRecordCount());
  EXPECT_TRUE(c.Navigator()->Eof());
  // A shared cursor is refused before anything is asked.
  c.CloseCursor();
  // Whether a cursor is exclusive is settled when it is opened, so it is closed, changed and
  // opened again.
  c.SetExclusive(false);
  c.OpenCursor();
  const size_t before = RequestCount();
  EXPECT_EQ(ZEFTAR_NEEDEXCLACCESS, ErrorOf([&] { c.EmptyTable(); }).ErrorCode());
  EXPECT_EQ(before, RequestCount());
}

TEST_F(RemoteTables, MaintenanceRunsOnTheServerWithItsCallbacksAnsweredHere) {
  TDataCursor& c = Closed();
  std::vector<std::string> seen;
  c.SetOptimizeProgressCallback([&](TDataCursor&, uint16_t p) { seen.push_back("optimise " + std::to_string(p)); });
  c.SetRestructureProgressCallback(
      [&](TDataCursor&, uint16_t p) { seen.push_back("restructure " + std::to_string(p)); });
  c.SetLogCallback([&](TDataCursor&, const std::string& line) { seen.push_back("log " + line); });
  // The server sends the flags as 1 and 0 and the callback turns both round. The answer of 0 and 1
  // can therefore not be an echo of what was sent.
  c.SetDataLostCallback([&](TDataCursor&, TDataLossCause cause, const std::string& text, bool& goOn, bool& stop) {
    seen.push_back("lost " + std::to_string(int(cause)) + " " + text);
    goOn = false;
    stop = true;
  });
  std::vector<TTestServerRequest> answers;
  // Builds an answer that sends the given callbacks and then the final reply. Of the kinds used
  // here only the data-lost report gets an answer, so only after that one is a message read. The
  // lists are captured by value because the answer runs later.
  auto withCallbacks = [&](std::vector<std::vector<std::string>> callbacks, std::vector<std::string> final) {
    return [&answers, callbacks, final](TTestServerConnection& conn, const TTestServerRequest&) {
      for (const auto& cb : callbacks) {
        conn.Reply(ZEFTAR_REMOTECALLBACK, cb);
        if (LoadU16(reinterpret_cast<const uint8_t*>(cb[0].data())) == rcDataLost) {
          TTestServerRequest response;
          if (conn.ReadRequest(response)) answers.push_back(response);
        }
      }
      conn.Reply(0, final);
    };
  };

  Script(REQUEST_OPTIMIZETABLE, withCallbacks({{TestBlockU16(rcOptimizeProgress), TestBlockU16(50)}}, {}));
  c.OptimizeTable("ByName", true, true);
  EXPECT_EQ((std::vector<std::string>{Handle(c), "Holders", TestBlockU8(0), "ByName", TestBlockU8(1), TestBlockU8(1)}),
            LastRequest().blocks);

  Script(REQUEST_REPAIRTABLE, withCallbacks({{TestBlockU16(rcLog), "Index ByName rebuilt"}}, {TestBlockU8(0)}));
  // The result byte 0 in the reply becomes false. The five flags are sent in the order of the
  // arguments, after the handle, the name and a byte of 0.
  EXPECT_FALSE(c.RepairTable(false, true, false, true, true));
  EXPECT_EQ((std::vector<std::string>{Handle(c), "Holders", TestBlockU8(0), TestBlockU8(0), TestBlockU8(1),
                                      TestBlockU8(0), TestBlockU8(1), TestBlockU8(1)}),
            LastRequest().blocks);

  TDefinition d;
  Script(REQUEST_RESTRUCTURETABLE,
         withCallbacks({{TestBlockU16(rcRestructureProgress), TestBlockU16(30)},
                        {TestBlockU16(rcDataLost), TestBlockU8(dlValidityCheckFail), "record 4", TestBlockU8(1),
                         TestBlockU8(0)}},
                       {}));
  // Two callbacks arrive while the request runs, a progress report and a data-lost report; the
  // second waits for its answer before the final reply is sent.
  c.RestructureTable(0, 0, 3, 7, true, "pw-secret-9", "Card holders", 512, uint16_t(d.fields.size()), d.fields.data(),
                     1, d.indexes, true, 77, nullptr, TCharSet{}, TCharSet{}, true, true, true);
  std::vector<std::string> expected{Handle(c), "Holders", TestBlockU8(0)};
  // The definition as validated: offsets and key lengths filled in.
  TDefinition validated = d;
  // The client fills in offsets and key lengths before it sends the definition. The same step is
  // applied to a copy here, since the blocks of the plain definition would not match.
  c.ValidateTableDefinition(0, 0, true, "pw-secret-9", 512, 77, validated.fields, validated.indexes, 1, true, false);
  const auto definition = DefinitionBlocks(validated, true, "pw-secret-9");
  expected.insert(expected.end(), definition.begin(), definition.end());
  // These follow the definition: the value 77 and three flags, all passed as true.
  expected.insert(expected.end(), {TestBlockU32(77), TestBlockU8(1), TestBlockU8(1), TestBlockU8(1)});
  EXPECT_EQ(expected, LastRequest().blocks);
  EXPECT_FALSE(RequestHolds("pw-secret-9"));

  EXPECT_EQ((std::vector<std::string>{"optimise 50", "log Index ByName rebuilt", "restructure 30",
                                      "lost " + std::to_string(int(dlValidityCheckFail)) + " record 4"}),
            seen);
  ASSERT_EQ(1u, answers.size());
  EXPECT_EQ((std::vector<std::string>{TestBlockU8(0), TestBlockU8(1)}), answers[0].blocks);

  // Before 3.08 the repair sends no forced rebuild.
  StartServer(30700);
  TDataCursor& old = Closed();
  ScriptReply(REQUEST_REPAIRTABLE, {TestBlockU8(1)});
  EXPECT_TRUE(old.RepairTable(true, false, false, false, true));
  // Seven blocks in place of eight: the last argument is true here but is not sent to this server.
  EXPECT_EQ(7u, LastRequest().blocks.size());
  // A damaged result is refused.
  ScriptReply(REQUEST_REPAIRTABLE, {"yes"});
  EXPECT_EQ(ZEFTAR_UNCOMPRESS, ErrorOf([&] { old.RepairTable(true, false, false, false, false); }).ErrorCode());
}

// ---- Filters ---------------------------------------------------------------------

namespace {
// Never has to decide anything in these tests; passing it is what makes AddFilter send the request
// for a callback filter.
bool AcceptAll(void*, TDataCursor&, const uint8_t*, uint32_t) { return true; }
}  // namespace

TEST_F(RemoteCursor, FiltersLiveOnTheServerAndAreNamedByTheirHandles) {
  // 3.03 and 3.27 differ in two ways here: the layout of the expression tree changes at 3.04, and
  // an estimate flag is added to both requests from 3.11 on.
  for (const int64_t version : {int64_t(32700), int64_t(30300)}) {
    SCOPED_TRACE(version);
    StartServer(version);
    TDataCursor& c = OpenRemote();
    const bool estimates = version >= 31100;
    // The reply gives the handle and how far the server can use an index; the level 2 is expected
    // as FilterLevel::Index.
    ScriptReply(REQUEST_ADDEXPRFILTER, {TestBlockU32(5001), TestBlockU8(2)});
    TFilter* byId = c.AddFilter(nullptr, "Id > 10", nullptr, false, nullptr, false, false, true, false, false);
    ASSERT_NE(nullptr, byId);
    EXPECT_EQ(5001u, byId->RemoteHandle);
    EXPECT_EQ(FilterLevel::Index, byId->OptimizeLevel);
    // The tree in the layout the server's version reads.
    std::vector<uint8_t> tree;
    uint32_t size = 0;
    if (version >= 30400) {
      size = WriteExpressionTree(byId->Expression, tree);
    } else {
      TExpressionTreePtr linked(ConvertArgumentsToLinks(byId->Expression));
      // The linked layout is written from a converted copy of the tree, so the filter's own
      // expression stays as it is. The size returned is sent in front of the bytes and also limits
      // how many of them are compared.
      size = WriteExpressionTreeLinked(linked.get(), tree);
    }
    std::vector<std::string> expected{Handle(c), TestBlockU32(size), Bytes(tree.data(), size), TestBlockU8(1),
                                      TestBlockU8(0), TestBlockU8(1)};
    if (estimates) expected.push_back(TestBlockU8(0));
    EXPECT_EQ(expected, LastRequest().blocks);

    // For a callback filter the reply is the handle alone, without a level.
    ScriptReply(REQUEST_ADDCALLBACKFILTER, {TestBlockU32(5002)});
    TFilter* callback = c.AddFilter(nullptr, nullptr, nullptr, false, &AcceptAll, true, true, false, false, false);
    expected = {Handle(c), TestBlockU8(1), TestBlockU8(0)};
    if (estimates) expected.push_back(TestBlockU8(1));
    EXPECT_EQ(expected, LastRequest().blocks);
    EXPECT_EQ(5002u, callback->RemoteHandle);

    // Activating, deactivating and dropping: the position and the handle
    // (0 for all), then the state.
    struct TStep {
      uint16_t code;
      std::function<void()> action;
      uint32_t handle;
      bool filtered;
    };
    // The steps build on each other. Dropping the callback filter leaves the cursor filtered,
    // because the step before it activated both filters. Dropping all sends the handle 0 and ends
    // it. byId must not be used after that step.
    const TStep steps[] = {
        {REQUEST_ACTIVATEFILTER, [&] { c.ActivateFilter(byId); }, 5001, true},
        {REQUEST_DEACTIVATEFILTER, [&] { c.DeactivateFilter(byId); }, 5001, false},
        {REQUEST_ACTIVATEFILTER, [&] { c.ActivateFilter(nullptr); }, 0, true},
        {REQUEST_DROPFILTER, [&] { c.DropFilter(callback); }, 5002, true},
        {REQUEST_DROPFILTER, [&] { c.DropFilter(nullptr); }, 0, false},
    };
    for (const TStep& step : steps) {
      SCOPED_TRACE(GetRequestCodeName(step.code));
      TState s;
      s.recordCount = 2;
      s.key = recordKey_;
      ScriptReply(step.code, s.Blocks());
      step.action();
      EXPECT_EQ(step.code, LastRequest().code);
      EXPECT_EQ((std::vector<std::string>{Handle(c), std::string(kPrimaryKeyLength, '\x11'), TestBlockU8(0),
                                          TestBlockU8(0), TestBlockU32(step.handle)}),
                LastRequest().blocks);
      EXPECT_EQ(step.filtered, c.Filtered());
      EXPECT_EQ(recordKey_, Bytes(c.RemoteKey(), kPrimaryKeyLength));
      // Back where the next step starts.
      TState back;
      // Resets the key to 0x11, so that the next step's request can be compared with the same
      // expected position.
      ScriptReply(REQUEST_REFRESH, back.Blocks());
      c.Refresh();
    }
    EXPECT_EQ(0u, c.FilterCount());
  }
}

TEST_F(RemoteCursor, AFilterTheServerRefusesOrDescribesBadlyIsNotKept) {
  TDataCursor& c = OpenRemote();
  struct TCase {
    const char* what;
    std::vector<std::string> reply;
    uint16_t replyCode;
    uint16_t error;
  };
  // Levels up to 2 exist, so 3 is one too high. In the last three cases the server has accepted
  // the filter, and the client refuses its description.
  const TCase cases[] = {
      {"refused", {"clerk", "Main", "Holders", "", "", "too many"}, ZEFTAR_INTERNALLIMIT, ZEFTAR_INTERNALLIMIT},
      {"level no filter has", {TestBlockU32(5001), TestBlockU8(3)}, 0, ZEFTAR_UNCOMPRESS},
      {"handle of two bytes", {TestBlockU16(5001), TestBlockU8(0)}, 0, ZEFTAR_UNCOMPRESS},
      {"no level", {TestBlockU32(5001)}, 0, ZEFTAR_UNCOMPRESS},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.what);
    ScriptReply(REQUEST_ADDEXPRFILTER, k.reply, k.replyCode);
    EXPECT_EQ(k.error, ErrorOf([&] { c.AddFilter(nullptr, "Id > 10", nullptr, false, nullptr, false, false, false, false, false); })
                           .ErrorCode());
    // The filter is not in the list after any of the failures, so a later activation of all
    // filters cannot include it.
    EXPECT_EQ(0u, c.FilterCount());
  }
  // Replacing a filter's expression has no remote form.
  EXPECT_EQ(ZEFTAR_REMOTECONNECT, ErrorOf([&] { c.ReplaceFilterExpression(reinterpret_cast<TFilter*>(&c), nullptr); })
                                      .ErrorCode());
}

TEST_F(RemoteBlobs, RepliesCutShortInEachFamilyLoseTheConnectionAndAreResentOnlyWhenHarmless) {
  // Exclusive, because emptying the table is one of the cases and a shared cursor would be refused
  // before a request is sent.
  TDataCursor& c = OpenMemos(true);
  std::vector<uint8_t> record = Record(5, 41);
  uint32_t size = 0;
  TFilter* filter = nullptr;
  ScriptReply(REQUEST_ADDCALLBACKFILTER, {TestBlockU32(5002)});
  // The filter is added with a sound reply beforehand, so that the filter case has something to
  // activate.
  filter = c.AddFilter(nullptr, nullptr, nullptr, false, &AcceptAll, false, false, false, false, false);
  struct TCase {
    const char* family;
    uint16_t code;
    std::function<void()> action;
    std::vector<std::string> wholeReply;
    bool resent;
  };
  // The replies are complete and acceptable as they stand; cutting them is the only damage.
  // Activating a filter is the one request here that may be repeated.
  const TCase cases[] = {
      {"BLOBs", REQUEST_OPENBLOB, [&] { c.OpenBlob(kMemoField, record.data(), 2, false, true, size); },
       {TestBlockU16(0), Of(Record(-77, 41)), TestBlockU32(3), "abc"}, false},
      {"filters", REQUEST_ACTIVATEFILTER, [&] { c.ActivateFilter(filter); }, TState{}.Blocks(), true},
      {"editing", REQUEST_APPENDRECORD, [&] { c.AppendRecord(record.data(), true); }, TState{}.Blocks(), false},
      {"editing", REQUEST_DELETERECORD, [&] { c.DeleteRecord(record.data(), true); }, TState{}.Blocks(), false},
      {"tables", REQUEST_EMPTYTABLE, [&] { c.EmptyTable(); }, TState{}.Blocks(), false},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(std::string(k.family) + " " + GetRequestCodeName(k.code));
    // Every try gets half a reply, then the connection drops.
    for (int i = 0; i < 2; ++i)
      Script(k.code, [&k](TTestServerConnection& conn, const TTestServerRequest&) {
        const std::string whole = conn.Message(0, k.wholeReply);
        conn.SendRaw(whole.substr(0, whole.size() / 2));
        conn.Close();
      });
    const std::vector<uint8_t> before = record;
    const std::string key = Bytes(c.RemoteKey(), kPrimaryKeyLength);
    EXPECT_EQ(ZEFTAR_REMOTECOMMLOST, ErrorOf(k.action).ErrorCode());
    EXPECT_FALSE(remote_->Connected());
    const auto codes = server_->RequestCodes();
    // Counted over all the requests since the server started. This works because each of these
    // codes is sent in its own case and nowhere else in the test.
    EXPECT_EQ(k.resent ? 2 : 1, std::count(codes.begin(), codes.end(), k.code));
    // Nothing of the cut reply was taken.
    EXPECT_EQ(before, record);
    EXPECT_EQ(key, Bytes(c.RemoteKey(), kPrimaryKeyLength));
    // A request that is not repeated uses one of its two answers. The other is dropped here, under
    // the lock that Answer takes too.
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[k.code].clear();
  }
  // The open whose reply was cut has left no entry on this side either.
  EXPECT_EQ(0u, c.OpenBlobs().Count());
}
