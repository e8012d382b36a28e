#pragma once
// One message between a remote session and its database server: a request
// or a reply, both laid out alike, all integers little-endian.
//
//   offset  size  field
//        0     4  TotalSize    the whole message as sent, header included
//        4     2  Code         request: a REQUEST_ code; reply: 0, an engine
//                              error code, or ZEFTAR_REMOTECALLBACK
//        6     4  PayloadSize  TotalSize - 10
//       10     n  payload      blocks: [u32 length][length bytes] ...
//
// Strings travel as their characters only, booleans as one byte, integers
// in the width the request gives. Outside the connect exchange, a session on
// the Internet (not the LAN) sends the whole payload as one zlib stream;
// PayloadSize and TotalSize then describe the compressed form, and the
// receiver rewrites its copy of the header with the inflated sizes.
//
// A message keeps its bytes in a buffer that grows in 32768-byte steps and
// never shrinks, so a session reuses one for every request and one for every
// reply. Reading a reply never runs past TotalSize: a block whose length or
// bytes would is refused with ZEFTAR_UNCOMPRESS.
#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t kMessageHeaderSize = 10;
constexpr uint32_t kMessageTotalSizeOffset = 0;
constexpr uint32_t kMessageCodeOffset = 4;
constexpr uint32_t kMessagePayloadSizeOffset = 6;
// A block is its u32 length, then the bytes.
constexpr uint32_t kMessageBlockLengthSize = 4;
// Buffers grow by this much.
constexpr uint32_t kMessageBufferStep = 32768;
// What a compressed reply's payload may inflate to unless its request
// allows more.
constexpr uint32_t kDefaultReplyLimit = 16u << 20;
// Sockets take and give messages in pieces of at most this size.
constexpr uint32_t kMessagePieceSize = 65536;

class TRemoteMessage {
 public:
  TRemoteMessage() = default;

  // ---- Building a request ----------------------------------------------
  // The code of the message being built; kept by Begin.
  void SetCode(uint16_t code);
  uint16_t Code() const;
  // Starts an empty payload after the header.
  void Begin();
  // Appends one block.
  void WriteBlock(const void* data, uint32_t length);
  void WriteU8(uint8_t value) { WriteBlock(&value, 1); }
  void WriteBool(bool value) { WriteU8(value ? 1 : 0); }
  void WriteU16(uint16_t value);
  void WriteU32(uint32_t value);
  void WriteI64(int64_t value);
  // The characters only: no length byte, no terminator.
  void WriteString(const std::string& text);
  // Writes the header; with compress, the payload becomes one zlib stream
  // (level 9) first.
  void Finish(bool compress);

  // ---- Receiving a reply ----------------------------------------------
  // Room for `size` more bytes after the first `used`, for a reader that
  // fills the buffer piece by piece; returns where they go.
  uint8_t* Reserve(uint32_t used, uint32_t size);
  // Takes the received bytes as the message: checks that the header's sizes
  // agree with what arrived, inflates a compressed payload and rewrites the
  // header with the inflated sizes, and puts the reader at the first block.
  // False when the message is damaged (sizes that disagree, a payload that
  // does not inflate or would inflate past maxPayload); the message is then
  // empty.
  bool Unpack(uint32_t received, bool compressed, uint32_t maxPayload = UINT32_MAX - kMessageHeaderSize);
  // Forgets what was received: nothing is left to read.
  void Clear();
  // Copies another whole message (a reply kept for later reads) and puts the
  // reader at its first block.
  void Assign(const TRemoteMessage& other);

  // ---- Reading blocks -------------------------------------------------
  // Each raises ZEFTAR_UNCOMPRESS when the block, or its length, runs past
  // the end of the message.
  // Copies the next block into buffer and returns its length; a block longer
  // than capacity is refused too, so buffer is never overrun.
  uint32_t ReadBlock(void* buffer, uint32_t capacity);
  // The next block must be exactly size bytes.
  void ReadExact(void* buffer, uint32_t size);
  // The next block as characters.
  std::string ReadString();
  // Steps over the next block; returns its length.
  uint32_t SkipBlock();
  uint8_t ReadU8();
  bool ReadBool() { return ReadU8() != 0; }
  uint16_t ReadU16();
  uint32_t ReadU32();
  int64_t ReadI64();
  // Bytes after the reader's position.
  uint32_t Remaining() const;
  uint32_t Position() const { return position_; }
  void SetPosition(uint32_t position) { position_ = position; }

  // ---- The bytes ------------------------------------------------------
  uint32_t TotalSize() const;
  uint32_t PayloadSize() const;
  const uint8_t* Data() const { return buffer_.data(); }
  // Room held, a multiple of 32768 bytes.
  uint32_t Capacity() const { return uint32_t(buffer_.size()); }
  // Zeroes the whole message, for one that carried a password.
  void Wipe();
  // Gives the buffer back (a session's destructor).
  void Release();
  // Nothing built or received.
  bool Empty() const { return buffer_.empty() || TotalSize() == 0; }

 private:
  // Grows (never shrinks) to hold at least size bytes.
  void Grow(uint64_t size);
  // The next block's bytes: checks both bounds and advances past it.
  const uint8_t* NextBlock(uint32_t& length);
  void SetHeader(uint32_t payloadSize);

  std::vector<uint8_t> buffer_;
  uint32_t position_ = 0;  // next byte to write while building, to read after unpacking
};
