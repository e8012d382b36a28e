#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/base/EngineErrors.h"
#include "db/expr/ExpressionParser.h"

namespace {

struct TToken {
  int Kind;
  std::string Text;
  bool operator==(const TToken& o) const { return Kind == o.Kind && Text == o.Text; }
};

void PrintTo(const TToken& t, std::ostream* os) { *os << "{" << t.Kind << ", \"" << t.Text << "\"}"; }

class LexerTest : public ::testing::Test {
 protected:
  TExpressionParser parser_;
  void SetUp() override {
    parser_.ErrorCode = ZEFTAR_INVALIDFILTER;
    parser_.ErrorTableName = "Holders";
    parser_.ContextName = "filter expression";
  }
  std::vector<TToken> Tokens(const std::string& text) {
    parser_.SetText(text);
    std::vector<TToken> out;
    while (parser_.NextToken() != TokenKind::End) out.push_back({parser_.GetTokenKind(), parser_.GetTokenText()});
    return out;
  }
  // The message of the engine error the text raises, "" when none.
  std::string Error(const std::string& text) {
    try {
      Tokens(text);
    } catch (const EZEFTAREngineError& e) {
      EXPECT_EQ(e.ErrorCode(), ZEFTAR_INVALIDFILTER);
      EXPECT_EQ(e.ErrorTable(), "Holders");
      EXPECT_EQ(e.ErrorDatabase(), "");
      return e.ErrorArgument();
    }
    return "";
  }
};

}  // namespace

TEST_F(LexerTest, CutsTextIntoTokens) {
  struct TCase {
    std::string Text;
    std::vector<TToken> Expected;
  };
  const std::vector<TCase> cases = {
      {"", {}},
      {"   \t\r\n ", {}},
      {"a/**//* x */b", {{1, "a"}, {1, "b"}}},
      {"a /* one */ /* two */ b", {{1, "a"}, {1, "b"}}},
      {"'it''s'", {{3, "it's"}}},
      {"\"say \"\"hi\"\"\"", {{4, "say \"hi\""}}},
      {"[Full  Name]", {{2, "Full  Name"}}},
      {"[a''b]", {{2, "a'b"}}},
      {"12", {{6, "12"}}},
      {"12.5 1E5 1e-3 .5", {{7, "12.5"}, {7, "1E5"}, {7, "1e-3"}, {7, ".5"}}},
      {"1+2", {{6, "1"}, {'+', "+"}, {6, "2"}}},
      {"1E+", {{7, "1E+"}}},
      {"1.2.3", {{7, "1.2.3"}}},
      {".5.5", {{7, ".5"}, {7, ".5"}}},
      {"-5", {{'-', "-"}, {6, "5"}}},
      {"a!$@b _x9", {{1, "a!$@b"}, {1, "_x9"}}},
      {"\xC4rger \xFE", {{1, "\xC4rger"}, {1, "\xFE"}}},
      {"#65", {{5, "#65"}}},
      {"#", {{5, "#"}}},
      {"a<>b", {{1, "a"}, {'<', "<"}, {'>', ">"}, {1, "b"}}},
      {"(?,*)|.", {{'(', "("}, {'?', "?"}, {',', ","}, {'*', "*"}, {')', ")"}, {'|', "|"}, {'.', "."}}},
      {"\xFF", {{255, "\xFF"}}},
      {std::string("a\0b", 3), {{1, "a"}}},  // the text ends at its first zero byte
  };
  for (const TCase& c : cases) EXPECT_EQ(Tokens(c.Text), c.Expected) << c.Text;
}

TEST_F(LexerTest, EndOfTextRepeats) {
  parser_.SetText("x");
  EXPECT_EQ(parser_.NextToken(), TokenKind::Identifier);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(parser_.NextToken(), TokenKind::End);
  EXPECT_EQ(parser_.GetTokenText(), "");
}

TEST_F(LexerTest, UnterminatedTokensRaiseTheirMessages) {
  EXPECT_EQ(Error("a /* open"), "Missing ending comment slash and asterisk in filter expression");
  EXPECT_EQ(Error("a = 'abc"), "Missing single quote after 'abc' in filter expression");
  EXPECT_EQ(Error("\"ab''"), "Missing double quote after 'ab''' in filter expression");
  EXPECT_EQ(Error("[Full Name"), "Missing right bracket after 'Full Name' in filter expression");
  EXPECT_EQ(Error("'it''"), "Missing single quote after 'it''' in filter expression");
  EXPECT_EQ(Error("/* ok */ x"), "");
}

TEST_F(LexerTest, MessagesAreCutTo255Characters) {
  std::string message = Error("'" + std::string(400, 'x'));
  EXPECT_EQ(message.size(), 255u);
  EXPECT_EQ(message.substr(0, 28), "Missing single quote after '");
}

TEST_F(LexerTest, KeywordsMatchIdentifiersOnly) {
  parser_.SetText("SELECT 'select' [select] sElEcT");
  parser_.NextToken();
  EXPECT_TRUE(parser_.IsKeyword("select"));
  parser_.NextToken();
  EXPECT_FALSE(parser_.IsKeyword("select"));
  EXPECT_TRUE(parser_.IsNameToken());
  parser_.NextToken();
  EXPECT_FALSE(parser_.IsKeyword("select"));
  EXPECT_TRUE(parser_.IsNameToken());
  parser_.NextToken();
  EXPECT_TRUE(parser_.IsKeyword("SELECT"));
  EXPECT_FALSE(parser_.IsKeyword("SELEC"));
  parser_.NextToken();
  EXPECT_FALSE(parser_.IsNameToken());
}

// Letters match in either case on both sides; bytes that differ only in the
// case bit but are not letters never do, and bytes from 0x80 up pair as the
// fixed case table has them (e acute with E acute, s caron with S caron).
TEST_F(LexerTest, KeywordsMatchIgnoringTheCaseOfLettersOnly) {
  struct TCase {
    const char* Text;
    const char* Word;
    bool Same;
  };
  const TCase cases[] = {
      {"SELECT", "SELECT", true},
      {"select", "SELECT", true},
      {"SeLeCt", "sElEcT", true},
      {"SELECTS", "SELECT", false},
      {"SELECX", "SELECT", false},
      {"CURRENT_DATE", "current_date", true},
      {"A_B", "A\x7F" "B", false},        // '_' and DEL differ in the case bit only
      {"X1", "X\x11", false},             // so do '1' and a control byte
      {"A@", "A`", false},                // and '@' and a back quote
      {"CAF\xC9", "caf\xE9", true},       // E acute and e acute
      {"caf\xE9", "CAF\xC9", true},
      {"CAF\xC9", "CAFE", false},
      {"CAF\xC9", "CAF\xC8", false},
      {"\x9A" "ET", "\x8A" "et", true},   // s caron and S caron
      {"\xC9" "x", "\xE9" "Y", false},    // the long way still sees the later letter differ
      {"i", "\xC9", false},
  };
  for (const TCase& c : cases) {
    parser_.SetText(c.Text);
    ASSERT_EQ(parser_.NextToken(), TokenKind::Identifier) << c.Text;
    EXPECT_EQ(parser_.IsKeyword(c.Word), c.Same) << c.Text << " against " << c.Word;
  }
}

TEST_F(LexerTest, CaptureDropsLineBreaksAndTrailingBlanks) {
  parser_.SetText("SELECT a +\r\n  b  /* c */ AS x");
  parser_.NextToken();
  parser_.NextToken();  // a
  parser_.BeginCapture();
  parser_.NextToken();  // +
  parser_.NextToken();  // b
  parser_.NextToken();  // AS
  EXPECT_EQ(parser_.GetCapturedText(), "a +  b");
}

// From the second token to the one before the last: on one line, across
// line breaks of either kind, and nothing at all.
TEST_F(LexerTest, CaptureOfEachLayout) {
  struct Case {
    const char* Text;
    const char* Captured;
  } cases[] = {
      {"( 'x y' || b ) ;", "'x y' || b )"},
      {"( a\n+ b\r* c\r\n) ;", "a+ b* c)"},
      {"( a\r+ b ) ;", "a+ b )"},
      {"( a +\nb ) ;", "a +b )"},
      {"( a\r\n;", "a"},
      {"( ;", ""},
  };
  for (const Case& c : cases) {
    parser_.SetText(c.Text);
    parser_.NextToken();
    parser_.NextToken();
    parser_.BeginCapture();
    while (parser_.GetTokenKind() != ';') parser_.NextToken();
    EXPECT_EQ(parser_.GetCapturedText(), c.Captured) << c.Text;
  }
}

TEST_F(LexerTest, TextIsAPrivateCopy) {
  std::string text = "alpha beta";
  parser_.SetText(text);
  text.assign("zzzzz zzzz");
  parser_.NextToken();
  EXPECT_EQ(parser_.GetTokenText(), "alpha");
  parser_.ClearText();
  EXPECT_EQ(parser_.NextToken(), TokenKind::End);
}
