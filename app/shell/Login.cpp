/*
 * Lets a user log in, and asks for a new password when the built-in administrator password was
 * used. TFLogin collects a name and a password and passes them to TLoginLogic, which checks them
 * against the users read by Load and counts failures; the dialog then acts on the TLoginAttempt it
 * gets back. Where MustChangePassword is set, TFChangePassword asks for the new password and
 * TLoginLogic::ChangePassword checks and stores it. TFLogin ends with 1 for an accepted login and
 * 2 for a cancelled or refused one.
 */
#include "app/shell/Login.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QEvent>
#include <QFont>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/shell/AppTexts.h"
#include "app/shell/Loading.h"
#include "app/data/Schema.h"
#include "app/data/SchemaSecrets.h"
#include "app/data/Settings.h"
#include "app/shell/VersionLabel.h"
#include "app/data/ZRKToolbox.h"
#include "db/base/Win1252.h"
#include "platform/AppPaths.h"
#include "platform/Language.h"
#include "platform/gui/LanguageController.h"

namespace {

// Names and passwords are compared as Windows-1252 bytes, so dialog text is converted before it
// reaches TLoginLogic.
std::string ToAnsi(const QString& text) { return Utf16ToWin1252(text.toStdU16String()); }

// The bytes are taken as unsigned so that accented letters pass: 0xE4 is 228 here, but as a signed
// char it would be -28 and count as below 0x20.
bool HasControlCharacter(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

}  // namespace

// ---- Rules ------------------------------------------------------------------

TLoginLogic::TLoginLogic(TSiteData& data, std::string dataFolder)
    : Data_(data), DataFolder_(std::move(dataFolder)) {}

// Has to run before the first Attempt, which finds no user in an empty list. If ReadUsers throws,
// the list and the count stay as they were.
void TLoginLogic::Load() {
  Users_ = Data_.ReadUsers(DataFolder_);
  FailedAttempts_ = 0;
}

// Used to fill in the first login, to spot a password that must change and to refuse it as a new
// one. It is read afresh at each call.
std::string TLoginLogic::BuiltInAdministratorPassword() {
  try {
    return ReadSchemaSecrets().AdministratorPassword;
  } catch (const std::exception&) {
    // A damaged setting is refused where the database is created; here the
    // built-in value still names the password that must not stay in use.
    return kDefaultAdministratorPassword;
  }
}

// Checks the stored password first, then the service response. Failures are counted for all users
// together, and an accepted login does not reset them.
TLoginAttempt TLoginLogic::Attempt(const std::string& userName, const std::string& typed) {
  TLoginAttempt result;
  const TSiteUser* user = nullptr;
  for (const auto& u : Users_)
    if (u.Name == userName) {
      user = &u;
      break;
    }
  // An unknown name costs no attempt: Counted is not set, and the dialog does nothing when it is
  // false.
  if (!user) return result;
  result.Counted = true;
  if (typed == user->Password) {
    result.Accepted = true;
    // A login by service response leaves this flag alone, even for a user who still has the
    // built-in password.
    result.MustChangePassword = user->Password == BuiltInAdministratorPassword();
  } else if (ServiceMode() && typed == ServiceResponse_) {
    result.Accepted = true;
  } else {
    ++FailedAttempts_;
  }
  if (result.Accepted) result.AccessLevel = user->AccessLevel;
  result.CounterText = "(" + std::to_string(FailedAttempts_) + "/" +
                       std::to_string(kMaxLoginAttempts) + ")";
  // Tested after the count went up: with a limit of 3, the third wrong password gives "(3/3)" and
  // is refused at once. A right password is accepted whatever the count.
  result.Refused = !result.Accepted && FailedAttempts_ >= kMaxLoginAttempts;
  return result;
}

std::optional<std::string> TLoginLogic::NewServiceChallenge() {
  TServiceChallenge c = TZRKToolbox::NewServiceChallenge();
  // Stored before the test for a usable challenge, and it replaces the one before, so the response
  // to an earlier challenge is no longer compared.
  ServiceResponse_ = c.Response;
  if (!c.Enabled()) return std::nullopt;
  return c.Challenge;
}

// Returns the id of the message to show, or an empty string once the password is stored; detail
// carries the reason that goes into that message. A mismatch leaves detail empty.
std::string TLoginLogic::ChangePassword(const std::string& userName, const std::string& password,
                                        const std::string& repeated, std::string& detail) {
  detail.clear();
  if (password != repeated) return "sPasswordsDiffer";
  // The first rule that fails gives the reason. Length is counted in Windows-1252 bytes, one for
  // each character.
  if (password.empty()) detail = "it is empty";
  else if (password == BuiltInAdministratorPassword()) detail = "it is the built-in password";
  else if (password.size() > size_t(kMaxUserPasswordLength))
    detail = "it is longer than " + std::to_string(kMaxUserPasswordLength) + " characters";
  else if (HasControlCharacter(password)) detail = "it holds a control character";
  if (!detail.empty()) return "sPasswordUnusable";
  try {
    // Stored before the list in memory changes, so after a failure Attempt still compares with the
    // old password. Exceptions other than ESiteDataError go on to the caller.
    Data_.SetUserPassword(DataFolder_, userName, password);
  } catch (const ESiteDataError& e) {
    detail = e.what();
    return "sCannotOpenDatabase";
  }
  for (auto& u : Users_)
    if (u.Name == userName) u.Password = password;
  return "";
}

// ---- New password -----------------------------------------------------------

TFChangePassword::TFChangePassword(QWidget* owner) : QDialog(owner) {
  setObjectName("FChangePassword");
  RegisterApplicationTexts();
  setWindowTitle(QString::fromStdString(LangText("sQVXAdministrator")));
  lPrompt = new QLabel(QString::fromStdString(LangText("sChangeDefaultPassword")), this);
  lPrompt->setObjectName("lPrompt");
  lPrompt->setWordWrap(true);
  edNew = new QLineEdit(this);
  edNew->setObjectName("edNew");
  edRepeat = new QLineEdit(this);
  edRepeat->setObjectName("edRepeat");
  for (QLineEdit* e : {edNew, edRepeat}) {
    e->setEchoMode(QLineEdit::Password);
    e->setMaxLength(kMaxUserPasswordLength);
  }
  OKButton = new QPushButton("  &OK   ", this);
  OKButton->setObjectName("OKButton");
  OKButton->setDefault(true);
  CancelButton = new QPushButton("&Cancel", this);
  CancelButton->setObjectName("CancelButton");
  connect(OKButton, &QPushButton::clicked, this, [this] { done(1); });
  connect(CancelButton, &QPushButton::clicked, this, [this] { done(2); });

  auto* form = new QFormLayout;
  form->addRow(QString::fromStdString(LangText("sNewPassword")), edNew);
  form->addRow(QString::fromStdString(LangText("sRepeatPassword")), edRepeat);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(OKButton);
  buttons->addWidget(CancelButton);
  auto* column = new QVBoxLayout(this);
  column->addWidget(lPrompt);
  column->addLayout(form);
  column->addLayout(buttons);
  new TLanguageController(this, {"*.Font.Name"});
}

// ---- Dialog -----------------------------------------------------------------

TFLogin::TFLogin(TSiteData& data, bool databaseCreated, QWidget* owner) : QDialog(owner) {
  setObjectName("FLogin");
  RegisterApplicationTexts();
  RegisterProgramVersion();  // the version label reads it
  setWindowTitle("Login");
  // Wide enough for the bold title beside the attempt counter.
  setFixedSize(480, 190);

  Image1 = new QLabel(this);
  Image1->setObjectName("Image1");
  Image1->setFixedWidth(134);
  Image1->setAlignment(Qt::AlignCenter);
  Image1->setAutoFillBackground(true);
  QPalette white = Image1->palette();
  white.setColor(QPalette::Window, Qt::white);
  Image1->setPalette(white);

  Label1 = new QLabel("394-61 Quorvix Vanto Administrator", this);
  Label1->setObjectName("Label1");
  QFont bold = Label1->font();
  bold.setBold(true);
  Label1->setFont(bold);
  Label1->setWordWrap(true);  // a longer translated title wraps rather than pushing the counter out
  lCompanyName = new QLabel(this);
  lCompanyName->setObjectName("lCompanyName");
  Label2 = new QLabel(this);
  Label2->setObjectName("Label2");
  cbList = new QComboBox(this);
  cbList->setObjectName("cbList");
  cbList->setEditable(false);
  edPassword = new QLineEdit(this);
  edPassword->setObjectName("edPassword");
  edPassword->setEchoMode(QLineEdit::Password);
  edPassword->setProperty("tag", 0);
  edPassword->installEventFilter(this);
  Label6 = new QLabel(this);
  Label6->setObjectName("Label6");
  Label6->setAlignment(Qt::AlignRight | Qt::AlignTop);
  // The counter keeps its room whatever the title beside it needs.
  Label6->setMinimumWidth(Label6->fontMetrics().horizontalAdvance("(3/3)") + 4);
  Label6->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  OKButton = new QPushButton("  &OK   ", this);
  OKButton->setObjectName("OKButton");
  OKButton->setDefault(true);
  OKButton->setAutoDefault(true);
  CancelButton = new QPushButton("&Cancel", this);
  CancelButton->setObjectName("CancelButton");
  CancelButton->setAutoDefault(false);

  auto* texts = new QVBoxLayout;
  auto* top = new QHBoxLayout;
  top->addWidget(Label1, 1);
  top->addWidget(Label6);
  texts->addLayout(top);
  texts->addWidget(lCompanyName);
  texts->addWidget(Label2);
  auto* form = new QFormLayout;
  form->addRow("&User:", cbList);
  form->addRow("&Password:", edPassword);
  texts->addLayout(form);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(OKButton);
  buttons->addWidget(CancelButton);
  texts->addLayout(buttons);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 8, 8);
  row->addWidget(Image1);
  row->addLayout(texts, 1);

  TVersionLabelAdapter version(*Label2);
  TZRKToolbox::ShowVersion(ExecutablePath(), version);

  Toolbox_ = std::make_unique<TZRKToolbox>();
  Toolbox_->SetApplicationName(kAppName);

  Logic_ = std::make_unique<TLoginLogic>(data, AppPath() + "Data");
  // Filled in for a new database so the operator can log in without knowing it; Attempt then sets
  // MustChangePassword for a user who has it.
  if (databaseCreated) edPassword->setText(AnsiToQString(TLoginLogic::BuiltInAdministratorPassword()));
  try {
    Logic_->Load();
  } catch (const ESiteDataError& e) {
    // Kept instead of passed on, so the dialog is still built; with no users read, the list stays
    // empty.
    LoadError_ = QString::fromStdString(e.what());
  }
  for (const auto& u : Logic_->Users()) cbList->addItem(AnsiToQString(u.Name));
  // The last user is remembered as a position in the list, not by name. A stored 5 with three
  // users selects nothing, as does a negative number.
  int last = Toolbox_->ReadValue(kLastUser, TVariant::Byte(0)).AsInteger();
  cbList->setCurrentIndex(last >= 0 && last < cbList->count() ? last : -1);
  // Connected after the stored selection is restored, so restoring it does not write it back.
  connect(cbList, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (index >= 0) Toolbox_->WriteValue(kLastUser, TVariant::Integer(index));
  });

  std::optional<QImage> picture = LoadJpegPicture(AppPath() + "Login.jpg");
  QImage shown = picture ? *picture : BuiltInLoginPicture();
  if (shown.width() > 134 || shown.height() > height())
    shown = shown.scaled(134, height(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
  Image1->setPixmap(QPixmap::fromImage(shown));
  lCompanyName->setText(CompanyName());

  connect(OKButton, &QPushButton::clicked, this, &TFLogin::OKButtonClick);
  connect(CancelButton, &QPushButton::clicked, this, [this] { done(2); });
  new TLanguageController(this, {"*.EngineVersion", "*.Font.Name", "*.TableName"});
}

TFLogin::~TFLogin() = default;

// Esc and the window's close button arrive here. QDialog would end with 0; this gives the same 2
// as Cancel.
void TFLogin::reject() { done(2); }

void TFLogin::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  edPassword->setFocus();
}

bool TFLogin::eventFilter(QObject* watched, QEvent* event) {
  // A double-click asks for a service challenge; returning true keeps the field from also
  // selecting a word.
  if (watched == edPassword && event->type() == QEvent::MouseButtonDblClick) {
    StartServiceLogin();
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

void TFLogin::StartServiceLogin() {
  std::optional<std::string> challenge = Logic_->NewServiceChallenge();
  if (!challenge) return;  // no site secret: service mode stays off
  edPassword->setProperty("tag", 1);
  // Shown in clear so the operator can read the challenge and pass it on. It is selected below so
  // that the response typed next replaces it.
  edPassword->setEchoMode(QLineEdit::Normal);
  edPassword->setText(QString::fromStdString(*challenge));
  edPassword->selectAll();
  if (QClipboard* clipboard = QGuiApplication::clipboard())
    clipboard->setText(QString::fromStdString(*challenge));
  edPassword->setFocus();
}

void TFLogin::OKButtonClick() {
  const std::string name = cbList->currentIndex() < 0 ? std::string() : ToAnsi(cbList->currentText());
  TLoginAttempt a = Logic_->Attempt(name, ToAnsi(edPassword->text()));
  if (!a.Counted) return;
  Label6->setText(QString::fromStdString(a.CounterText));
  if (a.Accepted) {
    if (a.MustChangePassword) {
      // The login completes only once the built-in password is replaced;
      // giving up keeps the dialog open without counting a failure.
      for (;;) {
        // A new dialog for each round, so after a problem the password has to be typed again in
        // both fields.
        TFChangePassword ask(this);
        // Compared with 1 because Esc ends this dialog with 0 and Cancel with 2.
        if (ask.exec() != 1) {
          edPassword->selectAll();
          return;
        }
        std::string detail;
        std::string problem = Logic_->ChangePassword(name, ToAnsi(ask.edNew->text()),
                                                     ToAnsi(ask.edRepeat->text()), detail);
        if (problem.empty()) break;
        ShowLangMessage(problem, TMsgDlgType::mtError, mbOK, {detail});
      }
    }
    // Set just before the dialog closes as accepted; giving up on the new password returns before
    // this point.
    AcceptedLevel_ = a.AccessLevel;
    done(1);
    return;
  }
  edPassword->selectAll();
  if (a.Refused) {
    // The dialog goes and the program with it: say why first.
    ShowLangMessage("sLoginRefused", TMsgDlgType::mtError);
    done(2);
  }
}
