#pragma once
// The handler of a table's index file (format in IndexFormat.h, pages in
// Page.h). It alone reads and writes the header: index definitions, the
// secondary index count, the per-index root, free-chain and data-page
// pointers, the next page number and the table's active record count. It
// keeps the page cache, owns the table's read and write locks and the
// temporary file that holds the pages of temporary indexes.
//
// Table locks live in the index file's lock area, 65,536 bytes from offset
// 4,294,901,759 to 4,294,967,294 that never hold data:
//   write lock   the whole area
//   read lock    one byte at 4,294,967,295 - b, b drawn at random from 1 to
//                65,535 (a new draw for every try)
// So a writer excludes every reader and writer; readers exclude only writers
// (two readers collide only on the same byte, and then draw again).
//
// Page cache: per index 0 to 32 its pages by page number and a recency
// list. A page is reusable when it is neither modified nor in use. A full
// cache recycles its least recently used reusable page (a cache of 64 pages
// or more: the least recently read in, a page asked for again since getting
// a second chance); when none is reusable it flushes (outside a
// transaction) or grows by 4 pages. Modified
// pages reach the file only through FlushPages, in page-number order, one
// write per run of consecutive pages.
#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/storage/DataFileFormat.h"
#include "db/storage/DefinitionSerial.h"
#include "db/storage/FileHandler.h"
#include "db/storage/IndexFormat.h"
#include "db/storage/Page.h"
#include "db/storage/RecordMap.h"
#include "db/storage/TableFileOwner.h"

class TIndexPosition;

// Receives one line of a verification or repair report (the BLOB file
// reports through the same type).
using TStorageLog = std::function<void(const std::string& line)>;

// What the owning table supplies beyond every table file's needs.
class TIndexFileOwner : public TTableFileOwner {
 public:
  // Pages and header of an encrypted table pass through the scrambler.
  virtual bool Encrypted() const = 0;
  // The table's descriptor of the field with this number; false when none.
  virtual bool FindFieldByNumber(uint16_t fieldNumber, TFieldDescriptor& dest) const = 0;
  // The same descriptor in place, null when none: the header's check looks
  // at each key field of each index at every open. Valid until the table's
  // descriptors are read or changed again.
  virtual const TFieldDescriptor* FieldByNumber(uint16_t fieldNumber) const = 0;
  // A number standing for the descriptors FieldByNumber answers from, while
  // they are byte for byte ones a check of the table's fields passed: two
  // equal numbers other than 0 mean the same answers. 0 proves nothing.
  virtual uint64_t CheckedFieldsImage() const { return 0; }
};

namespace IndexFileLocks {
constexpr int64_t WriteRangeFirst = 4294901759ll;
constexpr int64_t WriteRangeLength = 65536;
// The read lock byte b (1 to 65,535) lies at ReadByteBase - b, inside the write range.
constexpr int64_t ReadByteBase = 4294967295ll;
static_assert(WriteRangeFirst + WriteRangeLength - 1 == ReadByteBase - 1);
static_assert(ReadByteBase - 65535 >= WriteRangeFirst);
static_assert(WriteRangeFirst >= int64_t(IndexFileLimits::MaxFileBytes));
constexpr int Tries = 32767;
constexpr int PauseMs = 3;
}  // namespace IndexFileLocks

class TIndexFile : public TFileHandler {
 public:
  explicit TIndexFile(TIndexFileOwner& owner);
  ~TIndexFile() override;
  // A closed file back to the state of a new object made for the same
  // owner (the table's next open), in place: the header, the definition
  // serial, the page serials, the caches' sizes and the temporary file as
  // a new object has them. It keeps what a new object would have to ask
  // for again: its spare pages, its emptied page tables of the smallest
  // size and its transfer buffers of a few pages (whose bytes are always
  // written before they are read), the lock waits it was given and what
  // its last passing header check read (only ever compared with). False,
  // and nothing done, while the file is open.
  bool ResetClosed() noexcept;

  TIndexFileOwner& Owner() const { return owner_; }

  // --- Life cycle ---
  // Reads and checks the header: a version other than 5 is ZEFTAR_OLDVERSION,
  // more than 30 secondary indexes ZEFTAR_HEADERCORRUPT.
  void Open() override;
  // Open in two steps, for a caller that takes a lock between the handle
  // and the header's read: the handle alone, then the header read and
  // checked as Open does (a failure closes the file).
  void OpenUnread() {
    if (!IsOpen()) TFileHandler::Open();
  }
  void ReadOpened();
  // Drops temporary indexes and every cached page without writing it.
  void Close() override;
  // A new file with the new header, flagged modified (nothing written yet).
  void CreateFile() override;
  // Cuts the file back to its header; every definition stays, every index empty.
  void EmptyPages();
  void SetReadBufferSize(uint32_t size);
  void SetWriteBufferSize(uint32_t size);

  // --- Header transfer ---
  void ReadHeader();
  // Writes the header when forced or modified; true when it wrote.
  bool WriteHeader(bool force);
  // The header image as it goes to disk: without temporary indexes.
  void PrepareHeaderImage(uint8_t* dest) const;
  void MarkHeaderModified();
  // Re-reads the header; when another writer changed it, takes it and answers true.
  bool HeaderChanged();
  uint32_t GetChangeCount() const { return header_.ChangeCount(); }
  void CheckVersion() const;
  bool IsValidPageNumber(uint32_t n) const;
  // Refuses a damaged header as a cursor opens the table: a version other
  // than 5 is ZEFTAR_OLDVERSION, any fault of descriptors 0 to the count or
  // of the text index ZEFTAR_HEADERCORRUPT. Descriptor 31 is not looked at.
  // A header whose checked bytes are those the last passing check read,
  // over fields the owner proves the same (CheckedFieldsImage), passes
  // again without the check.
  void ValidateHeader();
  // The header part of a table repair: reports every fault through the log
  // (none when empty) and, unless verifyOnly, repairs the header in memory;
  // the caller writes it and rebuilds the pages. Both modes rewrite the two
  // system descriptors and the version. False when a fault was found.
  bool VerifyHeader(const TStorageLog& log, bool verifyOnly);
  // A remote table's header and active record count, from the next block of
  // the session's reply, or of the cursor's reply. The count is read apart
  // from taking it, so that a reply is taken only once all of it is sound.
  void ReadRemoteHeader();
  // Puts back a header saved from Header() (a remote table's new one that
  // proved unsound).
  void RestoreHeader(const TIndexHeader& header) {
    WholeHeader() = header;
    DefinitionsChanged();
  }
  uint32_t ReadRemoteStatus() const;
  uint32_t ReadCursorRemoteStatus(TStorageCursor& cursor) const;
  void TakeRemoteStatus(uint32_t recordCount) { header_.SetRecordCount(recordCount); }
  std::string GetTableName() const { return owner_.GetTableName(); }
  std::string GetDirectoryName() const { return owner_.GetDatabaseName(); }
  const TIndexHeader& Header() const { return header_; }
  bool HeaderModified() const { return header_.Modified(); }

  // --- Header fields (setters mark the header modified only on a change) ---
  uint32_t GetRecordCount() const { return header_.RecordCount(); }
  void SetRecordCount(uint32_t n);
  void IncRecordCount();
  void DecRecordCount();
  uint32_t GetRootPageNumber(int index) const { return header_.Descriptor(index).RootPage(); }
  void SetRootPageNumber(int index, uint32_t page);
  uint32_t GetDataRootPageNumber(int index) const { return header_.Descriptor(index).DataRootPage(); }
  void SetDataRootPageNumber(int index, uint32_t page);
  uint32_t GetFirstFreePage(int index) const { return header_.Descriptor(index).FirstFreePage(); }
  void SetFirstFreePage(int index, uint32_t page);
  // The page the next allocation for the index takes: its free-chain head, or a new page.
  uint32_t GetNextFreePage(int index) const;
  // A temporary index counts in the temporary file; every other in the header.
  uint32_t GetNextPageNumber(int index) const;
  void SetNextPageNumber(int index, uint32_t n);
  uint32_t GetPageCount() const { return header_.NextPageNumber() - 1; }
  bool GetInternalPrimaryIndex() const { return header_.InternalPrimaryIndex(); }
  // Setting it clears descriptor 0.
  void SetInternalPrimaryIndex(bool v);
  int GetIndexCount() const { return header_.IndexCount(); }
  void SetIndexCount(int n);
  // The 16 field-number slots of an index.
  std::array<uint16_t, IndexFileLimits::MaxKeyFields> GetIndexFields(int index) const;
  TIndexDescriptor GetIndexDescriptor(int index) const { return header_.Descriptor(index); }
  // The header's own descriptor, not a copy: read on every switch of index.
  const TIndexDescriptor& IndexDescriptorRef(int index) const { return header_.Descriptor(index); }
  bool IsTemporaryIndex(int index) const { return index <= IndexNumber::Text && header_.Descriptor(index).Temporary(); }
  // Moves on at every change of an index's definition in memory: a
  // descriptor set, added, removed or repaired, the header read, taken from
  // another writer or made new, the file closed. Page pointers and counts
  // do not move it. While it stands, a definition copied from
  // IndexDescriptorRef is still the header's.
  uint64_t DefinitionSerial() const { return definitionSerial_; }

  // --- Index definitions ---
  void SetIndexDescriptor(int index, const TIndexDescriptor& d);
  void UpdateIndexDescriptor(int index, const TIndexDescriptor& d);
  void AddPrimaryIndex(const TIndexDescriptor& d);
  void AddSecondaryIndex(const TIndexDescriptor& d);
  void DeleteIndexDescriptor(int index, bool remove);
  void DropTemporaryIndexes();
  static void ClearIndexDescriptor(TIndexDescriptor& d) { d.Clear(); }
  // Descriptors 0 to the count, by name, case-insensitively; "" is the primary index.
  bool IndexExists(const std::string& name) const;

  // --- Table locks (never raise; the caller decides) ---
  bool LockWriteRange();
  bool UnlockWriteRange();
  bool LockReadByte(uint16_t& lockByte);
  bool UnlockReadByte(uint16_t lockByte);
  // How often and how far apart the locks try; the defaults are the
  // engine's (32,767 tries, 3 ms). Tests shorten them.
  void SetLockRetry(int tries, int pauseMs) { lockTries_ = tries, lockPauseMs_ = pauseMs; }
  int LockTries() const { return lockTries_; }
  int LockPauseMs() const { return lockPauseMs_; }

  // --- Page cache ---
  // The page of that number for the position's current index, in use until
  // released. False, with no page, when reading it made the cursor notice
  // another writer's change: the caller starts again from the root.
  bool GetPage(TIndexPosition& cursor, uint32_t pageNumber, TPage*& page, bool free = false);
  // For a reader that copies the leaf it lands on (a descent): GetPage,
  // except that a leaf read from the file whose place in the cache would
  // cost a branch page (with the two page buffers of an index, the page
  // above it: every lookup in a tree of three levels would read it again)
  // goes straight into copy, past the cache, and page stays null.
  bool GetPageOrCopyLeaf(TIndexPosition& cursor, uint32_t pageNumber, TPage*& page, TPage& copy);
  void ReleasePage(TPage* page);
  // A cleared page for the current index, in use: the head of its free-page
  // chain, else a new page at the end of the file.
  TPage* AllocatePage(TIndexPosition& cursor);
  void DeallocatePage(TIndexPosition& cursor, TPage* page);
  // False (no page, changed false) when the index has no root.
  bool GetRootPage(TIndexPosition& cursor, TPage*& page, bool& changed);
  bool GetDataRootPage(TIndexPosition& cursor, TPage*& page, bool& changed);
  // Writes the modified pages not in use (of index onlyIndex alone, when
  // it is not -1); true when it wrote any.
  bool FlushPages(bool onlyTemporary, int onlyIndex = -1);
  // Process-wide switch (on by default): off, a spill writes the changed
  // pages of every index, not of the one cache that needs room; tests
  // compare both ways.
  static void SetSpillByIndex(bool on);
  // Whether a full cache grew, since the last call, because its owner held
  // the write-back (TTableFileOwner::IndexWriteBackHeld).
  bool TakeDeferredWriteBack() { return std::exchange(writeBackDeferred_, false); }
  void ClearPageCache(bool onlyTemporary);
  void TrimPageCache();
  // Moves on every time a page object of the index may have left the
  // cache or been given another page number: dropped, recycled, written
  // (a written page may be recycled after), cleared or moved to another
  // slot. While it stands still, page pointers a caller kept since are
  // still the cache's own objects for their page numbers, whatever
  // changed in them meanwhile: a caller that checks their contents again
  // may use them in place of a fetch (see TIndexTree's kept paths).
  uint64_t PageSerial(int index) const { return pageSerials_[size_t(index)]; }
  void AdvancePageSerial(int index) { ++pageSerials_[size_t(index)]; }
  // Moves on with every change to the shape of an index's tree by any
  // cursor: a page allocated or freed, split, merged, rebalanced with a
  // sibling, or the root collapsed. Keys put in or taken out without one
  // leave every page where it was, the last of its level still the last and
  // a branch's last entry still naming the same child: while this and the
  // page serial stand still, a kept right-edge path (TIndexTree) is still
  // the right edge without its pages being looked at again. One for all the
  // indexes of the file (a file object is made for every table opened, and
  // such changes are rare beside the keys that go in without one); never set
  // back, also not by a reset, so that a mark kept before can never match a
  // later one by chance.
  uint64_t TreeShapeMark() const { return treeShapeMark_; }
  void AdvanceTreeShapeMark() { ++treeShapeMark_; }
  // Raises the table-full error when keyInserts key insertions could need
  // more new pages than the file can still grow by: each may split a page
  // on every level of its index and add a level. A write asks before it
  // changes anything, since a split that finds no room leaves its page
  // overfull. Pages on the free chains are not counted, so a write is
  // refused up to a few dozen pages before the file's limit.
  void CheckRoomForKeys(size_t keyInserts) const;
  // Lets every index's cache hold at least pages pages until the next
  // TrimPageCache, which gives back what lies above the session's size.
  void RaiseCacheCapacity(size_t pages);
  std::unique_ptr<TPage> NewPageObject() { return pool_.Pop(); }
  void DisposePageObject(std::unique_ptr<TPage>& page) { pool_.Push(page); }
  // Cached pages of an index and its cache capacity, for tests and statistics.
  size_t CachedPageCount(int index) const { return caches_[index].pages.size(); }
  size_t CacheCapacity(int index) const { return caches_[index].capacity; }
  // Branch pages an index may cache beyond the session's index buffer size
  // (see GetPageOrCopyLeaf).
  static constexpr size_t BranchPagesBeyondBudget = 32;
  // The cached page of that number, or null; its use count is not raised.
  TPage* FindCached(int index, uint32_t pageNumber) const;

  // --- Errors, with the table and database names ---
  [[noreturn]] void RaiseError(uint16_t code, const std::string& index = {}) const;
  // Pages and header of an encrypted table pass through the scrambler whole.
  void ScrambleBlock(uint8_t* block) const;
  void UnscrambleBlock(uint8_t* block) const;

 private:
  // An index's cached pages by page number (a TNumberMap: one probe where a
  // sorted array took a binary search and moved half of itself on each
  // insert and removal, once a transaction holds thousands of changed
  // pages). Write-back puts the changed pages in number order itself.
  class TCachedPages {
   public:
    size_t size() const { return map_.size(); }
    // The slot of page n, valid until the next insert or removal; false
    // when the page is not cached.
    bool Find(uint32_t n, size_t& slot) const { return map_.FindSlot(n, slot); }
    std::unique_ptr<TPage>& operator[](size_t slot) { return map_.AtSlot(slot); }
    const std::unique_ptr<TPage>& operator[](size_t slot) const { return map_.AtSlot(slot); }
    // False, the page left with the caller, when its number is cached already.
    bool Insert(std::unique_ptr<TPage>& page) { return map_.Insert(page->PageNumber(), page); }
    std::unique_ptr<TPage> Take(size_t slot) { return map_.TakeSlot(slot); }
    // f(TPage*) for each cached page, in no particular order.
    template <class F>
    void ForEach(F&& f) const {
      map_.ForEach(f);
    }
    // f(std::unique_ptr<TPage>&) for each page, which f takes; then none is cached.
    template <class F>
    void Drain(F&& f) {
      map_.Drain(f);
    }
    TNumberMap<TPage>& Table() { return map_; }

   private:
    TNumberMap<TPage> map_;
  };
  struct TPageCache {
    TCachedPages pages;
    size_t capacity = 0;
    TPage* head = nullptr;  // most recently used
    TPage* tail = nullptr;  // least recently used
    // Changed pages the search for a reusable page met: they cannot be
    // reused before they are written (never inside a transaction), so they
    // wait here instead of being walked past on every search. Written back,
    // they return to the least recently used end.
    TPage* pinned = nullptr;
    // Pages of capacity granted to branch pages beyond the session's size.
    size_t branchExtra = 0;
  };

  void NewHeader();
  // ReadHeader at an open, with no copy through the read buffer: every
  // open reads the header, and a failed read closes the file again (the
  // next open reads it anew), so no earlier header needs keeping meanwhile.
  void ReadHeaderInPlace();
  void DefinitionsChanged() { definitionSerial_ = NewDefinitionSerial(); }
  // ZEFTAR_SEARCHCOLREQD for a key field the table lacks or a BLOB field.
  void CheckKeyFields(const TIndexDescriptor& d, const std::string& indexName) const;
  // The key-field slots of a stored descriptor: false on a gap (a 0 followed
  // by a number), a field the table lacks or one that accept refuses. size
  // sums (key size + 1) over the fields.
  template <class Accept>
  bool ValidKeyFieldSlots(const TIndexDescriptor& d, bool stopAtMissing, Accept accept, uint32_t& size) const;
  bool ValidPagePointers(const TIndexDescriptor& d) const;
  void CheckHeader() const;
  // The header bytes CheckHeader reads, in three spans: the version, the
  // next page number and the count with descriptors 0 to the count; the
  // text index's descriptor; the internal primary flag. (The change
  // counter and the record count move with every write and are not read.)
  bool SameAsChecked() const;
  void TakeCheckedImage(uint64_t fields);
  // What the last passing check read: those bytes, and the owner's number
  // for the fields it read (0: none kept). Kept through a close and a
  // renewal, as it is only compared with.
  std::vector<uint8_t> checkedBytes_;
  uint64_t checkedFields_ = 0;
  // Verification of one descriptor's key-field slots; counts the fields and
  // sums their key sizes when sizes is set.
  void VerifyKeyFieldSlots(int index, bool sizes, const TStorageLog& log, bool verifyOnly, bool& ok,
                           uint32_t& size, int& counted);
  void VerifyCountAndPointers(int index, int counted, const TStorageLog& log, bool verifyOnly, bool& ok);
  void ReadBlock(TFileHandler& file, int64_t offset, uint8_t* dest, bool allowShort);
  void CheckIndex(int index) const;
  bool UsesTemporaryFile(int index) const { return index <= IndexNumber::LastSecondary && IsTemporaryIndex(index); }
  bool FindCachedPage(int index, uint32_t pageNumber, size_t& position) const;
  TPage* FindRecentPage(int index, uint32_t pageNumber) const;
  std::unique_ptr<TPage> NewCachePage(int index, uint32_t pageNumber, bool loading);
  void AddToMRUHead(int index, TPage* page);
  void MoveToMRUHead(int index, TPage* page);
  // A cached page asked for: marked for the search for a page to reuse
  // (small caches: to the head).
  void Refer(int index, TPage* page);
  void UnlinkFromMRU(int index, TPage* page);
  TPage* FindReusablePage(int index);
  void Pin(int index, TPage* page);
  // Pinned pages that are no longer changed go back to the recency list.
  void UnpinWritten(int index);
  TPage* FindReusableAfterFlush(int index);
  // In a transaction: the caches hold what they may (TransactionBufferBytes),
  // so the changed pages go to the spill file rather than a cache grows.
  bool SpillDue() const;
  // The changed pages of index into the spill file; -1: of every index.
  void SpillPages(int index);
  // loading: the caller fills the page from the file at once (LoadFromBuffer
  // sets every field and clears the entry buffer), so a recycled page is not
  // cleared twice.
  TPage* AllocateCachePage(int index, uint32_t pageNumber, bool loading = false);
  std::unique_ptr<TPage> RecycleCachePage(int index, uint32_t pageNumber, bool loading);
  bool DropCachePage(int index);
  TPage* ReadPage(int index, uint32_t pageNumber, bool free);
  // The page's 4096 bytes as stored, into readBuffer_.
  void ReadPageBytes(int index, uint32_t pageNumber);
  // Taking one more page into the index's cache gives up no branch page
  // (or gives up none at all).
  bool CachesLeafWithoutLosingABranch(int index);
  void ClearCache(int index);
  bool SelectedForFlush(int index, bool onlyTemporary) const;
  void CloseTemporaryFile();

  TIndexFileOwner& owner_;
  // Neither is zeroed as it grows: a block read in is filled whole (a
  // short read clears the rest), and a block written is built whole.
  std::vector<uint8_t, TUninitAllocator<uint8_t>> readBuffer_;
  std::vector<uint8_t, TUninitAllocator<uint8_t>> writeBuffer_;
  TIndexHeader header_{};
  // The header replaced whole: read, taken from another writer, put back.
  TIndexHeader& WholeHeader() {
    descriptorsWithPages_ = kAllDescriptors;
    return header_;
  }
  static constexpr uint64_t kAllDescriptors = (uint64_t(1) << IndexFileLimits::DescriptorCount) - 1;
  // The descriptors whose page pointers (root, free chain, data root) may
  // be other than 0 (bit i: descriptor i); every other one's are 0. A
  // descriptor written as a whole counts, as does every descriptor of a
  // header read or taken whole. (Kept after the caches, whose places the
  // lookups' code is laid out for.)
  void NotePages(int index) { descriptorsWithPages_ |= uint64_t(1) << index; }
  TIndexDescriptor& WritableDescriptor(int index) {
    NotePages(index);
    return header_.Descriptor(index);
  }
  uint64_t definitionSerial_ = NewDefinitionSerial();
  TPageStack pool_;
  std::array<TPageCache, IndexFileLimits::DescriptorCount> caches_;
  // The caches that may differ from a new object's since the last reset
  // (bit i: descriptor i): a page taken in, the capacity raised, caches
  // moved between slots. A close, a discard and a reset visit only these:
  // a one-row lookup uses two or three of the 33.
  uint64_t touchedCaches_ = 0;
  static constexpr uint64_t kAllCaches = (uint64_t(1) << IndexFileLimits::DescriptorCount) - 1;
  static_assert(IndexFileLimits::DescriptorCount < 64);
  void TouchCache(int index) { touchedCaches_ |= uint64_t(1) << index; }
  // f(i) for each touched cache, in descriptor order.
  template <class F>
  void ForEachTouchedCache(F&& f) {
    for (uint64_t left = touchedCaches_; left != 0; left &= left - 1) f(std::countr_zero(left));
  }
  // By slot, not by cache: a cache moving to another slot moves no serial.
  std::array<uint64_t, IndexFileLimits::DescriptorCount> pageSerials_{};
  uint64_t treeShapeMark_ = 0;
  void AdvanceAllPageSerials() {
    for (uint64_t& serial : pageSerials_) ++serial;
  }
  size_t defaultCapacity_ = 0;
  std::unique_ptr<TFileHandler> temporaryFile_;
  uint32_t temporaryNextPage_ = 1;
  int lockTries_ = IndexFileLocks::Tries;
  int lockPauseMs_ = IndexFileLocks::PauseMs;
  bool writeBackDeferred_ = false;
  uint64_t descriptorsWithPages_ = 0;
};
