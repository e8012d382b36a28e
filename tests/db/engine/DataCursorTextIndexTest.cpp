// The cursor side of the text index: the table's parameters stored in and
// read from index 32's data pages (and refused when damaged), and the word
// keys of string and memo fields kept in step with a record.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "db/base/EZEFTAREngineError.h"
#include "db/storage/IndexFile.h"
#include "db/storage/IndexTree.h"
#include "db/storage/Page.h"
#include "tests/db/engine/MemoTableTestSupport.h"

namespace {

using namespace MemoFields;

TLanguageStringList Words(std::initializer_list<std::string> words) {
  TLanguageStringList list;
  list.SetSorted(true);
  for (const std::string& w : words) list.Add(w);
  return list;
}

std::vector<std::string> Strings(const TLanguageStringList& list) {
  std::vector<std::string> out;
  for (int i = 0; i < list.Count(); ++i) out.push_back(list.Strings(i));
  return out;
}

class CursorTextIndex : public TMemoFixture {
 protected:
  void SetUp() override {
    TMemoFixture::SetUp();
    SetUpMemos(true);
  }

  // The parameters as a new cursor of another session reads them.
  TTextIndexParams StoredParams(const std::string& table = "Memos") {
    std::unique_ptr<TDataCursor> other = NewCursor(OtherUser(), table);
    TTextIndexParams p;
    p.StopWords = other->GetStopWords();
    p.SpaceChars = other->GetSpaceChars();
    p.IncludeChars = other->GetIncludeChars();
    return p;
  }
  // Sets the parameters through a cursor that then closes, which stores them.
  void StoreParams(const TLanguageStringList* stopWords, const TCharSet& space, const TCharSet& include,
                   const std::string& table = "Memos") {
    std::unique_ptr<TDataCursor> c = NewCursor(dir, table);
    c->SetTextIndexParams(stopWords, space, include);
    EXPECT_TRUE(c->TextIndexParamsChanged());
    c->CloseCursor();
  }

  bool HasKey(uint16_t field, const std::string& word, const std::vector<uint8_t>& image) {
    uint8_t key[kTextIndexKeyLength];
    memos->TextIndex()->BuildTextKey(field, word, TDataCursor::GetRecordAutoIncValue(image.data()), key);
    bool found = false;
    {
      TCurrentIndexHold hold(*memos->Position(), IndexNumber::Text);
      found = memos->Tree()->KeyExistsForRecord(key, TDataCursor::GetBufferRecordNumber(image.data()));
    }
    memos->EndRead();
    return found;
  }

  uint16_t OpenNotes(std::vector<uint8_t>& image) {
    uint32_t size = 0;
    return memos->OpenBlob(Notes, image.data(), 2, false, true, size);
  }
  void SetNotes(std::vector<uint8_t>& image, const std::string& text) {
    ASSERT_EQ(0, memos->TruncateBlob(Notes, image.data(), 0));
    ASSERT_EQ(0, memos->PutBlob(Notes, image.data(), 0, text.data(), uint32_t(text.size())));
  }

  // Writes bytes into the index file at a page's offset, with every cursor
  // and so the table closed.
  void PatchIndexPage(const std::string& table, uint32_t page, uint32_t offset, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(folder.file(table + ".IDX").c_str(), "r+b");
    ASSERT_NE(nullptr, f);
    std::fseek(f, long(page) * IndexFileLimits::BlockSize + offset, SEEK_SET);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  static std::vector<uint8_t> U32(uint32_t v) {
    std::vector<uint8_t> b(4);
    StoreU32(b.data(), v);
    return b;
  }
};

TEST_F(CursorTextIndex, ATableWithoutStoredParametersHasTheDefaults) {
  EXPECT_FALSE(memos->TextIndexParamsLoaded());
  const TLanguageStringList& stop = memos->GetStopWords();
  EXPECT_TRUE(memos->TextIndexParamsLoaded());
  EXPECT_FALSE(memos->TextIndexParamsChanged());
  ASSERT_EQ(22, stop.Count());
  EXPECT_EQ("A", stop.Strings(0));
  EXPECT_EQ("WILL", stop.Strings(21));
  EXPECT_EQ(GetDefaultSpaceChars(), memos->GetSpaceChars());
  EXPECT_EQ(GetDefaultIncludeChars(), memos->GetIncludeChars());
  // Loading leaves the cursor on its own index.
  EXPECT_EQ(IndexNumber::Primary, memos->Position()->CurrentIndex());
}

TEST_F(CursorTextIndex, StoredParametersAreReadBackInOrder) {
  TCharSet space = StringToCharSet(" ;"), include = StringToCharSet("abcXYZ019");
  std::vector<std::string> many;
  // 40 words of 200 characters: three data pages.
  for (int i = 0; i < 40; ++i) many.push_back(std::string(1, char('A' + i % 26)) + std::to_string(100 + i) +
                                              std::string(196, char('a' + i % 26)));
  TLanguageStringList long_;
  long_.SetSorted(true);
  for (const std::string& w : many) long_.Add(w);
  TLanguageStringList small = Words({"DOOR", "ALARM", "THE"});
  struct Case {
    const char* what;
    const TLanguageStringList* list;
  } cases[] = {
      {"three words", &small}, {"three pages of words", &long_}, {"no list", nullptr}, {"shorter again", &small}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreParams(c.list, space, include);
    TTextIndexParams p = StoredParams();
    EXPECT_EQ(c.list ? Strings(*c.list) : std::vector<std::string>{}, Strings(p.StopWords));
    EXPECT_EQ(space, p.SpaceChars);
    EXPECT_EQ(include, p.IncludeChars);
  }
  // The long list went over a chain of data pages, which stays linked.
  memos->CloseCursor();
  memos->OpenCursor();
  const uint32_t first = memos->IndexFile().GetDataRootPageNumber(IndexNumber::Text);
  ASSERT_NE(0u, first);
  TPage* page = nullptr;
  {
    TCurrentIndexHold hold(*memos->Position(), IndexNumber::Text);
    ASSERT_TRUE(memos->GetPage(first, false, page));
    EXPECT_EQ(PageType::Data, page->PageType());
    EXPECT_NE(0u, page->NextPage());
    memos->ReleasePage(page);
  }
  memos->EndRead();
}

TEST_F(CursorTextIndex, DamagedStoredParametersAreRefusedWithTheCursorsIndexKept) {
  std::vector<std::string> many;
  for (int i = 0; i < 30; ++i) many.push_back(std::string(200, char('a' + i)));
  TLanguageStringList long_;
  for (const std::string& w : many) long_.Add(w);
  TLanguageStringList one = Words({"X"});
  memos.reset();

  // Area offsets of the one-word list: count 13, length 17, "X" 21, space-set
  // length 22.
  constexpr uint32_t kArea = PageLayout::HeaderSize;
  struct Case {
    const char* what;
    bool longList;
    int page;  // 0 the first data page, 1 the second
    uint32_t offset;
    std::vector<uint8_t> bytes;  // none: the page's own number
  } cases[] = {
      {"first page not a data page", false, 0, 0, {PageType::Leaf}},
      {"negative stop-word count", false, 0, kArea, U32(0xFFFFFFFFu)},
      {"count past the stored words", false, 0, kArea, U32(1000000)},
      {"stop word of 300 characters", false, 0, kArea + 4, U32(300)},
      {"space set of 33 bytes", false, 0, kArea + 9, U32(33)},
      {"chain ends early", true, 0, 7, U32(0)},
      {"chain comes back to itself", true, 0, 7, {}},
      {"second page not a data page", true, 1, 0, {PageType::Branch}},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string table = "Damaged" + std::to_string(++number);
    TDataTable* t = nullptr;
    ASSERT_EQ(0, dir->CreateTable(table, MemosDefinition(true), false, false, t));
    ASSERT_EQ(0, dir->CloseTable(t, false, false, false));
    StoreParams(c.longList ? &long_ : &one, GetDefaultSpaceChars(), GetDefaultIncludeChars(), table);
    uint32_t pages[2] = {};
    {
      std::unique_ptr<TDataCursor> probe = NewCursor(dir, table);
      pages[0] = probe->IndexFile().GetDataRootPageNumber(IndexNumber::Text);
      if (c.longList) {
        TCurrentIndexHold hold(*probe->Position(), IndexNumber::Text);
        TPage* page = nullptr;
        ASSERT_TRUE(probe->GetPage(pages[0], false, page));
        pages[1] = page->NextPage();
        probe->ReleasePage(page);
      }
      probe->EndRead();
    }
    ASSERT_NE(0u, pages[c.page]);
    PatchIndexPage(table, pages[c.page], c.offset, c.bytes.empty() ? U32(pages[c.page]) : c.bytes);

    std::unique_ptr<TDataCursor> damaged = NewCursor(dir, table);
    damaged->SetIndexNumber(1);
    try {
      damaged->LoadTextIndexParams();
      ADD_FAILURE() << "damaged parameters were taken";
    } catch (const EZEFTAREngineError& e) {
      EXPECT_EQ(ZEFTAR_INDEXCORRUPT, e.ErrorCode());
      EXPECT_EQ(table, e.ErrorTable());
    }
    EXPECT_EQ(1, damaged->Position()->CurrentIndex());
    EXPECT_EQ("ByName", damaged->Position()->IndexName());
    EXPECT_FALSE(damaged->TextIndexParamsLoaded());
  }
}

TEST_F(CursorTextIndex, WordsAreCutByTheTablesParameters) {
  TLanguageStringList words;
  const std::string text = "Door-3 open, user O'Brien";
  memos->ExtractWords(text.data(), int(text.size()), false, words);
  std::vector<std::string> got = Strings(words);
  std::sort(got.begin(), got.end());
  EXPECT_EQ((std::vector<std::string>{"3", "Door", "OBrien", "open", "user"}), got);
  const std::string thrice = "door DOOR Door";
  memos->ExtractWords(thrice.data(), int(thrice.size()), false, words);
  ASSERT_EQ(1, words.Count());
  EXPECT_EQ(3, words.Objects(0));
  const std::string search = "abc*";
  memos->ExtractWords(search.data(), int(search.size()), true, words);
  EXPECT_EQ(std::vector<std::string>{"abc*"}, Strings(words));

  // Parameters of the cursor's own: '_' ends words, "door" gets no key.
  TCharSet space = GetDefaultSpaceChars();
  space.Include('_');
  TLanguageStringList stop = Words({"DOOR"});
  memos->SetTextIndexParams(&stop, space, GetDefaultIncludeChars());
  const std::string snake = "front_door";
  memos->ExtractWords(snake.data(), int(snake.size()), false, words);
  EXPECT_EQ(2, words.Count());
  std::vector<uint8_t> image = NewImage(1, "front_door");
  Insert(image);
  memos->AddTextIndexEntries(image.data());
  EXPECT_TRUE(HasKey(Name, "front", image));
  EXPECT_FALSE(HasKey(Name, "door", image));
  // The parameters set are the ones the cursor keeps working with.
  EXPECT_EQ(std::vector<std::string>{"DOOR"}, Strings(memos->GetStopWords()));
}

// The cursor's text index object is made at its first use: parameters that
// reached the cursor before then must be the ones it cuts words by, on a
// table with a text index and on one without.
TEST_F(CursorTextIndex, WordsFirstCutAfterTheParametersArriveFollowThem) {
  TDataTable* t = nullptr;
  ASSERT_EQ(0, dir->CreateTable("Plain", MemosDefinition(false), false, false, t));
  ASSERT_EQ(0, dir->CloseTable(t, false, false, false));
  TCharSet space = GetDefaultSpaceChars();
  space.Include('_');
  TLanguageStringList stop = Words({"DOOR"});
  for (const std::string table : {"Memos", "Plain"}) {
    StoreParams(&stop, space, GetDefaultIncludeChars(), table);
    struct TCase {
      const char* how;
      void (*arrive)(TDataCursor&, const TLanguageStringList&, const TCharSet&);
    } cases[] = {
        {"set on the open cursor",
         [](TDataCursor& c, const TLanguageStringList& w, const TCharSet& sp) {
           c.SetTextIndexParams(&w, sp, GetDefaultIncludeChars());
         }},
        {"read from the file by a look at them",
         [](TDataCursor& c, const TLanguageStringList&, const TCharSet&) { (void)c.GetStopWords(); }},
        {"read at the first cut", [](TDataCursor&, const TLanguageStringList&, const TCharSet&) {}},
    };
    for (const TCase& k : cases) {
      SCOPED_TRACE(table + ": " + k.how);
      std::unique_ptr<TDataCursor> c = NewCursor(dir, table);
      k.arrive(*c, stop, space);
      TLanguageStringList words;
      const std::string text = "front_door";
      c->ExtractWords(text.data(), int(text.size()), false, words);
      EXPECT_EQ((std::vector<std::string>{"door", "front"}), Strings(words));
      const std::string column = "the front_door";
      EXPECT_TRUE(c->TextSearch("front", 5, column.data(), int(column.size())));
      EXPECT_EQ(std::vector<std::string>{"DOOR"}, Strings(c->GetStopWords()));
      c->CloseCursor();
      EXPECT_FALSE(c->TextSearch("front", 5, column.data(), int(column.size())));
    }
  }
}

TEST_F(CursorTextIndex, AReopenedCursorReadsTheParametersOfItsNewTable) {
  TLanguageStringList stop = Words({"ONLY"});
  memos->SetTextIndexParams(&stop, GetDefaultSpaceChars(), GetDefaultIncludeChars());
  memos->CloseCursor();
  TDataTable* t = nullptr;
  ASSERT_EQ(0, dir->CreateTable("Other", MemosDefinition(true), false, false, t));
  ASSERT_EQ(0, dir->CloseTable(t, false, false, false));
  memos->SetTableName("Other");
  memos->OpenCursor();
  EXPECT_EQ(22, memos->GetStopWords().Count());
  memos->CloseCursor();
  memos->SetTableName("Memos");
  memos->OpenCursor();
  EXPECT_EQ(std::vector<std::string>{"ONLY"}, Strings(memos->GetStopWords()));
}

TEST_F(CursorTextIndex, StringFieldsKeepTheirKeysInStep) {
  std::vector<uint8_t> image = NewImage(1, "red door", "big red");
  Insert(image);
  EXPECT_FALSE(memos->VerifyTextIndexEntries(image.data()));
  memos->AddTextIndexEntries(image.data());
  EXPECT_TRUE(memos->VerifyTextIndexEntries(image.data()));
  EXPECT_TRUE(HasKey(Name, "red", image));
  EXPECT_TRUE(HasKey(Name, "door", image));
  EXPECT_TRUE(HasKey(Title, "big", image));
  EXPECT_FALSE(HasKey(Title, "door", image));

  // Only the first of the two fields changes: a change is reported.
  std::vector<uint8_t> changed = image;
  SetText(changed, Name, "blue door");
  EXPECT_TRUE(memos->UpdateTextIndexEntries(changed.data(), image.data()));
  EXPECT_FALSE(HasKey(Name, "red", changed));
  EXPECT_TRUE(HasKey(Name, "blue", changed));
  EXPECT_TRUE(HasKey(Name, "door", changed));
  EXPECT_TRUE(HasKey(Title, "red", changed));
  // Nothing that counts changes: no key touched.
  std::vector<uint8_t> same = changed;
  SetText(same, Name, "DOOR blue");
  EXPECT_FALSE(memos->UpdateTextIndexEntries(same.data(), changed.data()));
  EXPECT_TRUE(memos->VerifyTextIndexEntries(same.data()));

  // A field null before and after leaves the keys as they are.
  std::vector<uint8_t> other = NewImage(2, "", "plain");
  Insert(other);
  memos->AddTextIndexEntries(other.data());
  std::vector<uint8_t> other2 = other;
  EXPECT_FALSE(memos->UpdateTextIndexEntries(other2.data(), other.data()));
  EXPECT_TRUE(HasKey(Title, "plain", other));

  memos->DeleteTextIndexEntries(same.data());
  EXPECT_FALSE(HasKey(Name, "blue", same));
  EXPECT_FALSE(HasKey(Title, "big", same));
  EXPECT_TRUE(HasKey(Title, "plain", other));
}

TEST_F(CursorTextIndex, MemoWordsComeFromTheOpenBlobs) {
  std::vector<uint8_t> image = NewImage(1, "n");
  const uint32_t n = Insert(image);
  ASSERT_EQ(0, OpenNotes(image));
  SetNotes(image, "alpha beta");
  memos->AddTextIndexEntries(image.data());
  EXPECT_TRUE(HasKey(Notes, "alpha", image));
  Post(*memos, n, image);

  // The contents at opening are the old words of an update.
  image = Image(*memos, n);
  ASSERT_EQ(0, OpenNotes(image));
  SetNotes(image, "beta gamma");
  const std::vector<uint8_t> old = Image(*memos, n);
  EXPECT_TRUE(memos->UpdateTextIndexEntries(image.data(), old.data()));
  EXPECT_FALSE(HasKey(Notes, "alpha", image));
  EXPECT_TRUE(HasKey(Notes, "beta", image));
  EXPECT_TRUE(HasKey(Notes, "gamma", image));
  Post(*memos, n, image);

  // A deletion empties the BLOBs first; the posted words go.
  image = Image(*memos, n);
  memos->EmptyRecordBlobs(image.data());
  memos->DeleteTextIndexEntries(image.data());
  EXPECT_FALSE(HasKey(Notes, "beta", image));
  EXPECT_FALSE(HasKey(Notes, "gamma", image));
  EXPECT_FALSE(HasKey(Name, "n", image));
  memos->FreeAllBlobs(true, false);
}

TEST_F(CursorTextIndex, RebuildingReadsTheMemoFromTheBlobFile) {
  std::vector<uint8_t> image = NewImage(1, "kappa", "lambda");
  const uint32_t n = Insert(image);
  ASSERT_EQ(0, OpenNotes(image));
  SetNotes(image, Pattern(1500) + " omega");
  Post(*memos, n, image);
  image = Image(*memos, n);

  EXPECT_FALSE(memos->VerifyTextIndexEntries(image.data()));
  const std::vector<uint8_t> before = image;
  memos->BuildTextIndexEntries(image.data());
  EXPECT_EQ(before, image);
  EXPECT_EQ(0u, memos->OpenBlobs().Count());
  EXPECT_TRUE(HasKey(Notes, "omega", image));
  EXPECT_TRUE(HasKey(Title, "lambda", image));
  EXPECT_TRUE(memos->VerifyTextIndexEntries(image.data()));
  EXPECT_EQ(0u, memos->OpenBlobs().Count());
}

}  // namespace

// A temporary table outlives the cursors that come and go on it (a kept
// result table does), and one without a text index has its parameters
// kept by the open table between them: each cursor must get what the file
// holds, through an empty (which frees the pages they live in), a store,
// and a store that a rollback takes back. A text-indexed table reads them
// from the file each time and must get the same.
TEST_F(CursorTextIndex, ATemporaryTablesCursorsGetTheParametersItsFileHolds) {
  struct Case {
    const char* table;
    bool textIndexed;
  } cases[] = {{"Plain", false}, {"Indexed", true}};
  const TLanguageStringList first = Words({"ONE"}), second = Words({"TWO"});
  const TCharSet space = StringToCharSet(" ;"), include = StringToCharSet("abc");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.table);
    TDataTable* t = nullptr;
    ASSERT_EQ(0, dir->CreateTable(k.table, MemosDefinition(k.textIndexed), false, true, t));
    auto open = [&] {
      auto c = std::make_unique<TDataCursor>(dir);
      c->SetTableName(k.table);
      c->SetExclusive(true);
      c->SetShareExclusive(true);
      c->SetTemporaryTable(true);
      c->OpenCursor();
      return c;
    };
    // What a cursor gets, and what the file holds past anything kept.
    auto got = [&] { return Strings(open()->GetStopWords()); };
    auto onFile = [&] {
      t->ForgetTextIndexParams();
      return got();
    };
    const std::vector<std::string> one{"ONE"};
    open()->SetTextIndexParams(&first, space, include);
    EXPECT_EQ(one, got());
    EXPECT_EQ(one, onFile());
    {
      auto c = open();
      EXPECT_EQ(include, c->GetIncludeChars());
      c->EmptyTable();
    }
    EXPECT_EQ(one, got());
    EXPECT_EQ(one, onFile());
    {
      auto c = open();
      c->EmptyTable();
      EXPECT_EQ(space, c->GetSpaceChars());
    }
    EXPECT_EQ(one, got());
    EXPECT_EQ(one, onFile());
    dir->StartTxn(false);
    {
      auto c = open();
      c->SetTextIndexParams(&second, space, include);
      c->StoreTextIndexParams();
    }
    dir->RollbackTxn(false);
    EXPECT_EQ(one, got());
    EXPECT_EQ(one, onFile());
    ASSERT_EQ(0, dir->CloseTable(t, false, false, false));
  }
}
