/*
 * Builds the loading window, and supplies the picture and company name that the login dialog shows
 * as well. The constructor lays out the picture and the text panel, then fills in version, picture
 * and company name; a missing or damaged "Login.jpg" gives way to a drawn picture. One class
 * serves as splash and as about box, and isModal() tells them apart: the splash paints itself at
 * once and ignores clicks, while the about box closes on one.
 */
#include "app/shell/Loading.h"

#include <QApplication>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVBoxLayout>

#include "app/data/IniFile.h"
#include "app/shell/VersionLabel.h"
#include "app/data/ZRKToolbox.h"
#include "platform/AppPaths.h"
#include "platform/JpegDecoder.h"
#include "platform/gui/LanguageController.h"

namespace {

constexpr int PictureWidth = 134;

QLabel* NewLabel(const char* name, const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  return label;
}

}  // namespace

std::optional<QImage> LoadJpegPicture(const std::string& fileName) {
  TRgbPicture picture;
  // A decoding error ends as an empty result so that callers can fall back to the built-in
  // picture; other exceptions pass through.
  try {
    picture = DecodeJpegFile(fileName);
  } catch (const EJpegError&) {
    return std::nullopt;
  }
  QImage image(picture.Width, picture.Height, QImage::Format_RGB888);
  // Copied row by row because QImage pads its rows to a multiple of 4 bytes: 134 pixels take 402
  // bytes, but the row is 404 long.
  for (int y = 0; y < picture.Height; ++y)
    std::copy_n(picture.Pixels.data() + size_t(y) * picture.Width * 3, size_t(picture.Width) * 3,
                image.scanLine(y));
  return image;
}

QImage BuiltInLoginPicture() {
  QImage image(PictureWidth, 162, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor navy(0, 0, 128);
  // A card reader with a card held to it.
  QRectF reader(37, 36, 52, 90);
  p.setPen(QPen(navy, 2));
  p.setBrush(QColor(230, 234, 245));
  p.drawRoundedRect(reader, 8, 8);
  p.setBrush(navy);
  p.drawEllipse(QPointF(reader.center().x(), reader.top() + 18), 5, 5);
  p.setBrush(Qt::NoBrush);
  // Three arcs around one centre, 62 below the reader's top: the squares grow from 24 to 38 and 52
  // while their corner moves up and left by 7. Angles are in sixteenths of a degree, so each arc
  // runs from 30 to 150 degrees.
  for (int i = 0; i < 3; ++i)
    p.drawArc(QRectF(reader.center().x() - 12 - 7 * i, reader.top() + 50 - 7 * i, 24 + 14 * i,
                     24 + 14 * i),
              30 * 16, 120 * 16);
  // The card is drawn in its own coordinates, moved to (86, 92) and tilted 18 degrees
  // anticlockwise; restore() drops that again.
  p.save();
  p.translate(86, 92);
  p.rotate(-18);
  p.setBrush(QColor(255, 255, 255));
  p.drawRoundedRect(QRectF(0, 0, 34, 22), 3, 3);
  p.fillRect(QRectF(4, 6, 12, 9), navy);
  p.restore();
  return image;
}

// AppPath() has to end in a separator, as the file name is joined straight to it.
QString CompanyName() {
  return AnsiToQString(TIniFile(AppPath() + "Defaults.ini").ReadString("Company", "Title", ""));
}

TFLoading::TFLoading(QWidget* owner) : QDialog(owner, Qt::FramelessWindowHint) {
  setObjectName("FLoading");
  setFixedSize(396, 162);

  Image1 = new QLabel(this);
  Image1->setObjectName("Image1");
  Image1->setFixedWidth(PictureWidth);
  Image1->setAlignment(Qt::AlignCenter);
  Image1->setAutoFillBackground(true);
  QPalette white = Image1->palette();
  white.setColor(QPalette::Window, Qt::white);
  Image1->setPalette(white);

  Panel2 = new QFrame(this);
  Panel2->setObjectName("Panel2");
  Panel2->setFrameShape(QFrame::StyledPanel);
  Panel2->installEventFilter(this);

  Label1 = NewLabel("Label1", "394-61 Quorvix Vanto Administrator", Panel2);
  QFont bold = Label1->font();
  bold.setBold(true);
  Label1->setFont(bold);
  lCompanyName = NewLabel("lCompanyName", QString(), Panel2);
  Label2 = NewLabel("Label2", QString(), Panel2);
  QPalette grey = Label2->palette();
  grey.setColor(QPalette::WindowText, Qt::gray);
  Label2->setPalette(grey);
  lAction = NewLabel("lAction", "Loading...", Panel2);
  for (QLabel* label : {Label1, lCompanyName, Label2, lAction}) label->setWordWrap(true);

  auto* texts = new QVBoxLayout(Panel2);
  texts->setContentsMargins(12, 14, 12, 12);
  texts->addWidget(Label1);
  texts->addWidget(lCompanyName);
  texts->addWidget(Label2);
  texts->addStretch();
  texts->addWidget(lAction);

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  row->addWidget(Image1);
  row->addWidget(Panel2);

  TVersionLabelAdapter version(*Label2);
  TZRKToolbox::ShowVersion(ExecutablePath(), version);

  std::optional<QImage> picture = LoadJpegPicture(AppPath() + "Login.jpg");
  QImage shown = picture ? *picture : BuiltInLoginPicture();
  // The room is 134 by 162. A picture of 268 by 162 shrinks to 134 by 81, keeping its proportions;
  // one that fits is shown unscaled in the middle.
  if (shown.width() > PictureWidth || shown.height() > height())
    shown = shown.scaled(PictureWidth, height(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
  Image1->setPixmap(QPixmap::fromImage(shown));

  lCompanyName->setText(CompanyName());

  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
  // Texts from the active language file, like every other window.
  new TLanguageController(this, {"*.Font.Name"});
}

void TFLoading::SetAction(const QString& text) {
  lAction->setText(text);
  // setText() alone just queues a paint, which would wait for the event loop.
  lAction->repaint();
}

void TFLoading::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Start-up goes on with long steps right after showing the splash; let it
  // paint itself before they begin. The about box has a loop of its own.
  if (!isModal()) QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

// A click anywhere on the text panel (its labels pass clicks on to it)
// closes the about box. The splash shown during start-up is not modal and
// stays until the main window hides it.
bool TFLoading::eventFilter(QObject* watched, QEvent* event) {
  if (watched == Panel2 && event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && isModal()) {
    done(1);
    // The event stops here, so the panel does not handle it once the box is closed.
    return true;
  }
  return QDialog::eventFilter(watched, event);
}
