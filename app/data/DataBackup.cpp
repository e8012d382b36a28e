// Backup and restore of the whole site through the archive component.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "app/data/DataModule.h"
#include "app/data/Schema.h"
#include "app/data/Settings.h"
#include "app/data/ZRKToolbox.h"
#include "app/data/BackupFile.h"
#include "db/components/ZEFTARSession.h"
#include "db/components/ZEFTARTable.h"
#include "platform/AtomicFile.h"
#include "platform/Component.h"
#include "platform/FileNames.h"
#include "platform/Language.h"
#include "platform/Messages.h"
#include "platform/Registry.h"

namespace fs = std::filesystem;

namespace {

constexpr char kSettingsFile[] = "RegBackup.zrkreg";
constexpr char kRegistryExportFile[] = "Data.reg";
constexpr char kArchiveExtension[] = ".ZRKDB";
// The extension of a controller's memory image (the communications' own).
constexpr char kControllerImageExtension[] = ".ZRKBIN";

enum class TSavedKind { Boolean, Number, Text };
struct TSavedSetting {
  std::string Name;
  TSavedKind Kind;
  int Number = 0;    // default of a Boolean or number
  std::string Text{};  // default of a text
};

// The settings the file carries, in file order. A restore accepts these
// names only: the file comes from an archive, and a name of its choosing
// could otherwise redirect the data folder or write any other setting.
const std::vector<TSavedSetting>& SavedSettings() {
  static const std::vector<TSavedSetting> list = [] {
    std::vector<TSavedSetting> l;
    for (int n = 1; n <= 5; ++n) {
      l.push_back({UseUDFName(n), TSavedKind::Boolean});
      l.push_back({UseGroupName(n), TSavedKind::Boolean});
      l.push_back({UDFDescriptionName(n), TSavedKind::Text});
      l.push_back({GroupDescriptionName(n), TSavedKind::Text});
    }
    l.push_back({kAutoOptimize, TSavedKind::Boolean});
    l.push_back({kAutoRepair, TSavedKind::Boolean});
    l.push_back({kAutoSelectNewPin, TSavedKind::Number, 1});
    l.push_back({"AutoTruncate", TSavedKind::Boolean});
    l.push_back({kTruncDays, TSavedKind::Number, 90});
    l.push_back({kCompanyName, TSavedKind::Text, 0, "Company Name"});
    return l;
  }();
  return list;
}

bool SameName(const std::string& a, const std::string& b) { return EqualFileNames(a, b); }

// The table a file belongs to by its name alone ("controllers.DAT" belongs
// to "Controllers"), "" for none.
std::string TableOfFile(const std::string& fileName) {
  const std::string stem = fs::path(fileName).stem().string();
  for (const std::string& t : TDataModule::MaintainedTables())
    if (SameName(stem, t)) return t;
  if (SameName(stem, kTableUsers)) return kTableUsers;
  return "";
}

// A name with a control character is no file of a site (and could not be
// kept one to a line in the restore's journal).
bool IsSiteFile(const std::string& fileName) {
  for (char c : fileName)
    if (static_cast<unsigned char>(c) < 0x20) return false;
  return !TableOfFile(fileName).empty() || SameName(fileName, kSettingsFile) ||
         SameName(fileName, kRegistryExportFile);
}

// Removes the files of folder named like name in another case, and the
// file of that very name too when exact.
void RemoveNameVariants(const std::string& folder, const std::string& name, bool exact) {
  std::error_code ec;
  std::vector<fs::path> doomed;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string n = e.path().filename().string();
    if (SameName(n, name) && (exact || n != name)) doomed.push_back(e.path());
  }
  for (const fs::path& p : doomed) fs::remove(p, ec);
}

constexpr char kStagingPurpose[] = "restore";
constexpr char kAsidePurpose[] = "before-restore";

// The data folder as one absolute path without a trailing separator, so that
// its name and the folders beside it are found the same way every time.
fs::path DataFolderPath(const std::string& folder) {
  fs::path p = fs::absolute(fs::path(folder)).lexically_normal();
  return p.has_filename() ? p : p.parent_path();
}

// The name of the folders beside folder made for purpose, up to their
// random part.
std::string SiblingPrefix(const fs::path& folder, const std::string& purpose) {
  return "." + folder.filename().string() + "." + purpose + "-";
}

// A fresh folder next to folder, on the same file system so that its files
// can be renamed into folder.
std::string SiblingFolder(const fs::path& folder, const std::string& purpose) {
  std::string tmpl = (folder.parent_path() / (SiblingPrefix(folder, purpose) + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("Cannot make a folder next to " + folder.string());
  return tmpl;
}

// A restore holds its folders locked while it runs: the program that opens
// the site next leaves a locked folder alone, for another program is still
// restoring, and takes an unlocked one as left by a restore cut short. The
// lock goes with the process, however it ends.
class TFolderLock {
 public:
  TFolderLock() = default;
  explicit TFolderLock(const std::string& folder) {
    Fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (Fd_ >= 0 && ::flock(Fd_, LOCK_EX | LOCK_NB) != 0) Release();
  }
  ~TFolderLock() { Release(); }
  TFolderLock(const TFolderLock&) = delete;
  TFolderLock& operator=(const TFolderLock&) = delete;
  bool Held() const { return Fd_ >= 0; }
  void Release() {
    if (Fd_ >= 0) ::close(Fd_);
    Fd_ = -1;
  }

 private:
  int Fd_ = -1;
};

void SyncFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The settings store keeps 32-bit integers: a value beyond them is no
// integer at all, never one cut to its low 32 bits.
int32_t ParseInteger(const std::string& text) {
  size_t used = 0;
  long long v = 0;
  try {
    v = std::stoll(text, &used, 10);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size() || v < std::numeric_limits<int32_t>::min() ||
      v > std::numeric_limits<int32_t>::max())
    throw std::invalid_argument("'" + text + "' is not a valid integer value");
  return static_cast<int32_t>(v);
}

}  // namespace

// What the last phase of a restore records, before it moves a single file,
// in the folder that takes the live files aside. That folder lives exactly as
// long as the restore is not over, so a restore cut short (the program
// killed, the machine down) is found by it, and the journal tells whether to
// undo it or to finish it:
//
//   data=<the data folder>
//   archive=<the archive restored, for messages>
//   staging=<the name of the folder the archive was restored into>
//   settings=<1 when the archive carried a settings file, else 0>
//   in=<the name of one restored file>       one line per file
//   committed                                once every file is in
//
// Every restored file is at any moment either in the staging folder or in
// the data folder, as a rename moves it whole; so a name that has left the
// staging folder names the restored file in the data folder, and undoing
// needs no more than this list.
struct TRestoreJournal {
  static constexpr const char* kFileName = "restore.journal";
  std::string Data;
  std::string Archive;
  std::string Staging;
  bool SettingsInArchive = false;
  std::vector<std::string> Incoming;
  bool Committed = false;

  std::string Text() const {
    std::string archive = Archive;
    for (char& c : archive)
      if (c == '\r' || c == '\n') c = '?';
    std::string t = "data=" + Data + "\n" + "archive=" + archive + "\n" + "staging=" + Staging + "\n" +
                    "settings=" + (SettingsInArchive ? "1" : "0") + "\n";
    for (const std::string& n : Incoming) t += "in=" + n + "\n";
    if (Committed) t += "committed\n";
    return t;
  }
  void Write(const fs::path& aside) const {
    std::string error;
    if (!WriteFileAtomically((aside / kFileName).string(), Text(), &error))
      throw std::runtime_error("Cannot write the journal of the restore: " + error);
  }
  // Nothing when the folder holds no journal or one that is not sound: a
  // name with a separator would lead out of the folders it belongs to.
  static std::optional<TRestoreJournal> Read(const fs::path& aside) {
    std::ifstream in(aside / kFileName, std::ios::binary);
    if (!in) return std::nullopt;
    TRestoreJournal j;
    bool settings = false;
    std::string line;
    auto plainName = [](const std::string& n) {
      return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos;
    };
    while (std::getline(in, line)) {
      const size_t eq = line.find('=');
      const std::string key = line.substr(0, eq);
      const std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
      if (line == "committed") j.Committed = true;
      else if (key == "data") j.Data = value;
      else if (key == "archive") j.Archive = value;
      else if (key == "staging") j.Staging = value;
      else if (key == "settings") settings = true, j.SettingsInArchive = value == "1";
      else if (key == "in" && plainName(value)) j.Incoming.push_back(value);
      else return std::nullopt;
    }
    if (j.Data.empty() || !plainName(j.Staging) || !settings) return std::nullopt;
    return j;
  }
};

std::vector<std::string> TDataModule::SettingsLines() {
  TZRKToolbox store;
  store.SetApplicationName(kDataAppName);
  std::vector<std::string> lines;
  for (const TSavedSetting& s : SavedSettings()) {
    switch (s.Kind) {
      case TSavedKind::Boolean:
        lines.push_back("[I]" + s.Name + "=" +
                        (store.ReadValue(s.Name, TVariant::Boolean(s.Number != 0)).AsBoolean() ? "1" : "0"));
        break;
      case TSavedKind::Number:
        lines.push_back("[I]" + s.Name + "=" +
                        std::to_string(store.ReadValue(s.Name, TVariant::Integer(s.Number)).AsInteger()));
        break;
      case TSavedKind::Text:
        lines.push_back("[S]" + s.Name + "=" + store.ReadValue(s.Name, TVariant::String(s.Text)).AsString());
        break;
    }
  }
  return lines;
}

void TDataModule::SaveSettings() {
  if (DataFolder_.empty()) DataFolder_ = ConfiguredDataFolder();
  std::string text;
  for (const std::string& line : SettingsLines()) text += line + "\r\n";
  // A restore leaves the archive's lower-case name; the backup would then
  // find two files of one name and might take the old one.
  RemoveNameVariants(DataFolder_, kSettingsFile, false);
  std::string error;
  // Written beside and renamed, so a link of that name is replaced, never
  // followed.
  if (!WriteFileAtomically((fs::path(DataFolder_) / kSettingsFile).string(), text, &error))
    throw std::runtime_error(error);
}

void TDataModule::RestoreSettingLine(const std::string& line) {
  if (line.size() < 3) throw std::invalid_argument("'" + line + "' is not a setting");
  const std::string tag = line.substr(0, 3);
  const std::string rest = line.substr(3);
  const size_t eq = rest.find('=');
  if (eq == std::string::npos) throw std::invalid_argument("'" + line + "' is not a setting");
  const std::string name = rest.substr(0, eq);
  const std::string value = rest.substr(eq + 1);
  const TSavedSetting* known = nullptr;
  for (const TSavedSetting& s : SavedSettings())
    if (SameName(s.Name, name)) known = &s;
  if (!known) throw std::invalid_argument("'" + name + "' is not a setting a backup holds");
  TZRKToolbox store;
  store.SetApplicationName(kDataAppName);
  bool written = false;
  if (tag == "[S]") {
    written = store.WriteValue(known->Name, TVariant::String(value));
  } else {
    const int32_t n = ParseInteger(value);
    written = known->Kind == TSavedKind::Boolean ? store.WriteValue(known->Name, TVariant::Boolean(n != 0))
                                                  : store.WriteValue(known->Name, TVariant::Integer(n));
  }
  if (!written) throw std::runtime_error("Cannot write the setting " + known->Name);
}

void TDataModule::RestoreSettings(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read " + file);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    RestoreSettingLine(line);
  }
  if (OnSettingsRestored) OnSettingsRestored();
}

std::string TDataModule::BeforeRestoreName(const std::string& archiveName) {
  const fs::path folder = fs::absolute(archiveName).parent_path();
  std::error_code ec;
  for (int n = 1;; ++n) {
    const std::string name =
        n == 1 ? std::string("Before Restore") + kArchiveExtension
               : "Before Restore (" + std::to_string(n) + ")" + kArchiveExtension;
    const fs::path candidate = folder / name;
    // Compared by name too: the archive may be named in another case.
    if (SameName(candidate.filename().string(), fs::path(archiveName).filename().string())) continue;
    if (fs::exists(candidate, ec) || fs::is_symlink(candidate, ec)) continue;
    return candidate.string();
  }
}

bool TDataModule::IsControllerImageFile(const std::string& path) {
  std::string name = path;
  for (char& c : name)
    if (c == '\\') c = '/';
  const std::string ext = fs::path(name).filename().extension().string();
  return SameName(ext, kControllerImageExtension);
}

bool TDataModule::BackupDatabase(const std::string& archiveName) {
  if (DataFolder_.empty()) DataFolder_ = ConfiguredDataFolder();
  CloseDatabase();
  bool ok = false;
  try {
    const std::string f = (fs::path(DataFolder_) / "").string();
    ExportRegistry(f + kRegistryExportFile);
    SaveSettings();
    std::vector<std::string> list{f + kRegistryExportFile, f + kSettingsFile};
    for (const char* t : {kTableAccessP, kTableControllers})
      list.push_back(f + t + ".*");
    for (int n = 1; n <= kGroupCount; ++n) list.push_back(f + GroupTableName(n) + ".*");
    for (const char* t : {kTableHolders, kTableHolidays, kTableTXNs, kTableUsers}) list.push_back(f + t + ".*");
    TBackupFile archive;
    std::string componentError;
    archive.OnError = [&](TBackupFile&, int, const std::string& text) { componentError = text; };
    archive.OnProgress = [&](TBackupFile&, const std::string& name, TPercentage percent, bool& go) {
      if (OnArchiveProgress) OnArchiveProgress(name, percent, go);
    };
    // The component writes a new name and renames it over an earlier
    // archive only once complete, so a failed run leaves that one as it was.
    ok = archive.Backup(list, archiveName);
    if (!ok)
      Report("sErrorCompressingData", LangText("sErrorCompressingData") + "\r\n\r\n" +
                                          (componentError.empty() ? "The archive was not completed" : componentError));
  } catch (const std::exception& e) {
    Report("sErrorCompressingData", LangText("sErrorCompressingData") + "\r\n\r\n" + e.what());
    ok = false;
  }
  // The export lives only for the length of a backup.
  RemoveNameVariants(DataFolder_, kRegistryExportFile, true);
  try {
    OpenTables();
  } catch (const std::exception& e) {
    Report("sProblemOpeningTables", LangText("sProblemOpeningTables") + ": " + e.what() + "\r\n" +
                                        LangText("sContactAdminForHelp"));
  }
  return ok;
}

void TDataModule::ExportRegistry(const std::string& exportFile) {
  // Removed first, in any case of its name (a restore leaves the archive's
  // lower-case "data.reg"): a file or link left by an earlier run must
  // neither travel in this archive nor be written through.
  RemoveNameVariants(fs::path(exportFile).parent_path().string(), fs::path(exportFile).filename().string(), true);
  // The export is written complete before the archive expands its names,
  // so the archive never takes half a file.
  const std::string key = std::string("SOFTWARE\\ZRK\\") + kDataAppName;
  std::string error;
  try {
    std::string text;
    // A site whose settings were never written has no key to export; the
    // archive then goes without the export, as it would with an empty one.
    if (RegistryExportText(HKEY_LOCAL_MACHINE, key, text) && !WriteFileAtomically(exportFile, text, &error) &&
        error.empty())
      error = "Cannot write " + exportFile;
  } catch (const std::exception& e) {
    error = e.what();
  }
  // The backup goes on without the export: the settings file carries what a
  // restore applies.
  if (!error.empty())
    Report("sErrorExportingRegistry", LangText("sErrorExportingRegistry") + "\r\n\r\n" + error);
}

bool TDataModule::RestoreDatabase(const std::string& archiveName) {
  if (DataFolder_.empty()) DataFolder_ = ConfiguredDataFolder();
  const bool backupFirst =
      AskBackupFirst ? AskBackupFirst()
                     : ShowMessageBox({"sMakeBackupPrompt", LangText("sMakeBackupPrompt"), TMsgDlgType::mtWarning,
                                       mbYes | mbNo}) == mrYes;
  if (backupFirst && !BackupDatabase(BeforeRestoreName(archiveName))) {
    // Without the safety copy the operator asked for, the site stays as it is.
    return false;
  }
  CloseDatabase();
  bool ok = false;
  bool siteIncomplete = false;
  try {
    ok = RestoreStaged(archiveName, siteIncomplete);
  } catch (const std::exception& e) {
    Report("sErrorUncompressingData", LangText("sErrorUncompressingData") + "\r\n\r\n" + e.what());
  }
  // Tables opened while some of their files are aside could be altered to
  // match what is missing; the site stays closed until they are back.
  if (siteIncomplete) return false;
  try {
    OpenTables();
  } catch (const std::exception& e) {
    Report("sProblemOpeningTables", LangText("sProblemOpeningTables") + ": " + e.what() + "\r\n" +
                                        LangText("sContactAdminForHelp"));
    ok = false;
  }
  return ok;
}

bool TDataModule::RestoreStaged(const std::string& archiveName, bool& siteIncomplete) {
  const fs::path data = DataFolderPath(DataFolder_);
  std::error_code ec;
  const std::string staging = SiblingFolder(data, kStagingPurpose);
  TFolderLock stagingLock(staging);
  struct TRemove {
    std::string Path;
    ~TRemove() {
      std::error_code e;
      if (!Path.empty()) fs::remove_all(Path, e);
    }
  } removeStaging{staging};

  auto fail = [&](const std::string& why) {
    Report("sErrorUncompressingData", LangText("sErrorUncompressingData") + "\r\n\r\n" + why);
    return false;
  };

  // 1. Everything into a folder of its own, by file name alone, and only the
  //    files a site consists of.
  TBackupFile archive;
  archive.RestoreFullPath = false;
  archive.RestoreMode = rmAll;
  std::string componentError;
  archive.OnError = [&](TBackupFile&, int code, const std::string& text) {
    componentError = text.empty() ? BackupErrorText(code) : text;
  };
  archive.OnProgress = [&](TBackupFile&, const std::string& name, TPercentage percent, bool& go) {
    if (OnArchiveProgress) OnArchiveProgress(name, percent, go);
  };
  archive.OnRestoreFile = [&](TBackupFile&, std::string& fileName, int32_t, bool& doRestore) {
    const fs::path p(fileName);
    doRestore = doRestore && p.parent_path() == fs::path(staging) && IsSiteFile(p.filename().string());
  };
  if (!fs::is_regular_file(archiveName, ec)) return fail("The archive " + archiveName + " does not exist");
  bool restored = false;
  try {
    restored = archive.Restore(archiveName, staging);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!restored) return fail(componentError.empty() ? "The archive could not be read to its end" : componentError);

  // 2. Every table of the site must be there and open.
  std::vector<std::string> tables = MaintainedTables();
  tables.emplace_back(kTableUsers);
  TRestoreJournal journal;
  journal.Data = data.string();
  journal.Archive = archiveName;
  journal.Staging = fs::path(staging).filename().string();
  for (const auto& e : fs::directory_iterator(staging)) {
    if (!e.is_regular_file(ec) || e.is_symlink(ec)) continue;
    const std::string name = e.path().filename().string();
    journal.Incoming.push_back(name);
    if (SameName(name, kSettingsFile)) journal.SettingsInArchive = true;
  }
  for (const std::string& t : tables) {
    bool present = false;
    for (const std::string& n : journal.Incoming) present = present || TableOfFile(n) == t;
    if (!present) return fail("The archive holds no table " + t);
    try {
      RegisterUsersPassword();
      TComponent owner(nullptr);
      auto* check = new TZEFTARTable(&owner);
      check->SetDatabaseName(staging);
      check->SetTableName(t);
      check->Open();
      check->Close();
    } catch (const std::exception& e) {
      return fail(t + ": " + e.what());
    }
  }

  // 3. The live files step aside, the restored ones move in. The journal
  //    goes first, so that whatever cuts this short, the next opening of the
  //    site finds what to undo; from then on both folders are the journal's.
  const std::string aside = SiblingFolder(data, kAsidePurpose);
  TFolderLock asideLock(aside);
  try {
    journal.Write(aside);
  } catch (const std::exception& e) {
    fs::remove_all(aside, ec);
    return fail(e.what());
  }
  removeStaging.Path.clear();
  try {
    std::vector<std::string> live;
    for (const auto& e : fs::directory_iterator(data))
      if (IsSiteFile(e.path().filename().string())) live.push_back(e.path().filename().string());
    for (const std::string& name : live) {
      if (OnRestoreStep) OnRestoreStep("aside " + name);
      fs::rename(data / name, fs::path(aside) / name);
    }
    for (const std::string& name : journal.Incoming) {
      if (OnRestoreStep) OnRestoreStep("in " + name);
      fs::rename(fs::path(staging) / name, data / name);
    }
    if (OnRestoreStep) OnRestoreStep("commit");
    for (const fs::path& f : {data, fs::path(aside), fs::path(staging)}) SyncFolder(f);
    journal.Committed = true;
    journal.Write(aside);
  } catch (const std::exception& e) {
    std::string kept;
    if (UndoRestore(aside, journal, kept)) return fail(e.what());
    siteIncomplete = true;
    return fail(std::string(e.what()) + "\r\n\r\n" + kept);
  }

  // 4. Settings, and the folders go.
  FinishRestore(aside, journal, true);
  return true;
}

bool TDataModule::UndoRestore(const std::string& aside, const TRestoreJournal& journal, std::string& kept) {
  const fs::path data(journal.Data);
  const fs::path staging = data.parent_path() / journal.Staging;
  const auto keptText = [&](const std::string& why) {
    return why + "\r\nThe site's own files are kept in " + aside +
           "; they are moved back when the site is next opened.";
  };
  // The restored files leave first: only then can no live file meet a
  // restored one of its name. Back into the staging folder, never deleted,
  // so that a second try sees the same as this one.
  for (const std::string& name : journal.Incoming) {
    if (Exists(staging / name) || !Exists(data / name)) continue;
    try {
      if (OnRestoreStep) OnRestoreStep("out " + name);
      fs::rename(data / name, staging / name);
    } catch (const std::exception& e) {
      kept = keptText(e.what());
      return false;
    }
  }
  std::string failed;
  std::error_code ec;
  // Only the site's files went aside; anything else there is the journal's.
  std::vector<std::string> live;
  for (const auto& e : fs::directory_iterator(aside, ec))
    if (IsSiteFile(e.path().filename().string())) live.push_back(e.path().filename().string());
  for (const std::string& name : live) {
    try {
      if (OnRestoreStep) OnRestoreStep("back " + name);
      fs::rename(fs::path(aside) / name, data / name);
    } catch (const std::exception& e) {
      // The others still go back; the journal stays for this one.
      if (failed.empty()) failed = e.what();
    }
  }
  if (!failed.empty()) {
    kept = keptText(failed);
    return false;
  }
  fs::remove_all(aside, ec);
  fs::remove_all(staging, ec);
  return true;
}

void TDataModule::FinishRestore(const std::string& aside, const TRestoreJournal& journal, bool interactive) {
  const fs::path data(journal.Data);
  std::error_code ec;
  if (OnRestoreStep) OnRestoreStep("settings");
  // Never a settings file an earlier backup left in the folder (it went
  // aside with the tables): only that of this archive is applied, and of it
  // only the 26 names a backup writes. The archive's export of the whole
  // settings key (Data.reg) stays in the data folder and is never applied:
  // taken from an archive of unknown origin it could set any setting, the
  // data folder among them.
  if (!journal.SettingsInArchive) {
    for (const auto& e : fs::directory_iterator(aside, ec))
      if (SameName(e.path().filename().string(), kSettingsFile))
        fs::rename(e.path(), data / (std::string(kSettingsFile) + ".old"), ec);
    if (interactive) Report("sNoRegsitryBackedUp", LangText("sNoRegsitryBackedUp"));
  } else {
    try {
      for (const std::string& name : journal.Incoming)
        if (SameName(name, kSettingsFile)) RestoreSettings((data / name).string());
    } catch (const std::exception& e) {
      Report("sErrorRestoringRegistry", LangText("sErrorRestoringRegistry") + "\r\n\r\n" + e.what());
    }
  }
  if (OnRestoreStep) OnRestoreStep("clean");
  fs::remove_all(aside, ec);
  fs::remove_all(data.parent_path() / journal.Staging, ec);
}

bool TDataModule::RecoverInterruptedRestore(const std::string& dataFolder) {
  std::error_code ec;
  if (dataFolder.empty() || !fs::is_directory(dataFolder, ec)) return true;
  bool complete = true;
  const fs::path data = DataFolderPath(dataFolder);
  const std::string asidePrefix = SiblingPrefix(data, kAsidePurpose);
  const std::string stagingPrefix = SiblingPrefix(data, kStagingPurpose);
  std::vector<fs::path> asides, stagings;
  for (const auto& e : fs::directory_iterator(data.parent_path(), ec)) {
    if (!e.is_directory(ec) || e.is_symlink(ec)) continue;
    const std::string name = e.path().filename().string();
    if (name.starts_with(asidePrefix)) asides.push_back(e.path());
    if (name.starts_with(stagingPrefix)) stagings.push_back(e.path());
  }
  for (const fs::path& aside : asides) {
    TFolderLock lock(aside.string());
    if (!lock.Held()) continue;  // a restore runs in another program
    std::optional<TRestoreJournal> journal = TRestoreJournal::Read(aside);
    if (journal && DataFolderPath(journal->Data) != data) continue;  // another folder's of a like name
    if (!journal) {
      // Cut short before its journal was written, it moved nothing.
      bool holdsSiteFiles = false;
      for (const auto& e : fs::directory_iterator(aside, ec))
        holdsSiteFiles = holdsSiteFiles || IsSiteFile(e.path().filename().string());
      if (!holdsSiteFiles) {
        fs::remove_all(aside, ec);
      } else {
        Report("sErrorUncompressingData", LangText("sErrorUncompressingData") + "\r\n\r\n" +
                                              "A restore that was cut short left files of the site in " +
                                              aside.string() + "; they are kept there.");
      }
      continue;
    }
    if (journal->Committed) {
      FinishRestore(aside.string(), *journal, false);
      continue;
    }
    std::string kept;
    const std::string what = "The restore of " + journal->Archive + " was cut short.";
    if (UndoRestore(aside.string(), *journal, kept)) {
      Report("sErrorUncompressingData", LangText("sErrorUncompressingData") + "\r\n\r\n" + what +
                                            "\r\nThe site is as it was before it.");
    } else {
      complete = false;
      Report("sErrorUncompressingData", LangText("sErrorUncompressingData") + "\r\n\r\n" + what + "\r\n" + kept);
    }
  }
  // A restore cut short before its files moved leaves only its staging folder.
  for (const fs::path& staging : stagings) {
    TFolderLock lock(staging.string());
    if (!lock.Held()) continue;
    bool journalled = false;
    for (const fs::path& aside : asides)
      if (auto j = TRestoreJournal::Read(aside); j && j->Staging == staging.filename().string()) journalled = true;
    if (!journalled) fs::remove_all(staging, ec);
  }
  return complete;
}
