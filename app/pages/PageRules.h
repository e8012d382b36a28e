#pragma once
// What the pages and editors of the main window decide, as plain functions.
//
// The windows bind controls to the data module's datasets and call these to
// know which slot a new holder takes, which WHERE text the transaction
// filter builds, how a controller cell reads, what a double-click on a
// holiday does, whether a user may be deleted or an edit posted. Nothing here
// touches a window or a table, so every rule is tested on its own.
//
// Dates are days since 30 December 1899 with the time of day as the
// fraction (the TIMESTAMP image of the engine).
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/data/PendingUpdates.h"
#include "app/data/ScheduleRules.h"
#include "app/data/Schema.h"

// ---------------------------------------------------------------------------
// Holders page

// The slot a new holder takes: walking the "Key" values in key order from 0,
// the first number that is missing. Empty when all 1999 slots are taken (the
// page then shows "sNoFreeHolderSlots" and adds no row).
std::optional<int> FreeHolderSlot(std::span<const int> keysInOrder);

// Every new holder may pass every reader until an access parameter is chosen.
inline constexpr int kNewHolderAccessParameter = kAlwaysAllowedAccessParameter;

// The part of a holder row that cloning and the clone master deal with.
struct THolderCloneFields {
  std::array<std::string, kUDFCount> UDF;
  std::array<std::optional<int32_t>, kGroupCount> Group;  // empty: no item
  bool APB = false;
  std::array<int32_t, kControllerCount> AccessA{};
  std::array<int32_t, kControllerCount> AccessB{};
};

// The clone master: kept for the whole run, also after logout, and not
// changed when the master holder is edited or deleted later.
struct THolderInfo {
  bool IsSet = false;
  std::string FullName;
  THolderCloneFields Fields;
};

struct TCloneChoice {
  bool UDF = false;
  bool Groups = false;
  bool AccessParameters = false;
  bool APB = false;
};

// Copies the chosen parts of the master into a holder. Names, card numbers
// and the active flag are never cloned. The caller sets the row's
// "Controllers" to the active mask whatever was chosen.
void CloneInto(THolderCloneFields& target, const THolderCloneFields& master, const TCloneChoice& choice);

// The message constant that refuses "Set Clone Master", or empty when the
// one selected holder may become the master.
std::optional<std::string> CloneMasterRefusal(int selectedRows, bool selectedIsDeleted);
// The message constant that refuses "Clone", or empty.
std::optional<std::string> CloneRefusal(bool masterIsSet, int selectedRows);
// "sCannotEditDeletedHolder" for a holder flagged "Delete", else empty.
std::optional<std::string> EditHolderRefusal(bool deleted);

// A holder deleted from the page: the row stays (flagged, card number 0)
// until every active controller has been told.
struct THolderDeletion {
  bool Delete = true;
  int64_t CardNumber = 0;
  TControllerMask Controllers = 0;
};
THolderDeletion SoftDeleteHolder(TControllerMask activeMask);

// Rows of holders flagged "Delete" or not "Active" are drawn in silver.
bool HolderRowGreyed(bool deleted, bool active);

// The names of the five groups (or user-defined fields): the description,
// or the "sUnused" text for one not in use.
std::array<std::string, kGroupCount> GroupNameList(const std::array<bool, kGroupCount>& inUse,
                                                   const std::array<std::string, kGroupCount>& descriptions,
                                                   std::string_view unusedText);

// An entry of the grouping menu. The group number travels with the entry, so
// two groups of the same name still open their own views.
struct TGroupingEntry {
  std::string Caption;
  int Group = 0;  // 0 for no grouping
};
std::vector<TGroupingEntry> GroupingMenuEntries(const std::array<bool, kGroupCount>& inUse,
                                                const std::array<std::string, kGroupCount>& names,
                                                std::string_view noGroupingText);
// The index of the entry to check for the stored "LastView", or empty when
// that group is no longer listed (no grouping change is applied then).
std::optional<size_t> GroupingEntryForLastView(std::span<const TGroupingEntry> entries, int lastView);
// "Normal" for 0, else "SortGroup<n>".
std::string HolderViewName(int group);
// Whether a column of the holder view shows: one over a field whose name
// holds "HolderViewUDF<k>" or "HolderViewGroup<k>" shows only while that
// field or group is in use.
bool HolderViewColumnVisible(std::string_view fieldName, const std::array<bool, kUDFCount>& udfInUse,
                             const std::array<bool, kGroupCount>& groupInUse);

// The holder editor's Next: both names must be filled in.
bool HolderNamesComplete(std::string_view firstName, std::string_view lastName);
// The controllers take 32-bit card numbers: a number outside 0 to
// 4,294,967,295 would reach them cut, so the editor refuses it.
inline constexpr int64_t kMaxCardNumber = 4294967295LL;
// Parses the card number typed into the editor; throws std::invalid_argument
// with the field's message for text that is no whole number or out of range.
int64_t ParseCardNumber(std::string_view text);
// A card number of another holder, as the editor's check needs it.
struct THolderCard {
  int Key = 0;
  int64_t CardNumber = 0;
  bool Active = false;
  bool Deleted = false;
};
// The holder editor's card number: required, not 0 (which marks a deleted
// holder), and held by no other active holder, since a controller finds its
// holder by the card. Returns the number, or throws std::invalid_argument
// with a message naming the field (and the other holder's slot).
int64_t CheckHolderCardNumber(std::string_view text, int holderKey, std::span<const THolderCard> others);

// ---------------------------------------------------------------------------
// Transactions page

enum TTxnRangeType : int { rtPriorTo = 0, rtBetween = 1, rtSince = 2 };

// The WHERE text of the transaction filter: empty while it is off.
std::string BuildTxnWhere(bool filterOn, int rangeType);

// Quick ranges: "Today", "Yesterday", "This week", "Last week", "This month",
// "Last month", "Custom". Weeks run Monday to Sunday.
inline constexpr int kQuickRangeCustom = 6;
struct TDateRange {
  double Start = 0;
  double End = 0;
};
// The dates of a quick range for the day `today`; empty for "Custom" (the
// dates stay as they are).
std::optional<TDateRange> QuickRangeDates(int quickRange, double today);
inline constexpr char kQuickRangeStartTime[] = "00:00:00";
inline constexpr char kQuickRangeEndTime[] = "23:59:59";

// "<n> transaction(s) in range".
std::string TxnCountText(int64_t count);
// A count of 0 shows white on maroon, any other black on white.
bool TxnCountAlarming(int64_t count);
// A cell whose text contains "Denied" is drawn in maroon (white when selected).
bool IsDeniedCellText(std::string_view text);

// A time of day typed as "hh:nn:ss" (or "hh:nn"), as a fraction of a day.
// Throws std::invalid_argument for a time that does not exist ("25:00:00")
// or text that is no time.
double ParseTimeOfDay(std::string_view text);
// The filter's parameter value: the date part of `date` plus the typed time.
double FilterDateTime(double date, std::string_view timeText);

// ---------------------------------------------------------------------------
// Controllers, date and time, access parameters

// "Normal", "Locked", "Unlocked"; any other value reads "Normal".
std::string DoorStateText(int state);
// "F", "L", "A", "D" for forced, left open, access and denied notifications,
// in that order; "-" when none is set.
std::string NotificationLetters(bool forced, bool left, bool access, bool denied);
// Columns 9 to 15 of the controllers grid (door B) are empty for a
// one-door controller.
bool ControllerGridCellShown(int column, int doors);
// A door button changes the row only when the state differs.
bool DoorStateChanges(int current, int wanted);
// The group caption of a configuration report field by its tag 1 to 5
// ("[1] General" ...); empty for any other tag, which is not reported.
std::string ConfigGroupCaption(int tag);
// A Controllers field printed in the configuration report: its group tag,
// its label, and for yes/no fields the texts shown for true and false.
struct TConfigReportField {
  const char* Field;
  int Tag;
  const char* Label;
  const char* TrueText = nullptr;
  const char* FalseText = nullptr;
  bool OneDecimal = false;
};
// The reported fields in the table's field order.
const std::vector<TConfigReportField>& ConfigReportFields();
// Only access parameters 1 to 8 can be edited or receive a copy.
bool IsEditableAccessParameter(int key);
// The copy dialog offers every editable access parameter but the source.
bool IsCopyDestination(int key, int sourceKey);

// The access-parameter editor's OK: the day (0 Sunday ... 6 Saturday,
// 7 holidays) checked first whose breaks go back, or empty when all days
// are in order. `breaksByDay` is indexed by day.
std::optional<int> FirstDayOutOfOrder(const std::array<TBreakTimes, kScheduleDays>& breaksByDay);
// A break time typed as "hh:nn" (the editor's mask) in milliseconds of the
// day; "--:--" or blank is the break not in use. Throws
// std::invalid_argument for a time that does not exist.
int32_t ParseBreakTime(std::string_view text);

// What the controller editor's OK does with the pending-update model.
enum class TControllerOk {
  CancelUnchanged,      // nothing modified: cancel the edit
  ConfigOnly,           // an active controller changed: "Cfg Required"
  Activated,            // became active: its four flags and its bit everywhere
  AskDeactivate,        // became inactive: confirm, then clear flags and bits
  InactiveChanged,      // stays inactive: just post
};
TControllerOk ControllerOkAction(bool modified, bool active, bool wasActive);
// A holder's mask when controller `device` becomes active (set) or inactive.
TControllerMask HolderMaskOnActivation(TControllerMask mask, int device, bool set);
// An access parameter's mask alike; the fixed ones (0, 9, any key outside 1
// to 8) get 0.
TControllerMask AccessParameterMaskOnActivation(int key, TControllerMask mask, int device, bool set);

struct TTimeMasterRow {
  int DeviceID = 0;
  bool TimeMaster = false;
};
// Whether making `device` the time master needs the operator's
// confirmation: another row is master already.
bool TimeMasterNeedsConfirmation(std::span<const TTimeMasterRow> rows, int device);
// The controllers whose "Time Master" is cleared after the editor posts
// `device` as master: the other masters when the operator agrees (or there
// was none), else `device` itself. Only one master remains either way.
std::vector<int> TimeMastersToClear(std::span<const TTimeMasterRow> rows, int device, bool confirmed);
// The door B controls are enabled only for two doors.
bool DoorBControlsEnabled(int doors);

// ---------------------------------------------------------------------------
// Holidays page

// Calendar day statuses this page uses.
inline constexpr uint8_t kDayNormal = 0;
inline constexpr uint8_t kDayHoliday = 1;
inline constexpr uint8_t kDayWeekend = 2;
inline constexpr uint8_t kDayAnnualHoliday = 5;

// The stored date of the annual holiday on the day and month of `date`;
// empty for 29 February, which the year 1900 does not have.
std::optional<double> AnnualHolidayDate(double date);

// The Holidays table as the cycle needs it; the page implements it over the
// table, tests over a set.
class THolidayStore {
 public:
  virtual ~THolidayStore() = default;
  virtual bool Contains(double date) = 0;
  virtual void Add(double date) = 0;
  virtual void Remove(double date) = 0;
  // Changes the key of an existing row.
  virtual void Move(double from, double to) = 0;
};

struct THolidayCycleResult {
  uint8_t Status = 0;    // the day's new status
  bool Changed = false;  // the table changed: mark the holidays pending
  // A message constant to show (the annual change refused), or empty.
  std::optional<std::string> Message;
};

// A double-click on `date` showing `status`: a normal day or weekend becomes
// a holiday, a holiday becomes annual, an annual holiday is removed. Making
// a holiday annual when the day already has an annual row removes the
// one-off row instead (the key would clash); 29 February stays a one-off.
THolidayCycleResult CycleHoliday(THolidayStore& store, double date, uint8_t status);

// The statuses the calendar of `year` takes from the stored dates, as
// (date in that year, status) in date order: 5 for annual holidays, 1 for
// the year's own (which win over an annual one on the same day). Days
// without a holiday are left out.
std::vector<std::pair<double, uint8_t>> HolidayStatusesForYear(std::span<const double> storedDates, int year);
// The previous-year button works only above 1901.
bool CanShowPreviousYear(int shownYear);

// ---------------------------------------------------------------------------
// Users, settings and groups

inline constexpr int kAccessLevelOperator = 0;
inline constexpr int kAccessLevelManager = 1;
inline constexpr int kAccessLevelAdministrator = 2;

// Whether deleting a user with this level leaves the program without an
// Administrator (the page then shows "sSWMustHaveAdminUser" and
// "sCannotDeleteLastAdminUser" and deletes nothing).
bool IsLastAdministrator(int accessLevel, int administratorCount);
// The user editor's access level is locked when the row is the one and only
// Administrator.
bool UserLevelLocked(int administratorCount, std::optional<int> onlyAdministratorKey, int rowKey);

// The password part of the user editor. An existing password is never shown:
// the password box opens empty, and an empty box keeps the stored password.
// A new password must be typed again the same before OK.
class TPasswordEntry {
 public:
  // Opens for an account; `hasPassword` only says whether one is stored.
  explicit TPasswordEntry(bool hasPassword) : HadPassword_(hasPassword) {}
  void SetPassword(std::string_view text);
  void SetRetype(std::string_view text);
  bool OkEnabled() const;
  // The value to store: the new password, or the stored one when none was
  // typed. Throws std::invalid_argument for one longer than its column.
  std::string PasswordToStore(std::string_view stored) const;
  const std::string& Password() const { return Password_; }
  const std::string& Retype() const { return Retype_; }

 private:
  bool HadPassword_;
  std::string Password_;
  std::string Retype_;
};

// "TxnDownloadRate" as the settings page stores it: at least one minute.
int StoredDownloadRate(int typedMinutes);
// "Contains <n> item(s)".
std::string GroupItemCountText(int64_t count);

// ---------------------------------------------------------------------------
// Maintenance page

// The day count of "Delete Transactions older than": empty for a blank text
// (nothing changes); throws std::invalid_argument with the conversion message
// for text that is no whole number. A negative age would put the cut-off in
// the future and delete every transaction: it counts as 0.
std::optional<int> ParseTruncationDays(std::string_view text);
// The date shown for an age, and the age for a chosen date (whole days, at
// least 0).
double TruncationBeforeDate(double today, int days);
int TruncationDaysFor(double today, double chosenDate);

// Backup folder files are told apart by their file name alone (not by a
// folder name that happens to contain the extension), case-insensitively.
bool IsDatabaseBackupFile(std::string_view path);
bool IsMemoryImageFile(std::string_view path);
// "Database Backup", "Binary Memory Dump" or empty.
std::string BackupFileKindLabel(std::string_view path);
// What "Restore now" does with the chosen entry of the restore tree: the
// kind its label names, so what is shown is what is restored; a folder or
// a file of neither kind restores nothing.
enum class TRestoreAction { None, DatabaseBackup, MemoryImage };
TRestoreAction RestoreActionFor(std::string_view path, bool isFolder);
inline constexpr char kDatabaseBackupExtension[] = ".ZRKDB";
inline constexpr char kMemoryImageExtension[] = ".ZRKBIN";

// "DATA - hhnn dd mmm yyyy" at `now`.
std::string SuggestedBackupName(double now);
// The archive the backup writes: folder + "/" + name + ".ZRKDB". The name is
// typed by the operator; one that would leave the folder (a separator, "..")
// or is blank throws std::invalid_argument.
std::string BackupArchivePath(std::string_view folder, std::string_view name);
// The progress window goes away above 99 percent.
bool BackupProgressFinished(int percent);

// ---------------------------------------------------------------------------
// Edits of every editor

// The values a controller keeps for a column of its row, where it keeps
// fewer than the column holds: a time in tenths of a second or a count in
// one byte. A value outside would reach the controller wrapped (99999 s as
// 5.4 s), so the editors refuse it.
struct TValueRange {
  double Min = 0;
  double Max = 0;
  const char* Unit = "";  // "seconds", "minutes"
};
std::optional<TValueRange> ColumnValueRange(std::string_view column);
// "0 to 25.5 seconds"
std::string ValueRangeText(const TValueRange& range);

// Checks the text typed for a column before it is written to the row, so an
// edit that does not fit is refused with the field's message and nothing is
// half-saved: a Character column's length, an Integer column's range, a
// Float that is no number, a value outside what the controller keeps
// (ColumnValueRange). The message begins with `field`, the caption the
// operator sees (the column's name when none is given). Throws
// std::invalid_argument.
void CheckColumnText(const TColumnDef& column, std::string_view text, std::string_view field = {});
// "<field>: <reason>", the form of every editor's refusal.
std::string FieldMessage(std::string_view field, std::string_view reason);
