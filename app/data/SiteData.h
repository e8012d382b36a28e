#pragma once
// What the application shell needs of the site database. The data module
// implements this over the engine's components; the shell and its tests know
// only this interface, so the windows hold no database logic.
//
// Every operation that cannot reach its tables throws ESiteDataError with a
// text fit for a message box (never a password in it).
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/data/PendingUpdates.h"

class ESiteDataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One "Users" row as the login dialog reads it.
struct TSiteUser {
  std::string Name;      // "Username", Windows-1252
  std::string Password;  // "Password", Windows-1252; compared exactly
  int AccessLevel = 0;   // 0 Operator, 1 Manager, 2 Administrator
};

class TSiteData {
 public:
  virtual ~TSiteData() = default;

  // Makes a new site database in folder, which does not exist yet: every
  // table with its fresh rows (16 inactive controllers, the ten access
  // parameters, the one Administrator with the site's default password).
  // On failure nothing this call made is left behind.
  virtual void CreateDatabase(const std::string& folder) = 0;
  // Opens the site's tables from the data folder stored in the settings
  // (default: the program folder's "Data").
  virtual void OpenDatabase() = 0;
  virtual void CloseDatabase() = 0;

  // The users of the database in dataFolder, in table order.
  virtual std::vector<TSiteUser> ReadUsers(const std::string& dataFolder) = 0;
  // Stores a new password for the user of that exact name.
  virtual void SetUserPassword(const std::string& dataFolder, const std::string& userName,
                               const std::string& password) = 0;

  // Of the open database: "DeviceID" and "Active" of every Controllers row.
  virtual std::vector<TControllerActivity> ReadControllerActivity() = 0;
  // The update-due tests: something is still to be sent to an active
  // controller.
  virtual bool HoldersUpdateDue() = 0;
  virtual bool AccessParametersUpdateDue() = 0;
  virtual bool HolidaysUpdateDue() = 0;
  virtual bool ConfigUpdateDue() = 0;
};

// The site kept in memory: the shell's tests, and the program until the data
// module stores the site in the engine's tables. A created or existing data
// folder holds the fresh rows of a new database; changes last as long as the
// object.
class TMemorySiteData : public TSiteData {
 public:
  // The rows a new database starts with.
  void ResetToFreshRows();

  void CreateDatabase(const std::string& folder) override;
  void OpenDatabase() override;
  void CloseDatabase() override { Open = false; }
  std::vector<TSiteUser> ReadUsers(const std::string& dataFolder) override;
  void SetUserPassword(const std::string& dataFolder, const std::string& userName,
                       const std::string& password) override;
  std::vector<TControllerActivity> ReadControllerActivity() override;
  bool HoldersUpdateDue() override { return Due(HoldersDue); }
  bool AccessParametersUpdateDue() override { return Due(AccessParametersDue); }
  bool HolidaysUpdateDue() override { return Due(HolidaysDue); }
  bool ConfigUpdateDue() override { return Due(ConfigDue); }

  std::vector<TSiteUser> Users;
  std::vector<TControllerActivity> Controllers;
  bool HoldersDue = false, AccessParametersDue = false, HolidaysDue = false, ConfigDue = false;
  bool Open = false;
  int OpenCount = 0;
  // Set to make the next calls fail as a damaged or locked table would.
  std::optional<std::string> FailWith;

 private:
  bool Due(bool flag) const {
    if (FailWith) throw ESiteDataError(*FailWith);
    return flag;
  }
  bool Seeded_ = false;
};
