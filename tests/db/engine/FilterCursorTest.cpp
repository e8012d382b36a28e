// Cursor filters: expression and callback filters, several at once, their
// order, limits and errors, counts and bitmaps, and keeping them in step
// with inserts, changes and deletes.
#include <random>

#include "db/base/EngineErrors.h"
#include "tests/db/engine/FilterTestSupport.h"

namespace {

// Checks filters on a cursor against a plain model of the same rows. SetUp fills a 40-row table
// through the cursor c, and the tests add filters, switch them on and off, and compare what
// Visible reads with what Expected picks out by a C++ condition. A new filter is inactive until
// ActivateFilter is called, and the pointer AddFilter returns is the handle for the later calls.
// Tests that write go through Append, Change and Delete, so that the model behind Expected follows
// the table.
class FilterCursorTest : public TFilterFixture {
 protected:
  void SetUp() override {
    TFilterFixture::SetUp();
    CreateItems("Items");
    c = &Open("Items");
    const char* names[] = {"Adams", "Baker", "Carter", "Dunn", "Evans"};
    for (int i = 1; i <= 40; ++i) {
      TItem item;
      item.Id = i;
      // Name stays null at 7, 14, 21, 28 and 35 and Amount at 9, 18, 27 and 36, so conditions meet
      // nulls in both fields but never in the same row.
      if (i % 7) item.Name = names[i % 5];
      // 37 shares no factor with 100, so the amounts are all different: rows 1, 2 and 3 get 37, 74
      // and 11.
      if (i % 9) item.Amount = (i * 37) % 100;
      Append(*c, item);
    }
  }
  TFilter* Text(const char* text, bool afterOthers = false) {
    return c->AddFilter(nullptr, text, nullptr, false, nullptr, afterOthers, true, true, false, false);
  }
  TDataCursor* c = nullptr;
};

bool AmountAbove(void* data, TDataCursor&, const uint8_t* buffer, uint32_t) {
  // The first argument given to AddFilter arrives here as data, so the caller's int32_t must
  // outlive the filter's use.
  const int32_t limit = *static_cast<int32_t*>(data);
  // Amount is the third field: after Id (5 bytes) and Name (22 bytes).
  const uint8_t* at = buffer + RecordSlot::FirstField + 5 + 22;
  // The field starts with a byte that is zero for null, and the value follows at offset 1. That
  // address need not be aligned for an int32_t, hence the memcpy.
  int32_t v;
  std::memcpy(&v, at + 1, 4);
  return at[0] && v > limit;
}

TEST_F(FilterCursorTest, AnExpressionFilterTakesEffectWhenActivated) {
  TFilter* f = Text("Amount > 50");
  EXPECT_FALSE(c->Filtered());
  EXPECT_FALSE(f->Active);
  c->ActivateFilter(f);
  EXPECT_TRUE(c->Filtered());
  auto expected = Expected([](const TItem& i) { return i.Amount && *i.Amount > 50; });
  EXPECT_EQ(expected, Visible(*c));
  EXPECT_EQ(expected.size(), c->FilteredRecordCount());
  // Deactivating the only filter of a cursor in index order: unfiltered,
  // its bitmaps emptied.
  c->DeactivateFilter(f);
  EXPECT_FALSE(c->Filtered());
  EXPECT_EQ(0, c->ResultBitmap()->RecordCount());
  c->DropFilter(f);
  EXPECT_EQ(0u, c->FilterCount());
}

TEST_F(FilterCursorTest, CallbackAndExpressionFiltersCombine) {
  int32_t limit = 30;
  // Added first but with afterOthers set, so the name filter added next goes in front of it.
  TFilter* cb = c->AddFilter(&limit, nullptr, nullptr, false, &AmountAbove, true, true, true, false, false);
  TFilter* name = Text("Name <> 'Baker'");
  EXPECT_TRUE(cb->IsCallback);
  EXPECT_EQ(FilterLevel::Scan, cb->OptimizeLevel);
  // A null handle means all the filters of the cursor, here and in DeactivateFilter and
  // DropFilter.
  c->ActivateFilter(nullptr);
  // An empty optional differs from any string, so rows without a name pass, as they do in the
  // engine: row 7 has no name and Amount 59 and is expected.
  auto both = Expected([](const TItem& i) { return i.Amount && *i.Amount > 30 && i.Name != "Baker"; });
  EXPECT_EQ(both, Visible(*c));
  EXPECT_EQ(both.size(), c->FilteredRecordCount());
  c->DeactivateFilter(name);
  EXPECT_EQ(Expected([](const TItem& i) { return i.Amount && *i.Amount > 30; }), Visible(*c));
  c->DeactivateFilter(nullptr);
  c->ActivateFilter(name);
  // "<>" lets null names through, as the evaluator does.
  EXPECT_EQ(Expected([](const TItem& i) { return i.Name != "Baker"; }), Visible(*c));
}

TEST_F(FilterCursorTest, FiltersAfterOthersComeLastAndSeeOnlyWhatTheOthersLetThrough) {
  struct TSeen {
    std::set<uint32_t> records;
    static bool Note(void* data, TDataCursor&, const uint8_t*, uint32_t r) {
      // A set, because the callback may be asked about the same record more than once.
      static_cast<TSeen*>(data)->records.insert(r);
      return true;
    }
  } seen;
  TFilter* r1 = c->AddFilter(&seen, nullptr, nullptr, false, &TSeen::Note, true, false, false, false, false);
  TFilter* r2 = Text("Id > 0", true);
  TFilter* plain = Text("Amount < 20");
  ASSERT_EQ(3u, c->FilterCount());
  // The plain filter was added last yet stands first; the two marked afterOthers keep the order
  // they were added in.
  EXPECT_EQ(plain, c->FilterAt(0));
  EXPECT_EQ(r1, c->FilterAt(1));
  EXPECT_EQ(r2, c->FilterAt(2));
  c->ActivateFilter(nullptr);
  auto passing = Expected([](const TItem& i) { return i.Amount && *i.Amount < 20; });
  // Compared before Visible reads anything, so these records were shown to the callback during
  // activation alone.
  EXPECT_EQ(passing.size(), seen.records.size());
  // Record r is items[r - 1] only because SetUp appended to an empty table and nothing has been
  // deleted since.
  for (uint32_t r : seen.records) EXPECT_TRUE(items[r - 1].Amount && *items[r - 1].Amount < 20) << r;
  EXPECT_EQ(passing, Visible(*c));
}

TEST_F(FilterCursorTest, TheSixtyFifthFilterIsRefusedUntilOneIsDropped) {
  std::vector<TFilter*> added;
  for (int i = 0; i < 64; ++i) added.push_back(Text("Id > 0"));
  TRaised r = RaisedBy([&] { Text("Id > 0"); });
  EXPECT_EQ(ZEFTAR_INTERNALLIMIT, r.Code);
  EXPECT_EQ("ZEFTAR Engine Error # 9482 Too many filters defined for the table 'Items'", r.Text);
  EXPECT_EQ(64u, c->FilterCount());
  // Taking one from the middle of the list frees a place just as well, and the next add brings the
  // count back to 64.
  c->DropFilter(added[10]);
  EXPECT_NO_THROW(Text("Id > 0"));
  c->DropFilter(nullptr);
  EXPECT_EQ(0u, c->FilterCount());
}

TEST_F(FilterCursorTest, FilterErrorsCarryTheirCodesAndTexts) {
  struct TCase {
    std::function<void()> Call;
    uint16_t Code;
    // Null where only the code is compared.
    const char* Text;
  };
  // The one valid filter here. It is never activated, which is why replacing its expression below
  // is refused.
  TFilter* inactive = Text("Id > 1");
  // Built directly and not through AddFilter, so the cursor does not have it in its list even
  // though it was made for that cursor.
  TFilter stranger(*c, nullptr, false, false, false, false, nullptr, &AmountAbove);
  const TCase cases[] = {
      {[&] { c->AddFilter(nullptr, nullptr, nullptr, false, nullptr, false, true, true, false, false); },
       ZEFTAR_INVALIDFILTER, "ZEFTAR Engine Error # 10051 Filter error for the table 'Items' - filter expression is invalid"},
      {[&] { Text(""); }, ZEFTAR_INVALIDFILTER,
       "ZEFTAR Engine Error # 10051 Filter error for the table 'Items' - filter expression is empty"},
      {[&] { Text("Amount + 1"); }, ZEFTAR_INVALIDFILTER,
       "ZEFTAR Engine Error # 10051 Filter error for the table 'Items' - filter expression must be a boolean expression"},
      {[&] { Text("Amount = ?"); }, ZEFTAR_INVALIDFILTER,
       "ZEFTAR Engine Error # 10051 Filter error for the table 'Items' - Parameters are not allowed in filter expression"},
      {[&] { c->ActivateFilter(&stranger); }, ZEFTAR_NOSUCHFILTER,
       "ZEFTAR Engine Error # 10050 Invalid filter handle specified for the table 'Items'"},
      {[&] { c->DeactivateFilter(&stranger); }, ZEFTAR_NOSUCHFILTER, nullptr},
      {[&] { c->DropFilter(&stranger); }, ZEFTAR_NOSUCHFILTER, nullptr},
      {[&] { c->ReplaceFilterExpression(inactive, c->ParseFilterExpression("Id > 2")); }, ZEFTAR_NOSUCHFILTER,
       nullptr},
      // A closed cursor has no table to filter.
      {[&] {
         // The table name is set but OpenCursor is not called.
         TDataCursor closed(dir);
         closed.SetTableName("Items");
         closed.AddFilter(nullptr, "Id > 1", nullptr, false, nullptr, false, true, true, false, false);
       },
       ZEFTAR_OSEBADF, nullptr},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    TRaised r = RaisedBy(cases[i].Call);
    EXPECT_EQ(cases[i].Code, r.Code) << i;
    if (cases[i].Text) {
      EXPECT_EQ(cases[i].Text, r.Text) << i;
    }
  }
  // The failed adds left nothing behind.
  EXPECT_EQ(1u, c->FilterCount());
}

TEST_F(FilterCursorTest, AnUnknownHandleStillBringsTheFilteredStateUpToDate) {
  TFilter* f = Text("Amount > 10");
  f->Activate();  // as if activated without the cursor knowing
  TFilter stranger(*c, nullptr, false, false, false, false, nullptr, &AmountAbove);
  EXPECT_EQ(ZEFTAR_NOSUCHFILTER, RaisedBy([&] { c->ActivateFilter(&stranger); }).Code);
  // The call raised its error and still noticed that f is active.
  EXPECT_TRUE(c->Filtered());
}

TEST_F(FilterCursorTest, ReplacingTheExpressionOfAnActiveFilterRebuildsIt) {
  TFilter* f = Text("Amount > 50");
  c->ActivateFilter(f);
  // An active filter may be left without an expression for a while; the new one is put in below.
  c->ReplaceFilterExpression(f, nullptr);
  // The holder frees the tree if resolving it throws. Only release() hands it over, once it is
  // ready for use.
  TExpressionTreePtr tree(c->ParseFilterExpression("Amount <= 50"));
  c->ResolveFilterExpression(tree.get());
  c->ReplaceFilterExpression(f, tree.release());
  EXPECT_EQ(Expected([](const TItem& i) { return i.Amount && *i.Amount <= 50; }), Visible(*c));
}

TEST_F(FilterCursorTest, InsertsChangesAndDeletesKeepTheFilterInStep) {
  TFilter* f = Text("Amount >= 50 AND Name LIKE '%a%'");
  c->ActivateFilter(f);
  // Compares both the records read and the count, so an update that reaches only one of them shows
  // up.
  auto check = [&](const char* step) {
    auto expected = Expected([](const TItem& i) {
      return i.Amount && *i.Amount >= 50 && i.Name && i.Name->find('a') != std::string::npos;
    });
    EXPECT_EQ(expected, Visible(*c)) << step;
    EXPECT_EQ(expected.size(), c->FilteredRecordCount()) << step;
  };
  check("built");
  // Zaza has an 'a' and 77 is at least 50, so this row enters the filter; Zzz in the next one
  // fails on the name.
  uint32_t added = Append(*c, TItem{100, std::string("Zaza"), 77});
  Append(*c, TItem{101, std::string("Zzz"), 77});
  check("inserted");
  // Amount falls from 77 to 3, so the row leaves the filter, while record 2 goes from Carter with
  // 74 to Baker with 99 and stays in.
  Change(*c, added, TItem{100, std::string("Zaza"), 3});
  Change(*c, 2, TItem{2, std::string("Baker"), 99});
  check("changed");
  // Records 2 and 5 (Adams, 85) both pass, so the count must fall by two.
  Delete(*c, 2);
  Delete(*c, 5);
  check("deleted");
  // A deleted record the filter did not let through leaves the count alone.
  const uint32_t before = c->FilteredRecordCount();
  Delete(*c, added);
  EXPECT_EQ(before, c->FilteredRecordCount());
  // Rebuilt from the files, the bitmaps say the same.
  c->DeactivateFilter(f);
  c->ActivateFilter(f);
  check("rebuilt");
}

TEST_F(FilterCursorTest, RecordOrderWithoutFiltersCountsTheActiveRecords) {
  TDataCursor& plain = Open("Items", true);
  // A cursor in record order counts as filtered even with no filter, its bitmap holding the active
  // records.
  EXPECT_TRUE(plain.Filtered());
  EXPECT_EQ(40u, plain.FilteredRecordCount());
  Delete(plain, 3);
  EXPECT_EQ(39u, plain.FilteredRecordCount());
  EXPECT_FALSE(plain.ResultBitmap()->IsSet(3));
  TFilter* f = plain.AddFilter(nullptr, "Id <= 10", nullptr, false, nullptr, false, true, true, false, false);
  plain.ActivateFilter(f);
  // Ten ids match, but record 3 is deleted.
  EXPECT_EQ(9u, plain.FilteredRecordCount());
  plain.DropFilter(f);
  // Unlike the cursor in index order in the first test, this one goes back to the bitmap of all
  // active records.
  EXPECT_TRUE(plain.Filtered());
  EXPECT_EQ(39u, plain.FilteredRecordCount());
}

TEST_F(FilterCursorTest, AFilterWithoutColumnsIsAllOrNothing) {
  // The condition names no field, so its one answer holds for all records.
  TFilter* none = Text("1 = 2");
  c->ActivateFilter(none);
  EXPECT_EQ(0u, c->FilteredRecordCount());
  c->DropFilter(none);
  TFilter* all = Text("2 > 1");
  c->ActivateFilter(all);
  EXPECT_EQ(40u, c->FilteredRecordCount());
}

}  // namespace

namespace {

TEST_F(FilterCursorTest, AClonedCursorHasCopiesOfTheFiltersActiveWhereTheyAre) {
  int32_t limit = 20;
  TFilter* cb = c->AddFilter(&limit, nullptr, nullptr, false, &AmountAbove, true, true, true, false, false);
  Text("Name = 'Carter'");
  c->ActivateFilter(cb);
  std::unique_ptr<TDataCursor> clone = c->CloneCursor();
  ASSERT_EQ(2u, clone->FilterCount());
  // The name filter comes first though it was added second, because the callback filter was added
  // with afterOthers.
  EXPECT_FALSE(clone->FilterAt(0)->Active);
  EXPECT_TRUE(clone->FilterAt(1)->Active);
  EXPECT_TRUE(clone->FilterAt(1)->IsCallback);
  // Compares pointers: the clone has an expression tree of its own, not a share in the original's.
  EXPECT_NE(c->FilterAt(0)->Expression, clone->FilterAt(0)->Expression);
  EXPECT_EQ(Visible(*c), Visible(*clone));
  EXPECT_EQ(c->FilteredRecordCount(), clone->FilteredRecordCount());
  clone->ActivateFilter(nullptr);
  EXPECT_EQ(Expected([](const TItem& i) { return i.Amount && *i.Amount > 20 && i.Name == "Carter"; }),
            Visible(*clone));
}

}  // namespace

namespace {

// Another user writes the table: the filter of this cursor follows as soon
// as it looks again.
TEST_F(FilterCursorTest, AnotherWritersRecordsReachTheFilterAtTheNextLook) {
  TFilter* f = Text("Amount > 50");
  c->ActivateFilter(f);
  TDataDirectory* otherDir = OtherUser();
  auto other = std::make_unique<TDataCursor>(otherDir);
  other->SetTableName("Items");
  other->OpenCursor();
  Append(*other, TItem{200, std::string("Other"), 99});
  Append(*other, TItem{201, std::string("Other"), 1});
  // Record 2 has Amount 74 and leaves the filter while row 200 enters it. The count ends where it
  // began, so only comparing the records themselves shows that both changes arrived.
  Delete(*other, 2);
  other.reset();
  c->Refresh();
  auto expected = Expected([](const TItem& i) { return i.Amount && *i.Amount > 50; });
  EXPECT_EQ(expected, Visible(*c));
  EXPECT_EQ(expected.size(), c->FilteredRecordCount());
  // A filter operation looks for changes too.
  Append(Open("Items"), TItem{202, std::string("Third"), 77});
  // No Refresh comes between the append and these two calls, so they must find row 202 themselves.
  c->DeactivateFilter(f);
  c->ActivateFilter(f);
  EXPECT_EQ(Expected([](const TItem& i) { return i.Amount && *i.Amount > 50; }), Visible(*c));
}

}  // namespace
