#pragma once
// The column objects of a parsed query: select-list items, target columns
// and values of INSERT and UPDATE, and the ORDER BY and GROUP BY columns.
// The parser fills the fields marked "parsed"; the rest is completed by
// select-list expansion and column resolution during preparation.
//
// Texts are names of at most 255 characters; the parser cuts longer ones.
#include <cstddef>
#include <cstdint>
#include <string>

#include "db/base/RecycledBlocks.h"

class TDataQuery;
class TExpToken;
class TSourceTable;

// The select items, target columns and values are made for every
// preparation and freed with the statement, one block each: their blocks
// wait on a shelf of the thread for the next statement's
// (RecycledBlocks.h), as many as a wide table's columns.
constexpr size_t kQueryItemsKept = 32;

// Aggregate kinds of a select item.
namespace AggregateKind {
constexpr uint8_t None = 0;
constexpr uint8_t Sum = 1;
constexpr uint8_t RunSum = 2;
constexpr uint8_t Min = 3;
constexpr uint8_t Max = 4;
constexpr uint8_t Avg = 5;
constexpr uint8_t Count = 6;
}  // namespace AggregateKind

// One select-list item.
class TResultField {
 public:
  static void* operator new(size_t size) { return TRecycledBlocks<TResultField, kQueryItemsKept>::Take(size); }
  static void operator delete(void* block, size_t size) noexcept {
    TRecycledBlocks<TResultField, kQueryItemsKept>::Give(block, size);
  }
  explicit TResultField(TDataQuery* query) : Query(query) {}
  ~TResultField();
  TResultField(const TResultField&) = delete;
  TResultField& operator=(const TResultField&) = delete;

  TDataQuery* Query = nullptr;
  TSourceTable* Source = nullptr;  // the table of a plain column
  std::string ColumnName;          // parsed: a plain column's name, "*" for all columns
  uint16_t FieldNumber = 0;
  std::string TableName;           // parsed: the qualifying correlation name, "" when none
  uint8_t SourceType = 0, SourceSubType = 0, SourceSize = 0, SourceDecimals = 0;
  std::string Alias;               // parsed: the result column's name
  uint8_t AliasIsDefault = 1;      // until an alias is written in the statement
  uint16_t ResultFieldNumber = 0;  // 1-based
  uint8_t DataType = 0, SubType = 0, Size = 0, Decimals = 0;
  uint8_t IsExpression = 0;        // parsed: the item is not a plain column
  uint8_t AggregateKind = AggregateKind::None;  // parsed
  uint16_t AverageCountField = 0;  // the hidden count column of an AVG
  // AVG over a date or time: the hidden 64-bit column that sums the day
  // numbers or milliseconds (a 32-bit sum overflows within a few thousand rows).
  uint16_t AverageSumField = 0;
  uint8_t CountStar = 0;
  // A "*" column whose name finds its own field again: its token, source
  // and field number were set as it was expanded, not looked up by name
  // (cleared once the select list is expanded).
  uint8_t BoundInExpansion = 0;
  std::string ExpressionText;      // parsed: the item as written, line breaks removed
  TExpToken* Expression = nullptr; // parsed, owned

  // A new name also becomes the alias while no alias is set ("*" never is one).
  void SetColumnName(const std::string& name);
};

// One target column of INSERT or UPDATE; ColumnName "*" stands for all
// columns of the table in their order.
class TUpdateField {
 public:
  static void* operator new(size_t size) { return TRecycledBlocks<TUpdateField, kQueryItemsKept>::Take(size); }
  static void operator delete(void* block, size_t size) noexcept {
    TRecycledBlocks<TUpdateField, kQueryItemsKept>::Give(block, size);
  }
  explicit TUpdateField(TDataQuery* query) : Query(query) {}
  ~TUpdateField();
  TUpdateField(const TUpdateField&) = delete;
  TUpdateField& operator=(const TUpdateField&) = delete;

  TDataQuery* Query = nullptr;
  TSourceTable* Source = nullptr;
  std::string ColumnName;
  uint16_t FieldNumber = 0;
  std::string TableName;
  uint8_t DataType = 0, SubType = 0, Size = 0, Decimals = 0;
  std::string ColumnText;
  TExpToken* Column = nullptr;  // owned

  // Where the target cursor's put of the column would only store the value
  // (its PlainPutField): the field's place in the record, worked out once
  // under the cursor's field layout number and kept by the statement's
  // runs while the number stays. Kind 0: the put decides.
  struct TPlainPlace {
    enum : uint8_t { None, Fixed, Text };
    uint64_t LayoutSerial = 0;
    uint16_t Offset = 0;
    uint16_t Size = 0;  // the field's physical size
    uint8_t Kind = None;
  };
  // A cache of the target's layout, filled by the run that stores a value.
  mutable TPlainPlace Place;
};

// One value of INSERT ... VALUES or of an UPDATE assignment.
class TUpdateValue {
 public:
  static void* operator new(size_t size) { return TRecycledBlocks<TUpdateValue, kQueryItemsKept>::Take(size); }
  static void operator delete(void* block, size_t size) noexcept {
    TRecycledBlocks<TUpdateValue, kQueryItemsKept>::Give(block, size);
  }
  explicit TUpdateValue(TDataQuery* query) : Query(query) {}
  ~TUpdateValue();
  TUpdateValue(const TUpdateValue&) = delete;
  TUpdateValue& operator=(const TUpdateValue&) = delete;

  TDataQuery* Query = nullptr;
  std::string ValueText;
  TExpToken* Value = nullptr;  // owned
};

// ColumnNumber: the 1-based select-list position written as an integer; 0
// when a name was written.
class TOrderByField {
 public:
  explicit TOrderByField(TDataQuery* query) : Query(query) {}

  TDataQuery* Query = nullptr;
  std::string ColumnName;
  std::string TableName;
  uint16_t ColumnNumber = 0;
  uint8_t Descending = 0;
};

class TGroupByField {
 public:
  explicit TGroupByField(TDataQuery* query) : Query(query) {}

  TDataQuery* Query = nullptr;
  std::string ColumnName;
  std::string TableName;
  uint16_t ColumnNumber = 0;
};
