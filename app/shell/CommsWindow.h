#pragma once
// The main window's communications over the real communications window:
// the operation the main window sets runs in TfCommsControl on the serial
// port this object owns, against the site's tables.
#include <memory>

#include "app/shell/CommsGlue.h"

class TCommsSiteData;
class TSerialPort;
class TfCommsControl;

class TWindowCommsControl : public TCommsControl {
 public:
  TWindowCommsControl(std::unique_ptr<TSerialPort> port, TCommsSiteData& data);
  ~TWindowCommsControl() override;

  bool Busy() const override;
  bool Visible() const override;
  int PortNumber() const override { return Number_; }
  void SetPortNumber(int number) override;
  bool PortOpen() const override;
  void OpenPort() override;
  void ClosePort() override;
  void ShowModal() override;
  void FormActivate() override;
  void sbOKClick() override;
  void sbCancelClick() override;

  TfCommsControl& Window() { return *Window_; }

 private:
  // The memory-image name and the date and time source go to the
  // sequencer before each run.
  void HandOver();
  std::unique_ptr<TSerialPort> Port_;
  std::unique_ptr<TfCommsControl> Window_;
  int Number_ = 0;
};
