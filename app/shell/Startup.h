#pragma once
// The program from its start to the message loop: the start-up log, the
// command words CREATE and DELETE, the login, the loading window while the
// database opens, and the main window.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/shell/MainWindow.h"
#include "app/data/SiteData.h"

class TFLoading;

enum class TCommandWord { None, Create, Delete, Unknown };

struct TCommandLine {
  TCommandWord Word = TCommandWord::None;
  std::string WordText;           // as typed
  bool LoginFromStdin = false;    // --login-stdin
  std::string SnapshotFile;       // --snapshot=FILE
};

// Options start with "--"; the first other argument is the command word,
// compared without regard to case; later ones are ignored.
TCommandLine ParseCommandLine(const std::vector<std::string>& args);

// Why a folder must not be removed as the data folder, or "" when it may be:
// the root, the home folder or one above it, the program folder or one above
// it, a relative path. Paths compare after resolving links and "..".
std::string DataFolderRemovalRefusal(const std::string& folder, const std::string& programFolder,
                                     const std::string& homeFolder);

struct TStartupOptions {
  // Runs the login; by default the login dialog, modally.
  std::function<TLoginResult(TSiteData&, bool databaseCreated)> Login;
  // Makes the communications; by default over the machine's serial port.
  std::function<std::unique_ptr<TCommsControl>()> MakeComms;
  // Removes the data folder; by default with everything in it.
  std::function<void(const std::string& folder, std::error_code& ec)> RemoveFolder;
  // Puts the site's pages into the main window once the tables are open;
  // without it the window keeps its placeholder pages.
  std::function<void(TFMain&)> InstallPages;
  // false: Run returns once the main window is shown (tests).
  bool RunEventLoop = true;
};

class TStartup {
 public:
  TStartup(TSiteData& data, TStartupOptions options);
  ~TStartup();

  // Returns the process exit code.
  int Run(const std::vector<std::string>& args);

  bool DatabaseCreated() const { return DatabaseCreated_; }
  TFMain* MainWindow() const { return Main_.get(); }

 private:
  int HandleCreate(const std::string& appPath);
  // nullopt: go on with the login.
  std::optional<int> HandleDelete(const std::string& appPath);
  TLoginResult RunLogin();

  TSiteData& Data_;
  TStartupOptions Options_;
  TCommandLine Command_;
  bool DatabaseCreated_ = false;
  std::unique_ptr<TFLoading> Loading_;
  std::unique_ptr<TFMain> Main_;
};

// The login read from standard input instead of the dialog (for scripted
// runs): lines of user name and password, up to three attempts; a user who
// must replace the built-in password gives the new one on the next two lines.
TLoginResult LoginFromStream(TSiteData& data, std::istream& in);

// Shows every message request in a Qt message box.
void InstallQtMessageBoxes();
// For scripted runs: every message goes to standard error, and every question
// is answered No (so a scripted DELETE deletes nothing).
void InstallScriptedMessages();
