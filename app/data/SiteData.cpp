/*
 * Keeps users, controllers and update flags in the object; the folder on disk is only created or
 * tested for, and no rows go into it. ResetToFreshRows supplies the rows, called by
 * CreateDatabase, or by OpenDatabase or ReadUsers when nothing was seeded and there are no users.
 * A set FailWith makes the other methods here throw before they touch disk or rows.
 */
#include "app/data/SiteData.h"

#include <filesystem>
#include <system_error>

#include "app/data/SchemaSecrets.h"

void TMemorySiteData::ResetToFreshRows() {
  Users.clear();
  // The secrets come from the settings with the built-in defaults.
  Users.push_back({kDefaultAdministratorName, ReadSchemaSecrets().AdministratorPassword,
                   kAccessAdministrator});
  Controllers.clear();
  for (int i = 0; i < 16; ++i) Controllers.push_back({i, false});
  HoldersDue = AccessParametersDue = HolidaysDue = ConfigDue = false;
  Seeded_ = true;
}

void TMemorySiteData::CreateDatabase(const std::string& folder) {
  if (FailWith) throw ESiteDataError(*FailWith);
  std::error_code ec;
  if (std::filesystem::exists(folder, ec))
    throw ESiteDataError("The folder " + folder + " exists already");
  // exists also returns false on an error, so a path that could not be examined gets this far and
  // fails with the reason in ec.
  if (!std::filesystem::create_directories(folder, ec))
    throw ESiteDataError("Cannot create the folder " + folder + ": " + ec.message());
  ResetToFreshRows();
}

void TMemorySiteData::OpenDatabase() {
  if (FailWith) throw ESiteDataError(*FailWith);
  // Users put in beforehand are kept, but Controllers and due flags set without any user are
  // overwritten.
  if (!Seeded_ && Users.empty()) ResetToFreshRows();
  Open = true;
  ++OpenCount;
}

std::vector<TSiteUser> TMemorySiteData::ReadUsers(const std::string& dataFolder) {
  if (FailWith) throw ESiteDataError(*FailWith);
  std::error_code ec;
  if (!std::filesystem::is_directory(dataFolder, ec))
    throw ESiteDataError("There is no site database in " + dataFolder);
  if (!Seeded_ && Users.empty()) ResetToFreshRows();
  return Users;
}

void TMemorySiteData::SetUserPassword(const std::string& dataFolder, const std::string& userName,
                                      const std::string& password) {
  if (FailWith) throw ESiteDataError(*FailWith);
  // Names must match exactly. Nothing is seeded here, so an empty list ends in the throw below.
  for (auto& u : Users)
    if (u.Name == userName) {
      u.Password = password;
      return;
    }
  throw ESiteDataError("There is no user " + userName);
}

std::vector<TControllerActivity> TMemorySiteData::ReadControllerActivity() {
  if (FailWith) throw ESiteDataError(*FailWith);
  return Controllers;
}
