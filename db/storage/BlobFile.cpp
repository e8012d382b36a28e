#include "db/storage/BlobFile.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <unordered_set>

#include "db/base/EngineErrors.h"
#include "db/storage/Scrambler.h"

namespace {

// File buffers grow in steps of this many bytes and never shrink while the
// file is open.
constexpr size_t kBufferGranularity = 4096;

void GrowBuffer(std::vector<uint8_t>& buffer, size_t size) {
  if (buffer.size() >= size) return;
  buffer.resize((size + kBufferGranularity - 1) / kBufferGranularity * kBufferGranularity);
}

// Counts the forks of this process: a child must not go on with its
// parent's seeds (the two would pick the same bytes of a file they share).
std::atomic<uint32_t> forksSeen{0};

void CountFork() { forksSeen.fetch_add(1, std::memory_order_relaxed); }

// A seed for a file's read-byte picks. The picks only need to differ from
// those of the other readers of the same file, here and in other processes:
// a thread asks the system for randomness once (again in a forked child)
// and gives each file after that a seed of its own from a generator of
// another kind, so that no file's picks are another's moved on by a step.
// (Asking the system at every file cost more than the rest of the object's
// making.)
uint32_t NextReadByteSeed() {
  static const bool forksCounted = ::pthread_atfork(nullptr, nullptr, CountFork) == 0;
  struct TSeeds {
    std::mt19937 engine;
    uint32_t forks = 0;
    bool seeded = false;
  };
  thread_local TSeeds seeds;
  const uint32_t forks = forksSeen.load(std::memory_order_relaxed);
  if (!seeds.seeded || seeds.forks != forks || !forksCounted) {
    seeds.engine.seed(std::random_device{}());
    seeds.forks = forks;
    seeds.seeded = true;
  }
  return uint32_t(seeds.engine());
}

// The headers of every reset file: a new object's, all zeros.
const TBlobHeader kResetHeader{};

}  // namespace

TBlobFile::TBlobFile(TTableFileOwner* table)
    : table_(table), blockPool_(this), lockRandom_(NextReadByteSeed()) {}

TBlobFile::~TBlobFile() { TBlobFile::Close(); }

// Every field as the constructor leaves it. The close emptied the cache
// into the spare blocks, which stay (a block of another size is let go
// when taken); the buffers are scratch space, written before they are
// read, kept up to a bound. The read-byte seed is drawn anew, as for a
// new object: its picks must differ from the last ones on the same file.
bool TBlobFile::ResetClosed() noexcept {
  if (IsOpen()) return false;
  TFileHandler::ResetClosed();
  holdFrees_ = false;
  heldFrees_.clear();
  constexpr size_t kKeptBufferBytes = 64 * 1024;
  if (readBuffer_.capacity() > kKeptBufferBytes) decltype(readBuffer_)().swap(readBuffer_);
  if (writeBuffer_.capacity() > kKeptBufferBytes) decltype(writeBuffer_)().swap(writeBuffer_);
  readSize_ = 0;
  readOffset_ = 0;
  header_ = stored_ = &kResetHeader;
  blockSize_ = BlobFileLimits::DefaultBlockSize;
  encrypted_ = false;
  for (size_t i = cacheList_.size(); i-- > 0;) blockPool_.Push(cacheList_[i]);
  cacheList_.clear();
  cacheCapacity_ = 0;
  mruHead_ = mruTail_ = nullptr;
  cacheHits_ = readRequests_ = fileReads_ = 0;
  readAhead_ = 1;
  writeLocked_ = false;
  lockRandom_.seed(NextReadByteSeed());
  return true;
}

void TBlobFile::RaiseError(uint16_t code) const {
  if (table_) RaiseEngineError(code, "", "", table_->GetDatabaseName(), table_->GetTableName());
  RaiseEngineError(code, "", "", "", FileName());
}

void TBlobFile::CheckBlockSize() const {
  // A block of 18 bytes or less has no room for data: every size computed
  // from it would underflow.
  if (!IsValidBlockSize(blockSize_)) RaiseError(ZEFTAR_HEADERCORRUPT);
}

void TBlobFile::ResetStatistics() {
  cacheHits_ = readRequests_ = fileReads_ = 0;
  readAhead_ = std::max<uint32_t>(1, ReadAheadBytes / blockSize_);
}

bool TBlobFile::ForceBufferFlush() const {
  return table_ && table_->SessionSettings().ForceBufferFlush;
}

void TBlobFile::Open() {
  if (IsOpen()) return;
  CheckBlockSize();
  TFileHandler::Open();
  try {
    ReadHeader();
    CheckVersion();
  } catch (...) {
    TFileHandler::Close();
    throw;
  }
  cacheCapacity_ = CacheSize();
  ResetStatistics();
}

void TBlobFile::Close() {
  if (!IsOpen()) return;
  ClearBlockCache();
  ResetStatistics();
  writeLocked_ = false;
  TFileHandler::Close();
}

void TBlobFile::CreateFile() {
  CheckBlockSize();
  TFileHandler::CreateFile();
  TBlobHeader& h = WholeHeader();
  h.Clear();
  h.SetVersion(BlobFileLimits::FormatVersion);
  h.SetFirstFreeBlock(0);
  h.SetNextBlockNumber(1);
  MarkHeaderModified();
  // The new file holds no block yet.
  WholeStored() = h;
  ClearBlockCache();
  cacheCapacity_ = CacheSize();
  ResetStatistics();
}

// ---------------------------------------------------------------- header

void TBlobFile::UnscrambleInPlace(uint8_t* bytes, uint32_t count) const {
  if (encrypted_) UnscrambleBytes(bytes, count, DataScrambleSeeds);
}

void TBlobFile::ScrambleInPlace(uint8_t* bytes, uint32_t count) const {
  if (encrypted_) ScrambleBytes(bytes, count, DataScrambleSeeds);
}

TBlobHeader TBlobFile::ReadStoredHeader() {
  TBlobHeader stored;
  ReadAt(0, stored.Data(), int32_t(TBlobHeader::Size), false);
  UnscrambleInPlace(stored.Data(), TBlobHeader::Size);
  return stored;
}

void TBlobFile::ReadHeader() {
  TBlobHeader& h = WholeHeader();
  h = ReadStoredHeader();
  h.SetModified(false);
  WholeStored() = h;
}

bool TBlobFile::WriteHeader(bool force) {
  if (!force && !header_->Modified()) return false;
  WritableHeader().SetChangeCount(header_->ChangeCount() + 1);
  GrowBuffer(writeBuffer_, TBlobHeader::Size);
  std::memcpy(writeBuffer_.data(), header_->Data(), TBlobHeader::Size);
  ScrambleInPlace(writeBuffer_.data(), TBlobHeader::Size);
  WriteAt(0, writeBuffer_.data(), int32_t(TBlobHeader::Size));
  WholeStored() = *header_;
  if (table_) table_->SetWritten();
  WritableHeader().SetModified(false);
  return true;
}

void TBlobFile::ReserveInHeader() {
  if (header_->FirstFreeBlock() == stored_->FirstFreeBlock()) return;
  const TBlobHeader full = *header_;
  WritableHeader().SetNextBlockNumber(std::min(stored_->NextBlockNumber(), full.NextBlockNumber()));
  WritableHeader().SetFirstFreeBlock(0);
  WriteHeader(true);
  // Only the change counter moves on with the full image.
  const uint32_t changeCount = header_->ChangeCount();
  TBlobHeader& h = WholeHeader();
  h = full;
  h.SetChangeCount(changeCount);
  MarkHeaderModified();
}

void TBlobFile::SetHeaderModified() {
  WritableHeader().SetChangeCount(header_->ChangeCount() + 1);
  MarkHeaderModified();
  if (table_) table_->SetWritten();
}

void TBlobFile::ReadRemoteHeader() {
  if (table_) table_->ReadReplyBlock(WritableHeader().Data(), TBlobHeader::Size);
}

bool TBlobFile::HeaderChanged() {
  // The change counter leads the header: when it stands, the header does
  // (the scrambling runs from the first byte on).
  uint8_t count[4];
  ReadAt(0, count, int32_t(sizeof count), false);
  UnscrambleInPlace(count, sizeof count);
  if (LoadU32(count) == header_->ChangeCount()) return false;
  TBlobHeader stored = ReadStoredHeader();
  if (stored.ChangeCount() == header_->ChangeCount()) return false;
  WholeHeader() = stored;
  WholeStored() = stored;
  return true;
}

void TBlobFile::SetFirstFreeBlock(uint32_t block) {
  if (block == header_->FirstFreeBlock()) return;
  WritableHeader().SetFirstFreeBlock(block);
  MarkHeaderModified();
}

void TBlobFile::EmptyBlocks() {
  // The cached blocks belong to the chains being thrown away; left in the
  // cache they would answer for the new blocks of the same numbers.
  ClearBlockCache();
  {
    TFileHandlerGuard guard(*this);
    Seek(0, BlobFileLimits::HeaderSize);
    Write(nullptr, 0);
  }
  if (ForceBufferFlush()) Flush();
  WritableStored().SetNextBlockNumber(1);
  WritableStored().SetFirstFreeBlock(0);
  WritableHeader().SetVersion(BlobFileLimits::FormatVersion);
  WritableHeader().SetNextBlockNumber(1);
  WritableHeader().SetFirstFreeBlock(0);
  MarkHeaderModified();
}

void TBlobFile::CheckVersion() {
  if (header_->Version() != BlobFileLimits::FormatVersion) RaiseError(ZEFTAR_OLDVERSION);
}

void TBlobFile::ValidateHeader() {
  CheckVersion();
  if (!IsValidFreeBlock(header_->FirstFreeBlock())) RaiseError(ZEFTAR_HEADERCORRUPT);
}

bool TBlobFile::IsValidFreeBlock(uint32_t block) const {
  if (header_->NextBlockNumber() <= 1) return block == 0;
  return block <= GetBlockCount();
}

uint32_t TBlobFile::GetNextFreeBlock() const {
  uint32_t first = header_->FirstFreeBlock();
  return first ? first : header_->NextBlockNumber();
}

uint32_t TBlobFile::GetBlocksNeeded(uint32_t bytes) const {
  uint32_t size = GetBlockDataSize();
  return size ? (bytes + size - 1) / size : 0;
}

void TBlobFile::CheckRoomForValues(const std::vector<uint32_t>& sizes) const {
  uint64_t blocks = 0;
  for (uint32_t size : sizes) blocks += GetBlocksNeeded(size);
  if (blocks == 0) return;
  const uint64_t next = header_->NextBlockNumber() ? header_->NextBlockNumber() : 1;
  const uint64_t last = next + blocks - 1;
  if (last > BlobFileLimits::MaxBlocks ||
      uint64_t(BlobFileLimits::HeaderSize) + last * blockSize_ > BlobFileLimits::MaxFileBytes)
    RaiseError(ZEFTAR_TABLEFULL);
}

// ---------------------------------------------------------------- chains

TBlock* TBlobFile::FetchBlock(TStorageCursor* cursor, uint32_t n, uint32_t count,
                              bool useReadAhead) {
  TBlock* block = nullptr;
  while (!GetBlock(cursor, n, block, count, useReadAhead)) {
  }
  return block;
}

TBlock* TBlobFile::AllocateBlock(TStorageCursor* cursor) {
  TBlock* block = nullptr;
  bool fromFreeChain = false;
  // A re-read of the table may have changed the header: start over.
  do {
    fromFreeChain = header_->FirstFreeBlock() != 0;
  } while (!GetBlock(cursor, GetNextFreeBlock(), block, 1, false));
  TBlockHold hold(block);
  if (fromFreeChain) {
    // A free link out of range would hand out a block that does not exist
    // or put the chain in a loop.
    uint32_t next = block->NextBlock();
    if (next == block->BlockNumber() || !IsValidFreeBlock(next)) RaiseError(ZEFTAR_MEMOCORRUPT);
    SetFirstFreeBlock(next);
  }
  block->Clear();
  // The copy on disk still holds the free block's old bytes.
  block->SetModified();
  return hold.release();
}

void TBlobFile::DeallocateBlock(TBlock* block) {
  if (holdFrees_) {
    heldFrees_.push_back(block->BlockNumber());
    return;
  }
  block->SetNextBlock(header_->FirstFreeBlock());
  SetFirstFreeBlock(block->BlockNumber());
}

void TBlobFile::ReleaseHeldFrees(TStorageCursor* cursor) {
  // Taken off the list first: a failure leaves the rest unused, never
  // freed twice.
  std::vector<uint32_t> held;
  held.swap(heldFrees_);
  for (uint32_t n : held) {
    if (n == 0 || n > GetBlockCount()) continue;
    TBlockHold block(FetchBlock(cursor, n, 1, false));
    // Id 0 is no value's: a reader still holding the old reference finds
    // the value gone instead of reading a chain that now links free blocks.
    block->SetBlobID(0);
    block->SetNextBlock(header_->FirstFreeBlock());
    SetFirstFreeBlock(n);
  }
}

void TBlobFile::FreeBlob(TStorageCursor* cursor, uint32_t& firstBlock, bool correctIds,
                         uint32_t blobId) {
  if (firstBlock == 0) return;
  if (firstBlock > GetBlockCount()) RaiseError(ZEFTAR_MEMOCORRUPT);
  TBlock* first = FetchBlock(cursor, firstBlock, 1, false);
  if (first->BlobId() != blobId) {
    if (!correctIds) {
      ReleaseBlock(first);
      RaiseError(ZEFTAR_MEMOCORRUPT);
    }
    first->SetBlobID(blobId);
  }
  FreeBlockChain(cursor, first, correctIds, blobId, GetBlocksNeeded(first->BlobSize()));
  firstBlock = 0;
}

void TBlobFile::FreeBlockChain(TStorageCursor* cursor, TBlock* first, bool correctIds,
                               uint32_t blobId, uint32_t blocksNeeded) {
  TBlockHold hold(first);
  // The whole chain is checked before any block is freed, so that a broken
  // chain raises with the file unchanged rather than half freed, and a link
  // back into the chain cannot put freed blocks on the free chain twice.
  std::vector<uint32_t> chain{first->BlockNumber()};
  std::unordered_set<uint32_t> seen{first->BlockNumber()};
  uint32_t readAhead = blocksNeeded > 1 ? blocksNeeded - 1 : 1;
  TBlockHold current;
  for (uint32_t next = first->NextBlock(); next != 0;) {
    if (next > GetBlockCount() || seen.count(next)) RaiseError(ZEFTAR_MEMOCORRUPT);
    current.reset(FetchBlock(cursor, next, readAhead, true));
    readAhead = readAhead > 1 ? readAhead - 1 : 1;
    if (current->UseCount() >= 2) RaiseError(ZEFTAR_MEMOCORRUPT);
    if (current->BlobId() != blobId) {
      if (!correctIds) RaiseError(ZEFTAR_MEMOCORRUPT);
      current->SetBlobID(blobId);
    }
    seen.insert(next);
    chain.push_back(next);
    next = current->NextBlock();
  }
  current.reset();
  DeallocateBlock(first);
  hold.reset();
  for (size_t i = 1; i < chain.size(); ++i) {
    TBlockHold block(FetchBlock(cursor, chain[i], 1, false));
    DeallocateBlock(block.get());
  }
}

// ---------------------------------------------------------------- locks

bool TBlobFile::LockWriteRange() {
  if (!LockRegionWithRetry(lockTries_, lockPauseMs_, [] {
        return TLockRange{BlobFileLocks::WriteRangeFirst, BlobFileLocks::WriteRangeLength};
      }))
    return false;
  writeLocked_ = true;
  return true;
}

bool TBlobFile::UnlockWriteRange() {
  writeLocked_ = false;
  return LockRegion(false, BlobFileLocks::WriteRangeFirst, BlobFileLocks::WriteRangeLength);
}

bool TBlobFile::LockReadByte(uint16_t& lockByte) {
  std::uniform_int_distribution<uint32_t> pick(0, 65535);
  return LockRegionWithRetry(lockTries_, lockPauseMs_, [&] {
    // Byte 0 would be 0xFFFFFFFF, outside the write range.
    lockByte = uint16_t(pick(lockRandom_));
    if (lockByte == 0) lockByte = 1;
    return TLockRange{int64_t(BlobFileLocks::ReadByte(lockByte)), 1};
  });
}

bool TBlobFile::UnlockReadByte(uint16_t lockByte) {
  return LockRegion(false, BlobFileLocks::ReadByte(lockByte), 1);
}

// ---------------------------------------------------------------- verification

void TBlobFile::LogProblem(const TStorageLog& log, bool verifyOnly, const std::string& text) const {
  if (log) log(verifyOnly ? text : text + ", error fixed");
}

bool TBlobFile::VerifyHeader(const TStorageLog& log, bool verifyOnly, bool correctInMemory) {
  bool ok = true;
  const int64_t B = blockSize_;
  const int64_t H = BlobFileLimits::HeaderSize;
  int64_t size = GetFileSize();
  if (size > H && (size - H) % B != 0) {
    ok = false;
    LogProblem(log, verifyOnly, "BLOB blocks not aligned on even block size boundaries");
    if (!verifyOnly) {
      size -= (size - H) % B;
      {
        TFileHandlerGuard guard(*this);
        Seek(0, size);
        Write(nullptr, 0);
      }
      if (ForceBufferFlush()) Flush();
    }
  }
  const bool correct = !verifyOnly || correctInMemory;
  uint32_t blocks = size > H ? uint32_t(std::min<int64_t>((size - H) / B, 0xFFFFFFFE)) : 0;
  if (uint64_t(blocks) + 1 != header_->NextBlockNumber()) {
    ok = false;
    LogProblem(log, verifyOnly, "Physical BLOB block count not correct");
    if (correct) WritableHeader().SetNextBlockNumber(blocks + 1);
  }
  uint32_t firstFree = header_->FirstFreeBlock();
  if ((header_->NextBlockNumber() == 1 && firstFree != 0) || firstFree > GetBlockCount()) {
    ok = false;
    LogProblem(log, verifyOnly, "Invalid free BLOB block pointer in header");
    if (correct) WritableHeader().SetFirstFreeBlock(0);
  }
  if (!verifyOnly) {
    WritableHeader().SetVersion(BlobFileLimits::FormatVersion);
    MarkHeaderModified();
  }
  return ok;
}

bool TBlobFile::VerifyBlob(const TStorageLog& log, bool verifyOnly, bool correctIds,
                           uint32_t recordNumber, uint32_t blobId, uint32_t& firstBlock) {
  if (firstBlock == 0) return true;
  const std::string record = " in BLOB file for physical record # " + std::to_string(recordNumber);
  auto problem = [&](const char* text) { LogProblem(log, verifyOnly, text + record); };

  // A first block outside the file is as wrong a reference as one that
  // belongs to another value.
  bool firstInRange = firstBlock <= GetBlockCount();
  TBlockHold first(firstInRange ? FetchBlock(nullptr, firstBlock, 1, false) : nullptr);
  if (!firstInRange || (first->BlobId() != blobId && !correctIds)) {
    problem("Invalid BLOB offset");
    if (!verifyOnly) firstBlock = 0;
    return false;
  }
  if (first->BlobId() != blobId) first->SetBlobID(blobId);
  if (!verifyOnly) first->SetPrevBlock(0);
  const uint32_t total = first->BlobSize();
  if (total < 1) {
    problem("BLOB size mismatch");
    if (!verifyOnly) firstBlock = 0;
    return false;
  }

  bool ok = true;
  const uint32_t dataSize = GetBlockDataSize();
  uint64_t counted = 0;
  std::unordered_set<uint32_t> seen{firstBlock};
  TBlockHold current(first.release());
  while (current->NextBlock() != 0) {
    uint32_t next = current->NextBlock();
    const char* fault = nullptr;
    TBlock* nextBlock = nullptr;
    uint64_t expected = std::min<uint64_t>(dataSize, total > counted ? total - counted : 0);
    if (current->UsedBytes() != expected) fault = "Invalid block size";
    else if (next > GetBlockCount()) fault = "Invalid intra-block pointer";
    else if (seen.count(next)) fault = "Recursive intra-block pointer";
    else {
      nextBlock = FetchBlock(nullptr, next, 1, false);
      if (nextBlock->BlobId() != blobId) {
        if (correctIds) {
          nextBlock->SetBlobID(blobId);
        } else {
          ReleaseBlock(nextBlock);
          nextBlock = nullptr;
          fault = "Invalid intra-block pointer";
        }
      }
    }
    if (fault) {
      problem(fault);
      if (!verifyOnly) current->SetNextBlock(0);
      ok = false;
      break;
    }
    counted += current->UsedBytes();
    if (!verifyOnly) nextBlock->SetPrevBlock(current->BlockNumber());
    seen.insert(next);
    current.reset(nextBlock);
  }
  uint64_t found = counted + current->UsedBytes();
  if (found != total) {
    problem("BLOB size mismatch");
    if (!verifyOnly) {
      current.reset(FetchBlock(nullptr, firstBlock, 1, false));
      current->SetBlobSize(uint32_t(found));
    }
    ok = false;
  }
  return ok;
}

void TBlobFile::MarkChainUsed(uint32_t first, std::vector<bool>& used) {
  const uint32_t blocks = GetBlockCount();
  if (used.size() < size_t(blocks) + 1) used.resize(size_t(blocks) + 1, false);
  for (uint32_t n = first; n != 0 && n <= blocks && !used[n];) {
    used[n] = true;
    TBlockHold block(FetchBlock(nullptr, n, 1, false));
    n = block->NextBlock();
  }
}

bool TBlobFile::VerifyFreeChain(const TStorageLog& log, bool verifyOnly, const std::vector<bool>& used) {
  const uint32_t blocks = GetBlockCount();
  std::vector<bool> seen(size_t(blocks) + 1, false);
  const char* fault = nullptr;
  for (uint32_t n = header_->FirstFreeBlock(); n != 0;) {
    if (n > blocks) {
      fault = "Free BLOB block chain points past the end of the BLOB file";
      break;
    }
    if (seen[n]) {
      fault = "Recursive free BLOB block chain";
      break;
    }
    if (n < used.size() && used[n]) {
      fault = "Free BLOB block chain runs into a BLOB in use";
      break;
    }
    seen[n] = true;
    TBlockHold block(FetchBlock(nullptr, n, 1, false));
    n = block->NextBlock();
  }
  if (!fault) return true;
  LogProblem(log, verifyOnly, fault);
  return false;
}

void TBlobFile::RebuildFreeChain(const std::vector<bool>& used) {
  heldFrees_.clear();
  uint32_t head = 0;
  for (uint32_t n = GetBlockCount(); n >= 1; --n) {
    if (n < used.size() && used[n]) continue;
    TBlockHold block(FetchBlock(nullptr, n, 1, false));
    block->SetBlobID(0);
    block->SetNextBlock(head);
    head = n;
  }
  SetFirstFreeBlock(head);
}

// ---------------------------------------------------------------- cache

size_t TBlobFile::CacheSize() const {
  if (!table_ || !IsValidBlockSize(blockSize_)) return 0;
  const TStorageSessionSettings& s = table_->SessionSettings();
  size_t byBytes = size_t(std::max(0, s.BlobCacheBytes)) / blockSize_;
  return std::min(byBytes, size_t(std::max(0, s.BlobCacheCount)));
}

bool TBlobFile::GetBlock(TStorageCursor* cursor, uint32_t n, TBlock*& block, uint32_t count,
                         bool useReadAhead) {
  block = nullptr;
  const uint32_t next = header_->NextBlockNumber();
  if (n == 0 || n > next) RaiseError(ZEFTAR_MEMOCORRUPT);
  if (n != next) {
    TBlock* found = FindRecentBlock(n);
    size_t index = 0;
    if (!found && FindCachedBlock(n, index)) found = cacheList_[index].get();
    if (found) {
      MoveToMRUHead(found);
      ++cacheHits_;
    } else {
      if (cursor && !(table_ && table_->SessionSettings().StrictChangeDetection) &&
          cursor->BeginRead())
        return false;
      uint32_t run = 1;
      if (useReadAhead) run = std::max<uint32_t>(1, std::min({readAhead_, count, next - n}));
      found = ReadBlocks(n, run);
    }
    if (!found || found->BlockNumber() != n) RaiseError(ZEFTAR_MEMOCORRUPT);
    found->IncUseCount();
    block = found;
    return true;
  }
  // A new block at the end of the file: zero, and nothing written yet.
  if (n > BlobFileLimits::MaxBlocks ||
      uint64_t(BlobFileLimits::HeaderSize) + uint64_t(n) * blockSize_ > BlobFileLimits::MaxFileBytes)
    RaiseError(ZEFTAR_TABLEFULL);
  TBlock* added = InsertCached(AllocateCacheBlock(n));
  added->IncUseCount();
  ++cacheHits_;
  WritableHeader().SetNextBlockNumber(n + 1);
  MarkHeaderModified();
  block = added;
  return true;
}

TBlock* TBlobFile::ReadBlocks(uint32_t first, uint32_t count) {
  ++readRequests_;
  readSize_ = count * blockSize_;
  readOffset_ = uint64_t(BlockOffset(blockSize_, first));
  struct TReadDone {
    TBlobFile* f;
    ~TReadDone() { f->readSize_ = 0, f->readOffset_ = 0; }
  } done{this};
  GrowBuffer(readBuffer_, readSize_);
  const int32_t got = ReadAt(int64_t(readOffset_), readBuffer_.data(), int32_t(readSize_), true);
  ++fileReads_;
  if (uint32_t(got) < readSize_) {
    // Blocks appended in the cache may not be on disk yet; that is only
    // possible for a writer of this process. A transaction writes no lock
    // and keeps its appended blocks from the file (or in its spill file,
    // which may end before the last of them) until the commit.
    bool mayBeShort = table_ && (InMemory() || writeLocked_ || table_->InTransaction()) && table_->Written();
    if (!mayBeShort) RaiseFileError(ZEFTAR_READERR);
    count = uint32_t(got) / blockSize_;
  }
  TBlock* result = nullptr;
  for (uint32_t i = count; i-- > 0;) {
    uint32_t n = first + i;
    uint8_t* bytes = readBuffer_.data() + size_t(i) * blockSize_;
    size_t index = 0;
    TBlock* block;
    if (FindCachedBlock(n, index)) {
      // A cached block keeps what this process did to it; only a clean,
      // unused copy takes the bytes on disk.
      block = cacheList_[index].get();
      if (!block->Modified() && block->UseCount() == 0) block->LoadFromBuffer(bytes);
    } else {
      std::unique_ptr<TBlock> fresh = AllocateCacheBlock(n);
      fresh->LoadFromBuffer(bytes);
      block = InsertCached(std::move(fresh));
    }
    if (i == 0) result = block;
  }
  return result;
}

bool TBlobFile::FlushBlocks() {
  // What the transaction spilled goes first; the blocks cached now changed
  // since, and write over it.
  bool wrote = false;
  if (HasSpill() && !Spilling()) {
    if (SpillFirst() < BlockOffset(blockSize_, stored_->NextBlockNumber())) ReserveInHeader();
    wrote = ApplySpill();
    if (wrote && table_) table_->SetWritten();
  }
  std::vector<TBlock*> flushList;
  for (const auto& block : cacheList_) {
    if (!block->Modified() || block->UseCount() != 0) continue;
    uint64_t offset = uint64_t(BlockOffset(blockSize_, block->BlockNumber()));
    if (readSize_ && offset >= readOffset_ && offset < readOffset_ + readSize_) continue;
    flushList.push_back(block.get());
  }
  if (flushList.empty()) return wrote;
  // The list follows the cache's block order: its first block says whether
  // any lies among the blocks the stored header counts. A spill writes no
  // header: the commit's write-back does.
  if (!Spilling() && flushList.front()->BlockNumber() < stored_->NextBlockNumber()) ReserveInHeader();
  for (size_t start = 0; start < flushList.size();) {
    size_t end = start + 1;
    while (end < flushList.size() &&
           flushList[end]->BlockNumber() == flushList[end - 1]->BlockNumber() + 1)
      ++end;
    size_t bytes = (end - start) * blockSize_;
    GrowBuffer(writeBuffer_, bytes);
    for (size_t i = start; i < end; ++i)
      flushList[i]->SaveToBuffer(writeBuffer_.data() + (i - start) * blockSize_);
    try {
      WriteAt(BlockOffset(blockSize_, flushList[start]->BlockNumber()), writeBuffer_.data(), int32_t(bytes));
    } catch (...) {
      // Not on disk: the blocks stay modified so that nothing is lost.
      for (size_t i = start; i < flushList.size(); ++i) flushList[i]->SetModified();
      throw;
    }
    if (table_) table_->SetWritten();
    start = end;
  }
  return true;
}

bool TBlobFile::FindCachedBlock(uint32_t n, size_t& index) const {
  auto it = std::lower_bound(cacheList_.begin(), cacheList_.end(), n,
                             [](const std::unique_ptr<TBlock>& b, uint32_t v) {
                               return b->BlockNumber() < v;
                             });
  index = size_t(it - cacheList_.begin());
  return it != cacheList_.end() && (*it)->BlockNumber() == n;
}

TBlock* TBlobFile::FindRecentBlock(uint32_t n) const {
  TBlock* block = mruHead_;
  for (int i = 0; block && i < RecentBlocks; ++i, block = block->mruNext_)
    if (block->BlockNumber() == n) return block;
  return nullptr;
}

void TBlobFile::AddToMRUHead(TBlock* block) {
  block->mruPrev_ = nullptr;
  block->mruNext_ = mruHead_;
  if (mruHead_) mruHead_->mruPrev_ = block;
  mruHead_ = block;
  if (!mruTail_) mruTail_ = block;
}

void TBlobFile::UnlinkFromMRU(TBlock* block) {
  if (block->mruPrev_) block->mruPrev_->mruNext_ = block->mruNext_;
  else if (mruHead_ == block) mruHead_ = block->mruNext_;
  if (block->mruNext_) block->mruNext_->mruPrev_ = block->mruPrev_;
  else if (mruTail_ == block) mruTail_ = block->mruPrev_;
  block->mruPrev_ = block->mruNext_ = nullptr;
}

void TBlobFile::MoveToMRUHead(TBlock* block) {
  if (mruHead_ == block) return;
  UnlinkFromMRU(block);
  AddToMRUHead(block);
}

std::unique_ptr<TBlock> TBlobFile::NewCacheBlock(uint32_t n) {
  std::unique_ptr<TBlock> block = blockPool_.Pop(GetBlockDataSize());
  block->SetBlockNumber(n);
  return block;
}

TBlock* TBlobFile::FindReusableBlock() const {
  for (TBlock* block = mruTail_; block; block = block->mruPrev_)
    if (!block->Modified() && block->UseCount() == 0) return block;
  return nullptr;
}

std::unique_ptr<TBlock> TBlobFile::AllocateCacheBlock(uint32_t n) {
  if (cacheList_.size() >= cacheCapacity_) return RecycleCacheBlock(n);
  return NewCacheBlock(n);
}

std::unique_ptr<TBlock> TBlobFile::RecycleCacheBlock(uint32_t n) {
  TBlock* reusable = FindReusableBlock();
  // Inside a transaction nothing is written before the commit: the cache
  // grows instead.
  if (!reusable && !(table_ && table_->InTransaction()) && FlushBlocks())
    reusable = FindReusableBlock();
  else if (!reusable && SpillIfDue())
    reusable = FindReusableBlock();
  if (!reusable) {
    cacheCapacity_ += CacheGrowStep;
    return NewCacheBlock(n);
  }
  std::unique_ptr<TBlock> block = RemoveCached(reusable);
  block->Clear();
  block->ResetUseCount();
  block->SetBlockNumber(n);
  return block;
}

TBlock* TBlobFile::InsertCached(std::unique_ptr<TBlock> block) {
  size_t index = 0;
  if (FindCachedBlock(block->BlockNumber(), index)) RaiseError(ZEFTAR_MEMOCORRUPT);
  TBlock* raw = block.get();
  cacheList_.insert(cacheList_.begin() + ptrdiff_t(index), std::move(block));
  AddToMRUHead(raw);
  return raw;
}

std::unique_ptr<TBlock> TBlobFile::RemoveCached(TBlock* block) {
  size_t index = 0;
  if (!FindCachedBlock(block->BlockNumber(), index) || cacheList_[index].get() != block)
    RaiseError(ZEFTAR_MEMOCORRUPT);
  UnlinkFromMRU(block);
  std::unique_ptr<TBlock> owned = std::move(cacheList_[index]);
  cacheList_.erase(cacheList_.begin() + ptrdiff_t(index));
  return owned;
}

bool TBlobFile::SpillIfDue() {
  if (!table_ || !table_->InTransaction()) return false;
  const int64_t limit = table_->SessionSettings().TransactionBufferBytes;
  if (limit <= 0 || int64_t(cacheList_.size()) * int64_t(sizeof(TBlock) + blockSize_) < limit) return false;
  TSpillScope spill(*this, table_->SessionSettings().PrivateDir);
  return FlushBlocks();
}

bool TBlobFile::DropCacheBlock() {
  TBlock* reusable = FindReusableBlock();
  if (!reusable && !(table_ && table_->InTransaction()) && FlushBlocks())
    reusable = FindReusableBlock();
  else if (!reusable && SpillIfDue())
    reusable = FindReusableBlock();
  if (!reusable) return false;
  std::unique_ptr<TBlock> block = RemoveCached(reusable);
  blockPool_.Push(block);
  return true;
}

void TBlobFile::TrimBlockCache() {
  size_t size = CacheSize();
  while (cacheList_.size() > size && DropCacheBlock()) {
  }
  cacheCapacity_ = std::max(cacheList_.size(), size);
}

void TBlobFile::ClearBlockCache() {
  // What a transaction spilled is part of the cache's unwritten changes.
  DiscardSpill();
  heldFrees_.clear();
  for (size_t i = cacheList_.size(); i-- > 0;) blockPool_.Push(cacheList_[i]);
  cacheList_.clear();
  mruHead_ = mruTail_ = nullptr;
}
