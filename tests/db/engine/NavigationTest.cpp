// A cursor moving over the Holders table: in index order (primary index on
// Id, "ByName") and in record-number order, within ranges and by key, with
// bookmarks, across index switches, and while other cursors delete records
// under it.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/base/EngineErrors.h"
#include "db/engine/DataTable.h"
#include "db/storage/DataFile.h"
#include "db/storage/IndexNavigator.h"
#include "db/storage/LittleEndian.h"
#include "db/storage/MappedReads.h"
#include "db/storage/PhysicalFile.h"
#include "tests/db/HeaderClock.h"
#include "tests/db/engine/CursorTestSupport.h"
#include "tests/support/ForkedChild.h"

namespace {

// The orders a cursor walks.
enum class TOrder { ById, ByName, ByRecord };

const char* OrderName(TOrder o) {
  switch (o) {
    case TOrder::ById:
      return "by id";
    case TOrder::ByName:
      return "by name";
    case TOrder::ByRecord:
      return "by record";
  }
  return "";
}

struct TRow {
  uint32_t record;
  int32_t id;
  std::string name;
};

int32_t IdOf(const std::vector<uint8_t>& buffer) { return LoadI32(buffer.data() + 10); }

class Navigation : public TCursorFixture {
 protected:
  // Appends a row and keeps it in the model.
  uint32_t Add(int32_t id, const std::string& name) {
    uint32_t r = AppendRow(*cursor, id, name);
    rows[r] = {r, id, name};
    return r;
  }
  // n rows whose id, name and record orders all differ.
  void Fill(int n) {
    for (int i = 0; i < n; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "N%04d", (i * 37) % n);
      Add((i * 7919) % 10007 + 1, name);
    }
  }
  // Removes a record as record deletion does: its keys, its slot, the count.
  static void DeleteRow(TDataCursor& c, uint32_t n) {
    c.BeginWrite();
    TRecord* r = nullptr;
    while (!c.GetRecord(n, false, true, r)) {
    }
    std::vector<uint8_t> key(IndexFileLimits::MaxKeyLength), gone(IndexFileLimits::MaxKeyLength);
    for (uint8_t index : {IndexNumber::Primary, uint8_t(1)}) {
      TCurrentIndexHold hold(*c.Position(), index);
      c.BuildKey(r->GetBuffer(), key.data());
      c.DeleteKey(key.data());
    }
    {
      TCurrentIndexHold hold(*c.Position(), IndexNumber::Deleted);
      c.BuildDeletedKey(r->GetBuffer(), key.data());
      r->SetDeleted(true);
      c.BuildDeletedKey(r->GetBuffer(), gone.data());
      c.ReplaceKey(key.data(), gone.data(), n);
    }
    c.DeallocateRecord(r);
    r->SetModified(true);
    c.DecTableRecordCount();
    c.ReleaseRecord(r);
    c.FlushBuffers(false, false, true, true, false);
    c.EndWrite();
  }
  void Delete(uint32_t n) {
    DeleteRow(*cursor, n);
    rows.erase(n);
  }

  // The ids of the model's rows in that order.
  std::vector<int32_t> Expected(TOrder order) const {
    std::vector<TRow> sorted;
    for (const auto& [n, row] : rows) sorted.push_back(row);
    std::sort(sorted.begin(), sorted.end(), [order](const TRow& a, const TRow& b) {
      if (order == TOrder::ById) return a.id < b.id;
      if (order == TOrder::ByName) return a.name < b.name;
      return a.record < b.record;
    });
    std::vector<int32_t> ids;
    for (const TRow& r : sorted) ids.push_back(r.id);
    return ids;
  }
  static void Choose(TDataCursor& c, TOrder order) {
    c.SwitchIndex(order == TOrder::ById ? 0 : (order == TOrder::ByName ? 1 : IndexNumber::RecordOrder));
  }
  // Every id from the first record to the last by GetNextRecord.
  static std::vector<int32_t> Forward(TDataCursor& c) {
    std::vector<int32_t> ids;
    std::vector<uint8_t> buffer(c.RecordBufferSize());
    c.SetToBegin();
    while (c.GetNextRecord(buffer.data()) == ZEFTAR_NONE) ids.push_back(IdOf(buffer));
    return ids;
  }
  static std::vector<int32_t> Backward(TDataCursor& c) {
    std::vector<int32_t> ids;
    std::vector<uint8_t> buffer(c.RecordBufferSize());
    c.SetToEnd();
    while (c.GetPriorRecord(buffer.data()) == ZEFTAR_NONE) ids.push_back(IdOf(buffer));
    std::reverse(ids.begin(), ids.end());
    return ids;
  }
  static int32_t CurrentId(TDataCursor& c) {
    std::vector<uint8_t> buffer(c.RecordBufferSize());
    return c.GetCurRecord(buffer.data()) == ZEFTAR_NONE ? IdOf(buffer) : 0;
  }
  // The bookmark of the cursor's position.
  static std::vector<uint8_t> Bookmark(TDataCursor& c) {
    std::vector<uint8_t> b(std::max<size_t>(c.GetKeyLength(), 4));
    c.GetBookmark(b.data());
    return b;
  }

  std::map<uint32_t, TRow> rows;
  const std::vector<TOrder> orders = {TOrder::ById, TOrder::ByName, TOrder::ByRecord};
};

// ---- Empty and tiny tables -------------------------------------------------------

TEST_F(Navigation, AnEmptyTableHasNoRecordInAnyOrder) {
  for (TOrder order : orders) {
    Choose(*cursor, order);
    std::vector<uint8_t> buffer(cursor->RecordBufferSize(), 0xAA);
    cursor->SetToBegin();
    EXPECT_TRUE(cursor->AtBOF() && cursor->AtEOF()) << OrderName(order);
    EXPECT_EQ(ZEFTAR_EOF, cursor->GetNextRecord(buffer.data())) << OrderName(order);
    EXPECT_EQ(std::vector<uint8_t>(buffer.size(), 0), buffer) << OrderName(order);
    std::fill(buffer.begin(), buffer.end(), 0xAA);
    EXPECT_EQ(ZEFTAR_NOCURRREC, cursor->GetCurRecord(buffer.data())) << OrderName(order);
    EXPECT_EQ(std::vector<uint8_t>(buffer.size(), 0), buffer) << OrderName(order);
    EXPECT_EQ(ZEFTAR_BOF, cursor->GetPriorRecord(nullptr)) << OrderName(order);
    cursor->SetToEnd();
    EXPECT_TRUE(cursor->AtBOF() && cursor->AtEOF()) << OrderName(order);
    EXPECT_EQ(0u, cursor->GetRecordCount());
    EXPECT_EQ(0u, cursor->GetCurrentRecordNumber());
    EXPECT_FALSE(cursor->SetToRecNo(1));
  }
}

TEST_F(Navigation, RunningOffEitherEndComesBackToTheSameRecord) {
  Add(5, "ONLY");
  for (TOrder order : orders) {
    Choose(*cursor, order);
    std::vector<uint8_t> buffer(cursor->RecordBufferSize());
    cursor->SetToBegin();
    EXPECT_TRUE(cursor->AtBOF() && !cursor->AtEOF()) << OrderName(order);
    EXPECT_EQ(ZEFTAR_BOF, cursor->GetCurRecord(buffer.data())) << OrderName(order);
    ASSERT_EQ(ZEFTAR_NONE, cursor->GetNextRecord(buffer.data())) << OrderName(order);
    EXPECT_EQ(5, IdOf(buffer));
    EXPECT_EQ(ZEFTAR_EOF, cursor->GetNextRecord(buffer.data())) << OrderName(order);
    // Still designating the record, after it.
    EXPECT_EQ(1u, cursor->GetCurrentRecordNumber()) << OrderName(order);
    EXPECT_EQ(ZEFTAR_EOF, cursor->GetCurRecord(buffer.data())) << OrderName(order);
    ASSERT_EQ(ZEFTAR_NONE, cursor->GetPriorRecord(buffer.data())) << OrderName(order);
    EXPECT_EQ(5, IdOf(buffer));
    EXPECT_EQ(ZEFTAR_BOF, cursor->GetPriorRecord(buffer.data())) << OrderName(order);
    ASSERT_EQ(ZEFTAR_NONE, cursor->GetNextRecord(buffer.data())) << OrderName(order);
    EXPECT_EQ(5, IdOf(buffer));
  }
}

// A cursor whose open leaves the first record unread (an SQL statement's
// source) answers its first move as a cursor opened as usual does: on an
// empty table, on a table whose first slots are gone, and on a full one.
TEST_F(Navigation, ACursorOpenedUnreadMovesAsOneOpenedOnItsFirstRecord) {
  struct TMove {
    const char* name;
    std::function<uint16_t(TDataCursor&, uint8_t*)> run;
  };
  const std::vector<TMove> moves = {
      {"next", [](TDataCursor& c, uint8_t* b) { return c.GetNextRecord(b); }},
      {"prior", [](TDataCursor& c, uint8_t* b) { return c.GetPriorRecord(b); }},
      {"current", [](TDataCursor& c, uint8_t* b) { return c.GetCurRecord(b); }},
      {"next twice",
       [](TDataCursor& c, uint8_t* b) {
         c.GetNextRecord(nullptr);
         return c.GetNextRecord(b);
       }},
      {"to the end and back",
       [](TDataCursor& c, uint8_t* b) {
         c.SetToEnd();
         return c.GetPriorRecord(b);
       }},
  };
  auto open = [&](bool unread) {
    auto c = std::make_unique<TDataCursor>(dir);
    c->SetTableName("Holders");
    c->SetRecordNumberOrder(true);
    c->SetOpenUnread(unread);
    c->OpenCursor();
    return c;
  };
  for (const char* table : {"empty", "first slots gone", "full"}) {
    if (std::string(table) == "first slots gone") {
      Fill(12);
      Delete(1);
      Delete(2);
    }
    if (std::string(table) == "full") Fill(5);
    for (const TMove& move : moves) {
      SCOPED_TRACE(std::string(table) + ", " + move.name);
      auto usual = open(false), unread = open(true);
      std::vector<uint8_t> expected(usual->RecordBufferSize(), 0xAA), got(unread->RecordBufferSize(), 0x55);
      EXPECT_EQ(unread->AtBOF(), usual->AtBOF());
      EXPECT_EQ(unread->GetRecordCount(), usual->GetRecordCount());
      EXPECT_EQ(move.run(*unread, got.data()), move.run(*usual, expected.data()));
      EXPECT_EQ(got, expected);
      EXPECT_EQ(unread->GetCurrentRecordNumber(), usual->GetCurrentRecordNumber());
      EXPECT_EQ(Forward(*unread), Forward(*usual));
    }
  }
}

// Such a cursor on a table without deleted records leaves its record-order
// bitmaps unwritten until something reads them. Whatever reads first, and
// whatever another cursor or session did to the table between the open and
// that read, it answers as a cursor that wrote them at the open.
TEST_F(Navigation, ACursorThatOwesItsOpenBitmapsAnswersAsOneThatWroteThem) {
  struct TBetween {
    const char* name;
    std::function<void(TDataCursor& here, TDataCursor& elsewhere)> run;
    // Then done by the cursor under test itself, the one that wrote its
    // bitmaps and the one that owes them alike.
    std::function<void(TDataCursor& self)> self = nullptr;
  };
  // An append as a statement makes it: following the new record or not.
  const auto appendOwn = [](int32_t id, bool follow) {
    return [id, follow](TDataCursor& c) {
      std::vector<uint8_t> b(c.RecordBufferSize());
      c.InitRecord(b.data());
      c.PutField(1, b.data(), &id);
      c.PutField(2, b.data(), "S");
      c.AppendRecord(b.data(), follow);
    };
  };
  const std::vector<TBetween> betweens = {
      {"nothing", [](TDataCursor&, TDataCursor&) {}},
      {"appended here", [](TDataCursor& h, TDataCursor&) { AppendRow(h, 9001, "A9001"); }},
      {"deleted here", [](TDataCursor& h, TDataCursor&) { DeleteRow(h, 7); }},
      {"first and last deleted here",
       [](TDataCursor& h, TDataCursor&) {
         DeleteRow(h, 1);
         DeleteRow(h, 40);
       }},
      {"appended elsewhere", [](TDataCursor&, TDataCursor& e) { AppendRow(e, 9002, "B9002"); }},
      {"deleted elsewhere", [](TDataCursor&, TDataCursor& e) { DeleteRow(e, 12); }},
      {"deleted and appended elsewhere",
       [](TDataCursor&, TDataCursor& e) {
         DeleteRow(e, 3);
         AppendRow(e, 9003, "C9003");
         AppendRow(e, 9004, "C9004");
       }},
      {"appended and deleted by another process",
       [&](TDataCursor&, TDataCursor& e) {
         const std::string table = e.TableName(), path = folder.path().string();
         TForkedChild child([&](TForkedChild&) {
           TDataSession s(false);
           auto c = NewCursor(s.OpenDataDir("Test", path, false), table);
           AppendRow(*c, 9005, "D9005");
           DeleteRow(*c, 40);
           return 0;
         });
         EXPECT_EQ(0, child.Join());
       }},
      {"appended by itself", [](TDataCursor&, TDataCursor&) {}, appendOwn(9006, false)},
      {"appended by itself, followed", [](TDataCursor&, TDataCursor&) {}, appendOwn(9007, true)},
  };
  // What a read answers, in numbers: ids, record numbers, counts, flags.
  using TAnswer = std::vector<int64_t>;
  auto place = [](TDataCursor& c, TAnswer& a) {
    a.insert(a.end(), {int64_t(c.GetRecordCount()), int64_t(c.GetCurrentRecordNumber()),
                       int64_t(c.GetRecordPosition()), int64_t(c.AtBOF()), int64_t(c.AtEOF())});
  };
  struct TRead {
    const char* name;
    std::function<TAnswer(TDataCursor&)> run;
  };
  const std::vector<TRead> reads = {
      {"count and place",
       [&](TDataCursor& c) {
         TAnswer a;
         place(c, a);
         return a;
       }},
      {"next",
       [&](TDataCursor& c) {
         std::vector<uint8_t> b(c.RecordBufferSize());
         TAnswer a{c.GetNextRecord(b.data()), IdOf(b)};
         place(c, a);
         return a;
       }},
      {"prior", [&](TDataCursor& c) { return TAnswer{c.GetPriorRecord(nullptr), c.AtBOF()}; }},
      {"forward",
       [&](TDataCursor& c) {
         std::vector<int32_t> ids = Forward(c);
         TAnswer a(ids.begin(), ids.end());
         place(c, a);
         return a;
       }},
      {"backward",
       [&](TDataCursor& c) {
         std::vector<int32_t> ids = Backward(c);
         return TAnswer(ids.begin(), ids.end());
       }},
      {"end",
       [&](TDataCursor& c) {
         c.SetToEnd();
         TAnswer a;
         place(c, a);
         return a;
       }},
      {"last",
       [&](TDataCursor& c) {
         c.SetToEnd();
         TAnswer a{c.GetPriorRecord(nullptr), CurrentId(c)};
         place(c, a);
         return a;
       }},
      {"by position",
       [&](TDataCursor& c) {
         TAnswer a{c.SetToRecNo(20), CurrentId(c)};
         place(c, a);
         return a;
       }},
      {"by record number",
       [&](TDataCursor& c) {
         c.GotoPhysicalRecord(12);
         TAnswer a{CurrentId(c)};
         place(c, a);
         return a;
       }},
      {"filtered",
       [&](TDataCursor& c) {
         c.AddFilter(nullptr, "Id > 5000", nullptr, false, nullptr, false, true, true, false, false);
         std::vector<int32_t> ids = Forward(c);
         TAnswer a(ids.begin(), ids.end());
         place(c, a);
         return a;
       }},
      {"refreshed",
       [&](TDataCursor& c) {
         c.Refresh();
         std::vector<int32_t> ids = Forward(c);
         return TAnswer(ids.begin(), ids.end());
       }},
      {"refreshed, the bitmap",
       [&](TDataCursor& c) {
         c.Refresh();
         const TRecordsBitmap& visible = *c.ResultBitmap();
         TAnswer a{visible.RecordCount(), visible.CountSet()};
         place(c, a);
         return a;
       }},
      {"bitmap",
       [&](TDataCursor& c) {
         const TRecordsBitmap& visible = *c.ResultBitmap();
         return TAnswer{visible.RecordCount(), visible.CountSet()};
       }},
      {"by id",
       [&](TDataCursor& c) {
         Choose(c, TOrder::ById);
         std::vector<int32_t> ids = Forward(c);
         TAnswer a(ids.begin(), ids.end());
         Choose(c, TOrder::ByRecord);
         a.push_back(c.GetRecordCount());
         return a;
       }},
      // The index's own walk asks the cursor's filter at each entry.
      {"by name, index number set",
       [&](TDataCursor& c) {
         c.SetIndexNumber(1);
         std::vector<int32_t> ids = Forward(c);
         TAnswer a(ids.begin(), ids.end());
         place(c, a);
         return a;
       }},
  };
  TDataDirectory* elsewhereDir = OtherUser();
  int table = 0;
  for (bool strict : {false, true}) {
    session->SetStrictChangeDetection(strict);
    for (const TBetween& between : betweens) {
      for (const TRead& read : reads) {
        SCOPED_TRACE(std::string(strict ? "strict, " : "") + between.name + ", " + read.name);
        // A table of its own for each case: a deleted record stops an open
        // from owing its bitmaps.
        const std::string name = "Owed" + std::to_string(++table);
        // A change the cursor makes itself is made by each of the two: each
        // has a table of its own then, the same rows, the same changes.
        const std::vector<std::string> names =
            between.self ? std::vector<std::string>{name, name + "S"} : std::vector<std::string>{name};
        for (const std::string& n : names) {
          CreateHolders(n);
          auto filler = NewCursor(dir, n);
          for (int i = 0; i < 40; ++i) AppendRow(*filler, (i * 7919) % 10007 + 1, "N" + std::to_string(i));
        }
        auto open = [&](bool owe) {
          auto c = std::make_unique<TDataCursor>(dir);
          c->SetTableName(owe ? names.back() : names.front());
          c->SetRecordNumberOrder(true);
          c->SetOpenUnread(true);
          c->SetDeferOpenBitmaps(owe);
          c->OpenCursor();
          return c;
        };
        auto written = open(false), owed = open(true);
        for (const std::string& n : names) {
          auto here = NewCursor(dir, n);
          auto elsewhere = NewCursor(elsewhereDir, n);
          between.run(*here, *elsewhere);
          // The session looks at the files now: both cursors then find the
          // change at their first look, not the first of them alone.
          here->Refresh();
        }
        if (between.self) {
          between.self(*written);
          between.self(*owed);
        }
        const TAnswer expected = read.run(*written);
        EXPECT_EQ(read.run(*owed), expected);
        // And what the next read answers after that.
        EXPECT_EQ(Forward(*owed), Forward(*written));
        EXPECT_EQ(owed->GetRecordCount(), written->GetRecordCount());
      }
    }
  }
  session->SetStrictChangeDetection(false);
}

// ---- Walks -----------------------------------------------------------------------

TEST_F(Navigation, FirstToLastAndBackInEveryOrder) {
  Fill(700);
  for (TOrder order : orders) {
    Choose(*cursor, order);
    EXPECT_EQ(700u, cursor->GetRecordCount()) << OrderName(order);
    EXPECT_EQ(Expected(order), Forward(*cursor)) << OrderName(order);
    EXPECT_EQ(Expected(order), Backward(*cursor)) << OrderName(order);
  }
}

TEST_F(Navigation, PositionsAndRecordNumbersCountFromOneInEveryOrder) {
  Fill(300);
  for (TOrder order : orders) {
    Choose(*cursor, order);
    const std::vector<int32_t> ids = Expected(order);
    for (uint32_t k : {1u, 2u, 150u, 299u, 300u}) {
      EXPECT_TRUE(cursor->SetToRecNo(k)) << OrderName(order) << " " << k;
      EXPECT_EQ(k, cursor->GetRecordPosition()) << OrderName(order);
      EXPECT_EQ(ids[k - 1], CurrentId(*cursor)) << OrderName(order) << " " << k;
    }
    EXPECT_FALSE(cursor->SetToRecNo(301)) << OrderName(order);
    EXPECT_TRUE(cursor->AtEOF()) << OrderName(order);
    std::vector<uint8_t> buffer(cursor->RecordBufferSize());
    EXPECT_EQ(ZEFTAR_NONE, cursor->GetPriorRecord(buffer.data())) << OrderName(order);
    EXPECT_EQ(ids.back(), IdOf(buffer)) << OrderName(order);
    EXPECT_FALSE(cursor->SetToRecNo(0)) << OrderName(order);
    EXPECT_TRUE(cursor->AtBOF()) << OrderName(order);
  }
}

TEST_F(Navigation, SkipsStopOnTheLastRecordReachedWithThatEndsFlag) {
  Fill(20);
  for (TOrder order : orders) {
    Choose(*cursor, order);
    const std::vector<int32_t> ids = Expected(order);
    cursor->SetToRecNo(17);
    EXPECT_TRUE(cursor->SkipEntries(0));
    EXPECT_EQ(17u, cursor->GetRecordPosition()) << OrderName(order);
    EXPECT_FALSE(cursor->SkipEntries(5)) << OrderName(order);
    EXPECT_TRUE(cursor->AtEOF() && !cursor->AtBOF()) << OrderName(order);
    cursor->FetchCurrentRecord();
    EXPECT_EQ(ids[19], GetId(*cursor->RecordObject())) << OrderName(order);
    EXPECT_EQ(20u, cursor->GetRecordPosition()) << OrderName(order);
    EXPECT_TRUE(cursor->SkipEntries(-1)) << OrderName(order);
    EXPECT_EQ(ids[19], CurrentId(*cursor)) << OrderName(order);
    EXPECT_TRUE(cursor->SkipEntries(-10)) << OrderName(order);
    EXPECT_EQ(ids[9], CurrentId(*cursor)) << OrderName(order);
    EXPECT_FALSE(cursor->SkipEntries(-50)) << OrderName(order);
    EXPECT_TRUE(cursor->AtBOF()) << OrderName(order);
    EXPECT_EQ(1u, cursor->GetRecordPosition()) << OrderName(order);
    // From BOF the first step lands on the first record.
    EXPECT_TRUE(cursor->SkipEntries(1)) << OrderName(order);
    EXPECT_EQ(ids[0], CurrentId(*cursor)) << OrderName(order);
  }
}

// A random walk of every move against the model: the record under the cursor
// and the result codes must agree at every step.
TEST_F(Navigation, RandomMovesAgreeWithAModelInEveryOrder) {
  Fill(250);
  std::mt19937 random(20261214);
  for (TOrder order : orders) {
    Choose(*cursor, order);
    const std::vector<int32_t> ids = Expected(order);
    const int n = int(ids.size());
    int at = 0;  // the model's position: 0-based, with BOF/EOF
    bool bof = true, eof = false;
    cursor->SetToBegin();
    std::vector<uint8_t> buffer(cursor->RecordBufferSize());
    for (int step = 0; step < 600; ++step) {
      int move = int(random() % 5);
      if (move == 0) {
        uint16_t code = cursor->GetNextRecord(buffer.data());
        if (bof) {
          at = 0, bof = false;
        } else if (!eof) {
          if (at + 1 < n)
            ++at;
          else
            eof = true;
        }
        ASSERT_EQ(eof ? ZEFTAR_EOF : ZEFTAR_NONE, code) << OrderName(order) << " step " << step;
      } else if (move == 1) {
        uint16_t code = cursor->GetPriorRecord(buffer.data());
        if (eof) {
          at = n - 1, eof = false;
        } else if (!bof) {
          if (at > 0)
            --at;
          else
            bof = true;
        }
        ASSERT_EQ(bof ? ZEFTAR_BOF : ZEFTAR_NONE, code) << OrderName(order) << " step " << step;
      } else if (move == 2) {
        int k = int(random() % (n + 2));
        bool landed = cursor->SetToRecNo(uint32_t(k));
        if (k < 1) {
          at = 0, bof = true, eof = false;
        } else if (k > n) {
          at = n - 1, bof = false, eof = true;
        } else {
          at = k - 1, bof = eof = false;
        }
        ASSERT_EQ(k >= 1 && k <= n, landed) << OrderName(order) << " step " << step;
      } else if (move == 3) {
        std::vector<uint8_t> mark = Bookmark(*cursor);
        cursor->SetToRecNo(uint32_t(random() % n + 1));
        bool found = cursor->SetToBookmark(mark.data(), false, false);
        ASSERT_TRUE(found || (bof && eof)) << OrderName(order) << " step " << step;
        bof = eof = false;
      } else {
        if (random() % 2) {
          cursor->SetToBegin();
          at = 0, bof = true, eof = false;
        } else {
          cursor->SetToEnd();
          at = n - 1, bof = false, eof = true;
        }
      }
      ASSERT_EQ(bof, cursor->AtBOF()) << OrderName(order) << " step " << step;
      ASSERT_EQ(eof, cursor->AtEOF()) << OrderName(order) << " step " << step;
      ASSERT_EQ(uint32_t(at + 1), cursor->GetRecordPosition()) << OrderName(order) << " step " << step;
      cursor->FetchCurrentRecord();
      ASSERT_EQ(ids[size_t(at)], GetId(*cursor->RecordObject())) << OrderName(order) << " step " << step;
    }
  }
}

// ---- Ranges and Find -------------------------------------------------------------

TEST_F(Navigation, RangesWithAndWithoutBoundsHoldTheKeysBetween) {
  for (int i = 1; i <= 400; ++i) Add(i * 10, "N" + std::to_string(i));
  auto key = [&](int32_t id) {
    std::vector<uint8_t> k(cursor->GetKeyLength());
    std::vector<uint8_t> row(cursor->RecordBufferSize());
    row[9] = 1;
    StoreU32(row.data() + 10, uint32_t(id));
    cursor->BuildKey(row.data(), k.data());
    return k;
  };
  struct TCase {
    const char* name;
    int32_t start, end;  // 0: no bound
    int32_t first, last, count;
  };
  const std::vector<TCase> cases = {
      {"both bounds", 1005, 2000, 1010, 2000, 100},
      {"from a key", 3955, 0, 3960, 4000, 5},
      {"up to a key", 0, 35, 10, 30, 3},
      {"no bounds", 0, 0, 10, 4000, 400},
      {"nothing between", 1001, 1009, 0, 0, 0},
      {"start above end", 2000, 1000, 0, 0, 0},
  };
  for (const TCase& c : cases) {
    std::vector<uint8_t> start = key(c.start), end = key(c.end);
    cursor->SetRange(true, c.start ? start.data() : nullptr, 0, c.end ? end.data() : nullptr, 0);
    EXPECT_TRUE(cursor->RangeActive()) << c.name;
    EXPECT_EQ(uint32_t(c.count), cursor->GetRecordCount()) << c.name;
    std::vector<int32_t> ids = Forward(*cursor);
    ASSERT_EQ(size_t(c.count), ids.size()) << c.name;
    if (c.count == 0) {
      EXPECT_TRUE(cursor->AtBOF() && cursor->AtEOF()) << c.name;
      continue;
    }
    EXPECT_EQ(c.first, ids.front()) << c.name;
    EXPECT_EQ(c.last, ids.back()) << c.name;
    EXPECT_EQ(ids, Backward(*cursor)) << c.name;
    cursor->SetToBegin();
    cursor->GetNextRecord(nullptr);
    EXPECT_EQ(1u, cursor->GetRecordPosition()) << c.name;
    EXPECT_TRUE(cursor->SetToRecNo(uint32_t(c.count))) << c.name;
    EXPECT_EQ(c.last, CurrentId(*cursor)) << c.name;
  }
  cursor->ResetRange();
  EXPECT_FALSE(cursor->RangeActive());
  EXPECT_EQ(400u, cursor->GetRecordCount());
  // A record-number order has no range.
  std::vector<uint8_t> start = key(100);
  cursor->SwitchIndex(IndexNumber::RecordOrder);
  cursor->SetRange(true, start.data(), 0, nullptr, 0);
  EXPECT_FALSE(cursor->RangeActive());
  EXPECT_EQ(400u, cursor->GetRecordCount());
}

TEST_F(Navigation, FindByWholeKeyAndByTheLeadingCharactersOfAName) {
  const std::vector<std::string> names = {"ADAMS", "BAKER", "BAKERSFIELD", "BALL", "CARTER", "CLARK"};
  for (size_t i = 0; i < names.size(); ++i) Add(int32_t(100 + i), names[i]);
  std::vector<uint8_t> row(cursor->RecordBufferSize()), found(cursor->RecordBufferSize());
  auto nameRow = [&](const std::string& name) {
    std::fill(row.begin(), row.end(), 0);
    row[14] = 1;
    std::memcpy(row.data() + 15, name.data(), name.size());
    return row.data();
  };
  cursor->SetIndexName("ByName");
  struct TCase {
    const char* text;
    uint8_t partial;
    bool nearest;
    bool found;
    int32_t id;  // the record the cursor then stands on
  };
  const std::vector<TCase> cases = {
      {"BAKER", 0, false, true, 101}, {"BAK", 3, false, true, 101}, {"BAL", 3, false, true, 103},
      {"BAM", 3, true, false, 104},   {"CL", 2, false, true, 105},  {"BAKERS", 6, false, true, 102},
      {"ZZZ", 3, true, false, 105},   {"A", 1, false, true, 100},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(c.found, cursor->Find(false, nameRow(c.text), 0, c.nearest, c.partial, found.data())) << c.text;
    if (c.found || c.nearest) {
      EXPECT_EQ(c.id, IdOf(found)) << c.text;
    }
  }
  // By the primary index's whole key; a miss without nearest leaves the
  // cursor where it was.
  cursor->SetIndexName("");
  std::vector<uint8_t> idRow(cursor->RecordBufferSize());
  idRow[9] = 1;
  StoreU32(idRow.data() + 10, 103);
  EXPECT_TRUE(cursor->Find(false, idRow.data(), 0, false, 0, found.data()));
  EXPECT_EQ("BALL", std::string(reinterpret_cast<const char*>(found.data() + 15)));
  StoreU32(idRow.data() + 10, 999);
  EXPECT_FALSE(cursor->Find(false, idRow.data(), 0, false, 0, nullptr));
  EXPECT_EQ(103, CurrentId(*cursor));
  EXPECT_FALSE(cursor->Find(false, idRow.data(), 0, true, 0, nullptr));
  EXPECT_EQ(105, CurrentId(*cursor));
  // Record-number order finds nothing by key.
  cursor->SwitchIndex(IndexNumber::RecordOrder);
  EXPECT_FALSE(cursor->Find(false, idRow.data(), 0, false, 0, nullptr));
}

// ---- Bookmarks, other cursors, index switches -------------------------------------

TEST_F(Navigation, BookmarksReturnToTheirRecordInEveryOrder) {
  Fill(120);
  for (TOrder order : orders) {
    Choose(*cursor, order);
    cursor->SetToRecNo(77);
    const int32_t id = CurrentId(*cursor);
    std::vector<uint8_t> mark = Bookmark(*cursor);
    EXPECT_EQ(order == TOrder::ByRecord ? 4u : cursor->GetKeyLength(), cursor->GetKeyLength());
    cursor->SetToRecNo(3);
    std::vector<uint8_t> other = Bookmark(*cursor);
    EXPECT_EQ(1, cursor->CompareBookmarks(mark.data(), other.data())) << OrderName(order);
    EXPECT_EQ(-1, cursor->CompareBookmarks(other.data(), mark.data())) << OrderName(order);
    EXPECT_EQ(0, cursor->CompareBookmarks(mark.data(), mark.data())) << OrderName(order);
    EXPECT_TRUE(cursor->SetToBookmark(mark.data(), false, false)) << OrderName(order);
    EXPECT_EQ(id, CurrentId(*cursor)) << OrderName(order);
    EXPECT_EQ(77u, cursor->GetRecordPosition()) << OrderName(order);
  }
}

TEST_F(Navigation, ABookmarkOfADeletedRecordLandsOnTheNextOne) {
  Fill(60);
  for (TOrder order : orders) {
    Choose(*cursor, order);
    std::vector<int32_t> ids = Expected(order);
    cursor->SetToRecNo(30);
    std::vector<uint8_t> mark = Bookmark(*cursor);
    uint32_t victim = cursor->GetCurrentRecordNumber();
    auto other = NewCursor(dir, "Holders");
    DeleteRow(*other, victim);
    rows.erase(victim);
    cursor->SetToBegin();
    EXPECT_FALSE(cursor->SetToBookmark(mark.data(), false, false)) << OrderName(order);
    EXPECT_EQ(ids[30], CurrentId(*cursor)) << OrderName(order);
    EXPECT_EQ(30u, cursor->GetRecordPosition()) << OrderName(order);
  }
}

TEST_F(Navigation, SetToCursorFindsTheOtherCursorsRecordUnlessHidden) {
  Fill(50);
  auto other = NewCursor(dir, "Holders");
  other->SetIndexName("ByName");
  other->SetToRecNo(20);
  const int32_t id = CurrentId(*other);
  for (TOrder order : orders) {
    Choose(*cursor, order);
    EXPECT_EQ(ZEFTAR_NONE, cursor->SetToCursor(*other)) << OrderName(order);
    EXPECT_EQ(id, CurrentId(*cursor)) << OrderName(order);
  }
  // Outside this cursor's range.
  Choose(*cursor, TOrder::ById);
  std::vector<uint8_t> row(cursor->RecordBufferSize()), start(cursor->GetKeyLength());
  row[9] = 1;
  StoreU32(row.data() + 10, uint32_t(id + 1));
  cursor->BuildKey(row.data(), start.data());
  cursor->SetRange(true, start.data(), 0, nullptr, 0);
  EXPECT_EQ(ZEFTAR_RECNOTFOUND, cursor->SetToCursor(*other));
  // A cursor on no record.
  other->SetToBegin();
  other->ClearPosition();
  cursor->ResetRange();
  EXPECT_EQ(ZEFTAR_RECNOTFOUND, cursor->SetToCursor(*other));
}

TEST_F(Navigation, SwitchingIndexesKeepsTheRecordAndDropsTheRange) {
  Fill(200);
  cursor->SetToRecNo(123);
  const int32_t id = CurrentId(*cursor);
  const std::vector<std::function<void()>> switches = {
      [&] { cursor->SetIndexName("byname"); }, [&] { cursor->SwitchIndex(IndexNumber::RecordOrder); },
      [&] { cursor->SetIndexName(""); },       [&] { cursor->SwitchIndex(1); },
      [&] { cursor->SwitchIndex(0); },
  };
  for (size_t i = 0; i < switches.size(); ++i) {
    switches[i]();
    EXPECT_EQ(id, CurrentId(*cursor)) << i;
    EXPECT_FALSE(cursor->AtBOF() || cursor->AtEOF()) << i;
  }
  EXPECT_EQ(0, cursor->GetIndexNumber());
  EXPECT_FALSE(cursor->IsRecordNumberOrder());
  // A range goes with the index it was set on.
  std::vector<uint8_t> row(cursor->RecordBufferSize()), start(cursor->GetKeyLength());
  row[9] = 1;
  StoreU32(row.data() + 10, 5000);
  cursor->BuildKey(row.data(), start.data());
  cursor->SetRange(true, start.data(), 0, nullptr, 0);
  ASSERT_LT(cursor->GetRecordCount(), 200u);
  cursor->SwitchIndex(1);
  EXPECT_FALSE(cursor->RangeActive());
  EXPECT_EQ(200u, cursor->GetRecordCount());
  // Unknown names and the system indexes are refused, the index kept.
  for (const char* name : {"NoSuchIndex", "sys Deleted", "sys Text"}) {
    try {
      cursor->SetIndexName(name);
      ADD_FAILURE() << name;
    } catch (const EZEFTAREngineError& e) {
      EXPECT_EQ(ZEFTAR_INVALIDINDEXNAME, e.ErrorCode()) << name;
      EXPECT_NE(std::string::npos, std::string(e.what()).find(name)) << name;
    }
    EXPECT_EQ("ByName", cursor->GetIndexName());
  }
}

TEST_F(Navigation, GotoPhysicalRecordClampsAndSkipsRecordsThatAreGone) {
  Fill(40);
  Delete(10);
  Delete(11);
  Delete(40);
  cursor->SwitchIndex(IndexNumber::RecordOrder);
  struct TCase {
    int32_t asked;
    uint32_t record, position;
  };
  const std::vector<TCase> cases = {
      {5, 5, 5}, {10, 12, 10}, {-3, 1, 1}, {39, 39, 37}, {40, 39, 37}, {1000, 39, 37},
  };
  for (const TCase& c : cases) {
    cursor->GotoPhysicalRecord(c.asked);
    EXPECT_EQ(c.record, cursor->GetCurrentRecordNumber()) << c.asked;
    EXPECT_EQ(c.position, cursor->GetRecordPosition()) << c.asked;
    EXPECT_FALSE(cursor->AtBOF() || cursor->AtEOF()) << c.asked;
  }
  // 0 is ignored; in index order nothing happens.
  cursor->GotoPhysicalRecord(0);
  EXPECT_EQ(39u, cursor->GetCurrentRecordNumber());
  cursor->SwitchIndex(0);
  const uint32_t before = cursor->GetCurrentRecordNumber();
  cursor->GotoPhysicalRecord(5);
  EXPECT_EQ(before, cursor->GetCurrentRecordNumber());
}

// ---- Other writers ---------------------------------------------------------------

// Another cursor deletes the record this one stands on: the next read finds
// the nearest following record in the cursor's order, and the walk goes on
// from there.
TEST_F(Navigation, AfterAnotherCursorDeletesTheCurrentRecordTheNextOneIsCurrent) {
  Fill(90);
  auto other = NewCursor(dir, "Holders");
  for (TOrder order : orders) {
    Choose(*cursor, order);
    std::vector<int32_t> ids = Expected(order);
    cursor->SetToRecNo(40);
    uint32_t victim = cursor->GetCurrentRecordNumber();
    DeleteRow(*other, victim);
    rows.erase(victim);
    EXPECT_EQ(ids[40], CurrentId(*cursor)) << OrderName(order);
    EXPECT_EQ(uint32_t(ids.size() - 1), cursor->GetRecordCount()) << OrderName(order);
    std::vector<uint8_t> buffer(cursor->RecordBufferSize());
    ASSERT_EQ(ZEFTAR_NONE, cursor->GetNextRecord(buffer.data())) << OrderName(order);
    EXPECT_EQ(ids[41], IdOf(buffer)) << OrderName(order);
    // The last record goes: the cursor stands on the new last one.
    cursor->SetToEnd();
    cursor->GetPriorRecord(nullptr);
    victim = cursor->GetCurrentRecordNumber();
    DeleteRow(*other, victim);
    rows.erase(victim);
    ids = Expected(order);
    EXPECT_EQ(ids.back(), CurrentId(*cursor)) << OrderName(order);
    EXPECT_EQ(ZEFTAR_EOF, cursor->GetNextRecord(nullptr)) << OrderName(order);
    EXPECT_EQ(ids, Forward(*cursor)) << OrderName(order);
  }
}

// A cursor resting before the first record stays there when another writer
// puts a record before it: its next record is the new first one.
TEST_F(Navigation, ACursorAtTheBeginningSeesARecordAddedBeforeItsFirst) {
  for (int i = 1; i <= 30; ++i) Add(i * 10, "N" + std::to_string(100 + i));
  auto other = NewCursor(dir, "Holders");
  for (TOrder order : {TOrder::ById, TOrder::ByName}) {
    Choose(*cursor, order);
    cursor->SetToBegin();
    int32_t id = order == TOrder::ById ? 1 + int32_t(rows.size()) % 9 : 1000 + int32_t(rows.size());
    uint32_t r = AppendRow(*other, id, order == TOrder::ById ? "Z" + std::to_string(id) : "A" + std::to_string(id));
    rows[r] = {r, id, ""};
    std::vector<uint8_t> buffer(cursor->RecordBufferSize());
    ASSERT_EQ(ZEFTAR_NONE, cursor->GetNextRecord(buffer.data())) << OrderName(order);
    EXPECT_EQ(id, IdOf(buffer)) << OrderName(order);
  }
}

// Two sessions, as two programs would be: the second's writes reach the
// first through the files when it checks before every read.
TEST_F(Navigation, AnotherSessionsDeleteIsSeenWithStrictChangeDetection) {
  Fill(80);
  session->SetStrictChangeDetection(true);
  TDataDirectory* elsewhere = OtherUser();
  auto other = NewCursor(elsewhere, "Holders");
  cursor->SetToRecNo(50);
  const std::vector<int32_t> ids = Expected(TOrder::ById);
  DeleteRow(*other, cursor->GetCurrentRecordNumber());
  std::vector<uint8_t> buffer(cursor->RecordBufferSize());
  ASSERT_EQ(ZEFTAR_NONE, cursor->GetCurRecord(buffer.data()));
  EXPECT_EQ(ids[50], IdOf(buffer));
  EXPECT_EQ(79u, cursor->GetRecordCount());
  EXPECT_FALSE(cursor->DataTable()->ReadLocked());
}

// ---- Read-ahead ------------------------------------------------------------------

TEST_F(Navigation, ReadAheadCountsTheConsecutiveRecordsAhead) {
  // Ids ascend with the record numbers, names descend.
  for (int i = 1; i <= 30; ++i) Add(i, "N" + std::to_string(100 - i));
  Delete(20);
  struct TCase {
    TOrder order;
    uint32_t recNo, max;
    bool forward;
    uint32_t count;
  };
  const std::vector<TCase> cases = {
      {TOrder::ById, 1, 8, true, 8},        {TOrder::ById, 1, 100, true, 19},   {TOrder::ById, 5, 100, false, 5},
      {TOrder::ById, 20, 100, true, 10},    {TOrder::ByName, 10, 100, true, 1}, {TOrder::ByName, 10, 100, false, 1},
      {TOrder::ByRecord, 1, 100, true, 19}, {TOrder::ByRecord, 20, 4, true, 4}, {TOrder::ByRecord, 22, 100, false, 3},
      {TOrder::ByRecord, 3, 100, false, 3},
  };
  for (const TCase& c : cases) {
    Choose(*cursor, c.order);
    cursor->SetToRecNo(c.recNo);
    EXPECT_EQ(c.count, cursor->GetReadAheadCount(c.max, c.forward))
        << OrderName(c.order) << " at " << c.recNo << (c.forward ? " forward" : " backward");
  }
}

// One read may also cover the slots between records the cursor visits
// next, as long as no gap between them is wider than the read-ahead gap.
TEST_F(Navigation, ReadAheadSpansSmallGapsBetweenTheRecordsAhead) {
  // Ids ascend with the record numbers, names descend; record 20 and the
  // run 31 to 50 (wider than the gap) are deleted.
  for (int i = 1; i <= 60; ++i) Add(i, "N" + std::to_string(100 - i));
  Delete(20);
  for (uint32_t n = 31; n <= 50; ++n) Delete(n);
  struct TCase {
    TOrder order;
    uint32_t recNo, max;
    bool forward;
    uint32_t span;
  };
  const std::vector<TCase> cases = {
      {TOrder::ById, 1, 100, true, 30},      {TOrder::ById, 1, 8, true, 8},
      {TOrder::ById, 25, 100, false, 26},    {TOrder::ById, 30, 100, false, 1},
      {TOrder::ById, 30, 100, true, 10},     {TOrder::ByName, 10, 100, true, 1},
      {TOrder::ByName, 10, 100, false, 1},   {TOrder::ByRecord, 1, 100, true, 30},
      {TOrder::ByRecord, 30, 100, true, 10}, {TOrder::ByRecord, 30, 100, false, 1},
      {TOrder::ByRecord, 25, 100, false, 26},
  };
  for (const TCase& c : cases) {
    Choose(*cursor, c.order);
    cursor->SetToRecNo(c.recNo);
    EXPECT_EQ(c.span, cursor->GetReadAheadSpan(c.max, c.forward))
        << OrderName(c.order) << " at " << c.recNo << (c.forward ? " forward" : " backward");
  }
  // What the records read in one go are: the scan sees every row once.
  Choose(*cursor, TOrder::ById);
  EXPECT_EQ(Expected(TOrder::ById), Forward(*cursor));
}

// A walk's runs each count the index entries ahead whose records lie near
// each other; a count goes on from where the last one stopped while the
// walk stands among the entries it counted. At every step of a walk by Id
// the span is the one counted from scratch: across leaves, where the
// records jump ahead or back or leave a gap wider than the read-ahead gap,
// with the maximum changing between counts, and after another cursor
// removed rows ahead of the walk (a commit each, or in a transaction).
TEST_F(Navigation, ReadAheadSpansAlongAWalkAreThoseCountedFromTheStart) {
  // Even ids ascend with the record numbers; every 37th odd id comes later
  // (a record far ahead, then back: both break a run); a run of 40 records
  // (wider than the gap) and every 13th record are gone.
  dir->StartTxn(false);
  for (int32_t id = 2; id <= 12000; id += 2) Add(id, "N" + std::to_string(id));
  for (int32_t id = 1; id <= 12000; id += 74) Add(id, "O" + std::to_string(id));
  for (uint32_t n = 2001; n <= 2040; ++n) Delete(n);
  for (uint32_t n = 13; n <= 6000; n += 13)
    if (rows.count(n)) Delete(n);
  dir->CommitTxn(true, false, false);
  auto other = NewCursor(dir, "Holders");
  struct TCase {
    const char* name;
    std::vector<uint32_t> maxima;
    // Every that many steps another cursor removes rows around the walk
    // (0: never).
    int changeEvery;
    bool inTransaction;
    // Runs of at most that many steps one way, then the other (0: onward
    // only).
    int runs;
  };
  const TCase cases[] = {
      {"the scan buffer's slots", {960}, 0, false, 0},
      {"a few slots", {24}, 0, false, 0},
      {"the maximum changing between counts", {960, 960, 300, 960, 40}, 0, false, 0},
      {"rows removed ahead, a commit each", {960}, 700, false, 0},
      {"rows removed ahead in a transaction", {960}, 700, true, 0},
      {"short runs back and forth while rows go in a transaction", {960}, 7, true, 60},
  };
  std::mt19937 random(1216);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    Choose(*cursor, TOrder::ById);
    cursor->SetToBegin();
    if (c.inTransaction) dir->StartTxn(false);
    std::vector<uint8_t> buffer(cursor->RecordBufferSize());
    auto remove = [&](int32_t id) {
      const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.second.id == id; });
      if (row == rows.end()) return;
      if (!c.inTransaction) dir->StartTxn(false);
      DeleteRow(*other, row->first);
      if (!c.inTransaction) dir->CommitTxn(true, false, false);
      rows.erase(row);
    };
    int steps = 0, run = 0;
    bool onward = true;
    for (;;) {
      if (c.runs > 0 && --run <= 0) {
        run = 1 + int(random() % uint32_t(c.runs));
        // Onward more often than back, so that the walk gets through.
        onward = random() % 3 != 0;
      }
      if ((onward ? cursor->GetNextRecord(buffer.data()) : cursor->GetPriorRecord(buffer.data())) != ZEFTAR_NONE) {
        if (onward) break;
        run = 0;
        continue;
      }
      ++steps;
      const int32_t at = IdOf(buffer);
      if (c.changeEvery > 0 && steps % c.changeEvery == 0) {
        // Rows behind, a few entries on, on the next leaves and far ahead.
        for (int32_t id : {at - 20, at - 4, at + 6, at + 30, at + 400, at + 900, at + 3000}) remove(id);
      }
      const uint32_t max = c.maxima[size_t(steps) % c.maxima.size()];
      const uint32_t resumed = cursor->GetReadAheadSpan(max, true);
      TIndexNavigator::SetResumeNearCounts(false);
      const uint32_t counted = cursor->GetReadAheadSpan(max, true);
      TIndexNavigator::SetResumeNearCounts(true);
      ASSERT_EQ(counted, resumed) << "step " << steps << ", id " << at;
    }
    if (c.inTransaction) dir->CommitTxn(true, false, false);
    if (c.changeEvery == 0) { EXPECT_EQ(int(rows.size()), steps); }
  }
  EXPECT_EQ(Expected(TOrder::ById), Forward(*cursor));
}

// ---- Restarts --------------------------------------------------------------------

// A cursor whose read view reports another program's change at every read.
class TAlwaysChangedCursor : public TDataCursor {
 public:
  using TDataCursor::TDataCursor;
  bool BeginRead() override {
    ++reads;
    TDataCursor::BeginRead();
    return reporting;
  }
  bool reporting = false;
  int reads = 0;
};

TEST_F(Navigation, AReadViewThatAlwaysReportsAChangeEndsInALockFailure) {
  Fill(400);
  cursor.reset();
  struct TCase {
    const char* name;
    std::function<void(TDataCursor&)> run;
  };
  std::vector<uint8_t> buffer(64);
  const std::vector<TCase> cases = {
      {"set to end", [](TDataCursor& c) { c.SetToEnd(); }},
      {"next record", [&](TDataCursor& c) { c.GetNextRecord(buffer.data()); }},
      {"record number", [](TDataCursor& c) { c.SetToRecNo(333); }},
      {"index switch", [](TDataCursor& c) { c.SwitchIndex(1); }},
  };
  for (const TCase& c : cases) {
    // A fresh open: nothing of the table is cached.
    TAlwaysChangedCursor changed(dir);
    changed.SetTableName("Holders");
    changed.OpenCursor();
    changed.DataTable()->IndexFile().ClearCache();
    changed.DataTable()->DataFile().ClearCache();
    changed.reporting = true;
    try {
      c.run(changed);
      ADD_FAILURE() << c.name;
    } catch (const EZEFTAREngineError& e) {
      EXPECT_EQ(ZEFTAR_LOCKTIMEOUT, e.ErrorCode()) << c.name;
    }
    EXPECT_GE(changed.reads, TStorageCursor::MaxRestarts) << c.name;
    EXPECT_LE(changed.reads, 2 * TStorageCursor::MaxRestarts) << c.name;
    EXPECT_FALSE(changed.DataTable()->ReadLocked()) << c.name;
    // Once the reports stop, the cursor works again (the switch may have
    // gone through before the position could be found).
    changed.reporting = false;
    changed.SwitchIndex(0);
    EXPECT_EQ(Expected(TOrder::ById), Forward(changed)) << c.name;
  }
}

// ---- Errors for the components ---------------------------------------------------

TEST_F(Navigation, CheckErrorRaisesAnyCodeButNoneWithTheTableAndText) {
  cursor->CheckError(ZEFTAR_NONE, "ignored");
  cursor->CheckFieldError(ZEFTAR_NONE, "Id");
  try {
    cursor->CheckError(ZEFTAR_INVALIDFILTER, "Missing operand");
    ADD_FAILURE();
  } catch (const EZEFTAREngineError& e) {
    EXPECT_EQ(ZEFTAR_INVALIDFILTER, e.ErrorCode());
    EXPECT_NE(std::string::npos, std::string(e.what()).find("Filter error for the table 'Holders' - Missing operand"));
  }
  try {
    cursor->CheckFieldError(ZEFTAR_REQDERR, "Name");
    ADD_FAILURE();
  } catch (const EZEFTAREngineError& e) {
    EXPECT_EQ(ZEFTAR_REQDERR, e.ErrorCode());
    EXPECT_NE(std::string::npos,
              std::string(e.what()).find("A value must be provided for the field 'Name' in the table 'Holders'"));
  }
}

// ---- Lookups by key while the table changes under the cursor -------------------

// Looks id up in the primary index: whether it was found, and the id the
// cursor then stands on (0 for none).
int32_t LookUp(TDataCursor& c, int32_t id, bool nearest, bool& found) {
  std::vector<uint8_t> row(c.RecordBufferSize()), buffer(c.RecordBufferSize());
  row[9] = 1;
  StoreU32(row.data() + 10, uint32_t(id));
  found = c.Find(false, row.data(), 0, nearest, 0, buffer.data());
  return c.GetCurRecord(buffer.data()) == ZEFTAR_NONE ? IdOf(buffer) : 0;
}

// Where a lookup of id lands in the model: the id itself, or (nearest) the
// first above it, else the last one.
int32_t NearestIn(const std::map<int32_t, uint32_t>& ids, int32_t id) {
  auto it = ids.lower_bound(id);
  return it != ids.end() ? it->first : ids.rbegin()->first;
}

// A row inserted or deleted through the cursor, as a program writes it,
// each in a transaction of its own: the commit trims the page cache back to
// its budget, so later reads read their pages in again.
// Names repeat: one name in 97 ids, so the ByName index holds runs of equal
// names told apart by their auto-increment suffix.
std::string NameOf(int32_t id) { return "N" + std::to_string(id % 97); }

void InsertRow(TDataDirectory& d, TDataCursor& c, int32_t id) {
  std::vector<uint8_t> row(c.RecordBufferSize());
  const std::string name = NameOf(id);
  d.StartTxn(false);
  c.InitRecord(row.data());
  c.PutField(1, row.data(), &id);
  c.PutField(2, row.data(), name.c_str());
  c.AppendRecord(row.data(), false);
  d.CommitTxn(true, false, false);
}
bool RemoveRow(TDataDirectory& d, TDataCursor& c, int32_t id) {
  d.StartTxn(false);
  bool found = false;
  std::vector<uint8_t> row(c.RecordBufferSize());
  const bool there = LookUp(c, id, false, found) == id && found && c.GetCurRecord(row.data()) == ZEFTAR_NONE;
  if (there) c.DeleteRecord(row.data(), false);
  d.CommitTxn(true, false, false);
  return there;
}

// A cursor looks keys up, steps from them and reports its position while a
// second cursor inserts and deletes rows around the entry it stands on (the
// leaf it holds splits, shrinks, loses the entry), and a third looks names
// up in the ByName index, whose equal names stand in insertion order: every
// answer is the ordered model's.
TEST_F(Navigation, LookupsAndStepsAgreeWithAModelWhileAnotherCursorChangesTheLeaf) {
  auto other = NewCursor(dir, "Holders");
  auto byName = NewCursor(dir, "Holders");
  byName->SetIndexName("ByName");
  std::map<int32_t, uint32_t> ids;  // id to the order it was inserted in
  uint32_t inserted = 0;
  std::mt19937 random(515);
  for (int i = 0; i < 1100; ++i) {
    const int32_t id = int32_t(random() % 4000) + 1;
    if (!ids.count(id)) InsertRow(*dir, *other, id), ids[id] = ++inserted;
  }
  cursor->SwitchIndex(IndexNumber::Primary);
  int32_t at = 0;  // the id the cursor stands on
  for (int step = 0; step < 700; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const int op = int(random() % 7);
    if (op <= 1 || at == 0 || !ids.count(at)) {
      const int32_t id = int32_t(random() % 4100);
      const bool nearest = op == 1;
      bool found = false;
      const int32_t landed = LookUp(*cursor, id, nearest, found);
      ASSERT_EQ(found, ids.count(id) == 1) << id;
      if (found || nearest) {
        ASSERT_EQ(landed, found ? id : NearestIn(ids, id)) << id;
        at = landed;
        const auto rank = std::distance(ids.begin(), ids.find(at)) + 1;
        ASSERT_EQ(cursor->GetRecordPosition(), uint32_t(rank)) << id;
      }
    } else if (op == 2) {  // a row close to the cursor's, or anywhere
      const int32_t id = random() % 2 ? at + int32_t(random() % 7) - 3 : int32_t(random() % 4000) + 1;
      if (id > 0 && !ids.count(id)) InsertRow(*dir, *other, id), ids[id] = ++inserted;
    } else if (op == 6) {  // a name: its earliest row still there
      const int32_t probe = int32_t(random() % 100);
      std::map<std::pair<std::string, uint32_t>, int32_t> byNameOrder;
      for (const auto& [id, order] : ids) byNameOrder[{NameOf(id), order}] = id;
      const std::string name = "N" + std::to_string(probe);
      auto first = byNameOrder.lower_bound({name, 0});
      const bool there = first != byNameOrder.end() && first->first.first == name;
      std::vector<uint8_t> row(byName->RecordBufferSize()), buffer(byName->RecordBufferSize());
      row[14] = 1;
      std::memcpy(row.data() + 15, name.data(), name.size());
      ASSERT_EQ(byName->Find(false, row.data(), 0, false, 0, buffer.data()), there) << name;
      if (there) {
        ASSERT_EQ(IdOf(buffer), first->second) << name;
        ASSERT_EQ(byName->GetRecordPosition(), uint32_t(std::distance(byNameOrder.begin(), first) + 1)) << name;
      }
    } else if (op == 3 && ids.size() > 50) {  // a neighbour, or the cursor's own row
      auto it = ids.find(at);
      const int shift = int(random() % 3) - 1;
      if (shift < 0 && it != ids.begin()) --it;
      if (shift > 0 && std::next(it) != ids.end()) ++it;
      ASSERT_TRUE(RemoveRow(*dir, *other, it->first));
      ids.erase(it);
    } else {  // a step on from the cursor's row, which is still there
      std::vector<uint8_t> buffer(cursor->RecordBufferSize());
      const bool forward = op == 4;
      auto it = ids.find(at);
      const bool beyond = forward ? std::next(it) == ids.end() : it == ids.begin();
      const uint16_t code = forward ? cursor->GetNextRecord(buffer.data()) : cursor->GetPriorRecord(buffer.data());
      if (beyond) {
        ASSERT_EQ(code, forward ? ZEFTAR_EOF : ZEFTAR_BOF);
        at = 0;
      } else {
        ASSERT_EQ(code, ZEFTAR_NONE);
        const int32_t want = forward ? std::next(it)->first : std::prev(it)->first;
        ASSERT_EQ(IdOf(buffer), want) << "from " << at;
        at = want;
        ASSERT_EQ(cursor->GetRecordPosition(), uint32_t(std::distance(ids.begin(), ids.find(at)) + 1));
      }
    }
  }
  EXPECT_EQ(cursor->GetRecordCount(), uint32_t(ids.size()));
}

// Another process inserts and deletes rows in batches; between them this
// one looks keys up, with strict change detection, and finds each batch's
// rows and no row the batch deleted.
using LookupProcesses = TCursorTableFixture;

TEST_F(LookupProcesses, LookupsSeeEachBatchAnotherProcessWrote) {
  const std::string path = folder.path().string();
  constexpr int kBatches = 6;
  // The batches, drawn alike by both processes: ids to insert, and ids
  // (already there) to delete.
  auto batch = [](int b, std::map<int32_t, bool>& present, std::vector<int32_t>& adds, std::vector<int32_t>& drops) {
    std::mt19937 random(uint32_t(900 + b));
    adds.clear(), drops.clear();
    for (int i = 0; i < 300; ++i) {
      const int32_t id = int32_t(random() % 3000) + 1;
      if (!present.count(id)) adds.push_back(id), present[id] = true;
    }
    for (int i = 0; i < 60 && !present.empty(); ++i) {
      auto it = present.begin();
      std::advance(it, random() % present.size());
      if (std::find(adds.begin(), adds.end(), it->first) != adds.end()) continue;
      drops.push_back(it->first);
      present.erase(it);
    }
  };
  TForkedChild child([&](TForkedChild& self) {
    TDataSession s(false);
    TDataDirectory* d = s.OpenDataDir("Test", path, false);
    auto c = NewCursor(d, "Holders");
    std::map<int32_t, bool> present;
    std::vector<int32_t> adds, drops;
    self.Signal();
    for (int b = 0; b < kBatches; ++b) {
      if (!self.Wait()) return 2;
      batch(b, present, adds, drops);
      for (int32_t id : adds) InsertRow(*d, *c, id);
      for (int32_t id : drops)
        if (!RemoveRow(*d, *c, id)) return 3;
      self.Signal();
    }
    return 0;
  });
  ASSERT_TRUE(child.Wait());
  session->SetStrictChangeDetection(true);
  auto c = NewCursor(dir, "Holders");
  std::map<int32_t, bool> present;
  std::vector<int32_t> adds, drops;
  std::mt19937 random(77);
  for (int b = 0; b < kBatches; ++b) {
    SCOPED_TRACE("batch " + std::to_string(b));
    // Stand on a row the batch may delete or put neighbours next to.
    if (!present.empty()) {
      bool found = false;
      LookUp(*c, present.begin()->first, false, found);
      ASSERT_TRUE(found);
    }
    child.Signal();
    ASSERT_TRUE(child.Wait());
    batch(b, present, adds, drops);
    std::map<int32_t, uint32_t> ids;
    for (const auto& [id, yes] : present) ids[id] = 0;
    for (int i = 0; i < 400; ++i) {
      const int32_t id = i % 4 == 0 && !drops.empty() ? drops[size_t(i) % drops.size()] : int32_t(random() % 3100);
      bool found = false;
      const int32_t landed = LookUp(*c, id, true, found);
      ASSERT_EQ(found, ids.count(id) == 1) << id;
      ASSERT_EQ(landed, NearestIn(ids, id)) << id;
      ASSERT_EQ(c->GetRecordPosition(), uint32_t(std::distance(ids.begin(), ids.find(landed)) + 1)) << id;
    }
    ASSERT_EQ(c->GetRecordCount(), uint32_t(ids.size()));
  }
  EXPECT_EQ(0, child.Join());
}

// ---- Lookups in a deep index whose branch pages stay cached ----------------------

// Longs: Id (primary index) and a 200-character Text with the unique index
// "ByText": about nineteen keys to a page, so that 1,500 rows make a tree
// of three levels whose second level holds several pages, more than the
// product's two page buffers per index hold.
TTableDefinition LongsDefinition() {
  TTableDefinition d;
  d.Fields = Layout({MakeField("Id", DataType::Integer), MakeField("Text", DataType::String, 200)});
  TIndexDescriptor primary, byText;
  primary.SetFieldCount(1);
  primary.SetFieldNumber(0, 1);
  primary.SetUnique(true);
  primary.SetKeyLength(uint16_t(1 + GetFieldKeySize(DataType::Integer, d.Fields[0].PhysicalSize())));
  byText.SetName("ByText");
  byText.SetFieldCount(1);
  byText.SetFieldNumber(0, 2);
  byText.SetUnique(true);
  byText.SetKeyLength(uint16_t(1 + GetFieldKeySize(DataType::String, d.Fields[1].PhysicalSize())));
  d.IndexDescriptors = {primary, byText};
  return d;
}

// Spread over the key range by a multiplicative hash, and long.
std::string LongTextOf(int32_t id) {
  char head[16];
  std::snprintf(head, sizeof head, "T%08u", uint32_t(id) * 2654435761u % 100000000u);
  return std::string(head) + std::string(180, 'x');
}

void AppendLong(TDataCursor& c, int32_t id) {
  std::vector<uint8_t> row(c.RecordBufferSize());
  const std::string text = LongTextOf(id);
  c.InitRecord(row.data());
  c.PutField(1, row.data(), &id);
  c.PutField(2, row.data(), text.c_str());
  c.AppendRecord(row.data(), false);
}

// Looks the text of id up in ByText: the Id of the row found, 0 for none.
int32_t LookUpLong(TDataCursor& c, int32_t id) {
  std::vector<uint8_t> row(c.RecordBufferSize()), buffer(c.RecordBufferSize());
  const std::string text = LongTextOf(id);
  c.ClearRecordBuffer(row.data());
  c.PutField(2, row.data(), text.c_str());
  return c.Find(false, row.data(), 1, false, 0, buffer.data()) ? IdOf(buffer) : 0;
}

enum class TDeepChange { RolledBack, SpilledAndCommitted, SpilledAndRolledBack, AnotherProcess };

struct TDeepCase {
  const char* name;
  TDeepChange change;
};

class DeepIndexLookups : public TCursorTableFixture, public testing::WithParamInterface<TDeepCase> {};

// Lookups spread over the whole ByText tree cache its branch pages beside
// the two page buffers. Then the tree changes under them: a transaction
// splits cached branch pages and is rolled back; a transaction larger than
// its buffer writes pages to its private file and commits or rolls back;
// another process inserts and deletes rows (strict change detection). Every
// lookup, inside the transaction and after it, finds exactly the rows the
// model holds.
TEST_P(DeepIndexLookups, LookupsFindWhatTheModelHoldsAfterTheTreeChanges) {
  const TDeepCase c = GetParam();
  const std::string path = folder.path().string();
  {
    TDataTable* t = nullptr;
    ASSERT_EQ(0, dir->CreateTable("Longs", LongsDefinition(), false, false, t));
    ASSERT_EQ(0, dir->CloseTable(t, false, false, false));
  }
  constexpr int32_t kRows = 1500;
  // Another process's rounds: 300 rows added past the others, every ninth
  // row deleted.
  auto round = [](int r, std::set<int32_t>& ids) {
    for (int32_t id = 1; id <= 300; ++id) ids.insert(kRows + 1000 * (r + 1) + id);
    std::vector<int32_t> drop;
    int k = 0;
    for (int32_t id : ids)
      if (++k % 9 == r + 1) drop.push_back(id);
    for (int32_t id : drop) ids.erase(id);
    return drop;
  };
  std::optional<TForkedChild> child;
  if (c.change == TDeepChange::AnotherProcess) {
    child.emplace([&](TForkedChild& self) {
      TDataSession s(false);
      TDataDirectory* d = s.OpenDataDir("Test", path, false);
      auto cur = NewCursor(d, "Longs");
      cur->SetIndexName("ByText");
      std::set<int32_t> ids;
      for (int32_t id = 1; id <= kRows; ++id) ids.insert(id);
      self.Signal();
      for (int r = 0; r < 2; ++r) {
        if (!self.Wait()) return 2;
        const std::vector<int32_t> drop = round(r, ids);
        d->StartTxn(false);
        for (int32_t id = 1; id <= 300; ++id) AppendLong(*cur, kRows + 1000 * (r + 1) + id);
        std::vector<uint8_t> buffer(cur->RecordBufferSize());
        for (int32_t id : drop) {
          if (LookUpLong(*cur, id) != id || cur->GetCurRecord(buffer.data()) != ZEFTAR_NONE) return 3;
          cur->DeleteRecord(buffer.data(), false);
        }
        d->CommitTxn(true, false, false);
        self.Signal();
      }
      return 0;
    });
    ASSERT_TRUE(child->Wait());
    session->SetStrictChangeDetection(true);
  }
  auto cur = NewCursor(dir, "Longs");
  std::set<int32_t> ids;
  dir->StartTxn(false);
  for (int32_t id = 1; id <= kRows; ++id) AppendLong(*cur, id), ids.insert(id);
  dir->CommitTxn(true, false, false);
  cur->SetIndexName("ByText");
  // Every id the test ever used: those of the model answer with themselves,
  // the others with none.
  auto checkAll = [&](const std::string& where, int32_t every) {
    const int32_t last = kRows + 3000 + 300;
    for (int32_t id = 1; id <= last; id += every) {
      if (id > kRows && id % 1000 > 300) id = (id / 1000 + 1) * 1000 + 1;
      ASSERT_EQ(LookUpLong(*cur, id), ids.count(id) ? id : 0) << where << " " << id;
    }
    ASSERT_EQ(cur->GetRecordCount(), uint32_t(ids.size())) << where;
  };
  checkAll("before", 3);
  if (testing::Test::HasFatalFailure()) return;
  const TIndexFile& index = cur->DataTable()->IndexFile().File();
  EXPECT_GT(index.CachedPageCount(1), 2u) << "branch pages kept beside the two buffers";

  if (c.change == TDeepChange::AnotherProcess) {
    for (int r = 0; r < 2; ++r) {
      child->Signal();
      ASSERT_TRUE(child->Wait());
      round(r, ids);
      checkAll("after round " + std::to_string(r), 1);
      if (testing::Test::HasFatalFailure()) return;
    }
    EXPECT_EQ(0, child->Join());
    return;
  }
  const bool spill = c.change != TDeepChange::RolledBack;
  if (spill) session->SetTransactionBufferSize(48 * 1024);
  const std::set<int32_t> before = ids;
  dir->StartTxn(false);
  for (int32_t id = kRows + 1001; id <= kRows + 1300; ++id) AppendLong(*cur, id), ids.insert(id);
  std::vector<uint8_t> buffer(cur->RecordBufferSize());
  for (int32_t id = 2; id <= kRows; id += 7) {
    ASSERT_EQ(LookUpLong(*cur, id), id);
    ASSERT_EQ(cur->GetCurRecord(buffer.data()), ZEFTAR_NONE);
    cur->DeleteRecord(buffer.data(), false);
    ids.erase(id);
  }
  checkAll("in the transaction", 2);
  if (testing::Test::HasFatalFailure()) return;
  if (c.change == TDeepChange::SpilledAndCommitted) {
    dir->CommitTxn(true, false, false);
  } else {
    dir->RollbackTxn(false);
    ids = before;
  }
  checkAll("after the transaction", 1);
}

INSTANTIATE_TEST_SUITE_P(Changes, DeepIndexLookups,
                         testing::Values(TDeepCase{"RolledBack", TDeepChange::RolledBack},
                                         TDeepCase{"SpilledAndCommitted", TDeepChange::SpilledAndCommitted},
                                         TDeepCase{"SpilledAndRolledBack", TDeepChange::SpilledAndRolledBack},
                                         TDeepCase{"AnotherProcess", TDeepChange::AnotherProcess}),
                         [](const testing::TestParamInfo<TDeepCase>& info) { return info.param.name; });

}  // namespace

// ---- Steps over rows that change ahead of the cursor --------------------------

namespace {

std::string NameIn(TDataCursor& c, const std::vector<uint8_t>& buffer) {
  char text[64] = {};
  bool isNull = false;
  c.GetField(2, buffer.data(), isNull, text);
  return isNull ? std::string() : std::string(text);
}

// Gives the row of that id a new name through cursor c.
void Rename(TDataCursor& c, int32_t id, const std::string& name) {
  bool found = false;
  ASSERT_EQ(LookUp(c, id, false, found), id);
  ASSERT_TRUE(found);
  std::vector<uint8_t> row(c.RecordBufferSize());
  ASSERT_EQ(c.GetCurRecord(row.data()), ZEFTAR_NONE);
  c.PutField(2, row.data(), name.c_str());
  c.ModifyRecord(row.data(), true, false);
}

// Ids 1 to n, appended with the ids of each group of eight in a shuffled
// order: record order and id order then agree only roughly, so steps in id
// order jump back and forth inside each run a read takes.
std::vector<int32_t> ShuffledByEights(int32_t n, std::mt19937& random) {
  std::vector<int32_t> ids(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) ids[size_t(i)] = i + 1;
  for (size_t i = 0; i < ids.size(); i += 8)
    std::shuffle(ids.begin() + long(i), ids.begin() + long(std::min(ids.size(), i + 8)), random);
  return ids;
}

}  // namespace

// A cursor steps both ways through the table, in id order and in record
// order, while a second cursor of the same session renames rows just ahead
// of it, just behind it or anywhere: committed at once, left in a
// transaction the steps read inside of, or rolled back. Rows the cursor has
// not reached yet may already have been read along with the one it stands
// on; every step must still show its row as the model holds it. A record
// cache of six records makes the renamed rows leave the cache again soon
// after they were written.
TEST_F(Navigation, StepsShowRowsRenamedAheadOfThemAsTheModelHoldsThem) {
  session->SetMaxRecordBuffers(6);
  cursor->CloseCursor();
  cursor->OpenCursor();
  ASSERT_EQ(6u, cursor->DataTable()->DataFile().File().CacheCapacity());
  auto other = NewCursor(dir, "Holders");
  std::mt19937 random(1215);
  constexpr int32_t kRows = 700;
  std::map<int32_t, std::string> model, committed;
  for (int32_t id : ShuffledByEights(kRows, random)) {
    InsertRow(*dir, *other, id);
    model[id] = NameOf(id);
  }
  committed = model;
  int renames = 0;
  for (TOrder order : {TOrder::ById, TOrder::ByRecord}) {
    SCOPED_TRACE(OrderName(order));
    Choose(*cursor, order);
    // The model's rows in the order the cursor walks them.
    std::vector<int32_t> walk;
    std::vector<uint8_t> buffer(cursor->RecordBufferSize());
    for (int32_t id : Forward(*cursor)) walk.push_back(id);
    ASSERT_EQ(walk.size(), model.size());
    cursor->SetToBegin();
    long at = -1;  // index into walk; -1 before the first, walk.size() after the last
    bool open = false;
    for (int step = 0; step < 2500; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const int op = int(random() % 10);
      if (op < 6) {
        const bool forward = op < 5;
        const uint16_t code = forward ? cursor->GetNextRecord(buffer.data()) : cursor->GetPriorRecord(buffer.data());
        at = forward ? std::min<long>(at + 1, long(walk.size())) : std::max<long>(at - 1, -1);
        if (at < 0 || at >= long(walk.size())) {
          ASSERT_EQ(code, forward ? ZEFTAR_EOF : ZEFTAR_BOF);
          continue;
        }
        ASSERT_EQ(code, ZEFTAR_NONE);
        const int32_t id = walk[size_t(at)];
        ASSERT_EQ(IdOf(buffer), id);
        ASSERT_EQ(NameIn(*cursor, buffer), model[id]) << "id " << id;
      } else if (op < 9) {
        // Mostly rows the next steps reach.
        const long near = std::clamp<long>(at + long(random() % 48) - 8, 0, long(walk.size()) - 1);
        const int32_t id = op == 8 ? int32_t(random() % kRows) + 1 : walk[size_t(near)];
        const std::string name = "R" + std::to_string(++renames);
        if (!open) dir->StartTxn(false), open = true;
        Rename(*other, id, name);
        model[id] = name;
      }
      // Transactions of several renames: more than the cache holds, so
      // that the commit gives written rows back.
      if (open && op == 9 && random() % 2 == 0) {
        if (random() % 4 == 0) {
          dir->RollbackTxn(false);
          model = committed;
        } else {
          dir->CommitTxn(true, false, false);
          committed = model;
        }
        open = false;
      }
    }
    if (open) dir->CommitTxn(true, false, false), committed = model;
  }
  EXPECT_GT(renames, 500);
  session->SetMaxRecordBuffers(0);
}

// Another process renames a batch of rows ahead of a cursor that is half-way
// through a scan with strict change detection: the rest of the scan shows
// the new names, though the rows it had read along with the last one held
// the old.
using ScanProcesses = TCursorTableFixture;

TEST_F(ScanProcesses, AScanShowsTheRowsAnotherProcessRenamedAheadOfIt) {
  const std::string path = folder.path().string();
  constexpr int32_t kRows = 600;
  constexpr int kBatches = 4;
  auto batchName = [](int b, int32_t id) { return "B" + std::to_string(b) + "-" + std::to_string(id); };
  {
    auto c = NewCursor(dir, "Holders");
    for (int32_t id = 1; id <= kRows; ++id) InsertRow(*dir, *c, id);
  }
  TForkedChild child([&](TForkedChild& self) {
    TDataSession s(false);
    TDataDirectory* d = s.OpenDataDir("Test", path, false);
    auto c = NewCursor(d, "Holders");
    self.Signal();
    for (int b = 0; b < kBatches; ++b) {
      if (!self.Wait()) return 2;
      // Every row but the first 100 of what is left of the scan, in one
      // transaction.
      d->StartTxn(false);
      for (int32_t id = 1 + (b + 1) * 100; id <= kRows; id += 3) {
        bool found = false;
        if (LookUp(*c, id, false, found) != id) return 3;
        std::vector<uint8_t> row(c->RecordBufferSize());
        c->GetCurRecord(row.data());
        c->PutField(2, row.data(), batchName(b, id).c_str());
        c->ModifyRecord(row.data(), true, false);
      }
      d->CommitTxn(true, false, false);
      self.Signal();
    }
    return 0;
  });
  ASSERT_TRUE(child.Wait());
  session->SetStrictChangeDetection(true);
  auto c = NewCursor(dir, "Holders");
  std::map<int32_t, std::string> names;
  for (int32_t id = 1; id <= kRows; ++id) names[id] = NameOf(id);
  std::vector<uint8_t> buffer(c->RecordBufferSize());
  c->SetToBegin();
  for (int32_t id = 1; id <= kRows; ++id) {
    // A batch lands after every hundred rows the scan has shown.
    if (id % 100 == 1 && id / 100 < kBatches && id > 1) {
      const int b = id / 100 - 1;
      child.Signal();
      ASSERT_TRUE(child.Wait());
      for (int32_t r = 1 + (b + 1) * 100; r <= kRows; r += 3) names[r] = batchName(b, r);
    }
    ASSERT_EQ(c->GetNextRecord(buffer.data()), ZEFTAR_NONE) << id;
    ASSERT_EQ(IdOf(buffer), id);
    ASSERT_EQ(NameIn(*c, buffer), names[id]) << "id " << id;
  }
  EXPECT_EQ(c->GetNextRecord(buffer.data()), ZEFTAR_EOF);
  // The last batch lands once the scan is done.
  child.Signal();
  ASSERT_TRUE(child.Wait());
  EXPECT_EQ(0, child.Join());
}

// ---- Walks by a secondary index: records read in batches ------------------------

namespace {

// The rows of a walk: names in index order with their ids.
using TWalkRows = std::vector<std::pair<std::string, int32_t>>;

// Row i (from 0) of n: id i + 1, a name whose order is not the record order,
// so that a walk by name visits records all over the file.
std::string ScatteredName(int32_t i, int32_t n) {
  char text[16];
  std::snprintf(text, sizeof text, "W%05d", int((int64_t(i) * 733) % n));
  return text;
}

void AppendNamed(TDataCursor& c, int32_t id, const std::string& name) {
  std::vector<uint8_t> row(c.RecordBufferSize());
  c.InitRecord(row.data());
  c.PutField(1, row.data(), &id);
  c.PutField(2, row.data(), name.c_str());
  c.AppendRecord(row.data(), false);
}

// What another program does to the rows past a name, in one transaction:
// every third of them renamed in place (the new name sorts where the old
// one did), deleted, or given a new row just after it.
enum class TAhead { Rename, Delete, Insert };

std::string AheadName(TAhead change) {
  return change == TAhead::Rename ? "rename" : change == TAhead::Delete ? "delete" : "insert";
}

// The model after that change.
std::map<std::string, int32_t> Changed(const std::map<std::string, int32_t>& rows, const std::string& past,
                                       TAhead change) {
  std::map<std::string, int32_t> after;
  int k = 0;
  for (const auto& [name, id] : rows) {
    const bool touched = name > past && k++ % 3 == 0;
    if (!touched) {
      after[name] = id;
    } else if (change == TAhead::Rename) {
      after[name + "r"] = id;
    } else if (change == TAhead::Insert) {
      after[name] = id;
      after[name + "i"] = 100000 + id;
    }
  }
  return after;
}

}  // namespace

namespace {

// The other program's change to one row, inside its transaction: 0, or
// the child's exit code for a row it could not find or read.
int ChangeOneAhead(TDataCursor& w, int32_t id, const std::string& name, TAhead change) {
  bool found = false;
  if (LookUp(w, id, false, found) != id || !found) return 3;
  std::vector<uint8_t> row(w.RecordBufferSize());
  if (w.GetCurRecord(row.data()) != ZEFTAR_NONE) return 4;
  if (change == TAhead::Rename) {
    w.PutField(2, row.data(), (name + "r").c_str());
    w.ModifyRecord(row.data(), true, false);
  } else if (change == TAhead::Delete) {
    w.DeleteRecord(row.data(), false);
  } else {
    AppendNamed(w, 100000 + id, name + "i");
  }
  return 0;
}

// The forked writer of the tests below: fills the table with rows named
// ScatteredName, waits for the walk to pause, then in one transaction
// renames, deletes or adds beside every third row past `past`.
int FillThenChange(TForkedChild& self, TDataDirectory* d, std::unique_ptr<TDataCursor> w, int32_t rows,
                   const std::map<std::string, int32_t>& before, const std::string& past, TAhead change) {
  for (int32_t i = 0; i < rows; ++i) AppendNamed(*w, i + 1, ScatteredName(i, rows));
  self.Signal();
  if (!self.Wait()) return 2;
  d->StartTxn(false);
  int k = 0;
  for (const auto& [name, id] : before) {
    if (!(name > past && k++ % 3 == 0)) continue;
    if (const int failed = ChangeOneAhead(*w, id, name, change)) return failed;
  }
  d->CommitTxn(true, false, false);
  self.Signal();
  return 0;
}

}  // namespace

// A walk by name reads the records it visits next along with the one it
// stands on, under the one read lock, while another program commits a
// change to the rows ahead of it. Without strict change detection the walk
// may show rows read along before the commit as they were, but no more
// than one batch of them: its next read from the files sees the commit, and
// from there on every row is as the commit left it, none twice and none
// left out. With strict change detection the very next step sees it.
TEST_F(ScanProcesses, AWalkByNameSeesAnotherProcesssCommitByItsNextBatch) {
  const std::string path = folder.path().string();
  constexpr int32_t kRows = 900;
  constexpr size_t kPause = 300;
  struct TCase {
    TAhead change;
    bool strict;
  };
  const TCase cases[] = {{TAhead::Rename, false}, {TAhead::Delete, false}, {TAhead::Insert, false},
                         {TAhead::Rename, true},  {TAhead::Delete, true},  {TAhead::Insert, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(AheadName(c.change) +
                 (c.strict ? ", strict" : ""));
    const std::string table = "Walk" + std::to_string(&c - cases);
    CreateHolders(table);
    std::map<std::string, int32_t> before;
    for (int32_t i = 0; i < kRows; ++i) before[ScatteredName(i, kRows)] = i + 1;
    const std::string past = std::next(before.begin(), long(kPause) - 1)->first;
    const std::map<std::string, int32_t> after = Changed(before, past, c.change);
    TForkedChild child([&](TForkedChild& self) {
      TDataSession s(false);
      TDataDirectory* d = s.OpenDataDir("Test", path, false);
      return FillThenChange(self, d, NewCursor(d, table), kRows, before, past, c.change);
    });
    ASSERT_TRUE(child.Wait());
    session->SetStrictChangeDetection(c.strict);
    auto walker = NewCursor(dir, table);
    walker->SetIndexName("ByName");
    std::vector<uint8_t> buffer(walker->RecordBufferSize());
    TWalkRows shown;
    walker->SetToBegin();
    while (shown.size() < kPause && walker->GetNextRecord(buffer.data()) == ZEFTAR_NONE)
      shown.emplace_back(NameIn(*walker, buffer), IdOf(buffer));
    child.Signal();
    ASSERT_TRUE(child.Wait());
    while (walker->GetNextRecord(buffer.data()) == ZEFTAR_NONE) shown.emplace_back(NameIn(*walker, buffer), IdOf(buffer));
    walker->CloseCursor();
    ASSERT_EQ(0, child.Join());

    const TWalkRows first(before.begin(), std::next(before.begin(), long(kPause)));
    ASSERT_GE(shown.size(), kPause);
    ASSERT_EQ(TWalkRows(shown.begin(), shown.begin() + long(kPause)), first);
    // The rest: k rows as they were before the commit, then every row the
    // commit left after the last of them.
    const TWalkRows rest(shown.begin() + long(kPause), shown.end());
    const TWalkRows old(std::next(before.begin(), long(kPause)), before.end());
    std::optional<size_t> stale;
    for (size_t k = 0; k <= std::min(rest.size(), old.size()) && !stale; ++k) {
      if (k > 0 && rest[k - 1] != old[k - 1]) break;
      const std::string& from = k > 0 ? rest[k - 1].first : past;
      if (TWalkRows(rest.begin() + long(k), rest.end()) == TWalkRows(after.upper_bound(from), after.end())) stale = k;
    }
    ASSERT_TRUE(stale.has_value()) << "the walk mixed rows from before and after the commit";
    if (c.strict)
      EXPECT_EQ(*stale, 0u);
    else
      EXPECT_LE(*stale, size_t(TStorageCursor::MaxUpcoming));
  }
}

// A filtered walk by an index reads its next leaves along with the leaf it
// stands on, and their records in the same run, under the one read lock.
// Another program commits a change to the rows ahead of it: the walk may
// show rows read along before the commit as they were, but from its next
// read from the files on every row is as the commit left it, none twice and
// none left out; with strict change detection the very next step sees it.
// The rows: ids 1..N, scattered names; the filter lets about one in eight
// through.
TEST_F(ScanProcesses, AFilteredWalkByAnIndexSeesAnotherProcesssCommitByItsNextRead) {
  const std::string path = folder.path().string();
  constexpr int32_t kRows = 4000;
  constexpr size_t kPause = 90;
  const std::string cut = "W00500";
  struct TCase {
    const char* index;  // "" for the primary index
    TAhead change;
    bool strict;
  };
  const TCase cases[] = {{"", TAhead::Rename, false},      {"", TAhead::Delete, false},
                         {"", TAhead::Insert, false},      {"", TAhead::Delete, true},
                         {"ByName", TAhead::Rename, false}, {"ByName", TAhead::Delete, false},
                         {"ByName", TAhead::Insert, true}};
  // A row of the model: its place in the walk's order, then name and id.
  using TModel = std::map<std::string, std::pair<std::string, int32_t>>;
  for (const TCase& c : cases) {
    const bool byName = std::strlen(c.index) > 0;
    SCOPED_TRACE(std::string(byName ? "by name, " : "by id, ") +
                 AheadName(c.change) +
                 (c.strict ? ", strict" : ""));
    auto place = [&](const std::string& name, int32_t id) {
      char digits[16];
      std::snprintf(digits, sizeof digits, "%09d", int(id));
      return byName ? name : std::string(digits);
    };
    const std::string table = "Filtered" + std::to_string(&c - cases);
    CreateHolders(table);
    // Every row, in the walk's order; the rows the filter lets through.
    TModel all, before, after;
    for (int32_t i = 0; i < kRows; ++i) all[place(ScatteredName(i, kRows), i + 1)] = {ScatteredName(i, kRows), i + 1};
    for (const auto& [key, row] : all)
      if (row.first < cut) before[key] = row;
    const std::string past = std::next(before.begin(), long(kPause) - 1)->first;
    // The other program's change: every third row past the pause, of those
    // the filter lets through; renamed and new rows still pass.
    std::vector<std::pair<std::string, int32_t>> touched;
    int k = 0;
    for (const auto& [key, row] : before) {
      const bool touch = key > past && k++ % 3 == 0;
      if (touch) touched.push_back(row);
      if (!touch || c.change == TAhead::Insert) after[key] = row;
      if (touch && c.change == TAhead::Rename) after[place(row.first + "r", row.second)] = {row.first + "r", row.second};
      if (touch && c.change == TAhead::Insert)
        after[place(row.first + "i", 100000 + row.second)] = {row.first + "i", 100000 + row.second};
    }
    TForkedChild child([&](TForkedChild& self) {
      TDataSession s(false);
      TDataDirectory* d = s.OpenDataDir("Test", path, false);
      auto w = NewCursor(d, table);
      for (int32_t i = 0; i < kRows; ++i) AppendNamed(*w, i + 1, ScatteredName(i, kRows));
      self.Signal();
      if (!self.Wait()) return 2;
      d->StartTxn(false);
      for (const auto& [name, id] : touched) {
        if (const int failed = ChangeOneAhead(*w, id, name, c.change)) return failed;
      }
      d->CommitTxn(true, false, false);
      self.Signal();
      return 0;
    });
    ASSERT_TRUE(child.Wait());
    session->SetStrictChangeDetection(c.strict);
    auto walker = NewCursor(dir, table);
    if (byName) walker->SetIndexName(c.index);
    walker->ActivateFilter(walker->AddFilter(nullptr, ("Name < '" + cut + "'").c_str(), nullptr, false, nullptr,
                                             false, true, true, false, false));
    std::vector<uint8_t> buffer(walker->RecordBufferSize());
    TWalkRows shown;
    walker->SetToBegin();
    while (shown.size() < kPause && walker->GetNextRecord(buffer.data()) == ZEFTAR_NONE)
      shown.emplace_back(NameIn(*walker, buffer), IdOf(buffer));
    child.Signal();
    ASSERT_TRUE(child.Wait());
    while (walker->GetNextRecord(buffer.data()) == ZEFTAR_NONE) shown.emplace_back(NameIn(*walker, buffer), IdOf(buffer));
    walker->CloseCursor();
    ASSERT_EQ(0, child.Join());

    auto rows = [](TModel::const_iterator from, TModel::const_iterator to) {
      TWalkRows r;
      for (; from != to; ++from) r.push_back(from->second);
      return r;
    };
    ASSERT_GE(shown.size(), kPause);
    ASSERT_EQ(TWalkRows(shown.begin(), shown.begin() + long(kPause)),
              rows(before.begin(), std::next(before.begin(), long(kPause))));
    // The rest: k rows as they were before the commit, then every row the
    // commit left after the last of them.
    const TWalkRows rest(shown.begin() + long(kPause), shown.end());
    const TWalkRows old = rows(std::next(before.begin(), long(kPause)), before.end());
    std::optional<size_t> stale;
    for (size_t n = 0; n <= std::min(rest.size(), old.size()) && !stale; ++n) {
      if (n > 0 && rest[n - 1] != old[n - 1]) break;
      const std::string from = n > 0 ? place(rest[n - 1].first, rest[n - 1].second) : past;
      if (TWalkRows(rest.begin() + long(n), rest.end()) == rows(after.upper_bound(from), after.end())) stale = n;
    }
    ASSERT_TRUE(stale.has_value()) << "the walk mixed rows from before and after the commit";
    if (c.strict)
      EXPECT_EQ(*stale, 0u);
    else
      EXPECT_LE(*stale, size_t(TStorageCursor::MaxUpcoming));
  }
}

// ---- Batches of steps whose records come where they lie ------------------------

namespace {

// A walk in batches of VisitNextRecords: the ids and names of the steps in
// the order stepped, and whether every batch handed each of its steps over
// once, in ascending record order.
struct TBatchWalk {
  std::vector<int32_t> ids;
  std::vector<std::string> names;
  bool once = true;
  bool ascending = true;
};

TBatchWalk WalkInBatches(TDataCursor& c, uint32_t batch) {
  TBatchWalk w;
  c.SetToBegin();
  for (;;) {
    std::vector<std::optional<std::pair<int32_t, std::string>>> steps(batch);
    uint32_t last = 0;
    const uint32_t n = c.VisitNextRecords(batch, [&](uint32_t step, const uint8_t* buffer) {
      if (!buffer || step >= batch || steps[step]) {
        w.once = false;
        return;
      }
      const std::vector<uint8_t> row(buffer, buffer + c.RecordBufferSize());
      const uint32_t r = TDataCursor::GetBufferRecordNumber(buffer);
      if (r <= last) w.ascending = false;
      last = r;
      steps[step] = std::make_pair(IdOf(row), NameIn(c, row));
    });
    for (uint32_t i = 0; i < n; ++i) {
      if (!steps[i]) {
        w.once = false;
        continue;
      }
      w.ids.push_back(steps[i]->first);
      w.names.push_back(steps[i]->second);
    }
    if (n < batch) break;
  }
  return w;
}

}  // namespace

// Batches of steps give the rows GetNextRecord gives, in every order, with
// a range, with a filter, over a table with freed slots and inside a
// transaction that appended and renamed rows not yet committed (slots the
// file does not hold yet): each step's record handed over once, a batch's
// records in the order of their slots, and the cursor left on the last
// step, from where GetNextRecord goes on.
TEST_F(Navigation, BatchesOfStepsHandEachRecordOnceInSlotOrder) {
  Fill(700);
  for (uint32_t n = 3; n <= 700; n += 5) Delete(n);
  auto idKey = [&](int32_t id) {
    std::vector<uint8_t> k(cursor->GetKeyLength());
    std::vector<uint8_t> row(cursor->RecordBufferSize());
    row[9] = 1;
    StoreU32(row.data() + 10, uint32_t(id));
    cursor->BuildKey(row.data(), k.data());
    return k;
  };
  enum class TLimit { None, Range, Filter, Transaction };
  struct TCase {
    const char* name;
    TOrder order;
    TLimit limit;
  };
  const TCase cases[] = {
      {"by id", TOrder::ById, TLimit::None},
      {"by name", TOrder::ByName, TLimit::None},
      {"by record", TOrder::ByRecord, TLimit::None},
      {"by id within a range", TOrder::ById, TLimit::Range},
      {"by name, filtered", TOrder::ByName, TLimit::Filter},
      {"by record, filtered", TOrder::ByRecord, TLimit::Filter},
      {"by name in a transaction", TOrder::ByName, TLimit::Transaction},
      {"by id in a transaction", TOrder::ById, TLimit::Transaction},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    Choose(*cursor, c.order);
    TFilter* filter = nullptr;
    if (c.limit == TLimit::Range) {
      const std::vector<uint8_t> start = idKey(2000), end = idKey(8000);
      cursor->SetRange(true, start.data(), 0, end.data(), 0);
    } else if (c.limit == TLimit::Filter) {
      filter = cursor->AddFilter(nullptr, "Id > 3000", nullptr, false, nullptr, false, true, true, false, false);
      cursor->ActivateFilter(filter);
    } else if (c.limit == TLimit::Transaction) {
      dir->StartTxn(false);
      for (int32_t id = 20001; id <= 20300; ++id) AppendNamed(*cursor, id, "T" + std::to_string(id * 7 % 300));
      Choose(*cursor, TOrder::ById);
      for (int32_t id : {Expected(TOrder::ById)[10], Expected(TOrder::ById)[400]}) Rename(*cursor, id, "Renamed");
      Choose(*cursor, c.order);
    }
    // What GetNextRecord shows, row by row.
    std::vector<int32_t> ids;
    std::vector<std::string> names;
    {
      std::vector<uint8_t> buffer(cursor->RecordBufferSize());
      cursor->SetToBegin();
      while (cursor->GetNextRecord(buffer.data()) == ZEFTAR_NONE) {
        ids.push_back(IdOf(buffer));
        names.push_back(NameIn(*cursor, buffer));
      }
    }
    ASSERT_GT(ids.size(), 50u);
    for (uint32_t batch : {1u, 7u, 64u, 5000u}) {
      SCOPED_TRACE("batches of " + std::to_string(batch));
      const TBatchWalk w = WalkInBatches(*cursor, batch);
      EXPECT_TRUE(w.once);
      EXPECT_TRUE(w.ascending);
      EXPECT_EQ(w.ids, ids);
      EXPECT_EQ(w.names, names);
      EXPECT_EQ(cursor->GetNextRecord(nullptr), ZEFTAR_EOF);
    }
    // Part of the way: the cursor stands on the last record stepped onto.
    cursor->SetToBegin();
    EXPECT_EQ(cursor->VisitNextRecords(40, [](uint32_t, const uint8_t*) {}), 40u);
    EXPECT_EQ(CurrentId(*cursor), ids[39]);
    std::vector<uint8_t> buffer(cursor->RecordBufferSize());
    ASSERT_EQ(cursor->GetNextRecord(buffer.data()), ZEFTAR_NONE);
    EXPECT_EQ(IdOf(buffer), ids[40]);
    ASSERT_EQ(cursor->GetPriorRecord(buffer.data()), ZEFTAR_NONE);
    EXPECT_EQ(IdOf(buffer), ids[39]);
    if (c.limit == TLimit::Range) cursor->ResetRange();
    if (filter) cursor->DropFilter(filter);
    if (c.limit == TLimit::Transaction) dir->RollbackTxn(false);
  }
}

// Another program commits a change to the rows ahead of a walk in batches
// by name, between two batches: a batch takes the table's read lock before
// its first step, so the next batch already shows every row as the commit
// left it, with or without strict change detection, none twice and none
// left out.
TEST_F(ScanProcesses, TheBatchAfterAnotherProcesssCommitShowsIt) {
  const std::string path = folder.path().string();
  constexpr int32_t kRows = 900;
  constexpr uint32_t kBatch = 100;
  constexpr size_t kPause = 300;
  struct TCase {
    TAhead change;
    bool strict;
  };
  const TCase cases[] = {{TAhead::Rename, false}, {TAhead::Delete, false}, {TAhead::Insert, false},
                         {TAhead::Rename, true},  {TAhead::Delete, true},  {TAhead::Insert, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(AheadName(c.change) +
                 (c.strict ? ", strict" : ""));
    const std::string table = "Batch" + std::to_string(&c - cases);
    CreateHolders(table);
    std::map<std::string, int32_t> before;
    for (int32_t i = 0; i < kRows; ++i) before[ScatteredName(i, kRows)] = i + 1;
    const std::string past = std::next(before.begin(), long(kPause) - 1)->first;
    const std::map<std::string, int32_t> after = Changed(before, past, c.change);
    TForkedChild child([&](TForkedChild& self) {
      TDataSession s(false);
      TDataDirectory* d = s.OpenDataDir("Test", path, false);
      return FillThenChange(self, d, NewCursor(d, table), kRows, before, past, c.change);
    });
    ASSERT_TRUE(child.Wait());
    session->SetStrictChangeDetection(c.strict);
    auto walker = NewCursor(dir, table);
    walker->SetIndexName("ByName");
    walker->SetToBegin();
    TWalkRows shown;
    auto batch = [&] {
      std::vector<std::optional<std::pair<std::string, int32_t>>> steps(kBatch);
      const uint32_t n = walker->VisitNextRecords(kBatch, [&](uint32_t step, const uint8_t* buffer) {
        const std::vector<uint8_t> row(buffer, buffer + walker->RecordBufferSize());
        steps[step] = std::make_pair(NameIn(*walker, row), IdOf(row));
      });
      for (uint32_t i = 0; i < n; ++i) {
        EXPECT_TRUE(steps[i].has_value()) << "step " << i;
        if (steps[i]) shown.push_back(*steps[i]);
      }
      return n;
    };
    while (shown.size() < kPause && batch() == kBatch) {
    }
    child.Signal();
    ASSERT_TRUE(child.Wait());
    while (batch() == kBatch) {
    }
    walker->CloseCursor();
    ASSERT_EQ(0, child.Join());

    ASSERT_GE(shown.size(), kPause);
    EXPECT_EQ(TWalkRows(shown.begin(), shown.begin() + long(kPause)),
              TWalkRows(before.begin(), std::next(before.begin(), long(kPause))));
    EXPECT_EQ(TWalkRows(shown.begin() + long(kPause), shown.end()), TWalkRows(after.upper_bound(past), after.end()));
  }
}

// Inside a transaction and out of one, a second cursor of this program
// deletes and adds rows far ahead of a walk by the key, past the leaves the
// walk may have read ahead: the rest of the walk shows the table as it is.
TEST_F(Navigation, AWalkByTheKeyShowsWhatAnotherCursorChangedFarAheadOfIt) {
  auto other = NewCursor(dir, "Holders");
  auto put = [&](int32_t id) {
    std::vector<uint8_t> row(other->RecordBufferSize());
    const std::string name = NameOf(id);
    other->InitRecord(row.data());
    other->PutField(1, row.data(), &id);
    other->PutField(2, row.data(), name.c_str());
    other->AppendRecord(row.data(), false);
  };
  auto drop = [&](int32_t id) {
    bool found = false;
    std::vector<uint8_t> row(other->RecordBufferSize());
    ASSERT_EQ(LookUp(*other, id, false, found), id);
    ASSERT_TRUE(found);
    ASSERT_EQ(other->GetCurRecord(row.data()), ZEFTAR_NONE);
    other->DeleteRecord(row.data(), false);
  };
  std::set<int32_t> model;
  dir->StartTxn(false);
  for (int32_t id = 2; id <= 40000; id += 2) put(id), model.insert(id);
  dir->CommitTxn(true, false, false);
  std::mt19937 random(1216);
  for (const bool inTransaction : {false, true}) {
    SCOPED_TRACE(inTransaction ? "in a transaction" : "a commit each");
    cursor->SwitchIndex(IndexNumber::Primary);
    cursor->SetToBegin();
    std::vector<uint8_t> buffer(cursor->RecordBufferSize());
    if (inTransaction) dir->StartTxn(false);
    int32_t at = 0;
    for (int step = 0; step < 300; ++step) {
      ASSERT_EQ(cursor->GetNextRecord(buffer.data()), ZEFTAR_NONE);
      const auto want = model.upper_bound(at);
      ASSERT_EQ(IdOf(buffer), *want);
      at = *want;
    }
    // Rows ahead of the walk: some a few leaves on, some far.
    std::vector<int32_t> gone, added;
    for (int i = 0; i < 40; ++i) {
      auto it = model.upper_bound(at + 400 + int32_t(random() % 30000));
      if (it != model.end() && std::find(gone.begin(), gone.end(), *it) == gone.end()) gone.push_back(*it);
      const int32_t odd = (at + 401 + int32_t(random() % 30000)) | 1;
      if (!model.count(odd) && std::find(added.begin(), added.end(), odd) == added.end()) added.push_back(odd);
    }
    for (int32_t id : gone) {
      if (!inTransaction) dir->StartTxn(false);
      drop(id);
      if (!inTransaction) dir->CommitTxn(true, false, false);
      model.erase(id);
    }
    for (int32_t id : added) {
      if (!inTransaction) dir->StartTxn(false);
      put(id);
      if (!inTransaction) dir->CommitTxn(true, false, false);
      model.insert(id);
    }
    std::vector<int32_t> rest, expected(model.upper_bound(at), model.end());
    while (cursor->GetNextRecord(buffer.data()) == ZEFTAR_NONE) rest.push_back(IdOf(buffer));
    EXPECT_EQ(rest, expected);
    if (inTransaction) dir->CommitTxn(true, false, false);
  }
}

// Outside a transaction a walk in record order reads each run of slots
// under a read lock of its own, whose change check reads both headers: from
// read calls, or from a mapping of the files (here mapped at the first
// repeat). Another program that filled the table one commit per row commits
// a change to the rows ahead between two runs; the rows of the run the walk
// stands in may show as they were, and from its next run on every row is as
// the commit left it, none twice and none left out.
TEST_F(ScanProcesses, AWalkInRecordOrderSeesAnotherProcesssCommitByItsNextRun) {
  const std::string path = folder.path().string();
  constexpr int32_t kRows = 1500;
  constexpr size_t kPause = 600;
  struct TCase {
    TAhead change;
    bool mapped;
  };
  const TCase cases[] = {{TAhead::Rename, false}, {TAhead::Delete, false}, {TAhead::Insert, false},
                         {TAhead::Rename, true},  {TAhead::Delete, true},  {TAhead::Insert, true}};
  using TRows = std::vector<std::pair<int32_t, std::string>>;
  TRows before;
  for (int32_t id = 1; id <= kRows; ++id) before.emplace_back(id, "N" + std::to_string(id));
  // Every third row past the pause, in record order (new rows go last).
  auto changed = [&](TAhead change) {
    TRows after, added;
    for (const auto& [id, name] : before) {
      const bool touched = size_t(id) > kPause && id % 3 == 0;
      if (!touched || change == TAhead::Insert) after.emplace_back(id, name);
      if (touched && change == TAhead::Rename) after.emplace_back(id, name + "r");
      if (touched && change == TAhead::Insert) added.emplace_back(100000 + id, name + "i");
    }
    after.insert(after.end(), added.begin(), added.end());
    return after;
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(AheadName(c.change) + (c.mapped ? ", mapped" : ", read calls"));
    TMappedReads::SetEnabled(c.mapped);
    TMappedReads::SetRepeatsBeforeMapping(0);
    const std::string table = "Run" + std::to_string(&c - cases);
    CreateHolders(table);
    const TRows after = changed(c.change);
    TForkedChild child([&](TForkedChild& self) {
      TDataSession s(false);
      TDataDirectory* d = s.OpenDataDir("Test", path, false);
      auto w = NewCursor(d, table);
      for (const auto& [id, name] : before) AppendNamed(*w, id, name);
      self.Signal();
      if (!self.Wait()) return 2;
      d->StartTxn(false);
      for (const auto& [id, name] : before) {
        if (!(size_t(id) > kPause && id % 3 == 0)) continue;
        if (const int failed = ChangeOneAhead(*w, id, name, c.change)) return failed;
      }
      d->CommitTxn(true, false, false);
      self.Signal();
      return 0;
    });
    ASSERT_TRUE(child.Wait());
    auto walker = NewCursor(dir, table, false, true);
    walker->SetToBegin();
    TRows shown;
    std::vector<uint8_t> buffer(walker->RecordBufferSize());
    auto step = [&] {
      if (walker->GetNextRecord(buffer.data()) != ZEFTAR_NONE) return false;
      shown.emplace_back(IdOf(buffer), NameIn(*walker, buffer));
      return true;
    };
    while (shown.size() < kPause && step()) {
    }
    for (TFileHandler* h : {&walker->DataTable()->DataFile().Handler(), &walker->DataTable()->IndexFile().Handler()}) {
      auto* file = dynamic_cast<TPhysicalFile*>(h->File());
      ASSERT_NE(nullptr, file);
      EXPECT_EQ(c.mapped, file->ReadsMapped());
    }
    const size_t run = walker->DataTable()->DataFile().File().ReadAheadCount();
    child.Signal();
    ASSERT_TRUE(child.Wait());
    while (step()) {
    }
    walker->CloseCursor();
    ASSERT_EQ(0, child.Join());

    ASSERT_GE(shown.size(), kPause);
    EXPECT_EQ(TRows(shown.begin(), shown.begin() + long(kPause)), TRows(before.begin(), before.begin() + long(kPause)));
    // The rows read along before the commit, then the commit's rows.
    bool seen = false;
    for (size_t k = 0; k <= run && !seen; ++k) {
      TRows expected(before.begin() + long(kPause), before.begin() + long(kPause + k));
      for (const auto& row : after)
        if (size_t(row.first) > kPause + k) expected.push_back(row);
      seen = TRows(shown.begin() + long(kPause), shown.end()) == expected;
    }
    EXPECT_TRUE(seen) << shown.size() - kPause << " rows after the pause, runs of " << run;
  }
  TMappedReads::SetRepeatsBeforeMapping(256);
  TMappedReads::SetEnabled(true);
}

// ---- A walk through the file reads on past its runs ---------------------------

namespace {

// The table's files byte for byte, but for the clock time of the data
// header's last write.
std::string FilesOfTable(const std::filesystem::path& folder, const std::string& table) {
  auto bytes = [&](const char* ext) {
    std::ifstream in(folder / (table + ext), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::string data = bytes(".DAT");
  ZeroHeaderClock(data);
  return data + "|IDX|" + bytes(".IDX");
}

}  // namespace

// A walk that has gone some way through the file reads the slots past its
// run in the same transfer, and takes a later run from them rather than
// reading it again, but only once that run's miss has taken its read lock
// and found nothing changed. Another program (or another cursor of this
// one) changes rows around and ahead of the walk while it pauses: the walk
// shows exactly the rows, at exactly the steps, that it shows when each run
// is read on its own.
TEST_F(ScanProcesses, AWalkThatReadsOnSeesAChangeAtTheStepItSawItBefore) {
  const std::string path = folder.path().string();
  // Some 40-byte records: a run is about 200 of them, a read on past it
  // about 1,600, and the cache takes the first 400.
  constexpr int32_t kRows = 4000;
  struct TCase {
    TOrder order;
    size_t pause;      // rows shown before the change
    int32_t from, to;  // every third id from `from` to `to` changes
    TAhead change;
    bool strict;
    bool forked;  // the change by another program; else by another cursor here
    bool shown;   // the walk shows the change (not all in the run it stands in)
    // The rows written each in a commit of its own (no transaction), as a
    // table filled a row at a time is; else all in one transaction.
    bool commitPerRow = false;
  };
  const TCase cases[] = {
      {TOrder::ByRecord, 700, 650, 1200, TAhead::Rename, false, true, true},
      {TOrder::ByRecord, 1000, 1001, 1010, TAhead::Delete, false, true, false},
      {TOrder::ByRecord, 1870, 1800, 2400, TAhead::Rename, false, true, true},
      {TOrder::ByRecord, 2500, 2600, kRows, TAhead::Insert, false, true, true},
      {TOrder::ByRecord, 1000, 1001, 1010, TAhead::Delete, true, true, true},
      {TOrder::ById, 700, 650, 1900, TAhead::Delete, false, true, true},
      {TOrder::ById, 2500, 2600, 2700, TAhead::Rename, false, true, true},
      {TOrder::ByRecord, 700, 701, 1500, TAhead::Rename, false, false, true},
      {TOrder::ById, 1200, 1100, 1900, TAhead::Delete, false, false, true},
      {TOrder::ByRecord, 1000, 1001, 1010, TAhead::Delete, false, true, false, true},
      {TOrder::ById, 700, 650, 1200, TAhead::Rename, false, true, true, true},
  };
  auto nameOf = [](int32_t id) { return "H" + std::to_string(id); };
  int table = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(OrderName(c.order)) + ", pause " + std::to_string(c.pause) + ", " +
                 AheadName(c.change) + (c.strict ? ", strict" : "") + (c.forked ? "" : ", here") +
                 (c.commitPerRow ? ", a commit per row" : ""));
    auto fill = [&](TDataDirectory* d, TDataCursor& w) {
      if (!c.commitPerRow) d->StartTxn(false);
      for (int32_t id = 1; id <= kRows; ++id) AppendNamed(w, id, nameOf(id));
      if (!c.commitPerRow) d->CommitTxn(true, false, false);
    };
    auto change = [&](TDataCursor& w) {
      for (int32_t id = c.from; id <= c.to; id += 3)
        if (const int failed = ChangeOneAhead(w, id, nameOf(id), c.change)) return failed;
      return 0;
    };
    // Each run alone; read on past the runs; read on with each record the
    // walk steps onto read the common way, not taken where the cache or the
    // last read holds it; and read on with every step in index order the
    // general one, none within a leaf taken apart.
    struct TWay {
      bool readOn, held, leafStep;
    };
    const TWay ways[] = {{false, true, true}, {true, true, true}, {true, false, true}, {true, true, false}};
    TWalkRows shown[4];
    std::string files[4];
    for (int way = 0; way < 4; ++way) {
      const bool readOn = ways[way].readOn, held = ways[way].held;
      const std::string name = "ReadOn" + std::to_string(table++);
      CreateHolders(name);
      std::optional<TForkedChild> child;
      std::unique_ptr<TDataCursor> here;
      if (c.forked) {
        child.emplace([&](TForkedChild& self) {
          TDataSession s(false);
          TDataDirectory* d = s.OpenDataDir("Test", path, false);
          auto w = NewCursor(d, name);
          fill(d, *w);
          self.Signal();
          if (!self.Wait(120000)) return 2;
          d->StartTxn(false);
          if (const int failed = change(*w)) return failed;
          d->CommitTxn(true, false, false);
          self.Signal();
          return 0;
        });
        ASSERT_TRUE(child->Wait(120000));
      } else {
        here = NewCursor(dir, name);
        fill(dir, *here);
      }
      TDataFile::SetReadOnPastRuns(readOn);
      TDataFile::SetCopyHeldRecords(held);
      TDataCursor::UseLeafStepShortCut(ways[way].leafStep);
      session->SetStrictChangeDetection(c.strict);
      auto walker = NewCursor(dir, name);
      walker->SwitchIndex(c.order == TOrder::ById ? 0 : IndexNumber::RecordOrder);
      std::vector<uint8_t> buffer(walker->RecordBufferSize());
      TWalkRows& rows = shown[way];
      walker->SetToBegin();
      while (rows.size() < c.pause && walker->GetNextRecord(buffer.data()) == ZEFTAR_NONE)
        rows.emplace_back(NameIn(*walker, buffer), IdOf(buffer));
      if (child) {
        child->Signal();
        ASSERT_TRUE(child->Wait(120000));
      } else {
        ASSERT_EQ(0, change(*here));
      }
      while (walker->GetNextRecord(buffer.data()) == ZEFTAR_NONE)
        rows.emplace_back(NameIn(*walker, buffer), IdOf(buffer));
      walker->CloseCursor();
      if (here) here->CloseCursor();
      if (child) { ASSERT_EQ(0, child->Join()); }
      TDataFile::SetReadOnPastRuns(true);
      TDataFile::SetCopyHeldRecords(true);
      TDataCursor::UseLeafStepShortCut(true);
      session->SetStrictChangeDetection(false);
      files[way] = FilesOfTable(folder.path(), name);
    }
    ASSERT_GE(shown[0].size(), c.pause);
    EXPECT_EQ(shown[1], shown[0]);
    EXPECT_TRUE(files[1] == files[0]) << "the files differ";
    EXPECT_EQ(shown[2], shown[1]);
    EXPECT_TRUE(files[2] == files[1]) << "the files differ, records read the common way";
    EXPECT_EQ(shown[3], shown[1]);
    EXPECT_TRUE(files[3] == files[1]) << "the files differ, every step the general one";
    // Whether some step after the pause shows the change: not when it all
    // lies in the run the walk stood in and read before it.
    bool seen = false;
    for (size_t i = c.pause; i < shown[0].size() && !seen; ++i) {
      const auto& [rowName, id] = shown[0][i];
      seen = rowName != nameOf(id) || (i > 0 && id != shown[0][i - 1].second + 1);
    }
    EXPECT_EQ(seen, c.shown);
  }
}

// A step onto the next entry of the same leaf in index order takes a short
// cut past the general step's checks. With it and without it a walk shows
// the same rows, positions and record numbers and answers the same codes,
// by either index, within a range and through a filter, while another
// cursor renames, deletes and adds rows ahead of it and behind it between
// its steps, and steps back now and then.
TEST_F(ScanProcesses, StepsWithinALeafShowWhatTheGeneralStepsShow) {
  constexpr int32_t kRows = 1500;
  struct TCase {
    const char* index;   // "" for the primary index
    bool range;          // ids 200 to 1300, or names W00200 to W01300
    const char* filter;  // "" for none
    bool strict;
  };
  const TCase cases[] = {
      {"", false, "", false},           {"ByName", false, "", false},     {"", true, "", false},
      {"ByName", true, "", true},       {"", false, "Id > 300", false},   {"ByName", false, "Id < 1000", false},
      {"", true, "Id < 1100", true},    {"", false, "", true},
  };
  struct TStep {
    uint16_t code;
    int32_t id;
    std::string name;
    uint32_t position, record;
    bool operator==(const TStep&) const = default;
  };
  int table = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(*c.index ? c.index : "by id") + (c.range ? ", range" : "") +
                 (*c.filter ? std::string(", ") + c.filter : "") + (c.strict ? ", strict" : ""));
    std::vector<TStep> shown[2];
    for (int way = 0; way < 2; ++way) {
      const std::string name = "Leaf" + std::to_string(table++);
      CreateHolders(name);
      auto other = NewCursor(dir, name);
      dir->StartTxn(false);
      for (int32_t i = 0; i < kRows; ++i) AppendNamed(*other, i + 1, ScatteredName(i, kRows));
      dir->CommitTxn(true, false, false);
      TDataCursor::UseLeafStepShortCut(way == 0);
      session->SetStrictChangeDetection(c.strict);
      auto walker = NewCursor(dir, name);
      if (*c.index) walker->SetIndexName(c.index);
      if (c.range) {
        std::vector<uint8_t> low(walker->RecordBufferSize()), high(walker->RecordBufferSize());
        walker->ClearRecordBuffer(low.data());
        walker->ClearRecordBuffer(high.data());
        const int32_t lowId = 200, highId = 1300;
        if (*c.index) {
          walker->PutField(2, low.data(), "W00200");
          walker->PutField(2, high.data(), "W01300");
        } else {
          walker->PutField(1, low.data(), &lowId);
          walker->PutField(1, high.data(), &highId);
        }
        walker->SetRange(false, low.data(), 1, high.data(), 1);
      }
      if (*c.filter)
        walker->ActivateFilter(
            walker->AddFilter(nullptr, c.filter, nullptr, false, nullptr, false, true, true, false, false));
      std::vector<uint8_t> buffer(walker->RecordBufferSize());
      walker->SetToBegin();
      int changes = 0;
      for (int step = 0; step < 4 * kRows; ++step) {
        // Ten rows a change, each changed once: ahead of the walk and
        // behind it, on its leaf and on others.
        if (step % 61 == 30) {
          const TAhead kind = TAhead(changes % 3);
          for (int j = 0; j < 10; ++j) {
            const int32_t id = int32_t((int64_t(changes) * 10 + j) * 7 % kRows) + 1;
            ASSERT_EQ(0, ChangeOneAhead(*other, id, ScatteredName(id - 1, kRows), kind)) << "id " << id;
          }
          ++changes;
        }
        const bool back = step % 97 == 96;
        const uint16_t code = back ? walker->GetPriorRecord(buffer.data()) : walker->GetNextRecord(buffer.data());
        shown[way].push_back({code, IdOf(buffer), NameIn(*walker, buffer), walker->GetRecordPosition(),
                              walker->GetCurrentRecordNumber()});
        if (code == ZEFTAR_EOF) break;
      }
      walker->CloseCursor();
      other->CloseCursor();
      TDataCursor::UseLeafStepShortCut(true);
      session->SetStrictChangeDetection(false);
    }
    ASSERT_GT(shown[0].size(), 100u);
    EXPECT_EQ(ZEFTAR_EOF, shown[0].back().code);
    ASSERT_EQ(shown[1].size(), shown[0].size());
    for (size_t i = 0; i < shown[0].size(); ++i)
      ASSERT_TRUE(shown[0][i] == shown[1][i])
          << "step " << i << ": id " << shown[0][i].id << " " << shown[0][i].name << " at "
          << shown[0][i].position << ", record " << shown[0][i].record << "; the general way: id " << shown[1][i].id
          << " " << shown[1][i].name << " at " << shown[1][i].position << ", record " << shown[1][i].record;
  }
}
