/*
 * Decides what the pages may do and what they show, working on plain values without touching a
 * widget or a dataset. Dates travel as day serials whose fraction is the time of day, and the
 * helpers at the top turn them into calendar dates and back. Typed text goes through ParseWhole or
 * SecondsOfDay, which throw std::invalid_argument, and the field checks reword that error with the
 * field's name. Functions that refuse an action return the name of a message constant, with
 * nullopt meaning it may go ahead. Holiday changes go through the store the caller passes in.
 */
#include "app/pages/PageRules.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "app/shell/CommsGlue.h"

namespace {

using namespace std::chrono;

// Serial 0 is 30 December 1899, the same origin as SerialOfQDate uses, so serials can pass between
// the two; serial 2 is 1 January 1900.
constexpr sys_days kDayZero = sys_days(year(1899) / December / day(30));

// The serial is rounded down before the conversion, so 2.75 is still 1 January 1900.
year_month_day DateOf(double serial) {
  return year_month_day(kDayZero + days(static_cast<int>(std::floor(serial))));
}

double SerialOf(const year_month_day& ymd) { return static_cast<double>((sys_days(ymd) - kDayZero).count()); }

double DatePart(double serial) { return std::floor(serial); }

bool ContainsNoCase(std::string_view hay, std::string_view needle) {
  // Letters are compared byte by byte; the casts to unsigned char are needed because toupper is
  // undefined for negative values.
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
    return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
  });
  return it != hay.end();
}

// The result is a view into the caller's text, so that text must outlive it.
std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A whole number of the text, or the platform's conversion message.
int64_t ParseWhole(std::string_view text) {
  const std::string_view t = Trimmed(text);
  int64_t v = 0;
  const char* first = t.data();
  // std::from_chars accepts a minus sign but no plus sign, so a leading plus is stepped over here.
  if (!t.empty() && t.front() == '+') ++first;
  auto [p, ec] = std::from_chars(first, t.data() + t.size(), v);
  // The number must reach the end of the trimmed text: "12a" stops at the "a" and is refused. A
  // value too large for 64 bits is reported through ec.
  if (t.empty() || ec != std::errc() || p != t.data() + t.size())
    throw std::invalid_argument("'" + std::string(text) + "' is not a valid integer value");
  return v;
}

// "hh:nn" or "hh:nn:ss" as seconds of the day.
int SecondsOfDay(std::string_view text) {
  // Hours and minutes are required and seconds are optional: "14:05" gives (14 * 60 + 5) * 60 =
  // 50700.
  const std::string_view t = Trimmed(text);
  int part[3] = {0, 0, 0};
  int parts = 0;
  size_t i = 0;
  bool dangling = false;  // a separator with no number after it
  while (parts < 3) {
    size_t j = i;
    while (j < t.size() && std::isdigit(static_cast<unsigned char>(t[j]))) ++j;
    // Each part takes one or two digits, so "7:5" is five past seven while "007:05" is refused.
    if (j == i || j - i > 2) break;
    part[parts++] = std::stoi(std::string(t.substr(i, j - i)));
    dangling = false;
    if (j == t.size()) {
      i = j;
      break;
    }
    // Stopping here leaves i at the start of the current number, short of the end, so the check
    // below refuses the text. "14.05" stops with i at 0.
    if (t[j] != ':') break;
    i = j + 1;
    dangling = true;
  }
  // The dangling flag catches "14:05:", where i has reached the end although no number follows. It
  // also catches a fourth part, because the loop ends after the third with a separator just read.
  if (dangling || i != t.size() || parts < 2 || part[0] > 23 || part[1] > 59 || part[2] > 59)
    throw std::invalid_argument("'" + std::string(text) + "' is not a valid time");
  return (part[0] * 60 + part[1]) * 60 + part[2];
}

// Both kinds of slash count as separators; a path that ends in one gives an empty name.
std::string_view FileNameOf(std::string_view path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string TwoDigits(int v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Holders page

std::optional<int> FreeHolderSlot(std::span<const int> keysInOrder) {
  // Finds the first gap by walking the keys beside a counter: 0, 1, 3 stops at 2. The keys must be
  // ascending and without duplicates, otherwise a used slot could be returned. With all
  // kHolderSlots taken there is no result.
  int i = 0;
  for (int key : keysInOrder) {
    if (i >= kHolderSlots || key != i) break;
    ++i;
  }
  if (i >= kHolderSlots) return std::nullopt;
  return i;
}

void CloneInto(THolderCloneFields& target, const THolderCloneFields& master, const TCloneChoice& choice) {
  // Only the chosen parts are overwritten and the rest of the target stays as it was. The two
  // access parameters share one choice, so they are copied together.
  if (choice.UDF) target.UDF = master.UDF;
  if (choice.Groups) target.Group = master.Group;
  if (choice.APB) target.APB = master.APB;
  if (choice.AccessParameters) {
    target.AccessA = master.AccessA;
    target.AccessB = master.AccessB;
  }
}

std::optional<std::string> CloneMasterRefusal(int selectedRows, bool selectedIsDeleted) {
  // The count is tested first, since the deleted flag describes a single selected row.
  if (selectedRows != 1) return "sSetCloneMaster";
  if (selectedIsDeleted) return "sCannotMasterDeletedHolder";
  return std::nullopt;
}

std::optional<std::string> CloneRefusal(bool masterIsSet, int selectedRows) {
  // A missing master is reported before an empty selection, so with both wrong the user sees the
  // message about the master.
  if (!masterIsSet) return "sNoCloneMaster";
  if (selectedRows < 1) return "sNoHoldersSelected";
  return std::nullopt;
}

std::optional<std::string> EditHolderRefusal(bool deleted) {
  if (deleted) return "sCannotEditDeletedHolder";
  return std::nullopt;
}

THolderDeletion SoftDeleteHolder(TControllerMask activeMask) { return {true, 0, activeMask}; }

bool HolderRowGreyed(bool deleted, bool active) { return deleted || !active; }

std::array<std::string, kGroupCount> GroupNameList(const std::array<bool, kGroupCount>& inUse,
                                                   const std::array<std::string, kGroupCount>& descriptions,
                                                   std::string_view unusedText) {
  std::array<std::string, kGroupCount> names;
  // Unused groups keep their place in the array under the substitute text, so index n stays group
  // n + 1.
  for (int n = 0; n < kGroupCount; ++n) names[n] = inUse[n] ? descriptions[n] : std::string(unusedText);
  return names;
}

std::vector<TGroupingEntry> GroupingMenuEntries(const std::array<bool, kGroupCount>& inUse,
                                                const std::array<std::string, kGroupCount>& names,
                                                std::string_view noGroupingText) {
  // Entry 0 stands for no grouping. Unused groups are left out, so a position in the list is not a
  // group number: with groups 1 and 3 in use the entries carry 0, 1 and 3.
  std::vector<TGroupingEntry> entries{{"(" + std::string(noGroupingText) + ")", 0}};
  for (int n = 0; n < kGroupCount; ++n)
    if (inUse[n]) entries.push_back({names[n], n + 1});
  return entries;
}

// Turns a group number back into a position in the menu list. There is no result when that group
// has no entry, for example because it is no longer in use.
std::optional<size_t> GroupingEntryForLastView(std::span<const TGroupingEntry> entries, int lastView) {
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].Group == lastView) return i;
  return std::nullopt;
}

std::string HolderViewName(int group) {
  // The group number is checked before it becomes part of a name: 0 gives "Normal", 3 gives
  // "SortGroup3" and anything outside 0 to kGroupCount throws.
  if (group < 0 || group > kGroupCount) throw std::out_of_range("no holder view for group " + std::to_string(group));
  return group == 0 ? "Normal" : "SortGroup" + std::to_string(group);
}

bool HolderViewColumnVisible(std::string_view fieldName, const std::array<bool, kUDFCount>& udfInUse,
                             const std::array<bool, kGroupCount>& groupInUse) {
  // Returns -1 when the marker is absent, 0 when no digit from 1 to 5 follows it, and otherwise
  // the digit. The limit of 5 is written out here, so both arrays need at least five elements.
  auto digitAfter = [&](std::string_view marker) -> int {
    const size_t at = fieldName.find(marker);
    if (at == std::string_view::npos) return -1;
    const size_t d = at + marker.size();
    if (d >= fieldName.size() || fieldName[d] < '1' || fieldName[d] > '5') return 0;
    return fieldName[d] - '0';
  };
  // A marker without a usable digit hides the column, while "HolderViewUDF3" follows udfInUse[2].
  // A field with neither marker stays visible.
  if (int k = digitAfter("HolderViewUDF"); k >= 0) return k > 0 && udfInUse[k - 1];
  if (int k = digitAfter("HolderViewGroup"); k >= 0) return k > 0 && groupInUse[k - 1];
  return true;
}

bool HolderNamesComplete(std::string_view firstName, std::string_view lastName) {
  return !Trimmed(firstName).empty() && !Trimmed(lastName).empty();
}

int64_t ParseCardNumber(std::string_view text) {
  const int64_t v = ParseWhole(text);
  // Zero is accepted here, unlike in CheckHolderCardNumber, which starts at 1.
  if (v < 0 || v > kMaxCardNumber)
    throw std::invalid_argument("The card number " + std::string(Trimmed(text)) +
                                " is out of range: card numbers run from 0 to 4294967295");
  return v;
}

// Checks in order that the text is present, whole, in range and not in use by another holder; the
// first failure throws a message that begins with the field name.
int64_t CheckHolderCardNumber(std::string_view text, int holderKey, std::span<const THolderCard> others) {
  constexpr std::string_view kField = "Card Number";
  const std::string_view t = Trimmed(text);
  if (t.empty()) throw std::invalid_argument(FieldMessage(kField, "every holder needs a card number"));
  int64_t card = 0;
  try {
    card = ParseWhole(t);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument(FieldMessage(kField, "'" + std::string(t) + "' is not a whole number"));
  }
  if (card < 1 || card > kMaxCardNumber)
    throw std::invalid_argument(
        FieldMessage(kField, std::string(t) + " is out of range: it takes 1 to " + std::to_string(kMaxCardNumber) +
                                 " (0 marks a deleted holder)"));
  // The holder's own row is skipped so that it can keep its card. Inactive and deleted holders do
  // not block a number, so it can be given out again.
  for (const THolderCard& o : others)
    if (o.Key != holderKey && o.Active && !o.Deleted && o.CardNumber == card)
      throw std::invalid_argument(FieldMessage(
          kField, std::to_string(card) + " is the card of the active holder in slot " + std::to_string(o.Key)));
  return card;
}

// ---------------------------------------------------------------------------
// Transactions page

std::string BuildTxnWhere(bool filterOn, int rangeType) {
  // With the filter off the range type is not looked at. The caller must bind the parameters the
  // clause names: only the between form has :EndDate, and the prior-to form takes its upper limit
  // from :StartDate.
  if (!filterOn) return {};
  switch (rangeType) {
    case rtPriorTo: return "WHERE (T.\"Datestamp\" <= :StartDate)";
    case rtBetween: return "WHERE (T.\"Datestamp\" BETWEEN :StartDate AND :EndDate)";
    case rtSince: return "WHERE (T.\"Datestamp\" >= :StartDate)";
  }
  throw std::out_of_range("no transaction range type " + std::to_string(rangeType));
}

std::optional<TDateRange> QuickRangeDates(int quickRange, double today) {
  const double t = DatePart(today);
  const sys_days d = kDayZero + days(static_cast<int>(t));
  // Subtracting chrono weekdays gives 0 to 6 and never a negative number, so Sunday counts as the
  // last day of its week. For Sunday 7 January 1900, serial 8, the offset is 6 and Monday is
  // serial 2, which makes this week 2 to 8 and last week -5 to 1.
  const int mondayOffset = static_cast<int>((weekday(d) - Monday).count());
  const double monday = t - mondayOffset;
  const year_month_day ymd = DateOf(t);
  const year_month thisMonth = ymd.year() / ymd.month();
  auto monthRange = [](year_month ym) {
    // The last specifier finds the length of the month, leap years included.
    return TDateRange{SerialOf(ym / day(1)), SerialOf(year_month_day(ym / last))};
  };
  switch (quickRange) {
    case 0: return TDateRange{t, t};
    case 1: return TDateRange{t - 1, t - 1};
    case 2: return TDateRange{monday, monday + 6};
    case 3: return TDateRange{monday - 7, monday - 1};
    case 4: return monthRange(thisMonth);
    // Month arithmetic on year_month carries the year, so in January this is December of the year
    // before.
    case 5: return monthRange(thisMonth - months(1));
    // The custom choice has no computed dates, which differs from an unknown number, which throws.
    case kQuickRangeCustom: return std::nullopt;
  }
  throw std::out_of_range("no quick range " + std::to_string(quickRange));
}

std::string TxnCountText(int64_t count) { return std::to_string(count) + " transaction(s) in range"; }

bool TxnCountAlarming(int64_t count) { return count == 0; }

// The match is case-sensitive and may sit anywhere in the text.
bool IsDeniedCellText(std::string_view text) { return text.find("Denied") != std::string_view::npos; }

double ParseTimeOfDay(std::string_view text) { return SecondsOfDay(text) / 86400.0; }

// The time part of the date is dropped before the typed time is added: 2.9 with "06:00" gives 2 +
// 0.25 = 2.25.
double FilterDateTime(double date, std::string_view timeText) { return DatePart(date) + ParseTimeOfDay(timeText); }

// ---------------------------------------------------------------------------
// Controllers, date and time, access parameters

std::string DoorStateText(int state) {
  // A state that is neither locked nor unlocked reads as "Normal", unknown numbers included.
  switch (state) {
    case kDoorStateLocked: return "Locked";
    case kDoorStateUnlocked: return "Unlocked";
    default: return "Normal";
  }
}

std::string NotificationLetters(bool forced, bool left, bool access, bool denied) {
  // The letters keep the fixed order F, L, A, D, so forced and denied together read "FD"; a dash
  // shows that none is set.
  std::string s;
  if (forced) s += 'F';
  if (left) s += 'L';
  if (access) s += 'A';
  if (denied) s += 'D';
  return s.empty() ? "-" : s;
}

// Columns 9 to 15 appear only for a controller with two doors; the others are shown for any
// controller.
bool ControllerGridCellShown(int column, int doors) { return column < 9 || column > 15 || doors == 2; }

bool DoorStateChanges(int current, int wanted) { return current != wanted; }

std::string ConfigGroupCaption(int tag) {
  static const char* const kCaptions[] = {"[1] General", "[2] O/C Output Control", "[3] Relay Timing",
                                          "[4] Access Control", "[5] Alarm Timing"};
  // Tags count from 1 and the array from 0; a tag outside 1 to 5 gives an empty caption instead of
  // reading past the array.
  if (tag < 1 || tag > 5) return {};
  return kCaptions[tag - 1];
}

const std::vector<TConfigReportField>& ConfigReportFields() {
  // The list is built on the first call and shared afterwards. The number in each row is a group
  // tag as ConfigGroupCaption takes it, and the numbering inside the captions starts again in each
  // group. Two-state fields carry the texts for set and not set; the trailing flag is given only
  // to the pulsed strike time and open delay rows.
  static const std::vector<TConfigReportField> kFields = {
      {"DeviceID", 1, "01. Controller Number"},
      {"Active", 1, "02. Active", "Yes", "No"},
      {"Doors", 1, "03. Number of Doors"},
      {"Reader A", 1, "04. Reader A Name"},
      {"Reader B", 1, "05. Reader B name"},
      {"Time Master", 1, "06. Date/Time Distribution", "Yes", "No"},
      {"OCT Pulse Time", 2, "01. OC pulse time (s)"},
      {"Reader A Access", 2, "02. Reader A Access Control - Access Granted", "Yes", "No"},
      {"Reader A Denied", 2, "03. Reader A Access Control - Access Denied", "Yes", "No"},
      {"Reader B Access", 2, "04. Reader B Access Control - Access Granted", "Yes", "No"},
      {"Reader B Denied", 2, "05. Reader B Access Control - Access Denied", "Yes", "No"},
      {"Door A Forced", 2, "06. Door A Alarm - Forced Open", "Yes", "No"},
      {"Door A Left", 2, "07. Door A Alarm - Left Open", "Yes", "No"},
      {"Door B Forced", 2, "09. Door B Alarm - Forced Open", "Yes", "No"},
      {"Door B Left", 2, "10. Door B Alarm - Left Open", "Yes", "No"},
      {"Door A Relay Full", 3, "01. Door A Relay Mode"},
      {"Door A Strike Time", 3, "01a. Pulsed Strike Time (s)", nullptr, nullptr, true},
      {"Door A Open Delay", 3, "01b. Pulsed Open Delay (s)", nullptr, nullptr, true},
      {"Door A Switch", 3, "01c. Reader A Mag Switch", "Present", "Not used"},
      {"Door B Relay Full", 3, "02. Door B Relay Mode"},
      {"Door B Strike Time", 3, "02a. Pulsed Strike Time (s)", nullptr, nullptr, true},
      {"Door B Open Delay", 3, "02b. Pulsed Open Delay (s)", nullptr, nullptr, true},
      {"Door B Switch", 3, "02c. Reader B Mag Switch", "Present", "Not Used"},
      {"APB Type", 4, "01. APB Type"},
      {"Reader A APB", 4, "02. Reader A APB", "Yes", "No"},
      {"Reader A APB Time", 4, "03. Reader A APB Time (min) (0=disabled)"},
      {"Reader B APB", 4, "04. Reader B APB", "Yes", "No"},
      {"Reader B APB Time", 4, "05. Reader B APB Time (min)  (0=disabled)"},
      {"Door A Allowed Open", 5, "01. Door A Allowed to open (s)"},
      {"Door A Left Open", 5, "02. Door A Left open (s)"},
      {"Reader A Alarm Beep", 5, "03. Reader A Alarm - Beep", "On", "Off"},
      {"Door B Allowed Open", 5, "04. Door B Allowed to open (s)"},
      {"Door B Left Open", 5, "05. Door B Left open (s)"},
      {"Reader B Alarm Beep", 5, "06. Reader B Alarm - Beep", "On", "Off"},
  };
  return kFields;
}

// This range also governs IsCopyDestination and AccessParameterMaskOnActivation, so widening it
// changes all three.
bool IsEditableAccessParameter(int key) { return key >= 1 && key <= 8; }

bool IsCopyDestination(int key, int sourceKey) { return IsEditableAccessParameter(key) && key != sourceKey; }

// The result is an index from 0 into the array and names only the first bad day; later ones show
// up once that day is corrected.
std::optional<int> FirstDayOutOfOrder(const std::array<TBreakTimes, kScheduleDays>& breaksByDay) {
  for (int d = 0; d < kScheduleDays; ++d)
    if (!BreakTimesInOrder(breaksByDay[d])) return d;
  return std::nullopt;
}

int32_t ParseBreakTime(std::string_view text) {
  const std::string_view t = Trimmed(text);
  // Blank text and the empty input masks mean that the break is not used.
  if (t.empty() || t == "--:--" || t == "__:__") return kUnusedBreakTimeMs;
  // This exact text also stands for an unused break, whereas "23:59" is an ordinary time of
  // 86340000 ms.
  if (t == "23:59:59") return kUnusedBreakTimeMs;
  return SecondsOfDay(t) * 1000;
}

TControllerOk ControllerOkAction(bool modified, bool active, bool wasActive) {
  // An unmodified record ends here whatever its flags are. For a modified one, the pair of new and
  // former active state picks the action, and only switching an active controller off asks first.
  if (!modified) return TControllerOk::CancelUnchanged;
  if (active) return wasActive ? TControllerOk::ConfigOnly : TControllerOk::Activated;
  return wasActive ? TControllerOk::AskDeactivate : TControllerOk::InactiveChanged;
}

TControllerMask HolderMaskOnActivation(TControllerMask mask, int device, bool set) {
  return set ? MaskWithController(mask, device) : MaskWithoutController(mask, device);
}

TControllerMask AccessParameterMaskOnActivation(int key, TControllerMask mask, int device, bool set) {
  // A key outside 1 to 8 gives 0 whatever mask came in; the given mask is not passed through.
  if (!IsEditableAccessParameter(key)) return 0;
  return HolderMaskOnActivation(mask, device, set);
}

bool TimeMasterNeedsConfirmation(std::span<const TTimeMasterRow> rows, int device) {
  // The edited device is left out, so being time master already does not call for a confirmation.
  return std::any_of(rows.begin(), rows.end(),
                     [&](const TTimeMasterRow& r) { return r.TimeMaster && r.DeviceID != device; });
}

std::vector<int> TimeMastersToClear(std::span<const TTimeMasterRow> rows, int device, bool confirmed) {
  const bool others = TimeMasterNeedsConfirmation(rows, device);
  // Without confirmation the existing master stays and the edited device gives way. If 3 is master
  // and 5 is being edited, the result is 5 when unconfirmed and 3 when confirmed. With no other
  // master the list is empty.
  if (others && !confirmed) return {device};
  std::vector<int> clear;
  for (const TTimeMasterRow& r : rows)
    if (r.TimeMaster && r.DeviceID != device) clear.push_back(r.DeviceID);
  return clear;
}

bool DoorBControlsEnabled(int doors) { return doors == 2; }

// ---------------------------------------------------------------------------
// Holidays page

std::optional<double> AnnualHolidayDate(double date) {
  const year_month_day ymd = DateOf(date);
  const year_month_day annual = year(kAnnualHolidayYear) / ymd.month() / ymd.day();
  // 29 February has no counterpart when kAnnualHolidayYear is not a leap year, so the date must be
  // checked before it is converted.
  if (!annual.ok()) return std::nullopt;
  return SerialOf(annual);
}

// Moves a day one step on: normal or weekend to holiday, holiday to annual holiday, and annual
// holiday back to normal or weekend. A one-off holiday is stored under its own date, an annual one
// under the same day and month in kAnnualHolidayYear. The result holds the new status, whether the
// store was changed and, where needed, a message constant.
THolidayCycleResult CycleHoliday(THolidayStore& store, double date, uint8_t status) {
  const double d = DatePart(date);
  switch (status) {
    case kDayNormal:
    case kDayWeekend:
      // The shown status may lag behind the store. A day that is already stored is reported as a
      // holiday without adding a second row.
      if (store.Contains(d)) return {kDayHoliday, false, std::nullopt};
      store.Add(d);
      return {kDayHoliday, true, std::nullopt};
    case kDayHoliday: {
      // If the store does not hold the day, nothing is changed and the status comes back as it
      // was.
      if (!store.Contains(d)) return {status, false, std::nullopt};
      const std::optional<double> annual = AnnualHolidayDate(d);
      // A leap day without an annual counterpart stays a one-off holiday, and the message constant
      // tells the user why.
      if (!annual) return {status, false, "sNoAnnualLeapDay"};
      if (store.Contains(*annual))
        store.Remove(d);  // the day already recurs: the one-off row is redundant
      else
        store.Move(d, *annual);
      return {kDayAnnualHoliday, true, std::nullopt};
    }
    case kDayAnnualHoliday: {
      const std::optional<double> annual = AnnualHolidayDate(d);
      if (!annual || !store.Contains(*annual)) return {status, false, std::nullopt};
      // The annual row serves every year, so removing it takes the holiday out of all of them, not
      // just the year shown.
      store.Remove(*annual);
      // The row is gone, so the status to fall back to is worked out from the day of the week.
      const weekday wd(kDayZero + days(static_cast<int>(d)));
      const bool weekend = wd == Saturday || wd == Sunday;
      return {weekend ? kDayWeekend : kDayNormal, true, std::nullopt};
    }
    default: return {status, false, std::nullopt};
  }
}

std::vector<std::pair<double, uint8_t>> HolidayStatusesForYear(std::span<const double> storedDates, int y) {
  std::vector<std::pair<double, uint8_t>> out;
  // Keeps one entry for each day. A one-off holiday replaces an annual one and an annual one never
  // replaces a one-off, so the order of the stored dates does not matter.
  auto put = [&](double day, uint8_t s) {
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == day; });
    if (it == out.end())
      out.emplace_back(day, s);
    else if (s == kDayHoliday)
      it->second = s;
  };
  for (double stored : storedDates) {
    const year_month_day ymd = DateOf(stored);
    // This test comes first, so a row in kAnnualHolidayYear counts as annual even when that very
    // year is shown.
    if (static_cast<int>(ymd.year()) == kAnnualHolidayYear) {
      const year_month_day here = year(y) / ymd.month() / ymd.day();
      // An annual date that does not exist in the shown year is skipped.
      if (here.ok()) put(SerialOf(here), kDayAnnualHoliday);
    } else if (static_cast<int>(ymd.year()) == y) {
      put(DatePart(stored), kDayHoliday);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool CanShowPreviousYear(int shownYear) { return shownYear > 1901; }

// ---------------------------------------------------------------------------
// Users, settings and groups

bool IsLastAdministrator(int accessLevel, int administratorCount) {
  // A count of 0 is covered as well as 1, so the protection errs on the side of refusing.
  return accessLevel == kAccessLevelAdministrator && administratorCount <= 1;
}

bool UserLevelLocked(int administratorCount, std::optional<int> onlyAdministratorKey, int rowKey) {
  // The key is compared only when it is known; without it no row is locked.
  return administratorCount == 1 && onlyAdministratorKey && *onlyAdministratorKey == rowKey;
}

void TPasswordEntry::SetPassword(std::string_view text) {
  Password_ = text;
  // A new password voids the earlier retype, so SetRetype has to be called after SetPassword for
  // the two to match.
  Retype_.clear();
}

void TPasswordEntry::SetRetype(std::string_view text) { Retype_ = text; }

// An empty password passes whatever the retype holds, because PasswordToStore then has no new
// password to take over.
bool TPasswordEntry::OkEnabled() const { return Password_.empty() || Password_ == Retype_; }

std::string TPasswordEntry::PasswordToStore(std::string_view stored) const {
  if (!OkEnabled()) throw std::invalid_argument("The retyped password does not match");
  // An empty entry keeps the stored password if the user had one, and otherwise leaves the user
  // without one.
  if (Password_.empty()) return HadPassword_ ? std::string(stored) : std::string();
  if (Password_.size() > static_cast<size_t>(kMaxUserPasswordLength))
    throw std::invalid_argument("A password holds at most " + std::to_string(kMaxUserPasswordLength) +
                                " characters");
  return Password_;
}

int StoredDownloadRate(int typedMinutes) { return EffectiveDownloadRateMinutes(typedMinutes); }

std::string GroupItemCountText(int64_t count) { return "Contains " + std::to_string(count) + " item(s)"; }

// ---------------------------------------------------------------------------
// Maintenance page

std::optional<int> ParseTruncationDays(std::string_view text) {
  // Blank text gives no value, which is not the same as 0 days. A number is clamped, so -5 becomes
  // 0, and text that is not a whole number throws.
  if (Trimmed(text).empty()) return std::nullopt;
  const int64_t v = ParseWhole(text);
  // More days than the calendar holds cut nothing more than this does.
  return static_cast<int>(std::clamp<int64_t>(v, 0, 3000000));
}

double TruncationBeforeDate(double today, int days) { return DatePart(today) - std::max(days, 0); }

int TruncationDaysFor(double today, double chosenDate) {
  // Only today is rounded down, so a time in the chosen date counts: today 100.5 and chosen 97.25
  // give 100 - 97.25 = 2.75, hence 2 days. A future date gives 0, and the cap is applied before
  // the cast so the value fits an int.
  const double diff = std::trunc(DatePart(today) - chosenDate);
  return diff < 0 ? 0 : static_cast<int>(std::min(diff, 3000000.0));
}

bool IsDatabaseBackupFile(std::string_view path) {
  // The folder part is cut off first so that its name cannot match. The extension may stand
  // anywhere in the file name, not only at its end.
  return ContainsNoCase(FileNameOf(path), kDatabaseBackupExtension);
}

bool IsMemoryImageFile(std::string_view path) { return ContainsNoCase(FileNameOf(path), kMemoryImageExtension); }

std::string BackupFileKindLabel(std::string_view path) {
  // The database test comes first here and in RestoreActionFor, so a name that matches both kinds
  // gets the same answer from each.
  if (IsDatabaseBackupFile(path)) return "Database Backup";
  if (IsMemoryImageFile(path)) return "Binary Memory Dump";
  return {};
}

TRestoreAction RestoreActionFor(std::string_view path, bool isFolder) {
  if (isFolder) return TRestoreAction::None;
  if (IsDatabaseBackupFile(path)) return TRestoreAction::DatabaseBackup;
  if (IsMemoryImageFile(path)) return TRestoreAction::MemoryImage;
  return TRestoreAction::None;
}

std::string SuggestedBackupName(double now) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const year_month_day ymd = DateOf(now);
  // Round to the millisecond first, so 14:05 stored as a binary fraction
  // does not read 14:04.
  const int64_t ms = std::llround((now - std::floor(now)) * 86400000.0);
  // Rounding can reach 86400000 ms, which is minute 1440; the remainder turns that into 0 so that
  // the hour never reads 24.
  const int minutes = static_cast<int>(ms / 60000) % (24 * 60);
  // Serial 2.5 gives "DATA - 1200 01 Jan 1900". The time has no colon, and the month names do not
  // depend on the locale.
  return "DATA - " + TwoDigits(minutes / 60) + TwoDigits(minutes % 60) + " " +
         TwoDigits(static_cast<int>(static_cast<unsigned>(ymd.day()))) + " " +
         kMonths[static_cast<unsigned>(ymd.month()) - 1] + " " + std::to_string(static_cast<int>(ymd.year()));
}

std::string BackupArchivePath(std::string_view folder, std::string_view name) {
  const std::string_view n = Trimmed(name);
  // The name must be a single path component, so that the archive lands directly in the given
  // folder.
  if (n.empty() || n.find_first_of("/\\") != std::string_view::npos || n == "." || n == "..")
    throw std::invalid_argument("'" + std::string(name) + "' is not a valid backup file name");
  for (char c : n)
    if (static_cast<unsigned char>(c) < 0x20) throw std::invalid_argument("A backup file name holds no control characters");
  std::string path(folder);
  // A separator is added only where one is needed; an empty folder leaves the path relative. The
  // extension is appended even if the typed name already ends in it.
  if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
  return path + std::string(n) + kDatabaseBackupExtension;
}

bool BackupProgressFinished(int percent) { return percent > 99; }

// ---------------------------------------------------------------------------
// Edits

std::string FieldMessage(std::string_view field, std::string_view reason) {
  return std::string(field) + ": " + std::string(reason);
}

std::optional<TValueRange> ColumnValueRange(std::string_view column) {
  // The 'C' frame carries these in one byte each; the times of the relay in
  // tenths of a second.
  struct TEntry {
    const char* column;
    TValueRange range;
  };
  // Both limits are inclusive. A byte holds at most 255, and 255 tenths of a second make the 25.5
  // of the strike times and open delays.
  static const TEntry kRanges[] = {
      {kColDoorAStrikeTime, {0, 25.5, "seconds"}},  {kColDoorBStrikeTime, {0, 25.5, "seconds"}},
      {kColDoorAOpenDelay, {0, 25.5, "seconds"}},   {kColDoorBOpenDelay, {0, 25.5, "seconds"}},
      {kColDoorAAllowedOpen, {0, 255, "seconds"}},  {kColDoorBAllowedOpen, {0, 255, "seconds"}},
      {kColDoorALeftOpen, {0, 255, "seconds"}},     {kColDoorBLeftOpen, {0, 255, "seconds"}},
      {kColReaderAAPBTime, {0, 255, "minutes"}},    {kColReaderBAPBTime, {0, 255, "minutes"}},
      {kColOCTPulseTime, {0, 255, "seconds"}},
  };
  for (const TEntry& e : kRanges)
    if (column == e.column) return e.range;
  // No result means that the column has no range of its own, not that it is invalid.
  return std::nullopt;
}

namespace {
std::string NumberText(double v) {
  char buf[32];
  // The %g format drops trailing zeros, so the limits read "25.5" and "255".
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}
}  // namespace

std::string ValueRangeText(const TValueRange& range) {
  std::string text = NumberText(range.Min) + " to " + NumberText(range.Max);
  // The unit is dereferenced, so it must be a string and not null; an empty one adds nothing.
  if (*range.Unit) text += std::string(" ") + range.Unit;
  return text;
}

void CheckColumnText(const TColumnDef& column, std::string_view text, std::string_view field) {
  using T = TColumnType;
  // The field text only names the column in messages; the range is looked up by the column's own
  // name.
  const std::string name = field.empty() ? column.Name : std::string(field);
  const std::string_view t = Trimmed(text);
  const std::optional<TValueRange> range = ColumnValueRange(column.Name);
  auto checkRange = [&](double v) {
    if (range && (v < range->Min || v > range->Max))
      throw std::invalid_argument(
          FieldMessage(name, std::string(t) + " is out of range: it takes " + ValueRangeText(*range)));
  };
  switch (column.Type) {
    case T::Character:
      // The untrimmed text is measured in bytes, so surrounding blanks count and a character may
      // take more than one. A size of 0 sets no limit.
      if (column.Size > 0 && text.size() > static_cast<size_t>(column.Size))
        throw std::invalid_argument(name + " holds at most " + std::to_string(column.Size) + " characters");
      return;
    case T::Integer:
    case T::AutoInc: {
      if (t.empty()) return;  // empty: no value
      int64_t v = 0;
      try {
        v = ParseWhole(text);
      } catch (const std::invalid_argument&) {
        throw std::invalid_argument(FieldMessage(name, "'" + std::string(t) + "' is not a whole number"));
      }
      // The value was parsed as 64 bits, so one too large for the column is seen here instead of
      // wrapping.
      if (v < INT32_MIN || v > INT32_MAX)
        throw std::invalid_argument(FieldMessage(name, std::string(t) + " is out of range"));
      checkRange(static_cast<double>(v));
      return;
    }
    case T::LargeInt:
      if (t.empty()) return;
      try {
        ParseWhole(text);
      } catch (const std::invalid_argument&) {
        throw std::invalid_argument(FieldMessage(name, "'" + std::string(t) + "' is not a whole number"));
      }
      return;
    case T::Float: {
      if (t.empty()) return;
      double v = 0;
      // Parsing ignores the locale and expects a decimal point: "2,5" stops at the comma and is
      // refused. from_chars also accepts "inf" and "nan", which the isfinite test turns away.
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (ec != std::errc() || p != t.data() + t.size() || !std::isfinite(v))
        throw std::invalid_argument(FieldMessage(name, "'" + std::string(t) + "' is not a number"));
      checkRange(v);
      return;
    }
    case T::Time:
      if (t.empty()) return;
      try {
        // Called only for its exception; the seconds themselves are not used.
        SecondsOfDay(text);
      } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(FieldMessage(name, e.what()));
      }
      return;
    case T::Boolean:
    case T::Timestamp:
      return;
  }
}
