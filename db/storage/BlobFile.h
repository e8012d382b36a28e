#pragma once
// The BLOB file of a table (layout in BlobFileFormat.h): its header, the
// chains of blocks that hold each BLOB value, the free chain, the table's
// read and write locks, verification and repair, and the block cache.
//
// The cache keeps recently used blocks of one open table for all of its
// cursors in the process: a list sorted by block number for lookups and a
// most-recently-used chain for recycling. Reads fetch up to 16 KB of
// consecutive blocks at once; modified blocks go back in runs of consecutive
// numbers, one write per run. A block is in use from GetBlock to
// ReleaseBlock; blocks in use or modified are never recycled, and inside a
// transaction the cache grows rather than writing anything before commit.
//
// Errors carry the table's name and database name:
//   ZEFTAR_OLDVERSION     version byte not 5
//   ZEFTAR_HEADERCORRUPT  first free block out of range at open; a block
//                         size below 19 at creation or open
//   ZEFTAR_MEMOCORRUPT    block 0, a number or link out of range, a chain
//                         that comes back to itself, a wrong BLOB id while
//                         freeing
//   ZEFTAR_TABLEFULL      appending past 2,000,000,000 blocks or
//                         4,000,000,000 bytes
//   ZEFTAR_READERR, ZEFTAR_WRITEERR  from the file handler
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "db/storage/BlobFileFormat.h"
#include "db/storage/Block.h"
#include "db/storage/FileHandler.h"
#include "db/storage/TableFileOwner.h"

// Receives one line of a verification or repair report.
using TStorageLog = std::function<void(const std::string& line)>;

class TBlobFile : public TFileHandler {
 public:
  // Blocks the cache grows by when nothing can be recycled.
  static constexpr size_t CacheGrowStep = 32;
  // Bytes one read-ahead fetches at most.
  static constexpr uint32_t ReadAheadBytes = 16384;
  // How many of the most recently used blocks are checked before the
  // binary search: BLOB chains are walked block after block.
  static constexpr int RecentBlocks = 4;
  // Lock attempts and the pause between them.
  static constexpr int DefaultLockTries = 32767;
  static constexpr int DefaultLockPauseMs = 3;

  // table is the owning table; it outlives the file.
  explicit TBlobFile(TTableFileOwner* table);
  ~TBlobFile() override;

  // A closed file back to a new object's state in place, its lock waits
  // (SetLockRetry) and the spare blocks and buffers its memory keeps
  // excepted; False (nothing done) when it is open.
  bool ResetClosed() noexcept;

  // Opens the file and reads and checks its header. The block size must be
  // set first.
  void Open() override;
  // Empties the cache (modified blocks are not written) and closes.
  void Close() override;
  // Creates the file with a fresh header image (version 5, no blocks, the
  // modified flag set); the header reaches the disk with WriteHeader.
  void CreateFile() override;

  // Set by the owning table before Open or CreateFile.
  void SetBlockSize(uint16_t blockSize) { blockSize_ = blockSize; }
  uint16_t BlockSize() const { return blockSize_; }
  void SetEncrypted(bool encrypted) { encrypted_ = encrypted; }
  bool Encrypted() const { return encrypted_; }
  TTableFileOwner* Table() const { return table_; }

  // Header.
  void ReadHeader();
  // Writes the header when forced or modified, raising the change counter;
  // false when nothing was written.
  bool WriteHeader(bool force);
  void SetHeaderModified();
  void ReadRemoteHeader();
  // Puts back a header saved from Header() (a remote table's new one that
  // proved unsound).
  void RestoreHeader(const TBlobHeader& header) { WholeHeader() = header; }
  // Re-reads the stored header; when its change counter moved, takes it and
  // returns true.
  bool HeaderChanged();
  void SetFirstFreeBlock(uint32_t block);
  // Cuts the file after the header and starts afresh with no blocks.
  void EmptyBlocks();
  void ValidateHeader();
  void CheckVersion();
  bool IsValidFreeBlock(uint32_t block) const;
  const TBlobHeader& Header() const { return *header_; }
  bool HeaderModified() const { return header_->Modified(); }
  uint32_t GetChangeCount() const { return header_->ChangeCount(); }
  // A damaged next block number of 0 counts as no blocks, not as 2^32 - 1.
  uint32_t GetBlockCount() const {
    uint32_t next = header_->NextBlockNumber();
    return next ? next - 1 : 0;
  }
  uint32_t GetBlockDataSize() const { return BlockDataSize(blockSize_); }
  // The first free block, or the next block number when none is free.
  uint32_t GetNextFreeBlock() const;
  // Blocks needed for bytes bytes of data, rounded up.
  uint32_t GetBlocksNeeded(uint32_t bytes) const;
  // Raises the table-full error when values of these sizes could not all
  // be written in new blocks at the end of the file. A write asks before
  // it changes anything: its record and keys would otherwise be in when
  // its memo is refused. Free blocks are not counted.
  void CheckRoomForValues(const std::vector<uint32_t>& sizes) const;

  // Blocks and chains. cursor may be null (no read view to take).
  // A cleared block off the free chain, or appended; returned in use.
  TBlock* AllocateBlock(TStorageCursor* cursor);
  // Puts the block at the head of the free chain; while frees are held
  // back, only notes it for ReleaseHeldFrees.
  void DeallocateBlock(TBlock* block);
  // A table holds freed blocks back until the records that stop using them
  // are written: a writer killed in between leaves the old value whole (or
  // the block unused, which repair reclaims) and never a record pointing at
  // a block that was handed to another value. A value rewritten then goes
  // to new blocks too.
  void SetHoldFrees(bool hold) { holdFrees_ = hold; }
  bool HoldsFrees() const { return holdFrees_; }
  // Puts the blocks held back so far on the free chain.
  void ReleaseHeldFrees(TStorageCursor* cursor);
  size_t HeldFreeCount() const { return heldFrees_.size(); }
  // Frees the chain that starts at firstBlock (nothing when 0), which must
  // carry blobId unless correctIds; firstBlock becomes 0.
  void FreeBlob(TStorageCursor* cursor, uint32_t& firstBlock, bool correctIds, uint32_t blobId);
  // Frees first (held by the caller, released here) and every block that
  // follows it in its chain; every following block must carry blobId unless
  // correctIds. blocksNeeded sizes the read-ahead.
  void FreeBlockChain(TStorageCursor* cursor, TBlock* first, bool correctIds, uint32_t blobId,
                      uint32_t blocksNeeded);

  // The table's write lock and a reader's lock byte; false when every try
  // failed. The unlocks are false when the range was not held.
  bool LockWriteRange();
  bool UnlockWriteRange();
  bool LockReadByte(uint16_t& lockByte);
  bool UnlockReadByte(uint16_t lockByte);
  bool HoldsWriteRange() const { return writeLocked_; }
  // Tests shorten the waiting.
  void SetLockRetry(int tries, int pauseMs) {
    lockTries_ = tries;
    lockPauseMs_ = pauseMs;
  }
  int LockTries() const { return lockTries_; }
  int LockPauseMs() const { return lockPauseMs_; }

  // Verification and repair (verifyOnly false repairs): false when a
  // problem was found.
  // correctInMemory (verification only): the block count and free head are
  // corrected in memory, never in the file; re-read the header afterwards.
  bool VerifyHeader(const TStorageLog& log, bool verifyOnly, bool correctInMemory = false);
  // Checks the chain of one record's BLOB field; a repair may drop the
  // reference (firstBlock 0), cut the chain or correct the total size.
  bool VerifyBlob(const TStorageLog& log, bool verifyOnly, bool correctIds, uint32_t recordNumber,
                  uint32_t blobId, uint32_t& firstBlock);
  // Marks in used (indexed by block number, sized GetBlockCount() + 1) the
  // blocks of the chain that starts at first, up to a link out of the file
  // or back into blocks already marked.
  void MarkChainUsed(uint32_t first, std::vector<bool>& used);
  // Checks the free chain against the blocks live values use: a block
  // both free and used, a loop, a link past the file. Logs each finding
  // (with the fix in repair mode); false when one was found.
  bool VerifyFreeChain(const TStorageLog& log, bool verifyOnly, const std::vector<bool>& used);
  // Makes the free chain exactly the blocks that used does not mark, the
  // lowest first; frees held back are dropped, as the chain covers them.
  void RebuildFreeChain(const std::vector<bool>& used);

  // Block cache.
  // Block n with its use count raised, read with read-ahead of up to count
  // blocks when useReadAhead; n equal to the next block number appends a
  // zero block. False (and no block) only when the cursor had to re-read the
  // table first.
  bool GetBlock(TStorageCursor* cursor, uint32_t n, TBlock*& block, uint32_t count,
                bool useReadAhead);
  void ReleaseBlock(TBlock* block) {
    if (block) block->DecUseCount();
  }
  // Binary search; the index found, or where n would go.
  bool FindCachedBlock(uint32_t n, size_t& index) const;
  TBlock* FindRecentBlock(uint32_t n) const;
  // Writes modified blocks not in use, in runs; true when anything was
  // written.
  bool FlushBlocks();
  // Gives every cached block back to the pool without writing; the frees
  // held back go with them (their blocks stay as the file has them).
  void ClearBlockCache();
  // Shrinks the cache back towards its size after it grew in a
  // transaction.
  void TrimBlockCache();
  bool DropCacheBlock();

  // The block cache's size in blocks and its statistics.
  size_t CacheSize() const;
  size_t CacheCapacity() const { return cacheCapacity_; }
  size_t CachedBlockCount() const { return cacheList_.size(); }
  size_t PooledBlockCount() const { return blockPool_.Count(); }
  uint32_t CacheHits() const { return cacheHits_; }
  uint32_t ReadRequests() const { return readRequests_; }
  uint32_t FileReads() const { return fileReads_; }
  uint32_t ReadAhead() const { return readAhead_; }

  // Raises code with the table's database and table names.
  [[noreturn]] void RaiseError(uint16_t code) const;

 private:
  friend class TBlock;

  void CheckBlockSize() const;
  // The header as stored, unscrambled.
  TBlobHeader ReadStoredHeader();
  void ResetStatistics();
  void MarkHeaderModified() { WritableHeader().SetModified(true); }
  // Blocks taken off the free chain hold its links on disk until they are
  // written over: a writer killed after writing them but before the
  // header would leave the stored chain running through a BLOB in use.
  // So before such blocks go out, a header with an empty free chain and
  // the stored block count goes first: a kill after it leaves only unused
  // blocks (repair rebuilds the chain). The full header follows as always.
  void ReserveInHeader();
  bool ForceBufferFlush() const;
  // Block n through the cache, retrying while the cursor re-reads.
  TBlock* FetchBlock(TStorageCursor* cursor, uint32_t n, uint32_t count, bool useReadAhead);
  // Reads count blocks from first into the cache; block first, or null when
  // the file ended before it.
  TBlock* ReadBlocks(uint32_t first, uint32_t count);

  void AddToMRUHead(TBlock* block);
  void MoveToMRUHead(TBlock* block);
  void UnlinkFromMRU(TBlock* block);
  // A cleared block for number n, in neither the list nor the MRU chain;
  // InsertCached puts it into both.
  std::unique_ptr<TBlock> AllocateCacheBlock(uint32_t n);
  std::unique_ptr<TBlock> NewCacheBlock(uint32_t n);
  std::unique_ptr<TBlock> RecycleCacheBlock(uint32_t n);
  TBlock* FindReusableBlock() const;
  // In a transaction: the cache holds what it may (TransactionBufferBytes),
  // so its changed blocks go to the spill file rather than it grows; True
  // when they went.
  bool SpillIfDue();
  // Into the sorted list and at the MRU head.
  TBlock* InsertCached(std::unique_ptr<TBlock> block);
  // Takes the block out of the sorted list; ZEFTAR_MEMOCORRUPT when it is
  // not where the search says.
  std::unique_ptr<TBlock> RemoveCached(TBlock* block);

  void UnscrambleInPlace(uint8_t* bytes, uint32_t count) const;
  void ScrambleInPlace(uint8_t* bytes, uint32_t count) const;
  void LogProblem(const TStorageLog& log, bool verifyOnly, const std::string& text) const;

  TTableFileOwner* table_;
  bool holdFrees_ = false;
  std::vector<uint32_t> heldFrees_;
  std::vector<uint8_t> readBuffer_;
  uint32_t readSize_ = 0;
  uint64_t readOffset_ = 0;
  std::vector<uint8_t> writeBuffer_;
  // Each of the two headers is the file's own buffer, or after a reset the
  // zero header every reset file shares: a new object's, left in place
  // until a change of part of it clears the own buffer first (Writable...),
  // or a whole header replaces it (Whole...). A table without BLOB fields
  // never opens the file, and its renewal at every close writes nothing.
  const TBlobHeader* header_ = &ownHeader_;
  // The header as last read or written; its block count cut to what the
  // file has when the file was cut behind it.
  const TBlobHeader* stored_ = &ownStored_;
  TBlobHeader ownHeader_;
  TBlobHeader ownStored_;
  static TBlobHeader& Own(const TBlobHeader*& shown, TBlobHeader& own, bool whole) {
    if (shown != &own) {
      if (!whole) own.Clear();
      shown = &own;
    }
    return own;
  }
  TBlobHeader& WritableHeader() { return Own(header_, ownHeader_, false); }
  TBlobHeader& WholeHeader() { return Own(header_, ownHeader_, true); }
  TBlobHeader& WritableStored() { return Own(stored_, ownStored_, false); }
  TBlobHeader& WholeStored() { return Own(stored_, ownStored_, true); }
  uint16_t blockSize_ = BlobFileLimits::DefaultBlockSize;
  bool encrypted_ = false;

  std::vector<std::unique_ptr<TBlock>> cacheList_;
  size_t cacheCapacity_ = 0;
  TBlock* mruHead_ = nullptr;
  TBlock* mruTail_ = nullptr;
  TBlockStack blockPool_;
  uint32_t cacheHits_ = 0;
  uint32_t readRequests_ = 0;
  uint32_t fileReads_ = 0;
  uint32_t readAhead_ = 1;

  bool writeLocked_ = false;
  int lockTries_ = DefaultLockTries;
  int lockPauseMs_ = DefaultLockPauseMs;
  std::minstd_rand lockRandom_;
};
