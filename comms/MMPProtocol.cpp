#include "comms/MMPProtocol.h"

#include "comms/SerialPort.h"

using namespace qvframe;

namespace {
enum : uint8_t {
  kIdle = 0,
  kHeader1 = 1,
  kHeader2 = 2,
  kHeader1Again = 3,
  kHeader2Again = 4,
  kLengthLow = 5,
  kLengthHigh = 6,
  kExpectSTX = 7,
  kData = 8,
  kExpectETX = 9,
  kChecksum = 10,
  kAfterACK = 11,
  kAfterNAK = 12,
  kAfterReply = 13,
};
}  // namespace

bool TMMPProtocol::Fire(const TNotifyEvent& event) {
  if (event) event(*this);
  return true;
}

bool TMMPProtocol::Feed(uint8_t b) {
  switch (State_) {
    case kHeader1:
      Header1_ = b;
      State_ = kHeader2;
      return false;
    case kHeader2:
      Header2_ = b;
      State_ = kHeader1Again;
      return false;
    case kHeader1Again:
      State_ = b == Header1_ ? kHeader2Again : kIdle;
      return false;
    case kHeader2Again:
      State_ = b == Header2_ ? kLengthLow : kIdle;
      return false;
    case kLengthLow:
      Remaining_ = b;
      State_ = kLengthHigh;
      return false;
    case kLengthHigh:
      Remaining_ = static_cast<uint16_t>(Remaining_ + 256 * b);
      State_ = kExpectSTX;
      return false;
    case kExpectSTX:
      if (b == kSTX) {
        RunningChecksum_ = 0;
        DataCount_ = 0;
        State_ = kData;
      } else {
        State_ = kIdle;
      }
      return false;
    case kData:
      RunningChecksum_ ^= b;
      ReplyData_[DataCount_++] = b;
      // A length of 0 wraps to 65535 here, so such a frame runs on until
      // the buffer is full and is dropped there.
      --Remaining_;
      if (Remaining_ == 0) State_ = kExpectETX;
      if (DataCount_ >= kReceiveBufferSize) State_ = kIdle;
      return false;
    case kExpectETX:
      State_ = b == kETX ? kChecksum : kIdle;
      return false;
    case kChecksum:
      ChecksumOK_ = b == RunningChecksum_;
      if (Header1_ == 0 && Header2_ == 0) {
        State_ = kAfterReply;
        ReplyLength_ = DataCount_;
        return Fire(OnReply);
      }
      State_ = kIdle;  // a frame for a controller, not for us
      return false;
    default:  // idle, or after an ACK, a NAK or a reply
      if (b == kEOT) {
        State_ = kHeader1;
      } else if (b == kACK) {
        State_ = kAfterACK;
        return Fire(OnACK);
      } else if (b == kNAK) {
        State_ = kAfterNAK;
        return Fire(OnNAK);
      }
      return false;
  }
}

bool TMMPProtocol::ProcessChar(uint8_t c) {
  bool recognised = Feed(c);
  // An event handler may close the port or detach it; look again each time.
  while (Comms && Comms->IsOpen()) {
    std::optional<uint8_t> next = Comms->ReadByte();
    if (!next) break;
    recognised |= Feed(*next);
  }
  return recognised;
}
