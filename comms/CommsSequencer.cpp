/*
 * Runs one operation at a time over a serial line, serving the chosen controllers one after
 * another with a single frame outstanding. Activate fills the grid and Start flags the rows and
 * sends the first frame; from then on ACK, NAK and reply callbacks, or a time-out counted down by
 * Tick, lead to a repeat of the frame or to NextCommsStep, which sends the next frame or moves to
 * the next controller. FinishComms ends the run. A full update nests five runs, with a pause
 * between them that Tick counts. Current_, Step_ and Countdown_ carry the state between events.
 */
#include "comms/CommsSequencer.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "comms/CommsTexts.h"
#include "platform/Clock.h"
#include "platform/Language.h"

using namespace qvcomms;

namespace {
// Bit n of a mask stands for controller n, so controller 4 is 0x10.
int32_t Bit(int controller) { return int32_t{1} << controller; }
// Clearing a bit also drops every bit above 15: a damaged mask heals.
int32_t WithoutBit(int32_t mask, int controller) { return mask & (Bit(controller) ^ 0xFFFF); }

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

TCalendarDate PlatformToday() {
  // Days since 30 December 1899 in local time, as the platform clock gives.
  double days = std::floor(TodayDate());
  // 25569 is the day number of 1 January 1970. The local date is treated as midnight UTC and read
  // back with gmtime_r, so no time zone can shift it: 25570 gives 86400 s, which is 2 January
  // 1970.
  time_t t = static_cast<time_t>((days - 25569.0) * 86400.0);
  tm utc{};
  gmtime_r(&t, &utc);
  return {utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday};
}

// Only the end of the cell is compared, which is enough because the callers add items of one kind
// in succession: "A, B" given "B" again stays as it is.
void AppendItem(std::string& cell, const std::string& item) {
  if (!cell.empty()) {
    if (cell.size() >= item.size() && cell.compare(cell.size() - item.size(), item.size(), item) == 0)
      return;
    cell += ", ";
  }
  cell += item;
}
}  // namespace

TCommsSequencer::TCommsSequencer(TSerialPort& port, TCommsSiteData& data) : Port_(port), Data_(data) {
  RegisterCommsTexts();
  Protocol_.Comms = &Port_;
  Protocol_.OnACK = [this](TMMPProtocol&) { HandleAck(); };
  Protocol_.OnNAK = [this](TMMPProtocol&) { HandleNak(); };
  Protocol_.OnReply = [this](TMMPProtocol&) { HandleReply(); };
  Port_.OnDataAvailable = [this] {
    // One byte is taken per notification; a read that yields nothing is passed over.
    if (std::optional<uint8_t> b = Port_.ReadByte()) Protocol_.ProcessChar(*b);
  };
}

// The callback holds this object's address, so it must go before the object does, or the next byte
// would call into freed memory.
TCommsSequencer::~TCommsSequencer() { Port_.OnDataAvailable = nullptr; }

void TCommsSequencer::Changed() {
  if (OnChanged) OnChanged();
}

// ---------------------------------------------------------------------------
// Preparing the grid

void TCommsSequencer::Activate(bool silent) {
  Silent_ = silent;
  ResultShown_ = false;
  StartedColumns_ = false;
  // NextFullUpdateStep calls this method too, and has to set its step number again afterwards.
  FullUpdateStep_ = -1;
  TimerOn_ = true;
  for (TControllerGridRow& row : Rows_) row = TControllerGridRow{};
  for (int n = 0; n < kCommsControllerCount; ++n) Rows_[n].Controller = std::to_string(n);

  // The mask of active controllers is kept for the whole run: MarkAllForFullUpdate adds it to the
  // tables and PurgeClearedHolders tests against it.
  ActiveMask_ = 0;
  std::vector<TControllerRow> controllers = Data_.Controllers();
  for (const TControllerRow& c : controllers) {
    // DeviceID is used as an index into the grid, so a row outside its range is left out here and
    // in the lambdas below.
    if (c.DeviceID < 0 || c.DeviceID >= kCommsControllerCount) continue;
    if (c.Active) ActiveMask_ |= Bit(c.DeviceID);
    Rows_[c.DeviceID].Active = c.Active ? "Y" : "";
  }
  const std::string yes = LangText("sYes");
  auto markControllers = [&](auto due) {
    for (const TControllerRow& c : controllers)
      if (c.DeviceID >= 0 && c.DeviceID < kCommsControllerCount && due(c)) Rows_[c.DeviceID].UpdateDue = yes;
  };
  auto markMask = [&](int32_t mask) {
    for (int n = 0; n < kCommsControllerCount; ++n)
      if (mask & Bit(n)) Rows_[n].UpdateDue = yes;
  };
  // Indexed by the operation number, so the order of the texts must follow the numbers.
  static const char* kDescriptions[] = {"",
                                        "sUploadControllers",
                                        "sUploadAll",
                                        "sUploadAccessParameters",
                                        "sUploadHolders",
                                        "sUploadHolidays",
                                        "sUploadDateTime",
                                        "sDownloadControllers",
                                        "sDownloadTransactions",
                                        "sReadControllerTime",
                                        "sDownloadMemory",
                                        "sUploadMemory"};
  // Every operation says what it does: a text left from the one before
  // would tell the operator the wrong thing.
  Description_ = Operation >= 1 && Operation <= 11 ? kDescriptions[Operation] : "";
  switch (Operation) {
    case kOpUploadConfig:
      UpdateHeader_ = "sControllersUpdateDue";
      markControllers([](const TControllerRow& c) { return c.CfgRequired; });
      break;
    case kOpUploadAll:
      UpdateHeader_ = "sMultipleUpdateDue";
      RefillUpdateColumn();
      break;
    case kOpUploadAccessParameters:
      UpdateHeader_ = "sAccessParameterUpdateDue";
      // Keys outside 1 to 8 are never sent by BuildAccessParameterFrame, so they must not make a
      // controller look due.
      for (const TAccessParameterRow& ap : Data_.AccessParameters())
        if (ap.Key >= 1 && ap.Key <= 8) markMask(ap.Controllers);
      break;
    case kOpUploadHolders:
      UpdateHeader_ = "sHoldersUpdateDue";
      // A controller is due when its whole holder list is to be erased first or when at least one
      // holder still carries its bit.
      markControllers([](const TControllerRow& c) { return c.DeleteHolders; });
      for (const THolderRow& h : Data_.Holders()) markMask(h.Controllers);
      break;
    case kOpUploadHolidays:
      UpdateHeader_ = "sHolidaysUpdateDue";
      markControllers([](const TControllerRow& c) { return c.HolidaysRequired; });
      break;
    case kOpUploadDateTime:
      UpdateHeader_ = "sTimeDateUpdateDue";
      markControllers([](const TControllerRow& c) { return c.DateTimeRequired; });
      break;
    case kOpDownloadTransactions:
      UpdateHeader_ = "sUpdateDue";
      // There is no pending flag for transactions: whether there are some is known only after
      // asking, so each active controller is due.
      markControllers([](const TControllerRow& c) { return c.Active; });
      if (Silent_) AllControllers = true;
      break;
    case kOpReadClock:
      UpdateHeader_ = "sUpdateDue";
      // The selection does not matter here. The first active controller with TimeMaster set is
      // asked, and NextCommsStep ends the run after it.
      markControllers([](const TControllerRow& c) { return c.Active && c.TimeMaster; });
      AllControllers = true;
      break;
    default:
      UpdateHeader_.clear();  // operations 7, 10, 11: the column is hidden
      break;
  }
  Changed();
}

void TCommsSequencer::RefillUpdateColumn() {
  // With everything to be sent, the tables do not matter and each row lists all five kinds, active
  // or not.
  if (UpdateAll) {
    std::string all = LangText("sCfg") + ", " + LangText("sHolidays") + ", " + LangText("sTimeDate") +
                      ", " + LangText("sAPs") + ", " + LangText("sHolders");
    for (TControllerGridRow& row : Rows_) row.UpdateDue = all;
    Changed();
    return;
  }
  for (TControllerGridRow& row : Rows_) row.UpdateDue.clear();
  for (const TControllerRow& c : Data_.Controllers()) {
    if (c.DeviceID < 0 || c.DeviceID >= kCommsControllerCount) continue;
    if (c.CfgRequired) AppendItem(Rows_[c.DeviceID].UpdateDue, LangText("sCfg"));
    if (c.HolidaysRequired) AppendItem(Rows_[c.DeviceID].UpdateDue, LangText("sHolidays"));
  }
  // All access parameters are gone through before the holders, so equal items follow each other
  // and AppendItem keeps one of each per row.
  const std::string aps = LangText("sAPs"), holders = LangText("sHolders");
  for (const TAccessParameterRow& ap : Data_.AccessParameters())
    for (int n = 0; n < kCommsControllerCount; ++n)
      if (ap.Controllers & Bit(n)) AppendItem(Rows_[n].UpdateDue, aps);
  for (const THolderRow& h : Data_.Holders())
    for (int n = 0; n < kCommsControllerCount; ++n)
      if (h.Controllers & Bit(n)) AppendItem(Rows_[n].UpdateDue, holders);
  Changed();
}

// ---------------------------------------------------------------------------
// Start, silent start, cancel, timer

TCommsSequencer::TStartResult TCommsSequencer::Start() {
  if (!Port_.IsOpen()) return TStartResult::PortClosed;
  // Start also runs for each step inside a full update. The error state must then add up over the
  // steps, so it is reset only for a run of its own.
  if (FullUpdateStep_ == -1) {
    AnyError_ = false;
    NoAnswer_ = 0;
    RunError_.clear();
  }
  CurrentFailed_ = false;
  CurrentSkipped_ = false;
  // The question comes before any table is changed or frame sent. A callback that is not set
  // counts as a refusal.
  if (UpdateAll && AllControllers && Operation == kOpUploadAll && FullUpdateStep_ == -1 &&
      !(ConfirmUpdateAll && ConfirmUpdateAll()))
    return TStartResult::NotConfirmed;

  // Memory files are checked before anything is sent.
  if (Operation == kOpUploadMemory) ImageIn_ = ReadMemoryImage(FilePrefix);

  StartedColumns_ = true;
  int selectable = -1;
  for (int n = 0; n < kCommsControllerCount; ++n) {
    TControllerGridRow& row = Rows_[n];
    row.Busy.clear();
    row.PassFail.clear();
    bool active = row.Active == "Y";
    // Downloading the configuration needs neither an active controller nor a due one, memory
    // transfers need an active one, and the rest need both.
    bool qualifies = (active && !row.UpdateDue.empty()) || Operation == kOpDownloadConfig ||
                     (active && (Operation == kOpDownloadMemory || Operation == kOpUploadMemory));
    bool chosen = AllControllers || n == SelectedController;
    row.ToDo = qualifies && chosen ? "Y" : "N";
    if (row.ToDo == "Y" && selectable < 0) selectable = n;
  }
  // NextFlaggedController steps forward before it looks, so starting at -1 makes controller 0 the
  // first candidate.
  Current_ = -1;
  NextFlaggedController();
  // Nobody is flagged. Inside a full update FinishComms sets Busy_ again for the pause, which is
  // why the result depends on it.
  if (Current_ > 15) {
    FinishComms();
    return Busy_ ? TStartResult::Started : TStartResult::Finished;
  }

  Busy_ = true;
  TimerOn_ = true;
  Step_ = 1;
  try {
    switch (Operation) {
      case kOpUploadAll:
        // The nested step sends its own first frame.
        NextFullUpdateStep();
        Changed();
        return Busy_ ? TStartResult::Started : TStartResult::Finished;
      case kOpDownloadMemory:
        MemorySize_ = kMemorySize;
        MemoryPosition_ = 0;
        Progress_ = 0;
        break;
      case kOpUploadMemory:
        MemorySize_ = kMemorySize;
        MemoryPosition_ = 0;
        Progress_ = 0;
        Step_ = 0;
        break;
      case kOpUploadHolidays:
        // The date is fixed once per start, so the twelve monthly frames of all controllers agree
        // even when midnight passes during the run.
        Today_ = Today ? Today() : PlatformToday();
        break;
      default:
        break;
    }
    // Set again by BuildHolderFrame once a controller's holders are gone through; until then
    // nothing may be purged.
    HolderWalkOpened_ = false;
    if (Operation == kOpDownloadMemory) {
      // The first file must be there before the first request; a file
      // that cannot be made stops the start with nothing sent.
      try {
        ImageOut_.Create(MemoryImageFileName(FilePrefix, Current_));
      } catch (...) {
        Busy_ = false;
        throw;
      }
    }
    // Without a frame the first controller gets its mark from NothingForController, and the search
    // goes on unless that call has already ended the run.
    if (BuildFirstFrame()) SendFrame(true);
    else if (!NothingForController()) NextControllerAndSend();
  } catch (const EMemoryImageError&) {
    // Image errors are left to the caller to show; other standard exceptions turn into a failed
    // run through Fail.
    throw;
  } catch (const std::exception& e) {
    Fail(e);
  }
  Changed();
  return Busy_ ? TStartResult::Started : TStartResult::Finished;
}

bool TCommsSequencer::RunSilent(int operation) {
  // A silent run never displaces one in progress, since both would share the line and the same
  // state.
  if (Busy_ || !Port_.IsOpen()) return false;
  Operation = operation;
  TStartResult r;
  try {
    Activate(true);
    r = Start();
  } catch (const std::exception& e) {
    // Nobody watches a silent operation: the failure is kept, not shown.
    Silent_ = false;
    Busy_ = false;
    TimerOn_ = false;
    LastError_ = e.what();
    Data_.OperationEnded();
    return false;
  }
  Silent_ = false;
  // Finished counts as success as well: there was nothing to send, or the run has already ended.
  return r == TStartResult::Started || r == TStartResult::Finished;
}

// Ends the run at once without calling OnFinished. Marks already in the grid stay, and so do table
// flags already cleared for controllers that answered.
void TCommsSequencer::Cancel() {
  Busy_ = false;
  Port_.DiscardInput();
  Operation = 0;
  Countdown_ = 0;
  TimerOn_ = false;
  FullUpdateStep_ = -1;
  // A cancel may fall into the pause of a full update; a count left here would start the next step
  // later.
  PauseTicks_ = 0;
  FrameReady_ = false;
  ImageOut_.Close();
  Data_.OperationEnded();
  PortStatus_ = IdlePortStatus();
  Changed();
}

void TCommsSequencer::PortStateChanged() {
  // Unless a run loses its line, only the status text changes.
  if (!Busy_ || Port_.IsOpen()) {
    PortStatus_ = IdlePortStatus();
    Changed();
    return;
  }
  // No controller on a closed line can answer: the one being served and
  // those still to come fail now.
  RunError_ = LangText("sLineClosed");
  // Controllers that have passed keep their mark. The others are entered in NoAnswer_, so
  // FailureSummary lists them as silent and not as refusing.
  for (int n = std::max(Current_, 0); n < kCommsControllerCount; ++n) {
    TControllerGridRow& row = Rows_[n];
    if (row.ToDo != "Y" || row.PassFail == "P") continue;
    row.PassFail = "F";
    row.Busy.clear();
    NoAnswer_ |= Bit(n);
  }
  AnyError_ = true;
  CurrentFailed_ = true;
  // This must precede FinishComms, which would otherwise begin the pause before another step
  // instead of ending the run.
  FullUpdateStep_ = -1;
  PauseTicks_ = 0;
  FinishComms();
  Changed();
}

std::string TCommsSequencer::IdlePortStatus() const {
  return "COM" + std::to_string(PortNumber) + " " + Upper(LangText(Port_.IsOpen() ? "sOpen" : "sClosed"));
}

// Up to three lines: controllers that did not answer, controllers that failed otherwise, and the
// error that stopped the run. A failed controller appears in one list only, chosen by its bit in
// NoAnswer_.
std::string TCommsSequencer::FailureSummary() const {
  // "Controller 4 did not answer." / "Controllers 4, 7 did not answer."
  auto sentence = [](const std::vector<int>& controllers, const char* one, const char* many) {
    if (controllers.empty()) return std::string();
    std::string list;
    for (int n : controllers) list += (list.empty() ? "" : ", ") + std::to_string(n);
    std::string text = LangText(controllers.size() == 1 ? one : many);
    const size_t at = text.find("%s");
    // A text without the placeholder is used unchanged, so the numbers are then left out.
    if (at != std::string::npos) text.replace(at, 2, list);
    return text;
  };
  std::vector<int> silent, failed;
  for (int n = 0; n < kCommsControllerCount; ++n) {
    if (Rows_[n].PassFail != "F") continue;
    (NoAnswer_ & Bit(n) ? silent : failed).push_back(n);
  }
  std::string summary;
  for (const std::string& line : {sentence(silent, "sNoAnswerController", "sNoAnswerControllers"),
                                  sentence(failed, "sFailedController", "sFailedControllers"), RunError_})
    if (!line.empty()) summary += (summary.empty() ? "" : "\n") + line;
  return summary;
}

void TCommsSequencer::WindowClosed() {
  MemorySize_ = -1;
  Port_.DiscardInput();
}

void TCommsSequencer::Tick() {
  if (!TimerOn_) return;
  try {
    if (Countdown_ > 0) {
      // The count falls in whole ticks, so a time-out comes at the first tick that uses up the
      // remaining time.
      Countdown_ -= kTickMs;
      if (Countdown_ <= 0) {
        Countdown_ = 0;
        TimeOut();
      }
    }
    if (Busy_ && Current_ >= 0 && Current_ < kCommsControllerCount) {
      // This follows the time-out, which may have moved Current_, so the digit goes to the
      // controller being served now.
      std::string& cell = Rows_[Current_].Busy;
      // The cell counts 0 to 7 as a sign of life: an empty cell becomes "0", "3" becomes "4", and
      // "7" gives 8 % 8 and starts again at "0".
      int digit = cell.size() == 1 && cell[0] >= '0' && cell[0] <= '7' ? cell[0] - '0' + 1 : 0;
      cell = std::to_string(digit % 8);
    }
    // The last tick of the pause starts the next step; after the fifth, NextFullUpdateStep finds
    // number 5 and gives the overall result instead.
    if (PauseTicks_ > 0 && --PauseTicks_ == 0) {
      ++FullUpdateStep_;
      NextFullUpdateStep();
    }
  } catch (const std::exception& e) {
    Fail(e);
  }
  Changed();
}

// ---------------------------------------------------------------------------
// Answers

void TCommsSequencer::HandleAck() {
  if (!Awaiting()) return;  // a stray ACK touches nothing
  try {
    // The countdown is stopped before the next step because SendFrame starts it anew for the
    // following frame.
    Countdown_ = 0;
    ++Stats_.BytesReceived;
    NextCommsStep();
  } catch (const std::exception& e) {
    Fail(e);
  }
  Changed();
}

void TCommsSequencer::HandleNak() {
  if (!Awaiting()) return;
  try {
    NakPath();
  } catch (const std::exception& e) {
    Fail(e);
  }
  Changed();
}

// Repeats the same frame while tries are left. With 2 left, the first NAK sends it again and the
// second fails the controller, so a new frame is sent kTries times at most. Bad checksums and
// replies that do not decode end here as well and share the count with time-outs.
void TCommsSequencer::NakPath() {
  Countdown_ = 0;
  ++Stats_.BytesReceived;
  --Stats_.TriesLeft;
  if (Stats_.TriesLeft > 0) {
    SendFrame(false);
  } else {
    MarkControllerFail();
    NextCommsStep();
  }
}

void TCommsSequencer::TimeOut() {
  if (!Busy_) return;
  // Silence is taken as consent in these steps. For holders that is the write mode frame after the
  // prepare frame; in a memory upload it is everything after the prepare frame, as Step_ stays 2
  // for all blocks. A NAK still costs a try.
  bool optional = (Operation == kOpUploadHolders && Step_ == 2) ||
                  (Operation == kOpUploadMemory && (Step_ == 2 || Step_ == 3));
  if (optional) {
    NextCommsStep();
    return;
  }
  ++Stats_.TimeoutErrors;
  --Stats_.TriesLeft;
  if (Stats_.TriesLeft < 1) {
    // Recorded apart from the failure itself, so FailureSummary can tell a silent controller from
    // one that refused.
    if (Current_ >= 0 && Current_ < kCommsControllerCount) NoAnswer_ |= Bit(Current_);
    MarkControllerFail();
    NextCommsStep();
  } else {
    SendFrame(false);
  }
}

void TCommsSequencer::HandleReply() {
  if (!Awaiting()) return;  // a reply nobody asked for writes nothing
  try {
    std::string_view data(reinterpret_cast<const char*>(Protocol_.ReplyData().data()),
                          Protocol_.ReplyLength());
    if (!Protocol_.ChecksumOK()) {
      NakPath();
      ++Stats_.ChecksumErrors;
      --Stats_.BytesReceived;  // a corrupt frame adds nothing to the count
      Changed();
      return;
    }
    Countdown_ = 0;
    Stats_.BytesReceived += static_cast<int32_t>(data.size());
    // An empty reply gets letter 0, which matches none of the cases.
    const char letter = data.empty() ? 0 : data[0];
    // A reply of the right letter but too short for it, or that fails to
    // decode, takes the NAK path: it costs a try and writes nothing.
    switch (Operation) {
      case kOpDownloadConfig: {
        // The row is read just before it is changed and written back whole. Without a row for this
        // controller the reply is dropped, but the sequence goes on.
        std::optional<TControllerRow> row = Data_.FindController(Current_);
        if (Step_ == 1 && letter == 'C') {
          std::optional<TControllerConfig> config = DecodeConfig(data);
          if (!config) return NakPath();
          if (row && row->DeviceID == Current_) {
            StoreConfigReply(*config, *row);
            Data_.UpdateController(*row);
          }
        } else if (Step_ == 2 && letter == 'V') {
          std::optional<TVersionReply> version = DecodeVersionReply(data);
          if (!version) return NakPath();
          if (row && row->DeviceID == Current_) {
            StoreVersionReply(*version, *row);
            Data_.UpdateController(*row);
          }
        }
        // Any other letter is ignored.
        NextCommsStep();
        break;
      }
      case kOpDownloadTransactions:
        if (Step_ == 1 && letter == 'A') {
          std::optional<TTransactionCounters> counters = DecodeCountersReply(data);
          if (!counters) return NakPath();
          Counters_ = *counters;
        } else if (Step_ == 2 && letter == 'X') {
          if (data.size() < kTransactionReplyLength) return NakPath();
          std::optional<TTransactionRecord> record = DecodeTransactionReply(data);
          if (!record) {
            // Its date or time is none: the record is not stored, and the
            // controller (which has moved past it) shows the failure. Asking
            // for it again would only fail again.
            Unstored_[Current_].reset();
            MarkControllerFail();
          } else {
            std::optional<THolderRow> holder;
            // Only a card event has a slot to look up; for other events the transaction is built
            // without a holder.
            if (IsCardEvent(*record)) holder = Data_.FindHolder(record->Slot);
            Data_.AppendTransaction(TransactionFromReply(*record, Current_, holder));
            // The number is forgotten only after the row has been appended. If AppendTransaction
            // throws, it stays owed and a later run can ask for it again.
            Unstored_[Current_].reset();
          }
        } else {
          MarkControllerFail();
        }
        NextCommsStep();
        break;
      case kOpReadClock:
        if (letter == 'I') {
          if (data.size() < kClockReplyLength) return NakPath();
          std::optional<TControllerClock> clock = DecodeClockReply(data);
          if (!clock) {
            MarkControllerFail();
          } else {
            MarkControllerPass();
            if (OnClockRead) OnClockRead(*clock, ClockTimeText(*clock));
          }
        }
        NextCommsStep();
        break;
      case kOpDownloadMemory:
        if (letter == 'M') {
          std::optional<TMemoryBlock> block = DecodeMemoryReply(data);
          if (!block) return NakPath();
          // Caught here and not left to Fail, so that a file error costs this controller only and
          // the next one still gets its turn.
          try {
            ImageOut_.Append(*block);
          } catch (const std::exception& e) {
            LastError_ = e.what();
            MarkControllerFail();
          }
        } else {
          MarkControllerFail();
        }
        NextCommsStep();
        break;
      default:
        // Where an ACK is due, a reply is a refusal.
        Stats_.BytesReceived -= static_cast<int32_t>(data.size());
        NakPath();
        break;
    }
  } catch (const std::exception& e) {
    Fail(e);
  }
  Changed();
}

// ---------------------------------------------------------------------------
// Sequencing

void TCommsSequencer::NextFlaggedController() {
  do {
    ++Current_;
  } while (Current_ <= 15 && Rows_[Current_].ToDo != "Y");
  CurrentFailed_ = false;
  CurrentSkipped_ = false;
}

void TCommsSequencer::SendFrame(bool newFrame) {
  if (!FrameReady_) return;
  // Only a new frame gets a full set of tries; a repeat goes on with what is left.
  if (newFrame) Stats_.TriesLeft = kTries;
  Countdown_ = FrameTimeout_;
  // Input still waiting belongs to an earlier frame and must not be taken as the answer to this
  // one.
  Port_.DiscardInput();
  try {
    Port_.Send(Frame_);
  } catch (const ESerialPortError& e) {
    // The frame counts as sent and unanswered: the time-outs fail the
    // controller as for one that does not answer.
    LastError_ = e.what();
  }
  PortStatus_ = "COM" + std::to_string(PortNumber) + " " + Upper(LangText("sBusy"));
  // Repeats count as well, as does a frame whose sending failed.
  Stats_.BytesSent += static_cast<int32_t>(Frame_.size());
}

// Called once for each controller, so the steps and positions left by the one before are set back
// here. False means that there is nothing to send, for whatever reason.
bool TCommsSequencer::BuildFirstFrame() {
  switch (Operation) {
    case kOpUploadConfig: return BuildConfigFrame();
    case kOpUploadAccessParameters: return BuildAccessParameterFrame(true);
    case kOpUploadHolders: Step_ = 1; return BuildHolderFrame();
    case kOpUploadHolidays: Step_ = 1; return BuildHolidaysFrame(1);
    case kOpUploadDateTime: return BuildDateTimeFrame();
    case kOpDownloadConfig: Step_ = 1; return BuildRequest('c');
    case kOpDownloadTransactions: Step_ = 1; return BuildRequest('a');
    case kOpReadClock: return BuildRequest('i');
    case kOpDownloadMemory:
      MemoryPosition_ = 0;
      // Start has already made the file of the first controller. Those of later controllers are
      // made here, where a failure costs one controller and does not stop the run.
      if (!ImageOut_.IsOpen() && !CreateImageFile()) return false;
      return BuildMemoryReadRequest();
    case kOpUploadMemory: Step_ = 0; MemoryPosition_ = 0; return BuildMemoryWriteFrame();
    default: return NoFrame();
  }
}

bool TCommsSequencer::CreateImageFile() {
  try {
    ImageOut_.Create(MemoryImageFileName(FilePrefix, Current_));
    return true;
  } catch (const std::exception& e) {
    LastError_ = e.what();
    return false;
  }
}

// A loop and not a recursion: controllers without a frame are marked and passed over until one has
// something to send or none is left.
void TCommsSequencer::NextControllerAndSend() {
  for (;;) {
    NextFlaggedController();
    if (Current_ > 15) {
      // Holders can be removed only after the last controller has had its turn, as each turn may
      // clear one more bit.
      if (Operation == kOpUploadHolders) PurgeClearedHolders();
      if (Operation == kOpUploadMemory) ImageIn_.clear();
      FinishComms();
      return;
    }
    if (BuildFirstFrame()) {
      SendFrame(true);
      return;
    }
    if (NothingForController()) return;
  }
}

bool TCommsSequencer::NothingForController() {
  // For access parameters and holders no frame means nothing was pending;
  // elsewhere the frame could not be built (a time text that is no time, a
  // missing row, a file that cannot be made), which fails the controller
  // instead of passing it with nothing sent.
  if (Operation == kOpUploadHolders) {
    // A skipped entry was pending but could not be encoded, so the controller must not pass
    // although no frame was made.
    if (CurrentSkipped_) MarkControllerFail();
    else MarkControllerPass();
  } else if (Operation == kOpUploadAccessParameters) {
    if (CurrentSkipped_) MarkControllerFail();
  } else {
    MarkControllerFail();
    // Just one controller is asked for the clock, so its failure ends the run; true tells the
    // callers not to look for another.
    if (Operation == kOpReadClock) {
      FinishComms();
      return true;
    }
  }
  return false;
}

// Reached after an accepted frame, after silence in an optional step and after a final failure.
// CurrentFailed_ separates these cases, so it must be tested before a flag is cleared or a pass
// given; what was not accepted stays due for the next run.
void TCommsSequencer::NextCommsStep() {
  switch (Operation) {
    case kOpUploadConfig:
      if (!CurrentFailed_) {
        MarkControllerPass();
        ClearControllerFlag(&TControllerRow::CfgRequired);
      }
      NextControllerAndSend();
      return;
    case kOpUploadAccessParameters: {
      bool frame = false;
      if (!CurrentFailed_) {
        // A parameter goes out as eight frames, days 0 to 7, and loses this controller's bit only
        // after the last: day 7 accepted makes ApDay_ 8. A failure in between leaves the bit, and
        // the whole parameter is sent again another time.
        if (++ApDay_ == 8) {
          // The mask is read again because ApRows_ was filled at the start of this controller's
          // turn; writing back the old mask could undo a later change.
          const int key = ApRows_[ApIndex_].Key;
          for (const TAccessParameterRow& fresh : Data_.AccessParameters())
            if (fresh.Key == key)
              Data_.SetAccessParameterControllers(key, WithoutBit(fresh.Controllers, Current_));
          MarkControllerPass();
        }
        frame = BuildAccessParameterFrame(false);
        // The pass given after an earlier parameter is overwritten here if another one could not
        // be encoded.
        if (!frame && CurrentSkipped_) MarkControllerFail();
      }
      if (frame) {
        SendFrame(true);
        return;
      }
      NextControllerAndSend();
      return;
    }
    case kOpUploadHolders: {
      bool frame = false;
      // The holder the controller has just taken. Its mark is cleared once
      // the next frame is on its way: the table's read and write then run
      // while that frame crosses the line, not between the answer and it.
      std::optional<int> taken;
      if (!CurrentFailed_) {
        if (Step_ == 1) {
          Step_ = 2;
        } else if (Step_ == 2) {
          // This has to come before BuildHolderFrame, which looks at the flag again: while it is
          // set the same write mode frame would be built, and once it is cleared the holders
          // follow.
          ClearControllerFlag(&TControllerRow::DeleteHolders);
        } else if (HolderIndex_ < HolderRows_.size()) {
          // Noted now because BuildHolderFrame moves HolderIndex_ on to the next holder.
          taken = HolderRows_[HolderIndex_].Key;
        }
        frame = BuildHolderFrame();
        if (frame) SendFrame(true);
        if (taken) {
          if (std::optional<THolderRow> fresh = Data_.FindHolder(*taken))
            Data_.SetHolderControllers(*taken, WithoutBit(fresh->Controllers, Current_));
        }
        if (!frame) {
          if (CurrentSkipped_) MarkControllerFail();
          else MarkControllerPass();
        }
      }
      if (frame) return;
      NextControllerAndSend();
      return;
    }
    case kOpUploadHolidays:
      ++Step_;
      // Frame 1 came from BuildFirstFrame, so this sends frames 2 to 12. The twelfth answer raises
      // Step_ to 13, and only then is the flag cleared.
      if (!CurrentFailed_ && Step_ <= 12 && BuildHolidaysFrame(Step_)) {
        SendFrame(true);
        return;
      }
      if (!CurrentFailed_) {
        ClearControllerFlag(&TControllerRow::HolidaysRequired);
        MarkControllerPass();
      }
      NextControllerAndSend();
      return;
    case kOpUploadDateTime:
      if (!CurrentFailed_) {
        ClearControllerFlag(&TControllerRow::DateTimeRequired);
        MarkControllerPass();
      }
      NextControllerAndSend();
      return;
    case kOpDownloadConfig:
      if (Step_ == 1) {
        Step_ = 2;
        // The version is requested even when the configuration request failed; CurrentFailed_
        // stays set, so the controller cannot pass in the end.
        if (BuildRequest('v')) SendFrame(true);
        return;
      }
      if (!CurrentFailed_) MarkControllerPass();
      NextControllerAndSend();
      return;
    case kOpDownloadTransactions: {
      if (CurrentFailed_) {
        NextControllerAndSend();
        return;
      }
      // After each record the counters are requested again, so the exchange alternates between 'a'
      // and a fetch until nothing is left.
      if (Step_ != 1) {
        Step_ = 1;
        if (BuildRequest('a')) SendFrame(true);
        return;
      }
      // A transaction asked for earlier and never stored is asked for again
      // first, when the controller has moved just past it; counters that
      // moved otherwise (the controller still holds it as its next one, or
      // was reset) leave nothing to fetch again.
      std::optional<uint16_t>& unstored = Unstored_[Current_];
      // With 7 owed and Second at 8, 7 is fetched again; with Second at 7 or 20 it is forgotten.
      // The cast makes the count wrap, so 65535 is followed by 0.
      if (unstored && Counters_.Second != static_cast<uint16_t>(*unstored + 1)) unstored.reset();
      // Equal counters mean that the controller holds nothing more, which is the only way to a
      // pass here.
      if (!unstored && Counters_.First == Counters_.Second) {
        MarkControllerPass();
        NextControllerAndSend();
        return;
      }
      Fetching_ = unstored ? *unstored : Counters_.Second;
      Step_ = 2;
      if (BuildTransactionAck()) SendFrame(true);
      return;
    }
    case kOpReadClock:
      FinishComms();
      return;
    case kOpDownloadMemory:
      // The last block starts at kMemorySize - kMemoryBlockSize; there the sum equals the size and
      // the turn ends.
      if (!CurrentFailed_ && MemoryPosition_ + kMemoryBlockSize < kMemorySize) {
        MemoryPosition_ += kMemoryBlockSize;
        if (BuildMemoryReadRequest()) SendFrame(true);
        return;
      }
      if (!CurrentFailed_) MarkControllerPass();
      MemoryPosition_ = 0;
      // The file must be closed before moving on, because BuildFirstFrame creates one for the next
      // controller only if none is open.
      ImageOut_.Close();
      NextControllerAndSend();
      return;
    case kOpUploadMemory:
      // A controller that did not take the 'L' is not unlocked: what would
      // follow cannot be written, so its turn ends there.
      if (!CurrentFailed_ && BuildMemoryWriteFrame()) {
        SendFrame(true);
        return;
      }
      if (!CurrentFailed_) MarkControllerPass();
      NextControllerAndSend();
      return;
    default:
      FinishComms();
      return;
  }
}

void TCommsSequencer::MarkControllerPass() {
  if (Current_ < 0 || Current_ >= kCommsControllerCount) return;
  // Inside a full update the marks are collected over the steps, since Activate empties the grid
  // before each of them.
  if (FullUpdateStep_ != -1) FullUpdatePassed_ |= Bit(Current_);
  Rows_[Current_].PassFail = "P";
  Rows_[Current_].Busy.clear();
}

void TCommsSequencer::MarkControllerFail() {
  // Set before the range test, so that an error with no controller in turn, as in the pause of a
  // full update, still counts for the run.
  AnyError_ = true;
  CurrentFailed_ = true;
  if (Current_ < 0 || Current_ >= kCommsControllerCount) return;
  if (FullUpdateStep_ != -1) FullUpdateFailed_ |= Bit(Current_);
  Rows_[Current_].PassFail = "F";
  Rows_[Current_].Busy.clear();
}

void TCommsSequencer::ClearControllerFlag(bool TControllerRow::*flag) {
  // Only a row that is there is edited.
  std::optional<TControllerRow> row = Data_.FindController(Current_);
  if (!row || row->DeviceID != Current_) return;
  (*row).*flag = false;
  Data_.UpdateController(*row);
}

void TCommsSequencer::PurgeClearedHolders() {
  // Without a walk no controller was given its holders in this run, so there is no reason to
  // remove any.
  if (!HolderWalkOpened_) return;
  // A holder leaves the table only when it was deleted in the editor (its
  // "Delete" flag and card 0) and every active controller has had the news;
  // a holder saved before it had a card stays.
  for (const THolderRow& h : Data_.Holders())
    if (h.Delete && h.CardNumber == 0 && (h.Controllers & ActiveMask_) == 0) Data_.DeleteHolder(h.Key);
}

void TCommsSequencer::FinishComms() {
  // While a full update is under way, the end of a step leads to the pause and not to the end of
  // the run: OnFinished is not called and AllControllers keeps its value for the next step.
  if (FullUpdateStep_ != -1) {
    // Between the steps of a full update: a pause, still busy.
    Countdown_ = 0;
    // Nothing may be repeated in the pause, and SendFrame does nothing without a ready frame.
    FrameReady_ = false;
    PauseTicks_ = kFullUpdatePauseMs / kTickMs;
    // Busy_ also keeps RunSilent from starting something between two steps.
    Busy_ = true;
    return;
  }
  Busy_ = false;
  Countdown_ = 0;
  TimerOn_ = false;
  FrameReady_ = false;
  ImageOut_.Close();
  Data_.OperationEnded();
  PortStatus_ = IdlePortStatus();
  AllControllers = false;
  ResultShown_ = true;
  // Called last, when the run is already idle and its results are complete.
  if (OnFinished) OnFinished(AnyError_);
}

void TCommsSequencer::Fail(const std::exception& e) {
  // A table or file that fails: the controller being served fails, and the
  // operation ends rather than go on with a half-written step.
  LastError_ = e.what();
  RunError_ = e.what();
  MarkControllerFail();
  // Cleared after the failure is marked but before FinishComms, so the remaining steps of a full
  // update are dropped.
  FullUpdateStep_ = -1;
  PauseTicks_ = 0;
  FinishComms();
}

// ---------------------------------------------------------------------------
// Full update

void TCommsSequencer::MarkAllForFullUpdate() {
  const int selected = SelectedController;
  const int32_t add = AllControllers ? ActiveMask_ : Bit(selected);
  for (TControllerRow c : Data_.Controllers()) {
    if (UpdateAll && (AllControllers || c.DeviceID == selected)) {
      // An inactive controller gets false, so nothing is left due for one that will not be served.
      c.CfgRequired = c.Active;
      c.DeleteHolders = c.Active;
      c.HolidaysRequired = c.Active;
    }
    c.DateTimeRequired = c.Active;
    Data_.UpdateController(c);
  }
  if (!UpdateAll) return;
  // Bits are added and none removed: a mask of 0x02 with controller 4 selected becomes 0x12.
  for (const THolderRow& h : Data_.Holders()) Data_.SetHolderControllers(h.Key, h.Controllers | add);
  for (const TAccessParameterRow& ap : Data_.AccessParameters()) {
    // These two keys are never sent, so a bit in them could never be cleared by an answer.
    if (ap.Key == 0 || ap.Key == 9) Data_.SetAccessParameterControllers(ap.Key, 0);
    else Data_.SetAccessParameterControllers(ap.Key, ap.Controllers | add);
  }
}

// Start calls this with -1 to begin, and Tick calls it after each pause with the next number.
// Numbers 0 to 4 run a step, and 5 closes the update.
void TCommsSequencer::NextFullUpdateStep() {
  static const int kStepOperations[] = {kOpUploadDateTime, kOpUploadConfig, kOpUploadHolders,
                                        kOpUploadAccessParameters, kOpUploadHolidays};
  int step = FullUpdateStep_;
  if (step == -1) {
    MarkAllForFullUpdate();
    FullUpdatePassed_ = FullUpdateFailed_ = 0;
    step = 0;
  }
  if (step < 0 || step > 4) {
    // One result for the five steps: the grid of the full update again, a
    // controller failed when it failed in any step, and what is still
    // pending in the update column.
    FullUpdateStep_ = -1;
    Operation = kOpUploadAll;
    Description_ = "sUploadAll";
    UpdateHeader_ = "sMultipleUpdateDue";
    // UpdateAll is switched off for the moment because RefillUpdateColumn would then list
    // everything instead of what is still pending in the tables.
    const bool everything = UpdateAll;
    UpdateAll = false;
    RefillUpdateColumn();
    UpdateAll = everything;
    for (int n = 0; n < kCommsControllerCount; ++n) {
      TControllerGridRow& row = Rows_[n];
      // A controller touched by no step keeps an empty mark; one that passed some steps and failed
      // another is shown as failed.
      const bool failed = FullUpdateFailed_ & Bit(n), passed = FullUpdatePassed_ & Bit(n);
      row.ToDo = failed || passed ? "Y" : "N";
      row.PassFail = failed ? "F" : passed ? "P" : "";
      row.Busy.clear();
    }
    // No controller is in turn any more, so later marks and busy digits reach no row.
    Current_ = kCommsControllerCount;
    FinishComms();
    return;
  }
  // The choice of controllers and of everything carries over the steps.
  const bool all = AllControllers;
  Operation = kStepOperations[step];
  Activate();
  AllControllers = all;
  // Set after Activate, which resets it, and before Start, which would otherwise wipe the errors
  // of the earlier steps and let FinishComms end the run.
  FullUpdateStep_ = step;
  TStartResult r = Start();
  // Start returns here before it has changed anything, so the update has to be ended by hand;
  // Busy_ would otherwise stay set from the pause.
  if (r == TStartResult::PortClosed) {
    AnyError_ = true;
    FullUpdateStep_ = -1;
    FinishComms();
  }
}

// ---------------------------------------------------------------------------
// Builders

void TCommsSequencer::SetFrame(const std::string& data) {
  Frame_ = BuildCommandFrame(Current_, data);
  FrameTimeout_ = CommandTimeoutMs(data);
  FrameReady_ = true;
}

bool TCommsSequencer::NoFrame() {
  Frame_.clear();
  // SendFrame then sends nothing, so the frame of the controller before cannot go out by mistake.
  FrameReady_ = false;
  return false;
}

bool TCommsSequencer::BuildConfigFrame() {
  std::optional<TControllerRow> row = Data_.FindController(Current_);
  if (!row) return NoFrame();
  SetFrame(BuildConfigData(*row));
  return true;
}

bool TCommsSequencer::BuildDateTimeFrame() {
  if (!DateTimeSource) return NoFrame();
  // The time is asked for when the frame is built, so each controller gets the time of its own
  // turn; a repeat carries the original text.
  std::optional<std::string> data = BuildDateTimeData(DateTimeSource());
  if (!data) return NoFrame();
  SetFrame(*data);
  return true;
}

bool TCommsSequencer::BuildHolidaysFrame(int k) {
  SetFrame(BuildHolidaysData(Data_.Holidays(), HolidayFrameMonth(Today_, k)));
  return true;
}

// Finds the next day frame to send. A restart takes a fresh copy of the table; otherwise the same
// parameter goes on with ApDay_, or the next one starts at day 0 once all eight days are through.
bool TCommsSequencer::BuildAccessParameterFrame(bool restart) {
  if (restart) {
    ApDay_ = 0;
    ApRows_ = Data_.AccessParameters();
    ApIndex_ = 0;
  } else if (ApDay_ >= 8) {
    ++ApIndex_;
    ApDay_ = 0;
  }
  for (; ApIndex_ < ApRows_.size(); ++ApIndex_, ApDay_ = 0) {
    const TAccessParameterRow& row = ApRows_[ApIndex_];
    // The copy still holds the bit while the days go out, and UpdateAll sends the parameter
    // whether the bit is set or not.
    if (!UpdateAll && !(row.Controllers & Bit(Current_))) continue;
    if (row.Key < 1 || row.Key > 8) continue;
    std::optional<std::string> data = BuildAccessParameterData(row, ApDay_);
    if (!data) {
      // A break time that is no time of day: the parameter keeps its bit.
      CurrentSkipped_ = true;
      continue;
    }
    SetFrame(*data);
    return true;
  }
  return NoFrame();
}

// Steps 1 and 2 send the prepare and write mode frames and apply only when the controller is to be
// emptied first. Step 3 opens the walk through the holders, and step 4 carries it on by one holder
// per accepted frame.
bool TCommsSequencer::BuildHolderFrame() {
  NoFrame();
  if (Step_ < 3) {
    std::optional<TControllerRow> row = Data_.FindController(Current_);
    if (row && row->DeleteHolders) {
      if (Step_ == 1) SetFrame(EncodePrepare());
      else SetFrame(EncodeWriteMode('2'));
      return true;
    }
    Step_ = 3;
  }
  if (Step_ == 3) {
    // A copy is taken for each controller, so HolderIndex_ stays valid while marks are cleared in
    // the table during the walk.
    HolderRows_ = Data_.Holders();
    HolderIndex_ = 0;
    HolderWalkOpened_ = true;
    Step_ = 4;
  } else {
    ++HolderIndex_;
  }
  for (; HolderIndex_ < HolderRows_.size(); ++HolderIndex_) {
    const THolderRow& row = HolderRows_[HolderIndex_];
    if (!UpdateAll && !(row.Controllers & Bit(Current_))) continue;
    std::optional<std::string> data = BuildHolderData(row, Current_);
    if (!data) {
      // A card number the controller cannot hold is not cut to fit: the
      // holder keeps its bit and the controller shows the failure.
      CurrentSkipped_ = true;
      continue;
    }
    SetFrame(*data);
    return true;
  }
  // NoFrame at the top has already left no frame ready.
  return false;
}

bool TCommsSequencer::BuildRequest(char letter) {
  SetFrame(EncodeRequest(letter));
  return true;
}

bool TCommsSequencer::BuildTransactionAck() {
  // From here the controller may let the transaction go: it stays owed
  // until its row is stored.
  Unstored_[Current_] = Fetching_;
  SetFrame(EncodeTransactionAck(Fetching_));
  return true;
}

bool TCommsSequencer::BuildMemoryReadRequest() {
  SetFrame(EncodeMemoryRead(static_cast<uint16_t>(MemoryPosition_)));
  Progress_ = MemoryPosition_;
  return true;
}

// Step_ is raised before the frame is sent, so while waiting it tells which frame is out: 1 for
// prepare, 2 for write mode '1' and the blocks, 3 for the closing '0'. TimeOut depends on this
// numbering.
bool TCommsSequencer::BuildMemoryWriteFrame() {
  switch (Step_) {
    case 0:
      Step_ = 1;
      SetFrame(EncodePrepare());
      return true;
    case 1:
      Step_ = 2;
      MemoryPosition_ = 0;
      SetFrame(EncodeWriteMode('1'));
      return true;
    case 2:
      // An image of any other size gets no blocks, which also keeps the index below within it.
      if (MemoryPosition_ < kMemorySize && ImageIn_.size() == static_cast<size_t>(kMemorySize)) {
        TMemoryWrite w;
        // The block is numbered, not addressed: position 0 is block 0, and position
        // kMemoryBlockSize is block 1.
        w.Block = MemoryPosition_ / kMemoryBlockSize;
        for (int i = 0; i < kMemoryBlockSize; ++i) w.Bytes[i] = ImageIn_[MemoryPosition_ + i];
        // Moved on before the answer is in; this is harmless to a repeat, which sends the stored
        // frame and does not build it again.
        MemoryPosition_ += kMemoryBlockSize;
        Progress_ = MemoryPosition_;
        SetFrame(EncodeMemoryWrite(w));
        return true;
      }
      Step_ = 3;
      SetFrame(EncodeWriteMode('0'));
      return true;
    default:
      return NoFrame();
  }
}

std::string TCommsSequencer::StatisticsHint() const {
  // Neither Activate nor Start resets these counts, so they run on over several operations, apart
  // from the tries, which each new frame sets anew.
  std::string s = Upper(LangText("sStatistics")) + "\r\n";
  s += "   " + LangText("sDataSent") + ": " + std::to_string(Stats_.BytesSent) + " bytes\r\n";
  s += "   " + LangText("sDataReceived") + ": " + std::to_string(Stats_.BytesReceived) + " bytes\r\n";
  s += "   " + LangText("sChecksumErrors") + ": " + std::to_string(Stats_.ChecksumErrors) + "\r\n";
  s += "   " + LangText("sTimeoutErrors") + ": " + std::to_string(Stats_.TimeoutErrors) + "\r\n";
  s += "   " + LangText("sRetries") + ": " + std::to_string(Stats_.TriesLeft);
  s += "|" + LangText("sCommsInfo");
  return s;
}
