/*
 * Builds two modal dialogs and the plain functions that run them, which InstallComponentDialogs
 * registers as the handlers for password and login requests. Button clicks in the password dialog
 * act on the session at once, through a wrapper that turns exceptions into message boxes, while
 * the login dialog only collects text for its caller. Both end with result 1 for OK, and the
 * functions treat every other result as a refusal. Text crosses between Qt's UTF-16 and the
 * engine's Windows-1252 strings on the way in and out.
 */
#include "db/components/gui/ZEFTARPasswordDialog.h"

#include <QApplication>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <exception>

#include "db/base/Win1252.h"
#include "db/components/ZEFTARSession.h"
#include "platform/Messages.h"

namespace {

std::string EngineText(const QString& text) { return Utf16ToWin1252(text.toStdU16String()); }

QString WidgetText(const std::string& text) {
  const std::u16string wide = Win1252ToUtf16(text);
  // The length is passed explicitly, so the conversion does not depend on a terminating null.
  return QString::fromUtf16(wide.data(), static_cast<qsizetype>(wide.size()));
}

QPushButton* NewButton(const QString& caption, const char* name, QWidget* parent, int left, int top, int width) {
  auto* button = new QPushButton(caption, parent);
  button->setObjectName(name);
  button->setGeometry(left, top, width, 25);
  // Push buttons in a QDialog are auto-default otherwise, and the focused one would take Enter
  // away from OK.
  button->setAutoDefault(false);
  return button;
}

// A failure of the session (an engine error, say) is shown, never thrown
// through the window system's event loop.
template <typename Action>
bool Guarded(Action action) {
  // The result tells a click handler whether to go on; on false it returns early, leaving the
  // typed text and the dialog as they were.
  try {
    action();
    return true;
  } catch (const std::exception& e) {
    ShowMessageBox(TMessageRequest{"", e.what(), TMsgDlgType::mtError, mbOK});
    return false;
  }
}

}  // namespace

TZEFTARPasswordDialog::TZEFTARPasswordDialog(TZEFTARSession& session, QWidget* owner)
    : QDialog(owner), session_(session) {
  setObjectName("ZEFTARPasswordDialog");
  setWindowTitle("Enter password");
  // The children are placed by hand to fit this size: the group box spans 8 to 265, leaving a
  // margin of 8 on the right, and Cancel ends at 190 + 75 = 265 too.
  setFixedSize(273, 132);

  GroupBox1 = new QGroupBox("Password", this);
  GroupBox1->setObjectName("GroupBox1");
  GroupBox1->setGeometry(8, 8, 257, 81);
  Edit = new QLineEdit(GroupBox1);
  Edit->setObjectName("Edit");
  Edit->setGeometry(16, 18, 225, 21);
  Edit->setEchoMode(QLineEdit::Password);
  AddButton = NewButton("&Add", "AddButton", GroupBox1, 16, 46, 65);
  // The edit starts empty and textChanged fires only on a change, so the initial disabled states
  // must be set here.
  AddButton->setEnabled(false);
  RemoveButton = NewButton("&Remove", "RemoveButton", GroupBox1, 88, 46, 65);
  RemoveButton->setEnabled(false);
  RemoveAllButton = NewButton("Re&move all", "RemoveAllButton", GroupBox1, 160, 46, 81);

  OKButton = NewButton("&OK", "OKButton", this, 109, 98, 75);
  OKButton->setDefault(true);
  OKButton->setEnabled(false);
  CancelButton = NewButton("Cancel", "CancelButton", this, 190, 98, 75);

  // Each call links one pair, so each must start from the widget that ended the one before.
  setTabOrder(Edit, AddButton);
  setTabOrder(AddButton, RemoveButton);
  setTabOrder(RemoveButton, RemoveAllButton);
  setTabOrder(RemoveAllButton, OKButton);
  setTabOrder(OKButton, CancelButton);

  connect(Edit, &QLineEdit::textChanged, this, [this] { EditChange(); });
  connect(AddButton, &QPushButton::clicked, this, [this] { AddButtonClick(); });
  connect(RemoveButton, &QPushButton::clicked, this, [this] { RemoveButtonClick(); });
  connect(RemoveAllButton, &QPushButton::clicked, this, [this] { RemoveAllButtonClick(); });
  connect(OKButton, &QPushButton::clicked, this, [this] { OKButtonClick(); });
  connect(CancelButton, &QPushButton::clicked, this, [this] { done(2); });
}

// Escape and the window's close button arrive here; QDialog's own version would end with 0 instead
// of Cancel's 2.
void TZEFTARPasswordDialog::reject() { done(2); }

void TZEFTARPasswordDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Without an owner to be placed over, the dialog is centred on the primary screen, if there is
  // one.
  if (!parentWidget()) {
    if (QScreen* screen = QApplication::primaryScreen())
      move(screen->availableGeometry().center() - rect().center());
  }
  Edit->setFocus();
}

std::string TZEFTARPasswordDialog::EditText() const { return EngineText(Edit->text()); }

void TZEFTARPasswordDialog::EditChange() {
  const bool hasText = !Edit->text().isEmpty();
  AddButton->setEnabled(hasText);
  RemoveButton->setEnabled(hasText);
  // Once a password was added, an empty edit no longer disables OK.
  OKButton->setEnabled(hasText || passwordAdded_);
}

void TZEFTARPasswordDialog::AddButtonClick() {
  if (!Guarded([this] { session_.AddTablePassword(EditText()); })) return;
  // Must be set before the clear below, which runs EditChange at once; otherwise that would find
  // no text and no added password, and disable OK.
  passwordAdded_ = true;
  Edit->clear();  // the edit's change handler keeps OK enabled
  Edit->setFocus();
}

void TZEFTARPasswordDialog::RemoveButtonClick() {
  if (!Guarded([this] { session_.RemoveTablePassword(EditText()); })) return;
  // Clearing also disables Add and Remove through EditChange.
  Edit->clear();
  Edit->setFocus();
}

void TZEFTARPasswordDialog::RemoveAllButtonClick() {
  Guarded([this] { session_.ClearTablePasswords(); });
  Edit->setFocus();
}

void TZEFTARPasswordDialog::OKButtonClick() {
  // A failed add keeps the dialog open, so result 1 is reached only after the session call
  // succeeded.
  if (!Guarded([this] { session_.AddTablePassword(EditText()); })) return;
  Edit->clear();
  done(1);
}

// Cancel undoes nothing: passwords already added or removed with the other buttons stay so in the
// session even when this returns false.
bool PasswordDialog(TZEFTARSession& session) {
  TZEFTARPasswordDialog dialog(session, QApplication::activeWindow());
  return dialog.exec() == 1;
}

// ---- Remote login ------------------------------------------------------------

TRemoteLoginDialog::TRemoteLoginDialog(QWidget* owner) : QDialog(owner) {
  setObjectName("RemoteLoginDialog");
  setWindowTitle("Remote Login");
  UserNameEdit = new QLineEdit(this);
  UserNameEdit->setObjectName("UserNameEdit");
  PasswordEdit = new QLineEdit(this);
  PasswordEdit->setObjectName("PasswordEdit");
  PasswordEdit->setEchoMode(QLineEdit::Password);
  OKButton = new QPushButton("OK", this);
  OKButton->setObjectName("OKButton");
  OKButton->setDefault(true);
  CancelButton = new QPushButton("Cancel", this);
  CancelButton->setObjectName("CancelButton");
  CancelButton->setAutoDefault(false);
  connect(OKButton, &QPushButton::clicked, this, [this] { done(1); });
  // Escape keeps QDialog's result 0 here, which RemoteLoginDialog treats like this 2.
  connect(CancelButton, &QPushButton::clicked, this, [this] { done(2); });

  auto* fields = new QFormLayout;
  fields->addRow("User name:", UserNameEdit);
  fields->addRow("Password:", PasswordEdit);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(OKButton);
  buttons->addWidget(CancelButton);
  // Constructed with the dialog as parent, this becomes its layout and takes ownership of the two
  // nested ones.
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(fields);
  layout->addLayout(buttons);
}

bool RemoteLoginDialog(std::string& userName, std::string& password) {
  TRemoteLoginDialog dialog(QApplication::activeWindow());
  dialog.UserNameEdit->setText(WidgetText(userName));
  dialog.PasswordEdit->setText(WidgetText(password));
  // Both strings keep the caller's values unless OK was pressed.
  if (dialog.exec() != 1) return false;
  userName = EngineText(dialog.UserNameEdit->text());
  password = EngineText(dialog.PasswordEdit->text());
  return true;
}

void InstallComponentDialogs() {
  SetPasswordDialogFunction(PasswordDialog);
  SetRemoteLoginDialogFunction(RemoteLoginDialog);
}
