/*
 * Keeps a slot's image in a record object, inside the object up to 62 bytes and in a slab pool
 * piece beyond that, and recycles spare objects through a small stack. Loading and saving an image
 * clear the modified flag, while SetData and FillAppended set it. Whether the image is inline is
 * told by data_ alone, and the size of a separate piece by imageBytes, so the two have to change
 * together.
 */
#include "db/storage/Record.h"

#include <algorithm>
#include <cstring>

#include "db/storage/DataFile.h"
#include "db/storage/LittleEndian.h"

namespace {
// Buffers grow in steps of 64 bytes.
size_t RoundUp64(size_t n) { return (n + 63) & ~size_t(63); }
}  // namespace

TRecord::TRecord(TDataFile* owner) : owner_(owner) {
  data_ = inline_.data();
  const uint16_t size = owner ? owner->GetRecordSize() : 0;
  // An image that fits inside the object (most tables' records) is sized
  // here, without the call: a large transaction makes a record object for
  // each row it appends.
  if (size <= InlineBytes) {
    recordSize_ = size;
    return;
  }
  ChangeRecordSize(size);
}

TRecord::~TRecord() {
  // Free needs the byte count the piece was allocated with. A data_ that left inline_ implies a
  // rare part, since ChangeRecordSize sets both.
  if (data_ != inline_.data()) slab_pool::Free(data_, rare_->imageBytes);
}

TRecord::TRarePart& TRecord::Rare() {
  if (!rare_) rare_ = std::make_unique<TRarePart>();
  return *rare_;
}

void TRecord::SetRunNumber(int32_t n) {
  // Without a rare part the run number reads as 0 already, so storing 0 allocates nothing.
  if (n != 0 || rare_) Rare().runNumber = n;
}

void TRecord::DeleteMany(TRecord* const* records, size_t count) noexcept {
  constexpr size_t kBatch = 64;
  void* pieces[kBatch];
  while (count > 0) {
    const size_t n = std::min(count, kBatch);
    for (size_t i = 0; i < n; ++i) {
      records[i]->~TRecord();
      pieces[i] = records[i];
    }
    slab_pool::FreeMany(pieces, n, sizeof(TRecord));
    records += n;
    count -= n;
  }
}

void TRecord::Clear(bool withAutoInc) {
  std::memset(data_, 0, Capacity());
  if (withAutoInc) StoreU32(&data_[RecordSlot::AutoInc], owner_->NextAutoIncValue());
  StoreU32(&data_[RecordSlot::Link], recordNumber_);
  modified_ = false;
}

void TRecord::LoadFromBuffer(uint8_t* source) {
  owner_->ScrambleData(source, recordSize_);
  std::memcpy(data_, source, recordSize_);
  // Only an active slot's link is its own number; a free slot's link is the next free slot and
  // must survive the load.
  if (data_[RecordSlot::Status] == RecordSlot::Active) StoreU32(&data_[RecordSlot::Link], recordNumber_);
  modified_ = false;
}

void TRecord::LoadImage(TDataFile* owner, uint32_t number, const uint8_t* image, uint16_t size) {
  owner_ = owner;
  recordNumber_ = number;
  std::memcpy(data_, image, std::min<size_t>(size, Capacity()));
  // The status from the source: a recycled record's image is seldom in the
  // processor's caches, and reading it back would wait for the copy's line.
  if (image[RecordSlot::Status] == RecordSlot::Active) StoreU32(&data_[RecordSlot::Link], recordNumber_);
  modified_ = false;
}

void TRecord::SaveToBuffer(uint8_t* target) {
  // Copied first and scrambled in the target, so the record's own image stays readable.
  std::memcpy(target, data_, recordSize_);
  owner_->ScrambleData(target, recordSize_);
  modified_ = false;
}

// The buffer never shrinks. From inline, size 100 allocates 128 bytes; 120 then changes only
// recordSize_, and 130 moves the image to 192.
void TRecord::ChangeRecordSize(uint16_t size) {
  // The object's own bytes were zeroed at construction, as a grown
  // buffer's new bytes are.
  const size_t need = std::max<size_t>(size, RecordSlot::FirstField);
  const size_t had = Capacity();
  if (need > had) {
    const size_t want = RoundUp64(need);
    auto* grown = static_cast<uint8_t*>(slab_pool::Allocate(want));
    std::memcpy(grown, data_, had);
    std::memset(grown + had, 0, want - had);
    if (data_ != inline_.data()) slab_pool::Free(data_, had);
    data_ = grown;
    // After the old piece is freed with its old size. A size of 65535 rounds up to 65536, which 16
    // bits could not hold.
    Rare().imageBytes = uint32_t(want);
  }
  recordSize_ = size;
}

void TRecord::SetKeySize(uint16_t size) {
  TRarePart& part = Rare();
  if (size <= part.keySize && !part.key.empty()) return;
  // The resize may move the key, so pointers from GetKeyBuffer do not outlive it. Size 10 makes 64
  // bytes; a later 40 raises only keySize.
  if (part.key.size() < size) part.key.resize(RoundUp64(size), 0);
  part.keySize = std::max(part.keySize, size);
}

void TRecord::Assign(const TRecord& other) {
  owner_ = other.owner_;
  modified_ = other.modified_;
  recordNumber_ = other.recordNumber_;
  // recordSize_ stays this record's own, so the shorter of the two sizes bounds both the read and
  // the write.
  std::memcpy(data_, other.data_, std::min(recordSize_, other.recordSize_));
}

bool TRecord::IsEqual(const uint8_t* image) const {
  return std::memcmp(data_, image, recordSize_) == 0;
}

void TRecord::SetData(const uint8_t* image) {
  // For a size below FirstField the subtraction would go negative and become a huge length.
  if (recordSize_ > RecordSlot::FirstField)
    std::memcpy(&data_[RecordSlot::FirstField], image + RecordSlot::FirstField,
                recordSize_ - RecordSlot::FirstField);
  modified_ = true;
}

void TRecord::FillAppended(const uint8_t* image, uint32_t autoInc) {
  data_[RecordSlot::Status] = RecordSlot::Active;
  StoreU32(&data_[RecordSlot::Link], recordNumber_);
  StoreU32(&data_[RecordSlot::AutoInc], autoInc);
  // With record size 40 in the inline buffer, bytes 40 to 61 are zeroed. With a size below
  // FirstField the zeroing starts at FirstField, sparing the status, link and auto-increment value
  // just written.
  const size_t end = std::max<size_t>(recordSize_, RecordSlot::FirstField);
  if (recordSize_ > RecordSlot::FirstField)
    std::memcpy(&data_[RecordSlot::FirstField], image + RecordSlot::FirstField,
                recordSize_ - RecordSlot::FirstField);
  const size_t capacity = Capacity();
  if (capacity > end) std::memset(&data_[end], 0, capacity - end);
  modified_ = true;
}

std::unique_ptr<TRecord> TRecordStack::Pop() {
  if (pool_.empty()) return std::make_unique<TRecord>(owner_);
  std::unique_ptr<TRecord> record = std::move(pool_.back());
  pool_.pop_back();
  // The table's record size may have changed since the record was pooled.
  record->SetRecordSize(owner_->GetRecordSize());
  // Before Clear, which copies the number into the link; otherwise the previous number would stay
  // in the image.
  record->recordNumber_ = 0;
  record->Clear(false);
  record->ResetUseCount();
  record->older_ = record->newer_ = nullptr;
  record->pinned_ = false;
  record->touched_ = false;
  record->touchedPrev_ = record->touchedNext_ = nullptr;
  record->used_ = record->referenced_ = false;
  return record;
}

void TRecordStack::Push(std::unique_ptr<TRecord> record) {
  // A null record is ignored.
  if (record && pool_.size() < Capacity) pool_.push_back(std::move(record));
}
