/*
 * Checks the rules behind the application's pages by calling them with plain values and comparing
 * what comes back. Most tests walk a table of cases, and a few replay seeded random input against
 * a simple model written out in the test. Serial, Ms and SampleHolder build the inputs, and
 * TSetHolidays keeps holiday rows in memory so that clicks can be followed without a database.
 * Refusals come in two forms, which the tests keep apart: an optional naming a text to show, or an
 * exception whose type, and sometimes message, is checked. The tests share no data, so they can
 * run in any order.
 */
#include "app/pages/PageRules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <map>
#include <numeric>
#include <random>
#include <set>

#include "app/shell/AppTexts.h"
#include "platform/Language.h"

namespace {

// Turns a calendar date into the day number the rules work with, counting whole days from 30
// December 1899. So 1 January 1900 gives 2, and a fraction added by a test is the time of day: +
// 0.75 means 18:00.
double Serial(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return static_cast<double>(
      (sys_days(year(y) / month(m) / day(d)) - sys_days(year(1899) / December / day(30))).count());
}

// Milliseconds since midnight, the unit of the break times: Ms(8, 30) is (8 * 60 + 30) * 60 * 1000
// = 30600000. A whole day is 86400000, which fits easily in 32 bits.
int32_t Ms(int h, int m, int s = 0) { return ((h * 60 + m) * 60 + s) * 1000; }

// ---------------------------------------------------------------------------
// Holders

TEST(HolderSlot, FirstMissingKey) {
  // The keys are the slots already taken, in ascending order, and slot is the lowest free one. No
  // value means that none is left.
  struct TCase {
    std::vector<int> keys;
    std::optional<int> slot;
  };
  // Two boundary lists: every slot from 0 to kHolderSlots - 1 taken, and the same list without its
  // last key. The first must give no slot, and the second must still offer the very last one.
  std::vector<int> full(kHolderSlots);
  std::iota(full.begin(), full.end(), 0);
  std::vector<int> lastFree(full.begin(), full.end() - 1);
  const TCase cases[] = {
      {{0, 1, 3}, 2}, {{}, 0}, {{1, 2}, 0}, {{0, 1, 2}, 3}, {full, std::nullopt}, {lastFree, kHolderSlots - 1},
  };
  for (const TCase& c : cases) EXPECT_EQ(FreeHolderSlot(c.keys), c.slot) << c.keys.size();
}

// Compares the answer with a plain upward search in a set. Going through the set also gives the
// keys sorted and without duplicates, the form in which the rule is tested throughout.
TEST(HolderSlot, AgreesWithASetOfTakenSlots) {
  std::mt19937 rng(24);
  for (int round = 0; round < 200; ++round) {
    std::set<int> taken;
    // At most 40 draws are made from the 46 values 0 to 45, so at least six values stay free and
    // the expected slot can't pass 40.
    const int n = std::uniform_int_distribution<int>(0, 40)(rng);
    for (int i = 0; i < n; ++i) taken.insert(std::uniform_int_distribution<int>(0, 45)(rng));
    const std::vector<int> keys(taken.begin(), taken.end());
    int expected = 0;
    while (taken.count(expected)) ++expected;
    EXPECT_EQ(FreeHolderSlot(keys), expected);
  }
}

// Builds holder fields that differ by seed, so that a copied field can be told from an untouched
// one. Seed 1 gives "udf10", group 10 and APB true, while seed 2 gives "udf20", group 20 and APB
// false. AccessB runs three ahead of AccessA, so mixing up the two arrays would show as well.
THolderCloneFields SampleHolder(int seed) {
  THolderCloneFields h;
  for (int i = 0; i < kUDFCount; ++i) h.UDF[i] = "udf" + std::to_string(seed * 10 + i);
  for (int i = 0; i < kGroupCount; ++i) h.Group[i] = seed * 10 + i;
  h.APB = seed % 2 == 1;
  for (int i = 0; i < kControllerCount; ++i) {
    h.AccessA[i] = (seed + i) % 10;
    h.AccessB[i] = (seed + i + 3) % 10;
  }
  return h;
}

TEST(Clone, CopiesOnlyTheChosenParts) {
  const THolderCloneFields master = SampleHolder(1);
  const THolderCloneFields before = SampleHolder(2);
  // The four low bits of the counter switch the four parts on and off, which covers all 16
  // combinations. Each part must equal the master's when chosen and the holder's old value when
  // not, so a part that leaks into another's choice fails.
  for (int bits = 0; bits < 16; ++bits) {
    const TCloneChoice choice{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0};
    THolderCloneFields h = before;
    CloneInto(h, master, choice);
    SCOPED_TRACE(bits);
    EXPECT_EQ(h.UDF, choice.UDF ? master.UDF : before.UDF);
    EXPECT_EQ(h.Group, choice.Groups ? master.Group : before.Group);
    EXPECT_EQ(h.AccessA, choice.AccessParameters ? master.AccessA : before.AccessA);
    EXPECT_EQ(h.AccessB, choice.AccessParameters ? master.AccessB : before.AccessB);
    EXPECT_EQ(h.APB, choice.APB ? master.APB : before.APB);
  }
}

// The target has a value in Group[2] before the copy, so the test fails if cloning skips the
// master's empty groups instead of clearing the target's.
TEST(Clone, EmptyGroupOfTheMasterIsCopiedAsEmpty) {
  THolderCloneFields master = SampleHolder(1);
  master.Group[2].reset();
  THolderCloneFields h = SampleHolder(2);
  CloneInto(h, master, {false, true, false, false});
  EXPECT_FALSE(h.Group[2].has_value());
}

// The refusals are names of texts, not the texts themselves. A master needs exactly one selected
// holder, so 0 and 2 give the same refusal, and cloning needs both a master and at least one
// selected holder.
TEST(Clone, Refusals) {
  EXPECT_EQ(CloneMasterRefusal(2, false), "sSetCloneMaster");
  EXPECT_EQ(CloneMasterRefusal(0, false), "sSetCloneMaster");
  EXPECT_EQ(CloneMasterRefusal(1, true), "sCannotMasterDeletedHolder");
  EXPECT_EQ(CloneMasterRefusal(1, false), std::nullopt);
  EXPECT_EQ(CloneRefusal(false, 3), "sNoCloneMaster");
  EXPECT_EQ(CloneRefusal(true, 0), "sNoHoldersSelected");
  EXPECT_EQ(CloneRefusal(true, 2), std::nullopt);
  // Every refusal name used by these rules, including the leap day message from CycleHoliday, has
  // to be among the application's text names. A misspelt name would otherwise pass the comparisons
  // above and have no text to show.
  for (const char* name : {"sSetCloneMaster", "sCannotMasterDeletedHolder", "sNoCloneMaster", "sNoHoldersSelected",
                           "sCannotEditDeletedHolder", "sNoAnnualLeapDay"})
  {
    const auto names = ApplicationTextNames();
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
}

// Deleting marks the row and sets its card to 0 but keeps the controller mask: 0x0013 has bits 0,
// 1 and 4 set and comes back unchanged. A row is greyed when the first flag is true or when the
// second is false.
TEST(SoftDelete, KeepsTheRowWithoutCardAndRefusesEdits) {
  const THolderDeletion d = SoftDeleteHolder(0x0013);
  EXPECT_TRUE(d.Delete);
  EXPECT_EQ(d.CardNumber, 0);
  EXPECT_EQ(d.Controllers, 0x0013);
  EXPECT_EQ(EditHolderRefusal(true), "sCannotEditDeletedHolder");
  EXPECT_EQ(EditHolderRefusal(false), std::nullopt);
  EXPECT_TRUE(HolderRowGreyed(true, true));
  EXPECT_TRUE(HolderRowGreyed(false, false));
  EXPECT_FALSE(HolderRowGreyed(false, true));
}

// Group numbers count from 1 while the arrays count from 0, so "Team" at index 3 is group 4. The
// menu leaves out unused groups, which makes an entry's position differ from its group number:
// group 4 sits at position 2, after "(No Grouping)" and "Site".
TEST(Grouping, MenuCarriesGroupNumbers) {
  const std::array<bool, 5> inUse{false, true, false, true, false};
  const std::array<std::string, 5> desc{"Dept", "Site", "Shift", "Team", "Car"};
  const auto names = GroupNameList(inUse, desc, "Unused");
  EXPECT_EQ(names, (std::array<std::string, 5>{"Unused", "Site", "Unused", "Team", "Unused"}));
  const auto entries = GroupingMenuEntries(inUse, names, "No Grouping");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].Caption, "(No Grouping)");
  EXPECT_EQ(entries[2].Caption, "Team");
  EXPECT_EQ(entries[2].Group, 4);
  EXPECT_EQ(HolderViewName(entries[2].Group), "SortGroup4");
  EXPECT_EQ(HolderViewName(0), "Normal");
  EXPECT_EQ(GroupingEntryForLastView(entries, 4), 2u);
  EXPECT_EQ(GroupingEntryForLastView(entries, 0), 0u);
  // A stored view of a group no longer in use checks nothing.
  EXPECT_EQ(GroupingEntryForLastView(entries, 3), std::nullopt);
  // There are five groups, so the valid numbers are 0 (no grouping) to 5. A number beyond them
  // throws instead of producing a view name that doesn't exist.
  EXPECT_THROW(HolderViewName(6), std::out_of_range);
}

// Both entries read "Team", so a lookup by caption would stop at the first one. The entry's group
// number has to decide both the view name and which entry is checked.
TEST(Grouping, TwoGroupsOfTheSameNameKeepTheirOwnViews) {
  const std::array<bool, 5> inUse{true, true, false, false, false};
  const auto names = GroupNameList(inUse, {"Team", "Team", "", "", ""}, "Unused");
  const auto entries = GroupingMenuEntries(inUse, names, "No Grouping");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].Caption, entries[2].Caption);
  EXPECT_EQ(HolderViewName(entries[2].Group), "SortGroup2");
  EXPECT_EQ(GroupingEntryForLastView(entries, 2), 2u);
}

// The number at the end of a field name counts from 1: "HolderViewUDF5" looks at udf[4]. A UDF or
// group name with no number, or with one out of range such as 9, is hidden, while a column of
// neither kind is shown whatever the flags say.
TEST(Grouping, ColumnsOfFieldsNotInUseHide) {
  const std::array<bool, 5> udf{true, false, false, false, true};
  const std::array<bool, 5> grp{false, true, false, false, false};
  struct TCase {
    const char* field;
    bool visible;
  };
  const TCase cases[] = {
      {"HolderViewUDF1", true},   {"HolderViewUDF2", false},   {"HolderViewUDF5", true},
      {"HolderViewGroup2", true}, {"HolderViewGroup1", false}, {"HolderViewFirstName", true},
      {"HolderViewUDF", false},   {"HolderViewGroup9", false},
  };
  for (const TCase& c : cases) EXPECT_EQ(HolderViewColumnVisible(c.field, udf, grp), c.visible) << c.field;
}

// A name made only of blanks counts as missing. Card numbers cover the unsigned 32-bit range, 0 to
// 4294967295, and blanks around the digits are ignored.
TEST(HolderEditor, NamesAndCardNumbers) {
  EXPECT_TRUE(HolderNamesComplete("Ann", "Lee"));
  EXPECT_FALSE(HolderNamesComplete("Ann", ""));
  EXPECT_FALSE(HolderNamesComplete("  ", "Lee"));
  struct TCase {
    const char* text;
    std::optional<int64_t> value;
  };
  const TCase cases[] = {
      {"0", 0},
      {"4294967295", 4294967295LL},
      {" 123 ", 123},
      {"4294967296", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"12a", std::nullopt},
      {"", std::nullopt},
      {"1e3", std::nullopt},
  };
  // The 20-digit case doesn't fit in 64 bits either, yet it must end in std::invalid_argument like
  // the other refusals. The std::out_of_range that the standard conversions throw on overflow
  // would fail here.
  for (const TCase& c : cases) {
    if (c.value)
      EXPECT_EQ(ParseCardNumber(c.text), *c.value) << c.text;
    else
      EXPECT_THROW(ParseCardNumber(c.text), std::invalid_argument) << c.text;
  }
}

// ---------------------------------------------------------------------------
// Transactions

TEST(TxnFilter, WhereTexts) {
  // With the filter off the clause is empty whatever the range kind. With it on, both ends are
  // inclusive, and rtPriorTo compares with :StartDate even though the date is then an upper limit,
  // so the caller has to fill that parameter.
  EXPECT_EQ(BuildTxnWhere(false, rtBetween), "");
  EXPECT_EQ(BuildTxnWhere(true, rtPriorTo), "WHERE (T.\"Datestamp\" <= :StartDate)");
  EXPECT_EQ(BuildTxnWhere(true, rtBetween), "WHERE (T.\"Datestamp\" BETWEEN :StartDate AND :EndDate)");
  EXPECT_EQ(BuildTxnWhere(true, rtSince), "WHERE (T.\"Datestamp\" >= :StartDate)");
  EXPECT_THROW(BuildTxnWhere(true, 3), std::out_of_range);
}

// Ranges 0 to 5 are today, yesterday, this week, last week, this month and last month, given as
// first and last day. Weeks run from Monday to Sunday: for Sunday 8 March 2009, this week starts
// on 2 March and last week is 23 February to 1 March.
TEST(TxnFilter, QuickRanges) {
  struct TCase {
    double today;
    int range;
    double start, end;
  };
  const double sun = Serial(2009, 3, 8);  // a Sunday
  const double wed = Serial(2009, 3, 4);
  const TCase cases[] = {
      {wed, 0, wed, wed},
      {Serial(2009, 3, 1), 1, Serial(2009, 2, 28), Serial(2009, 2, 28)},
      {sun, 2, Serial(2009, 3, 2), sun},
      {Serial(2009, 3, 2), 2, Serial(2009, 3, 2), sun},
      {sun, 3, Serial(2009, 2, 23), Serial(2009, 3, 1)},
      {wed, 4, Serial(2009, 3, 1), Serial(2009, 3, 31)},
      {Serial(2008, 2, 10), 4, Serial(2008, 2, 1), Serial(2008, 2, 29)},
      {Serial(2009, 1, 15), 5, Serial(2008, 12, 1), Serial(2008, 12, 31)},
      {Serial(2009, 3, 31), 5, Serial(2009, 2, 1), Serial(2009, 2, 28)},
      {wed + 0.75, 0, wed, wed},  // the time of day does not move the range
  };
  // Start and End are whole day numbers, which a double holds exactly, so plain equality is
  // enough. The ASSERT leaves the test before an empty result could be dereferenced.
  for (const TCase& c : cases) {
    const auto r = QuickRangeDates(c.range, c.today);
    ASSERT_TRUE(r) << c.range;
    EXPECT_EQ(r->Start, c.start) << c.range << " " << c.today;
    EXPECT_EQ(r->End, c.end) << c.range << " " << c.today;
  }
  // The custom range has no dates of its own and gives no value, so it must not be confused with a
  // number outside the list, which throws.
  EXPECT_EQ(QuickRangeDates(kQuickRangeCustom, wed), std::nullopt);
  EXPECT_THROW(QuickRangeDates(7, wed), std::out_of_range);
}

TEST(TxnFilter, CountAndDeniedCells) {
  EXPECT_EQ(TxnCountText(0), "0 transaction(s) in range");
  EXPECT_EQ(TxnCountText(12), "12 transaction(s) in range");
  EXPECT_TRUE(TxnCountAlarming(0));
  EXPECT_FALSE(TxnCountAlarming(1));
  EXPECT_TRUE(IsDeniedCellText("Access Denied Ann Lee"));
  EXPECT_FALSE(IsDeniedCellText("Access Accepted"));
}

// FilterDateTime drops the date's own time before adding the typed one: day + 0.3 with "00:00:00"
// gives the bare day. Seconds may be left out, so "12:00" is 0.5, but an empty edit mask, a
// trailing colon or a fourth part is refused.
TEST(TxnFilter, TimesThatDoNotExistAreRefused) {
  EXPECT_DOUBLE_EQ(FilterDateTime(Serial(2009, 3, 5) + 0.3, "00:00:00"), Serial(2009, 3, 5));
  EXPECT_DOUBLE_EQ(FilterDateTime(Serial(2009, 3, 5), "23:59:59"), Serial(2009, 3, 5) + 86399.0 / 86400);
  EXPECT_DOUBLE_EQ(ParseTimeOfDay("12:00"), 0.5);
  for (const char* bad : {"24:00:00", "12:60:00", "12:00:60", "", "ab:cd:ef", "1:2:3:4", "12:00:", "__:__:__",
                          "123:00:00"})
    EXPECT_THROW(ParseTimeOfDay(bad), std::invalid_argument) << bad;
}

// ---------------------------------------------------------------------------
// Controllers and access parameters

TEST(ControllerGrid, StateTextsAndLetters) {
  // States other than 0, 1 and 2 read as "Normal" instead of failing. The notification letters
  // keep the order F, L, A, D whichever are set, and a dash replaces an empty cell.
  EXPECT_EQ(DoorStateText(0), "Normal");
  EXPECT_EQ(DoorStateText(1), "Locked");
  EXPECT_EQ(DoorStateText(2), "Unlocked");
  EXPECT_EQ(DoorStateText(7), "Normal");
  EXPECT_EQ(DoorStateText(-1), "Normal");
  EXPECT_EQ(NotificationLetters(true, false, false, true), "FD");
  EXPECT_EQ(NotificationLetters(true, true, true, true), "FLAD");
  EXPECT_EQ(NotificationLetters(false, true, true, false), "LA");
  EXPECT_EQ(NotificationLetters(false, false, false, false), "-");
  // With 2 as the second argument all 17 columns are filled. With 1, columns 9 to 15 stay empty
  // while column 16 is still shown, so the test can't be reduced to a single limit.
  for (int col = 0; col <= 16; ++col) {
    EXPECT_TRUE(ControllerGridCellShown(col, 2)) << col;
    EXPECT_EQ(ControllerGridCellShown(col, 1), col < 9 || col == 16) << col;
  }
  EXPECT_FALSE(DoorStateChanges(1, 1));
  EXPECT_TRUE(DoorStateChanges(0, 1));
}

TEST(ControllerGrid, ConfigReportCaptions) {
  EXPECT_EQ(ConfigGroupCaption(1), "[1] General");
  EXPECT_EQ(ConfigGroupCaption(2), "[2] O/C Output Control");
  EXPECT_EQ(ConfigGroupCaption(3), "[3] Relay Timing");
  EXPECT_EQ(ConfigGroupCaption(4), "[4] Access Control");
  EXPECT_EQ(ConfigGroupCaption(5), "[5] Alarm Timing");
  EXPECT_EQ(ConfigGroupCaption(0), "");
  EXPECT_EQ(ConfigGroupCaption(6), "");
}

TEST(AccessParameters, EditableAndCopyTargets) {
  // Keys 1 to 8 can be edited; 0 and 9 on either side can't. A copy also may not target its own
  // source, so copying from 3 leaves the seven keys 1, 2 and 4 to 8.
  for (int key = 0; key <= 9; ++key) {
    EXPECT_EQ(IsEditableAccessParameter(key), key >= 1 && key <= 8) << key;
    EXPECT_EQ(IsCopyDestination(key, 3), key >= 1 && key <= 8 && key != 3) << key;
  }
}

// Days are scanned from index 0, Sunday, upwards, and the first fault wins: with Tuesday and
// Sunday both wrong, the answer is 0. Equal neighbouring times are in order, as 12:00 and 12:00 in
// the good day show, and the holiday entry is checked like a weekday.
TEST(AccessParameters, FirstFaultyDayIsCheckedSundayFirst) {
  const TBreakTimes good{Ms(8, 0), Ms(12, 0), Ms(12, 0), Ms(17, 0)};
  const TBreakTimes bad{Ms(8, 0), Ms(7, 0), kUnusedBreakTimeMs, kUnusedBreakTimeMs};
  std::array<TBreakTimes, kScheduleDays> week;
  week.fill(good);
  EXPECT_EQ(FirstDayOutOfOrder(week), std::nullopt);
  week[2] = bad;  // Tuesday
  EXPECT_EQ(FirstDayOutOfOrder(week), 2);
  week[0] = bad;  // Sunday too
  EXPECT_EQ(FirstDayOutOfOrder(week), 0);
  week.fill(good);
  week[kHolidayDay] = {Ms(9, 0), Ms(10, 0), Ms(11, 0), Ms(10, 59)};
  EXPECT_EQ(FirstDayOutOfOrder(week), kHolidayDay);
}

// An untouched mask and a blank edit both mean an unused time, whereas "00:00" is midnight and
// gives 0. Hours without minutes, as in "8", are refused.
TEST(AccessParameters, BreakTimeEdits) {
  EXPECT_EQ(ParseBreakTime("08:30"), Ms(8, 30));
  EXPECT_EQ(ParseBreakTime("--:--"), kUnusedBreakTimeMs);
  EXPECT_EQ(ParseBreakTime("  "), kUnusedBreakTimeMs);
  EXPECT_EQ(ParseBreakTime("00:00"), 0);
  for (const char* bad : {"25:00", "08:61", "8", "ab:cd", "08:3x"})
    EXPECT_THROW(ParseBreakTime(bad), std::invalid_argument) << bad;
}

// The action depends on whether anything was modified, then on the active flag now and before.
// Without a modification the result is CancelUnchanged for either active value tried. With one,
// only the change from active to inactive has to ask first.
TEST(ControllerEditor, OkActions) {
  using A = TControllerOk;
  struct TCase {
    bool modified, active, wasActive;
    A action;
  };
  const TCase cases[] = {
      {false, true, true, A::CancelUnchanged}, {false, false, true, A::CancelUnchanged},
      {true, true, true, A::ConfigOnly},       {true, true, false, A::Activated},
      {true, false, true, A::AskDeactivate},   {true, false, false, A::InactiveChanged},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(ControllerOkAction(c.modified, c.active, c.wasActive), c.action)
        << c.modified << c.active << c.wasActive;
}

// Each controller owns one bit, 1 << number, so controller 4 is 0x0010. Activation turns 0x0001
// into 0x0011 and deactivation takes that bit out again. The mask has 16 bits, hence controller 16
// is out of range.
TEST(ControllerEditor, ActivationMasks) {
  EXPECT_EQ(HolderMaskOnActivation(0x0001, 4, true), 0x0011);
  EXPECT_EQ(HolderMaskOnActivation(0x0011, 4, false), 0x0001);
  EXPECT_EQ(HolderMaskOnActivation(0x10011, 4, false), 0x0001);  // stray high bits go
  // Only the editable keys 1 to 8 receive the new bit, 0x0101 becoming 0x0111. Keys 0 and 9 come
  // back as 0, losing even the bits they were given.
  for (int key = 0; key <= 9; ++key) {
    const TControllerMask m = AccessParameterMaskOnActivation(key, 0x0101, 4, true);
    EXPECT_EQ(m, IsEditableAccessParameter(key) ? 0x0111 : 0) << key;
  }
  EXPECT_EQ(AccessParameterMaskOnActivation(5, 0x0111, 4, false), 0x0101);
  EXPECT_THROW(HolderMaskOnActivation(0, 16, true), std::out_of_range);
}

// The last argument is the answer to the confirmation. Yes keeps the edited controller 2 and
// clears the old master 7; no clears 2 and leaves 7. With no other master there is nothing to
// confirm, and even a no clears nothing, so one master remains.
TEST(ControllerEditor, OneTimeMasterRemains) {
  std::vector<TTimeMasterRow> rows;
  for (int d = 0; d < kControllerCount; ++d) rows.push_back({d, d == 7});
  rows[2].TimeMaster = true;  // controller 2 just made master by the editor
  EXPECT_TRUE(TimeMasterNeedsConfirmation(rows, 2));
  EXPECT_EQ(TimeMastersToClear(rows, 2, true), std::vector<int>{7});
  EXPECT_EQ(TimeMastersToClear(rows, 2, false), std::vector<int>{2});
  rows[7].TimeMaster = false;
  EXPECT_FALSE(TimeMasterNeedsConfirmation(rows, 2));
  EXPECT_TRUE(TimeMastersToClear(rows, 2, false).empty());
  // Several stale masters (a damaged table) all go.
  rows[5].TimeMaster = rows[9].TimeMaster = true;
  EXPECT_EQ(TimeMastersToClear(rows, 2, true), (std::vector<int>{5, 9}));
  EXPECT_TRUE(DoorBControlsEnabled(2));
  EXPECT_FALSE(DoorBControlsEnabled(1));
}

// ---------------------------------------------------------------------------
// Holidays

class TSetHolidays : public THolidayStore {
 public:
  // The day numbers present in the table, each at most once, open to the tests so that they can
  // fill and compare them directly.
  std::set<double> Rows;
  bool Contains(double d) override { return Rows.count(d) != 0; }
  // Adding a day twice throws, as a table with a unique key would. CycleHoliday therefore has to
  // look before it adds, or the exception fails the test.
  void Add(double d) override {
    if (!Rows.insert(d).second) throw std::runtime_error("key violation");
  }
  void Remove(double d) override { Rows.erase(d); }
  // Refuses a target that is already there, but doesn't check that the source exists. A move from
  // a missing row would leave a new row behind, which MissingRowsChangeNothing would notice in
  // Rows.
  void Move(double from, double to) override {
    if (Rows.count(to)) throw std::runtime_error("key violation");
    Rows.erase(from);
    Rows.insert(to);
  }
};

// The stored row goes from the date itself, to the same day and month in 1900 (the mark of an
// annual holiday), to nothing. The third click is given only the annual status, so the rule has to
// work out from the date whether the day returns to normal or weekend; 7 March 2009 is a Saturday.
TEST(Holidays, ThreeClicksBringADayBack) {
  struct TCase {
    double date;
    uint8_t initial;
  };
  const TCase cases[] = {{Serial(2009, 3, 4), kDayNormal}, {Serial(2009, 3, 7), kDayWeekend}};
  for (const TCase& c : cases) {
    TSetHolidays store;
    auto r = CycleHoliday(store, c.date, c.initial);
    EXPECT_EQ(r.Status, kDayHoliday);
    EXPECT_TRUE(r.Changed);
    EXPECT_EQ(store.Rows, std::set<double>{c.date});
    r = CycleHoliday(store, c.date, r.Status);
    EXPECT_EQ(r.Status, kDayAnnualHoliday);
    EXPECT_EQ(store.Rows, std::set<double>{Serial(1900, 3, c.initial == kDayWeekend ? 7 : 4)});
    r = CycleHoliday(store, c.date, r.Status);
    EXPECT_EQ(r.Status, c.initial);
    EXPECT_TRUE(store.Rows.empty());
  }
}

TEST(Holidays, AnnualClashRemovesTheOneOffRow) {
  TSetHolidays store;
  store.Rows = {Serial(1900, 12, 25), Serial(2009, 12, 25)};
  // The one-off row shows as a holiday over the annual one.
  const auto statuses = HolidayStatusesForYear(std::vector<double>(store.Rows.begin(), store.Rows.end()), 2009);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].second, kDayHoliday);
  // The annual row for 25 December is already stored, so moving the one-off row onto it would
  // throw a key violation. The one-off row has to be removed instead, which lets the annual one
  // show.
  const auto r = CycleHoliday(store, Serial(2009, 12, 25), kDayHoliday);
  EXPECT_EQ(r.Status, kDayAnnualHoliday);
  EXPECT_TRUE(r.Changed);
  EXPECT_EQ(store.Rows, std::set<double>{Serial(1900, 12, 25)});
}

// Annual rows are kept under 1900, which wasn't a leap year, so 29 February has no annual date.
// The second click leaves status and row as they were and returns a text name that explains why.
TEST(Holidays, LeapDayStaysOneOff) {
  TSetHolidays store;
  const double leap = Serial(2008, 2, 29);
  EXPECT_EQ(AnnualHolidayDate(leap), std::nullopt);
  EXPECT_EQ(CycleHoliday(store, leap, kDayNormal).Status, kDayHoliday);
  const auto r = CycleHoliday(store, leap, kDayHoliday);
  EXPECT_EQ(r.Status, kDayHoliday);
  EXPECT_FALSE(r.Changed);
  EXPECT_EQ(r.Message, "sNoAnnualLeapDay");
  EXPECT_EQ(store.Rows, std::set<double>{leap});
}

// Here the status passed in claims a holiday, but the store holds no row for it. The click must
// report no change and must not create a row; the status 3 is likewise left alone.
TEST(Holidays, MissingRowsChangeNothing) {
  TSetHolidays store;
  const double d = Serial(2009, 5, 5);
  EXPECT_FALSE(CycleHoliday(store, d, kDayHoliday).Changed);
  EXPECT_EQ(CycleHoliday(store, d, kDayHoliday).Status, kDayHoliday);
  EXPECT_FALSE(CycleHoliday(store, d, kDayAnnualHoliday).Changed);
  EXPECT_FALSE(CycleHoliday(store, d, 3).Changed);
  EXPECT_TRUE(store.Rows.empty());
}

// Random clicks against a model of what each day should be: the store never
// holds a duplicate, the shown status always matches what loading the table
// again gives, and no click throws.
TEST(Holidays, RandomClicksMatchAReload) {
  std::mt19937 rng(1109);
  TSetHolidays store;
  const int y = 2008;
  const double first = Serial(y, 1, 1);
  std::map<double, uint8_t> shown;
  // What a day shows when the table has no row for it. The day number is added back to 30 December
  // 1899 to find the weekday, the reverse of Serial.
  auto baseStatus = [&](double d) -> uint8_t {
    const std::chrono::weekday wd(std::chrono::sys_days(std::chrono::year(1899) / 12 / 30) +
                                  std::chrono::days(static_cast<int>(d)));
    return wd == std::chrono::Saturday || wd == std::chrono::Sunday ? kDayWeekend : kDayNormal;
  };
  auto reload = [&] {
    shown.clear();
    for (auto [d, s] : HolidayStatusesForYear(std::vector<double>(store.Rows.begin(), store.Rows.end()), y))
      shown[d] = s;
  };
  for (int i = 0; i < 2000; ++i) {
    // Days around the end of February, where the leap day sits.
    const double d = first + std::uniform_int_distribution<int>(55, 62)(rng);
    // The count test comes first because operator[] on a missing day would insert it with status 0
    // and hide the weekday or weekend status.
    const uint8_t before = shown.count(d) ? shown[d] : baseStatus(d);
    const auto r = CycleHoliday(store, d, before);
    reload();
    const uint8_t after = shown.count(d) ? shown[d] : baseStatus(d);
    // ASSERT stops at the first mismatch, since every later click builds on the stored rows of
    // this one.
    ASSERT_EQ(r.Status, after) << i;
  }
}

// For 2009 the two annual rows are moved into that year and joined by the one-off row of 4 July,
// in date order; the row for 2010 stays out. In 2030 only the annual ones remain. Going back stops
// at 1901, because 1900 is the year that holds the annual rows.
TEST(Holidays, AnnualRowsShowInEveryYear) {
  const std::vector<double> rows{Serial(1900, 1, 1), Serial(1900, 2, 28), Serial(2009, 7, 4), Serial(2010, 7, 5)};
  const auto s2009 = HolidayStatusesForYear(rows, 2009);
  ASSERT_EQ(s2009.size(), 3u);
  EXPECT_EQ(s2009[0], (std::pair<double, uint8_t>{Serial(2009, 1, 1), kDayAnnualHoliday}));
  EXPECT_EQ(s2009[2], (std::pair<double, uint8_t>{Serial(2009, 7, 4), kDayHoliday}));
  EXPECT_EQ(HolidayStatusesForYear(rows, 2030).size(), 2u);
  EXPECT_FALSE(CanShowPreviousYear(1901));
  EXPECT_TRUE(CanShowPreviousYear(1902));
}

// ---------------------------------------------------------------------------
// Users and settings

TEST(Users, LastAdministratorIsKept) {
  // The lock needs both an administrator's level and a count of 1. UserLevelLocked also compares
  // the two ids, so with a single administrator 4, user 5 stays free to edit.
  EXPECT_TRUE(IsLastAdministrator(kAccessLevelAdministrator, 1));
  EXPECT_FALSE(IsLastAdministrator(kAccessLevelAdministrator, 2));
  EXPECT_FALSE(IsLastAdministrator(kAccessLevelManager, 1));
  EXPECT_TRUE(UserLevelLocked(1, 4, 4));
  EXPECT_FALSE(UserLevelLocked(1, 4, 5));
  EXPECT_FALSE(UserLevelLocked(2, std::nullopt, 4));
}

// OK depends on the password and the retype being equal, which two empty boxes also satisfy.
// PasswordToStore checks this again and throws on a mismatch. With an empty password it returns
// the stored one it was given, so "tulip" survives an edit that leaves the boxes alone.
TEST(Users, PasswordRetype) {
  // A new account: OK at once; a typed password needs the same retype.
  TPasswordEntry fresh(false);
  EXPECT_TRUE(fresh.OkEnabled());
  EXPECT_EQ(fresh.PasswordToStore(""), "");
  fresh.SetPassword("s3cret");
  EXPECT_FALSE(fresh.OkEnabled());
  fresh.SetRetype("s3cre");
  EXPECT_FALSE(fresh.OkEnabled());
  EXPECT_THROW(fresh.PasswordToStore(""), std::invalid_argument);
  fresh.SetRetype("s3cret");
  EXPECT_TRUE(fresh.OkEnabled());
  EXPECT_EQ(fresh.PasswordToStore(""), "s3cret");

  // An existing account opens with empty boxes and keeps its password.
  TPasswordEntry existing(true);
  EXPECT_TRUE(existing.Password().empty());
  EXPECT_TRUE(existing.Retype().empty());
  EXPECT_TRUE(existing.OkEnabled());
  EXPECT_EQ(existing.PasswordToStore("tulip"), "tulip");
  existing.SetRetype("x");
  existing.SetPassword("new");  // changing the password clears the retype
  EXPECT_TRUE(existing.Retype().empty());
  EXPECT_FALSE(existing.OkEnabled());
  existing.SetPassword("");
  EXPECT_TRUE(existing.OkEnabled());

  // Both boxes match, so only the length can cause the refusal.
  TPasswordEntry tooLong(false);
  tooLong.SetPassword(std::string(21, 'p'));
  tooLong.SetRetype(std::string(21, 'p'));
  EXPECT_THROW(tooLong.PasswordToStore(""), std::invalid_argument);
}

// Rates below 1 are raised to 1, and the largest int must stay positive instead of wrapping round
// to a negative rate.
TEST(Settings, RateAndCounts) {
  EXPECT_EQ(StoredDownloadRate(240), 240);
  EXPECT_EQ(StoredDownloadRate(0), 1);
  EXPECT_EQ(StoredDownloadRate(-5), 1);
  EXPECT_GT(StoredDownloadRate(INT_MAX), 0);
  EXPECT_EQ(GroupItemCountText(3), "Contains 3 item(s)");
}

// ---------------------------------------------------------------------------
// Maintenance

TEST(Maintenance, TruncationAge) {
  // Negative ages become 0 and huge ones are capped at 3000000, even when the typed number doesn't
  // fit in 32 bits. An empty box gives no value, unlike text that isn't a whole number, which
  // throws. Thirty days before 31 March is 1 March.
  const double today = Serial(2009, 3, 31);
  EXPECT_EQ(ParseTruncationDays("30"), 30);
  EXPECT_EQ(ParseTruncationDays(""), std::nullopt);
  EXPECT_EQ(ParseTruncationDays("-5"), 0);
  EXPECT_EQ(ParseTruncationDays("99999999999"), 3000000);
  EXPECT_THROW(ParseTruncationDays("3.5"), std::invalid_argument);
  EXPECT_THROW(ParseTruncationDays("abc"), std::invalid_argument);
  EXPECT_EQ(TruncationBeforeDate(today, 30), Serial(2009, 3, 1));
  EXPECT_EQ(TruncationBeforeDate(today, -3), today);
  EXPECT_EQ(TruncationDaysFor(today, today - 7), 7);
  // The time of day must be dropped before the subtraction: the raw difference is 7.9 days, which
  // rounding would turn into 8.
  EXPECT_EQ(TruncationDaysFor(today + 0.9, today - 7), 7);
  EXPECT_EQ(TruncationDaysFor(today, today + 5), 0);  // a date ahead never gives a negative age
}

// The kind is looked for anywhere in the file name, in upper or lower case, so "site.zrkdb.old"
// still counts. Both slash and backslash end the folder part, whose name must not decide the kind.
TEST(Maintenance, FileKindsByFileName) {
  struct TCase {
    const char* path;
    const char* label;
  };
  const TCase cases[] = {
      {"/srv/backups/site.zrkdb.old", "Database Backup"},
      {"/srv/backups/DATA.ZRKBIN", "Binary Memory Dump"},
      {"C:\\Backups\\DATA - 1405 03 Mar 2009.ZRKDB", "Database Backup"},
      {"/srv/old.ZRKDB/readme.txt", ""},        // only the folder names the kind
      {"/srv/dumps.zrkbin/notes", ""},
      {"/srv/backups/plain.txt", ""},
  };
  for (const TCase& c : cases) EXPECT_EQ(BackupFileKindLabel(c.path), c.label) << c.path;
}

// "Restore now" restores what the label names, and nothing for a folder.
TEST(Maintenance, RestoreActionFollowsTheLabel) {
  struct TCase {
    const char* path;
    bool folder;
    TRestoreAction action;
  };
  const TCase cases[] = {
      {"/srv/backups/site.ZRKDB", false, TRestoreAction::DatabaseBackup},
      {"/srv/backups/site.zrkdb.old", false, TRestoreAction::DatabaseBackup},
      {"/srv/backups/DATA - 1405 03 Mar 2009.zrkbin", false, TRestoreAction::MemoryImage},
      {"/srv/backups/both.ZRKDB.ZRKBIN", false, TRestoreAction::DatabaseBackup},  // as labelled
      {"/srv/backups/old.ZRKDB", true, TRestoreAction::None},  // a folder, whatever its name
      {"/srv/old.ZRKDB/readme.txt", false, TRestoreAction::None},
      {"", false, TRestoreAction::None},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(RestoreActionFor(c.path, c.folder), c.action) << c.path;
    // For a file, the label is empty exactly when there is nothing to restore, so the page can't
    // name a kind and then do nothing. Folders are left out because their name may carry a kind
    // while the action stays None.
    if (!c.folder) {
      EXPECT_EQ(RestoreActionFor(c.path, false) == TRestoreAction::None, BackupFileKindLabel(c.path).empty()) << c.path;
    }
  }
}

TEST(Maintenance, SuggestedBackupNameAndPath) {
  // The time is written as hours and minutes without a separator. A fraction such as 845 / 1440
  // has no exact binary form and may fall just below 14:05, yet the name must say 1405. Seconds
  // are cut, not rounded: 23:59:30 stays 2359 and doesn't slip into the next year.
  EXPECT_EQ(SuggestedBackupName(Serial(2009, 3, 3) + (14 * 60 + 5) / 1440.0), "DATA - 1405 03 Mar 2009");
  EXPECT_EQ(SuggestedBackupName(Serial(2010, 12, 31) + (23 * 60 + 59) / 1440.0 + 30.0 / 86400),
            "DATA - 2359 31 Dec 2010");
  EXPECT_EQ(BackupArchivePath("/srv/backups", "DATA - 1405 03 Mar 2009"),
            "/srv/backups/DATA - 1405 03 Mar 2009.ZRKDB");
  EXPECT_EQ(BackupArchivePath("/srv/backups/", "x"), "/srv/backups/x.ZRKDB");
  // The name must remain a single file inside the chosen folder, so separators of both kinds,
  // "..", control characters and blank names are all refused.
  for (const char* bad : {"", "  ", "../etc/x", "a/b", "a\\b", "..", "bad\nname"})
    EXPECT_THROW(BackupArchivePath("/srv/backups", bad), std::invalid_argument) << bad;
  EXPECT_FALSE(BackupProgressFinished(99));
  EXPECT_TRUE(BackupProgressFinished(100));
}

// ---------------------------------------------------------------------------
// Edits that do not fit their column

TEST(ColumnEdits, RefuseWhatDoesNotFit) {
  // The limits come from the schema's column definitions: 50 characters fit in the first name and
  // 51 don't. "inf" needs its own refusal because the standard number parsers accept it, and
  // 3000000000 lies above the largest signed 32-bit value, 2147483647.
  const TTableDef& holders = SchemaTable(kTableHolders);
  const TTableDef& controllers = SchemaTable(kTableControllers);
  const TColumnDef& first = holders.Columns[holders.ColumnIndex(kColFirstName)];
  const TColumnDef& strike = controllers.Columns[controllers.ColumnIndex(kColDoorAStrikeTime)];
  const TColumnDef& leftOpen = controllers.Columns[controllers.ColumnIndex(kColDoorALeftOpen)];
  EXPECT_NO_THROW(CheckColumnText(first, std::string(50, 'a')));
  EXPECT_THROW(CheckColumnText(first, std::string(51, 'a')), std::invalid_argument);
  EXPECT_NO_THROW(CheckColumnText(strike, "2.5"));
  EXPECT_THROW(CheckColumnText(strike, "2,5x"), std::invalid_argument);
  EXPECT_THROW(CheckColumnText(strike, "inf"), std::invalid_argument);
  EXPECT_NO_THROW(CheckColumnText(leftOpen, "30"));
  EXPECT_THROW(CheckColumnText(leftOpen, "3000000000"), std::invalid_argument);
  EXPECT_THROW(CheckColumnText(leftOpen, "thirty"), std::invalid_argument);
  try {
    CheckColumnText(first, std::string(51, 'a'));
  } catch (const std::invalid_argument& e) {
    // The message has to name the field. This block would pass silently if nothing were thrown,
    // but the EXPECT_THROW with the same text above already covers that.
    EXPECT_NE(std::string(e.what()).find("First Name"), std::string::npos);
  }
}

// What the controller keeps in a byte (or in tenths of a second in a byte)
// is refused beyond it, with the field's caption and the range in the text:
// 99999 s would otherwise reach the controller as 5.4 s.
TEST(ColumnEdits, ControllerValuesStayWithinWhatTheControllerKeeps) {
  const TTableDef& controllers = SchemaTable(kTableControllers);
  // The return type is spelled out so that the lambda hands back a reference to the schema's
  // column; a plain auto would copy it.
  auto column = [&](const char* name) -> const TColumnDef& { return controllers.Column(name); };
  struct TCase {
    const char* column;
    const char* text;
    const char* refusal;  // a part of the message, or nullptr when accepted
  };
  // Strike times and delays are kept in tenths: 25.5 s is 255 and just fits, while 25.6 s would be
  // 256. For 99999 s the 999990 tenths would leave 54 in the low byte, the 5.4 s mentioned above.
  // Fields in whole seconds or minutes stop at 255.
  const TCase cases[] = {
      {kColDoorAStrikeTime, "25.5", nullptr},
      {kColDoorAStrikeTime, "0", nullptr},
      {kColDoorAStrikeTime, "25.6", "0 to 25.5 seconds"},
      {kColDoorBOpenDelay, "99999", "0 to 25.5 seconds"},
      {kColDoorAOpenDelay, "-0.1", "0 to 25.5 seconds"},
      {kColDoorALeftOpen, "255", nullptr},
      {kColDoorBAllowedOpen, "256", "0 to 255 seconds"},
      {kColReaderAAPBTime, "300", "0 to 255 minutes"},
      {kColOCTPulseTime, "-1", "0 to 255 seconds"},
      {kColDoorALeftOpen, "12ab", "'12ab' is not a whole number"},
      {kColDoorAStrikeTime, "1,5", "'1,5' is not a number"},
      {kColDoorALeftOpen, "", nullptr},  // no value: the column's own default stays
  };
  for (const TCase& c : cases) {
    if (!c.refusal) {
      EXPECT_NO_THROW(CheckColumnText(column(c.column), c.text, "Caption")) << c.column << " " << c.text;
      continue;
    }
    try {
      CheckColumnText(column(c.column), c.text, "Relay strike time (door A)");
      // Reached only if the bad value was accepted; without it a missing exception would let the
      // case pass.
      ADD_FAILURE() << c.column << " " << c.text << " accepted";
    } catch (const std::invalid_argument& e) {
      const std::string m = e.what();
      // rfind with position 0 matches only at the start, so the caption must open the message, not
      // merely appear in it.
      EXPECT_EQ(m.rfind("Relay strike time (door A): ", 0), 0u) << m;
      EXPECT_NE(m.find(c.refusal), std::string::npos) << m;
    }
  }
  // Without a caption the column's own name is the field.
  try {
    CheckColumnText(column(kColDoorBLeftOpen), "1000");
    ADD_FAILURE() << "1000 accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Door B Left Open: ", 0), 0u) << e.what();
  }
  // A text column has no number range, so the optional is empty and must be tested before it is
  // dereferenced.
  EXPECT_FALSE(ColumnValueRange(kColFirstName));
  EXPECT_EQ(ValueRangeText(*ColumnValueRange(kColDoorAStrikeTime)), "0 to 25.5 seconds");
}

// The holder's card: required, never 0 (a deleted holder's mark), and not
// the card of another active holder; the holder's own card and those of
// inactive or deleted holders do not count.
TEST(HolderCard, RequiredNonZeroAndNotAnotherActiveHoldersCard) {
  const std::vector<THolderCard> others = {
      {0, 100, true, false},   // active
      {1, 200, false, false},  // inactive
      {2, 0, true, true},      // deleted
      {3, 300, true, false},   // the holder being edited
  };
  struct TCase {
    const char* text;
    std::optional<int64_t> card;
    const char* refusal;
  };
  // The edited holder is in slot 3, so its own card 300 is accepted, as is 200 from an inactive
  // holder, while 100 is refused with the slot that has it. ParseCardNumber accepts 0, but here it
  // is refused, and an empty box gets its own message instead of the one for bad digits.
  const TCase cases[] = {
      {"300", 300, nullptr},       {" 42 ", 42, nullptr},       {"200", 200, nullptr},
      {"4294967295", 4294967295LL, nullptr},
      {"", std::nullopt, "needs a card number"},
      {"  ", std::nullopt, "needs a card number"},
      {"0", std::nullopt, "0 marks a deleted holder"},
      {"100", std::nullopt, "active holder in slot 0"},
      {"4294967296", std::nullopt, "out of range"},
      {"12ab", std::nullopt, "'12ab' is not a whole number"},
  };
  for (const TCase& c : cases) {
    if (c.card) {
      EXPECT_EQ(CheckHolderCardNumber(c.text, 3, others), *c.card) << c.text;
      continue;
    }
    try {
      CheckHolderCardNumber(c.text, 3, others);
      ADD_FAILURE() << "'" << c.text << "' accepted";
    } catch (const std::invalid_argument& e) {
      const std::string m = e.what();
      EXPECT_EQ(m.rfind("Card Number: ", 0), 0u) << m;
      EXPECT_NE(m.find(c.refusal), std::string::npos) << m;
    }
  }
}

}  // namespace
