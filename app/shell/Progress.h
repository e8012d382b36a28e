#pragma once
// The progress window of long data-module work (archives, table repair):
// callers set the gauge and show and hide the window themselves.
#include <QDialog>

class QFrame;
class TDataModule;
class QLabel;
class QProgressBar;

class TFProcessing : public QDialog {
  Q_OBJECT
 public:
  explicit TFProcessing(QWidget* owner = nullptr);

  QFrame* COMOpenPanel;
  QProgressBar* ProgressGauge;  // 0 to 100
  QLabel* StatusLabel;

 protected:
  void showEvent(QShowEvent* event) override;
};

// One progress step: the window is made on first use (owner: owner), shown
// when hidden, its gauge set to percent, and hidden again above 99 percent.
// The window stays in existence for the next run.
void ShowProcessingPercent(TFProcessing*& window, QWidget* owner, int percent);

// Routes the data module's progress to the window: every archive backup and
// restore (the continue flag is set, the run goes on) and the maintenance
// runs asked with progress. window must outlive the module's runs.
void RouteProgressToWindow(TDataModule& module, TFProcessing*& window, QWidget* owner);
