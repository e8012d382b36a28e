/*
 * Spells the names of the numbered group and UDF settings and builds the table of settings, in
 * which those entries follow the fixed ones. The table is made anew on each call, so the two
 * season dates default to the day of that call. The defaults of both passwords are the Schema.h
 * constants that ReadSchemaSecrets also falls back on.
 */
#include "app/data/Settings.h"

#include "app/data/Schema.h"
#include "platform/Clock.h"

std::string GroupDescriptionName(int n) { return "Group" + std::to_string(n) + "Description"; }
std::string UDFDescriptionName(int n) { return "UDF" + std::to_string(n) + "Description"; }
std::string UseGroupName(int n) { return "UseGroup" + std::to_string(n); }
std::string UseUDFName(int n) { return "UseUDF" + std::to_string(n); }

// appPath is joined without a separator: "C:/App/" gives "C:/App/Data", while "C:/App" would give
// "C:/AppData".
std::vector<TSettingDef> AllSettings(const std::string& appPath) {
  using K = TSettingKey;
  // Integer defaults are byte-typed and so read back as integers.
  std::vector<TSettingDef> s = {
      {K::A, kLastUser, TVariant::Byte(0)},
      {K::B, kDataFolder, TVariant::String(appPath + "Data")},
      {K::B, kCompanyName, TVariant::String(kDefaultCompanyName)},
      {K::B, kCOMPort, TVariant::Byte(1)},
      {K::B, kDefaultBackupFolder, TVariant::String(appPath + kDefaultBackupFolderName)},
      {K::B, kTruncDays, TVariant::Byte(kDefaultTruncDays)},
      {K::B, kAutotruncate, TVariant::Boolean(false)},
      {K::B, kAutoRepair, TVariant::Boolean(false)},
      {K::B, kAutoOptimize, TVariant::Boolean(false)},
      {K::B, kSummerStart, TVariant::Date(TodayDate())},
      {K::B, kWinterStart, TVariant::Date(TodayDate())},
      {K::B, kAutoTxnDownload, TVariant::Boolean(false)},
      {K::B, kTxnDownloadRate, TVariant::Byte(240)},
      {K::B, kAutoTxnRefresh, TVariant::Boolean(false)},
      {K::B, kLanguage, TVariant::Byte(0)},
      {K::B, kShowFirstTimePanel, TVariant::Boolean(true)},
      {K::B, kLastView, TVariant::Byte(0)},
      {K::B, kAutoSelectNewPin, TVariant::Byte(1)},
      {K::B, kUsersTablePassword, TVariant::String(kDefaultUsersTablePassword)},
      {K::B, kDefaultAdminPassword, TVariant::String(kDefaultAdministratorPassword)},
  };
  // Adds 20 entries to the 20 fixed ones. The limit is a literal 5, so a change to kGroupCount or
  // kUDFCount must be repeated here.
  for (int n = 1; n <= 5; ++n) {
    s.push_back({K::B, GroupDescriptionName(n), TVariant::String("")});
    s.push_back({K::B, UDFDescriptionName(n), TVariant::String("")});
    s.push_back({K::B, UseGroupName(n), TVariant::Boolean(false)});
    s.push_back({K::B, UseUDFName(n), TVariant::Boolean(false)});
  }
  return s;
}
