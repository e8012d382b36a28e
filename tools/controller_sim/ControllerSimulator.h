#pragma once
// What the simulated controllers do with the bytes the host sends: the
// controller side of the line for addresses 0 to 15, with their memory of
// configuration, clock, holidays, access parameters, holders, transactions
// and the 32 KiB image, and switches that make an address misbehave.
//
// This class does no I/O and keeps no time of its own: the process around
// it (SimulatorMain.cpp) feeds it bytes with the time they came and sends
// its answers when they fall due. Tests drive it the same way.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "comms/ControllerMessages.h"
#include "tools/controller_sim/Json.h"

// How an address can be told to misbehave. A fault applies to the frames
// for its address (-1: any) whose command matches (the letter, "W0" to "W2"
// for the write commands, empty: any), the next Count times (-1: always).
enum class TFaultKind {
  Silence,      // the command is not heard: no answer, nothing changes
  Nak,          // NAK in place of the answer, nothing changes
  BadChecksum,  // the reply frame goes out with a wrong checksum
  Late,         // the answer goes out DelayMs late
  WrongLetter,  // the reply carries Letter; an ACK becomes a frame of Letter alone
  ShortReply,   // the reply frame carries only its first Length data bytes
  BadDate,      // 'I' and 'X' replies carry a month that is not BCD
  StrayBytes,   // Bytes go out in front of the answer
};

struct TSimulatorFault {
  int Address = -1;
  std::string Command;
  TFaultKind Kind = TFaultKind::Silence;
  int Count = -1;
  // Matching frames let through untouched before the fault starts.
  int After = 0;
  int DelayMs = 0;
  char Letter = '?';
  int Length = -1;  // -1: one byte less than the reply has
  std::string Bytes = std::string("\xFF\x7E\x00", 3);
};

struct TSimulatedController {
  bool Present = true;
  std::array<char, 3> Version{'1', '0', '0'};
  uint16_t MemorySize = kMemorySize;
  TControllerConfig Config;
  // The clock: a date-time set at a moment of the simulator's time, running
  // on from there unless frozen.
  int64_t ClockSecondsAtSet = 0;  // seconds since 1 January 2000 00:00:00
  int64_t ClockSetAtMs = 0;
  bool ClockRunning = true;
  TDateTimeCommand Daylight;  // the daylight-saving part of the last 'I'
  std::array<uint32_t, 12> Holidays{};
  std::map<int, TAccessParameterDay> AccessDays;  // by slot
  std::map<int, THolderRecord> Holders;           // by slot
  // Transactions: Events end just before the First counter; Second is the
  // next one the host fetches.
  uint16_t First = 0;
  uint16_t Second = 0;
  std::deque<TTransactionRecord> Events;
  std::vector<uint8_t> Memory = std::vector<uint8_t>(kMemorySize, 0);
  // 'L' unlocks one "W2" or "W1"; "W1" opens memory for 'M' until "W0".
  bool Unlocked = false;
  bool WriteOpen = false;
  std::map<std::string, int> Received;  // frames taken, by command
};

// One piece of output and the simulator time (ms) at which it is due.
struct TSimulatorOutput {
  int64_t DueMs = 0;
  std::string Bytes;
};

class TControllerSimulator {
 public:
  // Every clock starts at startClock (seconds since 1 January 2000) at
  // simulator time 0, and runs on from there.
  explicit TControllerSimulator(int64_t startClock = 0);

  // Takes bytes from the line that arrived at nowMs; returns the answers
  // they cause, in order.
  std::vector<TSimulatorOutput> Receive(std::string_view bytes, int64_t nowMs);
  // A frame whose bytes stop coming for this long was cut off; it is
  // dropped so that the next frame is read on its own.
  static constexpr int64_t kFrameGapMs = 100;
  // Call while the line is quiet; drops a cut-off frame once kFrameGapMs
  // have passed since its last byte.
  void Idle(int64_t nowMs);
  bool HasPartialFrame() const { return !Pending_.empty(); }

  TSimulatedController& Controller(int address) { return Controllers_.at(address); }
  std::vector<TSimulatorFault>& Faults() { return Faults_; }

  // The whole state as JSON, and back. Controllers the state does not list
  // are absent. Load throws EJsonError naming what is wrong and then leaves
  // the state as it was.
  TJson Dump(int64_t nowMs) const;
  void Load(const TJson& state, int64_t nowMs);
  static std::vector<TSimulatorFault> LoadFaults(const TJson& faults);
  // Seconds since 1 January 2000 for a clock, and the clock of such a count.
  static int64_t SecondsOf(const TControllerClock& clock);
  static TControllerClock ClockAt(int64_t seconds);

  // The controller's clock as the 'i' reply gives it.
  TControllerClock ClockOf(int address, int64_t nowMs) const;

  // One line per event (frames taken and refused, noise dropped).
  std::function<void(const std::string&)> Log;

 private:
  std::vector<TSimulatorOutput> HandleFrame(int address, const std::string& data, bool checksumOK,
                                            int64_t nowMs);
  // The answer to a command: ACK, NAK or reply data (nothing: silence).
  struct TAnswer {
    enum { None, Ack, Nak, Reply } Kind = None;
    std::string Data;
  };
  TAnswer Execute(TSimulatedController& c, const std::string& command, const std::string& data,
                  int64_t nowMs);
  void Note(const std::string& line) const {
    if (Log) Log(line);
  }

  std::array<TSimulatedController, 16> Controllers_;
  std::vector<TSimulatorFault> Faults_;
  int64_t StartClock_ = 0;
  std::string Pending_;  // bytes of a frame not yet complete
  int64_t LastByteMs_ = 0;
};
