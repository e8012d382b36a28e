#include "db/storage/IndexFile.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <new>
#include <random>
#include <thread>

#include "db/base/EngineErrors.h"
#include "db/base/EngineUtils.h"
#include "db/base/KeyImages.h"
#include "db/base/Languages.h"
#include "db/storage/IndexPosition.h"
#include "db/storage/Scrambler.h"

namespace {

constexpr uint32_t kBlock = IndexFileLimits::BlockSize;
// The most pages one write-back transfer carries (256 KB).
constexpr size_t kMaxWriteRunPages = 64;
// See TIndexFile::SetSpillByIndex.
std::atomic<bool> gSpillByIndex{true};
// Each index caches the session's index buffer size divided by this many bytes.
constexpr uint32_t kCacheBytesPerPage = 8192;
// The file of the pages of temporary indexes.
constexpr const char* kTemporaryExtension = ".ITX";
// A cache that cannot recycle grows by this many pages.
constexpr size_t kCacheGrowth = 4;
// A cache of fewer pages keeps its recency list in exact order: its pages'
// links stay in the processor's caches, so a move costs little, and with
// the product's two page buffers the order decides which page a descent
// gives up. Larger caches mark the pages asked for instead (TIndexFile::Refer).
constexpr size_t kExactOrderPages = 64;
// Branch pages an index may cache beyond its budget. A lookup descends
// through the root and one page of each level below it; with the product's
// two page buffers per index only the root and one branch stay, and a tree
// whose second level holds several pages reads one of them again on most
// descents. Branch pages are few (one for every few hundred leaves), so
// keeping them costs little beside the reads they save.
constexpr size_t kBranchPagesBeyondBudget = TIndexFile::BranchPagesBeyondBudget;

uint32_t RoundUp(uint32_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

// Names are compared as engine names: language-0 upper case, optionally trimmed.
std::string NameKey(std::string name, bool trim) {
  if (trim) name = std::string(TrimTextView(name));
  UpperCaseLocale(0, 0, name);
  return name;
}

bool IsIndexNameStart(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 128 && c <= 254);
}

// Equal NameKeys of two names trimmed by TrimTextView, without their
// copies. The case mapping stops at a zero byte, so bytes after one inside a
// name compare as stored; no letter maps to zero, so a zero matches only a
// zero.
bool SameNameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  bool folded = true;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto x = uint8_t(a[i]), y = uint8_t(b[i]);
    if (x == y) {
      if (x == 0) folded = false;
    } else if (!folded || AnsiUpperChar(x) != AnsiUpperChar(y)) {
      return false;
    }
  }
  return true;
}

uint16_t DrawLockByte() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  uint16_t b = uint16_t(rng() & 0xFFFF);
  return b == 0 ? 1 : b;
}

}  // namespace

TIndexFile::TIndexFile(TIndexFileOwner& owner) : owner_(owner), pool_(this) {
  if (!owner_.IsRemote()) {
    defaultCapacity_ = uint32_t(std::max(owner_.SessionSettings().IndexBufferBytes, 0)) / kCacheBytesPerPage;
    for (TPageCache& c : caches_) c.capacity = defaultCapacity_;
  }
}

namespace {

// A reset keeps page tables of the smallest size and transfer buffers up
// to a few pages; larger ones, grown for a large transaction, go.
constexpr size_t kKeptTableSlots = 64;
constexpr size_t kKeptBufferBytes = 4 * kBlock;

}  // namespace

bool TIndexFile::ResetClosed() noexcept {
  if (IsOpen()) return false;
  TFileHandler::ResetClosed();
  header_.Clear();
  descriptorsWithPages_ = 0;
  DefinitionsChanged();
  // The session's index buffer size may have changed since the last open:
  // then every cache takes the new size, touched or not.
  const size_t capacity =
      owner_.IsRemote() ? 0 : uint32_t(std::max(owner_.SessionSettings().IndexBufferBytes, 0)) / kCacheBytesPerPage;
  if (capacity != defaultCapacity_) {
    defaultCapacity_ = capacity;
    touchedCaches_ = kAllCaches;
  }
  // An untouched cache is as a new object's; a touched one was emptied by
  // the close (a file never opened holds no page either).
  ForEachTouchedCache([&](int i) {
    TPageCache& c = caches_[size_t(i)];
    if (c.pages.size() != 0) ClearCache(i);
    c.head = c.tail = c.pinned = nullptr;
    c.capacity = defaultCapacity_;
    c.branchExtra = 0;
    TNumberMap<TPage>& table = c.pages.Table();
    if (table.TableSlots() > kKeptTableSlots) table = TNumberMap<TPage>();
    // (An empty map's last miss is true of any number: an untouched
    // cache's needs no forgetting.)
    table.ForgetMiss();
  });
  touchedCaches_ = 0;
  pageSerials_.fill(0);
  if (readBuffer_.size() > kKeptBufferBytes) decltype(readBuffer_)().swap(readBuffer_);
  if (writeBuffer_.size() > kKeptBufferBytes) decltype(writeBuffer_)().swap(writeBuffer_);
  temporaryFile_.reset();
  temporaryNextPage_ = 1;
  writeBackDeferred_ = false;
  return true;
}

TIndexFile::~TIndexFile() {
  try {
    Close();
  } catch (...) {
    // A destructor must not throw; closing only returns cached pages and handles.
  }
}

void TIndexFile::RaiseError(uint16_t code, const std::string& index) const {
  RaiseEngineError(code, "", "", owner_.GetDatabaseName(), owner_.GetTableName(), "", index);
}

void TIndexFile::ScrambleBlock(uint8_t* block) const {
  if (owner_.Encrypted()) ScrambleBytes(block, kBlock, DataScrambleSeeds);
}
void TIndexFile::UnscrambleBlock(uint8_t* block) const {
  if (owner_.Encrypted()) UnscrambleBytes(block, kBlock, DataScrambleSeeds);
}

void TIndexFile::CheckIndex(int index) const {
  if (index < 0 || index > IndexNumber::Text) RaiseError(ZEFTAR_INDEXCORRUPT);
}

// --- Life cycle ---

void TIndexFile::Open() {
  if (IsOpen()) return;
  TFileHandler::Open();
  ReadOpened();
}

void TIndexFile::ReadOpened() {
  try {
    ReadHeaderInPlace();
    CheckVersion();
    // Only 30 secondary slots exist; a larger count would send every loop
    // over the descriptors into the system slots and past them.
    if (header_.IndexCount() > IndexFileLimits::MaxSecondaryIndexes) RaiseError(ZEFTAR_HEADERCORRUPT);
  } catch (...) {
    TFileHandler::Close();
    throw;
  }
}

void TIndexFile::Close() {
  DefinitionsChanged();
  if (!IsOpen()) return;
  DropTemporaryIndexes();
  // Every descriptor's cache goes, the temporary indexes' and the others':
  // one pass where the two kinds' clears would each walk all descriptors.
  // An untouched cache has nothing to give back, and no page of it was
  // ever handed out for its serial to guard.
  DiscardSpill();
  ForEachTouchedCache([&](int i) { ClearCache(i); });
  TFileHandler::Close();
}

void TIndexFile::NewHeader() {
  DefinitionsChanged();
  TIndexHeader& h = WholeHeader();
  h.Clear();
  h.SetVersion(IndexFileLimits::FormatVersion);
  h.SetNextPageNumber(1);
  TIndexDescriptor& deleted = h.Descriptor(IndexNumber::Deleted);
  deleted.SetName(SystemIndex::DeletedName);
  deleted.SetKeyLength(SystemIndex::DeletedKeyLength);
  deleted.SetCompression(KeyCompression::None);
  TIndexDescriptor& text = h.Descriptor(IndexNumber::Text);
  text.SetName(SystemIndex::TextName);
  text.SetKeyLength(SystemIndex::TextKeyLength);
  text.SetCompression(SystemIndex::TextCompression);
  h.SetModified(true);
  descriptorsWithPages_ = 0;
}

void TIndexFile::CreateFile() {
  TFileHandler::CreateFile();
  NewHeader();
}

void TIndexFile::EmptyPages() {
  DefinitionsChanged();
  CutAt(kBlock);
  if (owner_.SessionSettings().ForceBufferFlush) Flush();
  header_.SetVersion(IndexFileLimits::FormatVersion);
  header_.SetNextPageNumber(1);
  header_.SetRecordCount(0);
  // Only descriptors that may point at a page: the others' pointers are 0,
  // and a result table emptied at every run uses two or three of the 33.
  for (uint64_t left = descriptorsWithPages_; left != 0; left &= left - 1) {
    TIndexDescriptor& d = header_.Descriptor(std::countr_zero(left));
    d.SetRootPage(0);
    d.SetFirstFreePage(0);
    d.SetDataRootPage(0);
  }
  descriptorsWithPages_ = 0;
  header_.SetModified(true);
}

void TIndexFile::SetReadBufferSize(uint32_t size) { readBuffer_.resize(RoundUp(size)); }
void TIndexFile::SetWriteBufferSize(uint32_t size) { writeBuffer_.resize(RoundUp(size)); }

// --- Header transfer ---

void TIndexFile::ReadBlock(TFileHandler& file, int64_t offset, uint8_t* dest, bool allowShort) {
  const int32_t got = file.ReadAt(offset, dest, int32_t(kBlock), allowShort);
  if (got < int32_t(kBlock)) std::memset(dest + std::max(got, 0), 0, kBlock - std::max(got, 0));
}

void TIndexFile::ReadHeader() {
  DefinitionsChanged();
  SetReadBufferSize(kBlock);
  ReadBlock(*this, 0, readBuffer_.data(), false);
  UnscrambleBlock(readBuffer_.data());
  TIndexHeader& h = WholeHeader();
  h.CopyFrom(readBuffer_.data());
  h.SetModified(false);
}

void TIndexFile::ReadHeaderInPlace() {
  DefinitionsChanged();
  TIndexHeader& h = WholeHeader();
  try {
    ReadBlock(*this, 0, h.Data(), false);
  } catch (...) {
    // Never half read: the header is left as a renewed object has it.
    h.Clear();
    throw;
  }
  UnscrambleBlock(h.Data());
  h.SetModified(false);
}

bool TIndexFile::HeaderChanged() {
  // The change counter leads the header: when it stands, the header does,
  // and four bytes tell (the scrambling runs from the first byte on).
  uint8_t count[4];
  ReadAt(0, count, int32_t(sizeof count), false);
  if (owner_.Encrypted()) UnscrambleBytes(count, sizeof count, DataScrambleSeeds);
  if (LoadU32(count) == header_.ChangeCount()) return false;
  SetReadBufferSize(kBlock);
  ReadBlock(*this, 0, readBuffer_.data(), false);
  UnscrambleBlock(readBuffer_.data());
  TIndexHeader stored;
  stored.CopyFrom(readBuffer_.data());
  if (stored.ChangeCount() == header_.ChangeCount()) return false;
  // Another writer's header is held to the same bound as one read at opening.
  if (stored.IndexCount() > IndexFileLimits::MaxSecondaryIndexes) RaiseError(ZEFTAR_HEADERCORRUPT);
  TIndexHeader& header = WholeHeader();
  header = stored;
  header.SetModified(false);
  DefinitionsChanged();
  return true;
}

void TIndexFile::PrepareHeaderImage(uint8_t* dest) const {
  TIndexHeader image = header_;
  int count = std::min<int>(image.IndexCount(), IndexFileLimits::MaxSecondaryIndexes);
  for (int i = count; i >= 0; --i) {
    if (image.Descriptor(i).Temporary()) {
      image.Descriptor(i).Clear();
      image.SetIndexCount(uint8_t(image.IndexCount() - 1));
    }
  }
  image.CopyTo(dest);
}

bool TIndexFile::WriteHeader(bool force) {
  if (!force && !header_.Modified()) return false;
  header_.SetChangeCount(header_.ChangeCount() + 1);
  SetWriteBufferSize(kBlock);
  PrepareHeaderImage(writeBuffer_.data());
  ScrambleBlock(writeBuffer_.data());
  WriteAt(0, writeBuffer_.data(), int32_t(kBlock));
  owner_.SetWritten();
  header_.SetModified(false);
  return true;
}

void TIndexFile::MarkHeaderModified() {
  header_.SetChangeCount(header_.ChangeCount() + 1);
  header_.SetModified(true);
  owner_.SetWritten();
}

void TIndexFile::CheckVersion() const {
  if (header_.Version() != IndexFileLimits::FormatVersion) RaiseError(ZEFTAR_OLDVERSION);
}

bool TIndexFile::IsValidPageNumber(uint32_t n) const {
  uint32_t next = header_.NextPageNumber();
  if (next <= 1) return n == 0;
  return n < next;
}

void TIndexFile::ReadRemoteHeader() {
  DefinitionsChanged();
  uint8_t block[IndexFileLimits::HeaderSize];
  owner_.ReadReplyBlock(block, sizeof block);
  TIndexHeader& h = WholeHeader();
  h.CopyFrom(block);
  h.SetModified(false);
}

uint32_t TIndexFile::ReadRemoteStatus() const {
  uint8_t count[sizeof(uint32_t)];
  owner_.ReadReplyBlock(count, sizeof count);
  return LoadU32(count);
}

uint32_t TIndexFile::ReadCursorRemoteStatus(TStorageCursor& cursor) const {
  uint8_t count[sizeof(uint32_t)];
  cursor.ReadBlockData(count, sizeof count);
  return LoadU32(count);
}

// --- Header fields ---

void TIndexFile::SetRecordCount(uint32_t n) {
  if (n != header_.RecordCount()) header_.SetRecordCount(n), header_.SetModified(true);
}
void TIndexFile::IncRecordCount() {
  header_.SetRecordCount(header_.RecordCount() + 1);
  header_.SetModified(true);
}
void TIndexFile::DecRecordCount() {
  header_.SetRecordCount(header_.RecordCount() - 1);
  header_.SetModified(true);
}

void TIndexFile::SetRootPageNumber(int index, uint32_t page) {
  CheckIndex(index);
  TIndexDescriptor& d = header_.Descriptor(index);
  // Unchanged, a pointer with no page noted is 0 already.
  if (d.RootPage() != page) d.SetRootPage(page), header_.SetModified(true), NotePages(index);
}

void TIndexFile::SetDataRootPageNumber(int index, uint32_t page) {
  CheckIndex(index);
  TIndexDescriptor& d = header_.Descriptor(index);
  // Unchanged, a pointer with no page noted is 0 already.
  if (d.DataRootPage() != page) d.SetDataRootPage(page), header_.SetModified(true), NotePages(index);
}

void TIndexFile::SetFirstFreePage(int index, uint32_t page) {
  CheckIndex(index);
  TIndexDescriptor& d = header_.Descriptor(index);
  // Unchanged, a pointer with no page noted is 0 already.
  if (d.FirstFreePage() != page) d.SetFirstFreePage(page), header_.SetModified(true), NotePages(index);
}

uint32_t TIndexFile::GetNextFreePage(int index) const {
  uint32_t head = GetFirstFreePage(index);
  return head != 0 ? head : GetNextPageNumber(index);
}

uint32_t TIndexFile::GetNextPageNumber(int index) const {
  return UsesTemporaryFile(index) ? temporaryNextPage_ : header_.NextPageNumber();
}

void TIndexFile::SetNextPageNumber(int index, uint32_t n) {
  if (UsesTemporaryFile(index)) {
    temporaryNextPage_ = n;
  } else if (header_.NextPageNumber() != n) {
    header_.SetNextPageNumber(n);
    header_.SetModified(true);
  }
}

void TIndexFile::SetInternalPrimaryIndex(bool v) {
  // Like every header setter, only a real change asks for a header write (and
  // so for other processes to resynchronise on the new change counter).
  bool changed = v != header_.InternalPrimaryIndex();
  TIndexDescriptor& primary = WritableDescriptor(IndexNumber::Primary);
  if (v && primary.Bytes != TIndexDescriptor{}.Bytes) {
    primary.Clear();
    changed = true;
  }
  if (!changed) return;
  DefinitionsChanged();
  header_.SetInternalPrimaryIndex(v);
  header_.SetModified(true);
}

void TIndexFile::SetIndexCount(int n) {
  if (n == header_.IndexCount()) return;
  DefinitionsChanged();
  header_.SetIndexCount(uint8_t(n));
  header_.SetModified(true);
}

std::array<uint16_t, IndexFileLimits::MaxKeyFields> TIndexFile::GetIndexFields(int index) const {
  std::array<uint16_t, IndexFileLimits::MaxKeyFields> fields{};
  const TIndexDescriptor& d = header_.Descriptor(index);
  for (int k = 0; k < IndexFileLimits::MaxKeyFields; ++k) fields[k] = d.FieldNumber(k);
  return fields;
}

// --- Index definitions ---

void TIndexFile::SetIndexDescriptor(int index, const TIndexDescriptor& src) {
  DefinitionsChanged();
  CheckIndex(index);
  TIndexDescriptor& d = WritableDescriptor(index);
  d.SetName(src.Name());
  d.CopyDefinitionFrom(src);
  d.SetRootPage(0);
  d.SetReserved94(0);
  d.SetTemporary(src.Temporary());
  d.ClearTrailingReserved();
  header_.SetModified(true);
}

void TIndexFile::UpdateIndexDescriptor(int index, const TIndexDescriptor& src) {
  DefinitionsChanged();
  CheckIndex(index);
  TIndexDescriptor& d = WritableDescriptor(index);
  d.SetName(src.Name());
  d.SetFieldNumbers(src.FieldNumbers());
  header_.SetModified(true);
}

void TIndexFile::CheckKeyFields(const TIndexDescriptor& d, const std::string& indexName) const {
  int count = std::min<int>(d.FieldCount(), IndexFileLimits::MaxKeyFields);
  for (int k = 0; k < count; ++k) {
    TFieldDescriptor f;
    // A field the table lacks is refused like a field that cannot be a key.
    if (!owner_.FindFieldByNumber(d.FieldNumber(k), f))
      RaiseEngineError(ZEFTAR_SEARCHCOLREQD, "", "", owner_.GetDatabaseName(), owner_.GetTableName(),
                       std::to_string(d.FieldNumber(k)), indexName);
    if (f.DataType() == DataType::Blob)
      RaiseEngineError(ZEFTAR_SEARCHCOLREQD, "", "", owner_.GetDatabaseName(), owner_.GetTableName(), f.Name(),
                       indexName);
  }
}

void TIndexFile::AddPrimaryIndex(const TIndexDescriptor& src) {
  DefinitionsChanged();
  TIndexDescriptor& d = WritableDescriptor(IndexNumber::Primary);
  if (d.KeyLength() != 0) RaiseError(ZEFTAR_PRIMARYKEYREDEFINE);
  if (src.FieldCount() > IndexFileLimits::MaxKeyFields) RaiseError(ZEFTAR_INDEXLIMIT);
  if (src.FieldCount() > 0) {
    CheckKeyFields(src, "");
    header_.SetInternalPrimaryIndex(false);
    d.SetName("");
    d.CopyDefinitionFrom(src);
    d.SetUnique(true);
  } else {
    SetInternalPrimaryIndex(true);
  }
  header_.SetModified(true);
}

void TIndexFile::AddSecondaryIndex(const TIndexDescriptor& src) {
  DefinitionsChanged();
  int count = header_.IndexCount();
  if (count >= IndexFileLimits::MaxSecondaryIndexes || src.FieldCount() > IndexFileLimits::MaxKeyFields)
    RaiseError(ZEFTAR_INDEXLIMIT);
  std::string name = src.Name();
  if (name.empty()) RaiseError(ZEFTAR_INDEXNAMEREQUIRED);
  if (!IsIndexNameStart(uint8_t(name[0]))) RaiseError(ZEFTAR_INVALIDINDEXNAME, name);
  std::string key = NameKey(name, true);
  for (int i = 1; i <= count; ++i)
    if (NameKey(header_.Descriptor(i).Name(), true) == key) RaiseError(ZEFTAR_INDEXEXISTS, name);
  CheckKeyFields(src, name);
  if (src.Temporary() && !temporaryFile_) {
    auto file = std::make_unique<TFileHandler>();
    file->SetFileName(MakeTempFileName(owner_.SessionSettings().PrivateDir, kTemporaryExtension, uint8_t(file->Kind())));
    file->SetExclusive(true);
    file->SetTemporary(true);
    file->CreateFile();
    temporaryFile_ = std::move(file);
    temporaryNextPage_ = 1;
  }
  ++count;
  header_.SetIndexCount(uint8_t(count));
  // The slot's free-chain head, first data page and reserved bytes stay, so
  // an index created where a deleted one was takes over its free pages.
  TIndexDescriptor& d = WritableDescriptor(count);
  d.SetName(name);
  d.CopyDefinitionFrom(src);
  d.SetRootPage(0);
  d.SetTemporary(src.Temporary());
  header_.SetModified(true);
}

void TIndexFile::DeleteIndexDescriptor(int index, bool remove) {
  DefinitionsChanged();
  int count = header_.IndexCount();
  if (index == IndexNumber::Primary) {
    SetInternalPrimaryIndex(true);
  } else if (remove) {
    if (count > IndexFileLimits::MaxSecondaryIndexes) RaiseError(ZEFTAR_HEADERCORRUPT);
    if (index < 0 || index > count) RaiseError(ZEFTAR_INDEXCORRUPT);
    TIndexDescriptor saved = header_.Descriptor(index);
    for (int i = index; i < count; ++i) WritableDescriptor(i) = WritableDescriptor(i + 1);
    WritableDescriptor(count) = saved;
    // Cached pages follow their index to its new slot; those of the deleted
    // index (freed, still to be written) go with its bytes past the count.
    std::rotate(caches_.begin() + index, caches_.begin() + index + 1, caches_.begin() + count + 1);
    touchedCaches_ = kAllCaches;
    AdvanceAllPageSerials();
    for (int i = index; i <= count; ++i)
      caches_[i].pages.ForEach([&](TPage* p) { p->SetAttributes(uint8_t(i), header_.Descriptor(i)); });
    header_.SetIndexCount(uint8_t(count - 1));
  }
  header_.SetModified(true);
}

void TIndexFile::DropTemporaryIndexes() {
  DefinitionsChanged();
  int count = std::min<int>(header_.IndexCount(), IndexFileLimits::MaxSecondaryIndexes);
  for (int i = count; i >= 0; --i) {
    if (header_.Descriptor(i).Temporary()) {
      // Their pages lived only in the temporary file, which goes with them.
      ClearCache(i);
      WritableDescriptor(i).Clear();
      header_.SetIndexCount(uint8_t(header_.IndexCount() - 1));
    }
  }
  CloseTemporaryFile();
}

void TIndexFile::CloseTemporaryFile() {
  if (temporaryFile_) {
    temporaryFile_->Close();
    temporaryFile_->DeleteFile();
    temporaryFile_.reset();
  }
  temporaryNextPage_ = 1;
}

bool TIndexFile::IndexExists(const std::string& name) const {
  std::string key = NameKey(name, false);
  int count = std::min<int>(header_.IndexCount(), IndexFileLimits::MaxSecondaryIndexes);
  for (int i = 0; i <= count; ++i)
    if (NameKey(header_.Descriptor(i).Name(), false) == key) return true;
  return false;
}

// --- Table locks ---

bool TIndexFile::LockWriteRange() {
  return LockRegionWithRetry(lockTries_, lockPauseMs_, [] {
    return TLockRange{IndexFileLocks::WriteRangeFirst, IndexFileLocks::WriteRangeLength};
  });
}

bool TIndexFile::UnlockWriteRange() {
  return LockRegion(false, IndexFileLocks::WriteRangeFirst, IndexFileLocks::WriteRangeLength);
}

bool TIndexFile::LockReadByte(uint16_t& lockByte) {
  return LockRegionWithRetry(lockTries_, lockPauseMs_, [&] {
    lockByte = DrawLockByte();
    return TLockRange{int64_t(IndexFileLocks::ReadByteBase) - lockByte, 1};
  });
}

bool TIndexFile::UnlockReadByte(uint16_t lockByte) {
  return LockRegion(false, IndexFileLocks::ReadByteBase - lockByte, 1);
}

// --- Page cache ---

bool TIndexFile::FindCachedPage(int index, uint32_t pageNumber, size_t& position) const {
  return caches_[index].pages.Find(pageNumber, position);
}

TPage* TIndexFile::FindRecentPage(int index, uint32_t pageNumber) const {
  // A lookup in a tree of three levels leaves its leaf, the branch above it
  // and the root at the head, in that order: the next descent, which starts
  // at the root, finds it here without a search of the whole cache.
  // A large cache does not keep that order (see Refer): its map answers.
  if (caches_[index].capacity >= kExactOrderPages) return nullptr;
  TPage* p = caches_[index].head;
  for (int i = 0; i < 3 && p; ++i, p = p->older)
    if (p->PageNumber() == pageNumber) return p;
  return nullptr;
}

TPage* TIndexFile::FindCached(int index, uint32_t pageNumber) const {
  size_t position;
  return FindCachedPage(index, pageNumber, position) ? caches_[index].pages[position].get() : nullptr;
}

void TIndexFile::Pin(int index, TPage* page) {
  TPageCache& c = caches_[index];
  UnlinkFromMRU(index, page);
  page->newer = nullptr;
  page->older = c.pinned;
  if (c.pinned) c.pinned->newer = page;
  c.pinned = page;
  page->pinned = true;
}

void TIndexFile::UnpinWritten(int index) {
  TPageCache& c = caches_[index];
  for (TPage* p = c.pinned; p;) {
    TPage* next = p->older;
    if (!p->Modified()) {
      UnlinkFromMRU(index, p);
      // At the least recently used end.
      p->older = nullptr;
      p->newer = c.tail;
      if (c.tail) c.tail->older = p;
      c.tail = p;
      if (!c.head) c.head = p;
    }
    p = next;
  }
}

void TIndexFile::AddToMRUHead(int index, TPage* page) {
  TPageCache& c = caches_[index];
  page->newer = nullptr;
  page->older = c.head;
  if (c.head) c.head->newer = page;
  c.head = page;
  if (!c.tail) c.tail = page;
}

// Inline: the search for a reusable page runs it at every lookup that reads a page.
[[gnu::always_inline]] inline void TIndexFile::UnlinkFromMRU(int index, TPage* page) {
  TPageCache& c = caches_[index];
  if (page->pinned) {
    // Out of the list of changed pages: newer and older chain it.
    if (page->newer) page->newer->older = page->older;
    else c.pinned = page->older;
    if (page->older) page->older->newer = page->newer;
    page->newer = page->older = nullptr;
    page->pinned = false;
    return;
  }
  if (page->newer) page->newer->older = page->older;
  else c.head = page->older;
  if (page->older) page->older->newer = page->newer;
  else c.tail = page->newer;
  page->newer = page->older = nullptr;
}

// Both inlined into every fetch that finds its page cached: a call on
// every lookup otherwise, where the compiler's budget for this file runs
// out before it reaches them.
[[gnu::always_inline]] inline void TIndexFile::MoveToMRUHead(int index, TPage* page) {
  if (caches_[index].head == page) return;
  UnlinkFromMRU(index, page);
  AddToMRUHead(index, page);
}

[[gnu::always_inline]] inline void TIndexFile::Refer(int index, TPage* page) {
  // No move along the recency list: with a large cache that touches the
  // page's two neighbours and the head, scattered in memory, on every ask.
  // A mark on the page does, and the search for a page to reuse gives a
  // marked page a second chance. The first ask after a page is read in does
  // not count, so that a walk through the leaves, each asked for once,
  // leaves them in the order they came. A changed page set aside comes back
  // to the list as before; small caches keep the exact order
  // (kExactOrderPages).
  if (page->pinned || caches_[index].capacity < kExactOrderPages) {
    MoveToMRUHead(index, page);
    return;
  }
  if (page->used) page->referenced = true;
  page->used = true;
}

TPage* TIndexFile::FindReusablePage(int index) {
  // Every descent starts at the root: while another page can be given up,
  // the root stays, so that a lookup in a tree of three levels reads two
  // pages through two page buffers, not three. A changed page met on the
  // way is set aside (see TPageCache::pinned).
  const uint32_t root = GetRootPageNumber(index);
  TPage* rootPage = nullptr;
  for (TPage* p = caches_[index].tail; p;) {
    TPage* newer = p->newer;
    if (p->Modified()) {
      Pin(index, p);
    } else if (p->referenced) {
      // A second chance (see Refer): each page passes at most once per
      // search, so the search ends.
      p->referenced = false;
      MoveToMRUHead(index, p);
    } else if (p->UseCount() == 0) {
      if (p->PageNumber() != root || root == 0) return p;
      rootPage = p;
    }
    p = newer;
  }
  return rootPage;
}

TPage* TIndexFile::FindReusableAfterFlush(int index) {
  TPage* p = FindReusablePage(index);
  if (!p && !owner_.InTransaction()) {
    const bool temporary = UsesTemporaryFile(index);
    if (!temporary && owner_.IndexWriteBackHeld()) {
      // The pages may hold keys of a record not yet written: they wait
      // for the owner, and the cache grows meanwhile.
      writeBackDeferred_ = true;
      return nullptr;
    }
    if (!temporary) owner_.WriteBeforeIndexPages();
    if (FlushPages(temporary)) p = FindReusablePage(index);
  } else if (!p && SpillDue()) {
    SpillPages(SelectedForFlush(index, false) && gSpillByIndex.load(std::memory_order_relaxed) ? index : -1);
    p = FindReusablePage(index);
  }
  return p;
}

bool TIndexFile::SpillDue() const {
  const int64_t limit = owner_.SessionSettings().TransactionBufferBytes;
  if (limit <= 0) return false;
  size_t pages = 0;
  for (const TPageCache& c : caches_) pages += c.pages.size();
  return int64_t(pages) * int64_t(sizeof(TPage) + kBlock) >= limit;
}

void TIndexFile::SetSpillByIndex(bool on) { gSpillByIndex.store(on, std::memory_order_relaxed); }

void TIndexFile::SpillPages(int index) {
  // Only the cache that needs room gives up its changed pages: the other
  // indexes' caches still have pages to reuse, and a page of theirs written
  // now would mostly be changed again before it left its cache, and packed
  // and written once more at the next spill. Each index spills when its own
  // cache is all changed pages, so what every cache holds stays as bounded
  // as before.
  TSpillScope spill(*this, owner_.SessionSettings().PrivateDir, 0, int32_t(kBlock));
  FlushPages(false, index);
}

std::unique_ptr<TPage> TIndexFile::NewCachePage(int index, uint32_t pageNumber, bool loading) {
  // Every page a cache holds came in here since the last reset, or took the
  // place of one that did (a cache recycles only when full).
  TouchCache(index);
  std::unique_ptr<TPage> page = pool_.Pop(!loading);
  page->SetPageNumber(pageNumber);
  page->SetAttributes(uint8_t(index), header_.Descriptor(index));
  page->used = page->referenced = false;
  AddToMRUHead(index, page.get());
  return page;
}

std::unique_ptr<TPage> TIndexFile::RecycleCachePage(int index, uint32_t pageNumber, bool loading) {
  TPageCache& c = caches_[index];
  TPage* p = FindReusableAfterFlush(index);
  if (!p) {
    // Every page is modified or in use, as inside a transaction: grow.
    c.capacity += kCacheGrowth;
    return NewCachePage(index, pageNumber, loading);
  }
  // The page object leaves its page number for another.
  AdvancePageSerial(index);
  size_t own;
  if (!FindCachedPage(index, p->PageNumber(), own)) RaiseError(ZEFTAR_INDEXCORRUPT);
  std::unique_ptr<TPage> page = c.pages.Take(own);
  MoveToMRUHead(index, page.get());
  page->used = page->referenced = false;
  if (!loading) page->Clear();
  page->SetPageNumber(pageNumber);
  page->SetAttributes(uint8_t(index), header_.Descriptor(index));
  return page;
}

TPage* TIndexFile::AllocateCachePage(int index, uint32_t pageNumber, bool loading) {
  TPageCache& c = caches_[index];
  std::unique_ptr<TPage> page = c.pages.size() < c.capacity ? NewCachePage(index, pageNumber, loading)
                                                            : RecycleCachePage(index, pageNumber, loading);
  TPage* raw = page.get();
  if (!c.pages.Insert(page)) {
    // The caller looked for the page first: a second copy is a fault.
    UnlinkFromMRU(index, raw);
    pool_.Push(page);
    RaiseError(ZEFTAR_INDEXCORRUPT);
  }
  return raw;
}

bool TIndexFile::DropCachePage(int index) {
  AdvancePageSerial(index);
  TPageCache& c = caches_[index];
  TPage* p = FindReusableAfterFlush(index);
  if (!p) return false;
  size_t own;
  if (!FindCachedPage(index, p->PageNumber(), own)) RaiseError(ZEFTAR_INDEXCORRUPT);
  UnlinkFromMRU(index, p);
  std::unique_ptr<TPage> page = c.pages.Take(own);
  pool_.Push(page);
  return true;
}

void TIndexFile::ReadPageBytes(int index, uint32_t pageNumber) {
  SetReadBufferSize(kBlock);
  int64_t offset = int64_t(pageNumber) * kBlock;
  if (UsesTemporaryFile(index)) {
    if (!temporaryFile_) RaiseError(ZEFTAR_INDEXCORRUPT);
    ReadBlock(*temporaryFile_, offset, readBuffer_.data(), false);
  } else {
    // Pages made in this transaction or exclusive use may not have reached the file yet.
    bool allowShort = (Exclusive() || owner_.InTransaction()) && owner_.Written();
    ReadBlock(*this, offset, readBuffer_.data(), allowShort);
  }
}

TPage* TIndexFile::ReadPage(int index, uint32_t pageNumber, bool free) {
  ReadPageBytes(index, pageNumber);
  TPage* page = AllocateCachePage(index, pageNumber, true);
  try {
    page->LoadFromBuffer(readBuffer_.data(), free);
  } catch (...) {
    // A damaged page stays out of the cache, so the next reader meets the
    // damage again instead of an empty page.
    size_t own;
    if (FindCachedPage(index, pageNumber, own)) {
      AdvancePageSerial(index);
      UnlinkFromMRU(index, page);
      std::unique_ptr<TPage> dropped = caches_[index].pages.Take(own);
      pool_.Push(dropped);
    }
    throw;
  }
  return page;
}

bool TIndexFile::GetPage(TIndexPosition& cursor, uint32_t n, TPage*& page, bool free) {
  page = nullptr;
  int i = cursor.CurrentIndex();
  CheckIndex(i);
  if (n == 0) RaiseError(ZEFTAR_INDEXCORRUPT);
  if (n != GetNextPageNumber(i)) {
    TPage* p = FindRecentPage(i, n);
    size_t position = 0;
    if (!p && FindCachedPage(i, n, position)) p = caches_[i].pages[position].get();
    if (p) {
      Refer(i, p);
    } else {
      if (!owner_.StrictChangeDetection() && cursor.Host().BeginRead()) return false;
      // Taking the read view may have emptied the cache: look again.
      if (FindCachedPage(i, n, position)) {
        p = caches_[i].pages[position].get();
        Refer(i, p);
      } else {
        p = ReadPage(i, n, free);
        Refer(i, p);
      }
    }
    if (p->PageNumber() != n) RaiseError(ZEFTAR_INDEXCORRUPT);
    p->IncUseCount();
    page = p;
    return true;
  }
  if (n > IndexFileLimits::MaxPageNumber || (uint64_t(n) + 1) * kBlock > IndexFileLimits::MaxFileBytes)
    RaiseError(ZEFTAR_TABLEFULL);
  // A new page at the end of the file: nothing to read.
  TPage* p = AllocateCachePage(i, n);
  p->IncUseCount();
  SetNextPageNumber(i, n + 1);
  header_.SetModified(true);
  page = p;
  return true;
}

bool TIndexFile::CachesLeafWithoutLosingABranch(int index) {
  const TPageCache& c = caches_[index];
  if (c.pages.size() < c.capacity) return true;
  // No page to give up: the cache writes pages back or grows, as it always
  // has, and the leaf goes into it.
  const TPage* victim = FindReusablePage(index);
  return !victim || victim->IsLeaf();
}

bool TIndexFile::GetPageOrCopyLeaf(TIndexPosition& cursor, uint32_t n, TPage*& page, TPage& copy) {
  page = nullptr;
  const int i = cursor.CurrentIndex();
  CheckIndex(i);
  // Pages at the end of the list and temporary indexes: the cache's own way.
  if (n == 0 || n == GetNextPageNumber(i) || UsesTemporaryFile(i)) return GetPage(cursor, n, page);
  size_t position = 0;
  TPage* p = FindRecentPage(i, n);
  if (!p && FindCachedPage(i, n, position)) p = caches_[i].pages[position].get();
  if (!p) {
    if (!owner_.StrictChangeDetection() && cursor.Host().BeginRead()) return false;
    // Taking the read view may have emptied the cache: look again.
    if (FindCachedPage(i, n, position)) {
      p = caches_[i].pages[position].get();
    } else if (CachesLeafWithoutLosingABranch(i)) {
      p = ReadPage(i, n, false);
    } else {
      // The cache holds every page changed and not yet written, so a page
      // it does not hold is current in the file. A damaged page is refused
      // here as on its way into the cache, and nothing is kept of it.
      ReadPageBytes(i, n);
      copy.SetAttributes(uint8_t(i), header_.Descriptor(i));
      copy.SetPageNumber(n);
      copy.LoadFromBuffer(readBuffer_.data(), false);
      if (copy.IsLeaf()) return true;
      // A branch goes into the cache: beside the others while the index
      // may keep more of them, else in the cache page's place (the spot's
      // page is loaded again at the leaf).
      TPageCache& c = caches_[i];
      if (c.branchExtra < kBranchPagesBeyondBudget) {
        ++c.branchExtra;
        ++c.capacity;
      }
      p = AllocateCachePage(i, n, true);
      p->SwapContents(copy);
    }
  }
  Refer(i, p);
  if (p->PageNumber() != n) RaiseError(ZEFTAR_INDEXCORRUPT);
  p->IncUseCount();
  page = p;
  return true;
}

void TIndexFile::ReleasePage(TPage* page) {
  if (page) page->DecUseCount();
}

TPage* TIndexFile::AllocatePage(TIndexPosition& cursor) {
  int i = cursor.CurrentIndex();
  CheckIndex(i);
  AdvanceTreeShapeMark();
  TPage* page = nullptr;
  // Allocation runs under the table's write lock, where the read view
  // reports no change; a second refusal means the table cannot be trusted.
  for (int attempt = 0; !page; ++attempt) {
    if (attempt == 2) RaiseError(ZEFTAR_INDEXCORRUPT);
    // A page from the free chain is read for its header only.
    GetPage(cursor, GetNextFreePage(i), page, true);
  }
  SetFirstFreePage(i, page->Free() ? page->NextPage() : 0);
  page->SetAttributes(uint8_t(i), header_.Descriptor(i));
  page->Clear();
  page->SetModified(true);
  return page;
}

void TIndexFile::DeallocatePage(TIndexPosition& cursor, TPage* page) {
  int i = cursor.CurrentIndex();
  CheckIndex(i);
  AdvanceTreeShapeMark();
  page->SetNextPage(GetFirstFreePage(i));
  page->SetFree(true);
  page->SetModified(true);
  SetFirstFreePage(i, page->PageNumber());
}

bool TIndexFile::GetRootPage(TIndexPosition& cursor, TPage*& page, bool& changed) {
  page = nullptr;
  changed = false;
  // Record-number order has no descriptor: never read one past the header.
  CheckIndex(cursor.CurrentIndex());
  uint32_t root = GetRootPageNumber(cursor.CurrentIndex());
  if (root == 0) return false;
  changed = !GetPage(cursor, root, page);
  return true;
}

bool TIndexFile::GetDataRootPage(TIndexPosition& cursor, TPage*& page, bool& changed) {
  page = nullptr;
  changed = false;
  CheckIndex(cursor.CurrentIndex());
  uint32_t root = GetDataRootPageNumber(cursor.CurrentIndex());
  if (root == 0) return false;
  changed = !GetPage(cursor, root, page);
  return true;
}

bool TIndexFile::SelectedForFlush(int index, bool onlyTemporary) const {
  if (index > IndexNumber::LastSecondary) return !onlyTemporary;
  return IsTemporaryIndex(index) == onlyTemporary;
}

bool TIndexFile::FlushPages(bool onlyTemporary, int onlyIndex) {
  AdvanceAllPageSerials();
  if (header_.IndexCount() > IndexNumber::Text) return false;
  // What the transaction spilled goes first; the pages cached now changed
  // since, and write over it.
  bool wrote = false;
  if (!onlyTemporary && HasSpill() && !Spilling()) {
    wrote = ApplySpill();
    if (wrote) owner_.SetWritten();
  }
  // Each page with its number beside it, so that the sort compares numbers
  // in place rather than through the page objects. Page numbers are unique
  // (the selected indexes all live in the file, or all in the temporary one).
  std::vector<std::pair<uint32_t, TPage*>> dirty;
  // The descriptors to look at: one alone, or all (a commit flushes after
  // every change, so the usual walk stays as it was).
  const int from = onlyIndex < 0 ? 0 : onlyIndex;
  const int to = onlyIndex < 0 ? IndexFileLimits::DescriptorCount : onlyIndex + 1;
  for (int i = from; i < to; ++i) {
    if (!SelectedForFlush(i, onlyTemporary)) continue;
    // Every cached page is on the recency list or among the changed pages
    // set aside: walking both visits each once, where a walk of the map
    // would pass its empty slots too (a commit per write flushes a cache of
    // a few pages, in a map of 64 slots, after every change).
    for (TPage* first : {caches_[i].head, caches_[i].pinned})
      for (TPage* p = first; p; p = p->older)
        if (p->Modified() && p->UseCount() == 0) dirty.emplace_back(p->PageNumber(), p);
  }
  auto unpin = [&] {
    for (int i = from; i < to; ++i)
      if (SelectedForFlush(i, onlyTemporary) && caches_[i].pinned) UnpinWritten(i);
  };
  if (dirty.empty()) {
    unpin();
    return wrote;
  }
  std::sort(dirty.begin(), dirty.end());
  if (onlyTemporary && !temporaryFile_) RaiseError(ZEFTAR_INDEXCORRUPT);
  TFileHandler& file = onlyTemporary ? *temporaryFile_ : static_cast<TFileHandler&>(*this);
  for (size_t first = 0; first < dirty.size();) {
    if (Spilling() && &file == this) {
      // A page spilled before is saved straight into its place in the
      // spill file's mapping, not into the buffer and copied from there;
      // one that opens a run too, the run then starting at the next page:
      // a large transaction's later spills are mostly runs of pages all
      // spilled before, and a run reaches the buffer only from a page the
      // spill file lacks.
      bool saved = false;
      try {
        saved = SpillThrough(int64_t(dirty[first].first) * kBlock, int32_t(kBlock),
                             [](void* page, uint8_t* target) { static_cast<TPage*>(page)->SaveToBuffer(target); },
                             dirty[first].second);
      } catch (...) {
        dirty[first].second->SetModified(true);
        throw;
      }
      if (saved) {
        owner_.SetWritten();
        ++first;
        continue;
      }
    }
    size_t last = first;
    // A transfer stops at kMaxWriteRunPages: the write buffer stays, and a
    // large transaction's commit must not keep a copy of all its pages there.
    while (last + 1 < dirty.size() && last + 1 - first < kMaxWriteRunPages &&
           dirty[last + 1].first == dirty[last].first + 1)
      ++last;
    uint32_t runLength = uint32_t(last - first + 1);
    SetWriteBufferSize(runLength * kBlock);
    for (size_t k = first; k <= last; ++k)
      dirty[k].second->SaveToBuffer(writeBuffer_.data() + (k - first) * kBlock);
    try {
      file.WriteAt(int64_t(dirty[first].first) * kBlock, writeBuffer_.data(), int32_t(runLength * kBlock));
    } catch (...) {
      // The pages of the failed run are still to be written.
      for (size_t k = first; k <= last; ++k) dirty[k].second->SetModified(true);
      throw;
    }
    owner_.SetWritten();
    first = last + 1;
  }
  unpin();
  return true;
}

namespace {

// A cache of at most this many pages is emptied page by page.
constexpr size_t kListedDrainPages = 8;

// The cache's pages back to the spare pages, in a call of its own (see
// TIndexFile::ClearCache). A few pages are taken by their numbers, met on
// the recency list and the list of changed pages, which hold every cached
// page between them: a walk of the table passes every slot up to the last
// one held, most of the 64 of a small table for the two or three pages a
// lookup read. Whatever the lists did not give, the walk takes. (Only in
// the smallest table: a larger one would shrink on the way.)
template <typename TCache>
[[gnu::noinline]] void DrainPages(TCache& c, TPageStack& pool) {
  if (c.pages.size() <= kListedDrainPages && c.pages.Table().TableSlots() <= kKeptTableSlots) {
    for (TPage* first : {c.head, c.pinned}) {
      for (TPage* p = first; p;) {
        TPage* const next = p->older;
        size_t slot;
        if (c.pages.Find(p->PageNumber(), slot) && c.pages[slot].get() == p) {
          std::unique_ptr<TPage> page = c.pages.Take(slot);
          pool.Push(page);  // unlinked there
        }
        p = next;
      }
    }
    if (c.pages.size() == 0) return;
  }
  c.pages.Drain([&](std::unique_ptr<TPage>& p) {
    p->pinned = false;
    p->older = p->newer = nullptr;
    pool.Push(p);
  });
}

}  // namespace

void TIndexFile::ClearCache(int index) {
  AdvancePageSerial(index);
  TPageCache& c = caches_[index];
  // A close clears the cache of every descriptor, most of them never used:
  // the walk of the pages is a call of its own, made where there are any.
  if (c.pages.size() != 0) DrainPages(c, pool_);
  c.head = c.tail = c.pinned = nullptr;
  c.capacity = std::max(defaultCapacity_, c.capacity - std::min(c.capacity, c.branchExtra));
  c.branchExtra = 0;
}

void TIndexFile::ClearPageCache(bool onlyTemporary) {
  // What a transaction spilled is part of the ordinary indexes' unwritten
  // pages.
  if (!onlyTemporary) DiscardSpill();
  ForEachTouchedCache([&](int i) {
    if (SelectedForFlush(i, onlyTemporary)) ClearCache(i);
  });
}

void TIndexFile::TrimPageCache() {
  // An untouched cache is as a new object's, no page and the session's
  // capacity, which a trim leaves as it is: a result table emptied for
  // every run of a statement uses one or two of the 33.
  ForEachTouchedCache([&](int i) {
    TPageCache& c = caches_[size_t(i)];
    // The branch pages kept beyond the budget stay (see GetPageOrCopyLeaf).
    const size_t keep = defaultCapacity_ + c.branchExtra;
    while (c.pages.size() > keep && DropCachePage(i)) {
    }
    c.capacity = std::max(c.pages.size(), keep);
  });
}

void TIndexFile::CheckRoomForKeys(size_t keyInserts) const {
  // A page holds at least eight of the longest keys, and a page is split
  // only when full: even at half full a level multiplies the entries by
  // four, and sixteen levels are more than 2^31 keys need.
  static_assert(kBlock / (IndexFileLimits::MaxKeyLength + 8) >= 7);
  constexpr uint64_t kMostNewPagesPerKey = 17;
  const uint64_t last = uint64_t(header_.NextPageNumber()) + keyInserts * kMostNewPagesPerKey - 1;
  if (last > IndexFileLimits::MaxPageNumber || (last + 1) * kBlock > IndexFileLimits::MaxFileBytes)
    RaiseError(ZEFTAR_TABLEFULL);
}

void TIndexFile::RaiseCacheCapacity(size_t pages) {
  touchedCaches_ = kAllCaches;
  for (TPageCache& c : caches_) c.capacity = std::max(c.capacity, pages);
}

// --- Header validation and verification ---

namespace {

// A repair writes the system descriptors' names capitalised; names compare
// case-insensitively, so either spelling finds them.
constexpr std::string_view kRepairedDeletedName = "Sys Deleted";
constexpr std::string_view kRepairedTextName = "Sys Text";
// Field-number slots hold no descending flag of their own: a repair that
// closes a gap moves the flag with its field.
void RemoveKeyFieldSlot(TIndexDescriptor& d, int k) {
  for (int j = k; j + 1 < IndexFileLimits::MaxKeyFields; ++j) {
    d.SetFieldNumber(j, d.FieldNumber(j + 1));
    d.SetFieldDescending(j, d.FieldDescending(j + 1));
  }
  d.SetFieldNumber(IndexFileLimits::MaxKeyFields - 1, 0);
  d.SetFieldDescending(IndexFileLimits::MaxKeyFields - 1, false);
}

uint16_t NextSlot(const TIndexDescriptor& d, int k) {
  return k + 1 < IndexFileLimits::MaxKeyFields ? d.FieldNumber(k + 1) : 0;
}

uint32_t FieldKeyBytes(const TFieldDescriptor& f) { return uint32_t(GetFieldKeySize(f.DataType(), f.PhysicalSize())) + 1; }

bool IsTextIndexField(const TFieldDescriptor& f) {
  return f.DataType() == DataType::String || (f.DataType() == DataType::Blob && f.SubType() == SubType::Memo);
}

}  // namespace

template <class Accept>
bool TIndexFile::ValidKeyFieldSlots(const TIndexDescriptor& d, bool stopAtMissing, Accept accept,
                                    uint32_t& size) const {
  size = 0;
  if (d.FieldCount() > IndexFileLimits::MaxKeyFields) return false;
  for (int k = 0; k < IndexFileLimits::MaxKeyFields; ++k) {
    uint16_t n = d.FieldNumber(k);
    if (n == 0) return NextSlot(d, k) == 0;
    const TFieldDescriptor* f = owner_.FieldByNumber(n);
    if (!f) return stopAtMissing;
    if (!accept(*f)) return false;
    size += FieldKeyBytes(*f);
  }
  return true;
}

bool TIndexFile::ValidPagePointers(const TIndexDescriptor& d) const {
  return IsValidPageNumber(d.RootPage()) && IsValidPageNumber(d.FirstFreePage()) &&
         IsValidPageNumber(d.DataRootPage());
}

namespace {

// The header's checked spans (TIndexFile::SameAsChecked) by offset.
constexpr size_t kCheckedLeadFirst = TIndexHeader::VersionOffset;
constexpr size_t kCheckedTextFirst =
    TIndexHeader::DescriptorsOffset + IndexFileLimits::DescriptorSize * IndexNumber::Text;
constexpr size_t kCheckedInternalFlag = TIndexHeader::InternalPrimaryOffset;

// The first span ends after descriptor count (at most the last secondary).
size_t CheckedLeadEnd(uint8_t count) {
  return TIndexHeader::DescriptorsOffset + IndexFileLimits::DescriptorSize * (size_t(count) + 1);
}

}  // namespace

void TIndexFile::ValidateHeader() {
  // A table opened for each statement reads the same header each time:
  // the same bytes over the same fields pass the same check. Another
  // writer's change, to the header or to the fields, is checked in full.
  const uint64_t fields = owner_.CheckedFieldsImage();
  if (fields != 0 && fields == checkedFields_ && SameAsChecked()) return;
  checkedFields_ = 0;
  CheckHeader();
  if (fields != 0) TakeCheckedImage(fields);
}

bool TIndexFile::SameAsChecked() const {
  const uint8_t count = header_.IndexCount();
  if (count > IndexFileLimits::MaxSecondaryIndexes) return false;
  const size_t lead = CheckedLeadEnd(count) - kCheckedLeadFirst;
  if (checkedBytes_.size() != lead + IndexFileLimits::DescriptorSize + 1) return false;
  const uint8_t* h = header_.Data();
  const uint8_t* kept = checkedBytes_.data();
  return std::memcmp(kept, h + kCheckedLeadFirst, lead) == 0 &&
         std::memcmp(kept + lead, h + kCheckedTextFirst, IndexFileLimits::DescriptorSize) == 0 &&
         kept[lead + IndexFileLimits::DescriptorSize] == h[kCheckedInternalFlag];
}

void TIndexFile::TakeCheckedImage(uint64_t fields) {
  const size_t lead = CheckedLeadEnd(header_.IndexCount()) - kCheckedLeadFirst;
  try {
    checkedBytes_.resize(lead + IndexFileLimits::DescriptorSize + 1);
  } catch (const std::bad_alloc&) {
    // The check passed all the same; the next one runs in full.
    return;
  }
  const uint8_t* h = header_.Data();
  uint8_t* kept = checkedBytes_.data();
  std::memcpy(kept, h + kCheckedLeadFirst, lead);
  std::memcpy(kept + lead, h + kCheckedTextFirst, IndexFileLimits::DescriptorSize);
  kept[lead + IndexFileLimits::DescriptorSize] = h[kCheckedInternalFlag];
  checkedFields_ = fields;
}

void TIndexFile::CheckHeader() const {
  CheckVersion();
  int count = header_.IndexCount();
  if (count > IndexFileLimits::MaxSecondaryIndexes) RaiseError(ZEFTAR_HEADERCORRUPT);
  const bool internal = header_.InternalPrimaryIndex();
  auto notBlob = [](const TFieldDescriptor& f) { return f.DataType() != DataType::Blob; };
  // Every fault raises the same error, so each pair of names is compared
  // once, when the later one's turn comes.
  std::array<std::string_view, IndexFileLimits::MaxSecondaryIndexes + 1> names;
  for (int i = 0; i <= count; ++i) {
    const TIndexDescriptor& d = header_.Descriptor(i);
    const bool internalPrimary = i == IndexNumber::Primary && internal;
    bool sound;
    if (i == IndexNumber::Primary) {
      sound = d.NameView().empty() && (d.Unique() || internal);
    } else {
      const std::string_view name = names[i] = TrimTextView(d.NameView());
      sound = !name.empty() && IsIndexNameStart(AnsiUpperChar(uint8_t(name[0])));
      for (int j = 1; sound && j < i; ++j)
        if (SameNameKey(names[j], name)) sound = false;
    }
    uint32_t size = 0;
    sound = sound && ValidKeyFieldSlots(d, internalPrimary, notBlob, size);
    sound = sound && size <= IndexFileLimits::MaxKeyFieldBytes && (size != 0 || internalPrimary);
    // Every key buffer holds MaxKeyLength bytes and is filled by the stored
    // key length: a longer one would write past them.
    sound = sound && d.KeyLength() <= IndexFileLimits::MaxKeyLength;
    if (!sound || !ValidPagePointers(d)) RaiseError(ZEFTAR_HEADERCORRUPT);
  }
  uint32_t size = 0;
  const TIndexDescriptor& text = header_.Descriptor(IndexNumber::Text);
  if (!ValidKeyFieldSlots(text, false, IsTextIndexField, size) || !ValidPagePointers(text))
    RaiseError(ZEFTAR_HEADERCORRUPT);
}

void TIndexFile::VerifyKeyFieldSlots(int index, bool sizes, const TStorageLog& log, bool verifyOnly, bool& ok,
                                     uint32_t& size, int& counted) {
  DefinitionsChanged();
  TIndexDescriptor& d = WritableDescriptor(index);
  size = 0;
  counted = 0;
  int k = 0;
  while (k < IndexFileLimits::MaxKeyFields) {
    uint16_t n = d.FieldNumber(k);
    if (n == 0 && NextSlot(d, k) == 0) break;
    TFieldDescriptor f;
    bool exists = n != 0 && owner_.FindFieldByNumber(n, f);
    if (!exists) {
      // An internal primary index has no key fields: whatever it keeps ends there.
      if (n != 0 && sizes && index == IndexNumber::Primary && header_.InternalPrimaryIndex()) break;
      ok = false;
      if (log)
        log("Invalid field number " + std::to_string(n) + " in index " + d.Name() +
            (verifyOnly ? "" : ", error fixed and field removed from index"));
      if (verifyOnly) {
        ++k;
      } else {
        RemoveKeyFieldSlot(d, k);
      }
      continue;
    }
    if (sizes) {
      if (index == IndexNumber::Primary && header_.InternalPrimaryIndex()) {
        ok = false;
        if (log) log(verifyOnly ? "Invalid internal primary index flag in header"
                                : "Invalid internal primary index flag in header, error fixed");
        header_.SetInternalPrimaryIndex(false);
      }
      size += FieldKeyBytes(f);
    }
    ++counted;
    ++k;
  }
}

void TIndexFile::VerifyCountAndPointers(int index, int counted, const TStorageLog& log, bool verifyOnly, bool& ok) {
  DefinitionsChanged();
  TIndexDescriptor& d = WritableDescriptor(index);
  auto report = [&](const std::string& text) {
    ok = false;
    if (log) log(verifyOnly ? text : text + ", error fixed");
  };
  if (d.FieldCount() != counted) {
    report("Invalid key field count of " + std::to_string(d.FieldCount()) + " for index " + d.Name());
    if (!verifyOnly) d.SetFieldCount(uint8_t(counted));
  }
  // The pointers stay: the repair rebuilds the pages.
  if (!IsValidPageNumber(d.RootPage())) report("Invalid root page pointer for index " + d.Name());
  if (!IsValidPageNumber(d.FirstFreePage())) report("Invalid free page pointer for index " + d.Name());
  if (!IsValidPageNumber(d.DataRootPage())) report("Invalid data root page pointer for index " + d.Name());
}

bool TIndexFile::VerifyHeader(const TStorageLog& log, bool verifyOnly) {
  DefinitionsChanged();
  bool ok = true;
  auto report = [&](const std::string& text, const char* fixed) {
    ok = false;
    if (log) log(verifyOnly ? text : text + fixed);
  };
  auto prefixName = [&](TIndexDescriptor& d) {
    if (!verifyOnly) d.SetName("_" + d.Name());
  };
  const int count = std::min<int>(header_.IndexCount(), IndexFileLimits::MaxSecondaryIndexes);
  for (int i = 0; i <= count; ++i) {
    TIndexDescriptor& d = WritableDescriptor(i);
    d.SetRemovalFlag(false);
    if (i == IndexNumber::Primary) {
      if (!d.Name().empty() && !verifyOnly) d.SetName("");
    } else {
      std::string key = NameKey(d.Name(), true);
      if (key.empty() || !IsIndexNameStart(uint8_t(key[0]))) {
        report("Invalid index name for index " + d.Name(), ", error fixed");
        prefixName(d);
      }
      for (int j = 1; j <= count; ++j) {
        if (j != i && NameKey(header_.Descriptor(j).Name(), true) == NameKey(d.Name(), true)) {
          report("Duplicate index name for index " + d.Name(), ", error fixed");
          prefixName(d);
        }
      }
    }
    uint32_t size = 0;
    int counted = 0;
    VerifyKeyFieldSlots(i, true, log, verifyOnly, ok, size, counted);
    // A primary index with key fields is unique; the empty descriptor of a
    // table ordered by the internal primary index stays all zero, as table
    // creation leaves it.
    if (i == IndexNumber::Primary && size != 0 && !d.Unique() && !verifyOnly) d.SetUnique(true);
    if (size == 0 && i == IndexNumber::Primary && !header_.InternalPrimaryIndex()) {
      report("Invalid internal primary index flag in header", ", error fixed");
      SetInternalPrimaryIndex(true);
    } else if (size > IndexFileLimits::MaxKeyFieldBytes || (size == 0 && i != IndexNumber::Primary)) {
      report("Invalid key size of " + std::to_string(size) + " for index " + d.Name(),
             ", error fixed and index removed");
      if (!verifyOnly) d.SetRemovalFlag(true);
    }
    if (!d.RemovalFlag()) {
      bool internalPrimary = i == IndexNumber::Primary && header_.InternalPrimaryIndex();
      uint32_t expected = size + (d.Unique() || internalPrimary ? 0 : IndexFileLimits::UniqueSuffixSize);
      if (d.KeyLength() != expected) {
        report("Invalid key size of " + std::to_string(d.KeyLength()) + " for index " + d.Name(), ", error fixed");
        if (!verifyOnly) d.SetKeyLength(uint16_t(expected));
      }
    }
    VerifyCountAndPointers(i, counted, log, verifyOnly, ok);
  }
  uint32_t size = 0;
  int counted = 0;
  VerifyKeyFieldSlots(IndexNumber::Text, false, log, verifyOnly, ok, size, counted);
  VerifyCountAndPointers(IndexNumber::Text, counted, log, verifyOnly, ok);

  for (int i = count; i >= 0; --i) {
    if (header_.Descriptor(i).RemovalFlag()) {
      DeleteIndexDescriptor(i, true);
    }
  }
  // Removed bytes stay past the count for their free pages; the scratch flag
  // must not pass to an index created there.
  for (int i = 0; i <= count; ++i) WritableDescriptor(i).SetRemovalFlag(false);
  TIndexDescriptor& deleted = WritableDescriptor(IndexNumber::Deleted);
  deleted.SetName(kRepairedDeletedName);
  deleted.SetKeyLength(SystemIndex::DeletedKeyLength);
  deleted.SetCompression(KeyCompression::None);
  deleted.SetFieldCount(0);
  for (int k = 0; k < IndexFileLimits::MaxKeyFields; ++k) deleted.SetFieldNumber(k, 0);
  TIndexDescriptor& text = WritableDescriptor(IndexNumber::Text);
  text.SetName(kRepairedTextName);
  text.SetKeyLength(SystemIndex::TextKeyLength);
  text.SetCompression(SystemIndex::TextCompression);
  header_.SetVersion(IndexFileLimits::FormatVersion);
  header_.SetModified(true);
  return ok;
}
