#include "app/shell/Progress.h"

#include "app/data/DataModule.h"

#include "platform/gui/LanguageController.h"

#include <QCoreApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

TFProcessing::TFProcessing(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::WindowStaysOnTopHint) {
  setObjectName("FProcessing");
  setWindowTitle("Processing...");
  setFixedSize(277, 42);

  COMOpenPanel = new QFrame(this);
  COMOpenPanel->setObjectName("COMOpenPanel");
  COMOpenPanel->setStyleSheet("#COMOpenPanel { background: #000080; }");

  ProgressGauge = new QProgressBar(COMOpenPanel);
  ProgressGauge->setObjectName("ProgressGauge");
  ProgressGauge->setRange(0, 100);
  ProgressGauge->setValue(0);
  ProgressGauge->setTextVisible(false);
  ProgressGauge->setStyleSheet(
      "QProgressBar { background: #000060; border: 1px solid #000040; }"
      "QProgressBar::chunk { background: #0000C0; }");

  // The label lies over the gauge, so it is a child of it with a layout of
  // its own rather than a sibling.
  StatusLabel = new QLabel(ProgressGauge);
  StatusLabel->setObjectName("StatusLabel");
  StatusLabel->setAlignment(Qt::AlignCenter);
  StatusLabel->setStyleSheet("color: white; background: transparent;");
  auto* over = new QVBoxLayout(ProgressGauge);
  over->setContentsMargins(0, 0, 0, 0);
  over->addWidget(StatusLabel);

  auto* inPanel = new QVBoxLayout(COMOpenPanel);
  inPanel->setContentsMargins(6, 6, 6, 6);
  inPanel->addWidget(ProgressGauge);

  CancelButton = new QPushButton("&Cancel", COMOpenPanel);
  CancelButton->setObjectName("CancelButton");
  CancelButton->setAutoDefault(false);
  CancelButton->hide();
  connect(CancelButton, &QPushButton::clicked, this, &TFProcessing::reject);
  inPanel->addWidget(CancelButton, 0, Qt::AlignRight);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(COMOpenPanel);

  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
  // Texts from the active language file, like every other window.
  new TLanguageController(this, {"*.Font.Name"});
}

void TFProcessing::showEvent(QShowEvent* event) {
  StatusLabel->setText("Please wait...");
  CancelRequested_ = false;
  QDialog::showEvent(event);
}

void TFProcessing::SetCancellable(bool on) {
  Cancellable_ = on;
  CancelButton->setVisible(on);
  CancelButton->setEnabled(on);
  setFixedSize(277, on ? 42 + CancelButton->sizeHint().height() + 6 : 42);
  // A run that can be stopped holds the rest of the program still: input
  // reaches only this window, so Cancel is the one thing the operator can
  // do meanwhile.
  setWindowModality(on ? Qt::ApplicationModal : Qt::NonModal);
}

void TFProcessing::reject() {
  // The work runs on this thread and hides the window itself when it ends;
  // Esc or Cancel only ask it to stop.
  if (!Cancellable_) return;
  CancelRequested_ = true;
  CancelButton->setEnabled(false);
  StatusLabel->setText("Cancelling...");
}

void ShowProcessingPercent(TFProcessing*& window, QWidget* owner, int percent) {
  if (!window) window = new TFProcessing(owner);
  if (window->isHidden()) {
    window->SetCancellable(false);
    window->show();
  }
  window->ProgressGauge->setValue(std::clamp(percent, 0, 100));
  // The work runs on this thread; without this the gauge would only be
  // painted once the run is over.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  if (percent > 99) window->hide();
}

void RouteProgressToWindow(TDataModule& module, TFProcessing*& window, QWidget* owner) {
  TFProcessing** w = &window;
  module.OnArchiveProgress = [w, owner](const std::string&, int percent, bool& continueFlag) {
    ShowProcessingPercent(*w, owner, percent);
    continueFlag = true;
  };
  module.OnTableProgress = [w, owner](int percent) { ShowProcessingPercent(*w, owner, percent); };
  module.OnExportProgress = [w, owner](int64_t done, int64_t total, bool& continueFlag) {
    const QString text =
        QString("%1 of %2 rows").arg(QLocale().toString(qlonglong(done)), QLocale().toString(qlonglong(total)));
    continueFlag = StepProcessing(*w, owner, done, total, text);
  };
}

bool StepProcessing(TFProcessing*& window, QWidget* owner, int64_t done, int64_t total, const QString& text) {
  if (!window) window = new TFProcessing(owner);
  if (window->isHidden()) {
    window->SetCancellable(true);
    window->show();
  } else if (window->CancelRequested()) {
    window->hide();
    return false;
  }
  // The text first: whoever follows the gauge reads the text of its step.
  window->StatusLabel->setText(text);
  const int64_t whole = std::max<int64_t>(total, 1);
  window->ProgressGauge->setValue(static_cast<int>(std::clamp<int64_t>(done * 100 / whole, 0, 100)));
  // Paints the gauge and lets a press of Cancel in; the window being modal,
  // nothing else the operator does reaches the program meanwhile.
  QCoreApplication::processEvents();
  if (window->CancelRequested()) {
    window->hide();
    return false;
  }
  if (done >= total) window->hide();
  return true;
}

TProcessingRun::TProcessingRun(TFProcessing*& window, QWidget* owner) : Window_(window) {
  if (!Window_) Window_ = new TFProcessing(owner);
  Window_->hide();
}

TProcessingRun::~TProcessingRun() {
  if (!Window_) return;
  Window_->hide();
  Window_->SetCancellable(false);
}

bool TProcessingRun::Cancelled() const { return Window_ && Window_->CancelRequested(); }
