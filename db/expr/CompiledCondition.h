#pragma once
// A condition tree flattened for testing many records in a row.
//
// The tree evaluator (ExprEvaluator.h) makes a fresh node for every step of
// every record and asks a callback for each column value. A filter that
// scans a table tests the same tree against every record, so the common
// conditions are compiled once into a flat form that reads the column values
// straight from the record buffer and compares them without a node:
//
//   comparisons (=, <>, <, >, <=, >=, and the partial text comparisons) of
//   columns and constants; BETWEEN, IN (a list), LIKE; AND, OR, NOT; a
//   boolean column or constant standing as a condition.
//
// The answer is the tree evaluator's, rule for rule (its NULL rules, its
// widening of numbers, its collation of texts): a tree with any other node,
// or with a pair of types whose comparison is not one of the plain cases
// below, does not compile, and the caller keeps the tree evaluator.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "db/expr/ExpToken.h"

// Where a column's value lies in the record buffer. Offset is that of the
// not-null byte (0 null), with the value right after it; a column that is
// never null (an auto-increment field) has its value at Offset. Size is the
// bytes of the value: the image size of a number, date, time or boolean; a
// string's at most 251 characters with its terminator.
struct TColumnSlot {
  uint32_t Offset = 0;
  uint32_t Size = 0;
  bool NeverNull = false;
};

// The owner's answer for a column node: false when the column cannot be read
// from the buffer directly (the tree evaluator then handles the whole tree).
using TColumnSlotLocator = bool (*)(void* Owner, const TExpToken& Column, TColumnSlot& Slot);

class TCompiledCondition {
 public:
  // Null when the tree holds a node or a type pair this form does not
  // evaluate. The values of the tree's constants are taken now: compile
  // again after a parameter changed.
  static std::unique_ptr<TCompiledCondition> Compile(const TExpToken* Tree, void* Owner,
                                                     TColumnSlotLocator Locate, uint16_t LanguageId,
                                                     uint16_t SortId);

  // Whether the record passes: the tree evaluator's result value is not 0.
  // Record holds every slot the locator named.
  bool Passes(const uint8_t* Record) const {
    if (!int32Root_.Active) return Test(root_, Record);
    // The usual filter on its own, an integer column against a number,
    // tested here without a step through the tree.
    const uint8_t* value = Record + int32Root_.Offset;
    if (!int32Root_.NeverNull) {
      if (value[0] == 0) return int32Root_.NullPasses;
      ++value;
    }
    int32_t v;
    std::memcpy(&v, value, sizeof v);
    const int order = (int64_t(v) > int32Root_.Constant) - (int64_t(v) < int32Root_.Constant);
    return (int32Root_.Outcomes >> (order + 1)) & 1u;
  }

  // How two operands are compared, chosen from their types.
  enum class TCompare : uint8_t { Integer, Double, LongDouble, Int32, Boolean, Text };

  struct TOperand {
    uint8_t Type = 0;
    bool IsColumn = false;
    TColumnSlot Slot;
    // A constant's value in each form a comparison may ask for.
    bool IsNull = false;
    int64_t Integer = 0;
    double Float = 0;
    std::string Text;
  };

  enum class TOp : uint8_t {
    And,
    Or,
    Not,
    Compare,         // Operands[0] Code Operands[1]
    PartialCompare,  // text: over Length characters, CaseInsensitive
    Between,         // Operands 0, 1, 2; Negated for NOT BETWEEN
    InList,          // Operands[0] against each later one; Negated for NOT IN
    Like,            // Operands 0 and 1; Negated for NOT LIKE
    Truth,           // a boolean column or constant: its value is not 0
  };

  struct TStep {
    TOp Op = TOp::Truth;
    uint8_t Code = 0;
    bool Negated = false;
    bool CaseInsensitive = false;
    int32_t Length = 0;
    int32_t Left = -1, Right = -1;  // steps of AND, OR (Left only: NOT)
    std::vector<int32_t> Operands;  // into operands_
    std::vector<TCompare> Compares;  // per comparison made by the step
  };

 private:
  TCompiledCondition(uint16_t LanguageId, uint16_t SortId) : language_(LanguageId), sort_(SortId) {}

  int32_t CompileNode(const TExpToken* Node, void* Owner, TColumnSlotLocator Locate);
  int32_t CompileOperand(const TExpToken* Node, void* Owner, TColumnSlotLocator Locate);
  bool Test(int32_t Step, const uint8_t* Record) const;
  bool Comparison(uint8_t Code, TCompare How, const TOperand& Left, const TOperand& Right,
                  const uint8_t* Record) const;

  // A root that compares an integer column with a number: its slot, the
  // constant, and whether each order (less, equal, greater; bits 0 to 2)
  // and a null value pass.
  struct TInt32Root {
    bool Active = false;
    bool NeverNull = false;
    bool NullPasses = false;
    uint8_t Outcomes = 0;
    uint32_t Offset = 0;
    int64_t Constant = 0;
  };

  uint16_t language_;
  uint16_t sort_;
  int32_t root_ = -1;
  TInt32Root int32Root_;
  std::vector<TStep> steps_;
  std::vector<TOperand> operands_;
};
