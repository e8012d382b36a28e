// The join graph of a query over several tables and the nested loops that
// walk it.
//
// Every source table holds the joins to the tables that depend on it; the
// first source table drives. For each row of a table, a typed join installs
// on its target's cursor a filter that admits only the rows matching that
// row (the join condition with every operand of another table replaced by
// its current value), and the target is walked under it, recursively. The
// joins of one table behave as the digits of a counter: the last advances
// fastest. A left outer join yields a combination also when its target has
// no match; the target then stands past its end and reads as NULLs.
//
// A filter rebuilt for every source row costs a pass over the target's
// index and a bitmap over the whole target each time. A SELECT's join on
// one equality of two columns (integers, dates, times, time stamps) that is
// stepped for many source rows therefore reads the target once, under its
// own WHERE filters and in record order, and keeps the rows sorted by key:
// each source row then takes its rows by one binary search, in the same
// record order the filter would give. Which of the two a run takes is
// decided by counted work: the target's slots, the keys its index holds for
// a source value and the rows each way (an indexed target with few matches
// per row stays filtered), not by the clock, so that a run takes the same
// way on a loaded machine as on a quiet one.
#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "db/base/EngineErrors.h"
#include "db/base/ShortBytes.h"
#include "db/engine/CursorReadView.h"
#include "db/engine/DataCursor.h"
#include "db/engine/DataTable.h"
#include "db/engine/Filter.h"
#include "db/engine/RecordFieldCodec.h"
#include "db/expr/ExprConvert.h"
#include "db/expr/ExprOptimizer.h"
#include "db/expr/ExpressionTree.h"
#include "db/sql/ConditionTrees.h"
#include "db/sql/DataQuery.h"
#include "db/sql/SourceTable.h"
#include "db/sql/SpareFieldDescriptor.h"

namespace {

using sqlconditions::IsComparison;
using sqlconditions::NewAndNode;

// Walks through unary nodes and through binary nodes that are not
// comparisons, mirroring every comparison it meets.
void MirrorComparisons(TExpToken* node) {
  if (!node) return;
  if (IsComparison(node)) {
    ReverseComparison(node);
    return;
  }
  if (node->Kind == ExpKind::Unary) MirrorComparisons(node->Left);
  else if (node->Kind == ExpKind::Binary) {
    MirrorComparisons(node->Left);
    MirrorComparisons(node->Right);
  }
}

// A shallow copy of node with an emptied argument list and no links.
TExpToken* CopyNode(const TExpToken* node) {
  TExpToken* copy = NewExpToken();
  copy->Assign(*node);
  copy->Arguments.clear();
  copy->Left = copy->Right = nullptr;
  return copy;
}

}  // namespace

// The lookup's own types: it is declared beside the source table, so what
// it holds has a name outside this file's unnamed namespace.
namespace joinkeys {

// The value of a join key: equal keys exactly where the comparison of the
// two values gives equal (NULL equals NULL in this engine's comparisons).
// Packed: beside its image number an entry of the lookup takes 16 bytes,
// not 24, and the entries of a large target are read and written more
// than once while they are put in order.
struct __attribute__((packed)) TJoinKey {
  int64_t Bits = 0;
  uint8_t Null = 0;
  bool operator<(const TJoinKey& o) const { return Null != o.Null ? Null < o.Null : Bits < o.Bits; }
  bool operator==(const TJoinKey& o) const { return Null == o.Null && Bits == o.Bits; }
};
static_assert(sizeof(std::pair<TJoinKey, uint32_t>) == 16);

// Key families: values of one family compare by their key alone.
enum class TKeyFamily : uint8_t { None, Integer, Date, Time, TimeStamp };

// The image numbers of a key's entries: rows[First, First + Count).
struct TKeyRange {
  TJoinKey Key;
  uint32_t First = 0;
  uint32_t Count = 0;
};

}  // namespace joinkeys

using joinkeys::TJoinKey;
using joinkeys::TKeyFamily;
using joinkeys::TKeyRange;

namespace {

TKeyFamily FamilyOf(uint8_t dataType) {
  if (IsIntegerType(dataType)) return TKeyFamily::Integer;
  switch (dataType) {
    case DataType::Date: return TKeyFamily::Date;
    case DataType::Time: return TKeyFamily::Time;
    case DataType::TimeStamp: return TKeyFamily::TimeStamp;
    default: return TKeyFamily::None;
  }
}

template <typename T>
T ValueOf(const uint8_t* bytes, size_t size) {
  T value{};
  if (bytes && size >= sizeof value) std::memcpy(&value, bytes, sizeof value);
  return value;
}

// The key of a value of dataType held in size bytes; false for a value
// outside family (or a time stamp that equals nothing, NaN).
bool KeyOfValue(uint8_t dataType, bool isNull, const uint8_t* bytes, size_t size, TKeyFamily family, TJoinKey& key) {
  key = TJoinKey{};
  if (isNull) {
    key.Null = 1;
    return true;
  }
  if (FamilyOf(dataType) != family) return false;
  switch (dataType) {
    case DataType::SmallInt: key.Bits = ValueOf<int16_t>(bytes, size); return true;
    case DataType::Word: key.Bits = ValueOf<uint16_t>(bytes, size); return true;
    case DataType::Integer: key.Bits = ValueOf<int32_t>(bytes, size); return true;
    case DataType::LargeInt: key.Bits = ValueOf<int64_t>(bytes, size); return true;
    case DataType::Date:
    case DataType::Time: key.Bits = ValueOf<int32_t>(bytes, size); return true;
    case DataType::TimeStamp: {
      double v = ValueOf<double>(bytes, size);
      if (v != v) return false;
      if (v == 0) v = 0;  // minus zero equals zero
      int64_t bits;
      std::memcpy(&bits, &v, sizeof v);
      key.Bits = bits;
      return true;
    }
    default: return false;
  }
}

// The key of a column value read into token.
bool KeyOf(const TExpToken& token, TKeyFamily family, TJoinKey& key) {
  return KeyOfValue(token.DataType, token.IsNull != 0, token.Value,
                    token.Value && token.ValueCapacity > 0 ? size_t(token.ValueCapacity) : 0, family, key);
}

// A column token of the condition, copied to read one row's value into.
TExpressionTreePtr ProbeOf(const TExpToken* column) {
  TExpressionTreePtr probe(CopyNode(column));
  return probe;
}

// Puts the image numbers of entries (key, image number; image numbers
// growing) into rows in key order, those of one key in image order: the
// order a stable sort by key gives. A join column's keys are few against
// its rows as a rule: each key's entries are counted, the keys alone
// sorted into ranges, and every image number placed at its key's next
// place, the entries left as they are (with the rows' copies, a large
// target's entries would be read twice more and written once). With many
// keys the stable sort orders the entries themselves, and ranges stays
// empty. slots and table are room to work in, kept from run to run with
// what they hold; so is rows, whose every kept place is written.
void OrderByKey(std::vector<std::pair<TJoinKey, uint32_t>>& entries, std::vector<uint32_t>& rows,
                std::vector<TKeyRange>& ranges, std::vector<uint32_t>& slots, std::vector<uint32_t>& table) {
  ranges.clear();
  rows.resize(entries.size());
  auto stable = [&] {
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < entries.size(); ++i) rows[i] = entries[i].second;
  };
  const size_t maxKeys = entries.size() / 8;
  if (maxKeys == 0) return stable();
  // Each key's slot, found through an open table of at least twice as many
  // places as keys may come (0: empty, else the slot plus one).
  size_t places = 16;
  while (places < 2 * maxKeys) places *= 2;
  const size_t mask = places - 1;
  table.assign(places, 0);
  auto placeOf = [mask](const TJoinKey& key) {
    uint64_t h = uint64_t(key.Bits) * 0x9E3779B97F4A7C15ull;
    return size_t((h >> 32) ^ h ^ key.Null) & mask;
  };
  std::vector<std::pair<TJoinKey, size_t>> keys;  // key, then its entries' count
  keys.reserve(std::min<size_t>(maxKeys, 1024));
  slots.resize(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const TJoinKey key = entries[i].first;
    size_t at = placeOf(key);
    uint32_t slot;
    for (;;) {
      const uint32_t held = table[at];
      if (held == 0) {
        if (keys.size() == maxKeys) return stable();
        slot = uint32_t(keys.size());
        table[at] = slot + 1;
        keys.push_back({key, 0});
        break;
      }
      if (keys[held - 1].first == key) {
        slot = held - 1;
        break;
      }
      at = (at + 1) & mask;
    }
    ++keys[slot].second;
    slots[i] = slot;
  }
  std::vector<uint32_t> order(keys.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys[a].first < keys[b].first; });
  std::vector<uint32_t> next(keys.size());
  ranges.resize(keys.size());
  uint32_t start = 0;
  for (size_t r = 0; r < order.size(); ++r) {
    const uint32_t k = order[r];
    next[k] = start;
    ranges[r].Key = keys[k].first;
    ranges[r].First = start;
    ranges[r].Count = uint32_t(keys[k].second);
    start += uint32_t(keys[k].second);
  }
  for (size_t i = 0; i < entries.size(); ++i) rows[next[slots[i]]++] = entries[i].second;
}

// The work of either way, in instructions of the Release build (callgrind,
// a join of 100 source rows into 100,000 target rows of which the target's
// WHERE lets 10,000 through). Reading the target once: each row it shows,
// read in record order, keyed and ordered.
constexpr double kLookupRowWork = 550;
// A filter step for one source row: its expression built and installed,
constexpr double kFilterStepWork = 5000;
// for each 64 slots of the target its bitmaps assigned, combined, counted
// and walked,
constexpr double kBitmapWordWork = 40;
// each key of the source value its index holds, walked into the bitmap (or,
// without an index, each row the target's WHERE lets through, read and
// tested),
constexpr double kIndexKeyWork = 280;
constexpr double kScanRowWork = 550;
// and each row it lets through, fetched on its own: rows of one key lie
// apart, so that most of them cost a transfer of their own.
constexpr double kFetchRowWork = 3700;
// The images a lookup holds at most.
constexpr uint64_t kMaxLookupBytes = 64ull << 20;
// The keyed row fetched ahead of the one read.
constexpr size_t kKeyedRowsAhead = 4;
// The memory a join keeps from one run for the next at most: a lookup
// read again into memory it had already touched costs no page faults.
constexpr size_t kSpareLookupBytes = 4u << 20;

}  // namespace

// Room for row images, written one after the other: unlike a vector's,
// room kept from an earlier run is not cleared again before it is written.
struct TImageRoom {
  std::unique_ptr<uint8_t[]> Bytes;
  size_t Capacity = 0;
  size_t Used = 0;
  // Room for bytes in all, what is used kept.
  void Reserve(size_t bytes) {
    if (bytes <= Capacity) return;
    std::unique_ptr<uint8_t[]> room(new uint8_t[bytes]);
    if (Used) std::memcpy(room.get(), Bytes.get(), Used);
    Bytes = std::move(room);
    Capacity = bytes;
  }
};

// The target rows of a keyed join, read once per run.
class TJoinLookup {
 public:
  TExpressionTreePtr SourceProbe;  // the source side's column
  TKeyFamily Family = TKeyFamily::None;
  uint16_t RecordSize = 0;
  // An image holds these runs of the record's bytes, one after the other
  // (none: the whole record), ImageSize bytes in all.
  std::vector<std::pair<uint16_t, uint16_t>> Runs;
  size_t ImageSize = 0;
  TImageRoom Images;
  // (key, image number), sorted by key and, within a key, by image number:
  // record order.
  std::vector<std::pair<TJoinKey, uint32_t>> Entries;
  std::vector<uint32_t> Rows;  // image numbers of the entries, in their order
  TKeyedRows Current;
  // The keys' ranges of Rows, in key order; none when Entries is in key
  // order itself.
  std::vector<TKeyRange> Ranges;
  // Room OrderByKey works in.
  std::vector<uint32_t> Slots;
  std::vector<uint32_t> Table;
  // What the images were read from, so that a later run of the statement
  // can tell whether they still stand for the target: the condition's two
  // columns, the data file in the state its serials and change counter
  // name, the target's field layout and the filters its WHERE put on it.
  // Kept: all of it could be taken.
  struct TReadFrom {
    bool Kept = false;
    const TExpToken* Mine = nullptr;
    const TExpToken* Theirs = nullptr;
    const TDataFile* File = nullptr;
    TFilterBuildState State;
    uint64_t OtherLayoutSerial = 0;
    std::vector<TExpressionTreePtr> Filters;
  } From;

  size_t Bytes() const {
    return Images.Capacity + Entries.capacity() * sizeof(Entries[0]) + Ranges.capacity() * sizeof(TKeyRange) +
           (Rows.capacity() + Slots.capacity() + Table.capacity()) * sizeof(uint32_t);
  }
  // Empty, with the memory its vectors hold. Rows keeps its length: the
  // next build writes every one it keeps, and a vector emptied would clear
  // them all again first.
  void Clear() {
    SourceProbe.reset();
    Family = TKeyFamily::None;
    RecordSize = 0;
    Runs.clear();
    ImageSize = 0;
    Images.Used = 0;
    Entries.clear();
    Ranges.clear();
    Current = TKeyedRows{};
    From.Kept = false;
    From.Filters.clear();
  }
};

namespace {

// Runs of kept bytes this close together are copied as one: a copy of its
// own costs more than the bytes between.
constexpr size_t kRunGap = 8;

// An image of several runs put back, each at its place in the record.
[[gnu::noinline]] void ScatterImageRuns(uint8_t* record, const uint8_t* image,
                                        const std::pair<uint16_t, uint16_t>* runs, size_t count) {
  for (size_t r = 0; r < count; ++r) {
    std::memcpy(record + runs[r].first, image, runs[r].second);
    image += runs[r].second;
  }
}

// The bytes of table's records the lookup keeps: the fields the statement
// names, the key, and every BLOB field (after a run the statement hands
// the references the buffer holds back to the cursor). The whole record where a
// calculated field may read any other, where a field's place is not known
// to lie in the record, or where leaving bytes out would save little.
void KeepNamedFields(TJoinLookup& lookup, const TSourceTable& table, uint16_t keyField) {
  lookup.Runs.clear();
  lookup.ImageSize = lookup.RecordSize;
  if (table.AllFieldsNamed || !table.Cursor) return;
  TDataCursor& cursor = *table.Cursor;
  std::vector<std::pair<size_t, size_t>> spans;  // first byte, past the last
  const uint16_t count = cursor.GetFieldCount();
  // Read in place, each before the next lookup.
  TSpareFieldDescriptor spare;
  for (uint16_t n = 1; n <= count; ++n) {
    const TFieldDescriptor* field = cursor.TableFieldDescriptor(n, spare);
    if (!field || field->Calculated()) return;
    const TFieldDescriptor& f = *field;
    const bool blob = f.DataType() == DataType::Blob;
    if (n != keyField && !blob && !table.FieldNamed(n)) continue;
    if (!FieldFitsRecord(f, lookup.RecordSize)) return;
    const size_t bytes = f.IsAutoInc() ? f.PhysicalSize()
                         : blob        ? 1u + std::max<size_t>(f.PhysicalSize(), kBlobReferenceSize)
                                       : 1u + f.PhysicalSize();
    spans.emplace_back(f.RecordOffset(), f.RecordOffset() + bytes);
  }
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<size_t, size_t>> merged;
  for (const auto& span : spans) {
    if (!merged.empty() && span.first <= merged.back().second + kRunGap)
      merged.back().second = std::max(merged.back().second, span.second);
    else
      merged.push_back(span);
  }
  size_t kept = 0;
  for (const auto& run : merged) kept += run.second - run.first;
  if (merged.empty() || kept * 4 >= size_t(lookup.RecordSize) * 3) return;
  for (const auto& run : merged) lookup.Runs.emplace_back(uint16_t(run.first), uint16_t(run.second - run.first));
  lookup.ImageSize = kept;
}

// The condition's column of target and the other table's column it
// equals; false for any other condition.
bool KeyColumnsOf(const TExpToken* c, const TSourceTable* target, const TExpToken*& mine, const TExpToken*& theirs) {
  if (!c || c->Kind != ExpKind::Binary || c->Code != ExpCode::Equal || !c->Left || !c->Right) return false;
  if (c->Left->Kind != ExpKind::Column || c->Right->Kind != ExpKind::Column) return false;
  mine = c->Left->SourceTable == target ? c->Left : c->Right;
  theirs = mine == c->Left ? c->Right : c->Left;
  return mine->SourceTable == target && theirs->SourceTable && theirs->SourceTable != target;
}

// The data file of cursor's table and the state of its records a read
// now sees; null where that state does not tell the records.
const TDataFile* ReadStateOf(const TDataCursor& cursor, TFilterBuildState& state) {
  if (!cursor.FilterBuildStateNow(state)) return nullptr;
  return &cursor.DataTable()->DataFile().File();
}

// The active filters of cursor as trees kept, for a lookup read through
// them; false where one cannot be compared again.
bool CopyFilters(const TDataCursor& cursor, std::vector<TExpressionTreePtr>* copies) {
  for (size_t i = 0; i < cursor.FilterCount(); ++i) {
    const TFilter* filter = cursor.FilterAt(i);
    if (!filter->Active) continue;
    if (filter->IsCallback || !filter->Expression || !TreeReadsRecordsAlone(filter->Expression)) return false;
    if (copies) copies->emplace_back(CopyExpressionTree(filter->Expression));
  }
  return true;
}

bool SameFilters(const TDataCursor& cursor, const std::vector<TExpressionTreePtr>& kept) {
  size_t next = 0;
  for (size_t i = 0; i < cursor.FilterCount(); ++i) {
    const TFilter* filter = cursor.FilterAt(i);
    if (!filter->Active) continue;
    if (next == kept.size() || filter->IsCallback || !filter->Expression ||
        !SameExpressionTree(filter->Expression, kept[next].get()))
      return false;
    ++next;
  }
  return next == kept.size();
}

// Notes what lookup is about to be read from; it stays unkept where a part
// could not be told again.
void NoteReadFrom(TJoinLookup& lookup, const TDataCursor& target, const TDataCursor& other, const TExpToken* mine,
                  const TExpToken* theirs) {
  auto& from = lookup.From;
  from.Kept = false;
  from.Filters.clear();
  const TDataFile* file = ReadStateOf(target, from.State);
  if (!file || target.RangeActive() || !CopyFilters(target, &from.Filters)) return;
  from.Mine = mine;
  from.Theirs = theirs;
  from.File = file;
  from.OtherLayoutSerial = other.FieldLayoutSerial();
  from.Kept = true;
}

}  // namespace

// ---------------------------------------------------------------------------
// TJoin

TJoin::TJoin(TSourceTable* source, TSourceTable* target, TExpToken* condition, uint8_t joinType)
    : Source(source), JoinType(joinType), Target(target), Condition(condition) {}

TJoin::~TJoin() {
  // A destructor passes no failure on: the cursor frees its filters when
  // it closes at the latest.
  try {
    DropFilter();
  } catch (const std::exception&) {
  }
  ResetLookup();
  FreeExpressionTree(Condition);
}

void TJoin::ResetLookup() {
  if (Target && Lookup && Target->KeyedRows == &Lookup->Current) Target->KeyedRows = nullptr;
  if (Lookup && Lookup->Bytes() <= kSpareLookupBytes) {
    Lookup->Clear();
    SpareLookup = std::move(Lookup);
  }
  Lookup.reset();
  LookupState = 0;
  FilterSteps = 0;
  FilterWork = 0;
  LookupWork = 0;
}

void TJoin::SetAsideLookup() {
  if (!Lookup || !Lookup->From.Kept || Lookup->Bytes() > kSpareLookupBytes) return ResetLookup();
  if (Target && Target->KeyedRows == &Lookup->Current) Target->KeyedRows = nullptr;
  LookupState = 0;
  FilterSteps = 0;
  FilterWork = 0;
  LookupWork = 0;
}

bool TJoin::KeptLookupHolds() {
  if (!Lookup || !Lookup->From.Kept || (ForcedPlan != TPlan::Counted && ForcedPlan != TPlan::Keyed)) return false;
  const auto& from = Lookup->From;
  TDataQuery* query = Source ? Source->Query : nullptr;
  if (!query || query->StatementKind != StatementKind::Select || (JoinType != 1 && JoinType != 2)) return false;
  if (query->IsJoinTargetElsewhere(this, Target)) return false;
  const TExpToken *mine = nullptr, *theirs = nullptr;
  if (!KeyColumnsOf(Condition, Target, mine, theirs) || mine != from.Mine || theirs != from.Theirs) return false;
  if (!Target->Cursor || !theirs->SourceTable->Cursor || Target->RecordBuffer.size() != Lookup->RecordSize)
    return false;
  TDataCursor& cursor = *Target->Cursor;
  if (theirs->SourceTable->Cursor->FieldLayoutSerial() != from.OtherLayoutSerial) return false;
  // As any read of the target would: brought up to date with other
  // writers first, then the file's state compared with the one read.
  return CursorReadView::Run(cursor, [&] {
    TFilterBuildState now;
    const TDataFile* file = ReadStateOf(cursor, now);
    return file && file == from.File && now == from.State && !cursor.RangeActive() &&
           SameFilters(cursor, from.Filters);
  });
}

size_t TJoin::LookupImageSize() const { return Lookup ? Lookup->ImageSize : 0; }

TJoin::TPlan TJoin::ForcedPlan = TJoin::TPlan::Counted;
std::atomic<uint64_t> TJoin::LookupsRead{0};

double TJoin::FilterStepWork(double keys, double rows) const {
  const double candidates = TargetIndexed ? kIndexKeyWork * keys : kScanRowWork * double(TargetVisible);
  return kFilterStepWork + kBitmapWordWork * double(TargetSlots) / 64 + candidates + kFetchRowWork * rows;
}

bool TJoin::KeyedPaysAtOnce() {
  TDataCursor& target = *Target->Cursor;
  SourceRows = std::max<uint64_t>(1, Source->Cursor->GetRecordCount());
  TargetSlots = target.GetPhysicalRecordCount();
  TargetRows = target.GetTableRecordCount();
  TargetVisible = target.GetRecordCount();
  LookupWork = kLookupRowWork * double(TargetVisible);
  FilterWork = 0;
  FilterSteps = 0;
  TargetIndexed = false;
  if (ForcedPlan != TPlan::Counted) return ForcedPlan == TPlan::Keyed;
  // The steps' bitmaps alone may outweigh the read: no keys need counting.
  const double leastStep = kFilterStepWork + kBitmapWordWork * double(TargetSlots) / 64;
  if (double(SourceRows) * leastStep >= LookupWork) return true;
  // The keys of the first source row's value, counted in the index, stand
  // for every row's; the target's own WHERE keeps its share of them.
  double keys = 0, rows = 0;
  if (!target.IsRemote()) {
    TExpressionTreePtr tree(BuildFilterExpression(Condition));
    if (tree && target.OptimizeFilterNode(tree.get(), true, false) == FilterLevel::Index &&
        tree->EstimatedCount >= 0) {
      TargetIndexed = true;
      keys = double(tree->EstimatedCount);
      rows = TargetRows ? keys * double(TargetVisible) / double(TargetRows) : 0;
    }
  }
  return double(SourceRows) * FilterStepWork(keys, rows) >= LookupWork;
}

void TJoin::CountFilterStep() {
  // The rows the step lets through are counted; its keys follow from them
  // by the share the target's WHERE keeps.
  const double rows = double(Target->Cursor->GetRecordCount());
  const double keys = TargetVisible ? rows * double(TargetRows) / double(TargetVisible) : rows;
  FilterWork += FilterStepWork(keys, rows);
  ++FilterSteps;
}

bool TJoin::KeyedPaysFromHere() const {
  if (ForcedPlan != TPlan::Counted) return ForcedPlan == TPlan::KeyedFromSecondRow;
  // Once the steps have cost what the read would, the keys could have cost
  // no more, however many source rows follow (a join under another steps
  // more often than its source's count says).
  if (FilterWork >= LookupWork) return true;
  const double left = SourceRows > FilterSteps ? double(SourceRows - FilterSteps) : 0;
  return left * FilterWork / double(FilterSteps) >= LookupWork;
}

int TJoin::BuildLookup(bool now) {
  TDataQuery* query = Source ? Source->Query : nullptr;
  if (!query || query->StatementKind != StatementKind::Select || (JoinType != 1 && JoinType != 2)) return 0;
  // A table another join filters too would see only this join's rows.
  if (query->IsJoinTargetElsewhere(this, Target)) return 0;
  const TExpToken *mine = nullptr, *theirs = nullptr;
  if (!KeyColumnsOf(Condition, Target, mine, theirs)) return 0;
  TSourceTable* other = theirs->SourceTable;
  if (!Target->Cursor || !other->Cursor || !Source->Cursor) return 0;
  // The target's key field is kept for the scan below (which may bring the
  // table's descriptors up to date); of the other side only the type is
  // wanted, read in place.
  TFieldDescriptor mineField;
  if (!Target->Cursor->GetTableFieldDescriptor(mine->FieldNumber, mineField)) return 0;
  TSpareFieldDescriptor theirSpare;
  const TFieldDescriptor* theirField = other->Cursor->TableFieldDescriptor(theirs->FieldNumber, theirSpare);
  if (!theirField) return 0;
  const TKeyFamily family = FamilyOf(mineField.DataType());
  if (family == TKeyFamily::None || FamilyOf(theirField->DataType()) != family) return 0;

  // The images must fit. At once where the counted work says so;
  // otherwise (2) once the filter steps have shown that it pays.
  TDataCursor& cursor = *Target->Cursor;
  const uint64_t targetRows = cursor.GetRecordCount();
  if (targetRows * cursor.RecordBufferSize() > kMaxLookupBytes) return 0;
  if (!now && !KeyedPaysAtOnce()) return 2;

  std::unique_ptr<TJoinLookup> lookup = SpareLookup ? std::move(SpareLookup) : std::make_unique<TJoinLookup>();
  lookup->Clear();
  NoteReadFrom(*lookup, cursor, *other->Cursor, mine, theirs);
  lookup->Family = family;
  lookup->SourceProbe = ProbeOf(theirs);
  TExpressionTreePtr targetProbe = ProbeOf(mine);
  if (Target->RecordBuffer.empty()) Target->AllocateRecordBuffer();
  lookup->RecordSize = uint16_t(Target->RecordBuffer.size());
  const size_t recordSize = lookup->RecordSize;
  KeepNamedFields(*lookup, *Target, mine->FieldNumber);
  const size_t size = lookup->ImageSize;
  const auto* runs = lookup->Runs.data();
  const size_t runCount = lookup->Runs.size();
  const size_t firstOffset = runCount ? runs[0].first : 0;
  lookup->Entries.reserve(size_t(targetRows));
  // One row in the target's record buffer joins the images; false when the
  // keys cannot take it.
  // A key column stored as the probe reads it (its null flag, then its
  // bytes) is taken from the row in place.
  const bool inPlace = !mineField.IsAutoInc() && targetProbe->DataType == mineField.DataType() &&
                       FieldFitsRecord(mineField, Target->RecordBuffer.size());
  const size_t keyOffset = mineField.RecordOffset(), keySize = mineField.PhysicalSize();
  // The commonest key, a whole number of four bytes, read as KeyOfValue
  // reads it without asking its type for every row.
  const bool integerInPlace = inPlace && mineField.DataType() == DataType::Integer && keySize >= sizeof(int32_t);
  // The images go into room sized for the rows counted.
  TImageRoom& images = lookup->Images;
  images.Reserve(std::max<size_t>(size_t(targetRows) * size, 1));
  // row: the target's record buffer holding the row, or (keys in place)
  // the row's whole image as the scan hands it over.
  auto take = [&](const uint8_t* row) __attribute__((always_inline)) -> bool {
    if (images.Used + size > kMaxLookupBytes) return false;
    TJoinKey key;
    if (integerInPlace) {
      const uint8_t* slot = row + keyOffset;
      if (slot[0] == 0) {
        key.Null = 1;
      } else {
        int32_t value;
        std::memcpy(&value, slot + 1, sizeof value);
        key.Bits = value;
      }
    } else if (inPlace) {
      const uint8_t* slot = row + keyOffset;
      if (!KeyOfValue(mineField.DataType(), slot[0] == 0, slot + 1, keySize, family, key)) return false;
    } else {
      TDataQuery::GetSourceColumnValue(query, nullptr, targetProbe.get());
      if (!KeyOf(*targetProbe, family, key)) return false;
    }
    const uint32_t image = uint32_t(lookup->Entries.size());
    if (images.Used + size > images.Capacity)
      images.Reserve(std::min<size_t>(std::max(images.Used + size, images.Capacity * 2), kMaxLookupBytes));
    uint8_t* to = images.Bytes.get() + images.Used;
    if (runCount <= 1) {
      ShortBytes::Copy(to, row + firstOffset, size);
    } else {
      for (size_t r = 0; r < runCount; ++r) {
        std::memcpy(to, row + runs[r].first, runs[r].second);
        to += runs[r].second;
      }
    }
    images.Used += size;
    lookup->Entries.emplace_back(key, image);
    return true;
  };
  // The rows a walk would show, read from the data file in runs where the
  // cursor can; otherwise (or when another writer came between) walked.
  bool refused = false;
  const size_t rowBytes = std::min<size_t>(recordSize, cursor.RecordBufferSize());
  const bool whole = inPlace && rowBytes == recordSize;
  const bool scanned = cursor.ScanVisibleRecords([&](const uint8_t* row) {
    if (refused) return;
    if (!whole) {
      std::memcpy(Target->RecordBuffer.data(), row, rowBytes);
      row = Target->RecordBuffer.data();
    }
    if (!take(row)) refused = true;
  });
  if (refused) return 0;
  if (!scanned) {
    images.Used = 0;
    lookup->Entries.clear();
    cursor.SetToBegin();
    while (cursor.GetNextRecord(Target->RecordBuffer.data()) == ZEFTAR_NONE)
      if (!take(Target->RecordBuffer.data())) return 0;
  }
  // Image numbers grow with record order: an order by key that keeps
  // theirs keeps it.
  OrderByKey(lookup->Entries, lookup->Rows, lookup->Ranges, lookup->Slots, lookup->Table);
  lookup->Current.Images = images.Bytes.get();
  lookup->Current.ImageSize = size;
  lookup->Current.Runs = runCount ? runs : nullptr;
  lookup->Current.RunCount = runCount;
  lookup->Current.FirstOffset = firstOffset;
  // A field the images leave out reads as NULL, never as what the build
  // left in the buffer.
  if (runCount) std::memset(Target->RecordBuffer.data(), 0, Target->RecordBuffer.size());
  Lookup = std::move(lookup);
  LookupsRead.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

bool TJoin::SelectKeyedRows() {
  TJoinLookup& lookup = *Lookup;
  TDataQuery::GetSourceColumnValue(Source->Query, nullptr, lookup.SourceProbe.get());
  TJoinKey key;
  if (!KeyOf(*lookup.SourceProbe, lookup.Family, key)) return false;
  size_t first = 0, count = 0;
  if (!lookup.Ranges.empty()) {
    auto at = std::lower_bound(lookup.Ranges.begin(), lookup.Ranges.end(), key,
                               [](const TKeyRange& r, const TJoinKey& k) { return r.Key < k; });
    if (at != lookup.Ranges.end() && at->Key == key) {
      first = at->First;
      count = at->Count;
    }
  } else {
    auto range = std::equal_range(lookup.Entries.begin(), lookup.Entries.end(), std::make_pair(key, uint32_t(0)),
                                  [](const auto& a, const auto& b) { return a.first < b.first; });
    first = size_t(range.first - lookup.Entries.begin());
    count = size_t(range.second - range.first);
  }
  lookup.Current.Rows = lookup.Rows.data() + first;
  lookup.Current.Count = count;
  lookup.Current.Next = 0;
  Target->KeyedRows = &lookup.Current;
  return true;
}

void TJoin::AddCondition(uint8_t joinType, TExpToken* condition) {
  if (!condition) return;
  if (JoinType == 0 || !Condition) {
    JoinType = joinType;
    if (Condition) {
      // An untyped join carries no condition; keep nothing behind.
      Condition = NewAndNode(Condition, condition);
    } else {
      Condition = condition;
      condition->Parent = nullptr;
    }
    return;
  }
  // Conditions reach a join only from JOIN ... ON and from the AND chains of
  // WHERE (an OR over two tables goes to the multi-table condition), so
  // they combine with AND.
  Condition = NewAndNode(Condition, condition);
}

void TJoin::ReverseComparisons() {
  if (JoinType != 0) MirrorComparisons(Condition);
}

void TJoin::DropFilter() {
  if (!Filter) return;
  TFilter* filter = Filter;
  Filter = nullptr;
  if (Target && Target->Cursor && Target->Cursor->IsOpen()) Target->Cursor->DropFilter(filter);
}

void TJoin::ApplyFilter() {
  TExpressionTreePtr tree(BuildFilterExpression(Condition));
  if (!tree) return;
  TDataCursor& cursor = *Target->Cursor;
  if (Filter) {
    cursor.ReplaceFilterExpression(Filter, tree.release());
    return;
  }
  TFilter* filter = cursor.AddFilter(nullptr, nullptr, tree.get(), true, nullptr, true, false, false, false, false);
  tree.release();
  Filter = filter;
  cursor.ActivateFilter(filter);
}

TExpToken* TJoin::BuildFilterExpression(const TExpToken* node) {
  if (!node) return nullptr;
  TDataQuery* query = Source->Query;
  const uint16_t language = query->LanguageId;
  const uint16_t sort = query->SortId;
  auto optimize = [&](const TExpToken* n) {
    TExpToken* made = OptimizeExpression(n, query, &TDataQuery::GetSourceColumnValue, language, sort, false, false);
    // Rebuilt for every row of the source: its parameters hold their
    // values for this run, and an index range may use them.
    FreezeParameters(made);
    return made;
  };
  auto constant = [&](const TExpToken* reference, const TExpToken* operand) {
    return EvaluateConstantOperand(reference, operand, query, sort, language, &TDataQuery::GetSourceColumnValue);
  };
  if (node->Kind == ExpKind::Unary) {
    TExpressionTreePtr copy(CopyNode(node));
    copy->Left = BuildFilterExpression(node->Left);
    if (copy->Left) copy->Left->Parent = copy.get();
    return copy.release();
  }
  if (node->Kind == ExpKind::Binary && !IsComparison(node)) {
    TExpressionTreePtr copy(CopyNode(node));
    copy->Left = BuildFilterExpression(node->Left);
    if (copy->Left) copy->Left->Parent = copy.get();
    copy->Right = BuildFilterExpression(node->Right);
    if (copy->Right) copy->Right->Parent = copy.get();
    return copy.release();
  }
  if (!IsComparison(node)) return optimize(node);

  const bool leftHas = ContainsColumnReference(node->Left);
  const bool rightHas = ContainsColumnReference(node->Right);
  if (leftHas && rightHas) {
    TExpToken* l = FindColumnToken(node->Left);
    TExpToken* r = FindColumnToken(node->Right);
    if (l->SourceTable == r->SourceTable) {
      if (l->SourceTable == Target) return optimize(node);
      TExpressionTreePtr copy(CopyNode(node));
      copy->Left = constant(node->Left, node->Left);
      copy->Left->Parent = copy.get();
      copy->Right = constant(node->Left, node->Right);
      copy->Right->Parent = copy.get();
      return copy.release();
    }
    // Columns of two tables: the target's side becomes the left operand,
    // the other side its value for the current row.
    TExpressionTreePtr copy(CopyNode(node));
    copy->Left = BuildFilterExpression(node->Right);
    copy->Left->Parent = copy.get();
    copy->Right = constant(node->Right, node->Left);
    copy->Right->Parent = copy.get();
    MirrorComparisonOperator(copy.get());
    if ((node->Code == ExpCode::Equal || node->Code == ExpCode::NotEqual) && node->Left->IsCaseFunctionOfColumn() &&
        node->Right->IsCaseFunctionOfColumn() && node->Left->Code == node->Right->Code) {
      copy->Kind = ExpKind::PartialCompare;
      copy->CompareLength = 0;
      copy->CaseInsensitive = 1;
    }
    return copy.release();
  }
  if (!leftHas && !rightHas) {
    // Nothing of any table: a constant comparison, worked out once.
    TExpressionTreePtr copy(CopyNode(node));
    copy->Left = constant(node->Left, node->Left);
    copy->Left->Parent = copy.get();
    copy->Right = constant(node->Left, node->Right);
    copy->Right->Parent = copy.get();
    return copy.release();
  }
  // One side with columns: that side is looked at first.
  const TExpToken* columnSide = leftHas ? node->Left : node->Right;
  const TExpToken* otherSide = leftHas ? node->Right : node->Left;
  const TExpToken* column = FindColumnToken(const_cast<TExpToken*>(columnSide));
  if (column->SourceTable == Target) {
    if (leftHas) return optimize(node);
    // Optimise the comparison turned round, without touching the stored
    // condition.
    TExpressionTreePtr turned(CopyNode(node));
    turned->Left = const_cast<TExpToken*>(columnSide);
    turned->Right = const_cast<TExpToken*>(otherSide);
    MirrorComparisonOperator(turned.get());
    TExpToken* result = optimize(turned.get());
    turned->Left = turned->Right = nullptr;
    return result;
  }
  TExpressionTreePtr copy(CopyNode(node));
  copy->Left = constant(columnSide, columnSide);
  copy->Left->Parent = copy.get();
  copy->Right = constant(columnSide, otherSide);
  copy->Right->Parent = copy.get();
  if (!leftHas) MirrorComparisonOperator(copy.get());
  return copy.release();
}

bool TJoin::Step() {
  if (JoinType != 0) {
    // States: 0 undecided, 1 keyed, 2 filtered, 3 filtered until the
    // filter has cost what reading the target would.
    auto build = [this](bool now) {
      int made = 0;
      try {
        made = BuildLookup(now);
      } catch (...) {
        Lookup.reset();
        throw;
      }
      if (made != 1) Lookup.reset();
      LookupState = made == 1 ? 1 : made == 2 ? 3 : 2;
    };
    if (LookupState == 0) {
      if (KeptLookupHolds()) {
        // Read by an earlier run from the same rows under the same filters.
        if (Lookup->Current.RunCount) std::memset(Target->RecordBuffer.data(), 0, Target->RecordBuffer.size());
        LookupState = 1;
      } else {
        if (Lookup) ResetLookup();
        build(false);
      }
    }
    if (LookupState == 3 && FilterSteps > 0 && KeyedPaysFromHere()) {
      // The target is read under its WHERE filters alone.
      DropFilter();
      build(true);
      if (LookupState == 3) LookupState = 2;
    }
    if (LookupState == 1 && !SelectKeyedRows()) {
      // A value the keys cannot stand for: the filter takes over for good.
      ResetLookup();
      LookupState = 2;
    }
    if (LookupState == 2 || LookupState == 3) ApplyFilter();
    if (LookupState == 3) CountFilterStep();
  }
  bool found = Target->JoinFirst(JoinType);
  if (!found && JoinType == 2) found = true;
  return found;
}

// ---------------------------------------------------------------------------
// TSourceTable: the graph

void TSourceTable::AddJoin(uint8_t joinType, TExpToken* condition, TSourceTable* target) {
  for (auto& join : Joins)
    if (join->Target == target && (join->JoinType == joinType || join->JoinType == 0)) {
      join->AddCondition(joinType, condition);
      return;
    }
  TExpressionTreePtr owned(condition);
  if (condition) condition->Parent = nullptr;
  Joins.push_back(std::make_unique<TJoin>(this, target, condition, joinType));
  owned.release();
}

bool TSourceTable::HasJoin(uint8_t joinType, const TSourceTable* target) const {
  return FindJoin(joinType, target) != nullptr;
}

TJoin* TSourceTable::FindJoin(uint8_t joinType, const TSourceTable* target) const {
  for (auto& join : Joins)
    if (join->JoinType == joinType && join->Target == target) return join.get();
  return nullptr;
}

void TSourceTable::SetJoinLevels() {
  // No level lies deeper than the number of tables: deeper, the joins would
  // run in a circle.
  if (Query && JoinLevel > Query->SourceTables.size() + 1) return;
  for (auto& join : Joins) {
    if (join->JoinType == 0 || join->Target == this) continue;
    join->Target->JoinLevel = uint16_t(JoinLevel + 1);
    join->Target->SetJoinLevels();
  }
}

void TSourceTable::CheckJoinConditions() {
  for (auto& join : Joins)
    if (join->JoinType != 0) Query->CheckJoinCondition(join->Condition);
}

// ---------------------------------------------------------------------------
// TSourceTable: navigation

void TSourceTable::ReadFirst() {
  if (KeyedRows) {
    KeyedRows->Next = 0;
    ReadNext();
    return;
  }
  Cursor->SetToBegin();
  ReadNext();
}

void TSourceTable::ReadNext() {
  if (RecordBuffer.empty()) AllocateRecordBuffer();
  if (KeyedRows) {
    // Past the last row the buffer reads as NULLs, as after the cursor's end.
    TKeyedRows& keyed = *KeyedRows;
    if (const size_t next = keyed.Next; next < keyed.Count) {
      const size_t size = keyed.ImageSize ? keyed.ImageSize : RecordBuffer.size();
      const uint8_t* images = keyed.Images;
      const uint32_t* rows = keyed.Rows;
      // The rows of one key lie in record order, far apart among the
      // others: the one a few steps on is asked for now, so that it has
      // come from memory by the time it is copied.
      if (const size_t ahead = next + kKeyedRowsAhead; ahead < keyed.Count) {
        const uint8_t* image = images + size_t(rows[ahead]) * size;
        __builtin_prefetch(image);
        __builtin_prefetch(image + size - 1);
      }
      keyed.Next = next + 1;
      const uint8_t* image = images + size_t(rows[next]) * size;
      uint8_t* record = RecordBuffer.data();
      if (keyed.RunCount <= 1) ShortBytes::Copy(record + keyed.FirstOffset, image, size);
      else ScatterImageRuns(record, image, keyed.Runs, keyed.RunCount);
      AtEnd = 0;
    } else {
      std::memset(RecordBuffer.data(), 0, RecordBuffer.size());
      AtEnd = 1;
    }
    return;
  }
  AtEnd = Cursor->GetNextRecord(RecordBuffer.data()) == ZEFTAR_EOF ? 1 : 0;
}

namespace {

// Steps every join of table in order; false at the first that finds nothing.
bool StepAllJoins(TSourceTable& table) {
  for (auto& join : table.Joins)
    if (!join->Step()) return false;
  return true;
}

// Advances table until all its joins find rows or it runs out.
bool SettleJoins(TSourceTable& table) {
  while (!table.AtEnd) {
    if (StepAllJoins(table)) return true;
    table.ReadNext();
  }
  return false;
}

// A table past its end: the tables below it are positioned too (past their
// end, or on their own outer rows).
void StepAfterEnd(TSourceTable& table) {
  for (auto& join : table.Joins) join->Step();
}

}  // namespace

bool TSourceTable::JoinFirst(uint8_t joinType) {
  ReadFirst();
  if (AtEnd) {
    if (joinType == 2) StepAfterEnd(*this);
    return false;
  }
  if (Joins.empty()) return true;
  return SettleJoins(*this);
}

bool TSourceTable::JoinNext() {
  if (Joins.empty()) {
    ReadNext();
    return !AtEnd;
  }
  if (JoinNextChild(int(Joins.size()) - 1)) return true;
  ReadNext();
  return SettleJoins(*this);
}

bool TSourceTable::JoinNextChild(int index) {
  if (index < 0) return false;
  TJoin& join = *Joins[size_t(index)];
  // An outer row past the target's end has no next row of its own.
  if (!join.Target->AtEnd && join.Target->JoinNext()) return true;
  if (!JoinNextChild(index - 1)) return false;
  // The row of this table has not changed: the join's filter stays.
  bool found = join.Target->JoinFirst(join.JoinType);
  if (!found && join.JoinType == 2) found = true;
  return found;
}

bool TSourceTable::JoinNextTop() {
  ReadNext();
  if (AtEnd) {
    StepAfterEnd(*this);
    return false;
  }
  if (Joins.empty()) return true;
  return SettleJoins(*this);
}
