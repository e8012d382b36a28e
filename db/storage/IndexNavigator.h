#pragma once
// Where a cursor stands in its current index, and how it gets there: the
// descent from the root to a key (exact or nearest), steps to the next or
// prior entry across leaf pages, the same within a key range and a filter,
// going to the n-th key through the key counts of the branch entries, key
// ranges kept as key positions, and Find by whole or partial keys.
//
// The cursor keeps a private copy of the leaf page that holds its entry, so
// it can step along the leaf without holding a page of the cache. Key
// positions are 1-based ranks among all keys of the index; the range keeps
// the ranks of its first and last key, so that record counts and positions
// within the range are differences.
//
// BOF and EOF are cracks: the cursor rests on the first (last) entry and
// stands before (after) it. A forward step from BOF lands on the entry it
// rests on; a step past the end sets EOF and stays on the last entry.
//
// A page read may report that another process changed the table (without
// strict change detection); the host has then resynchronised, and searches,
// descents and skips start again from the root, at most
// TStorageCursor::MaxRestarts times before ZEFTAR_LOCKTIMEOUT. A skip works on
// a copy of the position, so the host's resynchronisation sees, and returns
// to, where the cursor stood before the skip began.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "db/base/RecycledBlocks.h"
#include "db/storage/IndexFormat.h"
#include "db/storage/TableFileOwner.h"

class TIndexPosition;
class TPage;
class TRecordsBitmap;

// What the owning cursor supplies from the layers above storage.
class TIndexNavigatorHost {
 public:
  virtual ~TIndexNavigatorHost() = default;
  // With a filter: whether the record passes every active filter.
  virtual bool RecordInFilter(uint32_t record) = 0;
  // With a filter: the bitmap whose set bits are exactly the records
  // RecordInFilter lets through, so that a walk can test the entries of a
  // leaf against it in place; null to ask RecordInFilter record by record.
  virtual const TRecordsBitmap* FilterBitmap() { return nullptr; }
  // With a filter: how many records pass.
  virtual int32_t FilteredCount() = 0;
  // The range moved: rebuild the filter's records when the cursor is filtered.
  virtual void UpdateFilter() = 0;
  // A record was inserted or changed, or deleted: bring the filter's records
  // and count up to date.
  virtual void UpdateFilterForRecord(uint32_t record, const uint8_t* buffer) = 0;
  virtual void RemoveRecordFromFilter(uint32_t record) = 0;
  // The record buffer of the cursor's current record; null when there is none.
  virtual const uint8_t* CurrentRecord() = 0;
};

class TIndexNavigator {
 public:
  // Made and freed with every cursor's open and close (RecycledBlocks.h).
  static void* operator new(size_t size) { return TRecycledBlocks<TIndexNavigator>::Take(size); }
  static void operator delete(void* block, size_t size) noexcept {
    TRecycledBlocks<TIndexNavigator>::Give(block, size);
  }
  TIndexNavigator(TIndexPosition& position, TIndexNavigatorHost& host);
  ~TIndexNavigator();

  TIndexPosition& Position() const { return position_; }

  // --- Position state ---
  bool Bof() const { return bof_; }
  bool Eof() const { return eof_; }
  void SetBof(bool v) { bof_ = v; }
  void SetEof(bool v) { eof_ = v; }
  // The current entry's rank. An exact lookup leaves it uncounted (most
  // callers never ask), and the first question counts it then, with a
  // descent by the entry's key: see CountPosition.
  int32_t KeyPosition() const;
  // Whether KeyPosition or GetRecordPosition would have to read pages to
  // count the rank first.
  bool PositionPending() const { return !current_.counted; }
  // Counts the current entry's rank now when a lookup left it uncounted: its
  // place among the index's keys as they are at this moment. Restarts itself
  // when a page read reports a change.
  void CountPosition();
  int CurrentEntryNumber() const { return current_.entry; }
  // The slot of the current entry; null when there is none.
  const uint8_t* GetCurrentEntry() const;
  // The current entry's record; 0 when there is none.
  uint32_t GetCurrentRecordNumber() const;
  // No current record: BOF and EOF set.
  void ClearPosition();
  // From the current entry on, in that direction, how many entries (at least
  // 1, at most maximum) name consecutive records: the data file reads them
  // in one go.
  uint32_t CountContiguousRecords(uint32_t maximum, bool forward) const;
  // The slots from the current record to the last one of the following
  // entries on this leaf whose records ascend (descend, backwards) with
  // gaps of at most the read-ahead gap; at most maximum. Forward, the
  // entries of up to nextLeaves following leaves count too, read as
  // UpcomingRecords reads them.
  uint32_t CountNearRecords(uint32_t maximum, bool forward, uint32_t nextLeaves = 0) const;
  // Process-wide switch (on by default): a forward count goes on from where
  // the last one stopped when the walk still stands among the entries it
  // counted (tests compare both ways).
  static void SetResumeNearCounts(bool on);
  // The records of the entries after the current one, in that direction,
  // that a walk visits next (inside the range, let through by the filter):
  // at most maximum, into records; their count. Backward, and with
  // nextLeaves 0, only those of this leaf (no page read). Forward, where this
  // leaf's entries run out, up to nextLeaves following leaves are read too
  // (under the read view the caller holds) and kept as copies: the walk
  // steps onto them without reading them again (LoadLeaf), as it steps
  // through the copy of its current leaf. The copies go at any other move
  // (a descent, a record changed through the cursor) and when the index
  // file's change counter moved.
  uint32_t UpcomingRecords(uint32_t maximum, bool forward, uint32_t* records, uint32_t nextLeaves = 0) const;
  // Drops the copies of leaves UpcomingRecords read ahead.
  void DropLeavesAhead() const;
  // The same records forward, at most maximum, with the position moved
  // onto the entry of the last of them, as that many forward steps would
  // leave it: a walk that takes the records of a leaf at once. Reads no
  // page.
  uint32_t TakeUpcomingRecords(uint32_t maximum, uint32_t* records);
  bool HasEntry() const;

  // --- Filter (set by the cursor when a filter restricts it) ---
  bool Filtered() const { return filtered_; }
  void SetFiltered(bool v) { filtered_ = v; }

  // --- Counts ---
  // Keys of the index (the table's active records for an ordinary index).
  uint32_t GetTableRecordCount() const;
  // Records the cursor sees: filtered count, or the keys within the range.
  int32_t GetRecordCount() const;
  // 1-based position of the current record within the range; 0 for none.
  int32_t GetRecordPosition() const;

  // --- Navigation ---
  void GotoFirstEntry();
  void GotoLastEntry();
  // Moves by count entries within range and filter; false when an end was
  // passed (BOF or EOF set, the cursor on the first or last entry).
  // Restarts itself when a page read reports a change.
  bool SkipEntries(int32_t count);
  // SkipEntries (1) from an entry (no crack) where the next acceptable
  // entry lies on the current leaf: the step made, from and to the records
  // of the entries it left and reached, and true; false, with nothing
  // changed, where the step needs SkipEntries (another page, a crack, an
  // end of the range).
  bool StepForwardOnLeaf(uint32_t& from, uint32_t& to);
  bool NextIndexEntry();
  bool PriorIndexEntry();
  bool NextIndexEntryInRange();
  bool PriorIndexEntryInRange();
  // Sets in bitmap the record of the current entry and of every entry after
  // it up to the range's end: the bits, the leaves read and Restarted()
  // afterwards are those of setting the current record's bit and stepping
  // by NextIndexEntryInRange until it fails, but a leaf's entries are
  // looked at in one loop instead of a step each. The position is left
  // where that last step leaves it.
  void MarkRecordsToRangeEnd(TRecordsBitmap& bitmap);
  bool NextFilteredEntry();
  bool PriorFilteredEntry();
  bool NextFilteredEntryInRange();
  bool PriorFilteredEntryInRange();
  // True when the last step or descent read a page after another process
  // changed the table.
  bool Restarted() const { return restarted_; }

  // --- Searches ---
  // True when the key is in the index (and in range and filter); positions
  // on it, or (nearest) on the next key, or at EOF on the last one. With
  // keepCrack a cursor that stood at BOF (EOF) stands at BOF (EOF) again,
  // before the first (after the last) record.
  bool SearchKey(const uint8_t* key, bool nearest, bool keepCrack);
  // The n-th record of the cursor, counted from 1 within the range.
  void GotoKeyPosition(int32_t n);
  // Finds the current record again after the index, range or filter changed.
  void ResyncPosition();
  // keyGiven: source is a key, else a record buffer. fieldCount leading key
  // fields must match, and partialLength leading characters of the next one.
  bool Find(bool keyGiven, const uint8_t* source, int32_t fieldCount, bool nearest, uint8_t partialLength);

  // --- Ranges ---
  // A null source leaves that end of the range open.
  void SetRange(bool keyGiven, const uint8_t* startSource, int32_t startFieldCount, const uint8_t* endSource,
                int32_t endFieldCount);
  // Only the bound keys and the active flag of SetRange: the owner brings
  // bounds, filter and position up to date itself.
  void SetRangeKeys(bool keyGiven, const uint8_t* startSource, int32_t startFieldCount, const uint8_t* endSource,
                    int32_t endFieldCount);
  void ResetRange();
  void SetRangeStartKey(const uint8_t* key);
  void SetRangeEndKey(const uint8_t* key);
  void ActivateRange();
  void ClearRange();
  bool RangeActive() const { return rangeActive_; }
  // A bound not set since the range was cleared is open: every byte 0x00
  // (the start), 0xFF (the end).
  const uint8_t* RangeStartKey() const;
  const uint8_t* RangeEndKey() const;
  int32_t RangeFirst() const { return rangeFirst_; }
  int32_t RangeLast() const { return rangeLast_; }
  void CalcRangeBounds();
  // Switches the bound computation off while a batch of changes runs.
  void SetRangeBoundsEnabled(bool v) { boundsEnabled_ = v; }
  void UpdateRangeAndFilter();
  // After a record of the table was inserted or changed, or deleted.
  void UpdateAfterRecordChange(uint32_t record, const uint8_t* buffer);
  void UpdateAfterRecordDelete(uint32_t record);

  // --- Partial keys ---
  // Fill the bytes of key after length with the lowest (highest) values in
  // byte order: presence bytes and numbers 0 (0xFF), text the terminator (the
  // language's highest character).
  void PadKeyLow(uint8_t* key, int length) const;
  void PadKeyHigh(uint8_t* key, int length) const;

 private:
  // An entry of a leaf, with the private copy of its page. The page object
  // is made when the spot first takes a leaf: most cursors look a key up
  // and close, and a spot's page moves to another spot as it is taken.
  struct TSpot {
    std::unique_ptr<TPage> page;
    int entry = 0;
    int32_t keyPosition = 0;
    // False after an exact lookup, which does not sum the key counts of the
    // branches it passes: keyPosition means nothing until counted (steps
    // keep it uncounted).
    bool counted = true;
  };

  bool RecordOrder() const;
  bool Valid(const TSpot& s) const;
  const uint8_t* KeyAt(const TSpot& s) const;
  uint32_t RecordAt(const TSpot& s) const;
  bool AboveEnd(const TSpot& s) const;
  bool BelowStart(const TSpot& s) const;
  bool InFilter(const TSpot& s) const;
  bool Acceptable(const TSpot& s) const;
  // Takes a copy of page n into s (the leaf read ahead, when it is that
  // one); false (restarted_ set) when the table changed.
  bool LoadLeaf(TSpot& s, uint32_t pageNumber);
  // Drops the leaves read ahead when the index or its file's change counter
  // moved since.
  void CheckLeavesAhead() const;
  // The leaf `ahead` places past the current one, page pageNumber: the copy
  // kept, or read and kept now; null where there is none to read (the end,
  // a page read that asks for a restart).
  const TPage* LeafAhead(uint32_t ahead, uint32_t pageNumber) const;
  // One attempt of SkipEntries; false with restarted_ set leaves the
  // position as it was.
  bool SkipPass(int32_t count);
  // A step of one entry that stays on the current leaf: no page is read,
  // so nothing can resynchronise the host, and current_ moves in place.
  // False (nothing changed) where the step needs the general pass: another
  // page, an end of the range, a crack at the far end.
  bool StepOnLeaf(bool forward);
  // Counts one restart of an operation; raises past the bound.
  void CountRestart(int& restarts) const;
  bool StepNext(TSpot& s);
  bool StepPrior(TSpot& s);
  // Walks from s (included) to the nearest acceptable entry.
  bool WalkForward(TSpot& s);
  bool WalkBackward(TSpot& s);
  // The filter's bitmap when a walk may test leaf entries against it
  // alone (a filter and no range); null otherwise.
  const TRecordsBitmap* WalkBitmap() const;
  // WalkForward / WalkBackward through the bitmap, a leaf at a time.
  bool WalkBitmap(TSpot& s, const TRecordsBitmap& bitmap, bool forward);
  // The spot's page object, made on first use.
  TPage& PageOf(TSpot& s);
  void Copy(TSpot& to, const TSpot& from);
  void Take(TSpot& s);
  // Descents; false when a page read asked for a restart.
  // Lookup: Search for an exact key outside a range, without counting the
  // rank (the spot is left uncounted).
  enum class TDescent { First, Last, LowerBound, UpperBound, Search, Lookup, Rank };
  bool Descend(TSpot& s, TDescent how, const uint8_t* key, bool nearest, bool& found, int32_t rank = 0);
  bool FirstAcceptable(TSpot& s);
  bool LastAcceptable(TSpot& s);
  // The key length a partial search or bound compares: leading fields and
  // characters.
  int PartialLength(int32_t fieldCount, uint8_t partialLength) const;
  void BuildBound(bool keyGiven, const uint8_t* source, int32_t fieldCount, bool upper, uint8_t* bound);

  TIndexPosition& position_;
  TIndexNavigatorHost& host_;
  TSpot current_;
  TSpot scratch_;
  // The position a skip moves until the skip is complete.
  TSpot walk_;
  // Where CountPosition's descent lands.
  TSpot count_;
  bool bof_ = true;
  bool eof_ = true;
  bool restarted_ = false;
  bool filtered_ = false;

  bool rangeActive_ = false;
  // Sized for the longest key, a non-unique index with 522 bytes of fields.
  // A bound's bytes are written only when it is set, or when the range is
  // activated with that end open: a cursor is made for every statement, and
  // most never set a range. Read only while the range is active, or when
  // set (RangeStartKey, RangeEndKey).
  std::array<uint8_t, IndexFileLimits::MaxKeyLength> rangeStart_;
  std::array<uint8_t, IndexFileLimits::MaxKeyLength> rangeEnd_;
  bool startSet_ = false;
  bool endSet_ = false;
  int32_t rangeFirst_ = 1;
  int32_t rangeLast_ = 0;
  bool boundsEnabled_ = true;
  bool boundsRunning_ = false;

  // Leaves UpcomingRecords read past the current one, in walk order, with
  // the index and the index file's change counter they were read at.
  mutable std::vector<std::unique_ptr<TPage>> leavesAhead_;
  // Page objects of leaves read ahead before, for the next ones.
  mutable std::vector<std::unique_ptr<TPage>> spareLeaves_;
  mutable uint8_t aheadIndex_ = 0;
  mutable uint32_t aheadChangeCount_ = 0;

  // Where the last forward CountNearRecords stopped. Every entry from the
  // one it started on up to that place was taken, so a count from any of
  // them reaches the same place with the same last record (the records
  // ascend, none further than the maximum from the first): it goes on from
  // there instead. Only while the leaves are the very copies it counted:
  // the same current leaf (a step onto a copy read ahead keeps it) and the
  // copies read ahead, none read again since (a descent, a leaf read
  // afresh, dropped copies, a moved change counter), so that the count
  // reads the same leaves as one from the start.
  struct TNearCount {
    bool valid = false;
    uint8_t index = 0;
    uint32_t changeCount = 0;
    uint32_t maximum = 0;
    uint32_t nextLeaves = 0;
    // The leaves counted through, the first the one it started on.
    std::array<uint32_t, 8> pages{};
    uint32_t leaves = 0;
    int firstEntry = 0;
    // The entry of the last leaf the count stopped at (past its last
    // entry: it stopped between leaves), and the last record taken.
    int stopEntry = 0;
    uint32_t last = 0;
  };
  bool ResumeNearCount(uint32_t maximum, uint32_t nextLeaves, uint32_t& ahead, const TPage*& page, int& entry,
                       uint32_t& last) const;
  void ForgetNearCount() const { nearCount_.valid = false; }
  mutable TNearCount nearCount_;
};
