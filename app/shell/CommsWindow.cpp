/*
 * Puts TfCommsControl and its sequencer behind the TCommsControl interface that the main window
 * calls. ShowModal and FormActivate pass the operation on after HandOver has refreshed the
 * sequencer's settings; results come back through OnFinished and OnClockRead. The serial port is
 * owned here and the window works on a reference to it, so the port has to outlive the window.
 */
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
}

TWindowCommsControl::~TWindowCommsControl() {
  // The window stops its sequencer before the port it writes to goes.
  Window_->Sequencer().OnClockRead = nullptr;
  // Reset by hand because members are destroyed only after this body, and the port would then be
  // closed under a living window.
  Window_.reset();
  if (Port_ && Port_->IsOpen()) Port_->Close();
}

bool TWindowCommsControl::Busy() const { return Window_->Sequencer().Busy(); }
bool TWindowCommsControl::Visible() const { return Window_->isVisible(); }
bool TWindowCommsControl::PortOpen() const { return Port_->IsOpen(); }

// The device is looked up first, so an unknown number throws while a port that is already open
// stays open.
void TWindowCommsControl::OpenPort() {
  std::string device = ComPortDevice(Number_);
  if (device.empty()) throw ESerialPortError("There is no serial port COM" + std::to_string(Number_));
  if (Port_->IsOpen()) Port_->Close();
  Port_->Open(device);
  if (OnCOMOpen) OnCOMOpen();
}

void TWindowCommsControl::ClosePort() {
  if (Port_->IsOpen()) Port_->Close();
  // Called even when the port was already closed.
  if (OnCOMClose) OnCOMClose();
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
  // Captures a copy of the source and calls it when the sequencer asks, so the page holds the
  // values of that moment. A source set later takes effect at the next HandOver.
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
  HandOver();
  Window_->Prepare(Operation);
}
void TWindowCommsControl::sbOKClick() { Window_->StartClicked(); }
void TWindowCommsControl::sbCancelClick() { Window_->CancelClicked(); }
