#pragma once
// The communications window: the dialog through which every controller
// operation runs, shown modally for the operator's operations and driven
// without being shown for the automatic ones. It lists the 16 controllers
// with what each needs, lets the operator serve the current one or all and,
// for a full update, resend everything; it shows each controller's
// progress, the outcome, and keeps the session's line statistics.
//
// What happens on the line is the sequencer's (comms/CommsSequencer.h);
// this window holds its layout, its buttons and its 100 ms timer.
#include <QDialog>
#include <QTimer>
#include <memory>
#include <string>
#include <tuple>

#include "comms/CommsSequencer.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QTableWidget;

class TfCommsControl : public QDialog {
  Q_OBJECT
 public:
  TfCommsControl(TSerialPort& port, TCommsSiteData& data, QWidget* parent = nullptr);
  ~TfCommsControl() override;

  TCommsSequencer& Sequencer() { return *Seq_; }

  // Prepares the window for an operation (as when it is shown for one);
  // silent: for a run without the window (the automatic downloads).
  void Prepare(int operation, bool silent = false);
  // The operator's run: prepares the window and shows it modally.
  int RunInteractive(int operation);
  // The automatic downloads: nothing while an operation runs.
  bool RunSilent(int operation);

  // The Start/Done and Cancel buttons.
  void StartClicked();
  void CancelClicked();

  // The grid's text of a cell as drawn ("Pass" for "P", ...), for tests.
  QString CellText(int controller, int column) const;
  bool ResultVisible() const;
  QString ResultText() const;
  QPushButton* StartButton() const { return Start_; }
  QPushButton* CancelButton() const { return Cancel_; }
  QCheckBox* UpdateAllBox() const { return UpdateAll_; }
  QRadioButton* AllButton() const { return All_; }
  QTableWidget* Grid() const { return Grid_; }

 signals:
  // "COM<n> BUSY" / "COM<n> OPEN" for the main window's port panel.
  void PortStatusChanged(const QString& text);
  // The statistics hint of the main window.
  void StatisticsChanged(const QString& hint);
  // An operation ended (not at the pauses of a full update).
  void Finished(bool anyError);
  // The serial port opened or closed, by the program or by itself (a
  // device that went away).
  void PortOpened();
  void PortClosed();

 protected:
  // Esc, Cancel, Done and the window's close button all end here: an
  // operation still running is cancelled, so the next one can start.
  void done(int result) override;

 private:
  void Refresh();
  void ShowResult(bool anyError);
  void SizeColumns();

  TSerialPort& Port_;
  std::unique_ptr<TCommsSequencer> Seq_;
  QTimer Timer_;
  QLabel* Description_ = nullptr;
  QTableWidget* Grid_ = nullptr;
  QRadioButton* Current_ = nullptr;
  QRadioButton* All_ = nullptr;
  QCheckBox* UpdateAll_ = nullptr;
  QLabel* Results_ = nullptr;
  QPushButton* Start_ = nullptr;
  QPushButton* Cancel_ = nullptr;
  QString LastPortStatus_;
  std::tuple<int, bool, bool, std::string, std::string> LayoutState_{-1, false, false, "", ""};
  std::tuple<int32_t, int32_t, int32_t, int32_t, int32_t> LastStatistics_{-1, -1, -1, -1, -1};
  bool Shown_ = false;
};
