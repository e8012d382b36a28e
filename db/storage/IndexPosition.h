#pragma once
// A cursor's place in its table's indexes: the current index and its
// definition, the keys it builds and compares, and the path of pages from the
// root down to where the cursor works. The engine's cursor owns one and
// forwards its index methods here, so that everything below the cursor runs
// and is tested without the engine.
//
// Keys (big-endian images, so that byte order is key order):
//   primary and secondary  for each key field in order: a presence byte
//                          (1 value, 0 null) and the field's key image of its
//                          key size (8 for BCD, else the physical size); then,
//                          in a non-unique index only, the record's
//                          auto-increment value (record offset 5) as 4 bytes
//                          big-endian with the sign bit flipped, so equal
//                          field values order by insertion
//   31, deleted records    the record's status byte, then the auto-increment
//                          image: 5 bytes
//   32, text index         68 bytes: a byte, the 16-bit field number, the
//                          61-byte word, the auto-increment image
//
// With language id 0 keys compare bytewise (a descending field's presence
// byte and image are stored inverted; a descending index reverses the whole
// comparison). Any other language compares text fields by the locale, field
// by field.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "db/base/RecycledBlocks.h"
#include "db/base/EngineErrors.h"
#include "db/storage/DataFileFormat.h"
#include "db/storage/IndexFormat.h"
#include "db/storage/TableFileOwner.h"

class TIndexFile;
class TPage;

// What keys need of one key field: its number, type, stored size and scale. A few
// bytes, where the table's whole descriptor is 768: an edit switches indexes
// several times, and each switch takes these afresh from the table.
struct TIndexKeyField {
  uint16_t Number = 0;
  uint8_t Type = 0;
  uint8_t Size = 0;
  uint8_t Decimals = 0;
  // Where the host's records hold the field as a null flag (0: null)
  // followed by its PhysicalSize value bytes, when the host's
  // GetTableField reads no more than that there; 0 (no field starts at a
  // record's first byte): the host is asked for each key. A DELETE builds
  // a key of every record it removes, and the call cost more than the key.
  uint32_t Slot = 0;
  uint16_t FieldNumber() const { return Number; }
  uint8_t DataType() const { return Type; }
  uint8_t PhysicalSize() const { return Size; }
  uint8_t PhysicalDecimals() const { return Decimals; }
  static TIndexKeyField Of(const TFieldDescriptor& f) {
    return {f.FieldNumber(), f.DataType(), f.PhysicalSize(), f.PhysicalDecimals(), 0};
  }
};

// What the cursor that owns a position supplies from the layers above
// storage. Its read view (BeginRead) is taken before a page not yet cached is
// read, unless the session checks for changes before every read anyway.
class TIndexPositionHost : public TStorageCursor {
 public:
  // The value of a field of record in its value image (a zero-terminated
  // string, a 32-bit date, ...), written into value, which the caller zeroed
  // and sized for the largest field (ValueBufferSize bytes).
  virtual void GetTableField(uint16_t fieldNumber, const uint8_t* record, bool& isNull, uint8_t* value) = 0;
  // The table's descriptor of the field with this number; false when the
  // table has none.
  virtual bool GetTableFieldDescriptor(uint16_t fieldNumber, TFieldDescriptor& dest) = 0;
  // The same field's number, type, size and scale only; false as above. A host
  // that can read its descriptors in place overrides this to skip the copy.
  virtual bool GetTableKeyField(uint16_t fieldNumber, TIndexKeyField& dest) {
    TFieldDescriptor f;
    if (!GetTableFieldDescriptor(fieldNumber, f)) return false;
    dest = TIndexKeyField::Of(f);
    return true;
  }
};

class TIndexPosition {
 public:
  // Made and freed with every cursor's open and close: a block too large for
  // the allocator's per-thread cache (RecycledBlocks.h).
  static void* operator new(size_t size) { return TRecycledBlocks<TIndexPosition>::Take(size); }
  static void operator delete(void* block, size_t size) noexcept {
    TRecycledBlocks<TIndexPosition>::Give(block, size);
  }
  static constexpr int MaxPathLevel = 64;
  // The largest field value: a string of 250 characters and its terminator.
  static constexpr size_t ValueBufferSize = 251;

  TIndexPosition(TIndexFile& file, TIndexPositionHost& host);
  ~TIndexPosition();
  // The current definition points into the position itself.
  TIndexPosition(const TIndexPosition&) = delete;
  TIndexPosition& operator=(const TIndexPosition&) = delete;

  TIndexFile& File() const { return file_; }
  TIndexPositionHost& Host() const { return host_; }

  // The table's collation (data file header).
  void SetCollation(uint16_t languageId, uint16_t sortId) { languageId_ = languageId, sortId_ = sortId; }
  uint16_t LanguageId() const { return languageId_; }
  uint16_t SortId() const { return sortId_; }

  // --- Current index ---
  uint8_t CurrentIndex() const { return currentIndex_; }
  // Makes index n current and loads its definition (none for 255). Inside
  // a TIndexSwitchScope, where n is current already with the copy this
  // scope keeps, nothing is left to do: an append asks for the same index
  // again and again.
  // The switches an edit makes at each record (to a kept definition, or back
  // to record-number order) are made here, without SwitchIndex's call.
  void SetCurrentIndex(uint8_t n) {
    if (n > IndexNumber::Text) {
      SetNoIndexCurrent(n);
      return;
    }
    if (switchScopes_ > 0) {
      if (n == currentIndex_ && CurrentIsKept()) return;
      for (size_t i = 0; i < keptCount_; ++i) {
        if (Kept(i).index != n) continue;
        currentIndex_ = n;
        def_ = &Kept(i);
        return;
      }
    }
    SwitchIndex(n);
  }
  bool IsRecordNumberOrder() const { return currentIndex_ == IndexNumber::RecordOrder; }
  // A TIndexSwitchScope holds the definitions already: a nested holder's
  // field serial is not looked at.
  bool InSwitchScope() const { return switchScopes_ > 0; }
  // Reads the current index's descriptor and the descriptors of its key
  // fields. Also forgets the definitions a TIndexSwitchScope keeps: a caller
  // asks for this when a definition may have changed.
  void LoadIndexDefinition();
  void FreeIndexFieldDescriptors();
  const std::string& IndexName() const;
  uint16_t KeyLength() const { return def_->keyLength; }
  // 4 in record-number order (a record number), else the key length.
  uint16_t GetKeyLength() const;
  uint8_t KeyFieldCount() const { return def_->keyFieldCount; }
  uint8_t Compression() const { return def_->compression; }
  bool Descending() const { return def_->descending; }
  bool Unique() const { return def_->unique; }
  bool CaseInsensitive() const { return def_->caseInsensitive; }
  bool NoKeyCounts() const { return def_->noKeyCounts; }
  bool Temporary() const { return def_->temporary; }
  const TIndexKeyField& KeyField(int k) const { return def_->keyFields[k]; }
  bool KeyFieldDescending(int k) const { return def_->fieldDescending[k]; }

  // --- Keys ---
  // The current index's key of record into key (key length bytes).
  void BuildKey(const uint8_t* record, uint8_t* key);
  // The deleted-records key of record: status byte and auto-increment image.
  void BuildDeletedKey(const uint8_t* record, uint8_t* key) const;
  // -1, 0 or 1: a before, equal to or after b in the current index's order,
  // over the first n bytes.
  int CompareKeys(const uint8_t* a, const uint8_t* b, int n) const;
  // The current index orders its keys as their bytes (the order reversed
  // when BytesDescending): no collation, so a search may compare bytes
  // itself, as CompareKeys would.
  bool ComparesBytes() const {
    return currentIndex_ == IndexNumber::Deleted || (currentIndex_ != IndexNumber::Text && languageId_ == 0);
  }
  bool BytesDescending() const { return currentIndex_ != IndexNumber::Deleted && def_->descending; }

  // --- Page path: per level 1 (the root) to 64, the entry position within
  // the page of that level and the page number of its parent ---
  uint8_t PathLevel() const { return pathLevel_; }
  // Inline, as is IncPathLevel: every descent sets a level per page.
  void SetPathLevel(uint8_t level) {
    // Also refuses 0 and levels past 64 (MakePathTo).
    if (uint8_t(level - 1) >= pathMade_) MakePathTo(level);
    pathLevel_ = level;
    RaisePathTops();
  }
  int GetPathEntry() const { return pathEntries_[pathLevel_]; }
  void SetPathEntry(int entry) { pathEntries_[pathLevel_] = entry; }
  uint32_t GetPathPage() const { return pathPages_[pathLevel_]; }
  void SetPathPage(uint32_t page) { pathPages_[pathLevel_] = page; }
  // Only the levels written since the last clear hold anything: a key's
  // descent clears the path first, and most trees are a few levels deep.
  void ClearPathEntries() {
    std::fill_n(pathEntries_.begin(), size_t(pathEntriesTop_) + 1, 0);
    pathEntriesTop_ = pathLevel_;
  }
  void ClearPathPages() {
    std::fill_n(pathPages_.begin(), size_t(pathPagesTop_) + 1, 0u);
    pathPagesTop_ = pathLevel_;
  }
  // A tree deeper than 64 levels is a damaged one: ZEFTAR_INDEXCORRUPT.
  void IncPathLevel() {
    if (pathLevel_ >= pathMade_) MakePathTo(uint8_t(pathLevel_ + 1));
    ++pathLevel_;
    RaisePathTops();
  }
  // Never below 1.
  void DecPathLevel();
  // The path a descent of `levels` pages leaves, in one pass for a removal
  // or an append that follows kept pages: ResetPath gives the path that
  // many levels, the last current, every level above them cleared; the
  // caller then sets each level's entry and parent page (0 for the root)
  // with SetPathStep. What clearing the path and stepping down level by
  // level leaves.
  void ResetPath(uint8_t levels) {
    if (uint8_t(levels - 1) >= pathMade_) MakePathTo(levels);
    for (size_t i = size_t(levels) + 1; i <= pathEntriesTop_; ++i) pathEntries_[i] = 0;
    for (size_t i = size_t(levels) + 1; i <= pathPagesTop_; ++i) pathPages_[i] = 0;
    pathLevel_ = levels;
    pathEntriesTop_ = levels;
    pathPagesTop_ = levels;
  }
  // Level from 1 to the level ResetPath gave.
  void SetPathStep(uint8_t level, int entry, uint32_t parent) {
    pathEntries_[level] = entry;
    pathPages_[level] = parent;
  }

  // --- Pages of the current index, through the table's index file ---
  bool GetRootPage(TPage*& page, bool& changed);
  bool GetPage(uint32_t pageNumber, bool free, TPage*& page);
  // See TIndexFile::GetPageOrCopyLeaf.
  bool GetPageOrCopyLeaf(uint32_t pageNumber, TPage*& page, TPage& copy);
  void ReleasePage(TPage* page);
  TPage* AllocatePage();
  void DeallocatePage(TPage* page);
  void SetRootPageNumber(uint32_t page);
  bool GetDataRootPage(TPage*& page, bool& changed);

  // Raises code with the current index's name and the table and database names.
  [[noreturn]] void RaiseError(uint16_t code) const;

 private:
  friend class TIndexSwitchScope;
  // An index's definition as a switch loads it.
  struct TDefinition {
    uint8_t index = IndexNumber::RecordOrder;
    // The stored name's bytes, copied at each load; the name is made from
    // them only when asked for (errors and callers naming the index), not on
    // every switch of an edit.
    std::array<uint8_t, IndexFileLimits::MaxIndexNameLength + 1> nameBytes{};
    bool nameMade = false;
    std::string name;
    uint16_t keyLength = 0;
    uint8_t keyFieldCount = 0;
    uint8_t compression = 0;
    bool descending = false, unique = false, caseInsensitive = false, noKeyCounts = false, temporary = false;
    std::array<TIndexKeyField, IndexFileLimits::MaxKeyFields> keyFields{};
    std::array<bool, IndexFileLimits::MaxKeyFields> fieldDescending{};
    // Worked out at each load: where the key's field images end when every
    // key field is a fixed-size image of the bytes the record holds in place
    // (no text, no BCD, no inverted field) and they and the suffix fit the
    // key length; 0 otherwise. Such a key is built with no per-field checks
    // and no clearing of bytes the images overwrite: a DELETE builds a key
    // of every record it removes.
    uint16_t inPlaceEnd = 0;
  };
  // The inPlaceEnd of the definition just read.
  static uint16_t InPlaceEnd(const TDefinition& d);
  static constexpr size_t MaxKeptDefinitions = 8;
  void SwitchIndex(uint8_t n);
  // BuildKey for a definition whose inPlaceEnd is 0: its own call, so that
  // the short way saves no registers and keeps no value buffer.
  [[gnu::noinline]] void BuildKeyLongWay(const uint8_t* record, uint8_t* key);
  void ReadIndexDefinition();
  bool TakeKeptDefinition(uint8_t n);
  // At the first holder's start: the definitions kept before stay where
  // they were read under the same index file serial and the same field
  // serial (not 0), else they go.
  void BeginSwitchScope(uint64_t fieldSerial);
  void EndSwitchScope();
  // Every kept definition equals what its index's descriptor and fields
  // give now (checked in builds with assertions on, at each carry).
  bool KeptDefinitionsCurrent();

  // Depth of the live TIndexSwitchScope holders; kept definitions are taken
  // only while above zero.
  int switchScopes_ = 0;
  size_t keptCount_ = 0;
  // The kept definitions' room, each slot made at its first use: a cursor is
  // made and freed with every statement prepared each run, and most never
  // keep more than one or two definitions, where making all of them up front
  // cleared some 2.5 KB a cursor. Slots below keptMade_ are made (and freed
  // with the position); keptCount_ never passes keptMade_.
  union TKeptSlot {
    TKeptSlot() {}
    ~TKeptSlot() {}
    TDefinition def;
  };
  std::array<TKeptSlot, MaxKeptDefinitions> keptSlots_;
  size_t keptMade_ = 0;
  TDefinition& Kept(size_t i) { return keptSlots_[i].def; }
  // Record-number order (or no index at all): no definition to read.
  void SetNoIndexCurrent(uint8_t n) {
    currentIndex_ = n;
    none_.index = n;
    def_ = &none_;
  }
  // def_ is one of the kept definitions still counted.
  bool CurrentIsKept() const {
    const TKeptSlot* slot = reinterpret_cast<const TKeptSlot*>(def_);
    return !std::less<const TKeptSlot*>()(slot, keptSlots_.data()) &&
           std::less<const TKeptSlot*>()(slot, keptSlots_.data() + keptCount_);
  }
  // What the kept definitions were read under: the index file's definition
  // serial and the host's field serial; 0 while they are not to outlive
  // their holders.
  uint64_t keptFileSerial_ = 0;
  uint64_t keptFieldSerial_ = 0;

  TIndexFile& file_;
  TIndexPositionHost& host_;
  uint16_t languageId_ = 0;
  uint16_t sortId_ = 0;

  uint8_t currentIndex_ = IndexNumber::RecordOrder;
  // The current index's definition: loaded_, or inside a TIndexSwitchScope
  // the kept copy of that index.
  TDefinition loaded_;
  TDefinition* def_ = &loaded_;
  // The definition of no index (record-number order and the numbers past the
  // text index): always the same, read once. A cursor in record-number order
  // switches back to it after every edit's index work.
  TDefinition none_;

  uint8_t pathLevel_ = 1;
  // Only the slots of levels 0 to pathMade_ are written (and zero until
  // set): a position is made for every cursor opened, and most trees are a
  // few levels deep. The levels past it are cleared as a path first goes
  // there, some at a time; until then they count as zero.
  std::array<int, MaxPathLevel + 1> pathEntries_;
  std::array<uint32_t, MaxPathLevel + 1> pathPages_;
  uint8_t pathMade_ = 0;
  static constexpr uint8_t kPathMadeStep = 8;
  // Clears the slots up to level and some past it; a level outside 1 to 64
  // is a damaged tree's (ZEFTAR_INDEXCORRUPT).
  [[gnu::noinline]] void MakePathTo(uint8_t level);
  // The deepest level each array may hold something at: never below
  // pathLevel_, and every slot above it zero.
  uint8_t pathEntriesTop_ = 1;
  uint8_t pathPagesTop_ = 1;
  void RaisePathTops() {
    pathEntriesTop_ = std::max(pathEntriesTop_, pathLevel_);
    pathPagesTop_ = std::max(pathPagesTop_, pathLevel_);
  }
};

// While a holder lives, each index made current has its definition read
// once: a switch back to it takes the copy kept at its first load, and a
// switch to the index already current does nothing. For a stretch of work in
// which no definition can change (an append after its write lock and change
// check), which switches between the same few indexes many times. The kept
// copies go when the last holder ends, or at any LoadIndexDefinition.
//
// Given the host's field serial (the serial of the field descriptors its
// key fields come from; 0 when it cannot tell), the copies outlive the
// holder: the next holder given a serial takes them on while neither that
// serial nor the index file's DefinitionSerial has moved since they were
// read, so that the appends of one statement read each definition once.
class TIndexSwitchScope {
 public:
  explicit TIndexSwitchScope(TIndexPosition& position) : TIndexSwitchScope(position, 0) {}
  TIndexSwitchScope(TIndexPosition& position, uint64_t fieldSerial) : position_(position) {
    if (position_.switchScopes_++ == 0) position_.BeginSwitchScope(fieldSerial);
  }
  ~TIndexSwitchScope() {
    if (--position_.switchScopes_ == 0) position_.EndSwitchScope();
  }
  TIndexSwitchScope(const TIndexSwitchScope&) = delete;
  TIndexSwitchScope& operator=(const TIndexSwitchScope&) = delete;

 private:
  TIndexPosition& position_;
};
