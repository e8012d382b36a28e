#pragma once
// The operation sequencer: runs one communications operation against the
// controllers chosen in the communications window, one frame at a time.
// It sends a frame, waits for its answer (ACK, NAK or a reply frame) or its
// time-out, sends it again up to three times in all, then goes on to the
// controller's next frame, the next chosen controller, or the end; on the
// way it clears the pending-update flags and masks of what a controller has
// accepted.
//
// No Qt and no thread: the owner calls Tick every 100 ms (the window's
// timer, or a test's loop) and lets the port deliver received bytes; every
// event runs on the owner's thread, one at a time. The window (comms/gui)
// shows the grid, the buttons and the outcome from the state kept here.
//
// Operations (codes as the main window passes them):
//   1 configuration      'C' -> ACK                        "Cfg Required" cleared
//   2 full update        operations 6, 1, 4, 3, 5, 1.5 s apart, one result
//   3 access parameters  8 x 'S' per pending parameter     its bit cleared
//   4 holders            ['L', "W2"], 'T' per pending row   flag and bits cleared
//   5 holidays           12 x 'H' from the current month   "Holidays Required" cleared
//   6 date and time      'I' -> ACK                        "DateTime Required" cleared
//   7 read configuration 'c' -> 'C', 'v' -> 'V'            row stored
//   8 transactions       'a' -> 'A'; while they differ 'x' -> 'X', 'a' -> 'A'
//   9 controller clock   'i' -> 'I', first chosen controller only
//  10 memory download    4096 x ('m' -> 'M') into an image file
//  11 memory upload      'L', "W1", 4096 'M', "W0"
//
// Anything the line delivers is untrusted: an answer nobody waits for is
// ignored, a reply that is short, damaged or of the wrong kind costs a try
// or fails that controller, and no row is written from it.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "comms/ControllerCommands.h"
#include "comms/MMPProtocol.h"
#include "comms/MemoryImage.h"
#include "comms/SerialPort.h"
#include "comms/SiteData.h"

namespace qvcomms {
inline constexpr int kTickMs = 100;
inline constexpr int kTries = 3;
inline constexpr int kFullUpdatePauseMs = 1500;

inline constexpr int kOpUploadConfig = 1;
inline constexpr int kOpUploadAll = 2;
inline constexpr int kOpUploadAccessParameters = 3;
inline constexpr int kOpUploadHolders = 4;
inline constexpr int kOpUploadHolidays = 5;
inline constexpr int kOpUploadDateTime = 6;
inline constexpr int kOpDownloadConfig = 7;
inline constexpr int kOpDownloadTransactions = 8;
inline constexpr int kOpReadClock = 9;
inline constexpr int kOpDownloadMemory = 10;
inline constexpr int kOpUploadMemory = 11;
}  // namespace qvcomms

// One row of the controllers grid (row r + 1 is controller r).
struct TControllerGridRow {
  std::string Controller;  // "DeviceID" as text
  std::string UpdateDue;   // what the controller needs; empty: nothing
  std::string ToDo;        // "Y" or "N" once started
  std::string Busy;        // "0" to "7" while served
  std::string PassFail;    // "P" or "F"
  std::string Active;      // "Y" or empty
};

// Counters over the whole session (they are never reset).
struct TCommsStatistics {
  int32_t ChecksumErrors = 0;
  int32_t TimeoutErrors = 0;
  int32_t TriesLeft = 0;
  int32_t BytesSent = 0;
  int32_t BytesReceived = 0;
};

class TCommsSequencer {
 public:
  TCommsSequencer(TSerialPort& port, TCommsSiteData& data);
  ~TCommsSequencer();
  TCommsSequencer(const TCommsSequencer&) = delete;
  TCommsSequencer& operator=(const TCommsSequencer&) = delete;

  // --- What the window and the main window set -----------------------------
  int Operation = 0;              // 1 to 11; 0 after a cancel
  bool AllControllers = false;    // "All"; false: "Current"
  int SelectedController = 0;     // the grid's selected controller, for "Current"
  bool UpdateAll = false;         // full update of everything (operation 2)
  std::string FilePrefix;         // operation 10: name prefix; 11: the image file
  int PortNumber = 0;             // for the port status text

  // The date and time page, read when an 'I' frame is built.
  std::function<TDateTimeSettings()> DateTimeSource;
  // Today's date (holidays start with its month); the platform clock when unset.
  std::function<TCalendarDate()> Today;
  // Asked before a full update of everything on all controllers; no
  // answer or false stops the start.
  std::function<bool()> ConfirmUpdateAll;
  // The clock of operation 9, for the main window's date and time page.
  std::function<void(const TControllerClock& clock, const std::string& timeText)> OnClockRead;
  // The operation has ended (not at the pauses of a full update).
  std::function<void(bool anyError)> OnFinished;
  // Grid, statistics or port status changed.
  std::function<void()> OnChanged;

  // --- Steps -------------------------------------------------------------
  // Prepares the grid for Operation (the window is shown, or a silent
  // operation is about to start). A silent transaction download serves
  // every active controller, whatever row the grid has selected.
  void Activate(bool silent = false);
  // Refills the update column for a full update after UpdateAll changed.
  void RefillUpdateColumn();

  enum class TStartResult {
    Started,      // a frame is out; Busy
    Finished,     // nothing to do: finished at once
    PortClosed,   // the port is not open: nothing sent
    NotConfirmed  // the operator did not confirm a full update of everything
  };
  // The Start button. Throws EMemoryImageError (nothing sent, not busy) when
  // a memory operation's file cannot be made or is no image.
  TStartResult Start();
  // A silent operation for the automatic downloads: does nothing (false)
  // while an operation runs or the port is closed.
  bool RunSilent(int operation);
  // Stops at once: nothing more is sent.
  void Cancel();
  // The port opened or closed. Closed under a running operation (the
  // device went away, the program closed it): every controller still to be
  // served fails, and the operation ends now rather than wait out the
  // time-outs of a line that cannot answer.
  void PortStateChanged();
  // The 100 ms timer: time-outs, busy indicator, full-update pause.
  void Tick();

  // --- State ---------------------------------------------------------------
  bool Busy() const { return Busy_; }
  bool TimerRunning() const { return TimerOn_; }
  bool ResultShown() const { return ResultShown_; }
  bool AnyError() const { return AnyError_; }
  bool Started() const { return StartedColumns_; }
  int CurrentController() const { return Current_; }
  int FullUpdateStep() const { return FullUpdateStep_; }
  int ActiveMask() const { return ActiveMask_; }
  const std::array<TControllerGridRow, kCommsControllerCount>& Rows() const { return Rows_; }
  // Language constants of the banner's description and the update column's
  // header for the current operation (empty: column hidden).
  const std::string& DescriptionConstant() const { return Description_; }
  const std::string& UpdateHeaderConstant() const { return UpdateHeader_; }
  // Memory operations: the address reached and the memory size (-1 after
  // the window closed: no progress bar).
  int ProgressPosition() const { return Progress_; }
  int MemorySize() const { return MemorySize_; }
  void WindowClosed();

  const TCommsStatistics& Statistics() const { return Stats_; }
  // The statistics as the main window's hint shows them.
  std::string StatisticsHint() const;
  const std::string& PortStatus() const { return PortStatus_; }
  // The last failure that was not the line's (a table or a file), if any.
  const std::string& LastError() const { return LastError_; }
  // After a run with errors: which controllers did not answer, which failed
  // otherwise, and what else went wrong; one sentence a line. Empty when
  // nothing failed.
  std::string FailureSummary() const;

  TMMPProtocol& Protocol() { return Protocol_; }

 private:
  // Answers.
  void HandleAck();
  void HandleNak();
  void HandleReply();
  void NakPath();
  void TimeOut();
  bool Awaiting() const { return Busy_ && Countdown_ > 0; }

  // Sequencing.
  void NextFlaggedController();
  void SendFrame(bool newFrame);
  void NextCommsStep();
  // Next chosen controller; builds its first frame and sends it, or ends.
  void NextControllerAndSend();
  // The first frame of the operation for the current controller; false
  // when there is none.
  bool BuildFirstFrame();
  // The current controller yields no first frame: marks it; true when the
  // operation has ended.
  bool NothingForController();
  void MarkControllerPass();
  void MarkControllerFail();
  void ClearControllerFlag(bool TControllerRow::*flag);
  void PurgeClearedHolders();
  void FinishComms();
  void NextFullUpdateStep();
  void MarkAllForFullUpdate();
  void Fail(const std::exception& e);
  void Changed();
  // "COM<n> OPEN", or CLOSED when the port went away.
  std::string IdlePortStatus() const;

  // Builders: set Frame_ and FrameReady_.
  void SetFrame(const std::string& data);
  bool NoFrame();
  bool BuildConfigFrame();
  bool BuildDateTimeFrame();
  bool BuildHolidaysFrame(int k);
  bool BuildAccessParameterFrame(bool restart);
  bool BuildHolderFrame();
  bool BuildRequest(char letter);
  bool BuildTransactionAck();
  bool BuildMemoryReadRequest();
  bool BuildMemoryWriteFrame();
  bool CreateImageFile();

  TSerialPort& Port_;
  TCommsSiteData& Data_;
  TMMPProtocol Protocol_;

  std::array<TControllerGridRow, kCommsControllerCount> Rows_;
  std::string Description_, UpdateHeader_;
  bool Silent_ = false;
  bool Busy_ = false;
  bool TimerOn_ = false;
  bool ResultShown_ = false;
  bool StartedColumns_ = false;
  bool AnyError_ = false;
  // Controllers whose failure in this run was silence on the line.
  int32_t NoAnswer_ = 0;
  // A failure of this run that was neither a controller's nor the line's.
  std::string RunError_;
  bool CurrentFailed_ = false;
  // A row of the current controller could not be sent (and keeps its bit):
  // the controller ends with "F" although the rest went out.
  bool CurrentSkipped_ = false;
  int Current_ = -1;
  int ActiveMask_ = 0;
  std::string Frame_;
  bool FrameReady_ = false;
  int FrameTimeout_ = kReplyTimeoutMs;
  int Countdown_ = 0;
  int FullUpdateStep_ = -1;
  // Controllers that passed or failed any step of the running full update.
  int32_t FullUpdatePassed_ = 0, FullUpdateFailed_ = 0;
  int PauseTicks_ = 0;
  int Step_ = 0;
  int MemoryPosition_ = 0;
  TTransactionCounters Counters_;
  // The second counter sent in the last 'x'.
  uint16_t Fetching_ = 0;
  // Per controller: a transaction asked for with 'x' that may have left the
  // controller but is not stored (its answer was lost, the line closed, the
  // table refused the row). Kept across operations, so that the next
  // download asks for it again: a controller answers a transaction already
  // fetched unchanged.
  std::array<std::optional<uint16_t>, kCommsControllerCount> Unstored_{};
  int Progress_ = 0;
  int MemorySize_ = -1;
  TCalendarDate Today_;

  // Table walks: a snapshot of the rows taken when the walk starts; each
  // write reads the row afresh by its key.
  std::vector<TAccessParameterRow> ApRows_;
  size_t ApIndex_ = 0;
  int ApDay_ = 0;
  std::vector<THolderRow> HolderRows_;
  size_t HolderIndex_ = 0;
  bool HolderWalkOpened_ = false;

  TMemoryImageWriter ImageOut_;
  std::vector<uint8_t> ImageIn_;

  TCommsStatistics Stats_;
  std::string PortStatus_;
  std::string LastError_;
};
