/*
 * Supplies the built-in English texts that the windows look up by name, and the version details of
 * the running program. One constant table feeds both the registration with the language manager
 * and the list of names, so a row added there reaches both without further code. Registration
 * happens once per process however often it is requested. The version comes from a single macro,
 * used for the returned string and for the record registered under the executable's path, so the
 * two agree.
 */
#include "app/shell/AppTexts.h"

#include "platform/AppPaths.h"
#include "platform/Language.h"
#include "platform/VersionInfo.h"

#ifndef QV_PROGRAM_VERSION
#define QV_PROGRAM_VERSION "0.0.0.0"
#endif

namespace {

// Texts the windows give through the language manager. Where a constant is
// formatted, its placeholders are the ones its callers fill in.
constexpr TLanguageDefault kTexts[] = {
    {"sAccessNotAllowedToFeature", "Your access level does not allow you to use this feature."},
    {"sAccessParameterCopyPrompt",
     "Copy the definition of Access Parameter %s (%s) to the following selected Access Parameter/s"},
    {"sAddGroupItem", "Enter the new %s item"},
    {"sAdministrator", "Administrator"},
    {"sCannotDeleteLastAdminUser", "The last Administrator user cannot be deleted."},
    {"sCannotEditDeletedHolder", "A holder marked for deletion cannot be edited."},
    {"sCannotMasterDeletedHolder", "A holder marked for deletion cannot be the clone master."},
    {"sClosed", "Closed"},
    {"sCommsUnavailable", "The serial port to the controllers is not open."},
    {"sConfirmClosure", "Close the Administrator?"},
    {"sConfirmDeleteAllData",
     "This deletes the site's data folder with all its tables and the program settings. Continue?"},
    {"sConfirmGroupItemDelete", "Delete this group item?"},
    {"sConfirmLogout", "Log out?"},
    {"sConfirmRemoveUserAccess", "Remove the access of user %s?"},
    {"sConfirmRestoreDatabase",
     "Restoring replaces the current database with the backup. Continue?"},
    {"sContactAdminForHelp", "Contact an administrator for help"},
    {"sCouldntDeleteRegistryEntry", "The settings entry %s could not be deleted."},
    {"sCreateDatabaseBackup", "Create Database Backup"},
    {"sCtrlConfigRep", "Controller Configuration Report"},
    {"sDataAlreadyExists", "A database already exists in the program's Data folder."},
    {"sDeleteTransactionsPrompt", "Delete %d transactions?"},
    {"sDeletedAllData", "All data has been deleted."},
    {"sEditGroupItem", "Edit the %s item"},
    {"sErrorCompressingData", "Error encountered while compressing data"},
    {"sErrorExportingRegistry", "Error encountered while exporting registry (ShellExecute)"},
    {"sErrorOptimizingTable", "Error encountered while optimizing table"},
    {"sErrorRestoringRegistry", "Error encountered while restoring registry data"},
    {"sErrorUncompressingData", "Error encountered while uncompressing data"},
    {"sExportedTo", "Exported successfully to %s"},
    {"sGenerated", "Generated"},
    {"sGroupsNotDefinedDefineNow", "No groups are in use yet. Define them now?"},
    {"sHolderDeleteConfirmation1", "The holder will be removed from every controller."},
    {"sHolderDeleteConfirmation2", "This cannot be undone."},
    {"sHolderDeleteConfirmation3", "Delete holder %s?"},
    {"sHolderExport", "%d  HOLDERS. Exported data from %s. %s"},
    {"sInactiveController1", "This controller has just been set inactive."},
    {"sInactiveController2",
     "When it is, at some time, returned to the active state, ALL information will be refreshed."},
    {"sInactiveController3", "This may take some time."},
    {"sInactiveController4", "Confirm that you wish to proceed."},
    {"sInvalidAPTimes", "Invalid ordering of time breaks."},
    {"sLoginRefused", "The password was wrong three times. The program will now close."},
    {"sMakeBackupPrompt", "Would you like to make a backup first?"},
    {"sManager", "Manager"},
    {"sNoAnnualLeapDay", "29 February cannot be an annual holiday; the day stays a holiday of this year only."},
    {"sNoCloneMaster", "No clone master has been set."},
    {"sNoFreeHolderSlots", "There are no free holder slots left."},
    {"sNoGrouping", "No Grouping"},
    {"sNoHoldersSelected", "No holders are selected."},
    {"sNoRegsitryBackedUp",
     "A copy of the registry for this site does not exist in this backup. None restored."},
    {"sNonEditableAP", "This Access Parameter cannot be edited"},
    {"sNonUploadableAP", "This access parameter is fixed and is never sent to the controllers."},
    {"sOpen", "Open"},
    {"sOperator", "Operator"},
    {"sPleaseCompleteNames", "Please complete the Name and Surname fields"},
    {"sPleaseEnterAFilename", "Please enter a file name"},
    {"sProblemCreatingTables", "Problem creating tables"},
    {"sProblemOpeningTables", "Problem opening tables"},
    {"sQVXAdministrator", "Quorvix Vanto Administrator"},
    {"sSWMustHaveAdminUser", "The program must keep at least one Administrator user."},
    {"sSetCloneMaster", "Select exactly one holder to set as the clone master."},
    {"sTerminating", "The program will now close."},
    {"sTimeMasterNeeded1",
     "This controller was the Time Master, but that option has now been turned off."},
    {"sTimeMasterNeeded2",
     "To ensure synchronous time in a multi-controller system, ensure that at least one "
     "controller is flagged as the Time Master."},
    {"sTransactionExport", "%d TRANSACTIONS. Exported data from %s. %s"},
    {"sUnused", "Unused"},
    {"sUserTotal", "Contains %d record(s)"},
    // What the maintenance page's runs came to.
    {"sBackupCreated", "The database was backed up to %s."},
    {"sBackupFailed", "The database was not backed up to %s.\r\n\r\n%s"},
    {"sDatabaseRestored", "The database was restored from %s."},
    {"sRestoreFailed", "The database was not restored from %s.\r\n\r\n%s"},
    {"sRepairDone", "The tables were repaired:%s"},
    {"sOptimiseDone", "The tables were optimised:%s"},
    {"sBackupFolderNotMade", "The backup folder %s cannot be made: %s"},
    {"sTruncDaysInvalid", "Delete Transactions older than ... days: %s"},
    // The shell's own messages.
    {"sUnknownCommandWord",
     "Unknown command word \"%s\". The words understood are CREATE and DELETE; starting normally."},
    {"sRefuseDeleteFolder", "The folder %s is not a data folder that can be deleted."},
    {"sDeleteDataFolderFailed", "The data folder %s could not be deleted completely: %s"},
    {"sChangeDefaultPassword",
     "You logged in with the built-in Administrator password. Choose a new password now."},
    {"sNewPassword", "New password:"},
    {"sRepeatPassword", "Repeat the new password:"},
    {"sPasswordsDiffer", "The two passwords differ."},
    {"sPasswordUnusable", "This password cannot be used: %s"},
    {"sNoDatabaseYet",
     "There is no site database in %s yet. Start the program once with the command word CREATE."},
    {"sCannotOpenDatabase", "The site database cannot be opened: %s"},
    // Long runs the operator stopped from the progress window.
    {"sExportCancelled", "The export was cancelled; %s was not written."},
    {"sPrintCancelled", "Printing was cancelled."},
};

}  // namespace

// Cheap enough to call before any text lookup: after the first successful call it only checks a
// flag. Windows can therefore call it themselves instead of depending on the order in which the
// program starts them.
void RegisterApplicationTexts() {
  // The initialiser of a function-local static runs on the first call only, and C++ makes a second
  // thread wait until it has finished, so no caller returns with the table half registered. If a
  // registration throws, the static stays uninitialised and the next call starts again from the
  // first row.
  static const bool done = [] {
    // Rows go over one at a time, each as a list of one, in table order.
    for (const auto& t : kTexts) RegisterLanguageDefaults({t});
    return true;
  }();
  (void)done;
}

// Reads the table directly, so it works whether or not the texts have been registered, and
// registers nothing itself. The names come back as copies in table order, and a name entered twice
// would appear twice.
std::vector<std::string> ApplicationTextNames() {
  std::vector<std::string> names;
  for (const auto& t : kTexts) names.emplace_back(t.name);
  return names;
}

// Returns the macro itself, not the registered record, so it gives the version even before
// RegisterProgramVersion has run or when that found no executable path.
std::string ProgramFileVersion() { return QV_PROGRAM_VERSION; }

// Has to run before anything looks up the file version of the executable, since the details exist
// only once they are registered here.
void RegisterProgramVersion() {
  std::string exe = ExecutablePath();
  // The path is the key of the record. Without one there is nothing to register under, so the
  // function leaves quietly and no version details are added.
  if (exe.empty()) return;
  TFileVersionInfo info;
  // Written as a version resource writes it: four hexadecimal digits for the language, then four
  // for the code page, where 04E4 is 1252.
  info.translation = "080904E4";  // English (United Kingdom), Windows-1252
  // File and product carry the same version; changing the macro changes both.
  info.items["FileVersion"] = QV_PROGRAM_VERSION;
  info.items["ProductVersion"] = QV_PROGRAM_VERSION;
  info.items["ProductName"] = "Quorvix Vanto Administrator";
  // The record is handed over by move, so info must not be read after this call.
  RegisterFileVersionInfo(exe, std::move(info));
}
