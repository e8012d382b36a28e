// Remote messages without a socket: the request codes, the layout of a
// request byte for byte, compression, and replies that are damaged or cut.
#include <gtest/gtest.h>

#include <zlib.h>

#include <random>
#include <set>

#include "db/base/EngineErrors.h"
#include "db/engine/RemoteMessage.h"
#include "db/engine/RemoteRequests.h"
#include "db/storage/LittleEndian.h"
#include "tests/db/engine/RemoteTestSupport.h"

namespace {

// A received message made of these raw bytes.
TRemoteMessage Received(const std::string& bytes, bool compressed = false, bool* ok = nullptr,
                        uint32_t limit = UINT32_MAX - kMessageHeaderSize) {
  TRemoteMessage m;
  if (!bytes.empty()) std::memcpy(m.Reserve(0, uint32_t(bytes.size())), bytes.data(), bytes.size());
  // Unpack gets the number of bytes that really arrived, to hold the header's own sizes against.
  // The message is returned even when refused, so that tests can check what a reader then sees.
  const bool unpacked = m.Unpack(uint32_t(bytes.size()), compressed, limit);
  if (ok) *ok = unpacked;
  return m;
}

std::string Bytes(const TRemoteMessage& m) {
  return std::string(reinterpret_cast<const char*>(m.Data()), m.TotalSize());
}

// Little-endian, so 4 becomes 04 00 00 00. It builds both the length in front of a block and a
// 32-bit value inside one.
std::string U32(uint32_t v) {
  uint8_t b[4];
  StoreU32(b, v);
  return std::string(reinterpret_cast<char*>(b), 4);
}

// Header with the given sizes and code, then the payload.
std::string RawMessage(uint16_t code, const std::string& payload, uint32_t total = 0, uint32_t size = 0) {
  uint8_t h[10];
  // Zero stands for the true size, anything else is written as given to forge a mismatch. A
  // six-byte payload gives 16 here by default. The code follows at offset 4 and the payload size
  // at 6.
  StoreU32(h, total ? total : uint32_t(10 + payload.size()));
  StoreU16(h + 4, code);
  StoreU32(h + 6, size ? size : uint32_t(payload.size()));
  return std::string(reinterpret_cast<char*>(h), 10) + payload;
}

}  // namespace

TEST(RemoteRequests, CodesKeepTheirNumbersAndNames) {
  // Numbers without a request give an empty name. 0x10000 checks that the code is not cut to 16
  // bits, which would turn it into 0 and return REQUEST_RECONNECT.
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "REQUEST_RECONNECT"},        {1, "REQUEST_LOGIN"},
      {3, "REQUEST_SESSIONPARAMS"},    {5, "REQUEST_OPENDATADIR"},
      {13, "REQUEST_ROLLBACKTXN"},     {14, "REQUEST_CREATECURSOR"},
      {37, "REQUEST_RESETRANGE"},      {46, "REQUEST_TABLEEXISTS"},
      {61, "REQUEST_SUPPRESSAUTOINC"}, {68, "REQUEST_GETBLOBSIZE"},
      {75, "REQUEST_CALLBACKRESPONSE"}, {82, "REQUEST_CONNECTPARAMS"},
      {114, "REQUEST_REMOVESESSION"},  {116, "REQUEST_EXPORTTABLE"},
      {117, ""},                       {118, ""},
      {119, ""},                       {120, "REQUEST_TEXTINDEXPARAMS"},
      {123, "REQUEST_READRECORDBLOCK"}, {138, "REQUEST_DELETERECORDBLOCK"},
      {139, ""},                       {0xFFFF, ""},
      {0x10000, ""},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(name, GetRequestCodeName(code)) << code;
  // Every other code up to 138 has a name of its own.
  std::set<std::string> names;
  for (uint32_t code = 0; code <= 138; ++code) {
    const std::string name = GetRequestCodeName(code);
    if (code >= 117 && code <= 119) continue;
    EXPECT_EQ(0u, name.rfind("REQUEST_", 0)) << code;
    EXPECT_TRUE(names.insert(name).second) << name;
  }
  // 0 to 138 makes 139 codes, less the three unnamed ones from 117 to 119. The set refuses a
  // second insert of the same name, which exposes duplicates.
  EXPECT_EQ(136u, names.size());
}

TEST(RemoteMessage, RequestLayoutOnTheLAN) {
  TRemoteMessage m;
  m.SetCode(REQUEST_TABLEEXISTS);
  m.Begin();
  m.WriteBlock("abcd", 4);
  m.WriteBlock("efghij", 6);
  m.Finish(false);
  // A 10-byte header, then 4 + 4 and 4 + 6 bytes for the two blocks: each carries its length in
  // front, and that length does not count itself.
  EXPECT_EQ(28u, m.TotalSize());
  EXPECT_EQ(18u, m.PayloadSize());
  EXPECT_EQ(RawMessage(46, U32(4) + "abcd" + U32(6) + "efghij"), Bytes(m));
  EXPECT_EQ(0u, m.Capacity() % kMessageBufferStep);
}

TEST(RemoteMessage, InternetPayloadIsOneZlibStream) {
  TRemoteMessage m;
  m.SetCode(REQUEST_LOGIN);
  m.Begin();
  const std::string big(5000, 'x');
  m.WriteString(big);
  m.WriteU32(7);
  m.Finish(true);
  const std::string sent = Bytes(m);
  ASSERT_EQ(m.TotalSize(), 10 + m.PayloadSize());
  EXPECT_LT(m.PayloadSize(), 200u);
  // What any zlib reader makes of it: the plain blocks.
  std::string plain(5000 + 4 + 4 + 4, '\0');
  // Goes in as the room available and comes back as the number of bytes inflated.
  uLongf plainSize = uLongf(plain.size());
  // Starts past the 10-byte header, which is sent uncompressed so that the sizes can be read
  // first.
  ASSERT_EQ(Z_OK, uncompress(reinterpret_cast<Bytef*>(plain.data()), &plainSize,
                             reinterpret_cast<const Bytef*>(sent.data() + 10), m.PayloadSize()));
  EXPECT_EQ(U32(5000) + big + U32(4) + U32(7), plain.substr(0, plainSize));
  // The receiver inflates it and rewrites the sizes.
  TRemoteMessage r = Received(sent, true);
  // The sizes now describe the inflated form, 5012 bytes of payload and 5022 in total, no longer
  // what travelled.
  EXPECT_EQ(10 + plain.size(), r.TotalSize());
  EXPECT_EQ(plain.size(), r.PayloadSize());
  EXPECT_EQ(big, r.ReadString());
  EXPECT_EQ(7u, r.ReadU32());
  EXPECT_EQ(0u, r.Remaining());
}

TEST(RemoteMessage, ACompressedPayloadInflatesNoFurtherThanItsLimit) {
  TRemoteMessage m;
  m.SetCode(0);
  m.Begin();
  m.WriteString(std::string(100000, 'z'));
  m.Finish(true);
  // The limit counts the block's four length bytes as well as its content, so 100004 is the
  // smallest that passes.
  const uint32_t plain = 100000 + 4;
  // Up to the byte: the limit itself passes, one byte less does not.
  for (const uint32_t limit : {plain - 1, plain, plain + 1, 1u, 0u}) {
    SCOPED_TRACE(limit);
    bool ok = false;
    TRemoteMessage r = Received(Bytes(m), true, &ok, limit);
    // The limit is inclusive. A refused message must also leave nothing to read, not the part that
    // was inflated before the limit.
    EXPECT_EQ(limit >= plain, ok);
    if (ok) EXPECT_EQ(100000u, r.SkipBlock());
    else EXPECT_EQ(0u, r.Remaining());
  }
}

TEST(RemoteMessage, BuffersGrowInStepsAndNeverShrink) {
  TRemoteMessage m;
  m.SetCode(1);
  m.Begin();
  const std::string block(40000, 'y');
  m.WriteString(block);
  m.Finish(false);
  // Header, length and text come to 40014 bytes, more than one step holds and within two.
  EXPECT_EQ(2 * kMessageBufferStep, m.Capacity());
  // Begin drops the old payload but keeps the buffer, so the next message is a bare header in the
  // same capacity.
  m.Begin();
  m.Finish(false);
  EXPECT_EQ(2 * kMessageBufferStep, m.Capacity());
  EXPECT_EQ(10u, m.TotalSize());
}

TEST(RemoteMessage, TypedBlocksReadBackAndEmptyBlocksAreAllowed) {
  TRemoteMessage m;
  m.SetCode(0);
  m.Begin();
  m.WriteU8(200);
  m.WriteBool(true);
  m.WriteU16(0xBEEF);
  m.WriteU32(0xDEADBEEF);
  m.WriteI64(-32700);
  m.WriteString("");
  m.Finish(false);
  // Blocks carry a length but no type, so they must be read in the order they were written.
  TRemoteMessage r = Received(Bytes(m));
  EXPECT_EQ(200, r.ReadU8());
  EXPECT_TRUE(r.ReadBool());
  EXPECT_EQ(0xBEEF, r.ReadU16());
  EXPECT_EQ(0xDEADBEEFu, r.ReadU32());
  EXPECT_EQ(-32700, r.ReadI64());
  // An empty string still takes a block of length 0. That differs from having no block left, which
  // raises the error on the next line.
  EXPECT_EQ("", r.ReadString());
  EXPECT_EQ(ZEFTAR_UNCOMPRESS, ErrorOf([&] { r.SkipBlock(); }).ErrorCode());
}

TEST(RemoteMessage, DamagedMessagesAreRefusedWhole) {
  struct TCase {
    const char* what;
    std::string bytes;
    bool compressed;
  };
  // The undamaged message is 10 + 6 = 16 bytes, so the totals 17 and 15 below are each off by one,
  // and the payload size 5 is one short of 6.
  const std::string good = RawMessage(0, U32(2) + "ok");
  const TCase cases[] = {
      {"shorter than a header", good.substr(0, 9), false},
      {"total size above what arrived", RawMessage(0, U32(2) + "ok", 17), false},
      {"total size below what arrived", RawMessage(0, U32(2) + "ok", 15), false},
      {"payload size disagrees", RawMessage(0, U32(2) + "ok", 0, 5), false},
      {"payload that does not inflate", RawMessage(0, "not a zlib stream"), true},
      {"zlib stream cut short", RawMessage(0, "\x78\xda\x63\x60"), true},
  };
  for (const TCase& c : cases) {
    bool ok = true;
    TRemoteMessage r = Received(c.bytes, c.compressed, &ok);
    EXPECT_FALSE(ok) << c.what;
    // A refused message offers nothing to read, so a caller that ignores the result gets an error
    // at its first read instead of damaged data.
    EXPECT_EQ(0u, r.Remaining()) << c.what;
    EXPECT_EQ(ZEFTAR_UNCOMPRESS, ErrorOf([&] { r.SkipBlock(); }).ErrorCode()) << c.what;
  }
  // The control: the same bytes undamaged must pass, or the refusals above would prove nothing.
  bool ok = false;
  Received(good, false, &ok);
  EXPECT_TRUE(ok);
}

TEST(RemoteMessage, BlocksThatRunPastTheEndAreRefused) {
  struct TCase {
    const char* what;
    std::string payload;
    std::function<void(TRemoteMessage&)> read;
  };
  char buffer[8];
  // The huge length guards the bounds check against overflow: added to a position of 4 in 32 bits,
  // 0xFFFFFFFF wraps to 3 and would seem to fit. The half length is built with an explicit size
  // because a plain literal would end at its zero byte.
  const TCase cases[] = {
      {"block longer than the message", U32(9) + "short", [](TRemoteMessage& r) { r.ReadString(); }},
      {"length cut in half", U32(1) + "a" + std::string("\x01\x00", 2),
       [](TRemoteMessage& r) { r.ReadString(), r.ReadString(); }},
      {"huge length", U32(0xFFFFFFFF) + "abc", [](TRemoteMessage& r) { r.SkipBlock(); }},
      {"block longer than the buffer", U32(9) + "123456789",
       [&](TRemoteMessage& r) { r.ReadBlock(buffer, sizeof buffer); }},
      {"value of the wrong width", U32(2) + "ab", [](TRemoteMessage& r) { r.ReadU32(); }},
      {"no block left", "", [](TRemoteMessage& r) { r.ReadU8(); }},
  };
  for (const TCase& c : cases) {
    // The header sizes are right here, so unpacking has no reason to refuse and the error must
    // come from the read itself.
    TRemoteMessage r = Received(RawMessage(0, c.payload));
    EXPECT_EQ(ZEFTAR_UNCOMPRESS, ErrorOf([&] { c.read(r); }).ErrorCode()) << c.what;
  }
  // A refused block is not consumed: the reader can still take it whole.
  TRemoteMessage r = Received(RawMessage(0, U32(9) + "123456789"));
  EXPECT_EQ(ZEFTAR_UNCOMPRESS, ErrorOf([&] { r.ReadBlock(buffer, sizeof buffer); }).ErrorCode());
  EXPECT_EQ("123456789", r.ReadString());
}

// Random damage to good messages (bytes changed, cut anywhere): unpacking
// and reading either work or raise ZEFTAR_UNCOMPRESS, and never read outside
// the message (the sanitizers watch).
TEST(RemoteMessage, RandomlyDamagedRepliesNeverOverread) {
  // A fixed seed makes a failing round repeatable.
  std::mt19937 random(2026);
  for (int round = 0; round < 1500; ++round) {
    TRemoteMessage m;
    m.SetCode(0);
    m.Begin();
    const int blocks = int(random() % 5);
    for (int b = 0; b < blocks; ++b) m.WriteString(std::string(random() % 40, char('a' + b)));
    const bool compressed = random() % 2;
    m.Finish(compressed);
    std::string bytes = Bytes(m);
    // None to three bytes are hit, so some rounds send an intact message and good input is covered
    // too.
    const int damage = int(random() % 4);
    for (int d = 0; d < damage; ++d) bytes[random() % bytes.size()] = char(random());
    // About one round in three is cut to any length from 0 to the full size, which includes an
    // empty message and one shorter than its header.
    if (random() % 3 == 0) bytes.resize(random() % (bytes.size() + 1));
    bool ok = false;
    // The result is not checked, since damage may leave a valid message, as when just a letter of
    // the text changes.
    TRemoteMessage r = Received(bytes, compressed, &ok);
    try {
      // Six reads against at most four blocks written, so even an intact message is read past its
      // end and must raise the error. An exception of another type is not caught here and fails
      // the test.
      for (int b = 0; b < 6; ++b) r.ReadString();
    } catch (const EZEFTAREngineError& e) {
      EXPECT_EQ(ZEFTAR_UNCOMPRESS, e.ErrorCode());
    }
  }
}
