#pragma once
// A value expression flattened for computing it for many records in a row.
//
// The tree evaluator (ExprEvaluator.h) copies a node for every step of every
// record and asks a callback for each column value. An UPDATE computes the
// same SET expressions for every record it changes, so the common ones are
// compiled once into a form that reads the columns straight from the record
// buffer and does the arithmetic without a node:
//
//   a constant of any type (handed on as it stands);
//   a number column (SMALLINT, INTEGER, WORD, LARGEINT, FLOAT);
//   +, -, * and / of those and of number constants, and a sign before
//   them, nested.
//
// The value is the tree evaluator's, rule for rule: a NULL operand gives
// NULL, integer arithmetic wraps in 32 bits (64 with a LARGEINT operand), an
// integer division and anything with a FLOAT is a FLOAT, a division by zero
// is NULL, and a FLOAT result beyond the double range raises the evaluator's
// arithmetic overflow. A tree with any other node or type does not compile,
// and the caller keeps the tree evaluator.
#include <cstdint>
#include <memory>
#include <vector>

#include "db/expr/CompiledCondition.h"
#include "db/expr/ExpToken.h"

class TCompiledValue {
 public:
  // Null when the tree holds a node or a type this form does not compute.
  // Locate may be null: then only trees without columns compile. Constants
  // are read when the value is computed, so a parameter's new value counts.
  static std::unique_ptr<TCompiledValue> Compile(const TExpToken* Tree, void* Owner, TColumnSlotLocator Locate);

  TCompiledValue(const TCompiledValue&) = delete;
  TCompiledValue& operator=(const TCompiledValue&) = delete;

  // The value for the record, with the DataType, SubType, Scale, ValueSize,
  // Value and IsNull the tree evaluator's result node would have. It lives
  // in this object (or is the tree's own constant node) until the next call.
  // Record holds every slot the locator named.
  const TExpToken& Evaluate(const uint8_t* Record);

  // A number computed by arithmetic, a sign or from a column: its type (0
  // for a value of another kind, which only Evaluate gives), and its image
  // as Evaluate's Value would hold it (NumberImageSize bytes) written to
  // Out, which has 8 bytes of room, with no result node; false for a NULL.
  uint8_t NumberType() const;
  uint32_t NumberImageSize() const;
  bool ComputeNumberImage(const uint8_t* Record, uint8_t* Out) const;

  // Constant and Column first: the steps that read no other step.
  enum class TKind : uint8_t { Constant, Column, Arithmetic, Sign };

  struct TStep {
    TKind Kind = TKind::Constant;
    uint8_t Type = 0;     // the step's result type
    uint8_t SubType = 0;  // Arithmetic, Sign: as the evaluator gives its result
    uint8_t Code = 0;   // Arithmetic: ExpCode::Add, Subtract, Multiply, Divide; Sign: Negate, UnaryPlus
    int32_t Left = -1, Right = -1;
    TColumnSlot Slot;                     // Column
    const TExpToken* Node = nullptr;      // Constant
  };

 private:
  TCompiledValue() = default;

  // A number as a step computes it.
  struct TNumber {
    bool IsNull = false;
    int64_t Integer = 0;  // SMALLINT, INTEGER, WORD, LARGEINT
    double Float = 0;     // FLOAT
  };

  int32_t CompileNode(const TExpToken* Node, void* Owner, TColumnSlotLocator Locate);
  // A constant's or a column's number.
  TNumber Leaf(const TStep& s, const uint8_t* Record) const;
  // An arithmetic step's or a sign's number from its operands' (b unused
  // by a sign).
  TNumber Combine(const TStep& s, TNumber a, const TNumber& b) const;
  TNumber Compute(int32_t Step, const uint8_t* Record) const;
  // The root's number.
  TNumber ComputeRoot(const uint8_t* Record) const;
  // An integer constant's or column's value; false for a NULL.
  bool IntegerLeaf(const TStep& s, const uint8_t* Record, int64_t& value) const;
  // ComputeNumberImage of integer arithmetic of two integer leaves.
  bool IntegerLeavesImage(const uint8_t* Record, uint8_t* Out) const;

  // The root as INTEGER arithmetic of two INTEGER columns or constants
  // (SET a = a + 1): its operator and its operands' kinds are fixed when it
  // compiles, so that each record's image takes one call and no switch on a
  // type or an operator. A constant whose type is not INTEGER when read (a
  // parameter given another) takes IntegerLeavesImage.
  using TInt32Image = bool (*)(const TCompiledValue&, const uint8_t*, uint8_t*);
  template <bool LeftColumn, bool RightColumn, uint8_t Code>
  static bool Int32Image(const TCompiledValue& Value, const uint8_t* Record, uint8_t* Out);
  void ChooseInt32Image();
  TInt32Image int32Image_ = nullptr;

  std::vector<TStep> steps_;
  int32_t root_ = -1;
  // The root is integer arithmetic of two integer constants or columns.
  bool integerLeaves_ = false;
  std::unique_ptr<TExpToken> result_;
};
