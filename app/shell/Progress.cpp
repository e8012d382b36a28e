#include "app/shell/Progress.h"

#include "app/data/DataModule.h"

#include "platform/gui/LanguageController.h"

#include <QCoreApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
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
  QDialog::showEvent(event);
}

void ShowProcessingPercent(TFProcessing*& window, QWidget* owner, int percent) {
  if (!window) window = new TFProcessing(owner);
  if (window->isHidden()) window->show();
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
}
