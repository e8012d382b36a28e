#pragma once
// The host's receiver on the controller line: turns the incoming byte
// stream, split anywhere and with noise between messages, into three
// events: a reply frame addressed to the host, an ACK, a NAK.
//
// States:
//   0 idle          EOT -> 1; ACK -> 11 + OnACK; NAK -> 12 + OnNAK; else stay
//   1, 2            header bytes 1 and 2
//   3, 4            the header bytes again; a mismatch drops the frame
//   5, 6            data length, low then high byte
//   7               STX, else drop
//   8               data: stored and summed; the 2000th stored byte drops
//   9               ETX, else drop
//   10              checksum; a frame with both header bytes 0 is delivered
//                   (state 13 + OnReply), any other is dropped
//   11, 12, 13      last item was ACK, NAK, reply; otherwise as idle
// Dropping returns to idle and consumes the byte: a byte that breaks a
// frame, EOT included, is not looked at again.
#include <array>
#include <cstdint>
#include <functional>

#include "comms/Frame.h"

class TSerialPort;

class TMMPProtocol {
 public:
  using TNotifyEvent = std::function<void(TMMPProtocol& sender)>;

  TMMPProtocol() = default;
  TMMPProtocol(const TMMPProtocol&) = delete;
  TMMPProtocol& operator=(const TMMPProtocol&) = delete;

  // Feeds c, then drains every byte waiting on Comms while it is assigned and
  // open. Events fire from inside, one per recognised item, in the order of
  // arrival. Returns true when at least one item was recognised.
  bool ProcessChar(uint8_t c);

  // Stored only; nothing in the receiver reads them.
  uint16_t Priority = 0;
  uint8_t FamilyCode = qvframe::kControllerFamily;
  uint16_t Delay = 0;
  // The port further bytes are read from; not owned.
  TSerialPort* Comms = nullptr;

  TNotifyEvent OnReply;
  TNotifyEvent OnACK;
  TNotifyEvent OnNAK;

  // The current or last frame, for the reply handler. Bytes beyond
  // ReplyLength are left over from earlier frames.
  const std::array<uint8_t, qvframe::kReceiveBufferSize>& ReplyData() const { return ReplyData_; }
  bool ChecksumOK() const { return ChecksumOK_; }
  uint16_t ReplyLength() const { return ReplyLength_; }

  uint8_t State() const { return State_; }
  uint16_t Remaining() const { return Remaining_; }
  uint16_t DataCount() const { return DataCount_; }
  uint8_t RunningChecksum() const { return RunningChecksum_; }
  uint8_t Header1() const { return Header1_; }
  uint8_t Header2() const { return Header2_; }

 private:
  // Returns true when b completed an ACK, a NAK or a delivered reply.
  bool Feed(uint8_t b);
  bool Fire(const TNotifyEvent& event);

  uint16_t Remaining_ = 0;
  uint8_t RunningChecksum_ = 0;
  uint16_t DataCount_ = 0;
  std::array<uint8_t, qvframe::kReceiveBufferSize> ReplyData_{};
  uint8_t State_ = 0;
  bool ChecksumOK_ = false;
  uint16_t ReplyLength_ = 0;
  uint8_t Header1_ = 0;
  uint8_t Header2_ = 0;
};
