/*
 * Drives the serial port for the main window and holds the small rules for port names, the status
 * caption and the automatic download timer. The port is chosen by number first and opened
 * afterwards; changing the number does not touch an open port.
 */
#include "app/shell/CommsGlue.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "comms/ComPorts.h"
#include "comms/SerialPort.h"
#include "platform/Language.h"

TSerialCommsControl::TSerialCommsControl(std::unique_ptr<TSerialPort> port) : Port_(std::move(port)) {}

TSerialCommsControl::~TSerialCommsControl() {
  if (Port_ && Port_->IsOpen()) Port_->Close();
}

bool TSerialCommsControl::PortOpen() const { return Port_ && Port_->IsOpen(); }

void TSerialCommsControl::OpenPort() {
  // Looked up before the old port is closed, so an unknown number throws and leaves the current
  // connection open.
  std::string device = ComPortDevice(Number_);
  if (device.empty()) throw ESerialPortError("There is no serial port COM" + std::to_string(Number_));
  if (Port_->IsOpen()) Port_->Close();
  Port_->Open(device);
  // Reached only when Open did not throw.
  if (OnCOMOpen) OnCOMOpen();
}

void TSerialCommsControl::ClosePort() {
  if (Port_->IsOpen()) Port_->Close();
  // Fires even if the port was already closed.
  if (OnCOMClose) OnCOMClose();
}

int ComPortEntryFor(const std::vector<std::string>& entries, int number) {
  const std::string wanted = "COM" + std::to_string(number);
  for (int i = int(entries.size()) - 1; i >= 0; --i)
    if (entries[size_t(i)] == wanted) return i;
  return -1;
}

int ComPortNumberOf(const std::string& entry) {
  if (entry.size() <= 3) throw std::invalid_argument("no port number in \"" + entry + "\"");
  const std::string digits = entry.substr(3);
  // Six digits at most, so stoi cannot overflow: "COM12" gives 12.
  if (digits.empty() || digits.size() > 6 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw std::invalid_argument("no port number in \"" + entry + "\"");
  return std::stoi(digits);
}

std::string PortStatusCaption(int number, bool open) {
  std::string state = LangText(open ? "sOpen" : "sClosed");
  for (char& c : state)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (!open && number == 0) return "COM " + state;
  return "COM" + std::to_string(number) + " " + state;
}

int EffectiveDownloadRateMinutes(int storedRate) {
  // The upper clamp keeps the countdown in seconds within its integer.
  return std::clamp(storedRate, 1, INT_MAX / 60);
}

void TDownloadCountdown::Restart(int storedRateMinutes) {
  Seconds = EffectiveDownloadRateMinutes(storedRateMinutes) * 60;
}

// A stored rate of 1 sets 60 seconds, so the sixtieth tick starts a download if allowed. The count
// stops at 0 and restarts only when true is returned.
bool TDownloadCountdown::Tick(bool autoDownload, bool canStart, int storedRateMinutes) {
  if (Seconds > 0) --Seconds;
  if (!autoDownload || Seconds >= 1 || !canStart) return false;
  Restart(storedRateMinutes);
  return true;
}
