#include "app/shell/CommsWindow.h"

#include "comms/ComPorts.h"
#include "comms/SerialPort.h"
#include "comms/gui/CommsControl.h"

TWindowCommsControl::TWindowCommsControl(std::unique_ptr<TSerialPort> port, TCommsSiteData& data)
    : Port_(std::move(port)), Window_(std::make_unique<TfCommsControl>(*Port_, data)) {
  // The window is shown only for the operator's runs; one that ends while
  // it is hidden was started silently.
  QObject::connect(Window_.get(), &TfCommsControl::Finished, Window_.get(), [this](bool) {
    if (OnFinished) OnFinished(Window_->Sequencer().Operation, !Window_->isVisible());
  });
  Window_->Sequencer().OnClockRead = [this](const TControllerClock& clock, const std::string& timeText) {
    if (OnClockRead) OnClockRead(TSendDate{clock.Year, clock.Month, clock.Day}, timeText);
  };
  // The port's own open and close reach the main window however they came
  // about: the program's choice of port, or a device that went away.
  QObject::connect(Window_.get(), &TfCommsControl::PortOpened, Window_.get(), [this] {
    if (OnCOMOpen) OnCOMOpen();
  });
  QObject::connect(Window_.get(), &TfCommsControl::PortClosed, Window_.get(), [this] {
    if (OnCOMClose) OnCOMClose();
  });
  QObject::connect(Window_.get(), &TfCommsControl::PortStatusChanged, Window_.get(), [this](const QString& text) {
    if (OnPortStatus) OnPortStatus(text.toStdString());
  });
  QObject::connect(Window_.get(), &TfCommsControl::StatisticsChanged, Window_.get(), [this](const QString& hint) {
    if (OnStatistics) OnStatistics(hint.toStdString());
  });
}

void TWindowCommsControl::SetPortNumber(int number) {
  Number_ = number;
  Window_->Sequencer().PortNumber = number;  // for "COM<n> BUSY" while it runs
}

TWindowCommsControl::~TWindowCommsControl() {
  // The window stops its sequencer before the port it writes to goes.
  Window_->Sequencer().OnClockRead = nullptr;
  Window_.reset();
  if (Port_ && Port_->IsOpen()) Port_->Close();
}

bool TWindowCommsControl::Busy() const { return Window_->Sequencer().Busy(); }
bool TWindowCommsControl::Visible() const { return Window_->isVisible(); }
bool TWindowCommsControl::PortOpen() const { return Port_->IsOpen(); }

void TWindowCommsControl::OpenPort() {
  std::string device = ComPortDevice(Number_);
  if (device.empty()) throw ESerialPortError("There is no serial port COM" + std::to_string(Number_));
  if (Port_->IsOpen()) Port_->Close();
  Port_->Open(device);  // its open event tells the main window
}

void TWindowCommsControl::ClosePort() {
  // An open port tells the main window by its close event; a closed one
  // is shown closed all the same.
  if (Port_->IsOpen()) Port_->Close();
  else if (OnCOMClose) OnCOMClose();
}

namespace {

TCalendarDate CalendarDate(const TSendDate& d) { return {d.Year, d.Month, d.Day}; }

}  // namespace

void TWindowCommsControl::HandOver() {
  TCommsSequencer& seq = Window_->Sequencer();
  seq.FilePrefix = MemoryImageFile;
  if (!DateTimeSource) {
    seq.DateTimeSource = nullptr;
    return;
  }
  seq.DateTimeSource = [source = DateTimeSource] {
    const TDateTimeToSend d = source();
    TDateTimeSettings page;
    page.CurrentDate = CalendarDate(d.CurrentDate);
    page.CurrentTime = d.CurrentTime;
    page.SummerStart = CalendarDate(d.SummerStart);
    page.WinterStart = CalendarDate(d.WinterStart);
    page.ApplyDaylightSaving = d.ApplyDaylightSaving;
    page.Today = CalendarDate(d.Today);
    return page;
  };
}

void TWindowCommsControl::ShowModal() {
  HandOver();
  Window_->RunInteractive(Operation);
}
void TWindowCommsControl::FormActivate() {
  // The main window calls this itself only for its silent runs; shown, the
  // window prepares itself.
  HandOver();
  Window_->Prepare(Operation, !Window_->isVisible());
}
void TWindowCommsControl::sbOKClick() { Window_->StartClicked(); }
void TWindowCommsControl::sbCancelClick() { Window_->CancelClicked(); }
