// The lexer half of TExpressionParser: text, positions and tokens.
#include <algorithm>

#include "db/base/EngineErrors.h"
#include "db/base/EngineUtils.h"
#include "db/expr/ExpressionInternal.h"
#include "db/expr/ExpressionParser.h"

namespace {

// Zero is left out because At returns it past the end of the text; if it counted as a blank,
// SkipBlanks would not stop there.
bool IsBlank(char c) { return uint8_t(c) >= 1 && uint8_t(c) <= 32; }
bool IsIdentContinuation(char c) { return IsIdentChar(c) || IsIdentExtraChar(c); }

}  // namespace

TExpressionParser::TExpressionParser(void* OwnerObject, TStatementParseHost* StatementHost)
    : Owner(OwnerObject), Statement(StatementHost) {}

TExpressionParser::~TExpressionParser() { ClearText(); }

void TExpressionParser::SetText(std::string_view Text) {
  ClearText();
  // Without a zero byte find returns npos, and min then picks the whole length. Cutting at a zero
  // matters because At gives the same value for the end of the text.
  Text_.assign(Text.substr(0, std::min(Text.find('\0'), Text.size())));
  HasText_ = true;
}

void TExpressionParser::ClearText() {
  Text_.clear();
  HasText_ = false;
  Position_ = TokenStart_ = TokenEnd_ = CaptureStart_ = PreviousEnd_ = 0;
  TokenKind_ = TokenKind::End;
  Nesting_ = 0;
}

void TExpressionParser::RaiseParseError(const std::string& Message) const {
  RaiseEngineError(ErrorCode, "", "", "", ErrorTableName, "", "", Message.substr(0, 255));
}

void TExpressionParser::SkipBlanks() {
  while (IsBlank(At(Position_))) ++Position_;
}

void TExpressionParser::SkipComments() {
  for (;;) {
    SkipBlanks();
    if (!(At(Position_) == '/' && At(Position_ + 1) == '*')) return;
    size_t end = Text_.find("*/", Position_ + 2);
    if (end == std::string::npos) {
      Position_ = Text_.size();
      RaiseParseError("Missing ending comment slash and asterisk in " + ContextName);
    }
    Position_ = end + 2;
  }
}

void TExpressionParser::ScanQuoted(char Quote, uint8_t Kind, const char* Missing) {
  size_t i = Position_ + 1;
  for (;;) {
    if (i >= Text_.size()) {
      RaiseParseError(std::string(Missing) + Text_.substr(Position_ + 1) + "'" + " in " +
                      ContextName);
    }
    if (Text_[i] == Quote) {
      // Two quotes in a row stand for one and do not end the string (a
      // bracketed name has no doubling: Quote is ']' there).
      if (Quote != ']' && At(i + 1) == Quote) {
        // In 'it''s' the quote at offset 3 is followed by another, so the scan jumps to offset 5
        // and ends on the quote at offset 6; TokenEnd_ becomes 7. The pair stays in Text_ and is
        // made single by GetTokenText.
        i += 2;
        continue;
      }
      break;
    }
    ++i;
  }
  TokenEnd_ = i + 1;
  Position_ = TokenEnd_;
  TokenKind_ = Kind;
}

uint8_t TExpressionParser::NextToken() {
  // Taken before blanks and comments are skipped, so it marks the end of the previous token: in "a
  // + b , c", with the comma current, it is 5, and a capture begun at a gives "a + b".
  PreviousEnd_ = Position_;
  SkipComments();
  TokenStart_ = Position_;
  char c = At(Position_);
  if (IsIdentStartChar(c)) {
    ++Position_;
    while (IsIdentContinuation(At(Position_))) ++Position_;
    TokenKind_ = TokenKind::Identifier;
  } else if (c == '#') {
    ++Position_;
    while (IsDigitChar(At(Position_))) ++Position_;
    TokenKind_ = TokenKind::CharCode;
  } else if (c == '\'') {
    ScanQuoted('\'', TokenKind::SingleQuoted, "Missing single quote after '");
  } else if (c == '"') {
    ScanQuoted('"', TokenKind::DoubleQuoted, "Missing double quote after '");
  } else if (c == '[') {
    ScanQuoted(']', TokenKind::BracketedName, "Missing right bracket after '");
  } else if (IsDigitChar(c) || (c == '.' && IsDigitChar(At(Position_ + 1)))) {
    // A number is only scanned here; whether 1.2.3 or 1e is a valid number
    // is decided when the constant is made. A sign is never part of it.
    bool afterPoint = c == '.';
    TokenKind_ = afterPoint ? TokenKind::Float : TokenKind::Integer;
    ++Position_;
    if (!afterPoint)
      while (IsDigitChar(At(Position_))) ++Position_;
    for (;;) {
      char n = At(Position_);
      bool take = IsDigitChar(n) || n == 'E' || n == 'e' || (n == '.' && !afterPoint);
      // A sign belongs to the number right after an E: 1E-5 is one Float token, while 1-5 stops at
      // the sign and gives the Integer 1.
      if ((n == '+' || n == '-') && (At(Position_ - 1) == 'E' || At(Position_ - 1) == 'e'))
        take = true;
      if (!take) break;
      ++Position_;
      TokenKind_ = TokenKind::Float;
    }
  } else {
    // Codes 1 to 32 were skipped as blanks, so a character's code cannot be mistaken for one of
    // the named kinds 1 to 7. At the end of the text the kind is End and Position_ stays put, so a
    // further call returns End again.
    TokenKind_ = uint8_t(c);
    if (c != '\0') ++Position_;
  }
  if (TokenKind_ != TokenKind::BracketedName && TokenKind_ != TokenKind::SingleQuoted &&
      TokenKind_ != TokenKind::DoubleQuoted)
    TokenEnd_ = Position_;
  return TokenKind_;
}

std::string TExpressionParser::GetTokenText() const {
  switch (TokenKind_) {
    case TokenKind::SingleQuoted:
      // The 2 taken off the length is the two delimiters; an empty string '' gives length 0.
      return RemoveDoubledQuotes('\'', Text_.substr(TokenStart_ + 1, TokenEnd_ - TokenStart_ - 2));
    case TokenKind::DoubleQuoted:
      return RemoveDoubledQuotes('"', Text_.substr(TokenStart_ + 1, TokenEnd_ - TokenStart_ - 2));
    case TokenKind::BracketedName:
      return RemoveDoubledQuotes(0, Text_.substr(TokenStart_ + 1, TokenEnd_ - TokenStart_ - 2));
    default:
      // Names, numbers, character codes and single characters hold no
      // quote: a quote always opens a string, scanned above.
      return Text_.substr(TokenStart_, Position_ - TokenStart_);
  }
}

bool TExpressionParser::TokenTextIs(std::string_view Word) const {
  return SameTextIgnoringCase(std::string_view(Text_).substr(TokenStart_, Position_ - TokenStart_), Word);
}

std::string TExpressionParser::GetCapturedText() const {
  // True when no token has been read since BeginCapture. The test also keeps the unsigned
  // subtraction below from wrapping.
  if (PreviousEnd_ <= CaptureStart_) return "";
  const std::string_view captured = std::string_view(Text_).substr(CaptureStart_, PreviousEnd_ - CaptureStart_);
  // Nearly every clause is written on one line: copied whole, not a
  // character at a time.
  if (std::none_of(captured.begin(), captured.end(), [](char c) { return c == '\r' || c == '\n'; }))
    return std::string(captured);
  return RemoveLineBreaks(captured);
}
