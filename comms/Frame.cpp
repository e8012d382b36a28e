/*
 * Wraps data bytes in the line's envelope and recognises such a frame at the start of a received
 * buffer. Both builders go through Envelope, which fills in the length and checksum; ParseFrame
 * checks the same offsets in reverse and can be called again as bytes arrive, since it keeps no
 * state of its own.
 */
#include "comms/Frame.h"

#include <stdexcept>

using namespace qvframe;

namespace {
uint8_t Xor(std::string_view bytes) {
  uint8_t sum = 0;
  for (char c : bytes) sum ^= static_cast<uint8_t>(c);
  return sum;
}

// Needs at least 7 bytes in the frame. CF 07 reads as 207 + 256 * 7 = 1999, the longest data
// allowed.
size_t LengthField(std::string_view frame) {
  return static_cast<uint8_t>(frame[kLengthOffset]) +
         256u * static_cast<uint8_t>(frame[kLengthOffset + 1]);
}

std::string Envelope(uint8_t header1, uint8_t header2, std::string_view data) {
  if (data.size() > kMaxDataLength)
    throw std::invalid_argument("frame data longer than " + std::to_string(kMaxDataLength) +
                                " bytes");
  std::string frame;
  frame.reserve(data.size() + kEnvelopeSize);
  frame.push_back(static_cast<char>(kEOT));
  frame.push_back(static_cast<char>(header1));
  frame.push_back(static_cast<char>(header2));
  frame.push_back(static_cast<char>(header1));
  frame.push_back(static_cast<char>(header2));
  frame.push_back(static_cast<char>(data.size() & 0xFF));
  frame.push_back(static_cast<char>(data.size() >> 8));
  frame.push_back(static_cast<char>(kSTX));
  frame.append(data);
  frame.push_back(static_cast<char>(kETX));
  // Holds the checksum's place until the next step overwrites it; the sum covers the data bytes
  // only, so this zero has no effect on it.
  frame.push_back('\0');
  frame.back() = static_cast<char>(FrameChecksum(frame));
  return frame;
}
}  // namespace

uint8_t FrameChecksum(std::string_view frame) {
  // Below 8 bytes the length field may be missing, and the subtraction further down would wrap
  // around.
  if (frame.size() < kDataOffset) return 0;
  size_t n = LengthField(frame);
  // A frame cut short sums what it has rather than reading past its end.
  if (kDataOffset + n > frame.size()) n = frame.size() - kDataOffset;
  // For the request 'c' ENQ this is 0x63 ^ 0x05 = 0x66.
  return Xor(frame.substr(kDataOffset, n));
}

std::string HexBytes(std::string_view bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  // The unsigned type keeps b >> 4 within 0..15 as an index.
  for (unsigned char b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string BuildCommandFrame(int address, std::string_view data) {
  // Tested before the cast to one byte, which would turn 264 into address 8.
  if (address < 0 || address > kMaxAddress)
    throw std::invalid_argument("controller address " + std::to_string(address) +
                                " out of range 0.." + std::to_string(kMaxAddress));
  return Envelope(kControllerFamily, static_cast<uint8_t>(address), data);
}

std::string BuildReplyFrame(std::string_view data) { return Envelope(0, 0, data); }

TFrameParse ParseFrame(std::string_view buffer, TParsedFrame& frame) {
  auto at = [&](size_t i) { return static_cast<uint8_t>(buffer[i]); };
  const size_t have = buffer.size();
  if (have == 0) return TFrameParse::Partial;
  if (at(0) != kEOT) return TFrameParse::Invalid;
  if (have > 3 && at(3) != at(1)) return TFrameParse::Invalid;
  if (have > 4 && at(4) != at(2)) return TFrameParse::Invalid;
  // Seven bytes include both length bytes, so LengthField can be read from here on.
  if (have < kSTXOffset) return TFrameParse::Partial;
  const size_t n = LengthField(buffer);
  // Judged before waiting for the data, so a wrong length is refused at once instead of leaving
  // the caller waiting for bytes that may not come.
  if (n == 0 || n > kMaxDataLength) return TFrameParse::Invalid;
  if (have <= kSTXOffset) return TFrameParse::Partial;
  if (at(kSTXOffset) != kSTX) return TFrameParse::Invalid;
  const size_t etx = kDataOffset + n;
  if (have <= etx) return TFrameParse::Partial;
  if (at(etx) != kETX) return TFrameParse::Invalid;
  if (have <= etx + 1) return TFrameParse::Partial;
  // The output is touched only now, so Partial and Invalid leave it as it was.
  frame.Header1 = at(1);
  frame.Header2 = at(2);
  frame.Data.assign(buffer.substr(kDataOffset, n));
  frame.ChecksumOK = Xor(frame.Data) == at(etx + 1);
  // With two data bytes ETX stands at 10, the checksum at 11, and the size is 12; anything beyond
  // belongs to what follows.
  frame.Size = etx + 2;
  return TFrameParse::Complete;
}
