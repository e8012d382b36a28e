/*
 * Checks how pending updates are recorded for the sixteen controllers, both as a mask on a row,
 * where bit n stands for controller n, and as flags on a controller's own row. The mask tests go
 * from single-bit operations to the rules built on them, such as what is due and when a deleted
 * holder may go, and end with random operations compared against a bitset. The flag tests build a
 * row with Row, apply one rule and compare the result with Same. The halves meet where editing a
 * controller row returns a TMaskChange that is then applied to the holders' masks.
 */
#include "app/data/PendingUpdates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/data/Schema.h"

namespace {

// ---------------------------------------------------------------------------
// Masks

TEST(ControllerMask, SetTestAndClearEveryBit) {
  // Starting values: empty, full, every other bit, and values with bits above
  // 15 or the sign bit that a damaged row might hold.
  const TControllerMask starts[] = {0, 0xFFFF, 0x5555, 0xAAAA, 0x10000, 0x7FFF0000, -1};
  for (TControllerMask start : starts) {
    for (int n = 0; n < 16; ++n) {
      SCOPED_TRACE("start " + std::to_string(start) + ", bit " + std::to_string(n));
      const TControllerMask bit = TControllerMask(1) << n;
      EXPECT_EQ(ControllerBit(n), bit);
      // Bits above 15 must not count: 0x10000 reads as no controller at all, while -1 reads as all
      // sixteen.
      EXPECT_EQ(MaskHasController(start, n), (start & bit) != 0);

      TControllerMask set = MaskWithController(start, n);
      EXPECT_TRUE(MaskHasController(set, n));
      // Setting leaves stray high bits alone, whereas clearing strips them as well: from 0x10000,
      // setting bit 0 gives 0x10001 and clearing it gives 0.
      EXPECT_EQ(set & ~bit, start & ~bit) << "setting touches only its own bit";

      TControllerMask cleared = MaskWithoutController(start, n);
      EXPECT_FALSE(MaskHasController(cleared, n));
      EXPECT_EQ(cleared, start & 0xFFFF & ~bit) << "clearing keeps bits 0 to 15 and drops the rest";
      // Starting from -1, clearing bit 15 gives 0x7FFF; the sign bit goes with the other high
      // bits, so the result cannot be negative.
      EXPECT_GE(cleared, 0);
    }
  }
}

// The range has to be checked before the shift: shifting a 32-bit value by -1 or 32 is undefined,
// and shifting by 31 would reach the sign bit.
TEST(ControllerMask, AddressesOutsideTheLineAreRefused) {
  for (int n : {-1, 16, 31, 32, 1000}) {
    EXPECT_THROW(ControllerBit(n), std::out_of_range) << n;
    EXPECT_THROW(MaskWithController(0, n), std::out_of_range) << n;
    EXPECT_THROW(MaskWithoutController(0xFFFF, n), std::out_of_range) << n;
    // A mask of -1 has its bits set everywhere, so a bad address could otherwise read as pending;
    // even a plain test must refuse it.
    EXPECT_THROW(MaskHasController(-1, n), std::out_of_range) << n;
  }
}

// The bit comes from a row's device ID and not from its place in the vector, so the table may be
// unsorted or lack rows.
TEST(ControllerMask, ActiveMaskFollowsTheDeviceIDs) {
  // IDs equal indexes in the rows built here, which is what lets r[id] find a controller directly.
  auto rows = [](std::initializer_list<int> active) {
    std::vector<TControllerActivity> r;
    for (int id = 0; id < 16; ++id) r.push_back({id, false});
    for (int id : active) r[id].Active = true;
    return r;
  };
  struct TCase {
    std::vector<TControllerActivity> rows;
    TControllerMask mask;
  };
  std::vector<TControllerActivity> all = rows({});
  for (TControllerActivity& r : all) r.Active = true;
  // Without row 3, controller 5 sits at index 4: counting positions would give 0x11, while the IDs
  // give 0x21.
  std::vector<TControllerActivity> missingRow = rows({0, 5});
  missingRow.erase(missingRow.begin() + 3);  // a table without controller 3
  // Reversed, IDs 15 and 1 sit at indexes 0 and 14. Positions would give 0x4001, the IDs give
  // 0x8002.
  std::vector<TControllerActivity> reversed = rows({1, 15});
  std::reverse(reversed.begin(), reversed.end());
  // IDs 16 and -1 are skipped here instead of raising the exception ControllerBit throws, so a bad
  // row does not cost the good ones: ID 4 still yields 0x10.
  const TCase cases[] = {
      {rows({0, 2}), 5},
      {rows({0, 3}), 9},
      {rows({}), 0},
      {all, 0xFFFF},
      {rows({15}), 0x8000},
      {missingRow, 0x21},
      {reversed, 0x8002},
      {{{16, true}, {-1, true}, {4, true}}, 0x10},  // addresses no controller has
      {{}, 0},
  };
  for (const TCase& c : cases) EXPECT_EQ(ActiveControllerMask(c.rows), c.mask);
}

// A row is due when its mask and the active mask share a bit: 4 & 0x0B is 0, so nothing is due,
// but 4 & 0x0F is 4.
TEST(ControllerMask, DueOnlyForActiveControllers) {
  struct TCase {
    TControllerMask mask, active;
    bool due;
  };
  const TCase cases[] = {
      {4, 0x0B, false},      // controller 2 pending but inactive
      {4, 0x0F, true},       // now active
      {0, 0xFFFF, false},
      {0x10000, 0xFFFF, false},  // only a meaningless high bit
      {-1, 0x8000, true},
      {0x8000, 0x7FFF, false},
  };
  for (const TCase& c : cases) EXPECT_EQ(MaskDueForActive(c.mask, c.active), c.due) << c.mask << " " << c.active;
}

// Mask 9 holds controllers 0 and 3. The last argument stands for a full update, which sends the
// row even when its mask is empty.
TEST(ControllerMask, FrameBuildersSendPendingRowsOrEverythingOnAFullUpdate) {
  EXPECT_TRUE(RowDueForController(9, 3, false));
  EXPECT_FALSE(RowDueForController(9, 2, false));
  EXPECT_TRUE(RowDueForController(0, 2, true));
}

// Card number 0 marks the deleted holder. Its row has to stay while an active controller still has
// its bit set, but an inactive controller does not hold it back, or the row could linger for as
// long as that controller is off.
TEST(ControllerMask, DeletedHoldersLeaveOnceNoActiveControllerNeedsThem) {
  struct TCase {
    int64_t card;
    TControllerMask mask, active;
    bool purge;
  };
  const TCase cases[] = {
      {0, 0, 0x0F, true},
      {0, 4, 0x0B, true},    // only an inactive controller still pending
      {0, 4, 0x0F, false},
      {1234, 0, 0x0F, false},  // a live holder stays whatever its mask
      {0, 0x10000, 0xFFFF, true},
  };
  for (const TCase& c : cases) EXPECT_EQ(HolderIsPurgeable(c.card, c.mask, c.active), c.purge) << c.card << " " << c.mask;
}

// The mask starts as the active set, 0x0009, and loses one bit for each controller that accepts
// the holder: 9, then 1, then 0, which leaves nothing pending.
TEST(ControllerMask, ChangedHolderGoesBackToZeroBitByBit) {
  std::vector<TControllerActivity> site;
  for (int id = 0; id < 16; ++id) site.push_back({id, id == 0 || id == 3});
  TControllerMask mask = ActiveControllerMask(site);  // the editor stores the active mask
  EXPECT_EQ(mask, 9);
  mask = MaskWithoutController(mask, 3);  // controller 3 accepted the holder
  EXPECT_EQ(mask, 1);
  mask = MaskWithoutController(mask, 0);
  EXPECT_EQ(mask, 0);
}

// Keys 0 and 9 are the fixed parameters. They are not uploadable, so adding or removing a
// controller forces their mask to 0 whatever it held before.
TEST(ControllerMask, FixedAccessParametersKeepAnEmptyMask) {
  for (int key = 0; key < 10; ++key) {
    const bool uploadable = key >= 1 && key <= 8;
    EXPECT_EQ(IsUploadableAccessParameter(key), uploadable) << key;
    EXPECT_EQ(AccessParameterMask(key, 0xFFFF), uploadable ? 0xFFFF : 0) << key;
    // Activating controller 4: bit 4 joins parameters 1 to 8, 0 and 9 go to 0.
    EXPECT_EQ(ApplyAccessParameterMaskChange(key, 0x21, 4, TMaskChange::AddController), uploadable ? 0x31 : 0);
    EXPECT_EQ(ApplyAccessParameterMaskChange(key, 0x31, 4, TMaskChange::RemoveController), uploadable ? 0x21 : 0);
    // Without a change the mask passes through as it is, even for keys 0 and 9, so this path does
    // not reset them.
    EXPECT_EQ(ApplyAccessParameterMaskChange(key, 0x31, 4, TMaskChange::None), 0x31);
  }
  EXPECT_FALSE(IsUploadableAccessParameter(-1));
  EXPECT_FALSE(IsUploadableAccessParameter(10));
}

TEST(ControllerMask, FullUpdateMarksTheChosenControllers) {
  // The first argument chooses between the active mask and the single controller given last: with
  // false, 0x0009 is ignored and controller 5 gives 0x20. An active mask of -1 is cut down to
  // 0xFFFF.
  EXPECT_EQ(FullUpdateMask(true, 0x0009, 5), 0x0009);
  EXPECT_EQ(FullUpdateMask(true, -1, 5), 0xFFFF);
  EXPECT_EQ(FullUpdateMask(false, 0x0009, 5), 0x0020);
  EXPECT_THROW(FullUpdateMask(false, 0, 16), std::out_of_range);
}

// Random operations on a mask against a set of controller numbers.
TEST(ControllerMask, RandomOperationsMatchASetOfControllers) {
  // The fixed seed gives the same sequence in each run, so a failing round can be repeated.
  std::mt19937 rng(1);
  for (int round = 0; round < 200; ++round) {
    TControllerMask mask = 0;
    std::bitset<16> model;
    std::bitset<16> active(rng() & 0xFFFF);
    TControllerMask activeMask = static_cast<TControllerMask>(active.to_ulong());
    for (int step = 0; step < 40; ++step) {
      int n = static_cast<int>(rng() % 16);
      // Cases 0 and 2 change the model alike because AddController must do the same as
      // MaskWithController. Case 3 replaces the whole mask, which also drops bits of inactive
      // controllers.
      switch (rng() % 4) {
        case 0: mask = MaskWithController(mask, n); model.set(n); break;
        case 1: mask = MaskWithoutController(mask, n); model.reset(n); break;
        case 2: mask = ApplyMaskChange(mask, n, TMaskChange::AddController); model.set(n); break;
        case 3: mask = activeMask; model = active; break;  // an editor's change
      }
      // The first mismatch ends the test, since mask and model would go on differing in later
      // steps.
      ASSERT_EQ(mask, static_cast<TControllerMask>(model.to_ulong()));
      ASSERT_EQ(MaskDueForActive(mask, activeMask), (model & active).any());
      // For a deleted holder, purgeable is the exact opposite of due: one shared bit is enough to
      // keep the row.
      ASSERT_EQ(HolderIsPurgeable(0, mask, activeMask), (model & active).none());
      for (int c = 0; c < 16; ++c) ASSERT_EQ(MaskHasController(mask, c), model.test(c));
    }
  }
}

// ---------------------------------------------------------------------------
// Controller flags

TEST(ControllerFlags, EachFlagHasItsColumn) {
  EXPECT_STREQ(PendingFlagColumn(TPendingFlag::Config), "Cfg Required");
  EXPECT_STREQ(PendingFlagColumn(TPendingFlag::Holidays), "Holidays Required");
  EXPECT_STREQ(PendingFlagColumn(TPendingFlag::DateTime), "DateTime Required");
  EXPECT_STREQ(PendingFlagColumn(TPendingFlag::DeleteHolders), "Delete Holders");
  // The column lookup throws for an unknown name, so this also fails if the schema and the flag
  // names drift apart.
  for (const char* column : {PendingFlagColumn(TPendingFlag::Config), PendingFlagColumn(TPendingFlag::DeleteHolders)})
    EXPECT_EQ(SchemaTable(kTableControllers).Column(column).Type, TColumnType::Boolean);
}

// A new flag has to be added here too, or the loops over the flags pass it by.
constexpr TPendingFlag kFlags[] = {TPendingFlag::Config, TPendingFlag::Holidays, TPendingFlag::DateTime,
                                   TPendingFlag::DeleteHolders};

// Five bools in a row are easy to swap without the compiler noticing. The tables below rely on
// this order: active, configuration, holidays, date and time, delete holders.
TControllerPending Row(bool active, bool cfg, bool holidays, bool dateTime, bool deleteHolders) {
  TControllerPending r;
  r.Active = active;
  r.CfgRequired = cfg;
  r.HolidaysRequired = holidays;
  r.DateTimeRequired = dateTime;
  r.DeleteHolders = deleteHolders;
  return r;
}

// A field left out of this comparison could change without failing the table tests, so a new flag
// belongs here as well.
bool Same(const TControllerPending& a, const TControllerPending& b) {
  return a.Active == b.Active && a.CfgRequired == b.CfgRequired && a.HolidaysRequired == b.HolidaysRequired &&
         a.DateTimeRequired == b.DateTimeRequired && a.DeleteHolders == b.DeleteHolders;
}

TEST(ControllerFlags, GetSetAndDueWorkFlagByFlag) {
  for (TPendingFlag flag : kFlags) {
    TControllerPending r;
    r.Set(flag, true);
    // Besides showing that flags do not overlap, this needs a new row to start with its flags
    // clear.
    for (TPendingFlag other : kFlags) EXPECT_EQ(r.Get(other), other == flag);
    EXPECT_FALSE(r.Due(flag)) << "an inactive controller has nothing due";
    r.Active = true;
    EXPECT_TRUE(r.Due(flag));
    // Acceptance takes back the one flag and must leave Active alone, or the controller's other
    // work would stop being due.
    MarkAccepted(r, flag);
    EXPECT_FALSE(r.Get(flag));
    EXPECT_TRUE(r.Active);
  }
}

// The outcome depends on Active before and after the edit. Staying active requests the
// configuration and keeps the other flags; becoming active raises all four; going inactive clears
// all four; staying inactive changes nothing. Only the two switches ask for a change to the masks.
TEST(ControllerFlags, ControllerEditorRules) {
  struct TCase {
    const char* what;
    TControllerPending before;  // the row as the editor leaves it, "Active" as chosen
    bool wasActive;
    TControllerPending after;
    TMaskChange change;
  };
  const TCase cases[] = {
      {"active, name changed", Row(true, false, false, false, false), true, Row(true, true, false, false, false),
       TMaskChange::None},
      {"active, other flags kept", Row(true, false, true, false, true), true, Row(true, true, true, false, true),
       TMaskChange::None},
      {"became active", Row(true, false, false, false, false), false, Row(true, true, true, true, true),
       TMaskChange::AddController},
      {"made inactive", Row(false, true, true, true, true), true, Row(false, false, false, false, false),
       TMaskChange::RemoveController},
      {"stays inactive", Row(false, false, true, false, false), false, Row(false, false, true, false, false),
       TMaskChange::None},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The edit changes the row in place, so it works on a copy of the constant case.
    TControllerPending row = c.before;
    EXPECT_EQ(ApplyControllerEdit(row, c.wasActive), c.change);
    EXPECT_TRUE(Same(row, c.after));
  }
}

// Carries the result of a row edit over to the holders. Activation adds bit 4, so 1 becomes 0x11,
// while 0x10 and 0xFFFF already have it and stay.
TEST(ControllerFlags, ActivatingControllerFourMarksEveryHolder) {
  TControllerPending row = Row(true, false, false, false, false);
  TMaskChange change = ApplyControllerEdit(row, false);
  const TControllerMask holders[] = {0, 1, 0x10, 0xFFFF};
  const TControllerMask expected[] = {0x10, 0x11, 0x10, 0xFFFF};
  for (size_t i = 0; i < std::size(holders); ++i) EXPECT_EQ(ApplyMaskChange(holders[i], 4, change), expected[i]);
  TControllerPending off = Row(false, true, true, true, true);
  change = ApplyControllerEdit(off, true);
  // Removal starts from the masks after activation and keeps no memory of earlier ones: the third
  // holder began at 0x10 and ends at 0.
  const TControllerMask back[] = {0, 1, 0, 0xFFEF};
  for (size_t i = 0; i < std::size(holders); ++i) EXPECT_EQ(ApplyMaskChange(expected[i], 4, change), back[i]);
}

TEST(ControllerFlags, MarkingRulesFollowActive) {
  struct TCase {
    const char* what;
    void (*mark)(TControllerPending&);
    TControllerPending before, after;
  };
  // A door state change requests the configuration even for an inactive controller. Holidays and
  // date and time set their own flag to match Active. A full update does so for configuration,
  // holidays and deletion but leaves date and time as it was. A downloaded configuration clears
  // its flag and makes the controller active.
  const TCase cases[] = {
      {"door state, inactive", MarkDoorStateChanged, Row(false, false, false, false, false),
       Row(false, true, false, false, false)},
      {"holidays, active", MarkHolidaysPending, Row(true, false, false, false, false),
       Row(true, false, true, false, false)},
      {"holidays, inactive clears", MarkHolidaysPending, Row(false, false, true, false, false),
       Row(false, false, false, false, false)},
      {"date and time, active", MarkDateTimePending, Row(true, false, false, false, false),
       Row(true, false, false, true, false)},
      {"date and time, inactive clears", MarkDateTimePending, Row(false, true, true, true, true),
       Row(false, true, true, false, true)},
      {"full update, active", MarkForFullUpdate, Row(true, false, false, false, false),
       Row(true, true, true, false, true)},
      {"full update, inactive", MarkForFullUpdate, Row(false, true, true, true, true),
       Row(false, false, false, true, false)},
      {"configuration downloaded", MarkConfigDownloaded, Row(false, true, true, false, false),
       Row(true, false, true, false, false)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TControllerPending row = c.before;
    c.mark(row);
    EXPECT_TRUE(Same(row, c.after));
  }
}

}  // namespace
