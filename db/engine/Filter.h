#pragma once
// One filter of a cursor: a boolean expression over the table's fields, or a
// callback the engine asks about each record, and (local sessions) the
// records that pass it as a bitmap.
//
// The cursor keeps up to 64 filters in evaluation order. Filters added with
// AfterOthers come after all others and, unless wholly index-driven, are
// evaluated only over the records the earlier filters let through. A filter
// is added inactive and takes effect when activated; the cursor then visits
// only the records set in every active filter's bitmap, in its key range and
// not deleted.
//
// How an expression becomes a bitmap: the optimiser (OptimizeFilterNode on
// the cursor) marks every node with the share of it that index ranges can
// answer (OptimizeLevel 0 none, 1 part, 2 all) and an estimate of the keys
// involved; BuildNodeBitmap then walks the tree, taking the records of a
// node from an index between two keys where the estimate says that is
// cheaper than reading the candidate records, and evaluating the node record
// by record (ScanNode) elsewhere.
#include <cstddef>
#include <cstdint>

class TDataCursor;
class TExpToken;
class TRecordsBitmap;

// What a filter's bitmap was built over, besides its candidates: the
// table's records as its data file's serials and change counter name them,
// the cursor's field layout and its language and sort.
struct TFilterBuildState {
  uint64_t FieldSerial = 0, EmptiedSerial = 0, LayoutSerial = 0;
  uint32_t ChangeCount = 0;
  uint16_t LanguageId = 0, SortId = 0;
  bool operator==(const TFilterBuildState&) const = default;
};

// A callback filter's test of one record: false leaves the record out.
// Buffer is the record as the cursor's record buffer lays it out.
using TFilterCallbackCode = bool (*)(void* data, TDataCursor& cursor, const uint8_t* buffer, uint32_t recordNumber);

// Optimisation levels of filters and nodes.
namespace FilterLevel {
constexpr uint8_t Scan = 0;     // evaluated record by record
constexpr uint8_t Partial = 1;  // partly by index ranges
constexpr uint8_t Index = 2;    // wholly by index ranges
}  // namespace FilterLevel

class TFilter {
 public:
  // With callbackCode a callback filter (expression ignored); otherwise an
  // expression filter, optimised and its AND terms ordered at once.
  TFilter(TDataCursor& cursor, TExpToken* expression, bool ownsExpression, bool afterOthers, bool estimateCounts,
          bool costBased, void* callbackData, TFilterCallbackCode callbackCode);
  ~TFilter();
  TFilter(const TFilter&) = delete;
  TFilter& operator=(const TFilter&) = delete;

  TDataCursor& Cursor;
  bool OwnsExpression = false;
  // Null for a callback filter.
  TExpToken* Expression = nullptr;
  TFilterCallbackCode CallbackCode = nullptr;
  void* CallbackData = nullptr;
  // Local sessions only; from the bitmap pool.
  TRecordsBitmap* Bitmap = nullptr;
  bool Active = false;
  bool IsCallback = false;
  uint8_t OptimizeLevel = FilterLevel::Scan;
  bool AfterOthers = false;
  bool EstimateCounts = false;
  bool CostBased = false;
  uint32_t RemoteHandle = 0;

  // The candidates the last build of Bitmap was given (null: none noted,
  // or the bitmap changed since) and the state it read: a later build given
  // the same over the same may take the bitmap as it stands.
  TRecordsBitmap* BuiltFrom = nullptr;
  TFilterBuildState BuiltState;
  void ForgetBuild();

  void Activate() { Active = true; }
  void Deactivate() { Active = false; }

  // Bitmap holds the candidate records on entry and the records that pass
  // on return (it may keep bits of records outside the candidates; the
  // cursor's combination drops them). Restart: the table changed under a
  // walk; the cursor builds again.
  void BuildBitmap(bool& restart);
  // After an insert or change of the record: its bit tells whether it passes.
  void UpdateRecord(uint32_t recordNumber, const uint8_t* buffer);
  void ClearRecord(uint32_t recordNumber);
  // Frees the old expression (when owned), takes tree and returns its new
  // level (no counting, no cost test, terms not reordered).
  uint8_t SetExpression(TExpToken* tree);

  // --- Building a node's bitmap ---
  void ScanNode(TRecordsBitmap& bitmap, TExpToken* node, bool& restart, uint8_t parentCode);
  // Whether a node of that level and estimated key bytes is cheaper through
  // its index than by reading candidateCount records.
  bool UseIndex(uint8_t level, int32_t estimatedBytes, int32_t candidateCount) const;
  void BuildNodeBitmap(TRecordsBitmap& bitmap, TExpToken* node, bool& restart, uint8_t parentCode);
  // The records of "column code constant" from the column's index.
  void BuildComparisonBitmap(TRecordsBitmap& bitmap, uint8_t code, bool& restart, uint32_t partialLength,
                             const TExpToken* constant, const TExpToken* column);
  void BuildBetweenBitmap(TRecordsBitmap& bitmap, uint8_t code, bool& restart, const TExpToken* lowConstant,
                          const TExpToken* highConstant, const TExpToken* column);
  // The records whose text-indexed field holds every word of text.
  void BuildTextSearchBitmap(TRecordsBitmap& bitmap, uint16_t fieldNumber, bool& restart, const char* text,
                             size_t length);
  // The keys outside [low, high] of the current index, inverted.
  void BuildComplementBitmap(TRecordsBitmap& bitmap, uint8_t code, bool& restart, const uint8_t* low,
                             const uint8_t* high);

 private:
  // The keys in [low, high] of the current index into bitmap: directly, or,
  // where more than half the keys lie inside, through the complement.
  void BuildBoundsBitmap(TRecordsBitmap& bitmap, uint8_t code, bool& restart, const uint8_t* low,
                         const uint8_t* high);
  // Adds the records whose text column is null where an empty text passes
  // the condition: the evaluator compares a null text as an empty one.
  void AddNullTexts(TRecordsBitmap& bitmap, uint8_t code, bool& restart, const TExpToken* lowConstant,
                    const TExpToken* highConstant);
  // Keeps of the records of leading-text keys those whose text equals the
  // node's constant in the locale.
  void RefineLeadingText(TRecordsBitmap& bitmap, const TExpToken* node, bool& restart);
  // The index step of a comparison, BETWEEN or IN node whose index the
  // cursor made current.
  void BuildConditionBitmap(TRecordsBitmap& bitmap, TExpToken* node, bool& restart, uint8_t parentCode);
};

// The deleter of the cursor's filter list.
void FreeFilter(TFilter* filter);
