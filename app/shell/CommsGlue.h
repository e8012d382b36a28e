#pragma once
// The main window's side of the controller communications: the
// communications window as the main window drives it, and the small rules
// of the port list, the port-status caption and the automatic download.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/data/SiteData.h"

class TSerialPort;

// Operation codes of the communications window.
enum TCommsOperation : int {
  opUploadControllers = 1, opUploadAll = 2, opUploadAccessParameters = 3, opUploadHolders = 4,
  opUploadHolidays = 5, opUploadDateTime = 6, opDownloadControllers = 7,
  opDownloadTransactions = 8, opReadControllerTime = 9, opDownloadMemory = 10,
  opUploadMemory = 11,
};

// The date and time page at the moment the date/time frame is built: the
// date and time to send, the daylight-saving dates and today's date for
// the summer test.
struct TSendDate {
  int Year = 2000;
  int Month = 1;
  int Day = 1;
  bool operator==(const TSendDate&) const = default;
};
struct TDateTimeToSend {
  TSendDate CurrentDate;
  std::string CurrentTime = "00:00:00";  // "hh:nn:ss"
  TSendDate SummerStart;
  TSendDate WinterStart;
  bool ApplyDaylightSaving = false;
  TSendDate Today;
};

// The communications window as the main window sees it. The window itself
// (operation sequencer, frames) implements this; the main window only sets
// the operation and shows it or starts it silently.
class TCommsControl {
 public:
  virtual ~TCommsControl() = default;

  int Operation = 0;
  // The memory-image file name: for operation 10 the prefix of the files to
  // write (each controller's number and extension are added), for
  // operation 11 the file to send.
  std::string MemoryImageFile;
  // Read when operation 6 builds its frame; unset, no frame is sent.
  std::function<TDateTimeToSend()> DateTimeSource;
  virtual bool Busy() const = 0;
  virtual bool Visible() const = 0;

  // The serial port: "COM<n>" numbers.
  virtual int PortNumber() const = 0;
  virtual void SetPortNumber(int number) = 0;
  virtual bool PortOpen() const = 0;
  // Throws when the port cannot be opened. Fires OnCOMOpen on success.
  virtual void OpenPort() = 0;
  // Fires OnCOMClose.
  virtual void ClosePort() = 0;

  virtual void ShowModal() = 0;       // interactive run
  virtual void FormActivate() = 0;    // silent run: preparation
  virtual void sbOKClick() = 0;       // silent run: start
  virtual void sbCancelClick() = 0;   // cancel the running operation

  std::function<void()> OnCOMOpen;
  std::function<void()> OnCOMClose;
  // An operation has ended (a full update once, after its last step):
  // its code and whether it ran without the window being shown.
  std::function<void(int operation, bool silent)> OnFinished;
  // Operation 9 has read a controller's clock: its date and its time of
  // day as "hh:nn:ss".
  std::function<void(const TSendDate& date, const std::string& timeText)> OnClockRead;
  // The port status while an operation runs and when it ends ("COM3 BUSY",
  // "COM3 OPEN"), for the main window's port panel.
  std::function<void(const std::string& caption)> OnPortStatus;
  // The line statistics of the session as a hint: the short part, "|", and
  // the long part for the status bar.
  std::function<void(const std::string& hint)> OnStatistics;
};

// The port part over a real serial line; the operations come with the
// communications window and until then record the operation and run nothing.
class TSerialCommsControl : public TCommsControl {
 public:
  explicit TSerialCommsControl(std::unique_ptr<TSerialPort> port);
  ~TSerialCommsControl() override;
  bool Busy() const override { return false; }
  bool Visible() const override { return false; }
  int PortNumber() const override { return Number_; }
  void SetPortNumber(int number) override { Number_ = number; }
  bool PortOpen() const override;
  void OpenPort() override;
  void ClosePort() override;
  void ShowModal() override {}
  void FormActivate() override {}
  void sbOKClick() override {}
  void sbCancelClick() override {}

 private:
  std::unique_ptr<TSerialPort> Port_;
  int Number_ = 0;
};

// The list position of "COM" + number, searched from the last entry to the
// first; -1 when the list has none.
int ComPortEntryFor(const std::vector<std::string>& entries, int number);
// The port number of a list entry: its text from the fourth character on.
// Throws std::invalid_argument for an entry that holds no number.
int ComPortNumberOf(const std::string& entry);
// "COM3 OPEN", "COM3 CLOSED", "COM CLOSED" for port 0.
std::string PortStatusCaption(int number, bool open);

// Minutes between automatic downloads: a stored rate below one minute would
// start a download every second, so it counts as one minute.
int EffectiveDownloadRateMinutes(int storedRate);

// The once-a-second part of the automatic transaction download.
class TDownloadCountdown {
 public:
  int Seconds = 0;  // until the next automatic download

  // Sets the countdown to a full period of the rate.
  void Restart(int storedRateMinutes);
  // One second passed. Returns true when a silent download is to start now:
  // automatic download is on, the countdown has run out and the download
  // can start. When it cannot start (the communications window is showing,
  // busy or the port closed), the countdown stays run out and the next
  // second tries again.
  bool Tick(bool autoDownload, bool canStart, int storedRateMinutes);
};
