// Backup and restore of the whole site through the archive component.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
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

bool IsSiteFile(const std::string& fileName) {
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

// A fresh folder next to folder, on the same file system so that its files
// can be renamed into folder.
std::string SiblingFolder(const fs::path& folder, const std::string& purpose) {
  std::string tmpl = (folder.parent_path() / ("." + folder.filename().string() + "." + purpose + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("Cannot make a folder next to " + folder.string());
  return tmpl;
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
  try {
    ok = RestoreStaged(archiveName);
  } catch (const std::exception& e) {
    Report("sErrorUncompressingData", LangText("sErrorUncompressingData") + "\r\n\r\n" + e.what());
  }
  try {
    OpenTables();
  } catch (const std::exception& e) {
    Report("sProblemOpeningTables", LangText("sProblemOpeningTables") + ": " + e.what() + "\r\n" +
                                        LangText("sContactAdminForHelp"));
    ok = false;
  }
  return ok;
}

bool TDataModule::RestoreStaged(const std::string& archiveName) {
  const fs::path data = fs::absolute(DataFolder_);
  std::error_code ec;
  const std::string staging = SiblingFolder(data, "restore");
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
  std::vector<fs::path> staged;
  bool settingsStaged = false;
  for (const auto& e : fs::directory_iterator(staging)) {
    if (!e.is_regular_file(ec) || e.is_symlink(ec)) continue;
    staged.push_back(e.path());
    if (SameName(e.path().filename().string(), kSettingsFile)) settingsStaged = true;
  }
  for (const std::string& t : tables) {
    bool present = false;
    for (const fs::path& p : staged) present = present || TableOfFile(p.filename().string()) == t;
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

  // 3. The live files step aside, the restored ones move in; on a failure
  //    the live ones move back.
  const std::string aside = SiblingFolder(data, "before-restore");
  TRemove removeAside{aside};
  std::vector<fs::path> movedAside, movedIn;
  auto rollBack = [&] {
    std::error_code e;
    for (const fs::path& p : movedIn) fs::remove(p, e);
    for (const fs::path& p : movedAside) fs::rename(fs::path(aside) / p.filename(), p, e);
  };
  try {
    for (const auto& e : fs::directory_iterator(data)) {
      const std::string name = e.path().filename().string();
      if (!IsSiteFile(name)) continue;
      fs::rename(e.path(), fs::path(aside) / name);
      movedAside.push_back(e.path());
    }
    for (const fs::path& p : staged) {
      const fs::path target = data / p.filename();
      fs::rename(p, target);
      movedIn.push_back(target);
    }
  } catch (const std::exception& e) {
    rollBack();
    return fail(e.what());
  }

  // 4. Settings: only those of this archive's settings file, and of that
  //    only the 26 names a backup writes. The archive's export of the whole
  //    settings key (Data.reg) is left in the data folder and never applied:
  //    taken from an archive of unknown origin it could set any setting,
  //    the data folder among them. Never a settings file an earlier backup
  //    left in the folder (it went aside with the tables).
  if (!settingsStaged) {
    for (const fs::path& p : movedAside)
      if (SameName(p.filename().string(), kSettingsFile))
        fs::rename(fs::path(aside) / p.filename(), data / (std::string(kSettingsFile) + ".old"), ec);
    Report("sNoRegsitryBackedUp", LangText("sNoRegsitryBackedUp"));
    return true;
  }
  try {
    for (const fs::path& p : movedIn)
      if (SameName(p.filename().string(), kSettingsFile)) RestoreSettings(p.string());
  } catch (const std::exception& e) {
    Report("sErrorRestoringRegistry", LangText("sErrorRestoringRegistry") + "\r\n\r\n" + e.what());
  }
  return true;
}
