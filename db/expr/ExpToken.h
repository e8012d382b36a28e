#pragma once
// The expression node and its pool.
//
// Every filter, field default, validity check and SQL expression is a tree of
// TExpToken nodes. The parser builds the trees; the resolver, optimisers and
// evaluator annotate and compute them; a remote session ships them to a
// database server as node records (see "Serialised node record" below).
//
// Shape of a tree, by Kind:
//
//   Unary (1)          Left
//   Binary (2)         Left, Right
//   PartialCompare (3) Left, Right; CompareLength, CaseInsensitive
//   Column (4)         ColumnName, TableName, later FieldNumber
//   Constant (5)       Value, IsNull, IsParameter
//   SubSelect (6)      SubQuery
//   Function (10)      Arguments (argument order: see ExpressionParser.h)
//   Predicate (12)     Arguments; argument 0 is the tested operand
//
// A node owns its value buffer and its argument list, never the nodes it links
// to: trees are freed as a whole with FreeExpressionTree (ExpressionTree.h),
// every node going back to the pool. Third is used only by the child-link
// layout of older servers (ConvertArgumentsToLinks).
//
// Nodes are made and given back at a high rate (every evaluation step returns
// a fresh result node), so they come from one process-wide locked pool that
// keeps up to 256 released nodes: NewExpToken / ReleaseExpToken.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// The engine's data types (DataType::String, ...) and subtypes
// (SubType::Memo, ...), the codes of the field descriptors: a node's
// DataType and SubType hold them, 0 while the type is not yet known. Value
// images: string null-terminated; date i32 day number; time i32
// milliseconds; timestamp double milliseconds; boolean i16 0 or 1; BCD a
// 34-byte record.
#include "db/base/ReentrantLock.h"
#include "db/storage/DataFileFormat.h"

class TDataQuery;    // SQL engine: the query of a sub-select
class TSourceTable;  // SQL engine: a source table of a query
class TTextSearcher; // the cursor a column's value came from (ExprServices.h)

// Node kinds. Kinds 7, 8, 9 and 11 are never made.
namespace ExpKind {
constexpr uint8_t Unary = 1;
constexpr uint8_t Binary = 2;
constexpr uint8_t PartialCompare = 3;  // made by the optimiser from a Binary comparison
constexpr uint8_t Column = 4;
constexpr uint8_t Constant = 5;
constexpr uint8_t SubSelect = 6;
constexpr uint8_t Function = 10;
constexpr uint8_t Predicate = 12;
}  // namespace ExpKind

// Operator, function and predicate codes within a kind.
namespace ExpCode {
// Binary (and PartialCompare) comparisons; IS NULL is Equal, IS NOT NULL NotEqual.
constexpr uint8_t Equal = 3;
constexpr uint8_t NotEqual = 4;
constexpr uint8_t Greater = 5;
constexpr uint8_t Less = 6;
constexpr uint8_t GreaterEqual = 7;
constexpr uint8_t LessEqual = 8;
constexpr uint8_t Not = 9;  // unary
constexpr uint8_t And = 10;
constexpr uint8_t Or = 11;
constexpr uint8_t Negate = 15;    // unary minus
constexpr uint8_t UnaryPlus = 16;
constexpr uint8_t Add = 17;       // also the concatenation ||
constexpr uint8_t Subtract = 18;
constexpr uint8_t Multiply = 19;
constexpr uint8_t Divide = 20;
// Aggregates (Function kind): 23 to 28.
constexpr uint8_t Sum = 23;
constexpr uint8_t RunSum = 24;
constexpr uint8_t Count = 25;
constexpr uint8_t Min = 26;
constexpr uint8_t Max = 27;
constexpr uint8_t Avg = 28;
// Predicates.
constexpr uint8_t Like = 32;
constexpr uint8_t InList = 33;
constexpr uint8_t InSubSelect = 34;
constexpr uint8_t Between = 41;
constexpr uint8_t NotBetween = 42;
constexpr uint8_t NotLike = 43;
constexpr uint8_t NotInList = 44;
constexpr uint8_t NotInSubSelect = 45;
// Functions.
constexpr uint8_t Upper = 36;
constexpr uint8_t Lower = 37;
constexpr uint8_t Substring = 46;
constexpr uint8_t Replace = 47;
constexpr uint8_t Pos = 48;
constexpr uint8_t Occurs = 49;
constexpr uint8_t TrimLeading = 50;
constexpr uint8_t TrimTrailing = 51;
constexpr uint8_t TrimBoth = 52;
constexpr uint8_t Length = 53;
constexpr uint8_t Cast = 54;
constexpr uint8_t ExtractYear = 55;
constexpr uint8_t ExtractMonth = 56;
constexpr uint8_t ExtractWeek = 57;
constexpr uint8_t ExtractDay = 58;
constexpr uint8_t ExtractDayOfWeek = 59;
constexpr uint8_t ExtractDayOfYear = 60;
constexpr uint8_t ExtractHour = 61;
constexpr uint8_t ExtractMinute = 62;
constexpr uint8_t ExtractSecond = 63;
constexpr uint8_t If = 64;
constexpr uint8_t Coalesce = 65;
constexpr uint8_t IfNull = 66;
constexpr uint8_t Abs = 67;
constexpr uint8_t Round = 68;
constexpr uint8_t TextSearch = 69;
constexpr uint8_t TextOccurs = 70;
constexpr uint8_t LastAutoInc = 71;
constexpr uint8_t IdentCurrent = 72;

constexpr bool IsAggregate(uint8_t code) { return code >= Sum && code <= Avg; }
}  // namespace ExpCode


// Serialised node record. Records lie one after another in one buffer, the
// root first; every field is a u32 little-endian length followed by that many
// bytes (integers little-endian):
//
//   #  field                                   length
//   1  Text characters                         length of the text
//   2  Kind                                    1
//   3  Code                                    1
//   4  OptimizeLevel                           1
//   5  ColumnName characters                   0 to 255
//   6  FieldNumber                             2
//   7  ValueSize                               4
//   8  value bytes                             ValueSize
//   9  IsNull                                  1
//  10  CompareLength                           4
//  11  CaseInsensitive                         1
//  12  DataType                                1
//  13  SubType                                 1
//  14  Scale                                   1
//  15  LeftOffset                              4
//  16  RightOffset                             4
//  17  ThirdOffset (child-link layout) or the number of arguments
//      (argument-list layout)                  4
//  18  ArgumentsOffset (argument-list layout only)  4
//
// A record's size is the sum of its field lengths plus 4 bytes per field.
// TableName, IsParameter and the optimiser fields other than OptimizeLevel
// are not serialised.
constexpr uint32_t kStreamLengthPrefix = 4;
constexpr uint32_t kArgumentListFieldCount = 18;
constexpr uint32_t kChildLinkFieldCount = 17;
constexpr size_t kMaxShortString = 255;  // ColumnName, TableName

// Thrown by the record readers below when a record does not fit its
// buffer; ReadExpressionTree turns it into the engine error of a damaged tree.
class EDamagedExpressionTree : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TExpToken {
 public:
  TExpToken();
  ~TExpToken();
  TExpToken(const TExpToken&) = delete;
  TExpToken& operator=(const TExpToken&) = delete;

  // Allocated size of Value, always a multiple of 256 (0 when freed).
  int32_t ValueCapacity = 0;
  // The source text of the node: keyword, name, operator or literal as
  // written; string constants without their quotes.
  std::string Text;
  uint8_t Kind = 0;
  uint8_t Code = 0;
  // Work fields of the filter and SQL optimisers; stored, cleared and copied
  // here, and OptimizeLevel is serialised.
  uint8_t OptimizeLevel = 0;
  uint8_t OptimizeFlag = 0;
  int32_t OptimizeValue = -1;
  int32_t EstimatedCount = -1;  // records the node selects; -1 unknown
  uint32_t OptimizeCost = 0;
  uint8_t OptimizeTag = 0;
  // On a comparison: an operand converted from a string constant into a
  // column must not be turned back into a constant by the resolver.
  uint8_t KeepConverted = 0;
  std::string ColumnName;        // column node (also "*"), at most 255
  uint16_t FieldNumber = 0;      // 1-based bound table field; 0 unbound
  std::string TableName;         // correlation name, at most 255
  TSourceTable* SourceTable = nullptr;  // not owned
  // Set by the column callback on the node it fills: the cursor whose
  // record the value came from, which answers TEXTSEARCH and TEXTOCCURS
  // with its own word rules. Not owned; never serialised.
  TTextSearcher* TextSearcher = nullptr;
  TDataQuery* SubQuery = nullptr;       // owned by the statement's query list
  // The value in the field image of DataType; strings null-terminated.
  uint8_t* Value = nullptr;
  uint8_t IsNull = 0;
  uint8_t IsParameter = 0;
  uint32_t CompareLength = 0;   // PartialCompare: characters compared; 0 all
  uint8_t CaseInsensitive = 0;  // PartialCompare: ignore case
  uint8_t DataType = 0;
  uint8_t SubType = 0;
  uint32_t ValueSize = 0;       // bytes of the value (string: length + 1)
  uint8_t Scale = 0;
  // Set by the resolver when it turned this string constant into a column;
  // the Saved fields keep the constant's own type to turn it back.
  uint8_t WasConstant = 0;
  uint8_t SavedDataType = 0;
  uint8_t SavedSubType = 0;
  uint32_t SavedValueSize = 0;
  uint8_t SavedScale = 0;
  TExpToken* Parent = nullptr;  // set by the resolver and the SQL binder
  TExpToken* Left = nullptr;
  TExpToken* Right = nullptr;
  TExpToken* Third = nullptr;   // child-link layout only
  std::vector<TExpToken*> Arguments;  // a slot may hold null
  // Serialisation work fields.
  uint32_t LeftOffset = 0;
  uint32_t RightOffset = 0;
  uint32_t ThirdOffset = 0;
  uint32_t ArgumentsOffset = 0;
  uint32_t WritePosition = 0;
  uint32_t ReadPosition = 0;

  // Grow-only: the buffer holds at least Size bytes, rounded up to a multiple
  // of 256; added bytes are zero. Size <= 0 frees the buffer.
  void SetBufferSize(int64_t Size);
  // Sets ValueSize, growing the buffer to hold it. Inline: constants and
  // bound columns set their size once each, and it nearly always fits the
  // buffer the node was made with.
  void SetValueSize(uint32_t Size) {
    if (Size > uint32_t(ValueCapacity)) SetBufferSize(Size);
    ValueSize = Size;
  }
  // Makes the node as new for reuse (a grown value buffer is given back).
  void Clear();
  // Copies every field from Text through Right (links shared, not copied),
  // the value bytes and the argument list (the same argument nodes). Third,
  // the offsets and the positions are not copied.
  void Assign(const TExpToken& Source);
  // Node equality used to compare trees; Text is not compared.
  bool SameAs(const TExpToken& Other) const;

  TExpToken* GetArgument(size_t Index) const;
  // Extends the list with null entries so that Index exists.
  void SetArgument(size_t Index, TExpToken* Node);

  bool IsUpperFunction() const;
  bool IsTextSearchFunction() const;
  // UPPER or LOWER of exactly one argument, that argument a column.
  bool IsCaseFunctionOfColumn() const;

  // Serialisation primitives (ExpressionTree.cpp lays out whole trees).
  void SetWritePosition(uint32_t Position) { WritePosition = Position; }
  // Appends one field at WritePosition, growing Buffer to end exactly where
  // the field ends when it is shorter.
  void WriteStreamField(std::vector<uint8_t>& Buffer, uint32_t Length, const void* Data);
  static uint32_t StreamFieldSize(uint32_t Length) { return Length + kStreamLengthPrefix; }
  uint32_t GetStreamSize() const;        // argument-list layout
  uint32_t GetLinkedStreamSize() const;  // child-link layout
  // Write this node's record at Position; return the position after it.
  uint32_t WriteToStream(std::vector<uint8_t>& Buffer, uint32_t Position);
  uint32_t WriteLinked(std::vector<uint8_t>& Buffer, uint32_t Position);

  // Reading works on a buffer of known length and throws
  // EDamagedExpressionTree for a record whose fields do not fit it, do not
  // have their fixed widths or carry a name longer than 255 characters.
  void SetReadPosition(uint32_t Position) { ReadPosition = Position; }
  // Length of the next field, without advancing.
  uint32_t PeekStreamLength(const uint8_t* Buffer, size_t BufferLength) const;
  // Copies the next field's bytes to Dest (at most DestCapacity of them must
  // be needed) and advances; returns the length.
  uint32_t ReadStreamField(const uint8_t* Buffer, size_t BufferLength, void* Dest,
                           uint32_t DestCapacity);
  // Reads one argument-list record at Position into this node; the argument
  // list gets the written count of null entries. Returns the new position.
  uint32_t ReadFromStream(const uint8_t* Buffer, size_t BufferLength, uint32_t Position);

 private:
  void WriteCommonFields(std::vector<uint8_t>& Buffer);
  uint32_t CommonFieldsSize() const;
};

// The process-wide pool of released nodes.
class TExpTokenStack {
 public:
  static constexpr size_t kCapacity = 256;

  TExpTokenStack();
  ~TExpTokenStack();
  TExpTokenStack(const TExpTokenStack&) = delete;
  TExpTokenStack& operator=(const TExpTokenStack&) = delete;

  // A cleared node: the last released one, or a new one.
  TExpToken* Pop();
  // Keeps the node while fewer than 256 are held, else frees it; always sets
  // Node to null. A null Node does nothing.
  void Push(TExpToken*& Node);
  // Frees every held node.
  void Clear();
  // The pool's lock, re-entrant: Pop and Push may be called while holding it.
  void Lock() { lock_.Enter(); }
  void Unlock() { lock_.Leave(); }
  size_t HeldCount();

 private:
  // Every statement takes it for each node it makes and frees.
  TReentrantLock lock_;
  std::vector<TExpToken*> held_;
};

// The one pool of the process.
TExpTokenStack& GlobalExpTokenStack();
