// Text-index words: their keys, keeping a record's keys in step with its
// text, and the TEXTSEARCH and TEXTOCCURS functions.
#include <cstring>
#include <string>

#include "db/base/EngineErrors.h"
#include "tests/db/storage/BTreeTestSupport.h"

namespace {

// Sets up a table with one string field and a text index over it. The tests change the index
// through f.text and then look at the B-tree itself, so a wrong key shows even where the text
// calls agree with each other.
class TextIndexTest : public testing::Test {
 protected:
  void SetUp() override {
    // The field has to be in the table before Create, and its number goes into the index
    // descriptor below.
    note_ = f.table.AddField(DataType::String, 200);
    f.Create();
    TIndexDescriptor d;
    d.SetName(std::string(SystemIndex::TextName));
    d.SetKeyLength(SystemIndex::TextKeyLength);
    d.SetCompression(SystemIndex::TextCompression);
    d.SetFieldNumber(0, note_);
    d.SetFieldCount(1);
    f.file->SetIndexDescriptor(IndexNumber::Text, d);
    // Starting on the primary index lets a test see whether the text calls, which work on another
    // index, leave the cursor's choice alone.
    f.position->SetCurrentIndex(IndexNumber::Primary);
  }
  void Add(const std::string& text, uint32_t record, uint32_t autoInc) {
    f.text->AddTextIndexWords(note_, text.data(), int(text.size()), record, autoInc);
  }
  // Builds the key as the index would and looks it up together with the record number. The word
  // may be given in either case, since the key holds it upper-cased.
  bool HasKey(const std::string& word, uint32_t record, uint32_t autoInc) {
    uint8_t key[kTextIndexKeyLength];
    f.text->BuildTextKey(note_, word, autoInc, key);
    // The lookup runs on the current index, so the text index is made current for this scope.
    TCurrentIndexHold hold(*f.position, IndexNumber::Text);
    return f.tree->KeyExistsForRecord(key, record);
  }
  size_t KeyCount() {
    TCurrentIndexHold hold(*f.position, IndexNumber::Text);
    return WalkTree(f).keys.size();
  }
  bool Search(const std::string& search, const std::string& column) {
    return f.text->TextSearch(search.data(), int(search.size()), column.data(), int(column.size()));
  }
  int32_t Occurs(const std::string& search, const std::string& column) {
    return f.text->TextOccurs(search.data(), int(search.size()), column.data(), int(column.size()));
  }

  BTreeFixture f;
  uint16_t note_ = 0;
};

TEST_F(TextIndexTest, DistinctWordsGetKeysExceptStopWords) {
  TLanguageStringList words;
  std::string text = "The e-mail, the E-MAIL";
  f.text->ExtractWords(text.data(), int(text.size()), false, words);
  // The, e and mail each occur twice, whatever their case, and the hyphen parts two words. Stop
  // words are still in this list and carry a count; they drop out when keys are added, which
  // leaves two keys below.
  ASSERT_EQ(3, words.Count());
  for (int i = 0; i < words.Count(); ++i) EXPECT_EQ(2, words.Objects(i)) << words.Strings(i);
  Add(text, 4, 40);
  EXPECT_EQ(2u, KeyCount());
  EXPECT_TRUE(HasKey("e", 4, 40));
  EXPECT_TRUE(HasKey("MAIL", 4, 40));
  EXPECT_FALSE(HasKey("THE", 4, 40));
  EXPECT_FALSE(HasKey("MAIL", 5, 40));
  // The word in the key is upper-cased.
  TCurrentIndexHold hold(*f.position, IndexNumber::Text);
  TTreeWalk walk = WalkTree(f);
  // The word starts at byte 3, after a 1, a 0 and the low byte of the field number, and a zero
  // byte ends it. E sorts before MAIL, so the walk meets it first.
  EXPECT_EQ(0, std::memcmp(walk.keys[0].data() + 3, "E\0", 2));
  EXPECT_EQ(0, std::memcmp(walk.keys[1].data() + 3, "MAIL\0", 5));
  EXPECT_EQ((std::vector<uint8_t>{1, 0, uint8_t(note_)}), TKey(walk.keys[0].begin(), walk.keys[0].begin() + 3));
}

TEST_F(TextIndexTest, ALongRunKeepsItsFirst61CharactersAndFillsTheKey) {
  std::string text(70, 'w');
  uint8_t key[kTextIndexKeyLength];
  f.text->BuildTextKey(note_, std::string(61, 'w'), 9, key);
  // Bytes 3 to 63 are the 61 characters, with no room among them for an ending zero.
  for (int i = 3; i < 64; ++i) EXPECT_EQ('W', key[i]) << i;
  Add(text, 1, 9);
  EXPECT_TRUE(HasKey(std::string(61, 'w'), 1, 9));
  // The nine characters past the 61st are dropped and do not become a second word.
  EXPECT_EQ(1u, KeyCount());
}

TEST_F(TextIndexTest, UpdatingKeepsTheKeysOfWordsInBothTexts) {
  Add("red green", 1, 10);
  std::string oldText = "red green", newText = "green blue";
  // The last three arguments are the record, the old auto-increment value and the new one. Here
  // red loses its key, blue gains one and green stays; the result tells whether anything changed.
  EXPECT_TRUE(f.text->UpdateTextIndexWords(note_, oldText.data(), int(oldText.size()), newText.data(),
                                           int(newText.size()), 1, 10, 10));
  EXPECT_FALSE(HasKey("red", 1, 10));
  EXPECT_TRUE(HasKey("green", 1, 10));
  EXPECT_TRUE(HasKey("blue", 1, 10));
  EXPECT_EQ(2u, KeyCount());
  // The same words: nothing to do.
  EXPECT_FALSE(f.text->UpdateTextIndexWords(note_, newText.data(), int(newText.size()), newText.data(),
                                            int(newText.size()), 1, 10, 10));
  // A new auto-increment value moves every key.
  EXPECT_TRUE(f.text->UpdateTextIndexWords(note_, newText.data(), int(newText.size()), newText.data(),
                                           int(newText.size()), 2, 10, 11));
  EXPECT_TRUE(HasKey("green", 2, 11));
  EXPECT_FALSE(HasKey("green", 1, 10));
}

TEST_F(TextIndexTest, VerifyAndDeleteNeedEveryKey) {
  std::string text = "alpha beta gamma";
  Add(text, 3, 30);
  EXPECT_TRUE(f.text->VerifyTextIndexWords(note_, text.data(), int(text.size()), 3, 30));
  // The keys exist with this auto-increment value but belong to record 3, so the record number has
  // to match as well.
  EXPECT_FALSE(f.text->VerifyTextIndexWords(note_, text.data(), int(text.size()), 4, 30));
  std::string more = "alpha delta";
  // One word without a key, delta, is enough to fail although alpha has its own.
  EXPECT_FALSE(f.text->VerifyTextIndexWords(note_, more.data(), int(more.size()), 3, 30));
  std::string missing = "delta";
  // Deleting a key that is not there raises an error instead of passing quietly, and the three
  // real keys stay.
  EXPECT_EQ(ZEFTAR_INDEXCORRUPT,
            ErrorCodeOf([&] { f.text->DeleteTextIndexWords(note_, missing.data(), int(missing.size()), 30); }));
  EXPECT_EQ(3u, KeyCount());
  f.text->DeleteTextIndexWords(note_, text.data(), int(text.size()), 30);
  EXPECT_EQ(0u, KeyCount());
  // The cursor's own index is left as it was.
  EXPECT_EQ(IndexNumber::Primary, f.position->CurrentIndex());
}

TEST_F(TextIndexTest, ManyRecordsKeepTheirWordsThroughReopen) {
  const char* vocabulary[] = {"access", "door", "reader", "card", "holder", "alarm", "zone", "night"};
  for (uint32_t r = 1; r <= 400; ++r) {
    // Record 123 gets "card night r123": 123 % 8 is 3, and 123 / 8 is 15, whose remainder is 7.
    // Where both picks are the same word, as in record 9 with door twice, the record has two keys
    // instead of three.
    std::string text = std::string(vocabulary[r % 8]) + " " + vocabulary[(r / 8) % 8] + " r" + std::to_string(r);
    Add(text, r, r + 1000);
  }
  size_t keys = KeyCount();
  f.Reopen();
  EXPECT_EQ(keys, KeyCount());
  // Must be put together exactly as in the loop above, or the check would look for other words.
  std::string text = std::string(vocabulary[123 % 8]) + " " + vocabulary[(123 / 8) % 8] + " r123";
  EXPECT_TRUE(f.text->VerifyTextIndexWords(note_, text.data(), int(text.size()), 123, 1123));
}

// The two results are separate: found needs a match for each search word that is not a stop word,
// while occurs adds up the matches even when found is false, as for "mail post" in "mail".
struct TSearchCase {
  const char* search;
  const char* column;
  bool found;
  int32_t occurs;
};

TEST_F(TextIndexTest, SearchAndOccurrenceRules) {
  // A search word given twice counts once, so "mail mail" finds 2 and not 4. With the star,
  // mailbox counts too, which makes 3. A search left with no words, being empty or all stop words,
  // is found in any column with 0 occurrences. An apostrophe does not part a word.
  const TSearchCase cases[] = {
      {"mail*", "a mailbox here", true, 1},
      {"the mail", "mail for you", true, 1},
      {"mail*", "mail, mailbox and mail", true, 3},
      {"mail mail", "mail, mailbox and mail", true, 2},
      {"", "anything", true, 0},
      {"box", "mailbox", false, 0},
      {"dont", "don't", true, 1},
      {"MAIL", "Mail", true, 1},
      {"mail post", "mail", false, 1},
      {"zz*", "mail", false, 0},
      {"the", "", true, 0},
  };
  for (const TSearchCase& c : cases) {
    EXPECT_EQ(c.found, Search(c.search, c.column)) << c.search << " in " << c.column;
    EXPECT_EQ(c.occurs, Occurs(c.search, c.column)) << c.search << " in " << c.column;
  }
}

TEST_F(TextIndexTest, OnlyTheIndexedFieldsAreTextIndexFields) {
  EXPECT_TRUE(f.text->IsTextIndexField(note_));
  EXPECT_FALSE(f.text->IsTextIndexField(uint16_t(note_ + 1)));
  EXPECT_FALSE(f.text->IsTextIndexField(0));
}

TEST_F(TextIndexTest, ParametersOfTheTableReplaceTheDefaults) {
  TTextIndexParams params;
  params.StopWords.Add("DOOR");
  params.SpaceChars = GetDefaultSpaceChars();
  params.IncludeChars = GetDefaultIncludeChars();
  // The hyphen has to join the word characters and leave the separators for e-mail to stay one
  // word; a search for mail then no longer matches it.
  params.IncludeChars.Include('-');
  params.SpaceChars.Exclude('-');
  f.text->SetParams(params);
  EXPECT_TRUE(Search("the", "the door"));
  EXPECT_TRUE(Search("e-mail", "send e-mail"));
  EXPECT_FALSE(Search("mail", "send e-mail"));
  Add("door e-mail", 1, 1);
  // DOOR is now the stop word and e-mail is whole, so the text yields a single key.
  EXPECT_EQ(1u, KeyCount());
  EXPECT_TRUE(HasKey("E-MAIL", 1, 1));
}

}  // namespace
