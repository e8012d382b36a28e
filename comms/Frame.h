#pragma once
// The envelope of every message on the controller line, in both directions.
//
//   offset  size  host -> controller              controller -> host
//   0       1     0x04 EOT                        0x04
//   1       1     header 1: 0x08                  0x00
//   2       1     header 2: address 0..15         0x00
//   3       1     header 1 again                  0x00
//   4       1     header 2 again                  0x00
//   5       2     N, data length, little-endian   N
//   7       1     0x02 STX                        0x02
//   8       N     command letter(s), arguments    reply letter, values
//   8+N     1     0x03 ETX                        0x03
//   9+N     1     XOR of the N data bytes         checksum
//
// Only the data bytes enter the checksum. A controller may answer with the
// single byte ACK or NAK instead of a frame; those carry no address and
// belong to the controller the last frame went to.
//
// Frames are byte strings (std::string of raw bytes), as the port sends them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qvframe {
inline constexpr uint8_t kEOT = 0x04;
inline constexpr uint8_t kSTX = 0x02;
inline constexpr uint8_t kETX = 0x03;
inline constexpr uint8_t kACK = 0x06;
inline constexpr uint8_t kNAK = 0x15;
inline constexpr uint8_t kENQ = 0x05;
// Header byte 1 of every frame towards a controller (the family code).
inline constexpr uint8_t kControllerFamily = 0x08;

inline constexpr size_t kHeaderOffset = 1;
inline constexpr size_t kLengthOffset = 5;
inline constexpr size_t kSTXOffset = 7;
inline constexpr size_t kDataOffset = 8;
// EOT, four header bytes, two length bytes and STX before the data; ETX and
// the checksum after it.
inline constexpr size_t kEnvelopeSize = kDataOffset + 2;

inline constexpr int kMaxAddress = 15;
// The receiver stores at most this many data bytes; a frame that reaches it
// is dropped, so the longest frame delivered carries one byte less.
inline constexpr size_t kReceiveBufferSize = 2000;
inline constexpr size_t kMaxDataLength = kReceiveBufferSize - 1;
}  // namespace qvframe

// The checksum of a complete frame: the XOR of its data bytes, whose number
// is read from the length field. The checksum byte itself is not looked at,
// so a builder may pass the frame with a placeholder there.
uint8_t FrameChecksum(std::string_view frame);

// Bytes as two-digit hex separated by blanks ("04 08 03"), as frames are
// logged and shown.
std::string HexBytes(std::string_view bytes);

// A frame from the host to the controller at `address` (0..15).
// Throws std::invalid_argument for an address or a data length out of range.
std::string BuildCommandFrame(int address, std::string_view data);
// A frame from a controller to the host (all header bytes zero).
std::string BuildReplyFrame(std::string_view data);

// One frame recognised at the start of a byte buffer.
struct TParsedFrame {
  uint8_t Header1 = 0;
  uint8_t Header2 = 0;
  std::string Data;
  bool ChecksumOK = false;
  size_t Size = 0;  // bytes of the buffer the frame takes, envelope included

  bool ToHost() const { return Header1 == 0 && Header2 == 0; }
  bool ToController() const {
    return Header1 == qvframe::kControllerFamily && Header2 <= qvframe::kMaxAddress;
  }
};

enum class TFrameParse {
  Complete,  // a whole frame stands at the start of the buffer
  Partial,   // what is there fits a frame so far; more bytes are needed
  Invalid,   // the buffer does not start with a well-formed frame
};

// Checks the envelope at the start of `buffer` (which should begin with EOT)
// and, when it is complete, fills `frame`. A bad checksum still gives
// Complete, with ChecksumOK false. Frames longer than the receiver accepts
// are Invalid. The host's receiver is TMMPProtocol; this is for the other
// end of the line and for tests.
TFrameParse ParseFrame(std::string_view buffer, TParsedFrame& frame);
