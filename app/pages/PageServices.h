#pragma once
// What each page calls of the program around it. A page takes its services
// as a reference when it is made and keeps it for its whole life, so a page
// cannot exist with a control that silently does nothing: a service nobody
// provides is a compile error where the page is made, not a dead button.
// The main window implements every one of these; a page's test implements
// the one of its page.
#include <QString>

#include <cstdint>
#include <string>
#include <vector>

#include "app/data/DataModule.h"
#include "app/data/PendingUpdates.h"
#include "platform/Variant.h"

// Reads and writes settings of the program's store (key B).
class TSettingsAccess {
 public:
  virtual ~TSettingsAccess() = default;
  virtual TVariant ReadSetting(const std::string& name, const TVariant& defaultValue) = 0;
  virtual void WriteSetting(const std::string& name, const TVariant& value) = 0;
};

// Shared by the pages whose rows are sent to the controllers.
class TPendingRowsServices {
 public:
  virtual ~TPendingRowsServices() = default;
  // The mask of the active controllers, for the pending-update model.
  virtual TControllerMask ActiveControllerMask() = 0;
  // Rows may have changed what is pending: the upload indicators follow.
  virtual void PendingRowsChanged() = 0;
};

class THoldersPageServices : public virtual TPendingRowsServices {
 public:
  // Stores "LastView", the group of the grouping applied last.
  virtual void StoreLastView(int group) = 0;
  // Whether the operator has the level; false after saying why not.
  virtual bool HasAccessLevel(int level) = 0;
};

class TAccessParametersPageServices : public virtual TPendingRowsServices {};

class TControllersPageServices : public virtual TPendingRowsServices {
 public:
  // The door buttons for the Controllers table's current row.
  virtual TDataModule::TDoorButtons CurrentDoorButtons() = 0;
};

class THolidaysPageServices {
 public:
  virtual ~THolidaysPageServices() = default;
  // Flags the holidays as pending for the active controllers after a change.
  virtual void MarkHolidaysRequired() = 0;
  // The holidays upload, as the navigation bar's item runs it.
  virtual void SendHolidays() = 0;
};

class TDateTimePageServices {
 public:
  virtual ~TDateTimePageServices() = default;
  // Starts the date/time upload with the value to send.
  virtual void SendDateTime(double dateTime) = 0;
};

class TGroupListsPageServices {
 public:
  virtual ~TGroupListsPageServices() = default;
  // The link to the group settings ("Administration|Group\UDF Settings").
  virtual void ShowGroupSettings() = 0;
};

class TProgramSettingsPageServices {
 public:
  virtual ~TProgramSettingsPageServices() = default;
  // Each after its setting is written: the running window follows.
  virtual void AutoTxnDownloadChanged(bool on) = 0;
  virtual void TxnDownloadRateChanged(int rate) = 0;
  virtual void CompanyNameChanged(const QString& name) = 0;
};

class TTransactionsPageServices {
 public:
  virtual ~TTransactionsPageServices() = default;
  // Reopens the transaction query with the WHERE text and the parameter
  // values the text names; returns the number of rows.
  virtual int64_t SetTransactionFilter(const std::string& where, double startDate, double endDate) = 0;
  // The "Automatic display refresh" box was clicked: stores it.
  virtual void AutoTxnRefreshChanged(bool on) = 0;
  // One step of reading many rows to sort or group the view, shown where
  // the operator can stop it; false once stopped.
  virtual bool StepRowsSorted(int64_t done, int64_t total) = 0;
};

class TMaintenancePageServices {
 public:
  virtual ~TMaintenancePageServices() = default;
  // "Delete now" with the age; the data module asks and deletes.
  virtual void TruncateTransactions(int days) = 0;
  // Writes a setting ("TruncDays", "DefaultBackupFolder").
  virtual void StoreMaintenanceSetting(const std::string& name, const std::string& value) = 0;
  // Writes a yes/no setting ("Autotruncate", "AutoRepair", "AutoOptimize").
  virtual void StoreMaintenanceFlag(const std::string& name, bool value) = 0;
  // Backup and restore of the site (UTF-8 paths, as the file system takes
  // them). Each returns whether the run went through; `error` takes what
  // went wrong, as the data module gave it.
  virtual bool BackupDatabase(const std::string& path, std::string& error) = 0;
  virtual bool RestoreDatabase(const std::string& path, std::string& error) = 0;
  // The communications: the controllers' memory into files named from the
  // prefix, and one memory image written back to its controller.
  virtual void DownloadMemory(const std::string& prefix) = 0;
  virtual void UploadMemoryImage(const std::string& path) = 0;
  // Repair or optimise every table, then open the tables again.
  virtual std::vector<TMaintenanceResult> RepairTables() = 0;
  virtual std::vector<TMaintenanceResult> OptimizeTables() = 0;
};
