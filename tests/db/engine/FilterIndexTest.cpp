// Filters answered through indexes: which conditions use an index, the cost
// rule, the order of AND terms, and, above all, the same records as a table
// without indexes gives for the same filter.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "db/base/EngineErrors.h"
#include "tests/db/engine/FilterTestSupport.h"

namespace {

struct TLayout {
  const char* Name;
  bool CaseInsensitive;
  bool Descending;
  uint16_t Language = 0;
};

// The same rows in "Indexed" (secondary indexes on Name and Amount) and in
// "Plain" (no index but the internal one: read record by record).
class FilterIndexTest : public TFilterFixture, public testing::WithParamInterface<TLayout> {
 protected:
  void SetUp() override {
    TFilterFixture::SetUp();
    CreateItems("Indexed", true, true, GetParam().CaseInsensitive, GetParam().Descending, GetParam().Language);
    CreateItems("Plain", false, false, false, false, GetParam().Language);
    indexed = &Open("Indexed");
    plain = &Open("Plain");
  }
  void Fill(int rows, uint32_t seed) {
    std::mt19937 random(seed);
    // With a locale collation: accented letters, which sort beside their
    // base letters, and words that differ only in case.
    const char* names[] = {"adams", "Adams", "ADAMS", "Baker", "baker", "Carter", "", "Zed", "\xC4rger", "Bakers"};
    for (int i = 1; i <= rows; ++i) {
      TItem item;
      item.Id = i;
      if (random() % 8) item.Name = names[random() % 10];
      if (random() % 8) item.Amount = int32_t(random() % 61) - 30;
      std::vector<TItem> saved = items;
      Append(*indexed, item);
      items = saved;
      Append(*plain, item);
    }
    // Some deleted records in both.
    for (uint32_t r = 3; r <= uint32_t(rows); r += 11) {
      std::vector<TItem> saved = items;
      Delete(*indexed, r);
      items = saved;
      Delete(*plain, r);
    }
  }
  std::multiset<int32_t> Through(TDataCursor& c, const std::string& text, uint8_t* level = nullptr,
                                 bool caseInsensitive = false) {
    TFilter* f = c.AddFilter(nullptr, text.c_str(), nullptr, false, nullptr, false, true, true, caseInsensitive, false);
    if (level) *level = f->OptimizeLevel;
    c.ActivateFilter(f);
    std::multiset<int32_t> seen = Visible(c);
    EXPECT_EQ(seen.size(), c.FilteredRecordCount()) << text;
    c.DropFilter(f);
    return seen;
  }

  TDataCursor* indexed = nullptr;
  TDataCursor* plain = nullptr;
};

TEST_P(FilterIndexTest, IndexedConditionsSelectTheSameRecordsAsAScan) {
  Fill(300, 11);
  const char* texts[] = {
      "Amount = 5", "Amount <> 5", "Amount > 5", "Amount < -3", "Amount >= 30", "Amount <= -30", "Amount > 30",
      "Amount < -30", "Amount IS NULL", "Amount IS NOT NULL", "Amount BETWEEN -5 AND 5",
      "Amount NOT BETWEEN -5 AND 5", "Amount IN (1, 2, 3, -30)", "Amount NOT IN (1, 2, NULL)", "Amount IN (NULL)",
      "NOT (Amount > 0)", "5 < Amount", "Amount > 0 AND Name = 'Baker'", "Amount > 20 OR Amount < -20",
      "Amount > 20 OR Name IS NULL", "Name = 'Baker'", "Name <> 'Baker'", "Name > 'Baker'", "Name < 'Baker'",
      "Name >= ''", "Name <= ''", "Name > ''", "Name < 'b'", "Name > 'adams'", "Name < 'Baker'", "Name > 'A'", "Name IS NULL", "Name = 'Bak*'", "Name LIKE 'Ba%'",
      "Name LIKE 'B%r'", "Name BETWEEN 'B' AND 'C'", "Name NOT BETWEEN '' AND 'B'", "UPPER(Name) = 'BAKER'",
      "UPPER(Name) > 'B'", "LOWER(Name) = 'baker'", "Name IN ('Zed', 'adams')", "Name = 'Carter' AND Amount > 0",
      "NOT (Name = 'Carter' OR Amount IS NULL)", "Amount > 1000", "Amount = 1.5", "Amount >= 2.5",
      "Name = 'Averyveryverylongname'", "(Amount > 0 AND Amount < 10) OR (Amount > 20 AND Name > 'B')",
  };
  int usedIndex = 0;
  for (const char* text : texts) {
    uint8_t level = 0;
    std::multiset<int32_t> viaIndex = Through(*indexed, text, &level);
    std::multiset<int32_t> viaScan = Through(*plain, text);
    EXPECT_EQ(viaScan, viaIndex) << GetParam().Name << ": " << text;
    if (level != FilterLevel::Scan) ++usedIndex;
  }
  // Most of these can be answered from an index.
  EXPECT_GT(usedIndex, 20) << GetParam().Name;
  // The filter option that compares without case.
  for (const char* text : {"Name = 'baker'", "Name = 'BAK*'", "Name <> 'adams'"}) {
    uint8_t level = 0;
    EXPECT_EQ(Through(*plain, text, nullptr, true), Through(*indexed, text, &level, true)) << text;
  }
}

TEST_P(FilterIndexTest, RandomFiltersAgreeWithAScan) {
  Fill(200, 5);
  std::mt19937 random(3);
  const char* ops[] = {"=", "<>", ">", "<", ">=", "<="};
  const char* names[] = {"'Baker'", "'adams'", "''", "'C'", "'Zed'", "NULL"};
  auto term = [&]() -> std::string {
    switch (random() % 4) {
      case 0: return "Amount " + std::string(ops[random() % 6]) + " " + std::to_string(int(random() % 70) - 35);
      case 1: return "Name " + std::string(ops[random() % 6]) + " " + names[random() % 6];
      case 2: return "Amount BETWEEN " + std::to_string(int(random() % 40) - 20) + " AND " +
                     std::to_string(int(random() % 40) - 10);
      default: return "Name IN (" + std::string(names[random() % 5]) + ", " + names[random() % 5] + ")";
    }
  };
  for (int i = 0; i < 60; ++i) {
    std::string text = term();
    int more = int(random() % 3);
    for (int k = 0; k < more; ++k) {
      std::string joint = random() % 2 ? " AND " : " OR ";
      text = (random() % 3 == 0 ? "NOT (" + text + ")" : "(" + text + ")") + joint + term();
    }
    EXPECT_EQ(Through(*plain, text), Through(*indexed, text)) << GetParam().Name << ": " << text;
  }
}

TEST_P(FilterIndexTest, AKeyRangeAndAFilterCombine) {
  Fill(120, 9);
  TFilter* f = indexed->AddFilter(nullptr, "Amount > 0", nullptr, false, nullptr, false, true, true, false, false);
  indexed->ActivateFilter(f);
  // A range on ByName: the names from "B" to "Baker".
  TCurrentIndexHold unused(*indexed->Position(), indexed->Position()->CurrentIndex());
  indexed->SetIndexNumber(1);
  TKeyBuffer low{}, high{};
  low[0] = high[0] = 1;
  std::memcpy(&low[1], "B", 1);
  std::memcpy(&high[1], "Baker", 5);
  bool ci = GetParam().CaseInsensitive;
  indexed->Navigator()->SetRange(true, GetParam().Descending ? high.data() : low.data(), 1,
                                 GetParam().Descending ? low.data() : high.data(), 1);
  auto expected = Expected([&](const TItem& i) {
    if (!i.Amount || *i.Amount <= 0 || !i.Name) return false;
    std::string n = *i.Name;
    if (ci)
      UpperCaseLocale(GetParam().Language, 0, n);
    const uint16_t language = GetParam().Language;
    return CompareLocaleText(language, 0, n.c_str(), false, 0, "B") >= 0 &&
           CompareLocaleText(language, 0, n.c_str(), false, 0, "Baker") <= 0;
  });
  (void)unused;
  EXPECT_EQ(expected, Visible(*indexed));
  EXPECT_EQ(expected.size(), indexed->FilteredRecordCount());
  // A range holding most records: its bitmap comes from the keys outside.
  TKeyBuffer from{}, to{};
  from[0] = to[0] = 1;
  to[1] = 'Z';
  const bool down = GetParam().Descending;
  indexed->Navigator()->SetRange(true, down ? to.data() : from.data(), 1, down ? from.data() : to.data(), 1);
  auto wide = Expected([&](const TItem& i) {
    if (!i.Amount || *i.Amount <= 0 || !i.Name) return false;
    std::string n = *i.Name;
    if (ci) UpperCaseLocale(GetParam().Language, 0, n);
    return CompareLocaleText(GetParam().Language, 0, n.c_str(), false, 0, "Z") <= 0;
  });
  EXPECT_EQ(wide, Visible(*indexed));
  EXPECT_EQ(wide.size(), indexed->FilteredRecordCount());
}

// The filters dropped all at once keep their bitmaps for the same filter
// put back over the same records: it takes the kept one only where its
// candidates, the records in the cursor's key range, are the same too.
TEST_P(FilterIndexTest, AFilterPutBackOverAnotherRangeIsBuiltForIt) {
  Fill(120, 9);
  TCurrentIndexHold unused(*indexed->Position(), indexed->Position()->CurrentIndex());
  (void)unused;
  indexed->SetIndexNumber(1);
  const bool ci = GetParam().CaseInsensitive;
  const uint16_t language = GetParam().Language;
  struct TStep {
    const char* From;
    const char* To;
    bool Taken;
  };
  const std::vector<TStep> steps = {
      {"B", "Baker", false}, {"B", "Baker", true}, {"C", "Z", false}, {"A", "C", false}, {"A", "C", true}};
  for (const TStep& step : steps) {
    SCOPED_TRACE(std::string(step.From) + ".." + step.To);
    indexed->DropFilter(nullptr);
    TKeyBuffer low{}, high{};
    low[0] = high[0] = 1;
    std::memcpy(&low[1], step.From, std::strlen(step.From));
    std::memcpy(&high[1], step.To, std::strlen(step.To));
    const bool down = GetParam().Descending;
    indexed->Navigator()->SetRange(true, down ? high.data() : low.data(), 1, down ? low.data() : high.data(), 1);
    const uint64_t before = TDataCursor::FilterBitmapsTaken;
    TFilter* f = indexed->AddFilter(nullptr, "Amount > 0", nullptr, false, nullptr, false, true, true, false, false);
    indexed->ActivateFilter(f);
    EXPECT_EQ(TDataCursor::FilterBitmapsTaken != before, step.Taken);
    auto expected = Expected([&](const TItem& i) {
      if (!i.Amount || *i.Amount <= 0 || !i.Name) return false;
      std::string n = *i.Name;
      if (ci) UpperCaseLocale(language, 0, n);
      return CompareLocaleText(language, 0, n.c_str(), false, 0, step.From) >= 0 &&
             CompareLocaleText(language, 0, n.c_str(), false, 0, step.To) <= 0;
    });
    EXPECT_EQ(expected, Visible(*indexed));
    EXPECT_EQ(expected.size(), indexed->FilteredRecordCount());
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, FilterIndexTest,
                         testing::Values(TLayout{"Ascending", false, false}, TLayout{"Descending", false, true},
                                         TLayout{"CaseInsensitive", true, false},
                                         TLayout{"Locale", false, false, 0x0407},
                                         TLayout{"LocaleDescending", false, true, 0x0407},
                                         TLayout{"LocaleCaseInsensitive", true, false, 0x0407}),
                         [](const testing::TestParamInfo<TLayout>& info) { return std::string(info.param.Name); });

// The cost rule in record order: 1000 records, a condition with at most nine
// tenths of them through the index, one with more read record by record.
class FilterCostTest : public TFilterFixture {
 protected:
  void SetUp() override {
    TFilterFixture::SetUp();
    CreateItems("Items", true, false);
    c = &Open("Items", true);
    for (int i = 1; i <= 1000; ++i) Append(*c, TItem{i, std::string(i <= 500 ? "Low" : "High"), i});
  }
  TFilter* Add(const char* text, bool costBased = true) {
    return c->AddFilter(nullptr, text, nullptr, false, nullptr, false, true, costBased, false, false);
  }
  TDataCursor* c = nullptr;
};

TEST_F(FilterCostTest, NineTenthsOfTheTableIsTheLimitOfAnIndexedCondition) {
  TFilter* within = Add("Amount <= 900");
  EXPECT_EQ(FilterLevel::Index, within->OptimizeLevel);
  EXPECT_EQ(900, within->Expression->EstimatedCount);
  EXPECT_EQ(0, within->Expression->OptimizeFlag);
  TFilter* beyond = Add("Amount <= 901");
  EXPECT_EQ(FilterLevel::Scan, beyond->OptimizeLevel);
  EXPECT_EQ(901, beyond->Expression->EstimatedCount);
  EXPECT_EQ(1, beyond->Expression->OptimizeFlag);
  // Next to a wholly indexed condition it is promoted back.
  TFilter* both = Add("Amount <= 901 AND Name = 'Low'");
  EXPECT_EQ(FilterLevel::Index, both->OptimizeLevel);
  // Without the cost rule every indexed condition keeps its index.
  TFilter* free = Add("Amount <= 950", false);
  EXPECT_EQ(FilterLevel::Index, free->OptimizeLevel);
  for (TFilter* f : {within, beyond, both, free}) {
    c->ActivateFilter(f);
    EXPECT_GT(c->FilteredRecordCount(), 0u);
    c->DeactivateFilter(f);
  }
  c->ActivateFilter(beyond);
  EXPECT_EQ(901u, c->FilteredRecordCount());
}

TEST_F(FilterCostTest, TheCheapestTermOfAnAndChainComesFirst) {
  // Id has no index; Amount = 7 holds one key, Name = 'High' five hundred.
  TFilter* f = Add("Id > 0 AND Name = 'High' AND Amount = 7");
  const TExpToken* first = f->Expression;
  while (first->Kind == ExpKind::Binary && first->Code == ExpCode::And) first = first->Left;
  ASSERT_EQ(ExpKind::Binary, first->Kind);
  EXPECT_EQ(ItemField::Amount, first->Left->FieldNumber);
  c->ActivateFilter(f);
  EXPECT_EQ(0u, c->FilteredRecordCount());
  TFilter* g = Add("Id > 0 AND Name = 'Low' AND Amount = 7");
  c->ActivateFilter(g);
  c->DeactivateFilter(f);
  EXPECT_EQ(1u, c->FilteredRecordCount());
}

TEST_F(FilterCostTest, AnInListWhoseElementIsAColumnIsReadRecordByRecord) {
  TFilter* f = Add("Amount IN (1, Id)");
  EXPECT_EQ(FilterLevel::Scan, f->OptimizeLevel);
  c->ActivateFilter(f);
  EXPECT_EQ(1000u, c->FilteredRecordCount());
}

TEST_F(FilterCostTest, ALargeRangeIsBuiltFromItsComplement) {
  // Most keys lie inside: the bitmap comes from the few outside, inverted,
  // and must still hold exactly the records inside.
  TFilter* f = Add("Amount > 10", false);
  c->ActivateFilter(f);
  EXPECT_EQ(990u, c->FilteredRecordCount());
  Delete(*c, 500);
  EXPECT_EQ(989u, c->FilteredRecordCount());
  c->DeactivateFilter(f);
  c->ActivateFilter(f);
  EXPECT_EQ(989u, c->FilteredRecordCount());
  EXPECT_FALSE(c->ResultBitmap()->IsSet(500));
  EXPECT_FALSE(c->ResultBitmap()->IsSet(10));
  EXPECT_TRUE(c->ResultBitmap()->IsSet(11));
}

}  // namespace
