/*
 * Builds a fixed-height title band from a white panel and a line below it, and turns a left click
 * on the version label into a signal. The constructor makes the widgets, hides the version label
 * and installs the band as its event filter; eventFilter then emits Label7Click.
 */
#include "app/widgets/HeaderBand.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

TFrame2::TFrame2(QWidget* parent) : QFrame(parent) {
  setObjectName("Frame2");
  resize(666, 72);
  setMinimumHeight(72);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

  Panel1 = new QFrame(this);
  Panel1->setObjectName("Panel1");
  Panel1->setFixedHeight(65);
  // Without this the white set in the palette below would not be painted.
  Panel1->setAutoFillBackground(true);
  QPalette white = Panel1->palette();
  white.setColor(QPalette::Window, Qt::white);
  Panel1->setPalette(white);

  Label5 = new QLabel(Panel1);
  Label5->setObjectName("Label5");
  QFont bold = Label5->font();
  bold.setBold(true);
  Label5->setFont(bold);
  Label6 = new QLabel(Panel1);
  Label6->setObjectName("Label6");
  Label6->setWordWrap(true);
  // The width of the text is ignored, so a long description wraps instead of widening the window.
  Label6->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  Label7 = new QLabel(Panel1);
  Label7->setObjectName("Label7");
  Label7->setAlignment(Qt::AlignRight | Qt::AlignTop);
  Label7->setCursor(Qt::WhatsThisCursor);
  Label7->hide();
  Label7->installEventFilter(this);

  auto* captionRow = new QHBoxLayout;
  captionRow->addWidget(Label5, 1);
  captionRow->addWidget(Label7);
  auto* inPanel = new QVBoxLayout(Panel1);
  inPanel->setContentsMargins(12, 8, 12, 4);
  inPanel->addLayout(captionRow);
  inPanel->addWidget(Label6, 1);

  Bevel2 = new QFrame(this);
  Bevel2->setObjectName("Bevel2");
  Bevel2->setFrameShape(QFrame::HLine);
  Bevel2->setFrameShadow(QFrame::Sunken);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->addWidget(Panel1);
  outer->addWidget(Bevel2);
  outer->addStretch();
}

// QLabel has no click signal of its own. Returning true keeps the release from the label itself.
bool TFrame2::eventFilter(QObject* watched, QEvent* event) {
  if (watched == Label7 && event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    emit Label7Click();
    return true;
  }
  return QFrame::eventFilter(watched, event);
}
