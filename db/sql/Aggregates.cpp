// TDataQuery: aggregates and grouping.
//
// Every qualifying row combination first becomes one record of the result
// table, with its expression columns computed and its aggregate inputs
// widened to the aggregate's type (SUM of an integer adds in 64 bits, AVG
// of integers in floating point, COUNT stores 1). The sort of the result
// table then folds each record into the first record of its group through
// the callbacks below; without GROUP BY the executor folds every row into
// one accumulator record. AVG keeps a sum and a hidden count per group and
// divides when the group is complete.
#include <cmath>
#include <cstring>

#include "db/base/EngineErrors.h"
#include "db/base/NumberConversions.h"
#include "db/engine/DataCursor.h"
#include "db/expr/ExprOperators.h"
#include "db/expr/ExpressionTree.h"
#include "db/sql/DataQuery.h"
#include "db/sql/SqlExpressionServices.h"

namespace {

// Scratch space for one field value. GetField is passed no length, so a column read through such a
// buffer has to fit.
constexpr size_t kValueBuffer = 251;

// Copies the bytes instead of casting the pointer, because p points into byte buffers that need
// not be aligned for T.
template <typename T>
T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void Store(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// Releases an evaluation result on every way out.
struct TValueHolder {
  // The holder owns the token and must not be copied, or the token would be released twice.
  TExpToken* Token;
  explicit TValueHolder(TExpToken* token) : Token(token) {}
  ~TValueHolder() { ReleaseExpToken(Token); }
};

// Currency sum / count rounded half to even, as the currency type rounds.
TCurrency DivideCurrency(TCurrency sum, int64_t count) {
  // Integer division truncates towards zero, so the remainder decides whether q moves one step
  // away from it. For 7 / 2, q is 3 and twice equals count; q is odd, so the result is 4. 5 / 2
  // stays at 2, and -7 / 2 gives -4. count must be above zero.
  TCurrency q = sum / count;
  TCurrency r = sum % count;
  const TCurrency twice = (r < 0 ? -r : r) * 2;
  if (twice > count || (twice == count && (q % 2) != 0)) q += (sum < 0) ? -1 : 1;
  return q;
}

}  // namespace

// Widens value in place to the type the aggregate adds up in. dataType is the type before
// widening, and the buffer needs room for 8 bytes even when the source value has only 2. Types not
// listed for SUM and AVG keep their form, as do the inputs of MIN and MAX.
void TDataQuery::ConvertAggregateInput(uint8_t aggregateKind, uint8_t dataType, uint8_t* value) {
  switch (aggregateKind) {
    case AggregateKind::Sum:
    case AggregateKind::RunSum:
      // Load takes the old bytes before Store overwrites them. Word is read unsigned, so 65535
      // stays 65535 and does not become -1.
      if (dataType == DataType::SmallInt) Store<int32_t>(value, Load<int16_t>(value));
      else if (dataType == DataType::Integer) Store<int64_t>(value, Load<int32_t>(value));
      else if (dataType == DataType::Word) Store<int32_t>(value, Load<uint16_t>(value));
      break;
    case AggregateKind::Avg:
      if (dataType == DataType::SmallInt) Store<double>(value, Load<int16_t>(value));
      else if (dataType == DataType::Integer) Store<double>(value, Load<int32_t>(value));
      else if (dataType == DataType::Word) Store<double>(value, Load<uint16_t>(value));
      else if (dataType == DataType::LargeInt) Store<double>(value, double(Load<int64_t>(value)));
      break;
    case AggregateKind::Count:
      // What the value was does not matter, since each non-null input counts as 1. Nulls do not
      // get here from ComputeExpressionColumns, which stores them before it converts.
      std::memset(value, 0, 8);
      Store<int32_t>(value, 1);
      break;
    default:
      break;
  }
}

// Folds one non-null value into accumulator. The caller must filter out null inputs, because COUNT
// adds one without looking at value. A null accumulator must hold zero bytes: the integer and
// floating-point sums add to it without testing accumulatorIsNull.
void TDataQuery::AccumulateAggregateValue(uint8_t kind, uint8_t dataType, bool accumulatorIsNull, uint8_t* accumulator,
                                          const uint8_t* value, uint8_t decimals) {
  // Both tests rest on the numeric order of the constants. A kind or type outside the range leaves
  // accumulator untouched.
  if (kind < AggregateKind::Sum || kind > AggregateKind::Count || dataType > DataType::LargeInt) return;
  // A sum beyond the 64 bits it is kept in is the overflow of the
  // expression operators, never a wrapped value.
  auto addCurrency = [&] {
    TCurrency sum = 0;
    if (__builtin_add_overflow(accumulatorIsNull ? TCurrency(0) : BcdToCurrency(accumulator), BcdToCurrency(value),
                               &sum))
      RaiseArithmeticOverflow();
    CurrencyToBcd(decimals, accumulator, sum);
  };
  switch (kind) {
    case AggregateKind::Sum:
    case AggregateKind::RunSum:
    case AggregateKind::Avg:
      switch (dataType) {
        case DataType::Integer:
        case DataType::Date:
        case DataType::Time:
          Store<int32_t>(accumulator, int32_t(uint32_t(Load<int32_t>(accumulator)) + uint32_t(Load<int32_t>(value))));
          break;
        case DataType::LargeInt: {
          int64_t sum = 0;
          if (__builtin_add_overflow(Load<int64_t>(accumulator), Load<int64_t>(value), &sum)) RaiseArithmeticOverflow();
          Store<int64_t>(accumulator, sum);
          break;
        }
        case DataType::Float:
        case DataType::TimeStamp: {
          const double sum = Load<double>(accumulator) + Load<double>(value);
          // Two finite doubles can add up to infinity. The test also stops an infinity or NaN that
          // came in as input.
          if (!std::isfinite(sum)) RaiseArithmeticOverflow();
          Store<double>(accumulator, sum);
          break;
        }
        case DataType::Bcd:
          addCurrency();
          break;
        default:
          break;
      }
      break;
    case AggregateKind::Min:
    case AggregateKind::Max: {
      const bool wantMin = kind == AggregateKind::Min;
      // With a = 7 and b = 3, MIN takes 3 and MAX keeps 7. On a tie the accumulator's value stays.
      auto pick = [&](auto a, auto b) { return wantMin ? (b < a ? b : a) : (b > a ? b : a); };
      switch (dataType) {
        case DataType::Date:
        case DataType::Time:
        case DataType::Integer:
          // A null accumulator must stay out of the comparison: its zero bytes would beat positive
          // values in MIN and negative ones in MAX.
          Store<int32_t>(accumulator, accumulatorIsNull ? Load<int32_t>(value)
                                                        : pick(Load<int32_t>(accumulator), Load<int32_t>(value)));
          break;
        case DataType::SmallInt:
          Store<int16_t>(accumulator, accumulatorIsNull ? Load<int16_t>(value)
                                                        : pick(Load<int16_t>(accumulator), Load<int16_t>(value)));
          break;
        case DataType::Word:
          Store<uint16_t>(accumulator, accumulatorIsNull ? Load<uint16_t>(value)
                                                         : pick(Load<uint16_t>(accumulator), Load<uint16_t>(value)));
          break;
        case DataType::LargeInt:
          Store<int64_t>(accumulator, accumulatorIsNull ? Load<int64_t>(value)
                                                        : pick(Load<int64_t>(accumulator), Load<int64_t>(value)));
          break;
        case DataType::Float:
        case DataType::TimeStamp:
          Store<double>(accumulator, accumulatorIsNull ? Load<double>(value)
                                                       : pick(Load<double>(accumulator), Load<double>(value)));
          break;
        case DataType::Bcd:
          // The first value is taken over byte for byte. Later ones are compared as currency, and
          // the winner is converted back using decimals.
          if (accumulatorIsNull) std::memcpy(accumulator, value, 34);
          else CurrencyToBcd(decimals, accumulator, pick(BcdToCurrency(accumulator), BcdToCurrency(value)));
          break;
        default:
          break;
      }
      break;
    }
    case AggregateKind::Count:
      Store<int32_t>(accumulator, int32_t(uint32_t(accumulatorIsNull ? 0 : Load<int32_t>(accumulator)) + 1));
      break;
    default:
      break;
  }
}

// Folds row into group, one aggregate field at a time. On a group's first call group already holds
// that row's own inputs, so apart from RUNSUM nothing is added, and only a null COUNT and the
// hidden AVG fields are set up. On later calls each non-null input is added and the result written
// back to group.
bool TDataQuery::AccumulateAggregates(void* data, bool first, uint8_t* row, uint8_t* group) {
  auto& query = *static_cast<TDataQuery*>(data);
  TDataCursor& cursor = *query.ResultCursor;
  uint8_t rowValue[kValueBuffer];
  uint8_t groupValue[kValueBuffer];
  for (auto& fieldPtr : query.ResultFields) {
    TResultField& f = *fieldPtr;
    if (f.AggregateKind == AggregateKind::None) continue;
    const uint16_t n = f.ResultFieldNumber;
    // RUNSUM adds row to group even on a group's first call, unless FirstAggregateRow is still
    // set. This lets its total run on from one group to the next.
    const bool fold = !first || (f.AggregateKind == AggregateKind::RunSum && !query.FirstAggregateRow);
    bool rowNull = true, groupNull = true;
    // Zeroed before the read, because AccumulateAggregateValue expects zero bytes behind a null.
    std::memset(groupValue, 0, sizeof groupValue);
    cursor.GetField(n, group, groupNull, groupValue);
    // Such an average adds its 32-bit inputs in a hidden 64-bit field, since their sum may not fit
    // in 32 bits.
    const bool wideAverage = f.AggregateKind == AggregateKind::Avg && f.AverageSumField != 0;
    bool counted;
    if (fold) {
      std::memset(rowValue, 0, sizeof rowValue);
      cursor.GetField(n, row, rowNull, rowValue);
      counted = !rowNull;
      if (!rowNull) {
        if (wideAverage) {
          bool sumNull = true;
          int64_t sum = 0;
          cursor.GetField(f.AverageSumField, group, sumNull, &sum);
          sum += Load<int32_t>(rowValue);
          cursor.PutField(f.AverageSumField, group, &sum);
          // The sum is kept in the hidden field; storing the first non-null input here only makes
          // the visible column non-null.
          if (groupNull) cursor.PutField(n, group, rowValue);
        } else {
          AccumulateAggregateValue(f.AggregateKind, f.DataType, groupNull, groupValue, rowValue, f.Decimals);
          cursor.PutField(n, group, groupValue);
        }
      }
    } else {
      counted = !groupNull;
      // A group whose inputs are all null must count 0 and not null, so the null is replaced at
      // the start.
      if (f.AggregateKind == AggregateKind::Count && groupNull) {
        std::memset(groupValue, 0, sizeof groupValue);
        cursor.PutField(n, group, groupValue);
      }
      if (wideAverage) {
        // The first row's value opens the hidden sum, and a null opens it at 0.
        int64_t sum = groupNull ? 0 : Load<int32_t>(groupValue);
        cursor.PutField(f.AverageSumField, group, &sum);
      }
    }
    if (f.AggregateKind == AggregateKind::Avg && f.AverageCountField) {
      // The group's first row starts its count afresh.
      bool countNull = true;
      int32_t count = 0;
      if (fold) cursor.GetField(f.AverageCountField, group, countNull, &count);
      if (countNull) count = 0;
      // Only non-null inputs count: 4, null, 8 leaves a sum of 12 and a count of 2, from which
      // FinishAverages makes 6.
      if (counted) ++count;
      cursor.PutField(f.AverageCountField, group, &count);
    }
  }
  // Cleared once all fields are done, so that each RUNSUM field sees the same flag during the
  // first call.
  query.FirstAggregateRow = 0;
  return true;
}

// Turns the sums of a complete group into averages, reading from row and writing to group. It must
// run after the last fold, because the quotient takes the place of the sum in the column. AVG
// fields without a hidden count are passed over.
bool TDataQuery::FinishAverages(void* data, bool, uint8_t* row, uint8_t* group) {
  auto& query = *static_cast<TDataQuery*>(data);
  TDataCursor& cursor = *query.ResultCursor;
  uint8_t value[kValueBuffer];
  for (auto& fieldPtr : query.ResultFields) {
    TResultField& f = *fieldPtr;
    if (f.AggregateKind != AggregateKind::Avg || !f.AverageCountField) continue;
    bool isNull = true, countNull = true;
    int32_t count = 0;
    std::memset(value, 0, sizeof value);
    cursor.GetField(f.ResultFieldNumber, row, isNull, value);
    cursor.GetField(f.AverageCountField, row, countNull, &count);
    if (countNull) count = 0;
    uint8_t result[kValueBuffer] = {};
    switch (f.DataType) {
      case DataType::Date:
      case DataType::Time: {
        bool sumNull = true;
        int64_t sum = 0;
        if (f.AverageSumField) cursor.GetField(f.AverageSumField, row, sumNull, &sum);
        else sum = Load<int32_t>(value);
        // The fraction is dropped, so 7 / 2 gives 3. A count of 0, when each input was null, gives
        // 0 instead of a division by zero; the other types follow the same rule.
        Store<int32_t>(result, count ? int32_t(sum / count) : 0);
        break;
      }
      case DataType::Bcd:
        CurrencyToBcd(f.Decimals, result, count ? DivideCurrency(BcdToCurrency(value), count) : 0);
        break;
      default:
        Store<double>(result, count ? Load<double>(value) / count : 0.0);
        break;
    }
    cursor.PutField(f.ResultFieldNumber, group, result);
  }
  return true;
}

bool TDataQuery::HavingFilterCallback(void* data, bool, uint8_t* row, uint8_t*) {
  return static_cast<TDataQuery*>(data)->EvaluateHaving(row);
}

void TDataQuery::ComputeExpressionColumns(uint8_t* record) {
  TDataCursor& cursor = *ResultCursor;
  for (auto& fieldPtr : ResultFields) {
    TResultField& f = *fieldPtr;
    if (!f.IsExpression || !f.Expression) continue;
    TValueHolder v(EvaluateSourceExpression(f.Expression));
    if (f.SourceType != DataType::Blob) {
      if (v.Token->IsNull) {
        // Stored as null, which is how the fold later knows that this row adds nothing to the
        // aggregate.
        cursor.PutField(f.ResultFieldNumber, record, nullptr);
        continue;
      }
      uint8_t buffer[kValueBuffer] = {};
      // At most 250 bytes go into the zeroed buffer, so its last byte stays zero even when a
      // longer value is cut.
      const size_t size = std::min<size_t>(v.Token->ValueSize, kValueBuffer - 1);
      if (size && v.Token->Value) std::memcpy(buffer, v.Token->Value, size);
      // Takes SourceType because the value still has the type of the source expression; this call
      // brings it to the aggregate's type.
      ConvertAggregateInput(f.AggregateKind, f.SourceType, buffer);
      cursor.PutField(f.ResultFieldNumber, record, buffer);
      continue;
    }
    if (v.Token->IsNull) continue;
    uint32_t size = 0;
    if (uint16_t code = cursor.OpenBlob(f.ResultFieldNumber, record, 2, false, true, size))
      RaiseEngineError(code, "", "", cursor.GetDatabaseName(), cursor.TableName());
    uint32_t length = v.Token->ValueSize;
    // For text, ValueSize is one more than the length to store. An empty text of size 1 comes down
    // to 0 and skips PutBlob.
    if (length && (v.Token->DataType == DataType::String || v.Token->SubType == SubType::Memo)) --length;
    if (length)
      if (uint16_t code = cursor.PutBlob(f.ResultFieldNumber, record, 0, v.Token->Value, length))
        RaiseEngineError(code, "", "", cursor.GetDatabaseName(), cursor.TableName());
  }
}

namespace {

bool SameAggregate(const TExpToken* a, const TExpToken* b) { return SameExpressionTree(a, b); }

}  // namespace

// Returns the first select item with the same tree, or null. The aggregate must have been resolved
// as the select items were, or equal expressions may not match. ResultFields keeps ownership of
// the result.
TResultField* TDataQuery::FindAggregateResultField(const TExpToken* aggregate) {
  for (auto& field : ResultFields)
    if (field->AggregateKind != AggregateKind::None && field->Expression && SameAggregate(field->Expression, aggregate))
      return field.get();
  return nullptr;
}

void TDataQuery::BindHavingAggregates() {
  // Each aggregate of HAVING must be computed by a select item: it is
  // typed as the select list types its items and compared with them, then
  // becomes a reference to that result column. Aggregates nested in
  // function arguments and predicates are replaced the same way.
  struct TWalker {
    TDataQuery& Query;
    // Sets the Parent links on the way down and stops at an aggregate, since Replace turns that
    // node into a leaf.
    void Walk(TExpToken* node, TExpToken* parent) {
      if (!node) return;
      node->Parent = parent;
      if (node->Kind == ExpKind::Function && ExpCode::IsAggregate(node->Code)) {
        Replace(node);
        return;
      }
      Walk(node->Left, node);
      Walk(node->Right, node);
      for (TExpToken* argument : node->Arguments) Walk(argument, node);
    }
    void Replace(TExpToken* node) {
      TResultField* field = nullptr;
      // The copy is resolved and compared, so node keeps its form until a match is found.
      TExpressionTreePtr typed(CopyExpressionTree(node));
      try {
        ResolveQueryExpression(Query, typed.get(), "source columns", &TDataQuery::BindSourceColumn, false, true);
        field = Query.FindAggregateResultField(typed.get());
      } catch (const std::exception&) {
        // An aggregate that cannot be resolved is reported in the same way as one missing from the
        // select list.
        field = nullptr;
      }
      if (!field) RaiseSqlError("Expression in HAVING clause not found in source columns");
      // The node is rewritten in place, so its parent's link stays valid. With SUM(x) selected as
      // total, HAVING SUM(x) > 10 becomes total > 10. The arguments must go back to the pool
      // first, as a column node has no use for them.
      for (TExpToken*& argument : node->Arguments) FreeExpressionTree(argument);
      node->Arguments.clear();
      node->Kind = ExpKind::Column;
      node->Code = 0;
      node->ColumnName = field->Alias;
      // The reference now points into the result table by field number, so the ties to a source
      // table are cut here and at SourceTable below.
      node->TableName.clear();
      node->FieldNumber = field->ResultFieldNumber;
      node->DataType = field->DataType;
      node->SubType = field->SubType;
      node->SetValueSize(field->Size);
      node->Scale = field->Decimals;
      node->SourceTable = nullptr;
    }
  };
  TWalker{*this}.Walk(HavingExpression, nullptr);
}
