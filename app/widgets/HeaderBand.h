#pragma once
// The white title band at the top of the main window and of the dialogs:
// a bold caption, a description that wraps with the width, a line under
// them and, where a window shows it, the version label at the right.
#include <QFrame>

class QLabel;

class TFrame2 : public QFrame {
  Q_OBJECT
 public:
  explicit TFrame2(QWidget* parent = nullptr);

  QFrame* Panel1;  // the white top part
  QLabel* Label5;  // caption
  QLabel* Label6;  // description
  QFrame* Bevel2;
  QLabel* Label7;  // version; hidden unless the window shows it

 signals:
  // A click on the version label; the main window opens the about box.
  void Label7Click();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};
