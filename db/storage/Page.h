#pragma once
// One index page in memory, and the small pool of spare page objects.
//
// A page on disk (4096 bytes) is a 13-byte header and a 4083-byte entry area:
//   0   1     page type: 0 root branch, 1 branch, 2 leaf, 3 root leaf, 4 data
//   1   2     number of entries (0 in a free page)
//   3   4     prior page of the same level (0 for the first)
//   7   4     next page of the same level (0 for the last); in a free page the
//             next page of the index's free-page chain
//   11  2     packed size: bytes the entries take; compressed leaves only, else 0
//   13  4083  entries packed one after another; the rest is zero
//
// The pages of a level form a doubly linked list in key order. A one-page
// tree has a root leaf; a taller one a root branch, branches and leaves.
// Every key under branch entry i lies between the key of entry i (the first
// key of its child) and the key of entry i + 1:
//
//   branch:  Key(1) Child(1) Count(1) | Key(2) Child(2) Count(2) | ...
//
// A data page keeps 4083 bytes of raw data instead of entries. A free page
// keeps its type and prior link; its count is 0 and its next link chains the
// index's free pages, last freed first used.
//
// Entry layouts (K = the index's key length; p = prefix count: leading key
// bytes equal to the previous entry's, 0 on the first entry; t = trailing
// count: zero bytes left off the end of the key; both at most 254):
//   branch, key counts          key (K) . child (4) . keys below (4)   K + 8
//   branch, no key counts       key (K) . child (4)                    K + 4
//     (the text index, or descriptor flag "no key counts")
//   leaf, compression 0         key (K) . record (4)                   K + 4
//   leaf, compression 1         p . bytes p to K+3 of (key . record)   K + 5 - p
//   leaf, compression 2         t . key bytes 0 to K-t-1 . record      K + 5 - t
//   leaf, compression 3         p . t . key bytes p to K-t-1 . record  K + 6 - p - t
// In a non-unique index the last 4 key bytes (the auto-increment suffix) are
// never trimmed: with compression 2 or 3 and K - p > 4 the trailing zeros are
// counted before them and the suffix follows the kept key bytes; with
// K - p <= 4 the trailing count is 0. A compressed leaf packs into at most
// 4083 bytes.
//
// In memory the entries are unpacked into fixed slots of K + 10 bytes, so a
// search is a binary search on slot numbers whatever the compression:
//   key (K) . reference (u32: record or child) . key count (u32) . p (1) . t (1)
// Entries are numbered from 1; position 0 stands before the first entry.
//
// A page read in whose entries are stored uncompressed (branches, leaves of
// compression 0) keeps them as stored, one block copy, until something
// writes to them: both layouts start an entry with its key, then its
// reference, then (branches with key counts) its key count, so searches and
// the readers of keys, references and counts only step by the stored entry
// size. The first write, or a caller asking for the whole slot buffer,
// spreads the entries into their slots, in place when the buffer has room
// for them, else into a new buffer of their size. A lookup that reads a leaf
// thus copies it once and searches it, instead of unpacking every entry.
//
// The entries need not start at the front of the buffer: removing the first
// entry only moves the start past it (the front gap), so keys removed in
// key order, which take a leaf's first entry again and again, cost one
// step each instead of moving every entry behind them up. The gap holds
// what the removed entries left; the entries move back to the front before
// anything else changes the page's layout or asks for the whole buffer.
// A page is written from where its entries start: the same bytes either way.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "db/base/ShortBytes.h"
#include "db/storage/IndexFormat.h"
#include "db/storage/LittleEndian.h"

class TIndexFile;
class TIndexPosition;
class TRecordsBitmap;

// Bytes a vector grows by are left as they come unless a value is given
// (resize(n, 0)): a page read in writes its entries over them anyway.
template <typename T>
struct TUninitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = TUninitAllocator<U>;
  };
  TUninitAllocator() = default;
  template <typename U>
  TUninitAllocator(const TUninitAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

namespace PageType {
constexpr uint8_t RootBranch = 0;
constexpr uint8_t Branch = 1;
constexpr uint8_t Leaf = 2;
constexpr uint8_t RootLeaf = 3;
constexpr uint8_t Data = 4;
}  // namespace PageType

namespace PageLayout {
constexpr uint32_t HeaderSize = 13;
constexpr uint32_t AreaSize = IndexFileLimits::BlockSize - HeaderSize;  // 4083
constexpr uint32_t SlotExtra = 10;  // reference, key count, prefix and trailing counts
constexpr uint8_t MaxCompressionCount = 254;
}  // namespace PageLayout

class TPage {
 public:
  explicit TPage(TIndexFile* owner = nullptr);
  // Hands its slot buffer on to the next page this thread sizes (see
  // SetBufferSize).
  ~TPage();
  TPage(const TPage&) = delete;
  TPage& operator=(const TPage&) = delete;

  TIndexFile* Owner() const { return owner_; }

  // --- State ---
  bool Modified() const { return modified_; }
  void SetModified(bool v) { modified_ = v; }
  uint16_t UseCount() const { return useCount_; }
  void IncUseCount() { ++useCount_; }
  void DecUseCount() { if (useCount_ > 0) --useCount_; }
  void ResetUseCount() { useCount_ = 0; }
  uint32_t PageNumber() const { return pageNumber_; }
  void SetPageNumber(uint32_t n) { pageNumber_ = n; }
  uint16_t PackedSize() const { return packedSize_; }
  uint16_t EntryCount() const { return entryCount_; }
  // Sizes the slots for count entries and zeroes everything past them.
  void SetEntryCount(uint16_t count);
  uint32_t PriorPage() const { return priorPage_; }
  void SetPriorPage(uint32_t v);
  uint32_t NextPage() const { return nextPage_; }
  void SetNextPage(uint32_t v);
  uint8_t PageType() const { return pageType_; }
  void SetPageType(uint8_t v);
  bool Free() const { return free_; }
  void SetFree(bool v) { free_ = v; }
  const uint8_t* HeaderImage() const { return headerImage_; }

  // --- Attributes, set by the index file when it gives the page to an index ---
  void SetAttributes(uint8_t indexNumber, const TIndexDescriptor& d);
  uint8_t IndexNumber() const { return indexNumber_; }
  uint16_t KeyLength() const { return keyLength_; }
  bool Descending() const { return descending_; }
  bool Unique() const { return unique_; }
  bool NoKeyCounts() const { return noKeyCounts_; }
  uint8_t Compression() const { return compression_; }

  bool IsLeaf() const { return pageType_ >= PageType::Leaf; }
  bool IsRoot() const { return pageType_ == PageType::RootBranch || pageType_ == PageType::RootLeaf; }
  bool IsCompressedLeaf() const {
    return (pageType_ == PageType::Leaf || pageType_ == PageType::RootLeaf) && compression_ != 0;
  }
  // Branch entries of this page carry the number of keys below them.
  bool KeepsKeyCounts() const { return !noKeyCounts_ && indexNumber_ != IndexNumber::Text; }
  uint32_t SlotSize() const { return keyLength_ + PageLayout::SlotExtra; }

  // Zeroes the entries, type, packed size, count, links, free and modified.
  void Clear();
  // A full copy of source; the modified flag is taken from the source last.
  void Assign(const TPage& source);
  // This page becomes what Assign(source) would make it, without a copy:
  // the two pages trade contents (entries, header, flags), and source is
  // left with what this page held. Use count and cache links stay.
  void SwapContents(TPage& source);
  // Room for count entries in the layout the page holds: a page as stored
  // (read in, or stored compactly) takes their stored size, not their
  // slots', for most pages a transaction keeps are only read, or changed
  // in place as stored (see InsertKeyAt, RemoveEntryAt). Spreading such a
  // page moves it into a buffer of its slots' size. Buffer sizes grow in
  // steps of 1024 bytes and shrink only through StoreCompactly. The caller
  // writes the first written bytes before anything reads them; every other
  // byte the buffer grows by is zero.
  void SetBufferSize(uint32_t count, size_t written = 0);
  void SetDataBufferSize();
  // The slots, or the 4083 raw bytes of a data page.
  uint8_t* GetBuffer() {
    CloseFrontGap();
    Spread();
    dirtyEnd_ = buffer_.size();
    return buffer_.data();
  }
  const uint8_t* GetBuffer() const {
    CloseFrontGap();
    Spread();
    return buffer_.data();
  }
  // size bytes of a data page's area from offset on, for writing: only
  // they count as written, so clearing the page later clears no more.
  uint8_t* DataAreaForWrite(size_t offset, size_t size) {
    CloseFrontGap();
    Spread();
    if (offset + size > buffer_.size()) RaiseCorrupt();
    dirtyEnd_ = std::max(dirtyEnd_, offset + size);
    return buffer_.data() + offset;
  }
  // Whether a removal of the first entry leaves a front gap (see above); on
  // unless turned off. Off, every removal moves the entries behind it up:
  // the way the gaps must match, for comparisons.
  static void KeepFrontGaps(bool keep);
  // Whether a page as stored takes a buffer of its stored entries' size
  // (see SetBufferSize); on unless turned off. Off, it takes room for the
  // slots it would spread into: the way the files must match, for
  // comparisons.
  static void KeepStoredPagesSmall(bool keep);
  // The entries are still laid out as stored (see above).
  bool InStoredLayout() const { return stored_; }
  // The entries of a page in slots go back to the layout they are stored
  // in, in a buffer of just their size, and the slot buffer is freed: a
  // transaction keeps every page it changed until its commit, and the left
  // half of a leaf split at the right edge of an index filled in key order
  // is not written to again, yet held room for twice its entries in slots
  // of K + 10 bytes. The next write spreads them again, as for a page read
  // in. Nothing on a compressed leaf or a data page, which have no such
  // layout in memory. The freed slot buffer goes to heir when it is the
  // larger (the new right sibling, which the next keys fill), so that it
  // need not grow step by step into fresh memory again.
  void StoreCompactly(TPage* heir = nullptr);
  // Bytes the slot buffer holds (it shrinks only through StoreCompactly);
  // all past the entries are zero.
  size_t BufferSize() const { return buffer_.size(); }

  // --- Entries (n from 1 to the entry count) ---
  // The writable slot of entry n (its key first).
  uint8_t* GetEntry(int n);
  // The key of entry n: K bytes, valid until the page is next written to.
  // Inline, as is the reference: every step of a walk reads them.
  const uint8_t* GetEntry(int n) const {
    CheckEntry(n);
    return Slot(n);
  }
  const uint8_t* GetEntryKey(int n) const { return GetEntry(n); }
  uint32_t GetEntryReference(int n) const {
    if (entryCount_ == 0) return 0;
    CheckEntry(n);
    // The reference comes first after the key, in either layout.
    return LoadU32(Slot(n) + keyLength_);
  }
  // The first entry from `from` on, stepping by step (+1 or -1), whose record
  // is set in bitmap; 0 when no entry of this page from there is. Reads the
  // references in place, in either layout.
  int FindEntryInBitmap(int from, int step, const TRecordsBitmap& bitmap) const;
  void SetEntryReference(int n, uint32_t v);
  uint32_t GetEntryKeyCount(int n) const;
  void SetEntryKeyCount(int n, uint32_t v);
  // Where an entry's key count lies after its key, in a slot and in a
  // stored branch entry alike.
  static constexpr size_t kEntryCountOffset = 4;
  // SetEntryKeyCount(n, GetEntryKeyCount(n) + delta) with one look at the
  // entry, but a count of 0 is left as it is when delta would lower it:
  // the change a descent makes to each branch entry it passes. Inline, as
  // is SetKeyAt: a removal along a tree's first entries makes one of each
  // per level.
  void AddToEntryKeyCount(int n, int delta) {
    // The checks GetEntryKeyCount and SetEntryKeyCount make, in their order:
    // a bad entry number raises as it did from the read.
    if (IsLeaf() || entryCount_ == 0) return;
    CheckEntry(n);
    if (!KeepsKeyCounts()) return;
    // A branch entry with key counts takes K + 8 bytes as stored; its count
    // follows its reference in either layout.
    const size_t start = front_ + size_t(n - 1) * (stored_ ? keyLength_ + 8u : SlotSize());
    uint8_t* count = buffer_.data() + start + keyLength_ + kEntryCountOffset;
    const uint32_t value = LoadU32(count);
    if (delta < 0 && value == 0) return;
    ForgetCountSums();
    // What Slot(n) marks as written on a page in slots.
    if (!stored_) dirtyEnd_ = std::max(dirtyEnd_, std::min(buffer_.size(), start + SlotSize()));
    StoreU32(count, value + uint32_t(delta));
    modified_ = true;
  }
  // SetKeyAt(n, key), then AddToEntryKeyCount(n, delta), with one look at
  // the entry: a removal down a tree's first entries makes both on each
  // branch it passes.
  void SetKeyAndAddToEntryKeyCount(int n, const uint8_t* key, int delta) {
    CheckEntry(n);
    uint8_t* entry = WritableEntry(n);
    ShortBytes::Copy(entry, key, keyLength_);
    modified_ = true;
    if (IsLeaf() || !KeepsKeyCounts()) return;
    uint8_t* count = entry + keyLength_ + kEntryCountOffset;
    const uint32_t value = LoadU32(count);
    if (delta < 0 && value == 0) return;
    StoreU32(count, value + uint32_t(delta));
  }
  uint8_t GetEntryPrefixCount(int n) const;
  uint8_t GetEntryTrailingCount(int n) const;
  uint32_t GetTotalKeyCount() const;
  uint32_t CountKeysBefore(int n) const;
  void SetKeyAt(int n, const uint8_t* key) {
    CheckEntry(n);
    ShortBytes::Copy(WritableEntry(n), key, keyLength_);
    modified_ = true;
  }
  // Opens a slot after the first position entries, copies the key into it and
  // leaves position on the new entry.
  void InsertKeyAt(const uint8_t* key, int& position);
  // Removes entry n; n drops to the new count when it lies beyond it.
  void RemoveEntryAt(int& n);
  // RemoveEntryAt followed by CalcCompression, with the same bytes: on a
  // compressed leaf whose packing counts are current only the entry that
  // moves up behind a new neighbour is packed again, not the whole page.
  void RemoveEntryAndPack(int& n) {
    // The first of several entries of a page without packing counts joins
    // the front gap as RemoveEntryAt leaves it: inline, as keys removed in
    // key order take this step every time.
    if (n == 1 && entryCount_ > 1 && !IsCompressedLeaf() && keepFrontGaps_.load(std::memory_order_relaxed)) {
      ForgetCountSums();
      const uint32_t step = Stride();
      dirtyEnd_ = std::max(dirtyEnd_, front_ + size_t(entryCount_) * step);
      front_ += step;
      --entryCount_;
      modified_ = true;
      packedSize_ = 0;
      return;
    }
    RemoveEntryAndRepack(n);
  }
  // Inline: every removal asks whether its page fell below half of it.
  int GetMaxEntries() const {
    if (IsLeaf()) {
      if (IsCompressedLeaf()) return 0;
      return int(PageLayout::AreaSize / (keyLength_ + 4u));
    }
    return int(PageLayout::AreaSize / (keyLength_ + (KeepsKeyCounts() ? 8u : 4u)));
  }
  bool IsOverfull() const {
    if (IsCompressedLeaf()) return packedSize_ > PageLayout::AreaSize;
    return entryCount_ > GetMaxEntries();
  }

  // --- Disk transfer ---
  // buffer holds the 4096 bytes as read; it is unscrambled in place for an
  // encrypted table. A free page keeps no entries. Refuses a damaged page
  // with ZEFTAR_INDEXCORRUPT instead of reading past its area.
  void LoadFromBuffer(uint8_t* buffer, bool free);
  void SaveToBuffer(uint8_t* buffer);
  // The bytes written from dest on (the area's start).
  size_t PackEntries(uint8_t* dest);
  void UnpackEntries(const uint8_t* source);
  // Recomputes the prefix and trailing counts and the packed size of a
  // compressed leaf; sets the packed size to 0 on every other page.
  void CalcCompression();
  // The bytes entry n takes once packed.
  uint32_t PackedEntrySize(int n) const;
  // Adds an entry after the last one when the page has room for it (by
  // count, or by packed size on a compressed leaf, whose packed size stays
  // current); false, with the page as it was, when it has not. For filling
  // pages in key order without packing the whole page again per entry.
  bool AppendEntry(const uint8_t* key, uint32_t reference, uint32_t keyCount);
  // Appends entries first to last of a page of the same index after the last
  // entry, with the bytes InsertKeyAt, SetEntryReference and
  // SetEntryKeyCount would give each (the packing counts are left to
  // CalcCompression): a split moves half a page in one pass.
  void AppendEntriesFrom(const TPage& source, int first, int last);
  // The same before the first entry: the page's own entries follow the run.
  void PrependEntriesFrom(const TPage& source, int first, int last);
  // Removes the first count entries (the others move to the front) with the
  // bytes count calls of RemoveEntryAt(1) give; the packing counts are left
  // to CalcCompression.
  void RemoveFirstEntries(int count);

  // --- Searches; compare(entry key, key, K) through the position's order ---
  bool FindKey(const TIndexPosition& c, const uint8_t* key, int& position) const;
  void FindInsertPosition(const TIndexPosition& c, const uint8_t* key, int& position) const;
  void FindDeletePosition(const TIndexPosition& c, const uint8_t* key, int& position) const;
  // Entry n's key against key (below 0, 0, above 0), compared as the
  // searches above compare them.
  int CompareEntryKey(const TIndexPosition& c, int n, const uint8_t* key) const;
  bool FindKeyPosition(const TIndexPosition& c, const uint8_t* key, bool nearest, int& position,
                       int32_t& keyPosition) const;
  bool SearchRange(const TIndexPosition& c, const uint8_t* key, bool nearest, int& position,
                   int32_t& keyPosition, const uint8_t* endKey) const;
  void SeekFirst(int32_t& keyPosition, int& position) const;
  void SeekLast(int32_t& keyPosition, int& position) const;
  void FindLowerBound(const TIndexPosition& c, int32_t& keyPosition, const uint8_t* key, int& position) const;
  void FindUpperBound(const TIndexPosition& c, int32_t& keyPosition, const uint8_t* key, int& position) const;
  void FindLowerBoundPosition(const TIndexPosition& c, int32_t& keyPosition, const uint8_t* key,
                              int& position) const;
  void FindUpperBoundPosition(const TIndexPosition& c, int32_t& keyPosition, const uint8_t* key,
                              int& position) const;
  // From entry n, the entries (n included, at most maximum) whose records run
  // consecutively: forward (direction 1) r, r + 1, ...; else r, r - 1, ...
  int CountContiguousRecords(int maximum, int direction, int n) const;
  // Sets the bit of the record of every entry from position on while the
  // entry is not above key; true when the page's last entry was passed (the
  // walk goes on with the next leaf), false when an entry above key stopped
  // it. position is left on the first entry not marked.
  bool MarkRecordsUpToKey(const TIndexPosition& c, const uint8_t* key, int& position,
                          TRecordsBitmap& bitmap) const;
  // The same from entry `from` on, each key held against end over length
  // bytes as c.CompareKeys orders them (every entry with no end): the first
  // entry above end, or EntryCount() + 1 when there is none. A walk's
  // bitmap of a key range takes a leaf in one loop.
  int MarkRecordsNotAbove(const TIndexPosition& c, const uint8_t* end, int length, int from,
                          TRecordsBitmap& bitmap) const;

  // The recency list of the index file's cache (towards least and most
  // recently used).
  TPage* older = nullptr;
  TPage* newer = nullptr;
  // On the cache's list of changed pages instead of its recency list; the
  // two links then chain that list.
  bool pinned = false;
  // Asked for through the cache since it was read in (used), and asked for
  // again since (referenced): see TIndexFile::Refer.
  bool used = false;
  bool referenced = false;

 private:
  [[noreturn]] void RaiseCorrupt() const;
  // See KeepFrontGaps.
  static inline std::atomic<bool> keepFrontGaps_{true};
  // RemoveEntryAndPack's other cases.
  void RemoveEntryAndRepack(int& n);
  void CheckEntry(int n) const {
    if (n < 1 || n > entryCount_) RaiseCorrupt();
  }
  // Where entry 1 starts, past the front gap.
  uint8_t* Entries() { return buffer_.data() + front_; }
  const uint8_t* Entries() const { return buffer_.data() + front_; }
  // The entries move back to the start of the buffer and the gap's bytes
  // behind them become zero again.
  void CloseFrontGap() const {
    if (front_ != 0) MoveEntriesToFront();
  }
  void MoveEntriesToFront() const;
  // Every write into the slots comes through here (or marks dirtyEnd_ itself).
  uint8_t* Slot(int n) {
    Spread();
    dirtyEnd_ = std::max(dirtyEnd_, std::min(buffer_.size(), front_ + size_t(n) * SlotSize()));
    return Entries() + size_t(n - 1) * SlotSize();
  }
  // Entry n for writing its key, reference or key count, in either layout
  // (a page as stored stays so): the key, reference and key count lie at
  // the same offsets of a stored entry as of a slot. Inline: each descent
  // writes a key count per level through here.
  uint8_t* WritableEntry(int n) {
    if (!stored_) return Slot(n);
    ForgetCountSums();
    return Entries() + size_t(n - 1) * StoredEntrySize();
  }
  // Entry n for reading its key, reference and key count, in either layout.
  const uint8_t* Slot(int n) const { return Entries() + size_t(n - 1) * Stride(); }
  // Bytes from one entry to the next in the layout the buffer holds.
  uint32_t Stride() const { return stored_ ? StoredEntrySize() : SlotSize(); }
  // Bytes an entry takes on an uncompressed page.
  uint32_t StoredEntrySize() const {
    return keyLength_ + (IsLeaf() ? 4u : (KeepsKeyCounts() ? 8u : 4u));
  }
  // The stored entries go into their slots, in place (nothing when they
  // are). Every write to the entries comes through here first, so it also
  // drops the running sums of the key counts.
  void Spread() const {
    if (stored_) SpreadEntries();
    ForgetCountSums();
  }
  void SpreadEntries() const;
  // Key bytes of a non-unique index kept after the trimmed ones.
  uint32_t KeptSuffix(uint32_t prefix) const;
  uint32_t MaxTrailing(uint32_t prefix) const;
  // The shared binary search; firstAbove keeps the first entry above a
  // missed key instead of the last one below it.
  bool BinarySearch(const TIndexPosition& c, const uint8_t* key, bool firstAbove, bool insert,
                    int& position) const;
  template <typename Compare>
  bool BinarySearchBy(const Compare& compare, const uint8_t* key, bool firstAbove, bool insert,
                      int& position) const;
  void InsertEntriesFrom(const TPage& source, int first, int last, bool front);
  void UnpackCompressed(const uint8_t* source);
  // Sets the prefix and trailing counts of entry n; its packed size.
  uint32_t CompressEntry(int n);

  TIndexFile* owner_;
  bool modified_ = false;
  uint16_t useCount_ = 0;
  uint32_t pageNumber_ = 0;
  uint16_t packedSize_ = 0;
  uint16_t entryCount_ = 0;
  uint16_t keyLength_ = 0;
  uint8_t indexNumber_ = 0;
  bool descending_ = false;
  bool unique_ = false;
  bool noKeyCounts_ = false;
  uint8_t compression_ = 0;
  uint8_t headerImage_[PageLayout::HeaderSize] = {};
  // Every byte of the buffer from here on is zero. Reading a page in and
  // copying one clear only up to here instead of the whole buffer, which
  // keeps the size of the largest page it ever held.
  // Spreading the stored entries into their slots changes no content the
  // page shows, so readers may do it: the buffer and its bounds are mutable.
  mutable size_t dirtyEnd_ = 0;
  mutable std::vector<uint8_t, TUninitAllocator<uint8_t>> buffer_;
  // The buffer holds the entries as stored, not yet in slots.
  mutable bool stored_ = false;
  // Bytes before entry 1: the front gap, a whole number of entries in the
  // layout the buffer holds. Below dirtyEnd_, so cleared with the rest.
  mutable size_t front_ = 0;
  // A branch's key counts summed from the first entry (countSums_[n]:
  // entries 1 to n), kept from the second question on until a write.
  mutable std::vector<uint32_t> countSums_;
  mutable bool countSumsValid_ = false;
  mutable uint8_t countQueries_ = 0;
  // The prefix and trailing counts of every entry and the packed size are
  // what CalcCompression would make of the entries now. Set by it, and
  // dropped by every write to the entries (each comes through
  // ForgetCountSums) or to the page type.
  mutable bool packingCurrent_ = false;
  void ForgetCountSums() const {
    countSumsValid_ = false;
    countQueries_ = 0;
    packingCurrent_ = false;
  }
  uint32_t priorPage_ = 0;
  uint32_t nextPage_ = 0;
  uint8_t pageType_ = 0;
  bool free_ = false;
};

// Spare page objects of one index file, so that entry buffers are reused.
class TPageStack {
 public:
  static constexpr size_t Capacity = 4;
  explicit TPageStack(TIndexFile* owner = nullptr) : owner_(owner) {}
  // The last spare page, cleared and unused; a new page when there is none.
  // clear false: the caller loads the page at once, and the load sets every
  // byte and field a clear would, as for a cache page recycled to load.
  std::unique_ptr<TPage> Pop(bool clear = true);
  // Keeps the page while fewer than 4 are spare, else frees it; page is null after.
  void Push(std::unique_ptr<TPage>& page);
  void Clear() { pages_.clear(); }
  size_t Count() const { return pages_.size(); }

 private:
  TIndexFile* owner_;
  std::vector<std::unique_ptr<TPage>> pages_;
};
