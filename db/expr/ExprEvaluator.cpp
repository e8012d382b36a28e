/*
 * Computes the value of an expression tree for one row by walking it recursively. Eval copies a
 * node into a fresh token, evaluates the operands it needs into tokens of their own, and lets an
 * operator, function or predicate write the outcome into the copy or replace it. The type, size
 * and scale copied from the tree tell conversions such as CAST what to produce. Column values come
 * from the caller's callback, while sub-selects and auto-increment values come from the registered
 * expression services. Holders own the intermediate tokens, so those are given back when an error
 * cuts the walk short.
 */
#include "db/expr/ExprEvaluator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "db/base/EngineErrors.h"
#include "db/base/EngineUtils.h"
#include "db/base/Languages.h"
#include "db/expr/ExprConvert.h"
#include "db/base/NumberConversions.h"
#include "db/expr/ExprOperators.h"
#include "db/expr/ExprServices.h"
#include "db/expr/ExprValue.h"
#include "db/expr/ExpressionLiterals.h"

namespace T = DataType;
namespace C = ExpCode;

namespace {

// Reads an integer argument at the width its type is stored in. A type not named here is read as a
// 32-bit integer; a float or BCD is not converted on the way.
int64_t IntegerValue(const TExpToken& Node) {
  switch (Node.DataType) {
    case T::SmallInt: return GetValue<int16_t>(Node);
    case T::Word: return GetValue<uint16_t>(Node);
    case T::LargeInt: return GetValue<int64_t>(Node);
    default: return GetValue<int32_t>(Node);
  }
}

// A NULL condition counts as false, so IF then takes its third argument.
bool IsTrue(const TExpToken& Node) { return !Node.IsNull && GetValue<uint16_t>(Node) != 0; }

// IsNull is cleared separately so that a flag left in the token does not survive. Predicate, for
// one, sends several comparisons through the same Result.
void PutBoolean(TExpToken& Result, bool v) {
  PutValue(Result, uint16_t(v ? 1 : 0));
  Result.IsNull = 0;
}

void PutInteger(TExpToken& Result, int32_t v) {
  PutValue(Result, v);
  Result.IsNull = 0;
}

// The text result of a string function: an empty text is NULL.
void PutTextResult(TExpToken& Result, std::string_view Text) {
  SetTextValue(Result, Text);
  // A substring that starts past the end, or a replacement that removes the whole text, therefore
  // gives NULL.
  Result.IsNull = Text.empty() ? 1 : 0;
}

// IF, IFNULL, COALESCE and CAST give the chosen value in their own type.
void AssignChosen(TExpToken& Result, const TExpToken& Chosen) {
  if (Chosen.IsNull) return SetNullValue(Result);
  // The target type, size and scale are those of Result, copied from the tree node before this
  // call.
  AssignConvertedValue(Result, Chosen);
  // A value that does not convert ends as NULL rather than as an error, in the same form as a
  // chosen NULL above.
  if (Result.IsNull) SetNullValue(Result);
}

// Holds what stays the same for one whole evaluation. Nothing here depends on the current node,
// which is what lets Eval call itself for operands at any depth.
class TEvaluator {
 public:
  TEvaluator(void* Context, void* Owner, TColumnValueCallback Callback, uint16_t LanguageId,
             uint16_t SortId)
      : context_(Context), owner_(Owner), callback_(Callback), language_(LanguageId), sort_(SortId) {}

  TTokenHolder Eval(const TExpToken* Token);

 private:
  // Evaluates one argument and raises an error naming the function when it is absent. For an
  // optional argument, test GetArgument first, as SUBSTRING and ROUND do.
  TTokenHolder Arg(const TExpToken* Token, size_t Index) {
    const TExpToken* arg = Token->GetArgument(Index);
    if (!arg) RaiseEngineError(ZEFTAR_SQLPARSE, "", "", "", "", "", "",
                               "Internal error: Missing function argument for '" + Token->Text + "'");
    return Eval(arg);
  }
  void Binary(const TExpToken* Token, TTokenHolder& Result);
  void Column(TExpToken& Result);
  void Function(const TExpToken* Token, TTokenHolder& Result);
  void Predicate(const TExpToken* Token, TExpToken& Result);
  void Extract(uint8_t Code, const TExpToken& Value, TExpToken& Result);

  // This class never looks inside context_ or owner_; both are only passed on to callback_.
  void* context_;
  void* owner_;
  // May be null, in which case Column decides what a column node means.
  TColumnValueCallback callback_;
  uint16_t language_;
  uint16_t sort_;
};

// Gives the value of one node as a new token owned by the holder. The tree is only read, so an
// operation that works in place, such as UPPER, must do so on what this returns and not on Token.
TTokenHolder TEvaluator::Eval(const TExpToken* Token) {
  // A tree read from elsewhere may lack an operand the resolver would have
  // asked for.
  if (!Token)
    RaiseEngineError(ZEFTAR_SQLPARSE, "", "", "", "", "", "", "Internal error: Missing operand in expression");
  TTokenHolder result(NewExpToken());
  result->Assign(*Token);
  result->Arguments.clear();
  // A kind without a case here, such as a constant, keeps the value copied from the tree.
  switch (Token->Kind) {
    case ExpKind::Unary: {
      TTokenHolder operand = Eval(Token->Left);
      EvaluateUnaryOperator(Token->Code, *operand, *result);
      break;
    }
    case ExpKind::Binary:
      Binary(Token, result);
      break;
    case ExpKind::PartialCompare: {
      TTokenHolder left = Eval(Token->Left);
      TTokenHolder right = Eval(Token->Right);
      // Only texts can be compared by length or without regard to case. Other types get the
      // ordinary comparison, where CompareLength and CaseInsensitive play no part.
      if (left->DataType == T::String || left->DataType == T::Blob)
        EvaluatePartialCompare(Token->Code, Token->CompareLength, Token->CaseInsensitive, *left,
                               *right, *result, language_, sort_);
      else
        EvaluateBinaryOperator(Token->Code, *left, *right, *result, language_, sort_);
      break;
    }
    case ExpKind::Column:
      Column(*result);
      break;
    case ExpKind::Function:
      Function(Token, result);
      break;
    case ExpKind::Predicate:
      Predicate(Token, *result);
      break;
  }
  // A sub-select stays a column so that the comparison built for IN can still refer to it. The
  // rest become constants, fetched columns included, since their value is now known.
  result->Kind = result->Kind == ExpKind::SubSelect ? ExpKind::Column : ExpKind::Constant;
  // The finished value must not carry links to tree nodes or to operands whose holders have
  // already given them back.
  result->Left = result->Right = nullptr;
  result->Arguments.clear();
  return result;
}

void TEvaluator::Binary(const TExpToken* Token, TTokenHolder& Result) {
  if (Token->Code == C::And || Token->Code == C::Or) {
    // The right operand first: when it decides, the left one is not needed.
    TTokenHolder right = Eval(Token->Right);
    // IsNull need not be tested: a NULL has zero bytes and so reads as false.
    bool rightTrue = GetValue<uint16_t>(*right) != 0;
    if ((Token->Code == C::And && !rightTrue) || (Token->Code == C::Or && rightTrue)) {
      // The right operand's own token is handed on, IsNull included. A NULL here still counts as
      // false for IsTrue and for the logical operators.
      Result = std::move(right);
      return;
    }
    TTokenHolder left = Eval(Token->Left);
    EvaluateBinaryOperator(Token->Code, *left, *right, *Result, language_, sort_);
    return;
  }
  TTokenHolder left = Eval(Token->Left);
  TTokenHolder right = Eval(Token->Right);
  // The type is worked out again from the operands as evaluated, and before the operator runs,
  // because a concatenation takes Result.ValueSize as its smallest buffer size.
  SetBinaryResultType(*Result, *left, *right);
  EvaluateBinaryOperator(Token->Code, *left, *right, *Result, language_, sort_);
}

// Result is already a copy of the column node, so the callback can fill it without touching the
// tree. The callback goes first: a node marked WasConstant is passed to it too, and keeps its own
// text only when there is no callback.
void TEvaluator::Column(TExpToken& Result) {
  if (callback_) {
    callback_(owner_, context_, &Result);
    return;
  }
  if (Result.WasConstant) return;
  RaiseEngineError(ZEFTAR_SQLPARSE, "", "", "", "", "", "",
                   "Internal error: Column '" + Result.ColumnName + "'" + " specified illegally");
}

// Turns a date, time or timestamp into one date-time number, checks its range, then splits it and
// picks the part asked for. The caller has already dealt with NULL.
void TEvaluator::Extract(uint8_t Code, const TExpToken& Value, TExpToken& Result) {
  double moment;
  bool hasDate = true, hasTime = true;
  // A stored value outside the calendar (a damaged file) has no parts: it is
  // refused naming its column before any calendar arithmetic.
  bool inRange = true;
  switch (Value.DataType) {
    case T::Date: {
      const int32_t day = GetValue<int32_t>(Value);
      moment = DayNumberToDateTime(day);
      inRange = IsDateValueInRange(moment);
      hasTime = false;
      break;
    }
    case T::Time: {
      const int32_t ms = GetValue<int32_t>(Value);
      moment = TimeMsToDateTime(ms);
      // Valid times run from 0 to 86,399,999; 86,400,000 would already be the next day.
      inRange = ms >= 0 && ms < kMsPerDay;
      hasDate = false;
      break;
    }
    default: {
      const double ts = GetValue<double>(Value);
      // Infinity and NaN must be caught before the rounding and conversion below. They get moment
      // 0, and inRange stays false so that the error is raised.
      inRange = std::isfinite(ts);
      moment = inRange ? TimeStampMsToDateTime(std::nearbyint(ts)) : 0;
      inRange = inRange && IsDateValueInRange(moment);
    }
  }
  if (!inRange) {
    const std::string what =
        Value.ColumnName.empty() ? std::string("A date or time value") : "The value of column '" + Value.ColumnName + "'";
    RaiseEngineError(ZEFTAR_SQLPARSE, "", "", "", "", Value.ColumnName, "", what + " is outside the years 1 to 9999");
  }
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
  DecodeDate(moment, year, month, day);
  DecodeTime(moment, hour, minute, second, ms);
  int32_t v = 0;
  switch (Code) {
    // A part the type does not have is 0: the year of a time, or the hour of a date.
    case C::ExtractYear: v = hasDate ? year : 0; break;
    case C::ExtractMonth: v = hasDate ? month : 0; break;
    case C::ExtractDay: v = hasDate ? day : 0; break;
    case C::ExtractHour: v = hasTime ? hour : 0; break;
    case C::ExtractMinute: v = hasTime ? minute : 0; break;
    case C::ExtractSecond: v = hasTime ? second : 0; break;
    case C::ExtractWeek: v = GetIsoWeekOfYear(moment); break;
    case C::ExtractDayOfWeek: v = GetIsoDayOfWeek(moment); break;
    case C::ExtractDayOfYear: v = GetDayOfYear(moment); break;
  }
  PutInteger(Result, v);
}

void TEvaluator::Function(const TExpToken* Token, TTokenHolder& Result) {
  // This refers to the token Result holds on entry. Once a branch moves another token into Result,
  // the reference is no longer valid, so each such branch returns at once.
  TExpToken& result = *Result;
  const uint8_t code = Token->Code;
  if (C::IsAggregate(code)) {
    // Accumulating over rows is the SQL engine's work: here, this row's value.
    Result = Arg(Token, 0);
    return;
  }
  switch (code) {
    case C::Upper:
    case C::Lower: {
      TTokenHolder value = Arg(Token, 0);
      // The cast is acceptable because value is this call's own evaluated copy. It becomes the
      // result as a whole, with the argument's type and size in place of the function node's.
      char* text = const_cast<char*>(TerminatedText(*value));
      if (code == C::Upper) UpperCaseLocale(language_, sort_, text);
      else LowerCaseLocale(language_, sort_, text);
      Result = std::move(value);
      return;
    }
    case C::Substring: {
      TTokenHolder text = Arg(Token, 0);
      TTokenHolder from = Arg(Token, 1);
      std::string_view s = TerminatedText(*text);
      // A start below 1 counts as 1. This also keeps the subtraction below from overflowing for a
      // very small LARGEINT.
      int64_t start = std::max<int64_t>(1, IntegerValue(*from));
      // Never more than the characters that remain after the start.
      int64_t remaining = std::max<int64_t>(0, int64_t(s.size()) - start + 1);
      int64_t length = remaining;
      if (Token->GetArgument(2)) {
        TTokenHolder count = Arg(Token, 2);
        // For 'abcdef' from 3 with a count of 10, remaining is 6 - 3 + 1 = 4, so the count is cut
        // to 4 and the result is 'cdef'. A negative count becomes 0, which gives NULL.
        length = std::clamp<int64_t>(IntegerValue(*count), 0, remaining);
      }
      // The test on remaining matters because substr throws when its start lies beyond the end of
      // the text.
      PutTextResult(result, remaining > 0 ? s.substr(size_t(start - 1), size_t(length)) : "");
      return;
    }
    case C::Replace: {
      // The arguments are stored as search text, replacement, then the text to work on.
      TTokenHolder text = Arg(Token, 2);
      TTokenHolder with = Arg(Token, 1);
      TTokenHolder search = Arg(Token, 0);
      const char* s = TerminatedText(*text);
      const char* find = TerminatedText(*search);
      const char* replacement = TerminatedText(*with);
      // An empty search text would match everywhere: the text stays as it is.
      if (*find == 0) return PutTextResult(result, s);
      // One byte more than the computed length leaves room for the terminator.
      std::string replaced(StrReplacedLength(find, replacement, s) + 1, '\0');
      StrReplaceAll(find, replacement, s, replaced.data());
      // Drops the terminator from the string's length. Otherwise a text replaced down to nothing
      // would have length 1 and would not become NULL.
      replaced.resize(std::strlen(replaced.c_str()));
      return PutTextResult(result, replaced);
    }
    case C::Pos:
    case C::Occurs: {
      TTokenHolder search = Arg(Token, 0);
      TTokenHolder text = Arg(Token, 1);
      const char* find = TerminatedText(*search);
      int32_t v = 0;
      // A NULL text or an empty search text gives 0 and not NULL.
      if (!text->IsNull && *find != 0) {
        const char* s = TerminatedText(*text);
        v = code == C::Pos ? StrPosIndex(find, s) : StrCountOccurrences(find, s);
      }
      return PutInteger(result, v);
    }
    case C::TrimLeading:
    case C::TrimTrailing:
    case C::TrimBoth: {
      const TExpToken* characterArg = Token->GetArgument(0);
      // The character to trim is read straight from the tree node without evaluating it, and only
      // its first byte counts. An absent argument or one without a buffer means a blank.
      char ch = characterArg && characterArg->ValueCapacity > 0 ? char(characterArg->Value[0]) : ' ';
      TTokenHolder value = Arg(Token, 1);
      char* text = const_cast<char*>(TerminatedText(*value));
      if (code == C::TrimLeading) StrTrimCharLeft(text, ch);
      else if (code == C::TrimTrailing) StrTrimCharRight(text, ch);
      else StrTrimChar(text, ch);
      // A text trimmed away completely becomes NULL, the same rule PutTextResult applies.
      if (*text == 0) SetNullValue(*value);
      Result = std::move(value);
      return;
    }
    case C::Length: {
      TTokenHolder value = Arg(Token, 0);
      if (value->IsNull) return SetNullValue(result);
      return PutInteger(result, int32_t(std::min<size_t>(TextLength(*value), INT32_MAX)));
    }
    case C::Cast: {
      TTokenHolder value = Arg(Token, 0);
      return AssignChosen(result, *value);
    }
    case C::ExtractYear: case C::ExtractMonth: case C::ExtractWeek: case C::ExtractDay:
    case C::ExtractDayOfWeek: case C::ExtractDayOfYear: case C::ExtractHour:
    case C::ExtractMinute: case C::ExtractSecond: {
      TTokenHolder value = Arg(Token, 0);
      if (value->IsNull) return SetNullValue(result);
      return Extract(code, *value, result);
    }
    case C::If: {
      TTokenHolder condition = Arg(Token, 0);
      // Only the chosen branch is evaluated, so an overflow in the other one cannot end the
      // evaluation.
      TTokenHolder chosen = Arg(Token, IsTrue(*condition) ? 1 : 2);
      return AssignChosen(result, *chosen);
    }
    case C::Coalesce:
      // Stops at the first value that is not NULL; the arguments after it are not evaluated.
      for (size_t i = 0; i < Token->Arguments.size(); ++i) {
        TTokenHolder value = Arg(Token, i);
        if (!value->IsNull) return AssignChosen(result, *value);
      }
      return SetNullValue(result);
    case C::IfNull: {
      TTokenHolder tested = Arg(Token, 0);
      // Takes three arguments: the second is given when the first is NULL, the third when it is
      // not. The tested value itself is never the result.
      TTokenHolder chosen = Arg(Token, tested->IsNull ? 1 : 2);
      return AssignChosen(result, *chosen);
    }
    case C::Abs: {
      TTokenHolder value = Arg(Token, 0);
      if (value->IsNull) return SetNullValue(result);
      result.IsNull = 0;
      switch (value->DataType) {
        case T::SmallInt: {
          int16_t v = GetValue<int16_t>(*value);
          // -32768 has no positive counterpart in 16 bits and is returned unchanged. The 32-bit
          // and 64-bit cases below treat their minimum the same way.
          return PutValue(result, v == INT16_MIN ? v : int16_t(v < 0 ? -v : v));
        }
        case T::Integer: {
          int32_t v = GetValue<int32_t>(*value);
          return PutValue(result, v == INT32_MIN ? v : (v < 0 ? -v : v));
        }
        case T::LargeInt: {
          int64_t v = GetValue<int64_t>(*value);
          return PutValue(result, v == INT64_MIN ? v : (v < 0 ? -v : v));
        }
        case T::Float: return PutValue(result, std::fabs(GetValue<double>(*value)));
        case T::Word: return PutValue(result, GetValue<uint16_t>(*value));
        case T::Bcd: {
          // BCD is worked on as a currency value, and one that does not fit that range raises the
          // overflow error.
          auto c = TryBcdToCurrency(value->Value);
          if (!c) RaiseArithmeticOverflow();
          TCurrency v = *c == std::numeric_limits<TCurrency>::min() ? *c : (*c < 0 ? -*c : *c);
          result.SetBufferSize(kBcdSize);
          CurrencyToBcd(value->Scale, result.Value, v);
          return;
        }
      }
      return;
    }
    case C::Round: {
      TTokenHolder value = Arg(Token, 0);
      if (value->IsNull) return SetNullValue(result);
      int64_t places = 0;
      if (Token->GetArgument(1)) {
        TTokenHolder decimals = Arg(Token, 1);
        // The count is narrowed to 8 bits below. Without the clamp 300 would turn into 44; with it
        // 300 becomes 255 and -1 becomes 0.
        places = std::clamp<int64_t>(IntegerValue(*decimals), 0, 255);
      }
      result.IsNull = 0;
      if (value->DataType == T::Float)
        return PutValue(result, double(RoundFloat(uint8_t(places), GetValue<double>(*value))));
      if (value->DataType == T::Bcd) {
        auto c = TryBcdToCurrency(value->Value);
        if (!c) RaiseArithmeticOverflow();
        result.SetBufferSize(kBcdSize);
        // The value is rounded first and then stored with the scale of the function node, not that
        // of the argument.
        CurrencyToBcd(result.Scale, result.Value, RoundCurrency(uint8_t(places), *c));
      }
      return;
    }
    case C::TextSearch:
    case C::TextOccurs: {
      TTokenHolder search = Arg(Token, 0);
      TTokenHolder column = Arg(Token, 1);
      // The cursor that filled the column answers; a column no cursor
      // filled finds nothing.
      TTextSearcher* searcher = column->TextSearcher;
      if (!searcher) return code == C::TextSearch ? PutBoolean(result, false) : PutInteger(result, 0);
      const char* words = TerminatedText(*search);
      const char* text = TerminatedText(*column);
      const int wordsLength = int(std::strlen(words)), textLength = int(std::strlen(text));
      if (code == C::TextSearch) return PutBoolean(result, searcher->TextSearch(words, wordsLength, text, textLength));
      return PutInteger(result, searcher->TextOccurs(words, wordsLength, text, textLength));
    }
    case C::LastAutoInc:
    case C::IdentCurrent: {
      TExpressionServices* services = GetExpressionServices();
      // Without registered services or a source table the answer is 0, not an error.
      int32_t v = services && Token->SourceTable ? services->GetLastAutoIncValue(Token->SourceTable) : 0;
      return PutInteger(result, v);
    }
  }
}

// Each case first finds the outcome of the positive form, then flips it for the NOT form by
// comparing with !=. LIKE without a match is false, so NOT LIKE gives true != false, which is
// true. It follows that a NULL value makes LIKE false and NOT LIKE true.
void TEvaluator::Predicate(const TExpToken* Token, TExpToken& Result) {
  const uint8_t code = Token->Code;
  bool outcome = false;
  switch (code) {
    case C::Like:
    case C::NotLike: {
      TTokenHolder value = Arg(Token, 0);
      TTokenHolder pattern = Arg(Token, 1);
      if (!value->IsNull && !pattern->IsNull)
        outcome = MatchLikePattern(language_, sort_, TerminatedText(*value), TerminatedText(*pattern));
      outcome = (code == C::NotLike) != outcome;
      break;
    }
    case C::InList:
    case C::NotInList: {
      TTokenHolder value = Arg(Token, 0);
      // Ends at the first equal member, leaving later ones unevaluated. Result serves as scratch
      // space for each comparison. Since two NULLs compare as equal, a NULL value matches a NULL
      // member.
      for (size_t i = 1; i < Token->Arguments.size() && !outcome; ++i) {
        TTokenHolder member = Arg(Token, i);
        EvaluateBinaryOperator(C::Equal, *value, *member, Result, language_, sort_);
        outcome = GetValue<uint16_t>(Result) != 0;
      }
      outcome = (code == C::NotInList) != outcome;
      break;
    }
    case C::InSubSelect:
    case C::NotInSubSelect: {
      const TExpToken* select = Token->GetArgument(1);
      TExpressionServices* services = GetExpressionServices();
      if (!services || !select || !select->SubQuery)
        RaiseEngineError(ZEFTAR_SQLPARSE, "", "", "", "", "", "",
                         "Internal error: Sub-select query specified illegally");
      TTokenHolder value = Arg(Token, 0);
      // Evaluating the sub-select argument yields a column token that stands for the selected
      // value in the comparison below.
      TTokenHolder selected = Arg(Token, 1);
      // Builds the condition value = selected by hand, in place of a node from the tree, for the
      // services to test against the sub-select's rows.
      TTokenHolder comparison(NewExpToken());
      comparison->Text = "=";
      comparison->Kind = ExpKind::Binary;
      comparison->Code = C::Equal;
      comparison->DataType = T::Boolean;
      comparison->ValueSize = 2;
      comparison->Left = value.get();
      comparison->Right = selected.get();
      value->Parent = selected->Parent = comparison.get();
      try {
        outcome = services->SubSelectHasMatch(select->SubQuery, comparison.get());
      } catch (...) {
        // The holders value and selected still own these two tokens. The comparison has to let go
        // of them before it is given back, on this error path as well as after a normal return.
        comparison->Left = comparison->Right = nullptr;
        throw;
      }
      comparison->Left = comparison->Right = nullptr;
      outcome = (code == C::NotInSubSelect) != outcome;
      break;
    }
    case C::Between:
    case C::NotBetween: {
      TTokenHolder value = Arg(Token, 0);
      TTokenHolder low = Arg(Token, 1);
      EvaluateBinaryOperator(C::GreaterEqual, *value, *low, Result, language_, sort_);
      // The upper bound is evaluated only when the lower one holds. For 5 between 1 and 3 the
      // first test is true and the second false, so BETWEEN is false and NOT BETWEEN true.
      if (GetValue<uint16_t>(Result) != 0) {
        TTokenHolder high = Arg(Token, 2);
        EvaluateBinaryOperator(C::LessEqual, *value, *high, Result, language_, sort_);
        outcome = GetValue<uint16_t>(Result) != 0;
      }
      outcome = (code == C::NotBetween) != outcome;
      break;
    }
    default:
      return;
  }
  Result.DataType = T::Boolean;
  Result.ValueSize = 2;
  PutBoolean(Result, outcome);
}

}  // namespace

// Entry point: a null tree gives a null result. The release passes ownership of the final token to
// the caller, while the evaluator itself lasts only for this call.
TExpToken* EvaluateExpression(const TExpToken* Token, void* Context, void* Owner,
                              TColumnValueCallback ColumnCallback, uint16_t LanguageId,
                              uint16_t SortId) {
  if (!Token) return nullptr;
  TEvaluator evaluator(Context, Owner, ColumnCallback, LanguageId, SortId);
  return evaluator.Eval(Token).release();
}
