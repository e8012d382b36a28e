/*
 * Builds and reads length-prefixed messages in one reusable byte vector, with a single position
 * serving as write cursor while building and as read cursor after unpacking. A sender sets the
 * code, appends blocks and calls Finish, which is what records the payload's size in the header. A
 * receiver fills the buffer through Reserve, then calls Unpack, which checks and if needed
 * inflates the bytes before reads begin. The typed reads go through NextBlock, which holds the
 * bounds checks, and growth goes through Grow, which may move the bytes and so ends the life of
 * pointers handed out earlier.
 */
#include "db/engine/RemoteMessage.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "db/base/EngineErrors.h"
#include "db/storage/Compression.h"
#include "db/storage/LittleEndian.h"

namespace {

[[noreturn]] void RaiseReadPastEnd() { RaiseEngineError(ZEFTAR_UNCOMPRESS); }

}  // namespace

void TRemoteMessage::Grow(uint64_t size) {
  if (size <= buffer_.size()) return;
  if (size > std::numeric_limits<uint32_t>::max()) RaiseEngineError(ZEFTAR_COMPRESS);
  // Rounds up to whole steps: 32769 bytes needs 2 steps, so the buffer becomes 65536.
  const uint64_t steps = (size + kMessageBufferStep - 1) / kMessageBufferStep;
  buffer_.resize(size_t(steps * kMessageBufferStep));
}

void TRemoteMessage::SetCode(uint16_t code) {
  Grow(kMessageHeaderSize);
  StoreU16(buffer_.data() + kMessageCodeOffset, code);
}

uint16_t TRemoteMessage::Code() const {
  return buffer_.size() < kMessageHeaderSize ? 0 : LoadU16(buffer_.data() + kMessageCodeOffset);
}

void TRemoteMessage::Begin() {
  Grow(kMessageHeaderSize);
  position_ = kMessageHeaderSize;
  // Touches only the two size fields, so a code set before Begin survives.
  SetHeader(0);
}

// The header's sizes are not updated here; until Finish runs, TotalSize does not count the new
// block. A u16 block takes 6 bytes: 4 of length, 2 of value.
void TRemoteMessage::WriteBlock(const void* data, uint32_t length) {
  if (position_ < kMessageHeaderSize) Begin();
  // The sum is made in 64 bits, so Grow raises on an oversized message before the 32-bit position
  // below could wrap.
  Grow(uint64_t(position_) + kMessageBlockLengthSize + length);
  StoreU32(buffer_.data() + position_, length);
  if (length > 0) std::memcpy(buffer_.data() + position_ + kMessageBlockLengthSize, data, length);
  position_ += kMessageBlockLengthSize + length;
}

void TRemoteMessage::WriteU16(uint16_t value) {
  uint8_t bytes[2];
  StoreU16(bytes, value);
  WriteBlock(bytes, sizeof bytes);
}

void TRemoteMessage::WriteU32(uint32_t value) {
  uint8_t bytes[4];
  StoreU32(bytes, value);
  WriteBlock(bytes, sizeof bytes);
}

void TRemoteMessage::WriteI64(int64_t value) {
  uint8_t bytes[8];
  StoreI64(bytes, value);
  WriteBlock(bytes, sizeof bytes);
}

void TRemoteMessage::WriteString(const std::string& text) {
  if (text.size() > std::numeric_limits<uint32_t>::max()) RaiseEngineError(ZEFTAR_COMPRESS);
  WriteBlock(text.data(), uint32_t(text.size()));
}

// The buffer must already hold the 10 header bytes.
void TRemoteMessage::SetHeader(uint32_t payloadSize) {
  StoreU32(buffer_.data() + kMessageTotalSizeOffset, kMessageHeaderSize + payloadSize);
  StoreU32(buffer_.data() + kMessagePayloadSizeOffset, payloadSize);
}

void TRemoteMessage::Finish(bool compress) {
  if (position_ < kMessageHeaderSize) Begin();
  const uint32_t payloadSize = position_ - kMessageHeaderSize;
  if (!compress) {
    SetHeader(payloadSize);
    return;
  }
  const TByteBuffer packed =
      CompressData(buffer_.data() + kMessageHeaderSize, int32_t(payloadSize));
  // Short or dense data can come out of compression longer than it went in, so room is checked
  // again.
  Grow(uint64_t(kMessageHeaderSize) + packed.size());
  std::memcpy(buffer_.data() + kMessageHeaderSize, packed.data(), packed.size());
  position_ = kMessageHeaderSize + uint32_t(packed.size());
  SetHeader(uint32_t(packed.size()));
}

uint8_t* TRemoteMessage::Reserve(uint32_t used, uint32_t size) {
  Grow(uint64_t(used) + size);
  return buffer_.data() + used;
}

// Zeroing the header is enough to make TotalSize 0, which stops reads; old payload bytes stay in
// the buffer, unlike with Wipe.
void TRemoteMessage::Clear() {
  if (buffer_.size() >= kMessageHeaderSize) std::memset(buffer_.data(), 0, kMessageHeaderSize);
  position_ = 0;
}

bool TRemoteMessage::Unpack(uint32_t received, bool compressed, uint32_t maxPayload) {
  const auto damaged = [this] {
    Clear();
    return false;
  };
  if (received < kMessageHeaderSize || received > buffer_.size()) return damaged();
  const uint32_t total = LoadU32(buffer_.data() + kMessageTotalSizeOffset);
  const uint32_t payload = LoadU32(buffer_.data() + kMessagePayloadSizeOffset);
  // A message holding one u16 block arrives as 16 bytes, so total must be 16 and payload 6. The
  // subtraction cannot wrap, because total equals received, already known to be at least 10.
  if (total != received || payload != total - kMessageHeaderSize) return damaged();
  // An empty payload stays empty whatever the compression.
  if (compressed && payload > 0) {
    TByteBuffer plain;
    try {
      // DecompressData takes a signed 32-bit size, so a larger payload is refused before the cast.
      if (payload > uint32_t(std::numeric_limits<int32_t>::max())) return damaged();
      plain = DecompressData(buffer_.data() + kMessageHeaderSize, int32_t(payload), maxPayload);
    } catch (const EZEFTAREngineError&) {
      return damaged();
    }
    if (plain.size() > std::numeric_limits<uint32_t>::max() - kMessageHeaderSize) return damaged();
    Grow(uint64_t(kMessageHeaderSize) + plain.size());
    if (!plain.empty()) std::memcpy(buffer_.data() + kMessageHeaderSize, plain.data(), plain.size());
    // Later reads are bounded by TotalSize, so it must describe the inflated bytes. The code field
    // is left as received.
    SetHeader(uint32_t(plain.size()));
  }
  position_ = kMessageHeaderSize;
  return true;
}

// Copies only as far as the other message's header says, so that one must be finished or unpacked
// for its blocks to come along.
void TRemoteMessage::Assign(const TRemoteMessage& other) {
  const uint32_t total = other.TotalSize();
  Grow(std::max(total, kMessageHeaderSize));
  if (total > 0) std::memcpy(buffer_.data(), other.buffer_.data(), total);
  else SetHeader(0);
  position_ = kMessageHeaderSize;
}

uint32_t TRemoteMessage::TotalSize() const {
  if (buffer_.size() < kMessageHeaderSize) return 0;
  // Never more than the buffer holds, whatever a damaged header claims.
  return std::min<uint32_t>(LoadU32(buffer_.data() + kMessageTotalSizeOffset), Capacity());
}

uint32_t TRemoteMessage::PayloadSize() const {
  return buffer_.size() < kMessageHeaderSize ? 0 : LoadU32(buffer_.data() + kMessagePayloadSizeOffset);
}

uint32_t TRemoteMessage::Remaining() const {
  const uint32_t total = TotalSize();
  // SetPosition accepts any value, so a position past the end gives 0 instead of wrapping.
  return position_ < total ? total - position_ : 0;
}

// The position moves only after both checks pass, so a refused block leaves the reader where it
// was. The returned pointer looks into the buffer and lasts only until that is resized or
// released.
const uint8_t* TRemoteMessage::NextBlock(uint32_t& length) {
  const uint64_t total = TotalSize();
  if (position_ < kMessageHeaderSize || uint64_t(position_) + kMessageBlockLengthSize > total)
    RaiseReadPastEnd();
  length = LoadU32(buffer_.data() + position_);
  const uint64_t start = uint64_t(position_) + kMessageBlockLengthSize;
  // With 32-bit sums, a length of 4294967295 at position 10 would wrap to an end of 13 and pass.
  if (start + length > total) RaiseReadPastEnd();
  position_ = uint32_t(start + length);
  return buffer_.data() + start;
}

uint32_t TRemoteMessage::ReadBlock(void* buffer, uint32_t capacity) {
  const uint32_t saved = position_;
  uint32_t length = 0;
  const uint8_t* bytes = NextBlock(length);
  if (length > capacity) {
    // NextBlock has already stepped past the block; going back lets the caller retry with a larger
    // buffer.
    position_ = saved;
    RaiseReadPastEnd();
  }
  if (length > 0) std::memcpy(buffer, bytes, length);
  return length;
}

void TRemoteMessage::ReadExact(void* buffer, uint32_t size) {
  const uint32_t saved = position_;
  uint32_t length = 0;
  const uint8_t* bytes = NextBlock(length);
  // Integers are not widened: ReadU32 on a 2-byte block raises and leaves the position unchanged.
  if (length != size) {
    position_ = saved;
    RaiseReadPastEnd();
  }
  if (size > 0) std::memcpy(buffer, bytes, size);
}

std::string TRemoteMessage::ReadString() {
  uint32_t length = 0;
  const uint8_t* bytes = NextBlock(length);
  // Built from the length, so zero bytes inside the text are kept.
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

uint32_t TRemoteMessage::SkipBlock() {
  uint32_t length = 0;
  NextBlock(length);
  return length;
}

uint8_t TRemoteMessage::ReadU8() {
  uint8_t value = 0;
  ReadExact(&value, 1);
  return value;
}

uint16_t TRemoteMessage::ReadU16() {
  uint8_t bytes[2];
  ReadExact(bytes, sizeof bytes);
  return LoadU16(bytes);
}

uint32_t TRemoteMessage::ReadU32() {
  uint8_t bytes[4];
  ReadExact(bytes, sizeof bytes);
  return LoadU32(bytes);
}

int64_t TRemoteMessage::ReadI64() {
  uint8_t bytes[8];
  ReadExact(bytes, sizeof bytes);
  return LoadI64(bytes);
}

void TRemoteMessage::Wipe() {
  // Covers the whole buffer, not just TotalSize, since a longer earlier message may have left
  // bytes beyond the current one.
  std::fill(buffer_.begin(), buffer_.end(), uint8_t(0));
  position_ = 0;
}

void TRemoteMessage::Release() {
  Wipe();
  // Swapping with an empty vector gives up the storage, whereas clear() would keep the capacity.
  std::vector<uint8_t>().swap(buffer_);
}
