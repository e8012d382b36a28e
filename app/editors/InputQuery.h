#pragma once
// The one-line input dialog and the routine the main window asks with.
#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;

class TFInputQuery : public QDialog {
  Q_OBJECT
 public:
  explicit TFInputQuery(QWidget* owner = nullptr);

  QLabel* Image1;
  QLabel* Label1;  // prompt
  QLineEdit* Edit1;
  QPushButton* OKButton;      // modal result 1; Enter in Edit1 acts as it
  QPushButton* CancelButton;  // modal result 2, as are Escape and closing

  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;
};

// Asks for one line of text in a dialog owned by owner. Returns true when
// the operator pressed OK or Enter; value holds the edit's text in every
// case, also after Cancel (callers that cancel ignore it).
bool InputQuery(QWidget* owner, const QString& caption, const QString& prompt, QString& value);
