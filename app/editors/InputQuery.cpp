/*
 * Asks for one line of text in a small modal dialog. InputQuery fills in the caption, prompt and
 * starting text, runs the dialog and reads the edit back. Buttons and Escape all end in done()
 * with 1 or 2, and InputQuery takes only 1 as consent.
 */
#include "app/editors/InputQuery.h"

#include "platform/gui/LanguageController.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>

TFInputQuery::TFInputQuery(QWidget* owner) : QDialog(owner) {
  setObjectName("FInputQuery");
  setFixedSize(335, 99);
  setAutoFillBackground(true);
  QPalette white = palette();
  white.setColor(QPalette::Window, Qt::white);
  setPalette(white);

  Image1 = new QLabel(this);
  Image1->setObjectName("Image1");
  Image1->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxQuestion).pixmap(32, 32));
  Image1->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
  Label1 = new QLabel(this);
  Label1->setObjectName("Label1");
  Edit1 = new QLineEdit(this);
  Edit1->setObjectName("Edit1");
  QPalette yellow = Edit1->palette();
  yellow.setColor(QPalette::Base, QColor(255, 255, 225));
  Edit1->setPalette(yellow);
  OKButton = new QPushButton("  &OK   ", this);
  OKButton->setObjectName("OKButton");
  OKButton->setDefault(true);
  CancelButton = new QPushButton("&Cancel", this);
  CancelButton->setObjectName("CancelButton");
  // A focused auto-default button takes over the default role in Qt; switching that off keeps
  // Enter with OK.
  CancelButton->setAutoDefault(false);
  connect(OKButton, &QPushButton::clicked, this, [this] { done(1); });
  connect(CancelButton, &QPushButton::clicked, this, [this] { done(2); });

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(OKButton);
  buttons->addWidget(CancelButton);
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(8, 8, 8, 8);
  grid->addWidget(Image1, 0, 0, 3, 1);
  grid->addWidget(Label1, 0, 1);
  grid->addWidget(Edit1, 1, 1);
  grid->addLayout(buttons, 2, 1);
  grid->setColumnStretch(1, 1);
  // Texts from the active language file, like every other window.
  new TLanguageController(this, {"*.Font.Name"});
}

// QDialog would end with 0 here; 2 makes Escape give the same result as the Cancel button.
void TFInputQuery::reject() { done(2); }

void TFInputQuery::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The starting text is selected, so typing replaces it at once.
  Edit1->setFocus();
  Edit1->selectAll();
}

bool InputQuery(QWidget* owner, const QString& caption, const QString& prompt, QString& value) {
  TFInputQuery dialog(owner);
  dialog.setWindowTitle(caption);
  dialog.Label1->setText(prompt);
  dialog.Edit1->setText(value);
  bool ok = dialog.exec() == 1;
  // exec() has only hidden the dialog; it lives until the return, so the text can still be read.
  value = dialog.Edit1->text();
  return ok;
}
