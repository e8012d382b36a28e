/*
 * Gives a parsed expression tree its meaning: columns are bound through a callback, every
 * operator, function and predicate is checked, and result types are derived, with an engine error
 * at the first mismatch. TResolver::Resolve picks a routine by node kind; that routine resolves
 * the operands first and then reads their types, so types travel from the leaves to the root.
 * Nodes are changed in place: a string constant can become a column and turn back, date text is
 * converted to its typed value, and a boolean that stands alone is wrapped in a comparison with
 * True. The exported functions at the end build a resolver for one call, and two of them run a
 * single step without walking the tree.
 */
#include "db/expr/ExprResolver.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "db/base/EngineErrors.h"
#include "db/expr/ExprConvert.h"
#include "db/expr/ExprServices.h"
#include "db/expr/ExprValue.h"
#include "db/expr/ExpressionTree.h"

namespace T = DataType;
namespace C = ExpCode;

namespace {

// The longest length CheckDataType accepts for a String or Bytes type. It counts characters
// without the extra byte a String gets, so a length of 250 gives a ValueSize of 251.
constexpr uint32_t kMaxDeclaredLength = 250;

bool IsDateTimeType(uint8_t Type) {
  return Type == T::Date || Type == T::Time || Type == T::TimeStamp;
}

bool IsStringConstant(const TExpToken* Node) {
  return Node && Node->Kind == ExpKind::Constant && Node->DataType == T::String;
}

// The kind's name in type-mismatch messages.
std::string KindName(const TExpToken* Node) {
  // Kinds without a case give an empty word, and the message then shows only the node's text.
  switch (Node->Kind) {
    case ExpKind::Unary:
    case ExpKind::Binary: return "expression";
    case ExpKind::Column: return "column";
    case ExpKind::Constant: return "constant";
    case ExpKind::Function: return "function";
  }
  return "";
}

std::string UpperText(std::string Text) {
  // std::toupper is defined only for values of unsigned char and EOF, so a negative char has to be
  // cast first.
  for (char& c : Text) c = char(std::toupper(uint8_t(c)));
  return Text;
}

const char* PredicateName(uint8_t Code) {
  switch (Code) {
    case C::Like: return "LIKE";
    case C::NotLike: return "NOT LIKE";
    case C::InList: case C::InSubSelect: return "IN";
    case C::NotInList: case C::NotInSubSelect: return "NOT IN";
    case C::Between: return "BETWEEN";
    case C::NotBetween: return "NOT BETWEEN";
  }
  return "";
}

// Leaves Scale as it was. ResolveFunction clears it at its end, and routines that return earlier
// set it themselves.
void SetType(TExpToken* Node, uint8_t Type, uint32_t Size, uint8_t SubType = 0) {
  Node->DataType = Type;
  Node->SubType = SubType;
  Node->ValueSize = Size;
}

// Takes Scale as well, unlike SetType, so a BCD result keeps the decimals of its argument.
void CopyType(TExpToken* Node, const TExpToken* From) {
  Node->DataType = From->DataType;
  Node->SubType = From->SubType;
  Node->ValueSize = From->ValueSize;
  Node->Scale = From->Scale;
}

// A column bound from a string constant becomes that constant again.
void RevertToConstant(TExpToken* Node) {
  // Reads the Saved fields filled by OfferConstantAsColumn, so it is meant only for a node with
  // WasConstant set.
  Node->Kind = ExpKind::Constant;
  Node->ColumnName.clear();
  Node->FieldNumber = 0;
  Node->DataType = Node->SavedDataType;
  Node->SubType = Node->SavedSubType;
  Node->ValueSize = Node->SavedValueSize;
  Node->Scale = Node->SavedScale;
  Node->WasConstant = 0;
}

// A function counts as a column operand when a column occurs anywhere below it. An arithmetic
// expression does not count, even one built on columns.
bool IsColumnOperand(const TExpToken* Node) {
  return Node->Kind == ExpKind::Column ||
         (Node->Kind == ExpKind::Function && ContainsColumnReference(Node));
}

// Holds what one walk needs for binding and for error messages. The three names are kept as
// references, so a resolver must not outlive the strings it was built from.
class TResolver {
 public:
  TResolver(uint16_t ErrorCode, const std::string& DatabaseName, const std::string& TableName,
            const std::string& ContextName, void* CallbackData, TResolveColumnCallback Callback,
            bool WrapBooleans)
      : errorCode_(ErrorCode),
        database_(DatabaseName),
        table_(TableName),
        context_(ContextName),
        data_(CallbackData),
        callback_(Callback),
        wrap_(WrapBooleans) {}

  // Being noreturn, it lets the callers use a pointer or type straight after the check that guards
  // it, without an else branch.
  [[noreturn]] void Raise(const std::string& Message) const {
    RaiseEngineError(errorCode_, "", "", database_, table_, "", "", Message);
  }
  // Message + " in " + context.
  [[noreturn]] void RaiseIn(const std::string& Message) const { Raise(Message + " in " + context_); }

  // ConstantsAsColumns lets a quoted word name a column: each string constant is first offered to
  // the callback. Callers switch it off for arguments that must stay text, such as patterns and
  // search strings.
  void Resolve(TExpToken* Node, TExpToken* Parent, bool ConstantsAsColumns);
  void MaybeWrap(TExpToken* Node) const;
  void ResolveCommon(const std::string& Name, TExpToken* Node, size_t FirstIndex) const;
  void CheckDataType(TExpToken* Node) const;

 private:
  void OfferConstantAsColumn(TExpToken* Node) const;
  void ResolveUnary(TExpToken* Node, bool ConstantsAsColumns);
  void ResolveBinary(TExpToken* Node, bool ConstantsAsColumns);
  void ResolveColumn(TExpToken* Node);
  void ResolveSubSelect(TExpToken* Node);
  void ResolveFunction(TExpToken* Node, bool ConstantsAsColumns);
  void ResolvePredicate(TExpToken* Node, bool ConstantsAsColumns);
  // Reads a string constant compared with a date, time or timestamp.
  void ReadDateTimeLiteral(TExpToken* Literal, const TExpToken* Typed) const;
  // Returns null for an absent argument and leaves it to the caller whether that is an error. The
  // argument's DataType should be read only after this call, because resolving may set or change
  // it.
  TExpToken* Argument(TExpToken* Node, size_t Index, bool ConstantsAsColumns) {
    TExpToken* arg = Node->GetArgument(Index);
    if (arg) Resolve(arg, Node, ConstantsAsColumns);
    return arg;
  }
  int64_t IntegerArgument(const TExpToken* Arg, const std::string& Message) const {
    // The value is used while types are being set, before there is any record, so only a non-NULL
    // integer constant will do.
    if (!Arg || Arg->Kind != ExpKind::Constant || !IsIntegerType(Arg->DataType) || Arg->IsNull)
      RaiseIn(Message);
    switch (Arg->DataType) {
      case T::SmallInt: return GetValue<int16_t>(*Arg);
      case T::Word: return GetValue<uint16_t>(*Arg);
      case T::Integer: return GetValue<int32_t>(*Arg);
      default: return GetValue<int64_t>(*Arg);
    }
  }

  uint16_t errorCode_;
  const std::string& database_;
  const std::string& table_;
  const std::string& context_;
  void* data_;
  TResolveColumnCallback callback_;
  bool wrap_;
};

void TResolver::OfferConstantAsColumn(TExpToken* Node) const {
  // The callback finds the name in ColumnName, so the constant's text is put there, cut to
  // kMaxShortString characters.
  Node->ColumnName = std::string(TerminatedText(*Node)).substr(0, kMaxShortString);
  // Neither an empty text nor '*' names a single column, so the constant stays one and the
  // callback is not asked.
  if (Node->ColumnName.empty() || Node->ColumnName == "*") {
    Node->ColumnName.clear();
    return;
  }
  // Saved before the callback runs, because binding may overwrite the type. A refusal restores the
  // fields below, and RevertToConstant needs them if the binding is undone later.
  Node->SavedDataType = Node->DataType;
  Node->SavedSubType = Node->SubType;
  Node->SavedValueSize = Node->ValueSize;
  Node->SavedScale = Node->Scale;
  if (callback_ && callback_(data_, Node)) {
    Node->Kind = ExpKind::Column;
    // ResolveColumn reads this mark to avoid a second binding, and ResolveBinary reads it to find
    // a constant it may turn back.
    Node->WasConstant = 1;
  } else {
    Node->ColumnName.clear();
    Node->DataType = Node->SavedDataType;
    Node->SubType = Node->SavedSubType;
    Node->ValueSize = Node->SavedValueSize;
    Node->Scale = Node->SavedScale;
  }
}

void TResolver::Resolve(TExpToken* Node, TExpToken* Parent, bool ConstantsAsColumns) {
  Node->Parent = Parent;
  // Parameters are exempt, so a parameter's string stays a value even when it equals a column
  // name.
  if (ConstantsAsColumns && Node->Kind == ExpKind::Constant && Node->DataType == T::String &&
      !Node->IsParameter)
    OfferConstantAsColumn(Node);
  // Kind is read after the offer above, so a constant that has just become a column goes on to
  // ResolveColumn. Plain constants have no case and keep their type.
  switch (Node->Kind) {
    case ExpKind::Unary: return ResolveUnary(Node, ConstantsAsColumns);
    case ExpKind::Binary: return ResolveBinary(Node, ConstantsAsColumns);
    case ExpKind::Column: return ResolveColumn(Node);
    case ExpKind::SubSelect: return ResolveSubSelect(Node);
    case ExpKind::Function: return ResolveFunction(Node, ConstantsAsColumns);
    case ExpKind::Predicate: return ResolvePredicate(Node, ConstantsAsColumns);
  }
}

void TResolver::MaybeWrap(TExpToken* Node) const {
  if (!wrap_ || Node->DataType != T::Boolean) return;
  const TExpToken* parent = Node->Parent;
  // Only a boolean that is itself a condition is wrapped: the root, or an operand of NOT, AND or
  // OR. In Active = True the column already stands in a comparison and is left alone. Parent must
  // be right by now, which is why Resolve stores it first.
  bool standsAlone = !parent || (parent->Kind == ExpKind::Unary && parent->Code == C::Not) ||
                     (parent->Kind == ExpKind::Binary && (parent->Code == C::And || parent->Code == C::Or));
  if (standsAlone) WrapAsEqualsTrue(Node);
}

void TResolver::ResolveUnary(TExpToken* Node, bool ConstantsAsColumns) {
  TExpToken* operand = Node->Left;
  if (!operand) RaiseIn("Operand expected after '" + Node->Text + "'");
  // Resolving may wrap the operand, but WrapAsEqualsTrue rewrites the node in place, so this
  // pointer still leads to the operand.
  Resolve(operand, Node, ConstantsAsColumns);
  if (!IsValidUnaryOperandType(Node->Code, operand->DataType))
    RaiseIn("Type mismatch between '" + Node->Text + "'" + " operator and " + "'" + operand->Text + "'");
  Node->DataType = GetUnaryResultType(Node->Code, operand->DataType);
  Node->SubType = GetUnaryResultSubType(Node->Code, operand->DataType, operand->SubType);
  Node->ValueSize = operand->ValueSize;
  Node->Scale = operand->Scale;
  // A sign keeps the size and scale of its operand, whereas NOT gives a boolean with a two-byte
  // image and no scale.
  if (Node->Code == C::Not) {
    Node->ValueSize = 2;
    Node->Scale = 0;
  }
}

void TResolver::ReadDateTimeLiteral(TExpToken* Literal, const TExpToken* Typed) const {
  // The conversion works on the literal itself. Text that cannot be read as Typed's type stops the
  // resolution here, with the text quoted in the message.
  if (!ConvertDateTimeLiteral(*Literal, Typed->DataType))
    RaiseIn("Date, time, or timestamp expression expected, instead found '" + Literal->Text + "'");
  // The literal takes over type, size and scale, so the operand check that follows sees a matching
  // pair.
  Literal->DataType = Typed->DataType;
  Literal->ValueSize = Typed->ValueSize;
  Literal->Scale = Typed->Scale;
}

void TResolver::ResolveBinary(TExpToken* Node, bool ConstantsAsColumns) {
  TExpToken* left = Node->Left;
  TExpToken* right = Node->Right;
  if (!left || !right) RaiseIn("Operands expected for '" + Node->Text + "'");
  Resolve(left, Node, ConstantsAsColumns);
  Resolve(right, Node, ConstantsAsColumns);

  // Addition joins the comparisons because + also concatenates strings, where a quoted word can
  // equally be meant as text.
  bool comparisonOrAdd = (Node->Code >= C::Equal && Node->Code <= C::LessEqual) || Node->Code == C::Add;
  // With a column called Name, City = 'Name' would compare two columns, so the quoted word becomes
  // a string again. The right side is tried first and at most one side reverts: 'City' = 'Name'
  // compares the column City with the string. KeepConverted switches this off for the node.
  if (comparisonOrAdd && !Node->KeepConverted && IsColumnOperand(left) && IsColumnOperand(right)) {
    TExpToken* l = FindColumnToken(left);
    TExpToken* r = FindColumnToken(right);
    if (r && r->WasConstant) RevertToConstant(r);
    else if (l && l->WasConstant) RevertToConstant(l);
  }

  // Placed after the reversion above, since a constant restored there may be the text to read
  // against a date.
  if (left->Kind == ExpKind::Constant || right->Kind == ExpKind::Constant) {
    if (IsDateTimeType(left->DataType) && right->DataType == T::String)
      ReadDateTimeLiteral(right, left);
    else if (IsDateTimeType(right->DataType) && left->DataType == T::String)
      ReadDateTimeLiteral(left, right);
  }

  // Uses the types as the steps above left them; a string literal next to a date has its new type
  // by now.
  if (!AreValidBinaryOperandTypes(Node->Code, left->DataType, left->SubType, right->DataType,
                                  right->SubType))
    RaiseIn("Type mismatch between " + KindName(left) + " " + "'" + left->Text + "'" + " and " +
            KindName(right) + " " + "'" + right->Text + "'");
  SetBinaryResultType(*Node, *left, *right);
}

void TResolver::ResolveColumn(TExpToken* Node) {
  // '*' is no single column, and without a callback nothing can be bound; in both cases the node
  // keeps the type it came with.
  if (Node->ColumnName == "*" || !callback_) return;
  // A string constant bound a moment ago is not bound a second time.
  if (Node->WasConstant && Node->FieldNumber != 0) return MaybeWrap(Node);
  if (!callback_(data_, Node))
    Raise("Invalid column name '" + Node->ColumnName + "'" + " or table correlation name " + "'" +
          Node->TableName + "'" + " specified in " + context_);
  // MaybeWrap reads DataType, so it has to follow the binding.
  MaybeWrap(Node);
}

void TResolver::ResolveSubSelect(TExpToken* Node) {
  TExpressionServices* services = GetExpressionServices();
  // Sub-selects are bound through the registered services; without them, or without a query on the
  // node, the expression is refused.
  if (!services || !Node->SubQuery) RaiseIn("Sub-select queries are not allowed");
  // The value is compared as one operand, so a sub-select with two or more columns cannot be used.
  if (services->SubSelectColumnCount(Node->SubQuery) > 1)
    Raise("More than 1 column for sub-select  specified in " + context_);
  if (!services->BindSubSelectColumn(Node->SubQuery, Node))
    Raise("Invalid column name '" + Node->ColumnName + "'" + " or table correlation name " + "'" +
          Node->TableName + "'" + " specified in " + context_);
}

// CAC is the ConstantsAsColumns of Resolve. It goes to the main argument of most functions, while
// search strings, positions and lengths get false. Cases that end in break have Scale cleared at
// the bottom; those whose scale matters return before that.
void TResolver::ResolveFunction(TExpToken* Node, bool CAC) {
  const uint8_t code = Node->Code;
  bool keepScale = false;
  // Accepts null, so a missing argument ends in the same message as one of the wrong type.
  auto text = [&](const TExpToken* a) { return a && IsTextType(a->DataType, a->SubType); };
  // UPPER, LOWER, SUBSTRING, REPLACE, TRIM: a memo in gives a memo out.
  auto textResult = [&](const TExpToken* a) {
    if (a->DataType == T::Blob) SetType(Node, T::Blob, a->ValueSize, ::SubType::Memo);
    else SetType(Node, T::String, a->ValueSize);
  };

  if (ExpCode::IsAggregate(code)) {
    TExpToken* arg = Argument(Node, 0, CAC);
    if (!arg) RaiseIn(UpperText(Node->Text) + " aggregate function argument expected");
    uint8_t t = arg->DataType;
    switch (code) {
      case C::Count:
        // COUNT puts no condition on the type of its argument, since its result is a number
        // whatever is counted.
        SetType(Node, T::Integer, 4);
        break;
      case C::Sum:
      case C::RunSum:
        if (!IsNumericType(t))
          RaiseIn(UpperText(Node->Text) + " aggregate function " + "must contain a numeric expression");
        // A sum outgrows its terms, so small integers add up in an Integer and Integers in a
        // LargeInt. LargeInt, Float and Bcd keep their own type and scale.
        if (t == T::Integer) SetType(Node, T::LargeInt, 8);
        else if (t == T::SmallInt || t == T::Word) SetType(Node, T::Integer, 4);
        else {
          CopyType(Node, arg);
          keepScale = true;
        }
        break;
      default:  // MIN, MAX, AVG
        if (!IsNumericType(t) && !IsDateTimeType(t))
          RaiseIn(UpperText(Node->Text) + " aggregate function " +
                  "must contain a numeric, date, time, or timestamp expression");
        // The average of integers need not be whole, as 1 and 2 give 1.5, so it becomes a Float.
        // MIN and MAX return one of the values and keep the type.
        if (code == C::Avg && IsIntegerType(t)) SetType(Node, T::Float, 8);
        else {
          CopyType(Node, arg);
          // The result is an ordinary number and no longer an autoincrement column, so that
          // subtype is dropped.
          if (Node->SubType == ::SubType::AutoInc) Node->SubType = 0;
          keepScale = true;
        }
    }
    if (!keepScale) Node->Scale = 0;
    return;
  }

  switch (code) {
    case C::Upper:
    case C::Lower: {
      TExpToken* arg = Argument(Node, 0, CAC);
      if (!text(arg))
        RaiseIn(std::string("Type mismatch between ") + (code == C::Upper ? "UPPER" : "LOWER") +
                " function and function argument");
      textResult(arg);
      break;
    }
    case C::Substring: {
      TExpToken* arg = Argument(Node, 0, CAC);
      if (!text(arg)) RaiseIn("Expression argument of SUBSTRING function must be a string or memo");
      TExpToken* from = Argument(Node, 1, false);
      if (!from || !IsIntegerType(from->DataType))
        RaiseIn("FROM argument of SUBSTRING function must be an integer value");
      // FOR may be absent, unlike FROM, so only a length that is present has its type checked.
      TExpToken* length = Argument(Node, 2, false);
      if (length && !IsIntegerType(length->DataType))
        RaiseIn("FOR argument of SUBSTRING function must be an integer value");
      textResult(arg);
      break;
    }
    case C::Replace: {
      // The text to work on is argument 2 here, behind the search string (0) and the replacement
      // (1). It alone can be a quoted column name.
      TExpToken* in = Argument(Node, 2, CAC);
      if (!text(in)) RaiseIn("IN argument of REPLACE function must be a string or memo");
      TExpToken* search = Argument(Node, 0, false);
      if (!search || search->DataType != T::String)
        RaiseIn("Type mismatch between REPLACE function and search string argument");
      TExpToken* with = Argument(Node, 1, false);
      if (!with || with->DataType != T::String)
        RaiseIn("Type mismatch between REPLACE function and replacement string argument");
      textResult(in);
      break;
    }
    case C::Pos:
    case C::Occurs: {
      const std::string name = code == C::Pos ? "POS" : "OCCURS";
      // The searched text is argument 1 and the string to look for argument 0, so only the former
      // is resolved with CAC.
      TExpToken* in = Argument(Node, 1, CAC);
      if (!text(in)) RaiseIn("Type mismatch between " + name + " function and IN argument");
      TExpToken* search = Argument(Node, 0, false);
      if (!search || search->DataType != T::String)
        RaiseIn("Type mismatch between " + name + " function and search string argument");
      SetType(Node, T::Integer, 4);
      break;
    }
    case C::TrimLeading:
    case C::TrimTrailing:
    case C::TrimBoth: {
      TExpToken* from = Argument(Node, 1, CAC);
      if (!text(from)) RaiseIn("FROM argument of TRIM function must be a string or memo");
      // The trim character is checked but not resolved, so it is never offered as a column name.
      // Its Parent must therefore be set by hand below.
      TExpToken* ch = Node->GetArgument(0);
      if (!IsStringConstant(ch) || ch->IsNull || TextLength(*ch) != 1)
        RaiseIn("Trim character argument of TRIM function must be a single character constant");
      ch->Parent = Node;
      textResult(from);
      break;
    }
    case C::Length: {
      TExpToken* arg = Argument(Node, 0, CAC);
      if (!text(arg)) RaiseIn("Type mismatch between LENGTH function and function argument");
      SetType(Node, T::Integer, 4);
      break;
    }
    case C::Cast: {
      TExpToken* arg = Argument(Node, 0, CAC);
      if (!arg) RaiseIn("CAST argument expected");
      // A NULL constant has no value to convert, so it may be cast to any type. The target type is
      // in Node->DataType before this call.
      bool nullConstant = arg->Kind == ExpKind::Constant && arg->IsNull;
      if (!nullConstant && !IsCastAllowed(Node->DataType, arg->DataType))
        RaiseIn("Type mismatch between " + KindName(arg) + " " + "'" + arg->Text + "'" +
                " and AS argument");
      CheckDataType(Node);
      MaybeWrap(Node);
      // Returning here keeps the scale CheckDataType took from a BCD declaration; the end of the
      // function would clear it.
      return;
    }
    case C::ExtractYear: case C::ExtractMonth: case C::ExtractWeek: case C::ExtractDay:
    case C::ExtractDayOfWeek: case C::ExtractDayOfYear: case C::ExtractHour:
    case C::ExtractMinute: case C::ExtractSecond: {
      TExpToken* arg = Argument(Node, 0, CAC);
      if (arg && arg->DataType == T::String) {
        // Each reading starts from the text as written.
        std::string written = TerminatedText(*arg);
        // The first type that can read the text wins, in the order date, time, timestamp. If none
        // can, the argument is still a string and the check below raises the error.
        for (uint8_t type : {T::Date, T::Time, T::TimeStamp}) {
          SetTextValue(*arg, written);
          if (ConvertDateTimeLiteral(*arg, type)) {
            SetType(arg, type, FixedImageSize(type));
            break;
          }
          SetTextValue(*arg, written);
        }
      }
      if (!arg || !IsDateTimeType(arg->DataType))
        RaiseIn("FROM argument of EXTRACT function must be a date, time, or timestamp");
      SetType(Node, T::Integer, 4);
      break;
    }
    case C::If: {
      TExpToken* condition = Argument(Node, 0, CAC);
      if (!condition || condition->DataType != T::Boolean)
        RaiseIn("First expression argument of IF function must be a boolean type");
      // Both results are resolved with true whatever CAC says, so a quoted column name works here
      // even where the surrounding call does not allow it. COALESCE passes false for its
      // arguments.
      Argument(Node, 1, true);
      Argument(Node, 2, true);
      ResolveCommon("IF", Node, 1);
      return;
    }
    case C::Coalesce:
      for (size_t i = 0; i < Node->Arguments.size(); ++i) Argument(Node, i, false);
      ResolveCommon("COALESCE", Node, 0);
      return;
    case C::IfNull:
      Argument(Node, 0, CAC);
      Argument(Node, 1, true);
      Argument(Node, 2, true);
      ResolveCommon("IFNULL", Node, 1);
      return;
    case C::Abs: {
      TExpToken* arg = Argument(Node, 0, CAC);
      if (!arg || !IsNumericType(arg->DataType))
        RaiseIn("Expression argument of ABS function must be an integer, floating-point, or BCD type");
      CopyType(Node, arg);
      return;
    }
    case C::Round: {
      TExpToken* arg = Argument(Node, 0, CAC);
      if (!arg || (arg->DataType != T::Float && arg->DataType != T::Bcd))
        RaiseIn("Expression argument of ROUND function must be a floating-point or BCD type");
      TExpToken* places = Argument(Node, 1, false);
      // Without a second argument no range needs checking. When it is given it must be a constant
      // from 0 to 32.
      if (places) {
        int64_t n = IntegerArgument(places, "Decimal places argument of ROUND function must be an integer constant");
        if (n < 0 || n > 32)
          RaiseIn("Decimal places argument of ROUND function must be an integer constant between 0 and 32");
      }
      Node->DataType = arg->DataType;
      Node->ValueSize = arg->ValueSize;
      Node->Scale = arg->Scale;
      return;
    }
    case C::TextSearch:
    case C::TextOccurs: {
      const std::string name = code == C::TextSearch ? "TEXTSEARCH" : "TEXTOCCURS";
      TExpToken* search = Argument(Node, 0, false);
      if (!text(search))
        RaiseIn("Type mismatch between " + name + " function and search text function argument");
      // A search text that comes from a column or a calculation is refused, even when its type
      // fits.
      if (search->Kind != ExpKind::Constant)
        RaiseIn(name + " search text function argument must be a string constant");
      TExpToken* column = Node->GetArgument(1);
      // Tested before resolving, so that a quoted name, which is still a constant at this point,
      // is not accepted as the column.
      if (!column || column->Kind != ExpKind::Column)
        RaiseIn(name + " function column argument must be a valid column name");
      Resolve(column, Node, false);
      if (column->Kind != ExpKind::Column || !text(column))
        RaiseIn("Type mismatch between " + name + " function and column function argument");
      if (code == C::TextSearch) {
        SetType(Node, T::Boolean, 2);
        Node->Scale = 0;
        // TEXTSEARCH is boolean and can be a whole condition, so it may need wrapping; TEXTOCCURS
        // gives an Integer and leaves through the common end.
        MaybeWrap(Node);
        return;
      }
      SetType(Node, T::Integer, 4);
      break;
    }
    case C::LastAutoInc:
    case C::IdentCurrent: {
      const std::string name = code == C::LastAutoInc ? "LASTAUTOINC" : "IDENT_CURRENT";
      TExpToken* arg = Node->GetArgument(0);
      if (!arg || arg->Kind != ExpKind::Constant)
        RaiseIn(name + " table name function argument must " + "be a string constant");
      if (arg->DataType != T::String)
        RaiseIn("Type mismatch between " + name + " function and " + "table name function argument");
      // The table name does not pass through Resolve, which keeps it from being taken for a
      // column, so its Parent is set here.
      arg->Parent = Node;
      if (TExpressionServices* services = GetExpressionServices())
        if (TSourceTable* source = services->AddAutoIncSourceTable(data_, TerminatedText(*arg)))
          Node->SourceTable = source;
      SetType(Node, T::Integer, 4);
      break;
    }
    default:
      // Functions without a case have their arguments resolved but keep the DataType and ValueSize
      // they came with.
      for (size_t i = 0; i < Node->Arguments.size(); ++i) Argument(Node, i, false);
      break;
  }
  Node->Scale = 0;
}

void TResolver::ResolvePredicate(TExpToken* Node, bool CAC) {
  const uint8_t code = Node->Code;
  const std::string name = PredicateName(code);
  // Does not return, because RaiseIn is noreturn. The lines after each call can therefore rely on
  // a non-null operand of the right type.
  auto mismatch = [&](const TExpToken* a) {
    RaiseIn("Type mismatch between " + name + " operator and expression " + "'" +
            (a ? a->Text : std::string()) + "'");
  };
  TExpToken* value = Argument(Node, 0, CAC);
  if (!value) mismatch(nullptr);
  switch (code) {
    case C::Like:
    case C::NotLike: {
      if (!IsTextType(value->DataType, value->SubType)) mismatch(value);
      // The pattern is resolved with false, so a quoted pattern that happens to equal a column
      // name stays text.
      TExpToken* pattern = Argument(Node, 1, false);
      if (!pattern || pattern->DataType != T::String) mismatch(pattern);
      break;
    }
    case C::InList:
    case C::NotInList:
    case C::Between:
    case C::NotBetween:
      // Members and BETWEEN bounds are checked by the rules of =, each against the tested value
      // and not against one another.
      for (size_t i = 1; i < Node->Arguments.size(); ++i) {
        TExpToken* member = Argument(Node, i, false);
        if (!member) mismatch(member);
        // Only a string constant can be read ahead as a date; other members must already have a
        // type that suits the value.
        if (IsDateTimeType(value->DataType) && IsStringConstant(member))
          ReadDateTimeLiteral(member, value);
        if (!AreValidBinaryOperandTypes(C::Equal, value->DataType, value->SubType, member->DataType,
                                        member->SubType))
          mismatch(member);
      }
      break;
    case C::InSubSelect:
    case C::NotInSubSelect: {
      TExpToken* select = Argument(Node, 1, CAC);
      if (!select || !AreValidBinaryOperandTypes(C::Equal, value->DataType, value->SubType,
                                                 select->DataType, select->SubType))
        mismatch(select);
      break;
    }
  }
  // A predicate is a condition in its own right, so unlike a boolean column it is not passed to
  // MaybeWrap.
  SetType(Node, T::Boolean, 2);
  Node->Scale = 0;
}

void TResolver::ResolveCommon(const std::string& Name, TExpToken* Node, size_t FirstIndex) const {
  const auto& args = Node->Arguments;
  // If every argument is absent or NULL there is no type to derive, so an error is raised before
  // the types are compared.
  bool allNull = true;
  for (size_t i = FirstIndex; i < args.size(); ++i)
    if (args[i] && !args[i]->IsNull) allNull = false;
  if (allNull)
    Raise("At least one of the " + Name + " expression " + "arguments in " + context_ +
          " must be a non-NULL value");
  // Neighbours are compared along the list: three arguments give the pairs 1-2 and 2-3. Writing
  // the bound as i + 1 keeps an empty list from wrapping below zero.
  for (size_t i = FirstIndex; i + 1 < args.size(); ++i) {
    const TExpToken* a = args[i];
    const TExpToken* b = args[i + 1];
    if (!a || !b || !AreValidBinaryOperandTypes(C::Equal, a->DataType, a->SubType, b->DataType, b->SubType))
      RaiseIn("Type mismatch between " + Name + " expression arguments");
  }
  const TExpToken* first = args.size() > FirstIndex ? args[FirstIndex] : nullptr;
  // With a single argument the loop above never runs, so its presence is tested here. From this
  // point on no argument is null.
  if (!first) RaiseIn("Type mismatch between " + Name + " expression arguments");
  Node->DataType = first->DataType;
  Node->SubType = first->SubType;
  bool anyBlob = false;
  for (size_t i = FirstIndex; i < args.size(); ++i)
    if (args[i]->DataType == T::Blob) anyBlob = true;
  // Strings take the largest size among the arguments, so sizes 11 and 31 give 31 and the longer
  // result fits. Other types, and a list with a BLOB in it, take size and scale from the first
  // argument.
  if (first->DataType != T::String || anyBlob) {
    Node->ValueSize = first->ValueSize;
    Node->Scale = first->Scale;
  } else {
    Node->ValueSize = 0;
    Node->Scale = 0;
    for (size_t i = FirstIndex; i < args.size(); ++i) {
      Node->ValueSize = std::max(Node->ValueSize, args[i]->ValueSize);
      Node->Scale = std::max(Node->Scale, args[i]->Scale);
    }
  }
  MaybeWrap(Node);
}

void TResolver::CheckDataType(TExpToken* Node) const {
  // Argument 0 is the value being cast; 1 and 2 are the declared length, precision, scale or BLOB
  // type, depending on the target.
  const TExpToken* value = Node->GetArgument(0);
  const TExpToken* first = Node->GetArgument(1);
  const TExpToken* second = Node->GetArgument(2);
  const std::string lengthRange = "Length argument must be an integer greater than 0 and less than or equal to " +
                                  std::to_string(kMaxDeclaredLength);
  switch (Node->DataType) {
    case T::String:
      if (!first) {
        // Without a declared length the string is as large as the value it is cast from, or 10
        // when there is no value.
        Node->ValueSize = value ? value->ValueSize : 10;
        return;
      } else {
        int64_t n = IntegerArgument(first, "Length argument must be an integer");
        if (n < 1 || n > kMaxDeclaredLength) RaiseIn(lengthRange);
        // One byte is added for the terminator: a declared length of 20 gives a ValueSize of 21.
        // Bytes below have no terminator and take the length as it is.
        Node->ValueSize = uint32_t(n + 1);
      }
      return;
    case T::Bytes: {
      int64_t n = first ? IntegerArgument(first, "Length argument must be an integer")
                        : (value ? int64_t(value->ValueSize) : 10);
      // The range also applies to a size taken over from the value, so casting a 300-byte value
      // without a length raises the error.
      if (n < 1 || n > kMaxDeclaredLength) RaiseIn(lengthRange);
      Node->ValueSize = uint32_t(n);
      return;
    }
    case T::Bcd:
      Node->ValueSize = FixedImageSize(T::Bcd);
      // Scale is taken only when both arguments are given; with fewer, the node keeps its own. The
      // first argument is not read here.
      if (first && second) {
        int64_t scale = IntegerArgument(second, "Scale argument must be an integer");
        if (scale < 0 || scale > 4)
          Raise("Scale argument must be an integer less than or equal to 4 but greater than or "
                "equal to 0 for the BCD data type " + context_);
        Node->Scale = uint8_t(scale);
      }
      return;
    case T::Blob: {
      if (value) Node->ValueSize = value->ValueSize;
      // A BLOB that already has a subtype needs no type arguments, so they are neither required
      // nor checked.
      if (Node->SubType != 0) return;
      IntegerArgument(first, "First BLOB type argument must be an integer");
      int64_t kind = IntegerArgument(second, "BLOB type argument must be an integer");
      if (kind != 1 && kind != 2 && kind != 3 && kind != 5 && kind != 7)
        RaiseIn("BLOB type argument must be an integer with a value of 1,2,3,5, or 7");
      // The declared number is shifted by 21, so 1 becomes 22 and 7 becomes 28. No result is 0,
      // which is the value that marks a subtype still to be set.
      Node->SubType = uint8_t(kind + 21);
      return;
    }
    default:
      // These types have one fixed size, so any length arguments are left unread.
      Node->ValueSize = FixedImageSize(Node->DataType);
  }
}

}  // namespace

void ResolveExpression(uint16_t ErrorCode, const std::string& DatabaseName,
                       const std::string& TableName, const std::string& ContextName,
                       TExpToken* Node, TExpToken* Parent, void* CallbackData,
                       TResolveColumnCallback ColumnCallback, bool WrapBooleans,
                       bool ConstantsAsColumns) {
  // An absent expression is no error; there is simply nothing to resolve.
  if (!Node) return;
  TResolver resolver(ErrorCode, DatabaseName, TableName, ContextName, CallbackData, ColumnCallback,
                     WrapBooleans);
  // Parent also influences wrapping: with null the node counts as a root, and a lone boolean
  // column is wrapped when WrapBooleans is set.
  resolver.Resolve(Node, Parent, ConstantsAsColumns);
}

void ResolveCommonArgumentType(const std::string& Name, uint16_t ErrorCode,
                               const std::string& DatabaseName, bool WrapBooleans,
                               TExpToken* Node, size_t FirstIndex, const std::string& ContextName,
                               const std::string& TableName) {
  // No column is bound in this step, so no callback is passed. The arguments must have been
  // resolved beforehand, because only their types are read.
  TResolver resolver(ErrorCode, DatabaseName, TableName, ContextName, nullptr, nullptr, WrapBooleans);
  resolver.ResolveCommon(Name, Node, FirstIndex);
}

void CheckDataTypeArguments(uint16_t ErrorCode, const std::string& DatabaseName,
                            const std::string& TableName, TExpToken* Node,
                            const std::string& ContextName) {
  // CheckDataType neither binds columns nor wraps, so the callback is null and wrapping is off.
  TResolver resolver(ErrorCode, DatabaseName, TableName, ContextName, nullptr, nullptr, false);
  resolver.CheckDataType(Node);
}

// The node becomes the = and its old content moves to a new left child. Because the address stays
// the same, the parent's link and the callers' pointers remain valid.
void WrapAsEqualsTrue(TExpToken* Node) {
  TTokenHolder copy(NewExpToken());
  TTokenHolder truth(NewExpToken());
  copy->Assign(*Node);
  copy->Parent = Node;
  // The children are still shared with Node at this point. Their Parent links must lead to the
  // copy, which is their only owner once Node's own pointers are replaced below.
  for (TExpToken* arg : copy->Arguments)
    if (arg) arg->Parent = copy.get();
  if (copy->Left) copy->Left->Parent = copy.get();
  if (copy->Right) copy->Right->Parent = copy.get();

  truth->Text = "True";
  truth->Kind = ExpKind::Constant;
  truth->DataType = T::Boolean;
  truth->SetValueSize(2);
  WriteImage(truth->Value, uint16_t(1));
  truth->Parent = Node;

  Node->Text = "=";
  Node->Kind = ExpKind::Binary;
  Node->Code = C::Equal;
  Node->DataType = T::Boolean;
  Node->SubType = 0;
  Node->ValueSize = 2;
  Node->Scale = 0;
  Node->IsNull = 0;
  // The binding now belongs to the copy. Left here, it would make the = node look like a column as
  // well.
  Node->ColumnName.clear();
  Node->TableName.clear();
  Node->FieldNumber = 0;
  Node->SourceTable = nullptr;
  Node->WasConstant = 0;
  // Cleared without freeing, because the copy now holds these arguments.
  Node->Arguments.clear();
  // Both holders give up their tokens last, overwriting the old child pointers that the copy has
  // taken over.
  Node->Left = copy.release();
  Node->Right = truth.release();
}
