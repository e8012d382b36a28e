// TEXTSEARCH in a filter answered from the text index: every word of the
// search in the field, a trailing '*' as a prefix, stop words skipped. And
// TEXTSEARCH and TEXTOCCURS evaluated record by record, with or without a
// text index, by the filter's own cursor.
#include <set>
#include <string>

#include "db/engine/Filter.h"
#include "tests/db/engine/MemoTableTestSupport.h"

namespace {

using namespace MemoFields;

// The Ids of the records a filter lets through (Id is the record number
// here), and the level the filter was built at.
std::set<int32_t> FilteredIds(TDataCursor& cursor, const std::string& text, uint8_t& level) {
  TFilter* f = cursor.AddFilter(nullptr, text.c_str(), nullptr, false, nullptr, false, true, true, false, false);
  level = f->OptimizeLevel;
  cursor.ActivateFilter(f);
  std::set<int32_t> ids;
  const TRecordsBitmap* b = cursor.ResultBitmap();
  for (int32_t r = 1; r <= b->RecordCount(); ++r)
    if (b->IsSet(r)) ids.insert(r);
  EXPECT_EQ(ids.size(), cursor.FilteredRecordCount()) << text;
  cursor.DropFilter(f);
  return ids;
}

class FilterTextSearchTest : public TMemoFixture {
 protected:
  void SetUp() override {
    TMemoFixture::SetUp();
    SetUpMemos(true);
    TLanguageStringList stop;
    stop.SetSorted(true);
    stop.Add("the");
    memos->SetTextIndexParams(&stop, GetDefaultSpaceChars(), GetDefaultIncludeChars());
    const char* names[] = {"red door", "the red house", "blue door", "Redwood gate", "green", ""};
    for (int i = 0; i < 6; ++i) {
      std::vector<uint8_t> image = NewImage(i + 1, names[i], i % 2 ? "north" : "south");
      Insert(image);
      memos->AddTextIndexEntries(image.data());
    }
    memos->EndRead();
  }
  std::set<int32_t> Through(const std::string& text, uint8_t& level) { return FilteredIds(*memos, text, level); }
};

TEST_F(FilterTextSearchTest, WordsPrefixesAndStopWordsThroughTheTextIndex) {
  struct TCase {
    const char* Text;
    std::set<int32_t> Ids;
  };
  const TCase cases[] = {
      {"TEXTSEARCH('red' IN Name)", {1, 2}},
      {"TEXTSEARCH('door red' IN Name)", {1}},
      {"TEXTSEARCH('RED' IN Name)", {1, 2}},
      {"TEXTSEARCH('red*' IN Name)", {1, 2, 4}},
      {"TEXTSEARCH('door' IN Name) AND Id > 1", {3}},
      {"TEXTSEARCH('north' IN Title)", {2, 4, 6}},
      // Only stop words: nothing.
      {"TEXTSEARCH('the' IN Name)", {}},
      {"TEXTSEARCH('purple' IN Name)", {}},
  };
  for (const TCase& c : cases) {
    uint8_t level = 0;
    EXPECT_EQ(c.Ids, Through(c.Text, level)) << c.Text;
    EXPECT_NE(FilterLevel::Scan, level) << c.Text;
  }
  // A search that asks for the records without the words is evaluated
  // record by record, not from the index.
  uint8_t level = 0;
  Through("TEXTSEARCH('red' IN Name) = FALSE", level);
  EXPECT_EQ(FilterLevel::Scan, level);
}

// The same titles with and without a text index (the default word rules):
// what the functions answer must not depend on whether an index exists.
class FilterTextScanTest : public TMemoFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    TMemoFixture::SetUp();
    SetUpMemos(GetParam());
    const char* titles[] = {"mail and e-mail", "mail and mailbox and mail", "post", "E-MAIL the MAILMAN", ""};
    for (int i = 0; i < 5; ++i) {
      std::vector<uint8_t> image = NewImage(i + 1, "n", titles[i]);
      Insert(image);
      if (GetParam()) memos->AddTextIndexEntries(image.data());
    }
    memos->EndRead();
  }
};

TEST_P(FilterTextScanTest, TextFunctionsAnswerRecordByRecordWithOrWithoutAnIndex) {
  struct TCase {
    const char* Text;
    std::set<int32_t> Ids;
  };
  const TCase cases[] = {
      {"TEXTSEARCH('mail*' IN Title)", {1, 2, 4}},
      {"TEXTSEARCH('MAILBOX' IN Title) OR Id = 3", {2, 3}},
      // A null title has no words.
      {"TEXTSEARCH('mail*' IN Title) = FALSE", {3, 5}},
      {"NOT TEXTSEARCH('post' IN Title)", {1, 2, 4, 5}},
      {"TEXTOCCURS('mail*' IN Title) = 3", {2}},
      {"TEXTOCCURS('mail*' IN Title) = 2", {1, 4}},
      {"TEXTOCCURS('mail mail' IN Title) = 2", {1, 2}},
      // "the" is a stop word: only MAIL counts.
      {"TEXTOCCURS('the mail' IN Title) = 1", {4}},
      {"TEXTOCCURS('post' IN Title) > 0 AND Id < 4", {3}},
  };
  for (const TCase& c : cases) {
    uint8_t level = 0;
    EXPECT_EQ(c.Ids, FilteredIds(*memos, c.Text, level)) << c.Text;
  }
}

INSTANTIATE_TEST_SUITE_P(TextIndexed, FilterTextScanTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithTextIndex" : "WithoutTextIndex";
                         });

}  // namespace
