#pragma once
// The login dialog and the rules it follows. TLoginLogic decides (tested
// without a window); TFLogin shows it.
//
// A user is accepted when the typed text equals the stored password exactly
// (case-sensitive), or, in service mode, the response to the challenge shown
// last. Service mode exists only while a site secret is set in the settings.
// Three failures refuse the login. A user accepted with the site's built-in
// Administrator password must choose a new one before the login completes.
#include <QDialog>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/data/SiteData.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class TZRKToolbox;

inline constexpr int kMaxLoginAttempts = 3;

struct TLoginAttempt {
  bool Counted = false;             // a user was selected; the attempt counts
  bool Accepted = false;
  bool Refused = false;             // the third failure
  bool MustChangePassword = false;  // accepted with the built-in password
  int AccessLevel = 0;
  std::string CounterText;          // "(n/3)"
};

class TLoginLogic {
 public:
  TLoginLogic(TSiteData& data, std::string dataFolder);

  // Reads the user list; throws ESiteDataError when the table cannot be read.
  void Load();
  const std::vector<TSiteUser>& Users() const { return Users_; }
  int FailedAttempts() const { return FailedAttempts_; }

  // userName and typed are Windows-1252 engine strings.
  TLoginAttempt Attempt(const std::string& userName, const std::string& typed);

  // A new challenge, or nothing when no site secret is set (service mode off).
  // Each new challenge makes the earlier response invalid.
  std::optional<std::string> NewServiceChallenge();
  bool ServiceMode() const { return !ServiceResponse_.empty(); }

  // Checks and stores a new password for the user. Returns "" when it was
  // stored, else the language constant of the message to show, with the
  // reason (never the password itself) in detail.
  std::string ChangePassword(const std::string& userName, const std::string& password,
                             const std::string& repeated, std::string& detail);

  // The site's built-in Administrator password (from the settings, else the
  // built-in one).
  static std::string BuiltInAdministratorPassword();

 private:
  TSiteData& Data_;
  std::string DataFolder_;
  std::vector<TSiteUser> Users_;
  int FailedAttempts_ = 0;
  std::string ServiceResponse_;
};

// Asks for a new password twice. Result 1 when both were typed alike.
class TFChangePassword : public QDialog {
  Q_OBJECT
 public:
  explicit TFChangePassword(QWidget* owner = nullptr);
  QLabel* lPrompt;
  QLineEdit* edNew;
  QLineEdit* edRepeat;
  QPushButton* OKButton;
  QPushButton* CancelButton;
};

class TFLogin : public QDialog {
  Q_OBJECT
 public:
  // databaseCreated: CREATE made the database in this run, so the built-in
  // Administrator password is typed in already.
  TFLogin(TSiteData& data, bool databaseCreated, QWidget* owner = nullptr);
  ~TFLogin() override;

  int AcceptedLevel() const { return AcceptedLevel_; }
  TLoginLogic& Logic() { return *Logic_; }
  // The users could not be read; the text says why (shown in the dialog).
  const QString& LoadError() const { return LoadError_; }

  QLabel* Image1;
  QLabel* Label1;
  QLabel* lCompanyName;
  QLabel* Label2;
  QComboBox* cbList;
  QLineEdit* edPassword;
  QLabel* Label6;
  QPushButton* OKButton;
  QPushButton* CancelButton;

  void OKButtonClick();
  void StartServiceLogin();  // the double-click on the password
  // Escape and closing the window cancel: modal result 2.
  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::unique_ptr<TLoginLogic> Logic_;
  std::unique_ptr<TZRKToolbox> Toolbox_;
  int AcceptedLevel_ = 0;
  QString LoadError_;
};
