#pragma once
// The table-password dialog: asked by a session (through its password
// callback) when an encrypted table needs a password the session lacks. The
// operator adds passwords to the session, removes one or all, and confirms
// with OK; the engine then tries the table again with the session's
// passwords. The edit never shows what is typed.
//
// The remote-login dialog asks for the user name and password of a database
// server when the session has neither nor an OnRemoteLogin event.
#include <QDialog>
#include <string>

class QGroupBox;
class QLineEdit;
class QPushButton;
class TZEFTARSession;

class TZEFTARPasswordDialog : public QDialog {
  Q_OBJECT
 public:
  TZEFTARPasswordDialog(TZEFTARSession& session, QWidget* owner = nullptr);

  QPushButton* OKButton;      // modal result 1; disabled until there is something to confirm
  QPushButton* CancelButton;  // modal result 2, as are Escape and closing
  QGroupBox* GroupBox1;
  QLineEdit* Edit;
  QPushButton* AddButton;
  QPushButton* RemoveButton;
  QPushButton* RemoveAllButton;

  bool PasswordAdded() const { return passwordAdded_; }

  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void EditChange();
  void AddButtonClick();
  void RemoveButtonClick();
  void RemoveAllButtonClick();
  void OKButtonClick();
  std::string EditText() const;

  TZEFTARSession& session_;
  bool passwordAdded_ = false;
};

// Shows the dialog modally for the session's passwords; True when it was
// closed with OK.
bool PasswordDialog(TZEFTARSession& session);

class TRemoteLoginDialog : public QDialog {
  Q_OBJECT
 public:
  explicit TRemoteLoginDialog(QWidget* owner = nullptr);

  QLineEdit* UserNameEdit;
  QLineEdit* PasswordEdit;
  QPushButton* OKButton;
  QPushButton* CancelButton;
};

// Asks for the login with the values given as the starting text; True and
// the values typed when the operator pressed OK.
bool RemoteLoginDialog(std::string& userName, std::string& password);

// Makes the sessions ask these dialogs (SetPasswordDialogFunction,
// SetRemoteLoginDialogFunction); the program calls it once at start-up.
void InstallComponentDialogs();
