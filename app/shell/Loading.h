#pragma once
// The loading window: the start-up splash while the database opens and the
// main window is built, and, shown modally, the about box.
#include <QDialog>
#include <QImage>
#include <QString>

#include <optional>
#include <string>

class QFrame;
class QLabel;

// The picture in fileName, or nothing when it is missing or damaged.
std::optional<QImage> LoadJpegPicture(const std::string& fileName);
// The picture drawn in when "Login.jpg" cannot be shown.
QImage BuiltInLoginPicture();
// "Title" of section "Company" of "Defaults.ini" in the program folder,
// empty when the file, section or key is missing.
QString CompanyName();

class TFLoading : public QDialog {
  Q_OBJECT
 public:
  explicit TFLoading(QWidget* owner = nullptr);

  // Sets the action line and paints it at once: the start-up calls this
  // between long steps that keep the event loop from running.
  void SetAction(const QString& text);

  QLabel* Image1;
  QLabel* Label1;
  QLabel* lCompanyName;
  QLabel* Label2;
  QLabel* lAction;
  QFrame* Panel2;

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
};
