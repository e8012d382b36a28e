#pragma once
// The host end of a controller line for tests: a tty port with the
// receiver wired as the communications window wires it, and a plain
// send-and-wait-for-the-answer exchange.
#include <chrono>
#include <string>
#include <vector>

#include "comms/Frame.h"
#include "comms/MMPProtocol.h"
#include "comms/PosixSerialPort.h"
#include "tests/support/ByteText.h"

class THostLine {
 public:
  explicit THostLine(const std::string& device) {
    protocol.Comms = &port;
    protocol.OnReply = [this](TMMPProtocol& p) {
      LastReply.assign(p.ReplyData().begin(), p.ReplyData().begin() + p.ReplyLength());
      Answers.push_back("reply " + Hex(LastReply) + (p.ChecksumOK() ? "" : " bad"));
    };
    protocol.OnACK = [this](TMMPProtocol&) { Answers.push_back("ACK"); };
    protocol.OnNAK = [this](TMMPProtocol&) { Answers.push_back("NAK"); };
    port.OnDataAvailable = [this] {
      ++Deliveries;
      if (std::optional<uint8_t> b = port.ReadByte()) protocol.ProcessChar(*b);
    };
    port.Open(device);
  }

  // Sends the bytes as they stand and waits for the first answer: "ACK",
  // "NAK", "reply <hex>" (" bad" added for a wrong checksum), or "" when
  // none comes within timeoutMs.
  std::string SendRaw(const std::string& bytes, int timeoutMs = 2000) {
    Answers.clear();
    port.DiscardInput();
    port.Send(bytes);
    return WaitAnswer(timeoutMs);
  }
  std::string Exchange(int address, const std::string& data, int timeoutMs = 2000) {
    return SendRaw(BuildCommandFrame(address, data), timeoutMs);
  }

  std::string WaitAnswer(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Answers.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      port.Poll(static_cast<int>(left.count()));
    }
    std::string first = Answers.front();
    Answers.erase(Answers.begin());
    return first;
  }

  TPosixSerialPort port;
  TMMPProtocol protocol;
  std::vector<std::string> Answers;
  std::string LastReply;  // data of the last reply frame
  int Deliveries = 0;
};
