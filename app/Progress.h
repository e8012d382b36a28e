#pragma once
// The progress window of long data-module work (archives, table repair):
// callers set the gauge and show and hide the window themselves.
#include <QDialog>

class QFrame;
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
