#include "db/storage/DataFile.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <thread>
#include <utility>

#include "db/base/EngineErrors.h"
#include "db/base/EngineUtils.h"
#include "db/base/Languages.h"
#include "db/base/RecordsBitmap.h"
#include "db/storage/Scrambler.h"
#include "db/storage/SlabPool.h"
#include "platform/Clock.h"

namespace {

std::atomic<size_t> gDropTogetherPast{1024};
std::atomic<bool> gReadOnPastRuns{true};
std::atomic<bool> gRenumberInPlace{true};
std::atomic<bool> gRunsFromWrittenImage{true};
std::atomic<bool> gAppendsIntoWrittenImage{true};

constexpr uint32_t kMaxSequenceValue = 0x7FFFFFFF;
// The first read of an opened data file: its header and, nearly always,
// all its field descriptors.
constexpr size_t kFirstReadBytes = 4096;
// The most bytes of records one write-back transfer carries.
constexpr size_t kMaxWriteRunBytes = size_t(256) << 10;

// Field names compare without regard to letter case.
bool SameFieldName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && AnsiUpperChar(uint8_t(a[i])) != AnsiUpperChar(uint8_t(b[i]))) return false;
  return true;
}

// Slots past MaxFields never exist, as when the table held them all.
void GrowDescriptorSlots(std::vector<std::unique_ptr<TFieldDescriptor>>& slots, size_t fieldCount) {
  const size_t wanted = std::min<size_t>(fieldCount, DataFileLimits::MaxFields) + 1;
  if (slots.size() < wanted) slots.resize(wanted);
}

}  // namespace

// The descriptor slots grow with the fields loaded: a table of a few fields
// is opened and freed for each statement prepared, and 1,025 slots made and
// walked each time cost more than its header's read.
TDataFile::TDataFile(TTableFileOwner* owner) : owner_(owner) {
  if (!owner_->IsRemote()) pool_ = std::make_unique<TRecordStack>(this);
}

namespace {

// A closed file hands on a cache table of the smallest size and a read
// buffer of a few pages; larger ones, grown for a large transaction or a
// wide table, go.
constexpr size_t kKeptTableSlots = 64;
constexpr size_t kKeptBufferBytes = 16384;
// Freed field descriptors (768 bytes each) kept for the next load at most.
constexpr size_t kSpareDescriptors = 32;

// Emptied as a new object's, with its memory kept when it is no larger
// than a closed file keeps.
template <class TBuffer>
void EmptyBuffer(TBuffer& buffer) {
  if (buffer.capacity() > kKeptBufferBytes) TBuffer().swap(buffer);
  buffer.clear();
}

}  // namespace

bool TDataFile::ResetClosed() noexcept {
  if (IsOpen()) return false;
  // Every field as the constructor and the member initialisers leave it,
  // in their order, but the owner, the lock waits and the memory named
  // above.
  TFileHandler::ResetClosed();
  header_ = TDataHeader();
  stored_ = TDataHeader();
  headerModified_ = descriptorsModified_ = false;
  // A new object has no descriptor slots; the descriptors freed go to the
  // spares as far as those have room.
  FreeFieldDescriptors();
  descriptors_.clear();
  fieldSerial_ = NewDefinitionSerial();
  emptiedSerial_ = NewDefinitionSerial();
  // The read buffer keeps its size: every byte of it is written before it
  // is read.
  if (readBuffer_.size() > kKeptBufferBytes) decltype(readBuffer_)().swap(readBuffer_);
  EmptyBuffer(writeBuffer_);
  appending_ = appendTaken_ = false;
  appendFirst_ = 0;
  appendCount_ = 0;
  appendRun_ = nullptr;
  appendRoom_ = 0;
  appendKeep_.reset();
  EmptyBuffer(appendBuffer_);
  if (!owner_->IsRemote() && !pool_) pool_ = std::make_unique<TRecordStack>(this);
  // A closed file caches nothing; a cache that still held records, or a
  // table grown past the smallest, goes with them as a new object's would.
  if (cache_.size() != 0 || cache_.TableSlots() > kKeptTableSlots) cache_ = TRecordMap();
  cache_.ForgetMiss();
  cacheCapacity_ = 0;
  mruHead_ = lruTail_ = pinnedHead_ = touchedHead_ = nullptr;
  readAheadCount_ = 1;
  lastAsked_ = runLength_ = 0;
  touchedCount_ = 0;
  EmptyBuffer(runBuffer_);
  runFirst_ = runSlots_ = 0;
  heldFirst_ = heldSlots_ = 0;
  runHeld_ = nullptr;
  runView_.reset();
  batchRecords_.clear();
  EmptyBuffer(batchBuffer_);
  protectedFirst_ = protectedLength_ = 0;
  sortState_ = nullptr;
  return true;
}

TDataFile::~TDataFile() {
  if (owner_->IsRemote()) {
    FreeFieldDescriptors();
    return;
  }
  Close();
}

[[noreturn]] void TDataFile::Raise(uint16_t code) const {
  RaiseEngineError(code, "", "", GetDirectoryName(), GetTableName());
}

std::string TDataFile::GetTableName() const { return owner_->GetTableName(); }
std::string TDataFile::GetDirectoryName() const { return owner_->GetDatabaseName(); }

void TDataFile::ScrambleData(uint8_t* buffer, size_t count) const {
  if (GetEncrypted()) ScrambleBytes(buffer, uint32_t(count), DataScrambleSeeds);
}

void TDataFile::ScrambleText(uint8_t* chars, size_t count) const {
  ScrambleBytes(chars, uint32_t(count), TextScrambleSeeds);
}

void TDataFile::TruncateAt(int64_t offset) {
  DropRun();
  CutAt(offset);
}

void TDataFile::GrowBuffer(std::vector<uint8_t>& buffer, size_t size) {
  if (buffer.size() < size) buffer.resize((size + 4095) & ~size_t(4095));
}

void TDataFile::GrowBuffer(TWriteBuffer& buffer, size_t size) {
  if (buffer.size() < size) buffer.resize((size + 4095) & ~size_t(4095));
}

// ---- Lifecycle -------------------------------------------------------------

void TDataFile::Open() {
  if (IsOpen()) return;
  OpenUnread();
  ReadOpened();
}

void TDataFile::OpenUnread() {
  if (IsOpen()) return;
  readAheadCount_ = 0;
  FreeFieldDescriptors();
  TFileHandler::Open();
}

void TDataFile::ReadOpened() {
  try {
    // The header and the field descriptors behind it come in one read of
    // the first page, which holds all the descriptors of a table of up to
    // five fields; those of a wider table that lie further come in a
    // second read. A file too short for the header reads as before.
    DropRun();
    GrowBuffer(readBuffer_, kFirstReadBytes);
    const int32_t got = ReadAt(0, readBuffer_.data(), int32_t(kFirstReadBytes), true);
    if (got >= int32_t(TDataHeader::Size)) {
      std::memcpy(header_.Data(), readBuffer_.data(), TDataHeader::Size);
      stored_ = header_;
      headerModified_ = false;
    } else {
      ReadHeader();
    }
    CheckVersion();
    uint16_t size = GetRecordSize();
    readAheadCount_ = size ? 8192u / size : 1;
    if (readAheadCount_ == 0) readAheadCount_ = 1;
    if (GetFieldCount() > DataFileLimits::MaxFields) Raise(ZEFTAR_HEADERCORRUPT);
    if (got >= int32_t(TDataHeader::Size)) {
      const size_t end = TDataHeader::Size + size_t(GetFieldCount()) * TFieldDescriptor::Size;
      if (end > size_t(got)) {
        GrowBuffer(readBuffer_, end);
        ReadAt(got, readBuffer_.data() + got, int32_t(end - size_t(got)), false);
      }
      LoadFieldDescriptors(readBuffer_.data() + TDataHeader::Size, GetFieldCount());
    } else {
      ReadFieldDescriptors();
    }
    cacheCapacity_ = ComputeCacheLimit();
  } catch (...) {
    Close();
    throw;
  }
}

void TDataFile::Close() {
  if (IsOpen()) {
    FreeFieldDescriptors();
    ClearRecordCache();
  }
  TFileHandler::Close();
}

void TDataFile::FreeFieldDescriptors() {
  FieldDefinitionsChanged();
  const size_t end = std::min(descriptorsEnd_, descriptors_.size());
  for (size_t p = 0; p < end; ++p) {
    // Room made by the load: a close never allocates.
    if (descriptors_[p] && spareDescriptors_.size() < spareDescriptors_.capacity())
      spareDescriptors_.push_back(std::move(descriptors_[p]));
    else
      descriptors_[p].reset();
  }
  descriptorsEnd_ = 0;
}

uint32_t TDataFile::ComputeCacheLimit() const {
  // The owner fills its settings anew at each call: both come from one.
  const TStorageSessionSettings& settings = Settings();
  int32_t count = std::max(settings.RecordCacheCount, 0);
  uint16_t size = GetRecordSize();
  if (size == 0) return uint32_t(count);
  return uint32_t(std::min(std::max(settings.RecordCacheBytes, 0) / int32_t(size), count));
}

// ---- Header and descriptors ------------------------------------------------

void TDataFile::ReadHeader() {
  FieldDefinitionsChanged();
  ReadAt(0, header_.Data(), TDataHeader::Size, false);
  stored_ = header_;
  headerModified_ = false;
}

bool TDataFile::HeaderChanged() {
  // The change counter leads the header: when it stands, the header does.
  uint8_t count[4];
  ReadAt(0, count, int32_t(sizeof count), false);
  if (LoadU32(count) == header_.ChangeCount()) return false;
  TDataHeader stored;
  ReadAt(0, stored.Data(), TDataHeader::Size, false);
  if (stored.ChangeCount() == header_.ChangeCount()) return false;
  // Another writer's header is held to the same bound as one read at
  // opening: the descriptor slots stop at the largest field count.
  if (stored.FieldCount() > DataFileLimits::MaxFields) Raise(ZEFTAR_HEADERCORRUPT);
  header_ = stored;
  stored_ = stored;
  FieldDefinitionsChanged();
  return true;
}

bool TDataFile::WriteHeader(bool force) {
  if (!force && !headerModified_) return false;
  header_.SetChangeCount(header_.ChangeCount() + 1);
  header_.SetEngineVersion(DataFileLimits::EngineVersion);
  header_.SetLastWriteTime(NowDateTime() - DataFileLimits::TimeBias);
  header_.SetModified(headerModified_);
  GrowBuffer(writeBuffer_, TDataHeader::Size);
  std::memcpy(writeBuffer_.data(), header_.Data(), TDataHeader::Size);
  WriteAt(0, writeBuffer_.data(), TDataHeader::Size);
  stored_ = header_;
  owner_->SetWritten();
  headerModified_ = false;
  return true;
}

void TDataFile::ReserveInHeader() {
  if (header_.LastAutoIncValue() == stored_.LastAutoIncValue() && header_.LastBlobId() == stored_.LastBlobId() &&
      header_.FirstFreeRecord() == stored_.FirstFreeRecord())
    return;
  const TDataHeader full = header_;
  header_.SetNextRecordNumber(std::min(stored_.NextRecordNumber(), full.NextRecordNumber()));
  header_.SetFirstFreeRecord(0);
  WriteHeader(true);
  // The image keeps its counts; only the change counter moved on, so the
  // full header's write still shows the change to other openers.
  const uint32_t changeCount = header_.ChangeCount();
  header_ = full;
  header_.SetChangeCount(changeCount);
  MarkHeaderModified();
}

void TDataFile::SetHeaderModified() {
  header_.SetChangeCount(header_.ChangeCount() + 1);
  MarkHeaderModified();
  owner_->SetWritten();
}

void TDataFile::MarkHeaderModified() { headerModified_ = true; }

void TDataFile::ReadFieldDescriptors() {
  uint16_t count = GetFieldCount();
  if (count > DataFileLimits::MaxFields) Raise(ZEFTAR_HEADERCORRUPT);
  size_t size = size_t(count) * TFieldDescriptor::Size;
  DropRun();
  GrowBuffer(readBuffer_, size);
  ReadAt(TDataHeader::Size, readBuffer_.data(), int32_t(size), false);
  LoadFieldDescriptors(readBuffer_.data(), count);
}

void TDataFile::LoadFieldDescriptors(uint8_t* stored, uint16_t count) {
  FieldDefinitionsChanged();
  ScrambleData(stored, size_t(count) * TFieldDescriptor::Size);
  GrowDescriptorSlots(descriptors_, count);
  if (spareDescriptors_.capacity() < kSpareDescriptors) spareDescriptors_.reserve(kSpareDescriptors);
  descriptorsEnd_ = std::max(descriptorsEnd_, size_t(count) + 1);
  for (uint16_t p = 1; p <= count; ++p) {
    if (!descriptors_[p]) {
      if (spareDescriptors_.empty()) {
        descriptors_[p] = std::make_unique<TFieldDescriptor>();
      } else {
        descriptors_[p] = std::move(spareDescriptors_.back());
        spareDescriptors_.pop_back();
      }
    }
    std::memcpy(descriptors_[p]->Data(), stored + size_t(p - 1) * TFieldDescriptor::Size, TFieldDescriptor::Size);
    // A handle into this process's side table never survives in a file.
    descriptors_[p]->SetCalcExpressionHandle(0);
  }
  descriptorsModified_ = false;
}

bool TDataFile::WriteFieldDescriptors() {
  if (!descriptorsModified_) return false;
  uint16_t count = GetFieldCount();
  GrowDescriptorSlots(descriptors_, count);
  size_t size = size_t(count) * TFieldDescriptor::Size;
  GrowBuffer(writeBuffer_, size);
  for (uint16_t p = 1; p <= count; ++p) {
    TFieldDescriptor stored = *descriptors_[p];
    stored.SetCalcExpressionHandle(0);
    stored.SetInternal(false);
    std::memcpy(&writeBuffer_[size_t(p - 1) * TFieldDescriptor::Size], stored.Data(), TFieldDescriptor::Size);
  }
  ScrambleData(writeBuffer_.data(), size);
  DropRun();
  WriteAt(TDataHeader::Size, writeBuffer_.data(), int32_t(size));
  if (Settings().ForceBufferFlush) Flush();
  descriptorsModified_ = false;
  return true;
}

void TDataFile::StampAndStoreTexts(const std::string& password, const std::string& description) {
  if (GetEncrypted()) {
    header_.SetStoredPassword(password);
    ScrambleText(header_.Data() + TDataHeader::kPasswordChars, header_.Data()[TDataHeader::kPasswordChars - 1]);
    header_.SetStoredDescription(description);
    ScrambleText(header_.Data() + TDataHeader::kDescriptionChars,
                 header_.Data()[TDataHeader::kDescriptionChars - 1]);
  } else {
    header_.SetStoredPassword("");
    header_.SetStoredDescription(description);
  }
}

void TDataFile::CreateTableFile(uint16_t languageId, uint16_t sortId, uint16_t userMajor, uint16_t userMinor,
                                bool encrypted, const std::string& password, const std::string& description,
                                uint32_t blobBlockSize, uint16_t fieldCount, const TFieldDescriptor* descriptors) {
  if (fieldCount == 0 || fieldCount > DataFileLimits::MaxFields) Raise(ZEFTAR_FLDLIMIT);
  FieldDefinitionsChanged();
  header_.Clear();
  header_.SetLanguageId(languageId);
  header_.SetSortId(sortId);
  header_.SetUserMajorVersion(userMajor);
  header_.SetUserMinorVersion(userMinor);
  header_.SetEncrypted(encrypted);
  StampAndStoreTexts(password, description);
  header_.SetFieldCount(fieldCount);
  header_.SetBlobBlockSizeField(blobBlockSize);
  FreeFieldDescriptors();
  GrowDescriptorSlots(descriptors_, fieldCount);
  descriptorsEnd_ = size_t(fieldCount) + 1;
  uint16_t blobFields = 0;
  uint32_t recordSize = RecordSlot::FirstField;
  for (uint16_t p = 1; p <= fieldCount; ++p) {
    const TFieldDescriptor& d = descriptors[p - 1];
    descriptors_[p] = std::make_unique<TFieldDescriptor>(d);
    if (d.DataType() == DataType::Blob) {
      if (blobFields == DataFileLimits::MaxBlobFields) Raise(ZEFTAR_BLOBLIMIT);
      ++blobFields;
    }
    recordSize += d.StoredSize();
  }
  // The count of BLOB fields is stored once it is known: every later check
  // of the header compares it with the descriptors.
  header_.SetBlobFieldCount(blobFields);
  descriptorsModified_ = true;
  header_.SetVersion(DataFileLimits::FormatVersion);
  header_.SetFirstFreeRecord(0);
  header_.SetNextRecordNumber(1);
  header_.SetLastAutoIncValue(0);
  if (recordSize > DataFileLimits::MaxRecordSize) Raise(ZEFTAR_RECTOOBIG);
  header_.SetChangeCount(0);
  header_.SetRecordSize(uint16_t(recordSize));
  MarkHeaderModified();
  TFileHandler::CreateFile();
  // The new file holds no slot and gives out nothing yet.
  stored_ = header_;
  readAheadCount_ = std::max(8192u / recordSize, 1u);
  cacheCapacity_ = ComputeCacheLimit();
}

void TDataFile::CheckVersion() {
  if (header_.Version() != DataFileLimits::FormatVersion) Raise(ZEFTAR_OLDVERSION);
}

void TDataFile::SetHeaderInfo(const std::string& password, const std::string& description,
                              uint32_t lastAutoIncValue, uint16_t userMajor, uint16_t userMinor) {
  StampAndStoreTexts(password, description);
  header_.SetLastAutoIncValue(lastAutoIncValue);
  header_.SetUserMajorVersion(userMajor);
  header_.SetUserMinorVersion(userMinor);
  MarkHeaderModified();
}

std::string TDataFile::GetDescription() const {
  std::string text = header_.StoredDescription();
  if (GetEncrypted()) ScrambleText(reinterpret_cast<uint8_t*>(text.data()), text.size());
  return text;
}

std::string TDataFile::GetPassword() const {
  if (!GetEncrypted()) return {};
  std::string text = header_.StoredPassword();
  ScrambleText(reinterpret_cast<uint8_t*>(text.data()), text.size());
  return text;
}

uint32_t TDataFile::NextAutoIncValue() {
  uint32_t v = header_.LastAutoIncValue();
  if (v >= kMaxSequenceValue) v = 0;
  header_.SetLastAutoIncValue(++v);
  MarkHeaderModified();
  return v;
}

void TDataFile::SetLastAutoIncValue(uint32_t value) {
  if (value == header_.LastAutoIncValue()) return;
  header_.SetLastAutoIncValue(value);
  MarkHeaderModified();
}

void TDataFile::SetLastBlobId(uint32_t value) {
  if (value == header_.LastBlobId()) return;
  header_.SetLastBlobId(value);
  MarkHeaderModified();
}

uint32_t TDataFile::NextBlobID() {
  uint32_t v = header_.LastBlobId();
  if (v >= kMaxSequenceValue) v = 0;
  header_.SetLastBlobId(++v);
  MarkHeaderModified();
  return v;
}

void TDataFile::GetFieldDescriptor(uint16_t position, TFieldDescriptor& dest) const {
  if (position >= 1 && position <= GetFieldCount() && position < descriptors_.size() && descriptors_[position])
    dest = *descriptors_[position];
  else
    dest.Clear();
}

bool TDataFile::FindFieldByNumber(uint16_t number, TFieldDescriptor& dest) const {
  for (uint16_t p = 1; p <= GetFieldCount() && p < descriptors_.size(); ++p) {
    if (descriptors_[p] && descriptors_[p]->FieldNumber() == number) {
      dest = *descriptors_[p];
      dest.SetPosition(p);
      return true;
    }
  }
  return false;
}

bool TDataFile::FindFieldByName(const std::string& name, TFieldDescriptor& dest) const {
  uint16_t p = GetFieldPosition(name);
  if (p == 0) return false;
  dest = *descriptors_[p];
  dest.SetPosition(p);
  return true;
}

// Both names trimmed: a name cut to its 30 characters may be stored with a
// blank last. Stored names are trimmed at their creation, so the trim is
// asked for only where an end is a blank.
uint16_t TDataFile::GetFieldPosition(std::string_view name) const {
  const auto trimmed = [](std::string_view v) {
    return !v.empty() && (uint8_t(v.front()) <= ' ' || uint8_t(v.back()) <= ' ') ? TrimTextView(v) : v;
  };
  const std::string_view wanted = trimmed(name);
  for (uint16_t p = 1; p <= GetFieldCount() && p < descriptors_.size(); ++p)
    if (descriptors_[p] && SameFieldName(trimmed(descriptors_[p]->NameView()), wanted)) return p;
  return 0;
}

void TDataFile::UpdateFieldDescriptor(uint16_t position, const TFieldDescriptor& source) {
  FieldDefinitionsChanged();
  if (position < 1 || position > GetFieldCount() || position >= descriptors_.size() || !descriptors_[position]) return;
  TFieldDescriptor& d = *descriptors_[position];
  d.SetFieldNumber(source.FieldNumber());
  d.SetName(source.Name());
  d.SetSubType(source.SubType());
  d.SetDescription(source.Description());
  d.SetRequired(source.Required());
  d.SetMinValue(source.MinValue());
  d.SetMaxValue(source.MaxValue());
  d.SetDefaultValue(source.DefaultValue());
  descriptorsModified_ = true;
}

void TDataFile::ReadRemoteHeader() {
  FieldDefinitionsChanged();
  FreeFieldDescriptors();
  owner_->ReadReplyBlock(header_.Data(), TDataHeader::Size);
  if (GetFieldCount() > DataFileLimits::MaxFields) Raise(ZEFTAR_HEADERCORRUPT);
  GrowDescriptorSlots(descriptors_, GetFieldCount());
  descriptorsEnd_ = size_t(GetFieldCount()) + 1;
  for (uint16_t p = 1; p <= GetFieldCount(); ++p) {
    descriptors_[p] = std::make_unique<TFieldDescriptor>();
    owner_->ReadReplyBlock(descriptors_[p]->Data(), TFieldDescriptor::Size);
  }
}

TDataFile::THeaderImage TDataFile::SaveHeaderImage() const {
  THeaderImage image;
  image.header = header_;
  image.descriptors.resize(descriptors_.size());
  for (size_t p = 0; p < descriptors_.size(); ++p)
    if (descriptors_[p]) image.descriptors[p] = std::make_unique<TFieldDescriptor>(*descriptors_[p]);
  return image;
}

void TDataFile::RestoreHeaderImage(THeaderImage image) {
  FieldDefinitionsChanged();
  header_ = image.header;
  descriptors_ = std::move(image.descriptors);
  descriptorsEnd_ = descriptors_.size();
}

namespace {
template <typename ReadBlock>
TDataFile::TRemoteStatus ReadStatusBlocks(ReadBlock read) {
  uint8_t count[4], autoInc[4], time[8];
  read(count, sizeof count);
  read(autoInc, sizeof autoInc);
  read(time, sizeof time);
  return {LoadU32(count), LoadU32(autoInc), LoadF64(time)};
}
}  // namespace

TDataFile::TRemoteStatus TDataFile::ReadRemoteStatus() const {
  return ReadStatusBlocks([this](void* d, size_t n) { owner_->ReadReplyBlock(d, n); });
}

TDataFile::TRemoteStatus TDataFile::ReadCursorRemoteStatus(TStorageCursor& cursor) const {
  return ReadStatusBlocks([&cursor](void* d, size_t n) { cursor.ReadBlockData(d, n); });
}

void TDataFile::TakeRemoteStatus(const TRemoteStatus& status) {
  header_.SetNextRecordNumber(status.recordCount + 1);
  header_.SetLastAutoIncValue(status.lastAutoIncValue);
  header_.SetLastWriteTime(status.lastWriteTime - DataFileLimits::TimeBias);
}

// ---- Record cache ----------------------------------------------------------

TRecord* TDataFile::FindCachedRecord(uint32_t number) const {
  return cache_.Find(number);
}

void TDataFile::AddToMRUHead(TRecord* record) {
  record->newer_ = nullptr;
  record->older_ = mruHead_;
  if (mruHead_) mruHead_->newer_ = record;
  mruHead_ = record;
  if (!lruTail_) lruTail_ = record;
}

// Inlined everywhere: the slot search and the recycle of a slot call it on
// every row a large change writes, and the compiler left it out of line
// there once the file grew.
[[gnu::always_inline]] inline void TDataFile::UnlinkFromMRU(TRecord* record) {
  if (record->pinned_) {
    if (record->newer_) record->newer_->older_ = record->older_;
    else if (pinnedHead_ == record) pinnedHead_ = record->older_;
    if (record->older_) record->older_->newer_ = record->newer_;
    record->pinned_ = false;
  } else {
    if (record->newer_) record->newer_->older_ = record->older_;
    else if (mruHead_ == record) mruHead_ = record->older_;
    if (record->older_) record->older_->newer_ = record->newer_;
    else if (lruTail_ == record) lruTail_ = record->newer_;
  }
  record->older_ = record->newer_ = nullptr;
}

void TDataFile::MoveToMRUHead(TRecord* record) {
  if (mruHead_ == record) return;
  UnlinkFromMRU(record);
  AddToMRUHead(record);
}

void TDataFile::Pin(TRecord* record) {
  UnlinkFromMRU(record);
  record->pinned_ = true;
  record->older_ = pinnedHead_;
  if (pinnedHead_) pinnedHead_->newer_ = record;
  pinnedHead_ = record;
}

void TDataFile::Touch(TRecord* record) {
  if (record->touched_) return;
  record->touched_ = true;
  ++touchedCount_;
  record->touchedPrev_ = nullptr;
  record->touchedNext_ = touchedHead_;
  if (touchedHead_) touchedHead_->touchedPrev_ = record;
  touchedHead_ = record;
}

void TDataFile::Untouch(TRecord* record) {
  if (!record->touched_) return;
  if (record->touchedPrev_) record->touchedPrev_->touchedNext_ = record->touchedNext_;
  else touchedHead_ = record->touchedNext_;
  if (record->touchedNext_) record->touchedNext_->touchedPrev_ = record->touchedPrev_;
  record->touched_ = false;
  --touchedCount_;
  record->touchedPrev_ = record->touchedNext_ = nullptr;
}

void TDataFile::UnpinWritten() {
  for (TRecord* r = pinnedHead_; r;) {
    TRecord* next = r->older_;
    if (!r->Modified()) {
      UnlinkFromMRU(r);
      // Back at the old end: written, it is the first to reuse.
      r->older_ = nullptr;
      r->newer_ = lruTail_;
      if (lruTail_) lruTail_->older_ = r;
      lruTail_ = r;
      if (!mruHead_) mruHead_ = r;
    }
    r = next;
  }
}

TRecord* TDataFile::FindReusableRecord() {
  // A record asked for again since it last came here gets a second chance:
  // to the head, its mark cleared. Each record passes at most once per
  // search, so the search ends; the records it moves are the ones a list
  // kept in exact order would have had at the head.
  for (TRecord* r = lruTail_; r;) {
    TRecord* newer = r->newer_;
    if (r->Modified()) {
      Pin(r);
    } else if (r->referenced_) {
      r->referenced_ = false;
      MoveToMRUHead(r);
    } else if (r->UseCount() == 0) {
      return r;
    }
    r = newer;
  }
  return nullptr;
}

void TDataFile::Refer(TRecord* record) {
  // No move along the recency chain: that would touch the record's two
  // neighbours and the head, three more objects scattered over a large
  // cache, on every ask. A mark in the record's own first line does; the
  // search for a slot to reuse honours it. The first ask after a record is
  // read in does not count, so that a scan's read-ahead, asked for once
  // each, leaves in the order it came.
  if (record->used_) record->referenced_ = true;
  record->used_ = true;
}

void TDataFile::InsertCached(TRecord* record) {
  std::unique_ptr<TRecord> owned(record);
  if (!cache_.Insert(record->RecordNumber(), owned)) {
    // Not ours to keep: the caller's record goes back to the pool.
    UnlinkFromMRU(record);
    pool_->Push(std::move(owned));
    Raise(ZEFTAR_FILECORRUPT);
  }
}

std::unique_ptr<TRecord> TDataFile::TakeFromCache(TRecord* record) {
  // One probe of the map: taken and checked, and put back when it was not
  // this record (every slot reused for a scan's next record comes here).
  std::unique_ptr<TRecord> taken = cache_.Take(record->RecordNumber());
  if (taken.get() != record) {
    if (taken && !cache_.Insert(record->RecordNumber(), taken)) taken.release();
    Raise(ZEFTAR_FILECORRUPT);
  }
  Untouch(record);
  return taken;
}

// The returned record is linked at the most recent end but not yet in the
// cache's index: the caller inserts it under its new number.
// Both inlined into their callers here: an append past the end takes one
// of each a row, and a call left there cost the append a frame.
[[gnu::always_inline]] inline TRecord* TDataFile::NewCacheRecord(uint32_t number) {
  TRecord* record = pool_->Pop().release();
  record->SetRecordNumber(number);
  AddToMRUHead(record);
  return record;
}

[[gnu::always_inline]] inline TRecord* TDataFile::AllocateCacheRecord(uint32_t number, bool loading) {
  if (cache_.size() >= cacheCapacity_) return RecycleCacheRecord(number, loading);
  TRecord* record = NewCacheRecord(number);
  InsertCached(record);
  return record;
}

[[gnu::always_inline]] inline TRecord* TDataFile::TakeSlotPastEnd(uint32_t next, bool loading) {
  TRecord* r = AllocateCacheRecord(next, loading);
  Refer(r);
  r->IncUseCount();
  Touch(r);
  header_.SetNextRecordNumber(next + 1);
  MarkHeaderModified();
  return r;
}

// Inlined into the recycle, its one caller: every row a large change
// writes past a full cache comes here, and the call's frame cost a sixth of
// the renumbering.
[[gnu::always_inline]] inline void TDataFile::RenumberCached(TRecord* record, uint32_t number) {
  // One move in the map, where a take under the old number and an insert
  // under the new one each looked at the table's size and could resize it.
  size_t slot;
  if (!cache_.FindSlot(record->RecordNumber(), slot) || cache_.AtSlot(slot).get() != record)
    Raise(ZEFTAR_FILECORRUPT);
  // Refused (the number is cached already), the record stays as it was.
  if (!cache_.Renumber(slot, number)) Raise(ZEFTAR_FILECORRUPT);
  Untouch(record);
  record->recordNumber_ = number;
}

// The recycle of a record the search handed out, under its new number and
// at the most recent end, its image ready for the caller.
[[gnu::always_inline]] inline TRecord* TDataFile::ReuseForNumber(TRecord* record, uint32_t number, bool loading) {
  if (gRenumberInPlace.load(std::memory_order_relaxed)) {
    RenumberCached(record, number);
    // The search hands out records of the recency chain only, never a
    // pinned one: to the head without the pinned case's checks or a call
    // (every row a large change writes past a full cache comes here).
    if (mruHead_ != record) {
      record->newer_->older_ = record->older_;
      if (record->older_) record->older_->newer_ = record->newer_;
      else lruTail_ = record->newer_;
      record->newer_ = nullptr;
      record->older_ = mruHead_;
      mruHead_->newer_ = record;
      mruHead_ = record;
    }
  } else {
    TakeFromCache(record).release();
    MoveToMRUHead(record);
    record->recordNumber_ = number;
    InsertCached(record);
  }
  record->used_ = record->referenced_ = false;
  // A slot about to be loaded whole needs no clearing first, and its image
  // is not looked at before the load (with a large cache it is seldom in
  // the processor's caches; the load writes it without waiting for it).
  if (!loading) record->Clear(false);
  return record;
}

// Most often the oldest record is the search's answer (written, asked for
// once, not in use): taken without the search's call and walk.
[[gnu::always_inline]] inline bool TDataFile::TailReusable() const {
  const TRecord* record = lruTail_;
  return record && !record->Modified() && !record->referenced_ && record->UseCount() == 0;
}

TRecord* TDataFile::RecycleCacheRecord(uint32_t number, bool loading) {
  TRecord* record = TailReusable() ? lruTail_ : FindReusableRecord();
  if (!record && !owner_->InTransaction()) {
    owner_->WriteBeforeRecords();
    if (FlushRecords()) record = FindReusableRecord();
  } else if (!record && SpillDue()) {
    SpillRecords();
    record = FindReusableRecord();
  }
  if (!record) {
    // Every cached record is modified or in use: grow rather than lose one.
    cacheCapacity_ += 64;
    record = NewCacheRecord(number);
    InsertCached(record);
    return record;
  }
  return ReuseForNumber(record, number, loading);
}

bool TDataFile::SpillDue() const {
  const int64_t limit = Settings().TransactionBufferBytes;
  // What a cached record counts against the buffer: the object's piece of
  // the pool, its share of the cache's map (two to eight slots of 16 bytes
  // a record: at most half full, and it grows fourfold) and its image, which
  // so counts twice when it lives in the object. That holds as many records
  // as when the objects were larger, in less memory: holding more instead
  // (each a new object, made and freed, where a spill recycles one) cost a
  // large transaction more instructions a row than its spill saved.
  constexpr int64_t kRecordPiece = (int64_t(sizeof(TRecord)) + 63) & ~int64_t(63);
  constexpr int64_t kMapShare = 56;
  return limit > 0 && int64_t(cache_.size()) * (kRecordPiece + kMapShare + GetRecordSize()) >= limit;
}

void TDataFile::SpillRecords() {
  TSpillScope spill(*this, Settings().PrivateDir);
  FlushRecords();
}

bool TDataFile::DropCacheRecord() {
  TRecord* record = FindReusableRecord();
  if (!record) {
    owner_->WriteBeforeRecords();
    if (FlushRecords()) record = FindReusableRecord();
  }
  if (!record) return false;
  UnlinkFromMRU(record);
  pool_->Push(TakeFromCache(record));
  return true;
}

void TDataFile::TrimRecordCache() {
  if (!pool_) return;
  size_t limit = ComputeCacheLimit();
  // After a large transaction most of the cache goes: a removal from the
  // map each cost about 250 instructions a record, more than the rest of
  // giving it up.
  const size_t together = gDropTogetherPast.load(std::memory_order_relaxed);
  if (cache_.size() > 2 * limit && cache_.size() - 2 * limit > together) {
    // The records a transaction kept go back together: their memory stays
    // for the next one, up to what a transaction may keep, rather than
    // going back to the system and being faulted in again.
    const int64_t buffer = Settings().TransactionBufferBytes;
    if (buffer > 0 && size_t(buffer) > slab_pool::EmptyBlockBytesKept()) slab_pool::KeepEmptyBlocks(size_t(buffer));
    DropRecordsTogether(cache_.size() - limit);
  }
  while (cache_.size() > limit)
    if (!DropCacheRecord()) break;
  cacheCapacity_ = std::max(cache_.size(), limit);
}

void TDataFile::DropTogetherPast(size_t records) { gDropTogetherPast.store(records, std::memory_order_relaxed); }

void TDataFile::SetReadOnPastRuns(bool on) { gReadOnPastRuns.store(on, std::memory_order_relaxed); }

void TDataFile::SetRenumberInPlace(bool on) { gRenumberInPlace.store(on, std::memory_order_relaxed); }

void TDataFile::SetRunsFromWrittenImage(bool on) { gRunsFromWrittenImage.store(on, std::memory_order_relaxed); }
void TDataFile::SetAppendsIntoWrittenImage(bool on) {
  gAppendsIntoWrittenImage.store(on, std::memory_order_relaxed);
}

void TDataFile::DropRecordsTogether(size_t count) {
  // The same records in the same order as DropCacheRecord's search would
  // take them, out of the recency chain and the write-back list at once,
  // linked through older_.
  TRecord* leaving = nullptr;
  size_t chosen = 0;
  while (chosen < count) {
    TRecord* record = FindReusableRecord();
    if (!record) break;
    UnlinkFromMRU(record);
    Untouch(record);
    record->leaving_ = true;
    record->older_ = leaving;
    leaving = record;
    ++chosen;
  }
  if (chosen == 0) return;
  // Every record the cache keeps is on the recency chain or the pinned
  // list: the few kept go into a new map, found along those, and the map
  // lets go of the rest without a walk of its table (a quarter of a million
  // slots after a large transaction, most of them free). Should the counts
  // disagree, the map is walked instead.
  size_t kept = 0;
  for (TRecord* r = mruHead_; r; r = r->older_) ++kept;
  for (TRecord* r = pinnedHead_; r; r = r->older_) ++kept;
  if (kept + chosen == cache_.size()) {
    TRecordMap map;
    map.Reserve(kept);
    cache_.ReleaseAll();
    for (TRecord* list : {mruHead_, pinnedHead_})
      for (TRecord* r = list; r; r = r->older_) {
        std::unique_ptr<TRecord> owned(r);
        // The numbers were the map's own, and there is room: each goes in.
        if (!map.Insert(r->RecordNumber(), owned)) owned.release();
      }
    cache_ = std::move(map);
    // The pool takes what it has room for; the rest are freed here in
    // batches, not handed to the pool to be refused one by one.
    TRecord* batch[64];
    size_t batched = 0;
    while (leaving) {
      TRecord* record = leaving;
      leaving = record->older_;
      record->older_ = nullptr;
      record->leaving_ = false;
      if (pool_->Count() < TRecordStack::Capacity) {
        pool_->Push(std::unique_ptr<TRecord>(record));
        continue;
      }
      batch[batched++] = record;
      if (batched == std::size(batch)) {
        TRecord::DeleteMany(batch, batched);
        batched = 0;
      }
    }
    TRecord::DeleteMany(batch, batched);
    return;
  }
  TRecordMap map;
  cache_.Drain([&](std::unique_ptr<TRecord>& record) {
    if (record->leaving_) {
      record->older_ = nullptr;
      record->leaving_ = false;
      pool_->Push(std::move(record));
      return;
    }
    const uint32_t number = record->RecordNumber();
    // The numbers were the map's own: each goes in.
    map.Insert(number, record);
  });
  cache_ = std::move(map);
}

void TDataFile::ClearRecordCache() {
  // What a transaction spilled is part of the cache's unwritten changes.
  DiscardSpill();
  if (!pool_) return;
  cache_.Drain([this](std::unique_ptr<TRecord>& r) {
    r->older_ = r->newer_ = nullptr;
    r->pinned_ = false;
    r->touched_ = false;
    r->touchedPrev_ = r->touchedNext_ = nullptr;
    r->used_ = r->referenced_ = false;
    r->ResetUseCount();
    pool_->Push(std::move(r));
  });
  mruHead_ = lruTail_ = pinnedHead_ = touchedHead_ = nullptr;
  touchedCount_ = 0;
  lastAsked_ = runLength_ = 0;
  DropRun();
}

std::unique_ptr<TRecord> TDataFile::NewRecordObject() {
  return pool_ ? pool_->Pop() : std::make_unique<TRecord>(this);
}

void TDataFile::DisposeRecordObject(std::unique_ptr<TRecord>& record) {
  if (pool_) pool_->Push(std::move(record));
  record.reset();
}

void TDataFile::ReleaseRecord(TRecord* record) {
  if (record) record->DecUseCount();
}

uint32_t TDataFile::ReadAheadFor(uint32_t recordNumber, bool forward, TStorageCursor& cursor, uint32_t next) {
  // A read follows the last one when it lies a few slots further on in the
  // same direction: a filtered walk in record order skips the records its
  // filter leaves out, and one read of the slots between costs less than a
  // read for each record it keeps.
  constexpr uint32_t gap = TStorageCursor::ReadAheadGap;
  const bool onward = lastAsked_ != 0 && (forward ? recordNumber > lastAsked_ : recordNumber < lastAsked_);
  const uint32_t distance = onward ? (forward ? recordNumber - lastAsked_ : lastAsked_ - recordNumber) : 0;
  // A longer step still follows when the cursor visits none of the slots it
  // stepped over (a filter's gap): its next visit after the last record is
  // this one.
  const bool follows = onward && (distance <= gap || (distance < MaxRunSlots() &&
                                                      cursor.VisitSpan(lastAsked_, 2, distance + 1, forward) ==
                                                          distance + 1));
  // The run doubles while the reads follow each other, from 16 slots up to
  // the read-ahead count; a jump starts over with the one slot asked for.
  runLength_ = follows ? std::clamp<uint32_t>(runLength_ * 2, 16, readAheadCount_) : 1;
  // A jump reads its one slot whatever the cursor's bound: the bound (a
  // count of neighbouring index entries or bitmap bits) is asked for only
  // when a run is read, which keeps it off every point lookup.
  if (runLength_ == 1) return 1;
  // The run counts the records the cursor visits (the others are read along
  // but not kept, MayVisit): a filter letting one record in ten through
  // reads ten times the slots per transfer, up to the scan buffer's size,
  // and the cache still takes at most the run's length.
  const uint32_t maxSlots = MaxRunSlots();
  uint32_t span = cursor.GetReadAheadSpan(maxSlots, forward);
  if (span == 0) span = maxSlots;
  if (forward) span = std::min<uint32_t>(span, next > recordNumber ? next - recordNumber : 1);
  span = std::clamp<uint32_t>(span, 1, maxSlots);
  if (!forward) span = std::min(span, recordNumber);
  return std::max<uint32_t>(cursor.VisitSpan(recordNumber, runLength_, span, forward), 1);
}

uint32_t TDataFile::MaxRunSlots() const {
  const uint16_t size = GetRecordSize();
  return std::max<uint32_t>(readAheadCount_, size ? uint32_t(ScanRunBytes / size) : 1);
}

bool TDataFile::HandOut(TRecord* r, uint32_t recordNumber, TRecord*& record) {
  lastAsked_ = recordNumber;
  r->IncUseCount();
  Touch(r);
  record = r;
  return true;
}

bool TDataFile::GetRecord(TStorageCursor* cursor, uint32_t recordNumber, bool readAhead, bool useCursorCount,
                          bool forward, TRecord*& record) {
  record = nullptr;
  if (recordNumber == 0) Raise(ZEFTAR_FILECORRUPT);
  if (GetRecordSize() < RecordSlot::FirstField) Raise(ZEFTAR_HEADERCORRUPT);
  uint32_t next = header_.NextRecordNumber();
  if (recordNumber == next) {
    CheckRoomForRecord(next);
    record = TakeSlotPastEnd(next, false);
    return true;
  }
  TRecord* r = FindCachedRecord(recordNumber);
  if (r) {
    Refer(r);
  } else if (InRun(recordNumber)) {
    // A walk that passes over a full cache reads its records in runs
    // (CopyRecord) and keeps none; an edit of the record it stands on comes
    // here next. The run holds what the file holds, as the cache would, so
    // the slot is taken from it rather than read again. Its image is copied
    // first: making room in the cache may write records back, which ends
    // the run.
    const uint16_t size = GetRecordSize();
    GrowBuffer(readBuffer_, size);
    std::memcpy(readBuffer_.data(), RunImage(recordNumber), size);
    r = AllocateCacheRecord(recordNumber, true);
    r->LoadImage(this, recordNumber, readBuffer_.data(), size);
    Refer(r);
  } else {
    if (!owner_->StrictChangeDetection() && cursor && cursor->BeginRead()) return false;
    const uint32_t count = MissRunLength(cursor, recordNumber, readAhead, useCursorCount, forward, next);
    r = ReadRecords(cursor, recordNumber, count, forward);
    if (!r || r->RecordNumber() != recordNumber) Raise(ZEFTAR_FILECORRUPT);
    Refer(r);
  }
  return HandOut(r, recordNumber, record);
}

bool TDataFile::GetRecordToReplace(TStorageCursor* cursor, uint32_t recordNumber, TRecord*& record) {
  record = nullptr;
  if (recordNumber == 0 || GetRecordSize() < RecordSlot::FirstField || recordNumber == header_.NextRecordNumber() ||
      !InRun(recordNumber) || (!cache_.KnownAbsent(recordNumber) && FindCachedRecord(recordNumber)))
    return GetRecord(cursor, recordNumber, false, true, true, record);
  // GetRecord's way for a record of the run, the image left out: the slot
  // is unmodified (reusable or new), and its bytes are all replaced. Each
  // row a change writes past a full cache recycles the oldest record here:
  // that case in line, where the recycle's call and frame cost a sixth of
  // it; any other goes the whole way.
  TRecord* r;
  if (cache_.size() < cacheCapacity_ || !TailReusable()) r = AllocateCacheRecord(recordNumber, true);
  else r = ReuseForNumber(lruTail_, recordNumber, true);
  r->owner_ = this;
  r->modified_ = false;
  Refer(r);
  return HandOut(r, recordNumber, record);
}

uint32_t TDataFile::MissRunLength(TStorageCursor* cursor, uint32_t recordNumber, bool readAhead,
                                  bool useCursorCount, bool forward, uint32_t next) {
  uint32_t count = 1;
  if (readAhead) {
    if (useCursorCount && cursor)
      count = std::clamp<uint32_t>(ReadAheadFor(recordNumber, forward, *cursor, next), 1, MaxRunSlots());
    else
      count = std::clamp<uint32_t>(std::min<uint32_t>(readAheadCount_, next > recordNumber ? next - recordNumber : 1),
                                   1, readAheadCount_);
  }
  // A run never starts before slot 1.
  if (!forward) count = std::min(count, recordNumber);
  return count;
}

uint32_t TDataFile::ReadSlots(uint32_t recordNumber, uint32_t count, bool forward, std::vector<uint8_t>& buffer,
                              uint32_t& slots) {
  const uint16_t size = GetRecordSize();
  const uint32_t first = forward ? recordNumber : recordNumber - count + 1;
  const size_t length = size_t(count) * size;
  slots = 0;
  // Slots appended in the cache need not be in the file yet; a short read is
  // then expected where nobody else can have written the file. Elsewhere a
  // read may still come up short in its read-ahead part (slots appended in
  // the cache and not yet written back), but never in the slot asked for.
  bool allowShort = (Exclusive() || owner_->InTransaction()) && owner_->Written();
  GrowBuffer(buffer, length);
  int32_t bytes = ReadAt(SlotOffset(first), buffer.data(), int32_t(length), true);
  slots = uint32_t(std::max(bytes, 0)) / size;
  if (!allowShort && bytes < int32_t(length) && first + slots <= recordNumber) Raise(ZEFTAR_READERR);
  if (slots == 0) return 0;
  for (uint32_t i = 0; i < slots; ++i) ScrambleData(&buffer[size_t(i) * size], size);
  return first;
}

bool TDataFile::ViewSlots(uint32_t recordNumber, uint32_t count, bool forward, uint32_t& slots) {
  // Scrambled slots are unscrambled in a copy of their own.
  if (!gRunsFromWrittenImage.load(std::memory_order_relaxed) || GetEncrypted()) return false;
  const uint16_t size = GetRecordSize();
  const uint32_t first = forward ? recordNumber : recordNumber - count + 1;
  const uint8_t* at = nullptr;
  const int32_t bytes = ViewWrittenAt(SlotOffset(first), int32_t(size_t(count) * size), at, runView_);
  if (bytes < 0) return false;
  slots = uint32_t(bytes) / size;
  // Short of the slot asked for: the read's own error, or its short answer.
  if (first + slots <= recordNumber) {
    runView_.reset();
    return false;
  }
  runHeld_ = at;
  return true;
}

uint32_t TDataFile::SlotsToReadOn(uint32_t first, uint32_t count, uint32_t next) const {
  // Only a walk that has gone on through the file for a while (its runs
  // have grown to the read-ahead count) reads on: a lookup or a short range
  // would pay for slots it never visits. Each transfer costs about what
  // copying 8 KB costs, so reading on to the scan buffer's size gives most
  // of what there is to gain. Where other programs may write the file
  // without a change check, each miss must read.
  if (!gReadOnPastRuns.load(std::memory_order_relaxed) || runLength_ < readAheadCount_ || owner_->WrittenUnseen() ||
      next <= first)
    return count;
  return std::max(count, std::min(MaxRunSlots(), next - first));
}

uint32_t TDataFile::ReadRun(uint32_t recordNumber, uint32_t count, bool forward, uint32_t next, bool checked) {
  const uint32_t first = forward ? recordNumber : recordNumber - count + 1;
  if (checked && heldSlots_ > 0 && first >= heldFirst_ && uint64_t(first - heldFirst_) + count <= heldSlots_) {
    // Read along with an earlier run, and nothing changed since: the
    // caller's change check under its lock would have dropped them.
    batchRecords_.clear();
    runFirst_ = first;
    runSlots_ = count;
    return first;
  }
  DropRun();
  uint32_t slots = 0;
  const uint32_t reading = forward && checked ? SlotsToReadOn(first, count, next) : count;
  if (!ViewSlots(recordNumber, reading, forward, slots)) {
    if (ReadSlots(recordNumber, reading, forward, runBuffer_, slots) == 0) return 0;
    runHeld_ = runBuffer_.data();
  }
  heldFirst_ = first;
  heldSlots_ = slots;
  runFirst_ = first;
  // As many as a read of the run alone would have given.
  runSlots_ = std::min(slots, count);
  return first;
}

int64_t TDataFile::BatchSlot(uint32_t n) const {
  const auto at = std::lower_bound(batchRecords_.begin(), batchRecords_.end(), n);
  return at != batchRecords_.end() && *at == n ? at - batchRecords_.begin() : -1;
}

bool TDataFile::ReadBatch(uint32_t recordNumber, const uint32_t* upcoming, uint32_t count, uint32_t next) {
  DropRun();
  const uint16_t size = GetRecordSize();
  std::vector<uint32_t>& wanted = batchRecords_;
  wanted.reserve(size_t(count) + 1);
  wanted.push_back(recordNumber);
  // Cached records are what every read sees; slots past the last are none.
  for (uint32_t i = 0; i < count; ++i)
    if (upcoming[i] != 0 && upcoming[i] < next && !FindCachedRecord(upcoming[i])) wanted.push_back(upcoming[i]);
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  GrowBuffer(batchBuffer_, wanted.size() * size);
  const bool allowShort = (Exclusive() || owner_->InTransaction()) && owner_->Written();
  // Slots near each other in one transfer, the ones between read along:
  // within the read-ahead gap, or a few kilobytes when records are small.
  const uint32_t gap =
      std::max<uint32_t>(TStorageCursor::ReadAheadGap, uint32_t(kBatchGapBytes / std::max<uint16_t>(size, 1)));
  const uint32_t maxSlots = MaxRunSlots();
  size_t kept = 0;
  bool askedRead = false;
  for (size_t i = 0; i < wanted.size();) {
    size_t j = i + 1;
    while (j < wanted.size() && wanted[j] - wanted[j - 1] <= gap && wanted[j] - wanted[i] < maxSlots) ++j;
    const uint32_t first = wanted[i], slots = wanted[j - 1] - first + 1;
    const size_t length = size_t(slots) * size;
    GrowBuffer(readBuffer_, length);
    const int32_t bytes = ReadAt(SlotOffset(first), readBuffer_.data(), int32_t(length), true);
    const uint32_t got = uint32_t(std::max(bytes, 0)) / size;
    for (size_t k = i; k < j; ++k) {
      const uint32_t r = wanted[k];
      // A slot the file does not hold yet (appended by this process and not
      // written back) is read when the walk reaches it, as any other miss.
      if (r - first >= got) continue;
      uint8_t* image = &batchBuffer_[kept * size];
      std::memcpy(image, &readBuffer_[size_t(r - first) * size], size);
      ScrambleData(image, size);
      wanted[kept++] = r;
      if (r == recordNumber) askedRead = true;
    }
    i = j;
  }
  wanted.resize(kept);
  if (!askedRead) {
    DropRun();
    if (!allowShort) Raise(ZEFTAR_READERR);
    return false;
  }
  return true;
}

bool TDataFile::LocateRecord(TStorageCursor* cursor, uint32_t recordNumber, bool forward, TRecord*& cached,
                             const uint8_t*& image) {
  cached = nullptr;
  image = nullptr;
  if (recordNumber == 0) Raise(ZEFTAR_FILECORRUPT);
  const uint16_t size = GetRecordSize();
  if (size < RecordSlot::FirstField) Raise(ZEFTAR_HEADERCORRUPT);
  const uint32_t next = header_.NextRecordNumber();
  // No slot there to read (a read must never append one).
  if (recordNumber >= next) Raise(ZEFTAR_FILECORRUPT);
  if (TRecord* r = FindCachedRecord(recordNumber)) {
    Refer(r);
    cached = r;
  } else {
    if (!InRun(recordNumber)) {
      if (!owner_->StrictChangeDetection() && cursor && cursor->BeginRead()) return false;
      const uint32_t count = MissRunLength(cursor, recordNumber, true, true, forward, next);
      std::array<uint32_t, TStorageCursor::MaxUpcoming> upcoming;
      const uint32_t walk =
          count == 1 && cursor ? cursor->UpcomingRecords(TStorageCursor::MaxUpcoming, forward, upcoming.data()) : 0;
      if (walk > 0) {
        // A walk whose records lie apart: the ones it visits next come
        // along under this lock, not a lock each.
        if (!ReadBatch(recordNumber, upcoming.data(), walk, next)) Raise(ZEFTAR_FILECORRUPT);
      } else if (count == 1) {
        // A jump (a lookup) keeps its record in the cache, as GetRecord
        // does: the next lookup of it reads nothing.
        cached = ReadRecords(cursor, recordNumber, 1, forward);
        if (!cached || cached->RecordNumber() != recordNumber) Raise(ZEFTAR_FILECORRUPT);
      } else if (ReadRun(recordNumber, count, forward, next, cursor != nullptr) == 0 || !InRun(recordNumber)) {
        Raise(ZEFTAR_FILECORRUPT);
      }
    }
    TakeRunRecord(recordNumber, size, cached, image);
  }
  lastAsked_ = recordNumber;
  return true;
}

// Kept inline: on every step of a walk, where a call of its own cost more
// than its body.
[[gnu::always_inline]] inline void TDataFile::TakeRunRecord(uint32_t recordNumber, uint16_t size, TRecord*& cached,
                                                           const uint8_t*& image) {
  if (!cached && cache_.size() < cacheCapacity_ && !runView_) {
    // Room left: kept, so that a table the cache holds is read once. A
    // full cache gives up no record for a scan passing through; nor is a
    // record kept whose run is looked at where the file keeps it (a read
    // of it again costs a copy from there, as from the cache).
    cached = NewCacheRecord(recordNumber);
    InsertCached(cached);
    cached->LoadImage(this, recordNumber, RunImage(recordNumber), size);
  }
  if (cached)
    Refer(cached);
  else
    image = RunImage(recordNumber);
}

void TDataFile::CopyLocated(uint32_t recordNumber, const TRecord* cached, const uint8_t* image, TRecord& target) {
  const uint16_t size = GetRecordSize();
  if (cached)
    target.Assign(*cached);
  else
    target.LoadImage(this, recordNumber, image, size);
  if (target.RecordSize() > size) std::memset(target.GetBuffer() + size, 0, target.RecordSize() - size);
}

bool TDataFile::CopyRecord(TStorageCursor* cursor, uint32_t recordNumber, bool forward, TRecord& target) {
  TRecord* cached = nullptr;
  const uint8_t* image = nullptr;
  if (!LocateRecord(cursor, recordNumber, forward, cached, image)) return false;
  CopyLocated(recordNumber, cached, image, target);
  return true;
}

bool TDataFile::CopyHeldRecord(uint32_t recordNumber, TRecord& target) {
  // A number LocateRecord turns down is left to it, and its error.
  if (recordNumber == 0 || GetRecordSize() < RecordSlot::FirstField || recordNumber >= header_.NextRecordNumber())
    return false;
  TRecord* cached = FindCachedRecord(recordNumber);
  const uint8_t* image = nullptr;
  if (cached)
    Refer(cached);
  else if (InRun(recordNumber))
    TakeRunRecord(recordNumber, GetRecordSize(), cached, image);
  else
    return false;
  lastAsked_ = recordNumber;
  CopyLocated(recordNumber, cached, image, target);
  return true;
}

const uint8_t* TDataFile::PeekRecord(TStorageCursor* cursor, uint32_t recordNumber, bool forward) {
  TRecord* cached = nullptr;
  const uint8_t* image = nullptr;
  if (!LocateRecord(cursor, recordNumber, forward, cached, image)) return nullptr;
  return cached ? cached->GetBuffer() : image;
}

TRecord* TDataFile::ReadRecords(TStorageCursor* cursor, uint32_t recordNumber, uint32_t count, bool forward) {
  const uint16_t size = GetRecordSize();
  protectedFirst_ = SlotOffset(forward ? recordNumber : recordNumber - count + 1);
  protectedLength_ = int64_t(size_t(count) * size);
  struct TClearRange {
    TDataFile* f;
    ~TClearRange() { f->protectedFirst_ = f->protectedLength_ = 0; }
  } clearRange{this};
  uint32_t slots = 0;
  const uint32_t first = ReadSlots(recordNumber, count, forward, readBuffer_, slots);
  if (first == 0) return nullptr;

  TRecord* last = nullptr;
  // Asked once for the run, not once per slot.
  const TRecordsBitmap* visited = cursor ? cursor->VisitedRecords() : nullptr;
  auto mayVisit = [&](uint32_t n) {
    return visited ? visited->IsSet(int32_t(std::min<uint32_t>(n, INT32_MAX))) : cursor->MayVisit(n);
  };
  auto merge = [&](uint32_t n) {
    TRecord* r = FindCachedRecord(n);
    uint8_t* image = &readBuffer_[size_t(n - first) * size];
    if (!r) {
      // A slot the cursor passes over would only push out records it may
      // still want.
      if (n != recordNumber && cursor && !mayVisit(n)) return;
      r = AllocateCacheRecord(n, true);
      r->LoadImage(this, n, image, size);
    } else {
      // A cached change, or a record somebody is using, is newer than the file.
      if (!r->Modified() && r->UseCount() == 0) r->LoadImage(this, n, image, size);
      MoveToMRUHead(r);
    }
    last = r;
  };
  uint32_t lastRead = first + slots - 1;
  if (visited) {
    // Only the records the cursor visits, found a word of its bitmap at a
    // time, and the one asked for last. A cached slot it passes over stays
    // as it is: under the same change check the file holds what it holds.
    auto bit = [](uint32_t n) { return int32_t(std::min<uint32_t>(n, INT32_MAX)); };
    auto take = [&](int32_t n) {
      merge(uint32_t(n));
      return true;
    };
    if (forward) {
      visited->ForEachSet(bit(recordNumber) + 1, bit(lastRead), true, take);
    } else if (recordNumber > first) {
      visited->ForEachSet(bit(first), bit(std::min(recordNumber - 1, lastRead)), false, take);
    }
    if (recordNumber <= lastRead) merge(recordNumber);
  } else if (forward) {
    for (uint32_t n = lastRead; n >= recordNumber; --n) merge(n);
  } else {
    for (uint32_t n = first; n <= std::min(recordNumber, lastRead); ++n) merge(n);
  }
  return last;
}

bool TDataFile::ScanRecords(TStorageCursor* cursor, TSlotScan& scan) {
  const uint16_t size = GetRecordSize();
  if (size < RecordSlot::FirstField) Raise(ZEFTAR_HEADERCORRUPT);
  const uint32_t runSlots = uint32_t(std::max<size_t>(ScanRunBytes / size, 1));
  constexpr uint32_t gap = TStorageCursor::ReadAheadGap;
  std::vector<uint8_t> buffer;
  std::vector<uint32_t> wanted;
  // The cached record of each wanted one of the run (null: from the file),
  // held from the moment the run is read until it is done, so that nothing
  // a visit does reuses it or writes it back meanwhile.
  std::vector<TRecord*> cached;
  size_t held = 0;
  struct TReleaseRun {
    std::vector<TRecord*>& records;
    size_t& count;
    void operator()() {
      for (size_t i = 0; i < count; ++i)
        if (records[i]) records[i]->DecUseCount();
      count = 0;
    }
    ~TReleaseRun() { (*this)(); }
  } releaseRun{cached, held};
  // A pass that names its records by a bitmap has them found a word at a
  // time; any other is asked record by record.
  const TRecordsBitmap* bits = scan.WantedRecords();
  auto nextWanted = [&](uint32_t after) -> uint32_t {
    if (!bits) return scan.NextWanted(after);
    const int64_t reach = int64_t(bits->RecordCount()) - int64_t(after);
    if (reach <= 0) return 0;
    const int32_t d = bits->DistanceToNthSet(int32_t(std::min<uint32_t>(after, INT32_MAX)), 1, int32_t(reach), true);
    return d ? after + uint32_t(d) : 0;
  };
  uint32_t n = nextWanted(0);
  while (n != 0) {
    // Slots appended in the cache lie past the file's last one as the
    // header knew it; nothing past the last slot is a record.
    const uint32_t next = header_.NextRecordNumber();
    if (n >= next) break;
    // One run: the records wanted from n on, no two more than the read-ahead
    // gap apart (the slots between are read along), within runSlots.
    const uint32_t first = n;
    releaseRun();
    wanted.clear();
    if (bits) {
      wanted.push_back(n);
      const int64_t end = std::min<int64_t>({int64_t(first) + runSlots - 1, int64_t(next) - 1, bits->RecordCount()});
      uint32_t beyond = 0;
      bits->ForEachSet(int32_t(first) + 1, int32_t(end), false, [&](int32_t r) {
        if (uint32_t(r) - wanted.back() > gap) {
          beyond = uint32_t(r);
          return false;
        }
        wanted.push_back(uint32_t(r));
        return true;
      });
      n = beyond ? beyond : (end >= int64_t(first) ? nextWanted(uint32_t(end)) : 0);
    } else {
      while (n != 0 && n < next && n - first < runSlots && (wanted.empty() || n - wanted.back() <= gap)) {
        wanted.push_back(n);
        n = scan.NextWanted(n);
        if (n != 0 && n <= wanted.back()) Raise(ZEFTAR_FILECORRUPT);
      }
    }
    const uint32_t last = wanted.back();
    // One probe of the cache per record; none when the cache is empty.
    cached.assign(wanted.size(), nullptr);
    bool needsFile = cache_.size() == 0;
    if (!needsFile)
      for (size_t i = 0; i < wanted.size(); ++i)
        if (!(cached[i] = FindCachedRecord(wanted[i]))) needsFile = true;
    uint32_t slotsRead = 0;
    // A cursor that resynchronises empties the cache and the pass starts
    // again: the records are held only after that.
    if (needsFile && !owner_->StrictChangeDetection() && cursor) {
      const size_t before = cache_.size();
      if (cursor->BeginRead()) return false;
      if (cache_.size() != before)
        for (size_t i = 0; i < wanted.size(); ++i) cached[i] = cache_.size() ? FindCachedRecord(wanted[i]) : nullptr;
    }
    for (TRecord* r : cached)
      if (r) r->IncUseCount();
    held = cached.size();
    if (needsFile) {
      const size_t length = size_t(last - first + 1) * size;
      GrowBuffer(buffer, length);
      const bool allowShort = (Exclusive() || owner_->InTransaction()) && owner_->Written();
      const int32_t bytes = ReadAt(SlotOffset(first), buffer.data(), int32_t(length), true);
      slotsRead = uint32_t(std::max(bytes, 0)) / size;
      if (!allowShort && slotsRead < last - first + 1) {
        // Only a slot the pass wants and the cache cannot give counts.
        for (size_t i = 0; i < wanted.size(); ++i)
          if (wanted[i] - first >= slotsRead && !cached[i]) Raise(ZEFTAR_READERR);
      }
    }
    const bool scrambled = GetEncrypted();
    for (size_t i = 0; i < wanted.size(); ++i) {
      const uint32_t w = wanted[i];
      if (cached[i]) {
        // A cached record is what every read sees (a change of the open
        // transaction is in the cache alone).
        scan.Visit(w, cached[i]->GetBuffer());
        continue;
      }
      if (w - first >= slotsRead) Raise(ZEFTAR_FILECORRUPT);
      uint8_t* image = &buffer[size_t(w - first) * size];
      if (scrambled) ScrambleData(image, size);
      if (image[RecordSlot::Status] == RecordSlot::Active) StoreU32(&image[RecordSlot::Link], w);
      scan.Visit(w, image);
    }
  }
  return true;
}

bool TDataFile::FlushRecords() {
  if (!pool_ || !IsOpen()) return false;
  // Appended slots first: a write-back never leaves the file short of them.
  WriteAppends();
  uint16_t size = GetRecordSize();
  if (size < RecordSlot::FirstField) return false;
  // What the transaction spilled goes first, where the cache's own records
  // would have gone: the cache holds only what changed since, which then
  // writes over it.
  bool wrote = false;
  if (HasSpill() && !Spilling()) {
    if (SpillFirst() < SlotOffset(stored_.NextRecordNumber())) ReserveInHeader();
    DropRun();
    wrote = ApplySpill();
    if (wrote) owner_->SetWritten();
  }
  // Each record with its number beside it: ordering the records and
  // finding their runs read no record object again. A large transaction's
  // list runs to megabytes, taken on huge pages as the cache's table is,
  // not faulted in 4 KB at a time.
  std::vector<std::pair<uint32_t, TRecord*>, number_map_detail::TTableAllocator<std::pair<uint32_t, TRecord*>>> flush;
  // Every touched record is cached: the cache's size bounds the count.
  flush.reserve(std::min<size_t>(touchedCount_, cache_.size()));
  // Whether the records come in descending number order, told from the
  // numbers the walk reads anyway: the touched list starts at the latest
  // record, so records appended in order come out descending.
  bool descending = true;
  for (TRecord* r = touchedHead_; r;) {
    TRecord* next = r->touchedNext_;
    if (r->UseCount() == 0) {
      if (!r->Modified()) {
        Untouch(r);
      } else {
        const uint32_t number = r->RecordNumber();
        int64_t offset = SlotOffset(number);
        if (protectedLength_ == 0 || offset < protectedFirst_ || offset >= protectedFirst_ + protectedLength_) {
          if (!flush.empty() && flush.back().first <= number) descending = false;
          flush.emplace_back(number, r);
        }
      }
    }
    r = next;
  }
  if (flush.empty()) {
    UnpinWritten();
    return wrote;
  }
  // Written in slot order, so that neighbours go out in one transfer. A
  // transfer stops at kMaxWriteRunBytes: the write buffer stays, and a large
  // transaction's commit must not keep a copy of all its records there.
  // Records in descending order are turned round rather than sorted.
  if (descending)
    std::reverse(flush.begin(), flush.end());
  else
    std::sort(flush.begin(), flush.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // In slot order: the first record says whether any goes into a counted
  // slot. A spill writes no header: the commit's write-back does.
  if (!Spilling() && flush.front().first < stored_.NextRecordNumber()) ReserveInHeader();
  const size_t runSlots = std::max<size_t>(kMaxWriteRunBytes / size, 1);
  // Asked once for the flush, not once per record.
  const bool scrambled = GetEncrypted();
  size_t i = 0;
  while (i < flush.size()) {
    size_t j = i + 1;
    while (j < flush.size() && j - i < runSlots && flush[j].first == flush[j - 1].first + 1) ++j;
    GrowBuffer(writeBuffer_, (j - i) * size);
    // TRecord::SaveToBuffer's copy, scrambling and mark, in line.
    for (size_t k = i; k < j; ++k) {
      TRecord& r = *flush[k].second;
      uint8_t* image = &writeBuffer_[(k - i) * size];
      std::memcpy(image, r.GetBuffer(), r.RecordSize());
      if (scrambled) ScrambleData(image, r.RecordSize());
    }
    DropRun();
    // Marked written only once the write went through: the records of a
    // run that failed (disk full, I/O error) stay to be written with the
    // rest by the next write-back.
    WriteAt(SlotOffset(flush[i].first), writeBuffer_.data(), int32_t((j - i) * size));
    owner_->SetWritten();
    for (size_t k = i; k < j; ++k) {
      flush[k].second->SetModified(false);
      Untouch(flush[k].second);
    }
    i = j;
  }
  UnpinWritten();
  return true;
}

// ---- Record slots and locks ------------------------------------------------

uint32_t TDataFile::GetNextFreeRecord() const {
  uint32_t head = header_.FirstFreeRecord();
  if (head == 0 || owner_->IsPrimaryIndexInternal()) return header_.NextRecordNumber();
  return head;
}

void TDataFile::CheckRoomForRecord(uint32_t recordNumber) const {
  const uint32_t next = header_.NextRecordNumber();
  if (recordNumber != next) return;
  const uint64_t end = uint64_t(next) * GetRecordSize() + uint64_t(GetFieldCount()) * TFieldDescriptor::Size +
                       TDataHeader::Size;
  if (next > DataFileLimits::MaxRecords || end > DataFileLimits::MaxFileBytes) Raise(ZEFTAR_TABLEFULL);
}

void TDataFile::SetFirstFreeRecord(uint32_t recordNumber) {
  if (header_.FirstFreeRecord() == recordNumber) return;
  header_.SetFirstFreeRecord(recordNumber);
  MarkHeaderModified();
}

bool TDataFile::AllocateRecord(TStorageCursor* cursor, TRecord*& record) {
  if (!GetRecord(cursor, GetNextFreeRecord(), false, false, true, record)) return false;
  SetFirstFreeRecord(record->GetNextFreeRecord());
  return true;
}

bool TDataFile::AllocateRecordToFill(TStorageCursor* cursor, TRecord*& record, bool& stale) {
  stale = false;
  const uint32_t next = header_.NextRecordNumber();
  if (GetNextFreeRecord() != next || GetRecordSize() < RecordSlot::FirstField)
    return AllocateRecord(cursor, record);
  // GetRecord's way for the slot past the end, the clearing left out, and
  // the room for the slot, which the append asked for before its first
  // change.
  record = TakeSlotPastEnd(next, true);
  // A record taken from the pool or made new is cleared; a recycled one
  // keeps its old bytes, its number set.
  stale = true;
  // What a cleared record's link gives: an active record heads no chain.
  SetFirstFreeRecord(0);
  return true;
}

void TDataFile::DeallocateRecord(TRecord* record) {
  record->SetDeleted(true);
  uint32_t link = GetNextFreeRecord() == header_.NextRecordNumber() ? 0 : header_.FirstFreeRecord();
  record->SetNextFreeRecord(link);
  SetFirstFreeRecord(record->RecordNumber());
}

bool TDataFile::MayBeginAppends(uint16_t imageSize) const {
  if (appending_ || !pool_ || !IsOpen() || !Exclusive() || owner_->InTransaction() || HasSpill() || Spilling())
    return false;
  const uint16_t size = GetRecordSize();
  return size >= RecordSlot::FirstField && imageSize == size && owner_->IsPrimaryIndexInternal();
}

bool TDataFile::BeginAppends(uint16_t imageSize) {
  if (!MayBeginAppends(imageSize)) return false;
  appending_ = true;
  appendFirst_ = 0;
  appendCount_ = 0;
  appendRoom_ = 0;
  return true;
}

void TDataFile::RoomForAppend(uint16_t size) {
  if (appendCount_ == 0) {
    // A run's slots go where the file keeps its written bytes, when it
    // can hold them all: the write then costs no copy into it.
    EndAppendRoom();
    const size_t slots = std::max<size_t>(kMaxWriteRunBytes / size, 1);
    if (gAppendsIntoWrittenImage.load(std::memory_order_relaxed)) {
      appendRun_ = StageWriteAt(SlotOffset(appendFirst_), int32_t(slots * size), appendKeep_);
      if (appendRun_) {
        appendRoom_ = slots;
        return;
      }
    }
  } else if (appendKeep_) {
    return;
  }
  GrowBuffer(appendBuffer_, (appendCount_ + 1) * size);
  appendRun_ = appendBuffer_.data();
  appendRoom_ = appendBuffer_.size() / size;
}

void TDataFile::EndAppendRoom() {
  if (!appendKeep_) return;
  appendKeep_.reset();
  appendRun_ = nullptr;
  appendRoom_ = 0;
  std::shared_ptr<uint8_t[]> none;
  StageWriteAt(0, 0, none);
}

uint32_t TDataFile::TakeAppendSlot() {
  if (appendTaken_) Raise(ZEFTAR_FILECORRUPT);
  const uint32_t n = header_.NextRecordNumber();
  CheckRoomForRecord(n);
  if (appendCount_ > 0 && appendFirst_ + appendCount_ != n) Raise(ZEFTAR_FILECORRUPT);
  const uint16_t size = GetRecordSize();
  // The image's room is written when full, as the buffer is at its limit.
  if ((appendCount_ + 1) * size > kMaxWriteRunBytes || (appendKeep_ && appendCount_ + 1 > appendRoom_))
    WriteAppends();
  if (appendCount_ == 0) appendFirst_ = n;
  if (appendCount_ + 1 > appendRoom_ || appendCount_ == 0) RoomForAppend(size);
  ++appendCount_;
  appendTaken_ = true;
  header_.SetNextRecordNumber(n + 1);
  MarkHeaderModified();
  return n;
}

void TDataFile::FillAppended(uint8_t* image) {
  if (!appendTaken_) Raise(ZEFTAR_FILECORRUPT);
  const uint32_t n = appendFirst_ + uint32_t(appendCount_ - 1);
  image[RecordSlot::Status] = RecordSlot::Active;
  StoreU32(&image[RecordSlot::Link], n);
  StoreU32(&image[RecordSlot::AutoInc], NextAutoIncValue());
  const uint16_t size = GetRecordSize();
  std::memcpy(&appendRun_[(appendCount_ - 1) * size], image, size);
  appendTaken_ = false;
}

const uint8_t* TDataFile::LastAppendedImage(uint32_t n) const {
  const size_t filled = appendCount_ - (appendTaken_ ? 1 : 0);
  if (!appending_ || filled == 0 || appendFirst_ + uint32_t(filled - 1) != n) return nullptr;
  return &appendRun_[(filled - 1) * GetRecordSize()];
}

void TDataFile::WriteAppends() {
  // A slot still being filled stays for the next write, as a record in use
  // stays in the cache.
  const size_t count = appendCount_ - (appendTaken_ ? 1 : 0);
  if (appendCount_ == 0 || count == 0) return;
  const uint16_t size = GetRecordSize();
  // A slot the header counts already: the cache's write-back reserves the
  // header first (ReserveInHeader), and so do these.
  if (appendFirst_ < stored_.NextRecordNumber()) ReserveInHeader();
  for (size_t k = 0; k < count; ++k) ScrambleData(&appendRun_[k * size], size);
  DropRun();
  const uint32_t first = appendFirst_;
  // Written or not, the images leave the run: scrambled once, they are
  // never written a second time (the failed write is the run's error).
  // In the image's room the slot being filled already lies where the
  // next run begins.
  auto leave = [&] {
    if (appendKeep_) {
      appendRun_ += count * size;
      appendRoom_ -= count;
    } else if (appendTaken_) {
      std::memmove(appendBuffer_.data(), &appendBuffer_[count * size], size);
    }
    appendFirst_ = first + uint32_t(count);
    appendCount_ -= count;
  };
  try {
    WriteAt(SlotOffset(first), appendRun_, int32_t(count * size));
  } catch (...) {
    leave();
    throw;
  }
  leave();
  owner_->SetWritten();
}

void TDataFile::FinishAppends() {
  if (!appending_) return;
  appending_ = false;
  // A slot taken and never filled (its row failed) is given up: the header
  // no longer counts it.
  if (appendTaken_) {
    appendTaken_ = false;
    --appendCount_;
    header_.SetNextRecordNumber(appendFirst_ + uint32_t(appendCount_));
  }
  struct TEnd {
    TDataFile& file;
    ~TEnd() {
      try {
        file.EndAppendRoom();
      } catch (...) {
      }
    }
  } end{*this};
  WriteAppends();
}

void TDataFile::EmptyRecords() {
  ClearRecordCache();
  TruncateAt(DescriptorsEnd());
  stored_.SetNextRecordNumber(1);
  stored_.SetFirstFreeRecord(0);
  if (Settings().ForceBufferFlush) Flush();
  emptiedSerial_ = NewDefinitionSerial();
  header_.SetChangeCount(0);
  header_.SetFirstFreeRecord(0);
  header_.SetNextRecordNumber(1);
  header_.SetLastAutoIncValue(0);
  MarkHeaderModified();
}

bool TDataFile::LockRecord(uint32_t recordNumber) {
  return LockRegion(true, DataFileLocks::RecordLock(recordNumber), 1);
}

bool TDataFile::UnlockRecord(uint32_t recordNumber) {
  return LockRegion(false, DataFileLocks::RecordLock(recordNumber), 1);
}

std::vector<uint32_t> TDataFile::UnlockRecords(const std::vector<uint32_t>& recordNumbers) {
  std::vector<::TLockRange> regions;
  regions.reserve(recordNumbers.size());
  for (uint32_t n : recordNumbers) {
    const int64_t at = DataFileLocks::RecordLock(n);
    regions.push_back({at, at, 1});
  }
  std::vector<uint32_t> left;
  for (const ::TLockRange& r : UnlockRegions(std::move(regions)))
    left.push_back(uint32_t(DataFileLocks::RecordLock(0) - r.First));
  return left;
}

bool TDataFile::LockRecordSpan(uint32_t lastRecord, const std::function<bool(uint32_t, uint32_t)>& held) {
  if (lastRecord == 0 || lastRecord > DataFileLimits::MaxRecords) return false;
  // Record n's byte lies at RecordLock(n): higher records lie lower.
  const int64_t top = DataFileLocks::RecordLock(0);
  return LockSpan(DataFileLocks::RecordLock(lastRecord), lastRecord, [&](int64_t first, int64_t length) {
    return held(uint32_t(top - (first + length - 1)), uint32_t(top - first));
  });
}

bool TDataFile::UnlockRecordSpan(uint32_t lastRecord, const std::vector<uint32_t>& kept) {
  std::vector<::TLockRange> keep;
  keep.reserve(kept.size());
  // Ascending bytes are descending records.
  for (auto n = kept.rbegin(); n != kept.rend(); ++n) {
    const int64_t at = DataFileLocks::RecordLock(*n);
    keep.push_back({at, at, 1});
  }
  return UnlockSpan(DataFileLocks::RecordLock(lastRecord), lastRecord, keep);
}

bool TDataFile::UnlockAllRecords() {
  return LockRegion(false, DataFileLocks::AllRecordsFirst, DataFileLocks::AllRecordsLength);
}

bool TDataFile::LockWriteMutex() {
  for (int attempt = 1;; ++attempt) {
    if (LockRegion(true, DataFileLocks::WriteMutex, 1)) return true;
    if (attempt >= writeMutexAttempts_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(WriteMutexWaitMs));
  }
}

bool TDataFile::UnlockWriteMutex() { return LockRegion(false, DataFileLocks::WriteMutex, 1); }
