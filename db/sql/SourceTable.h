#pragma once
// The table references of a parsed query and the joins between them.
//
// A TSourceTable is one table named in FROM, JOIN, INSERT INTO, UPDATE or
// DELETE (or by LASTAUTOINC() / IDENT_CURRENT()). The parser fills its names;
// preparation opens its directory and cursor; the join graph hangs TJoin
// objects from it. A TJoinExpression is one JOIN ... ON clause as written,
// which preparation turns into TJoin edges.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/base/RecycledBlocks.h"

class TDataCursor;
class TDataDirectory;
class TFilter;
class TDataQuery;
class TExpToken;

class TSourceTable;
class TJoinLookup;

// The target rows a keyed join found for the source's current row: record
// images of the target in record order, read in place of the cursor.
struct TKeyedRows {
  const uint8_t* Images = nullptr;  // ImageSize bytes each
  const uint32_t* Rows = nullptr;   // image numbers
  size_t Count = 0;
  size_t Next = 0;
  size_t ImageSize = 0;  // 0: the record buffer's size
  // The runs of record bytes an image holds, one after the other, as
  // (record offset, length); none when it holds the whole record.
  const std::pair<uint16_t, uint16_t>* Runs = nullptr;
  size_t RunCount = 0;
  size_t FirstOffset = 0;  // the record offset of the first run (0: whole)
};

// One edge of the join graph: from Source to Target under Condition.
class TJoin {
 public:
  TJoin(TSourceTable* source, TSourceTable* target, TExpToken* condition, uint8_t joinType);
  ~TJoin();
  TJoin(const TJoin&) = delete;
  TJoin& operator=(const TJoin&) = delete;

  TSourceTable* Source = nullptr;
  uint8_t JoinType = 0;  // 0 not yet typed, 1 inner, 2 left outer, 3 right outer
  TSourceTable* Target = nullptr;
  TExpToken* Condition = nullptr;  // owned: the conditions ANDed together
  TFilter* Filter = nullptr;       // filter installed on the target's cursor; null none
  // A SELECT's join on one equality between a column of the target and a
  // column of another table, stepped for many source rows, reads the
  // target once and then finds the rows of each source row by their key
  // (the rows and their order those of the filter).
  std::unique_ptr<TJoinLookup> Lookup;
  // The last run's lookup, emptied, its memory kept for the next run.
  std::unique_ptr<TJoinLookup> SpareLookup;
  uint8_t LookupState = 0;  // 0 not decided in this run, 1 keyed, 2 filtered, 3 filtered for now
  // Filtered for now: the work the filter steps of this run have cost so
  // far, counted from the target's slots, index keys and rows (see
  // FilterStepWork), against the work of reading the target once.
  uint64_t FilterSteps = 0;
  double FilterWork = 0, LookupWork = 0;
  uint64_t SourceRows = 0;     // the source rows the run is expected to step
  uint64_t TargetSlots = 0;    // the target's slots: the size of its bitmaps
  uint64_t TargetRows = 0;     // the target's records
  uint64_t TargetVisible = 0;  // of them, those its own WHERE filters let through
  bool TargetIndexed = false;  // the filter finds its rows through an index
  // The plan a run takes: decided by the counted work, or (tests) one of
  // the others forced, to compare their rows.
  enum class TPlan : uint8_t { Counted, Keyed, Filtered, KeyedFromSecondRow };
  static TPlan ForcedPlan;
  // The lookups read from their targets so far (tests: a run that kept its
  // lookup reads none).
  static std::atomic<uint64_t> LookupsRead;

  // ANDs condition into the join's own (an untyped join takes the type and
  // the condition as they are). Takes ownership of condition.
  void AddCondition(uint8_t joinType, TExpToken* condition);
  // Every comparison of the condition mirrored (operands exchanged), for a
  // join that now runs the other way.
  void ReverseComparisons();
  // Installs or refreshes the filter that admits only the target rows that
  // match the source's current row.
  void ApplyFilter();
  // The condition as the target's filter evaluates it: every operand that
  // does not belong to the target replaced by its value for the current
  // rows. The caller owns the tree.
  TExpToken* BuildFilterExpression(const TExpToken* node);
  void DropFilter();
  // Forgets the key lookup of the last run (the tables may have changed).
  void ResetLookup();
  // Between runs: the key lookup of the last run kept for the next, which
  // takes it only when it still stands for the target (KeptLookupHolds);
  // otherwise forgotten as ResetLookup forgets it.
  void SetAsideLookup();
  // The bytes the key lookup of this run keeps of each target row (0
  // without one).
  size_t LookupImageSize() const;
  // Applies the filter and positions the target on its first matching row
  // (a left outer join always finds one, past the end when none matches).
  bool Step();

 private:
  // 1 when the lookup was built; 2 when the join qualifies but the counted
  // work says filter for now (built later, or with now at once); 0 when it
  // stays filtered.
  int BuildLookup(bool now);
  // Whether the lookup kept from an earlier run was read from the target as
  // it stands now: the same records (the data file's serials and change
  // counter), field layouts, filters of the target's WHERE (their values
  // bound for this run) and condition columns.
  bool KeptLookupHolds();
  // Whether reading the target once costs less than filtering it for every
  // source row, by the counts the tables and the index give; sets the
  // counts the later steps weigh.
  bool KeyedPaysAtOnce();
  // The counted work of one filter step that walks keys index keys (with
  // an index) and lets rows rows through.
  double FilterStepWork(double keys, double rows) const;
  // After a filter step: its work counted; true when the keys pay from here on.
  void CountFilterStep();
  bool KeyedPaysFromHere() const;
  // Points the target at the rows of the source's current key; false for a
  // value the keys cannot stand for.
  bool SelectKeyedRows();
};

class TSourceTable {
 public:
  // Made and freed with every statement prepared: its block waits on a
  // shelf of the thread for the next statement's (RecycledBlocks.h).
  static void* operator new(size_t size) { return TRecycledBlocks<TSourceTable>::Take(size); }
  static void operator delete(void* block, size_t size) noexcept { TRecycledBlocks<TSourceTable>::Give(block, size); }
  explicit TSourceTable(TDataQuery* query);
  // Frees the joins first (each drops its filter from its target's cursor),
  // then the record buffer, closes and frees the cursor and releases the
  // directory.
  ~TSourceTable();
  TSourceTable(const TSourceTable&) = delete;
  TSourceTable& operator=(const TSourceTable&) = delete;

  TDataQuery* Query = nullptr;
  TDataDirectory* Directory = nullptr;  // opened by OpenCursor; released with the table
  std::unique_ptr<TDataCursor> Cursor;  // opened by OpenCursor; the parser never opens it
  uint8_t InMemory = 0;        // MEMORY was written before the table name
  uint16_t JoinLevel = 0;
  std::string DatabaseName;    // the directory part ("Memory" for in-memory tables)
  std::string TableName;       // without path and without ".DAT"
  std::string CorrelationName; // the name clauses use; the table name by default
  uint16_t RecordSize = 0;
  std::vector<uint8_t> RecordBuffer;
  std::vector<std::unique_ptr<TJoin>> Joins;
  uint8_t AtEnd = 0;
  bool AllFieldsNamed = false;  // see NoteFieldNamed
  // Set while the join leading here serves this table's rows by key.
  TKeyedRows* KeyedRows = nullptr;
  // The fields the statement names by field number (set by the name
  // lookup), a bit each for the first 64, or all of them ("*", or a field
  // past the 64th): the only fields a row kept for later must hold.
  uint64_t NamedFieldBits = 0;
  void NoteFieldNamed(uint16_t fieldNumber) {
    if (fieldNumber == 0) return;
    if (fieldNumber <= 64) NamedFieldBits |= uint64_t(1) << (fieldNumber - 1);
    else AllFieldsNamed = true;
  }
  bool FieldNamed(uint16_t fieldNumber) const {
    if (AllFieldsNamed) return true;
    return fieldNumber != 0 && fieldNumber <= 64 && ((NamedFieldBits >> (fieldNumber - 1)) & 1) != 0;
  }

  // ---- The join graph and its navigation ----------------------------------
  // A join of that type or an untyped one to target takes the condition;
  // otherwise a new join is appended. Takes ownership of condition.
  void AddJoin(uint8_t joinType, TExpToken* condition, TSourceTable* target);
  bool HasJoin(uint8_t joinType, const TSourceTable* target) const;
  TJoin* FindJoin(uint8_t joinType, const TSourceTable* target) const;
  // Typed join targets one level below this table, recursively.
  void SetJoinLevels();
  void CheckJoinConditions();
  void ReadFirst();
  void ReadNext();
  // Row combinations of the subtree rooted here; joinType is that of the
  // join leading here (0 for the driving table).
  bool JoinFirst(uint8_t joinType);
  bool JoinNext();
  bool JoinNextChild(int index);
  bool JoinNextTop();

  // Splits a table reference ("dir\table.DAT", "table", ...) into
  // DatabaseName and TableName; a plain name lies in the statement's
  // directory. Gives the correlation name its default. Nothing changes once
  // the cursor is open.
  void SetTableName(const std::string& name);
  void SetCorrelationName(const std::string& name);
  // Opens the table's directory (the in-memory one, a database of a
  // server-side session, or the folder DatabaseName names) and a read-only
  // (unless requestLive) record-order cursor on the table. The password
  // callback serves the open only.
  void OpenCursor(const std::function<bool(TDataCursor&)>& passwordCallback, bool requestLive);
  // The 1-based position of a column (case-insensitive); 0 when none.
  uint16_t GetFieldPosition(std::string_view name) const;
  void GetFirstField(uint16_t& number, std::string& name) const;
  void FreeJoins();
  // A buffer of the cursor's record buffer size.
  void AllocateRecordBuffer();
  uint8_t* GetRecordBuffer() { return RecordBuffer.empty() ? nullptr : RecordBuffer.data(); }
  void FreeRecordBuffer();

 private:
  bool CursorIsOpen() const;
};

// One JOIN ... ON clause as written.
class TJoinExpression {
 public:
  TJoinExpression(TDataQuery* query, TSourceTable* source, TExpToken* condition, uint8_t joinType);
  ~TJoinExpression();
  TJoinExpression(const TJoinExpression&) = delete;
  TJoinExpression& operator=(const TJoinExpression&) = delete;

  TDataQuery* Query = nullptr;
  uint8_t JoinType = 0;            // 1 [INNER] JOIN, 2 LEFT [OUTER] JOIN, 3 RIGHT [OUTER] JOIN
  TSourceTable* Source = nullptr;  // the joined table
  // The ON condition, owned until preparation hands it to the join graph
  // (which then sets this to null): a query that is only parsed, or whose
  // parse failed, still gives its trees back.
  TExpToken* Condition = nullptr;
};
