/*
 * Takes the program from its arguments to the running main window. Run handles the command word
 * first, then logs the operator in, opens the database behind the loading window and builds the
 * main window, which gets a callback to log in again. HandleCreate leaves DatabaseCreated_ set for
 * the first login, and Run clears it right after. A failed CREATE or DELETE, or a database that
 * does not open, ends Run with 1; a login that is not accepted ends it with 0. The two functions
 * at the end choose where messages go and how questions are answered.
 */
#include "app/shell/Startup.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "app/shell/AppTexts.h"
#include "app/shell/DebugLog.h"
#include "app/shell/Loading.h"
#include "app/shell/Login.h"
#include "app/data/Settings.h"
#include "app/data/ZRKToolbox.h"
#include "platform/AppPaths.h"
#include "platform/Language.h"
#include "platform/Registry.h"

namespace fs = std::filesystem;

namespace {

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

fs::path Resolved(const std::string& p) {
  std::error_code ec;
  // weakly_canonical follows the links of the part that exists and tidies the rest, so a folder
  // not yet made can be compared too. When it fails, the path is only tidied as text, without
  // following links.
  fs::path r = fs::weakly_canonical(fs::path(p), ec);
  if (ec) r = fs::path(p).lexically_normal();
  // A closing slash would count as one more, empty, element in IsSameOrAbove: "/home/op/" would
  // not be found above "/home/op/x". The root keeps its single slash.
  std::string s = r.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// a is b or lies above it.
bool IsSameOrAbove(const fs::path& a, const fs::path& b) {
  // Compares whole path elements, not characters: "/home/op" lies above "/home/op/Data" but not
  // above "/home/opal". When a runs out first, it is the same or above.
  auto ai = a.begin(), bi = b.begin();
  for (; ai != a.end(); ++ai, ++bi)
    if (bi == b.end() || *ai != *bi) return false;
  return true;
}

void ShowComposed(const char* constant, const std::string& text, TMsgDlgType type) {
  ShowMessageBox({constant, text, type, mbOK});
}

}  // namespace

TCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  TCommandLine c;
  bool wordSeen = false;
  for (const auto& a : args) {
    if (a.rfind("--", 0) == 0) {
      // 11 is the length of "--snapshot=", so the rest is the file name. An option not known here
      // is passed over without a message.
      if (a == "--login-stdin") c.LoginFromStdin = true;
      else if (a.rfind("--snapshot=", 0) == 0) c.SnapshotFile = a.substr(11);
      continue;
    }
    if (wordSeen) continue;
    wordSeen = true;
    c.WordText = a;
    const std::string w = Upper(a);
    c.Word = w == "CREATE" ? TCommandWord::Create
             : w == "DELETE" ? TCommandWord::Delete
                             : TCommandWord::Unknown;
  }
  return c;
}

std::string DataFolderRemovalRefusal(const std::string& folder, const std::string& programFolder,
                                     const std::string& homeFolder) {
  if (folder.empty() || folder[0] != '/') return "it is not an absolute path";
  const fs::path f = Resolved(folder);
  if (f == "/" || f.empty()) return "it is the root folder";
  // An empty home folder, as when HOME is not set, skips this test. With home "/home/op", both
  // "/home" and "/home/op" are refused, while "/home/op/Data" passes.
  if (!homeFolder.empty() && IsSameOrAbove(f, Resolved(homeFolder)))
    return "it is the home folder or holds it";
  if (!programFolder.empty() && IsSameOrAbove(f, Resolved(programFolder)))
    return "it is the program folder or holds it";
  return "";
}

TStartup::TStartup(TSiteData& data, TStartupOptions options) : Data_(data), Options_(std::move(options)) {}

// Defined here because the header only declares TFLoading, and the unique_ptr needs the complete
// type to delete it.
TStartup::~TStartup() = default;

int TStartup::HandleCreate(const std::string& appPath) {
  // No separator is added, so appPath must end with one.
  const std::string folder = appPath + "Data";
  std::error_code ec;
  if (fs::exists(folder, ec)) {
    ShowComposed("sDataAlreadyExists", LangText("sDataAlreadyExists") + "\r\n" + LangText("sTerminating"),
                 TMsgDlgType::mtError);
    return 1;
  }
  try {
    Data_.CreateDatabase(folder);
  } catch (const std::exception& e) {
    ShowComposed("sProblemCreatingTables",
                 LangText("sProblemCreatingTables") + ": " + e.what() + "\r\n" +
                     LangText("sContactAdminForHelp"),
                 TMsgDlgType::mtError);
    return 1;
  }
  DatabaseCreated_ = true;
  return 0;
}

// No code means the operator declined or there is no folder to remove, and Run goes on to the
// login; a finished removal gives 0, which ends the program.
std::optional<int> TStartup::HandleDelete(const std::string& appPath) {
  std::string folder;
  {
    TZRKToolbox store;
    store.SetApplicationName(kAppName);
    folder = store.ReadSubKeyValue(kDataSubKey, kDataFolder, TVariant::String(appPath + "Data")).AsString();
  }
  // The folder is shown so the operator sees what goes before saying Yes.
  if (ShowMessageBox({"sConfirmDeleteAllData", LangText("sConfirmDeleteAllData") + "\r\n\r\n" + folder,
                      TMsgDlgType::mtConfirmation, mbYes | mbNo}) != mrYes)
    return std::nullopt;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return std::nullopt;
  const char* home = std::getenv("HOME");
  // The folder comes from the stored settings and could name any place, so it is checked before
  // anything is removed.
  std::string refusal = DataFolderRemovalRefusal(folder, appPath, home ? home : "");
  if (!refusal.empty()) {
    ShowLangMessage("sRefuseDeleteFolder", TMsgDlgType::mtError, mbOK, {folder + " (" + refusal + ")"});
    return 1;
  }
  if (Options_.RemoveFolder) Options_.RemoveFolder(folder, ec);
  else fs::remove_all(folder, ec);
  // A second code keeps the reason in ec for the message, since exists would overwrite it.
  std::error_code ec2;
  if (ec || fs::exists(folder, ec2)) {
    // The settings stay, so the program still finds what is left.
    ShowLangMessage("sDeleteDataFolderFailed", TMsgDlgType::mtError, mbOK,
                    {folder, ec ? ec.message() : std::string("files remain")});
    return 1;
  }
  TRegistry reg;
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  const std::string key = std::string("\\SOFTWARE\\ZRK\\") + kAppName + "\\" + kDataSubKey;
  bool deleted = false;
  try {
    // A key that does not exist counts as deleted.
    deleted = !reg.KeyExists(key) || reg.DeleteKey(key);
  } catch (const std::exception&) {
    deleted = false;
  }
  if (!deleted) {
    ShowLangMessage("sCouldntDeleteRegistryEntry", TMsgDlgType::mtError, mbOK, {"Data"});
    return 1;
  }
  ShowLangMessage("sDeletedAllData");
  return 0;
}

// The login given in the options wins over --login-stdin, and both over the dialog. Run calls this
// once, and the main window can call it again through its callback.
TLoginResult TStartup::RunLogin() {
  if (Options_.Login) return Options_.Login(Data_, DatabaseCreated_);
  if (Command_.LoginFromStdin) return LoginFromStream(Data_, std::cin);
  TFLogin dialog(Data_, DatabaseCreated_);
  if (!dialog.LoadError().isEmpty()) {
    std::error_code ec;
    const std::string folder = AppPath() + "Data";
    if (!fs::exists(folder, ec))
      ShowLangMessage("sNoDatabaseYet", TMsgDlgType::mtError, mbOK, {folder});
    else
      ShowLangMessage("sCannotOpenDatabase", TMsgDlgType::mtError, mbOK,
                      {dialog.LoadError().toStdString()});
    return {};
  }
  TLoginResult r;
  r.Accepted = dialog.exec() == 1;
  r.AccessLevel = dialog.AcceptedLevel();
  return r;
}

int TStartup::Run(const std::vector<std::string>& args) {
  StartupLogReset();
  RegisterApplicationTexts();
  RegisterProgramVersion();
  const std::string appPath = AppPath();
  Command_ = ParseCommandLine(args);
  switch (Command_.Word) {
    case TCommandWord::Create:
      if (int rc = HandleCreate(appPath)) return rc;
      break;
    case TCommandWord::Delete:
      // Tests whether there is a code at all, not its value, so the 0 of a finished removal ends
      // the run too.
      if (auto rc = HandleDelete(appPath)) return *rc;
      break;
    case TCommandWord::Unknown:
      ShowLangMessage("sUnknownCommandWord", TMsgDlgType::mtWarning, mbOK, {Command_.WordText});
      break;
    case TCommandWord::None:
      break;
  }

  TLoginResult login = RunLogin();
  StartupLog("Login Freed");
  // Only the first login after CREATE has the built-in password typed in.
  DatabaseCreated_ = false;
  if (!login.Accepted) return 0;

  StartupLog("Creating Loading");
  Loading_ = std::make_unique<TFLoading>();
  Loading_->show();
  // Paints the window at once: the event loop is not running yet, and opening the database below
  // holds this thread.
  Loading_->repaint();
  StartupLog("Loading Shown");
  Loading_->SetAction("Accessing Data...");
  try {
    Data_.OpenDatabase();
  } catch (const std::exception& e) {
    ShowComposed("sProblemOpeningTables",
                 LangText("sProblemOpeningTables") + ": " + e.what() + "\r\n" +
                     LangText("sContactAdminForHelp"),
                 TMsgDlgType::mtError);
    return 1;
  }
  StartupLog("Data module initialised");
  StartupLog("Calling Application.CreateForm(TFMain,FMain)");
  Loading_->SetAction("Creating forms...");
  Main_ = std::make_unique<TFMain>(
      Data_, login.AccessLevel, Options_.MakeComms ? Options_.MakeComms() : nullptr,
      [this] {
        TLoginResult r = RunLogin();
        return r;
      },
      Loading_.get());
  StartupLog("Main Form Created");
  if (Options_.InstallPages) Options_.InstallPages(*Main_);
  Main_->show();
  if (!Command_.SnapshotFile.empty()) {
    const std::string file = Command_.SnapshotFile;
    TFMain* main = Main_.get();
    // Fires once the event loop runs, 300 ms after this line at the earliest. With main as the
    // context object, the shot is dropped if the window is destroyed first.
    QTimer::singleShot(300, main, [main, file] {
      main->grab().save(QString::fromStdString(file));
      main->SetTerminating();
      main->close();
      QCoreApplication::quit();
    });
  }
  if (!Options_.RunEventLoop) return 0;
  return QApplication::exec();
}

TLoginResult LoginFromStream(TSiteData& data, std::istream& in) {
  TLoginLogic logic(data, AppPath() + "Data");
  try {
    logic.Load();
  } catch (const ESiteDataError& e) {
    ShowLangMessage("sCannotOpenDatabase", TMsgDlgType::mtError, mbOK, {std::string(e.what())});
    return {};
  }
  std::string name, password;
  while (std::getline(in, name) && std::getline(in, password)) {
    TLoginAttempt a = logic.Attempt(name, password);
    // An attempt that does not count is passed over, and the next two lines are read as a new one.
    if (!a.Counted) continue;
    if (a.Accepted) {
      if (a.MustChangePassword) {
        std::string fresh, repeated, detail;
        if (!std::getline(in, fresh) || !std::getline(in, repeated)) return {};
        // Gives back the message constant of what is wrong, or an empty string when there is no
        // problem. A problem ends the login even though the first password was accepted.
        std::string problem = logic.ChangePassword(name, fresh, repeated, detail);
        if (!problem.empty()) {
          ShowLangMessage(problem, TMsgDlgType::mtError, mbOK, {detail});
          return {};
        }
      }
      return {true, a.AccessLevel};
    }
    if (a.Refused) {
      ShowLangMessage("sLoginRefused", TMsgDlgType::mtError);
      return {};
    }
  }
  return {};
}

void InstallQtMessageBoxes() {
  SetMessageSink([](const TMessageRequest& r) {
    QMessageBox::Icon icon = QMessageBox::Information;
    switch (r.type) {
      case TMsgDlgType::mtWarning: icon = QMessageBox::Warning; break;
      case TMsgDlgType::mtError: icon = QMessageBox::Critical; break;
      case TMsgDlgType::mtConfirmation: icon = QMessageBox::Question; break;
      default: break;
    }
    QMessageBox box(icon, QApplication::applicationDisplayName(), QString::fromStdString(r.text));
    struct TMap {
      unsigned bit;
      QMessageBox::StandardButton button;
      int result;
    };
    // Used in both directions: from request bits to buttons, then from the pressed button to its
    // result.
    const TMap map[] = {{mbYes, QMessageBox::Yes, mrYes},       {mbNo, QMessageBox::No, mrNo},
                        {mbOK, QMessageBox::Ok, mrOk},          {mbCancel, QMessageBox::Cancel, mrCancel},
                        {mbAbort, QMessageBox::Abort, mrAbort}, {mbRetry, QMessageBox::Retry, mrRetry},
                        {mbIgnore, QMessageBox::Ignore, mrIgnore}};
    QMessageBox::StandardButtons buttons;
    for (const auto& m : map)
      if (r.buttons & m.bit) buttons |= m.button;
    box.setStandardButtons(buttons ? buttons : QMessageBox::Ok);
    const int pressed = box.exec();
    for (const auto& m : map)
      if (pressed == m.button) return m.result;
    return int(mrCancel);
  });
}

void InstallScriptedMessages() {
  SetMessageSink([](const TMessageRequest& r) {
    std::cerr << (r.constant.empty() ? std::string("message") : r.constant) << ": " << r.text << "\n";
    // No goes before Cancel, and OK is left for requests with neither. For mbYes | mbNo the answer
    // is mrNo, which makes HandleDelete return before it removes anything.
    if (r.buttons & mbNo) return int(mrNo);
    if (r.buttons & mbCancel) return int(mrCancel);
    return int(mrOk);
  });
}
