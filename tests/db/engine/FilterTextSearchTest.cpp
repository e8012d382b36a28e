// TEXTSEARCH in a filter answered from the text index: every word of the
// search in the field, a trailing '*' as a prefix, stop words skipped.
#include <set>
#include <string>

#include "db/engine/Filter.h"
#include "tests/db/engine/MemoTableTestSupport.h"

namespace {

using namespace MemoFields;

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
  // The Ids of the records the filter lets through, and its level.
  std::set<int32_t> Through(const std::string& text, uint8_t& level) {
    TFilter* f = memos->AddFilter(nullptr, text.c_str(), nullptr, false, nullptr, false, true, true, false, false);
    level = f->OptimizeLevel;
    memos->ActivateFilter(f);
    std::set<int32_t> ids;
    const TRecordsBitmap* b = memos->ResultBitmap();
    for (int32_t r = 1; r <= b->RecordCount(); ++r)
      if (b->IsSet(r)) ids.insert(r);
    EXPECT_EQ(ids.size(), memos->FilteredRecordCount()) << text;
    memos->DropFilter(f);
    return ids;
  }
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

}  // namespace
