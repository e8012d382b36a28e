// The dataset model driven through the in-memory dataset: the order of
// events, the ring of buffers against a plain vector under random
// operations, values refused by their field, calculated and lookup fields,
// failures that must leave the dataset closed or browsing, data links with
// controls disabled, and the parameter parser.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <map>
#include <random>

#include "platform/Abort.h"
#include "tests/platform/MemoryDataSet.h"
#include "tests/support/ErrorText.h"

namespace {

// A link that records what it is told and shows `rows` rows.
class TRecordingLink : public TDataLink {
 public:
  // A test asks for as many rows as it needs to watch, and one row is enough where only the
  // notifications matter.
  explicit TRecordingLink(int rows = 1) { SetBufferCount(rows); }
  std::vector<std::string> log;

 protected:
  // The state is read while the link is being told, so the log shows what the link would see at
  // that moment, not just that a call came.
  void ActiveChanged() override { log.push_back(Active() ? "active" : "inactive"); }
  void EditingChanged() override { log.push_back(Editing() ? "editing" : "not editing"); }
  void DataSetChanged() override { log.push_back("changed"); }
  void DataSetScrolled(int d) override { log.push_back("scrolled " + std::to_string(d)); }
  // A null field stands for the record as a whole and is logged as "record". A field is logged
  // with its name, which tells a single changed value from a reloaded row.
  void RecordChanged(TField* f) override { log.push_back(f ? "field " + f->FieldName() : "record"); }
  // Nothing is written back to the dataset here, so "update" in a log marks just the moment when a
  // link is asked to hand over pending input.
  void UpdateData() override { log.push_back("update"); }
};

class DataSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: Stored(row, column) and Columns[i] count from zero in this list, so 1 is
    // Name, 2 is Small and 3 is Born. A column put in front of these shifts the indexes the tests
    // use.
    ds.Columns = {{"Id", ftInteger}, {"Name", ftString, 10}, {"Small", ftSmallint}, {"Born", ftDate},
                  {"Active", ftBoolean}, {"Amount", ftFloat}, {"Start", ftTime}, {"Stamp", ftDateTime}};
    source.SetDataSet(&ds);
  }

  // Gives rows with Ids 1 to n and Names "N1" to "Nn", and leaves the dataset browsing on the last
  // one, so tests that need another row move there first. A second call on the same dataset would
  // repeat the Ids.
  void Fill(int n) {
    if (!ds.Active()) ds.Open();
    for (int i = 1; i <= n; ++i) {
      ds.Append();
      ds.FieldByName("Id")->SetAsInteger(i);
      ds.FieldByName("Name")->SetAsString("N" + std::to_string(i));
      ds.Post();
    }
  }

  // The handlers keep a reference to the caller's log, so the log must live for as long as the
  // dataset can still raise events.
  void Hook(std::vector<std::string>& log) {
    // The inner lambda takes name by value because the parameter is gone once rec returns. The
    // pointer itself stays good, as the names passed in are string literals.
    auto rec = [&log](const char* name) { return [&log, name](TDataSet&) { log.push_back(name); }; };
    ds.BeforeOpen = rec("BeforeOpen");
    ds.AfterOpen = rec("AfterOpen");
    ds.BeforeClose = rec("BeforeClose");
    ds.AfterClose = rec("AfterClose");
    ds.BeforeInsert = rec("BeforeInsert");
    ds.AfterInsert = rec("AfterInsert");
    ds.BeforeEdit = rec("BeforeEdit");
    ds.AfterEdit = rec("AfterEdit");
    ds.BeforePost = rec("BeforePost");
    ds.AfterPost = rec("AfterPost");
    ds.BeforeCancel = rec("BeforeCancel");
    ds.AfterCancel = rec("AfterCancel");
    ds.BeforeDelete = rec("BeforeDelete");
    ds.AfterDelete = rec("AfterDelete");
    ds.BeforeScroll = rec("BeforeScroll");
    ds.AfterScroll = rec("AfterScroll");
    ds.OnNewRecord = rec("OnNewRecord");
  }

  // Declared before the source, so it is destroyed after it and the source never points to a
  // dataset that is already gone.
  TMemoryDataSet ds;
  TDataSource source;
};

// ---- Event order -----------------------------------------------------------

TEST_F(DataSetTest, EventsComeInTheModelsOrder) {
  Fill(2);
  // Closed again before the hooks go in, so that the rows made by Fill leave no trace in the log
  // and the first step opens from the inactive state.
  ds.Close();
  std::vector<std::string> log;
  Hook(log);
  struct Step {
    const char* what;
    std::function<void()> action;
    std::vector<std::string> events;
  };
  // The steps form one session and can't be reordered. Open stands on row 1, next moves to row 2,
  // which is edited and posted. An insert is cancelled, an append is left unposted until close
  // writes it as Id 3, and after reopening the first row is deleted.
  std::vector<Step> steps = {
      {"open", [&] { ds.Open(); }, {"BeforeOpen", "AfterOpen", "AfterScroll"}},
      {"next", [&] { ds.Next(); }, {"BeforeScroll", "AfterScroll"}},
      {"edit", [&] { ds.Edit(); }, {"BeforeEdit", "AfterEdit"}},
      {"post", [&] { ds.FieldByName("Name")->SetAsString("x"); ds.Post(); }, {"BeforePost", "AfterPost"}},
      {"insert", [&] { ds.Insert(); },
       {"BeforeInsert", "BeforeScroll", "OnNewRecord", "AfterInsert", "AfterScroll"}},
      {"cancel", [&] { ds.Cancel(); }, {"BeforeCancel", "AfterCancel"}},
      {"append", [&] { ds.Append(); },
       {"BeforeInsert", "BeforeScroll", "OnNewRecord", "AfterInsert", "AfterScroll"}},
      {"close posts", [&] { ds.FieldByName("Id")->SetAsInteger(3); ds.Close(); },
       {"BeforePost", "AfterPost", "BeforeClose", "AfterClose"}},
      {"reopen", [&] { ds.Open(); }, {"BeforeOpen", "AfterOpen", "AfterScroll"}},
      {"delete", [&] { ds.Delete(); }, {"BeforeDelete", "BeforeScroll", "AfterDelete", "AfterScroll"}},
  };
  for (Step& s : steps) {
    log.clear();
    s.action();
    EXPECT_EQ(log, s.events) << s.what;
  }
  // Two rows from Fill, plus the appended one that close posted, less the deleted one. The
  // cancelled insert leaves nothing.
  EXPECT_EQ(ds.RowCount(), 2u);
  // The hooks write to a local that is destroyed before the fixture's dataset, so the dataset is
  // closed while the log still exists.
  ds.Close();
  log.clear();
}

TEST_F(DataSetTest, LinksHearStateAndEditing) {
  Fill(1);
  TRecordingLink link;
  link.SetDataSource(&source);
  // The dataset was open before the link was attached, so attaching alone must tell the link that
  // it is active.
  EXPECT_EQ(link.log, (std::vector<std::string>{"active"}));
  link.log.clear();
  ds.Edit();
  ds.FieldByName("Name")->SetAsString("y");
  ds.Post();
  // The order is the point here: "update" must come before "not editing", since a link can hand
  // over its input only while the record can still be written.
  EXPECT_EQ(link.log, (std::vector<std::string>{"editing", "record", "field Name", "update", "not editing",
                                                "changed"}));
  link.log.clear();
  ds.Close();
  EXPECT_EQ(link.log, (std::vector<std::string>{"inactive"}));
}

// ---- The ring of buffers against a model -------------------------------------

TEST_F(DataSetTest, RandomOperationsKeepTheRingInStepWithAModel) {
  // The seed is fixed and the numbers are taken with a plain remainder, not a library
  // distribution, whose results may differ between implementations. A failing step number
  // therefore comes back on the next run.
  std::mt19937 rng(1234);
  ds.Open();
  TRecordingLink grid(1);
  grid.SetDataSource(&source);
  std::vector<int> model;  // the Ids in row order
  int cur = -1;            // the model's current row, -1 when empty
  int nextId = 1;
  for (int step = 0; step < 3000; ++step) {
    int op = rng() % 10;
    switch (op) {
      case 0:
        // The window changes to 1 to 7 rows and the model is left alone: resizing must not move
        // the current record.
        grid.SetBufferCount(1 + rng() % 7);
        break;
      case 1: {  // append
        ds.Append();
        ds.FieldByName("Id")->SetAsInteger(nextId);
        ds.Post();
        model.push_back(nextId++);
        cur = static_cast<int>(model.size()) - 1;
        break;
      }
      case 2: {  // insert before the current row
        ds.Insert();
        ds.FieldByName("Id")->SetAsInteger(nextId);
        ds.Post();
        // With Ids 1, 2, 3 and cur 1, inserting Id 4 gives 1, 4, 2, 3 and cur stays 1, now on the
        // new row. In an empty dataset the row goes to position 0.
        int at = cur < 0 ? 0 : cur;
        model.insert(model.begin() + at, nextId++);
        cur = at;
        break;
      }
      case 3:
        if (!model.empty()) {
          ds.Delete();
          model.erase(model.begin() + cur);
          // The row after the deleted one takes its place, so cur stays unless the last row went.
          // Deleting row 2 of three gives cur 1, and deleting a sole row gives -1, the mark for
          // empty.
          if (cur >= static_cast<int>(model.size())) cur = static_cast<int>(model.size()) - 1;
        }
        break;
      case 4:
        if (!model.empty()) {  // edit and cancel or post
          ds.Edit();
          // Neither outcome changes an Id or the position, so the model needs no step. The
          // remainder keeps the text to three characters at most, within the ten that Name takes.
          ds.FieldByName("Name")->SetAsString("e" + std::to_string(step % 100));
          if (rng() % 2) ds.Cancel();
          else ds.Post();
        }
        break;
      case 5: {
        // Gives -4 to 4, zero included. The remainder is unsigned, so it is made an int before 4
        // is taken off, or small values would wrap.
        int d = static_cast<int>(rng() % 9) - 4;
        ds.MoveBy(d);
        if (!model.empty()) cur = std::clamp(cur + d, 0, static_cast<int>(model.size()) - 1);
        break;
      }
      case 6:
        ds.First();
        cur = model.empty() ? -1 : 0;
        break;
      case 7:
        ds.Last();
        // For an empty model this gives -1, the same mark that First sets by hand.
        cur = static_cast<int>(model.size()) - 1;
        break;
      case 8:
        // Besides having nothing to find, an empty model would make the remainder below a division
        // by zero.
        if (!model.empty()) {
          int target = rng() % model.size();
          ASSERT_TRUE(ds.Locate("Id", TVariant::Integer(model[target]), 0));
          cur = target;
        }
        break;
      default: {
        ds.Next();
        if (!model.empty() && cur + 1 < static_cast<int>(model.size())) ++cur;
        break;
      }
    }
    ASSERT_EQ(ds.IsEmpty(), model.empty()) << "step " << step;
    // With no rows cur is -1 and can't index the model, so the checks below are skipped.
    if (model.empty()) continue;
    ASSERT_EQ(ds.FieldByName("Id")->AsInteger(), model[cur]) << "step " << step << " op " << op;
    ASSERT_EQ(ds.RecNo(), cur + 1);
    // Every row the grid shows is the model's row at the same distance.
    int active = grid.ActiveRecord();
    ASSERT_GE(active, 0);
    ASSERT_LT(active, grid.BufferCount());
    ASSERT_LE(grid.RecordCount(), grid.BufferCount());
    for (int row = 0; row < grid.RecordCount(); ++row) {
      // The active row of the window is the model's row cur, and the others lie around it. With
      // cur 10 and active 2, row 0 is model row 8 and row 4 is model row 12. The two checks that
      // follow catch a window reaching past either end.
      int m = cur + row - active;
      ASSERT_GE(m, 0);
      ASSERT_LT(m, static_cast<int>(model.size()));
      // Makes the field reads come from the buffer of this grid row without moving the dataset's
      // cursor.
      grid.SetActiveRecord(row);
      ASSERT_EQ(ds.FieldByName("Id")->AsInteger(), model[m]) << "step " << step << " row " << row;
    }
    // Put back before the next step, or the link would go on pointing at the last row looked at
    // instead of the current record.
    grid.SetActiveRecord(active);
  }
}

TEST_F(DataSetTest, BofAndEofAtTheEnds) {
  Fill(3);
  ds.First();
  EXPECT_TRUE(ds.Bof());
  ds.Prior();
  EXPECT_TRUE(ds.Bof());
  EXPECT_EQ(ds.FieldByName("Id")->AsInteger(), 1);
  ds.Last();
  EXPECT_TRUE(ds.Eof());
  ds.Next();
  EXPECT_TRUE(ds.Eof());
  EXPECT_EQ(ds.FieldByName("Id")->AsInteger(), 3);
  // The result is the distance really moved: from the third row only two steps back are possible,
  // whatever was asked.
  EXPECT_EQ(ds.MoveBy(-10), -2);
  EXPECT_TRUE(ds.Bof());
}

TEST_F(DataSetTest, BookmarksReturnToTheirRecord) {
  Fill(5);
  ds.First();
  ds.MoveBy(2);
  TBookmarkData bm = ds.Bookmark();
  ds.Last();
  ds.GotoBookmark(bm);
  EXPECT_EQ(ds.FieldByName("Id")->AsInteger(), 3);
  // The bookmark has just brought the cursor back to Id 3, so this removes the very record it
  // names.
  ds.Delete();
  // Any error will do, so its text is not fixed. What counts is that a bookmark to a deleted
  // record is refused and the dataset goes on browsing.
  EXPECT_NE(ErrorOf([&] { ds.GotoBookmark(bm); }), "(no error)");
  EXPECT_EQ(ds.State(), dsBrowse);
}

// ---- Values that do not fit their field ------------------------------------

TEST_F(DataSetTest, ValuesThatDoNotFitAreRefusedNamingTheField) {
  Fill(1);
  // Narrower than what a smallint holds, so both limits can be told apart: 101 breaks this range,
  // while 40000 breaks the type's own and the message then gives -32768 to 32767.
  ds.FieldByName("Small")->SetRange(0, 100);
  struct Case {
    const char* field;
    std::function<void(TField&)> write;
    std::string error;
  };
  std::vector<Case> cases = {
      {"Name", [](TField& f) { f.SetAsString("eleven chars"); },
       "Value 'eleven chars' is too long for field 'Name'"},
      {"Small", [](TField& f) { f.SetAsInteger(40000); },
       "40000 is not a valid value for field 'Small'. The allowed range is -32768 to 32767"},
      {"Small", [](TField& f) { f.SetAsInteger(101); },
       "101 is not a valid value for field 'Small'. The allowed range is 0 to 100"},
      {"Small", [](TField& f) { f.SetAsString("12a"); }, "'12a' is not a valid integer value for field 'Small'"},
      {"Id", [](TField& f) { f.SetAsString("99999999999"); },
       "99999999999 is not a valid value for field 'Id'. The allowed range is -2147483648 to 2147483647"},
      {"Born", [](TField& f) { f.SetAsString("2023-02-29"); }, "'2023-02-29' is not a valid date for field 'Born'"},
      {"Born", [](TField& f) { f.SetAsString("31/04/2024"); }, "'31/04/2024' is not a valid date for field 'Born'"},
      {"Active", [](TField& f) { f.SetAsString("maybe"); }, "'maybe' is not a valid boolean value for field 'Active'"},
      {"Amount", [](TField& f) { f.SetAsString("1.5.2"); },
       "'1.5.2' is not a valid floating point value for field 'Amount'"},
      {"Amount", [](TField& f) { f.SetAsFloat(std::nan("")); },
       "'nan' is not a valid floating point value for field 'Amount'"},
  };
  // One edit spans all the cases, so a refused write must neither end the edit nor disturb the
  // value "kept" set before it.
  ds.Edit();
  ds.FieldByName("Name")->SetAsString("kept");
  for (Case& c : cases) {
    TField& f = *ds.FieldByName(c.field);
    TVariant before = f.Value();
    EXPECT_EQ(ErrorOf([&] { c.write(f); }), c.error) << c.field;
    EXPECT_EQ(ds.State(), dsEdit);
    EXPECT_EQ(f.Value(), before) << c.field;
  }
  ds.Post();
  EXPECT_EQ(ds.Stored(0, 1).AsString(), "kept");
  // Small and Born met nothing but refused values, so they must still be null in the stored row,
  // not zero or half converted.
  EXPECT_TRUE(ds.Stored(0, 2).IsNull());
  EXPECT_TRUE(ds.Stored(0, 3).IsNull());
}

TEST_F(DataSetTest, ValuesThatFitRoundTrip) {
  Fill(1);
  ds.Edit();
  ds.FieldByName("Born")->SetAsString("2024-02-29");
  ds.FieldByName("Small")->SetAsString(" -12 ");
  ds.FieldByName("Active")->SetAsString("yes");
  ds.FieldByName("Amount")->SetAsString("2.25");
  // Exactly ten characters, the full size of the column. The case with twelve is refused in the
  // test above.
  ds.FieldByName("Name")->SetAsString("ten chars!");
  ds.Post();
  EXPECT_EQ(ds.FieldByName("Born")->AsString(), "2024-02-29");
  EXPECT_EQ(ds.FieldByName("Small")->AsInteger(), -12);
  EXPECT_TRUE(ds.FieldByName("Active")->AsBoolean());
  EXPECT_DOUBLE_EQ(ds.FieldByName("Amount")->AsFloat(), 2.25);
  EXPECT_EQ(ds.FieldByName("Name")->AsString(), "ten chars!");
  // 29 February 2024 is 45351 days after 30 December 1899.
  EXPECT_DOUBLE_EQ(ds.FieldByName("Born")->AsDateTime(), 45351);
}

// A file restored from elsewhere may hold any bytes where a date is: the
// field refuses them naming itself, before any conversion of the number.
TEST_F(DataSetTest, StoredDatesAndTimesOutsideTheCalendarAreRefusedNamingTheField) {
  Fill(1);
  const double kMs = 86400000.0;
  // The size of the image follows the argument's type, which is why the cases cast whole numbers
  // to int32_t and compute the stamps as double. A different type would give the field the wrong
  // number of bytes.
  auto image = [](auto v) {
    std::vector<uint8_t> bytes(sizeof v);
    std::memcpy(bytes.data(), &v, sizeof v);
    return bytes;
  };
  struct Case {
    const char* field;
    std::vector<uint8_t> stored;
    std::string shown;  // AsString, or the error every reader raises
  };
  const std::string badDate = "Field 'Born' holds a date outside the years 1 to 9999";
  const std::string badStamp = "Field 'Stamp' holds a date outside the years 1 to 9999";
  const std::string badTime = "Field 'Start' holds a time outside 00:00:00 to 23:59:59";
  // The cases sit on both sides of each limit. Born is a day number from 1, Start counts
  // milliseconds in a day up to 86399999, and Stamp is milliseconds with day 1 beginning at
  // 86400000. One millisecond less than that is already refused.
  const std::vector<Case> cases = {
      {"Born", image(int32_t(1)), "0001-01-01"},
      {"Born", image(kLastDayNumber), "9999-12-31"},
      {"Born", image(int32_t(0)), badDate},
      {"Born", image(kLastDayNumber + 1), badDate},
      {"Born", image(std::numeric_limits<int32_t>::min()), badDate},
      {"Born", image(std::numeric_limits<int32_t>::max()), badDate},
      {"Start", image(int32_t(0)), "00:00:00"},
      {"Start", image(int32_t(86399999)), "23:59:59"},
      {"Start", image(int32_t(86400000)), badTime},
      {"Start", image(int32_t(-1)), badTime},
      {"Stamp", image(1 * kMs), "0001-01-01 00:00:00"},
      {"Stamp", image((kLastDayNumber + 1) * kMs - 1000), "9999-12-31 23:59:59"},
      {"Stamp", image((kLastDayNumber + 1) * kMs), badStamp},
      {"Stamp", image(kMs - 1), badStamp},
      {"Stamp", image(1e300), badStamp},
      {"Stamp", image(-1e300), badStamp},
      {"Stamp", image(std::numeric_limits<double>::quiet_NaN()), badStamp},
      {"Stamp", image(std::numeric_limits<double>::infinity()), badStamp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.shown);
    TField& f = *ds.FieldByName(c.field);
    ds.Edit();
    // SetData takes the raw bytes, so the bad value gets into the record here and it is the later
    // readers that must refuse it.
    f.SetData(c.stored.data());
    ds.Post();
    // Searching backwards from position 0 tests for a prefix, so a text that begins with "Field "
    // is taken as the expected error and the rest as the expected display.
    if (c.shown.rfind("Field ", 0) != 0) {
      EXPECT_EQ(f.AsString(), c.shown);
      EXPECT_EQ(ErrorOf([&] { f.AsDateTime(); }), "(no error)");
      continue;
    }
    EXPECT_EQ(ErrorOf([&] { f.Value(); }), c.shown);
    EXPECT_EQ(ErrorOf([&] { f.AsString(); }), c.shown);
    EXPECT_EQ(ErrorOf([&] { f.AsDateTime(); }), c.shown);
    EXPECT_EQ(ErrorOf([&] { f.AsFloat(); }), c.shown);
  }
  // A value handed to the field to show is checked the same way.
  EXPECT_EQ(ErrorOf([&] { ds.FieldByName("Born")->TextOfValue(TVariant::Date(1e300)); }), badDate);
  // Date values here count days from 30 December 1899, so 3000000 lies more than 8200 years later,
  // beyond the year 9999. A write is refused quoting the value, unlike a stored one.
  EXPECT_EQ(ErrorOf([&] { ds.FieldByName("Born")->SetAsDateTime(3e6); }), "'3000000' is not a valid date for field 'Born'");
}

// The As* readers convert as the field converts: a text that is no number,
// or a number beyond the reader's type, is the field's error, never an
// exception of the standard library.
TEST_F(DataSetTest, ReadingAValueAsAnotherTypeRefusesWhatDoesNotConvert) {
  Fill(1);
  ds.Edit();
  ds.FieldByName("Amount")->SetAsFloat(1e300);
  ds.Post();
  struct Case {
    const char* text;  // the Name field's text
    std::function<void(TField&)> read;
    std::string error;
  };
  // Nothing is rounded or cut to fit: "12.5" is no integer and 9999999999 exceeds 2147483647. The
  // readings that succeed check their value inside the lambda and then expect no error.
  const std::vector<Case> cases = {
      {"abc", [](TField& f) { f.AsFloat(); }, "'abc' is not a valid floating point value for field 'Name'"},
      {"1.5x", [](TField& f) { f.AsFloat(); }, "'1.5x' is not a valid floating point value for field 'Name'"},
      {"abc", [](TField& f) { f.AsInteger(); }, "'abc' is not a valid integer value for field 'Name'"},
      {"12.5", [](TField& f) { f.AsLargeInt(); }, "'12.5' is not a valid integer value for field 'Name'"},
      {"9999999999", [](TField& f) { f.AsInteger(); }, "'9999999999' is not a valid integer value for field 'Name'"},
      {"maybe", [](TField& f) { f.AsBoolean(); }, "'maybe' is not a valid boolean value for field 'Name'"},
      {"someday", [](TField& f) { f.AsDateTime(); }, "'someday' is not a valid date for field 'Name'"},
      {"12", [](TField& f) { EXPECT_EQ(f.AsInteger(), 12); EXPECT_DOUBLE_EQ(f.AsFloat(), 12); }, "(no error)"},
      {"yes", [](TField& f) { EXPECT_TRUE(f.AsBoolean()); }, "(no error)"},
      {"2024-02-29", [](TField& f) { EXPECT_DOUBLE_EQ(f.AsDateTime(), 45351); }, "(no error)"},
  };
  for (const Case& c : cases) {
    ds.Edit();
    ds.FieldByName("Name")->SetAsString(c.text);
    ds.Post();
    EXPECT_EQ(ErrorOf([&] { c.read(*ds.FieldByName("Name")); }), c.error) << c.text;
  }
  EXPECT_EQ(ErrorOf([&] { ds.FieldByName("Amount")->AsInteger(); }),
            "'1e+300' is not a valid integer value for field 'Amount'");
  // Parameters convert their values the same way, naming the parameter.
  TParam p;
  p.Name = "Since";
  // Setting a value that doesn't fit the type raises nothing yet. The conversion, and so the
  // error, comes when GetData writes the value out.
  p.SetValue(TVariant::String("abc"), ftInteger);
  std::vector<uint8_t> buffer(8);
  EXPECT_EQ(ErrorOf([&] { p.GetData(buffer.data()); }), "'abc' is not a valid integer value for field 'Since'");
  p.DataType = ftDate;
  p.Value = TVariant::Date(1e12);
  EXPECT_EQ(ErrorOf([&] { p.GetData(buffer.data()); }), "'1000000000000' is not a valid date for field 'Since'");
}

TEST(DayNumbers, EncodeAndDecodeAgree) {
  int32_t n = 0;
  ASSERT_TRUE(TryEncodeDayNumber(1, 1, 1, n));
  EXPECT_EQ(n, 1);
  ASSERT_TRUE(TryEncodeDayNumber(1899, 12, 30, n));
  EXPECT_EQ(n, kDateDelta);
  // Day 3652059 is 31 December 9999, so the bound keeps to the calendar. Steps of 97 days keep the
  // loop short and still land on changing days and months.
  for (int32_t d = 1; d < 3652060; d += 97) {
    int y, m, dd;
    DecodeDayNumber(d, y, m, dd);
    int32_t back = 0;
    ASSERT_TRUE(TryEncodeDayNumber(y, m, dd, back));
    ASSERT_EQ(back, d);
  }
  // 1900 is divisible by 100 but not by 400, so it has no 29 February, while 2000 has one.
  EXPECT_FALSE(TryEncodeDayNumber(1900, 2, 29, n));
  EXPECT_TRUE(TryEncodeDayNumber(2000, 2, 29, n));
  EXPECT_FALSE(TryEncodeDayNumber(2024, 13, 1, n));
}

TEST_F(DataSetTest, WritingInBrowseStateIsRefused) {
  Fill(1);
  EXPECT_EQ(ErrorOf([&] { ds.FieldByName("Name")->SetAsString("x"); }), "Dataset not in edit or insert mode");
  EXPECT_EQ(ErrorOf([&] { ds.Post(); }), "Dataset not in edit or insert mode");
}

TEST_F(DataSetTest, RequiredFieldStopsThePostAndKeepsTheRecord) {
  // Set before the dataset opens, while the column list is still a plain description. Column 1 is
  // Name.
  ds.Columns[1].Required = true;
  ds.Open();
  ds.Append();
  ds.FieldByName("Id")->SetAsInteger(7);
  EXPECT_EQ(ErrorOf([&] { ds.Post(); }), "Field 'Name' must have a value");
  // The refused post leaves the insert open with its values, so filling in the missing field and
  // posting again is enough.
  EXPECT_EQ(ds.State(), dsInsert);
  EXPECT_EQ(ds.FieldByName("Id")->AsInteger(), 7);
  EXPECT_EQ(ds.RowCount(), 0u);
  ds.FieldByName("Name")->SetAsString("now");
  ds.Post();
  EXPECT_EQ(ds.RowCount(), 1u);
}

// ---- Failures leave the dataset closed or browsing -------------------------

TEST_F(DataSetTest, FailuresInsideOperationsLeaveAClosedOrBrowsingDataset) {
  ds.FailNextOpen = true;
  EXPECT_EQ(ErrorOf([&] { ds.Open(); }), "Cannot open the rows");
  EXPECT_EQ(ds.State(), dsInactive);
  // Fields made for the failed open must not stay behind.
  EXPECT_EQ(ds.FieldCount(), 0);

  ds.BeforeOpen = [](TDataSet&) { throw EDatabaseError("no"); };
  EXPECT_EQ(ErrorOf([&] { ds.Open(); }), "no");
  EXPECT_EQ(ds.State(), dsInactive);
  // Cleared because Fill opens the dataset next and would meet the same exception.
  ds.BeforeOpen = nullptr;

  Fill(2);
  ds.First();
  // Raised in the middle of the insert, after it has begun. The dataset must drop the new record
  // and return to the row it stood on, with both rows still counted.
  ds.OnNewRecord = [](TDataSet&) { throw EDatabaseError("no new record"); };
  EXPECT_EQ(ErrorOf([&] { ds.Insert(); }), "no new record");
  EXPECT_EQ(ds.State(), dsBrowse);
  EXPECT_EQ(ds.FieldByName("Id")->AsInteger(), 1);
  EXPECT_EQ(ds.RecordCount(), 2);
  ds.OnNewRecord = nullptr;

  ds.BeforePost = [](TDataSet&) { throw EDatabaseError("not now"); };
  ds.Edit();
  ds.FieldByName("Name")->SetAsString("changed");
  EXPECT_EQ(ErrorOf([&] { ds.Post(); }), "not now");
  EXPECT_EQ(ds.State(), dsEdit);
  // A refusal before the post keeps the edit and the typed value. Only the Cancel that follows
  // brings back "N1".
  EXPECT_EQ(ds.FieldByName("Name")->AsString(), "changed");
  ds.Cancel();
  EXPECT_EQ(ds.State(), dsBrowse);
  EXPECT_EQ(ds.FieldByName("Name")->AsString(), "N1");
  ds.BeforePost = nullptr;
}

TEST_F(DataSetTest, PostErrorEventMayRetryOrAbort) {
  Fill(1);
  struct Case {
    TDataAction action;
    int failures;
    bool written;
  };
  // With two failures set, retry calls the event twice and the third attempt writes the row. Fail
  // and abort end the post at the first failure.
  for (Case c : {Case{daRetry, 2, true}, Case{daFail, 1, false}, Case{daAbort, 1, false}}) {
    int calls = 0;
    ds.OnPostError = [&](TDataSet&, const EDatabaseError&, TDataAction& a) {
      ++calls;
      a = c.action;
    };
    ds.FailPosts = c.failures;
    ds.Edit();
    // The text differs for each action, so what an earlier case stored can't be mistaken for this
    // one's.
    ds.FieldByName("Name")->SetAsString("r" + std::to_string(c.action));
    bool threw = false;
    try {
      ds.Post();
    } catch (const EDatabaseError&) {
      // The two catches cover the different exceptions that a failed and an aborted post may
      // raise. Which one came is not checked, just that the post did not return normally.
      threw = true;
    } catch (const EAbort&) {
      threw = true;
    }
    EXPECT_EQ(calls, c.failures);
    EXPECT_EQ(!threw, c.written);
    EXPECT_EQ(ds.State(), c.written ? dsBrowse : dsEdit);
    if (!c.written) ds.Cancel();
    EXPECT_EQ(ds.Stored(0, 1).AsString() == "r" + std::to_string(c.action), c.written);
  }
}

TEST_F(DataSetTest, DeleteOnAnEmptyDatasetIsRefused) {
  ds.Open();
  EXPECT_EQ(ErrorOf([&] { ds.Delete(); }), "Cannot perform this operation on an empty dataset");
  ds.ReadOnlyData = true;
  EXPECT_EQ(ErrorOf([&] { ds.Append(); }), "Cannot modify a read-only dataset");
  EXPECT_EQ(ds.State(), dsBrowse);
}

// ---- Calculated and lookup fields ------------------------------------------

TEST_F(DataSetTest, CalculatedAndLookupFields) {
  TMemoryDataSet groups;
  groups.Columns = {{"Gid", ftInteger}, {"Title", ftString, 20}};
  groups.Open();
  groups.AppendRecord({TVariant::Integer(1), TVariant::String("Staff")});
  groups.AppendRecord({TVariant::Integer(2), TVariant::String("Visitors")});

  TMemoryDataSet people;
  people.Columns = {{"Name", ftString, 10}, {"Group", ftInteger}};
  // Persistent fields: the data fields and two computed ones.
  people.AddField("Name", ftString, 10);
  people.AddField("Group", ftInteger);
  TField* upper = people.AddField("Upper", ftString, 10, fkCalculated);
  TField* title = people.AddField("GroupTitle", ftString, 20, fkLookup);
  // The four settings together say: find the row of groups whose Gid equals this record's Group
  // and show its Title. Group 2 gives "Visitors".
  title->KeyFields = "Group";
  title->LookupDataSet = &groups;
  title->LookupKeyFields = "Gid";
  title->LookupResultField = "Title";
  int calcs = 0;
  people.OnCalcFields = [&](TDataSet& d) {
    ++calcs;
    std::string s = d.FieldByName("Name")->AsString();
    for (char& ch : s) ch = static_cast<char>(toupper(ch));
    d.FieldByName("Upper")->SetAsString(s);
  };
  people.Open();
  people.AppendRecord({TVariant::String("ann"), TVariant::Integer(2)});
  people.AppendRecord({TVariant::String("bob"), TVariant::Integer(9)});
  people.First();
  EXPECT_EQ(upper->AsString(), "ANN");
  EXPECT_EQ(title->AsString(), "Visitors");
  people.Next();
  EXPECT_EQ(upper->AsString(), "BOB");
  // No group has Gid 9, so the lookup gives null and not an error or the title of the row before.
  EXPECT_TRUE(title->IsNull());
  // Editing a data field recomputes the calculated ones at once.
  people.Edit();
  people.FieldByName("Group")->SetAsInteger(1);
  EXPECT_EQ(title->AsString(), "Staff");
  people.Cancel();
  // Cancel brings Group back to 9, and the lookup must follow it back to null.
  EXPECT_TRUE(title->IsNull());
  EXPECT_GT(calcs, 0);
  EXPECT_EQ(people.Lookup("Name", TVariant::String("ann"), "Group").AsInteger(), 2);
}

TEST_F(DataSetTest, LargeCalculatedAreaIsLaidOutFullWidth) {
  // Eleven calculated strings of 8000 characters: the area passes 64 KiB,
  // where a 16-bit offset would wrap into the record image.
  TMemoryDataSet big;
  big.Columns = {{"Id", ftInteger}};
  big.AddField("Id", ftInteger);
  for (int i = 0; i < 11; ++i) big.AddField("C" + std::to_string(i), ftString, 8000, fkCalculated);
  big.OnCalcFields = [](TDataSet& d) {
    for (int i = 0; i < 11; ++i)
      d.FieldByName("C" + std::to_string(i))->SetAsString(std::string(8000, char('a' + i)));
  };
  big.Open();
  EXPECT_GT(big.CalcFieldsSize(), 65536u);
  big.AppendRecord({TVariant::Integer(42)});
  big.First();
  // The calculated strings must not have run over the record's own data.
  EXPECT_EQ(big.FieldByName("Id")->AsInteger(), 42);
  // Laid end to end, ten strings of 8000 come before this one, so it begins at 80000 or later,
  // past what 16 bits can hold. Its letter is 'a' + 10.
  EXPECT_EQ(big.FieldByName("C10")->AsString(), std::string(8000, 'k'));
  EXPECT_EQ(big.FieldByName("C0")->AsString(), std::string(8000, 'a'));
}

// ---- Filters, locate -------------------------------------------------------

TEST_F(DataSetTest, FilterEventHidesRecordsWhileFiltered) {
  Fill(6);
  ds.SetOnFilterRecord([](TDataSet& d, bool& accept) { accept = d.FieldByName("Id")->AsInteger() % 2 == 0; });
  ds.SetFiltered(true);
  EXPECT_EQ(ds.RecordCount(), 3);
  // Fill left the cursor on Id 6. Turning the filter on moves it to the first record accepted, Id
  // 2.
  EXPECT_EQ(ds.FieldByName("Id")->AsInteger(), 2);
  EXPECT_FALSE(ds.Locate("Id", TVariant::Integer(3), 0));
  // The stored name is "N6", so the match depends on the option that ignores case.
  EXPECT_TRUE(ds.Locate("Name", TVariant::String("n6"), loCaseInsensitive));
  EXPECT_EQ(ds.FieldByName("Id")->AsInteger(), 6);
  ds.SetFiltered(false);
  EXPECT_EQ(ds.RecordCount(), 6);
}

// ---- Controls disabled -----------------------------------------------------

TEST_F(DataSetTest, DisabledControlsHearOneChangeAtTheEnd) {
  Fill(5);
  TRecordingLink link(3);
  link.SetDataSource(&source);
  link.log.clear();
  ds.DisableControls();
  ds.First();
  while (!ds.Eof()) {
    ds.Edit();
    ds.FieldByName("Name")->SetAsString("d");
    ds.Post();
    ds.Next();
  }
  // Only the hand-over before each post reaches the link.
  EXPECT_EQ(link.log, std::vector<std::string>(5, "update"));
  link.log.clear();
  ds.EnableControls();
  EXPECT_EQ(link.log, (std::vector<std::string>{"changed"}));
  EXPECT_EQ(ds.Stored(4, 1).AsString(), "d");
}

TEST(DataSourceTest, CircularLinksAreRefused) {
  // A dataset whose master source leads back to itself.
  struct TDetail : TMemoryDataSet {
    TDataSource* master = nullptr;
    TDataSource* GetDataSource() const override { return master; }
  };
  TDetail a, b;
  TDataSource sa, sb;
  sa.SetDataSet(&a);
  b.master = &sa;
  // The masters are set directly, so nothing is checked yet. The ring closes only when sb is given
  // b: sb leads to b, then through sa to a, and a leads back to sb.
  a.master = &sb;
  EXPECT_EQ(ErrorOf([&] { sb.SetDataSet(&b); }), "Circular data links are not allowed.");
  EXPECT_EQ(sb.DataSet(), nullptr);
}

// ---- Parameters ------------------------------------------------------------

TEST(ParamsTest, ParserReplacesReferencesOutsideQuotes) {
  struct Case {
    std::string sql, text;
    std::vector<std::string> names;
  };
  // Text within quotes is kept as it is, even if the quote never closes. A doubled colon becomes
  // one plain colon, a colon with no name stays, and a name used twice gives two parameters, one
  // for each question mark.
  std::vector<Case> cases = {
      {"select * from T where D >= :StartDate and D <= :EndDate", "select * from T where D >= ? and D <= ?",
       {"StartDate", "EndDate"}},
      {"where A = ':x' and B = :y", "where A = ':x' and B = ?", {"y"}},
      {"where A = \"a:b\" and B=:y)", "where A = \"a:b\" and B=?)", {"y"}},
      {"select 'x' :: text, a::b", "select 'x' : text, a:b", {}},
      {"where A = :D1 or B = :D1", "where A = ? or B = ?", {"D1", "D1"}},
      {"where A = :\"my name\"", "where A = ?", {"my name"}},
      {"where A = :", "where A = :", {}},
      {"where A = ':unterminated", "where A = ':unterminated", {}},
  };
  for (Case& c : cases) {
    TParams params;
    EXPECT_EQ(params.ParseSQL(c.sql, true), c.text) << c.sql;
    std::vector<std::string> names;
    for (int i = 0; i < params.Count(); ++i) names.push_back(params[i].Name);
    EXPECT_EQ(names, c.names) << c.sql;
  }
  TParams none;
  // The second argument decides whether parameters are created. Without it the list stays empty,
  // so looking up "b" must fail by name.
  none.ParseSQL("a = :b", false);
  EXPECT_EQ(none.Count(), 0);
  EXPECT_EQ(ErrorOf([&] { none.ParamByName("b"); }), "Parameter 'b' not found");
}

}  // namespace
