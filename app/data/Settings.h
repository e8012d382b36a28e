#pragma once
// Every setting the program keeps, with its key and default. Key A is the
// application key, key B its "Data" subkey; a setting's kind is the kind of
// its default, which is also the kind the value is read back as.
#include <string>
#include <vector>

#include "platform/Variant.h"

inline constexpr char kAppName[] = "Quorvix Vanto";
inline constexpr char kDataAppName[] = "Quorvix Vanto\\Data";
inline constexpr char kDataSubKey[] = "Data";
inline constexpr char kViewsSubKey[] = "Views";

// Key A
inline constexpr char kLastUser[] = "LastUser";
inline constexpr char kServiceSecret[] = "ServiceSecret";
// Key B ("" is the key's default value: the data folder)
inline constexpr char kDataFolder[] = "";
inline constexpr char kCompanyName[] = "CompanyName";
inline constexpr char kCOMPort[] = "COMPort";
inline constexpr char kDefaultBackupFolder[] = "DefaultBackupFolder";
inline constexpr char kTruncDays[] = "TruncDays";
inline constexpr char kAutotruncate[] = "Autotruncate";
inline constexpr char kAutoRepair[] = "AutoRepair";
inline constexpr char kAutoOptimize[] = "AutoOptimize";
inline constexpr char kSummerStart[] = "SummerStart";
inline constexpr char kWinterStart[] = "WinterStart";
inline constexpr char kAutoTxnDownload[] = "AutoTxnDownload";
inline constexpr char kTxnDownloadRate[] = "TxnDownloadRate";
inline constexpr char kAutoTxnRefresh[] = "AutoTxnRefresh";
inline constexpr char kLanguage[] = "Language";
inline constexpr char kShowFirstTimePanel[] = "ShowFirstTimePanel";
inline constexpr char kLastView[] = "LastView";
inline constexpr char kAutoSelectNewPin[] = "AutoSelectNewPin";
// Defaults that windows show before anything is stored.
inline constexpr char kDefaultCompanyName[] = "Company Name";
inline constexpr int kDefaultTruncDays = 90;
inline constexpr char kDefaultBackupFolderName[] = "Backups";  // in the program folder
// The built-in secrets of a new database (see app/SchemaSecrets.h).
inline constexpr char kUsersTablePassword[] = "UsersTablePassword";
inline constexpr char kDefaultAdminPassword[] = "DefaultAdminPassword";

// "Group<n>Description", "UDF<n>Description", "UseGroup<n>", "UseUDF<n>", n = 1..5
std::string GroupDescriptionName(int n);
std::string UDFDescriptionName(int n);
std::string UseGroupName(int n);
std::string UseUDFName(int n);

enum class TSettingKey { A, B };

struct TSettingDef {
  TSettingKey key;
  std::string name;
  TVariant defaultValue;
};

// The whole table; defaults that depend on the program folder or today's date
// are computed from appPath (with its trailing '/') and the clock.
std::vector<TSettingDef> AllSettings(const std::string& appPath);
