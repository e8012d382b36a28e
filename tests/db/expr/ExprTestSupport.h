#pragma once
// A small in-memory table for the expression tests: named columns with
// types, rows of value images (or NULL), the resolver's column binder and the
// evaluator's column-value callback over them, and helpers that parse,
// resolve, optimise and evaluate a text and read the result.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "db/base/EZEFTAREngineError.h"
#include "db/base/EngineErrors.h"
#include "db/base/NumberConversions.h"
#include "db/expr/ExprEvaluator.h"
#include "db/expr/ExprOptimizer.h"
#include "db/expr/ExprResolver.h"
#include "db/expr/ExprServices.h"
#include "db/expr/ExprValue.h"
#include "db/expr/ExpToken.h"
#include "db/expr/ExpressionLiterals.h"
#include "db/expr/ExpressionParser.h"
#include "db/expr/ExpressionTree.h"

namespace exprtest {

namespace T = DataType;

using TImage = std::vector<uint8_t>;
using TCell = std::optional<TImage>;  // nullopt: NULL

template <typename V>
TImage Image(V v) {
  TImage bytes(sizeof v);
  std::memcpy(bytes.data(), &v, sizeof v);
  return bytes;
}
inline TImage TextImage(const std::string& s) {
  TImage bytes(s.begin(), s.end());
  bytes.push_back(0);
  return bytes;
}
inline TImage BcdImage(TCurrency c, uint8_t scale) {
  TImage bytes(kBcdSize);
  CurrencyToBcd(scale, bytes.data(), c);
  return bytes;
}
inline TImage DateImage(const std::string& text) {
  return Image(DateTimeToDayNumber(ParseDateLiteral(text)));
}
inline TImage TimeImage(const std::string& text) { return Image(DateTimeToTimeMs(ParseTimeLiteral(text))); }
inline TImage StampImage(const std::string& text) {
  return Image(DateTimeToTimeStampMs(ParseTimeStampLiteral(text)));
}

struct TColumnDef {
  std::string Name;
  uint8_t Type;
  uint32_t Size;  // ValueSize (string: length + 1)
  uint8_t SubType = 0;
  uint8_t Scale = 0;
};

class TMemTable {
 public:
  std::vector<TColumnDef> Columns;
  std::vector<TCell> Row;  // the current row, one cell per column
  int ValueCalls = 0;
  // Names offered to the binder, and the source table it gives bound columns.
  std::vector<std::string> Offered;
  TSourceTable* Source = nullptr;
  // The cursor the value callback names as the source of every value.
  TTextSearcher* Searcher = nullptr;
  // The value callback raises this engine error when not 0.
  EngineErrorCode FailWith = 0;

  void Add(TColumnDef def, TCell value = std::nullopt) {
    Columns.push_back(def);
    Row.push_back(value);
  }
  void Set(const std::string& name, TCell value) { Row.at(IndexOf(name)) = value; }
  int IndexOf(const std::string& name) const {
    for (size_t i = 0; i < Columns.size(); ++i)
      if (strcasecmp(Columns[i].Name.c_str(), name.c_str()) == 0) return int(i);
    return -1;
  }

  static bool Bind(void* data, TExpToken* node) {
    auto* table = static_cast<TMemTable*>(data);
    table->Offered.push_back(node->ColumnName);
    int i = table->IndexOf(node->ColumnName);
    if (i < 0) return false;
    const TColumnDef& c = table->Columns[size_t(i)];
    node->FieldNumber = uint16_t(i + 1);
    node->DataType = c.Type;
    node->SubType = c.SubType;
    node->ValueSize = c.Size;
    node->Scale = c.Scale;
    node->SourceTable = table->Source;
    return true;
  }

  static void Value(void* owner, void* context, TExpToken* node) {
    auto* table = static_cast<TMemTable*>(owner);
    ++table->ValueCalls;
    (void)context;
    if (table->FailWith) RaiseEngineError(table->FailWith, "", "", "", "Holders");
    const TCell& cell = table->Row.at(size_t(node->FieldNumber - 1));
    uint32_t size = cell ? uint32_t(cell->size()) : node->ValueSize;
    // Strings travel with their own length, as the engine's callback does.
    if (cell && (node->DataType == T::String || node->DataType == T::Blob)) node->ValueSize = size;
    node->SetBufferSize(int64_t(std::max<uint32_t>(size, node->ValueSize)) + 1);
    std::memset(node->Value, 0, size_t(node->ValueCapacity));
    if (cell) std::memcpy(node->Value, cell->data(), cell->size());
    node->IsNull = cell ? 0 : 1;
    node->TextSearcher = table->Searcher;
  }
};

// A filter or an SQL expression, parsed.
inline TExpToken* Parse(const std::string& text, bool sql = false) {
  TExpressionParser parser;
  parser.ErrorCode = sql ? ZEFTAR_SQLPARSE : ZEFTAR_INVALIDFILTER;
  parser.ErrorTableName = "Holders";
  parser.ContextName = sql ? "SQL statement" : "filter expression";
  parser.SetText(text);
  parser.NextToken();
  return parser.ParseOrExpression(sql ? uint8_t(ParseFlag::ExtendedPredicates | ParseFlag::Aggregates)
                                      : ParseFlag::Filter);
}

struct TTree {
  TExpToken* Root = nullptr;
  TTree() = default;
  explicit TTree(TExpToken* root) : Root(root) {}
  TTree(TTree&& other) noexcept : Root(other.Root) { other.Root = nullptr; }
  TTree& operator=(TTree&& other) noexcept {
    std::swap(Root, other.Root);
    return *this;
  }
  ~TTree() { FreeExpressionTree(Root); }
  TExpToken* operator->() const { return Root; }
};

// Parsed and resolved as a filter (booleans wrapped, string constants offered
// as column names) or as an SQL expression.
inline TTree Resolve(const std::string& text, TMemTable& table, bool sql = false) {
  TTree tree(Parse(text, sql));
  ResolveExpression(sql ? ZEFTAR_SQLPARSE : ZEFTAR_INVALIDFILTER, "Data", "Holders",
                    sql ? "SQL statement" : "filter expression", tree.Root, nullptr, &table,
                    &TMemTable::Bind, !sql, !sql);
  return tree;
}

// The result of one evaluation, copied out of its node.
struct TResult {
  bool Null = false;
  uint8_t Type = 0;
  uint8_t Kind = 0;
  uint32_t Size = 0;
  uint8_t Scale = 0;
  TImage Bytes;

  template <typename V>
  V As() const {
    V v{};
    std::memcpy(&v, Bytes.data(), std::min(sizeof v, Bytes.size()));
    return v;
  }
  std::string Text() const { return std::string(reinterpret_cast<const char*>(Bytes.data())); }
  bool Bool() const { return As<uint16_t>() != 0; }
  TCurrency Currency() const { return BcdToCurrency(Bytes.data()); }
};

inline TResult Evaluate(const TExpToken* tree, TMemTable& table, uint16_t language = 0) {
  TExpToken* node = EvaluateExpression(tree, nullptr, &table, &TMemTable::Value, language, 0);
  TResult r;
  r.Null = node->IsNull != 0;
  r.Type = node->DataType;
  r.Kind = node->Kind;
  r.Size = node->ValueSize;
  r.Scale = node->Scale;
  size_t n = std::max<size_t>(node->ValueSize, 8) + 1;
  n = std::min<size_t>(n, size_t(node->ValueCapacity));
  r.Bytes.assign(node->Value, node->Value + n);
  r.Bytes.resize(std::max<size_t>(r.Bytes.size(), 64), 0);
  ReleaseExpToken(node);
  return r;
}

inline TTree Optimize(const TExpToken* tree, TMemTable& table, bool caseInsensitive = false,
                      bool noPartial = false) {
  return TTree(OptimizeExpression(tree, &table, &TMemTable::Value, 0, 0, caseInsensitive, noPartial));
}

// The text of the engine error raised by fn, "" when none.
template <typename F>
std::string ErrorOf(F fn) {
  try {
    fn();
  } catch (const EZEFTAREngineError&) {
    return GetEngineErrorContext(eiMessage);
  }
  return "";
}

template <typename F>
EngineErrorCode ErrorCodeOf(F fn) {
  try {
    fn();
  } catch (const EZEFTAREngineError&) {
    return GetEngineErrorCode();
  }
  return 0;
}

// A standalone constant node of a type, for the operator tests.
struct TValueNode {
  TExpToken* Node;
  TValueNode(uint8_t type, const TCell& value, uint8_t subType = 0, uint8_t scale = 0) {
    Node = NewExpToken();
    Node->Kind = ExpKind::Constant;
    Node->DataType = type;
    Node->SubType = subType;
    Node->Scale = scale;
    uint32_t size = value ? uint32_t(value->size()) : (type == T::Bcd ? 34u : 8u);
    Node->SetValueSize(size);
    std::memset(Node->Value, 0, size_t(Node->ValueCapacity));
    if (value) std::memcpy(Node->Value, value->data(), value->size());
    Node->IsNull = value ? 0 : 1;
  }
  ~TValueNode() { ReleaseExpToken(Node); }
  TValueNode(const TValueNode&) = delete;
  TExpToken& operator*() const { return *Node; }
  TExpToken* operator->() const { return Node; }
};

}  // namespace exprtest
