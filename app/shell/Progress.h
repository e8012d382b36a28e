#pragma once
// The progress window of long work (archives, table repair, exports,
// printing): callers set the gauge and show and hide the window themselves.
#include <QDialog>
#include <QString>

#include <cstdint>

class QFrame;
class TDataModule;
class QLabel;
class QProgressBar;
class QPushButton;

class TFProcessing : public QDialog {
  Q_OBJECT
 public:
  explicit TFProcessing(QWidget* owner = nullptr);

  QFrame* COMOpenPanel;
  QProgressBar* ProgressGauge;  // 0 to 100
  QLabel* StatusLabel;
  // Shown only for a run that can be stopped; Esc presses it too.
  QPushButton* CancelButton;

  // Whether the next showing offers Cancel; a run that cannot be stopped
  // ignores Esc.
  void SetCancellable(bool on);
  bool Cancellable() const { return Cancellable_; }
  bool CancelRequested() const { return CancelRequested_; }
  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  bool Cancellable_ = false;
  bool CancelRequested_ = false;
};

// One progress step: the window is made on first use (owner: owner), shown
// when hidden, its gauge set to percent, and hidden again above 99 percent.
// The window stays in existence for the next run.
void ShowProcessingPercent(TFProcessing*& window, QWidget* owner, int percent);

// Routes the data module's progress to the window: every archive backup and
// restore (the continue flag is set, the run goes on), the maintenance
// runs asked with progress, and the exports (rows written of all, which
// the operator can cancel). window must outlive the module's runs.
void RouteProgressToWindow(TDataModule& module, TFProcessing*& window, QWidget* owner);

// One step of a run that the operator can stop (an export, a print): the
// window shown modal with its Cancel button, the gauge at done of total,
// its text `text`. Returns false once the operator pressed Cancel or Esc;
// the window is hidden then, and when done reaches total.
bool StepProcessing(TFProcessing*& window, QWidget* owner, int64_t done, int64_t total, const QString& text);

// Keeps the window of one such run: whatever way the run ends (a failure
// too), the window is gone afterwards, ready for the next run.
class TProcessingRun {
 public:
  TProcessingRun(TFProcessing*& window, QWidget* owner);
  ~TProcessingRun();
  TProcessingRun(const TProcessingRun&) = delete;
  TProcessingRun& operator=(const TProcessingRun&) = delete;
  bool Cancelled() const;

 private:
  TFProcessing*& Window_;
};
