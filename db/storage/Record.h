#pragma once
// One record buffer of a data file, and the pool of spare buffers.
//
// A record's buffer holds the slot image exactly as the data file lays it
// out (DataFileFormat.h), unscrambled. Records move between the pool, the
// data file's cache and, during a sort, the sort list; a record whose use
// count is above 0 is never reused, dropped or written back by the cache.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "db/storage/DataFileFormat.h"
#include "db/storage/SlabPool.h"

class TDataFile;

class TRecord {
 public:
  explicit TRecord(TDataFile* owner);
  ~TRecord();
  // The image may live inside the object: never copied or moved.
  TRecord(const TRecord&) = delete;
  TRecord& operator=(const TRecord&) = delete;
  // A transaction keeps every record it appended or changed: tens of
  // thousands of these, from the caches' own blocks (SlabPool.h).
  static void* operator new(size_t bytes) { return slab_pool::Allocate(bytes); }
  static void operator delete(void* record, size_t bytes) noexcept { slab_pool::Free(record, bytes); }
  // Deletes count records (none null), their memory given back in batches
  // (slab_pool::FreeMany): a trim after a large transaction frees tens of
  // thousands.
  static void DeleteMany(TRecord* const* records, size_t count) noexcept;

  TDataFile* Owner() const { return owner_; }

  // Zeroes the buffer; with autoInc takes the owner's next auto-increment
  // value into the slot. The record number goes to offset 1.
  void Clear(bool withAutoInc);
  // Takes a slot image as read from the file; unscrambles the source in
  // place first when the table is encrypted.
  void LoadFromBuffer(uint8_t* source);
  // Takes a slot image already unscrambled: size bytes of it (at most the
  // buffer's), under that owner and record number.
  void LoadImage(TDataFile* owner, uint32_t number, const uint8_t* image, uint16_t size);
  // Writes the slot image for the file, scrambled there when encrypted.
  void SaveToBuffer(uint8_t* target);

  // The accessors below run several times a row on every write path: here,
  // where the compiler can fold them into their callers.
  bool IsDeleted() const { return data_[RecordSlot::Status] != RecordSlot::Active; }
  void SetDeleted(bool value) {
    data_[RecordSlot::Status] = value ? RecordSlot::Free : RecordSlot::Active;
    modified_ = true;
  }
  // 0 for an active record, else the next free slot in the chain.
  uint32_t GetNextFreeRecord() const { return IsDeleted() ? LoadU32(&data_[RecordSlot::Link]) : 0; }
  void SetNextFreeRecord(uint32_t n) {
    StoreU32(&data_[RecordSlot::Link], n);
    modified_ = true;
  }
  uint32_t GetAutoIncValue() const { return LoadU32(&data_[RecordSlot::AutoInc]); }
  void SetAutoIncValue(uint32_t v) {
    StoreU32(&data_[RecordSlot::AutoInc], v);
    modified_ = true;
  }

  uint32_t RecordNumber() const { return recordNumber_; }
  void SetRecordNumber(uint32_t n) {
    if (n == recordNumber_) return;
    recordNumber_ = n;
    if (!IsDeleted()) StoreU32(&data_[RecordSlot::Link], n);
  }
  uint16_t RecordSize() const { return recordSize_; }
  // Every append and edit sets the size the record has already.
  void SetRecordSize(uint16_t size) {
    if (size != recordSize_) ChangeRecordSize(size);
  }
  uint16_t KeySize() const { return rare_ ? rare_->keySize : 0; }
  // Grows the key buffer; never shrinks it.
  void SetKeySize(uint16_t size);

  // Takes owner, modified flag, record number and the common part of the
  // other's image.
  void Assign(const TRecord& other);
  bool IsEqual(const uint8_t* image) const;
  // Takes the field part of an image (from offset 9); the status, link and
  // auto-increment value stay.
  void SetData(const uint8_t* image);
  // The slot image of a record just appended: active under its own number,
  // with that auto-increment value and the field part of image; the bytes
  // past the record zero. What Clear, SetData and SetAutoIncValue leave,
  // written once: an append fills every byte, so the buffer's old contents
  // need no clearing first.
  void FillAppended(const uint8_t* image, uint32_t autoInc);

  uint8_t* GetBuffer() { return data_; }
  const uint8_t* GetBuffer() const { return data_; }
  // Null until SetKeySize.
  uint8_t* GetKeyBuffer() { return rare_ ? rare_->key.data() : nullptr; }
  const uint8_t* GetKeyBuffer() const { return rare_ ? rare_->key.data() : nullptr; }

  bool Modified() const { return modified_; }
  void SetModified(bool value) { modified_ = value; }
  uint16_t UseCount() const { return useCount_; }
  void IncUseCount() { ++useCount_; }
  void DecUseCount() {
    if (useCount_ > 0) --useCount_;
  }
  void ResetUseCount() { useCount_ = 0; }
  int32_t RunNumber() const { return rare_ ? rare_->runNumber : 0; }
  void SetRunNumber(int32_t n);

 private:
  friend class TDataFile;
  friend class TRecordStack;
  // SetRecordSize for another size.
  [[gnu::noinline]] void ChangeRecordSize(uint16_t size);
  // Bytes usable at data_.
  size_t Capacity() const { return data_ == inline_.data() ? InlineBytes : rare_->imageBytes; }
  // What few records need: an image too large for the object (its bytes),
  // and what a sort keeps with each record (its key and its run).
  struct TRarePart {
    uint32_t imageBytes = 0;
    uint16_t keySize = 0;
    int32_t runNumber = 0;
    std::vector<uint8_t> key;
  };
  TRarePart& Rare();
  // The fields every read through the cache touches (the recency and
  // write-back links, the number, the use count and flags, the image
  // pointer) come first, in the object's first 64 bytes, and a small image
  // right after them, 128 bytes in all: the pool's pieces go by 64 bytes,
  // and a transaction keeps one such object for every record it changed
  // (a field more here makes each 64 bytes larger).
  // A lookup that finds the record cached, and the search for a slot to
  // reuse, read two or three neighbouring cache lines of it, where the image
  // lay between the two halves of the rest. (Aligning the object on a cache
  // line made every allocation an aligned one, which cost the allocator
  // more than the line saved.)
  // The recency chain of the data file's cache.
  TRecord* older_ = nullptr;
  TRecord* newer_ = nullptr;
  // Handed out since the last write-back: the records a write-back looks at.
  TRecord* touchedPrev_ = nullptr;
  TRecord* touchedNext_ = nullptr;
  // The slot image: at least the 9 fixed bytes of a slot, so that the
  // accessors above stay inside the buffer even for a damaged record size.
  // An image of up to InlineBytes lives in the object itself (one
  // allocation per record, and the image beside the record's other fields
  // in memory); a larger one in a piece of the pool of its own, which the
  // object owns (its size in the rare part). Set to inline_ by the
  // constructor.
  uint8_t* data_ = nullptr;
  TDataFile* owner_;
  std::unique_ptr<TRarePart> rare_;
  uint32_t recordNumber_ = 0;
  uint16_t useCount_ = 0;
  bool modified_ : 1 = false;
  // On the data file's list of changed records instead of its recency
  // chain (see TDataFile::FindReusableRecord).
  bool pinned_ : 1 = false;
  bool touched_ : 1 = false;
  // Asked for through the cache since it was read in (used_), and asked for
  // again since (referenced_): a record asked for again is passed over once
  // by the search for a slot to reuse, in place of moving to the recency
  // chain's head on every ask (see TDataFile::FindReusableRecord).
  bool used_ : 1 = false;
  bool referenced_ : 1 = false;
  // Chosen to leave the cache by a trim that gives up many records at once
  // (see TDataFile::DropRecordsTogether).
  bool leaving_ : 1 = false;
  uint16_t recordSize_ = 0;
  // A record of a key, a name of 30 characters and two numbers fits.
  static constexpr size_t InlineBytes = 62;
  std::array<uint8_t, InlineBytes> inline_{};
};

// The pool's piece for a record object is its size rounded up to 64 bytes.
static_assert(sizeof(TRecord) <= 128);

// Spare records of one data file, so that the cache does not allocate in
// its steady state.
class TRecordStack {
 public:
  static constexpr size_t Capacity = 64;
  explicit TRecordStack(TDataFile* owner) : owner_(owner) {}

  // The last pooled record, cleared and unused, or a new one.
  std::unique_ptr<TRecord> Pop();
  // Keeps the record unless the pool is full, in which case it is freed.
  void Push(std::unique_ptr<TRecord> record);
  void Clear() { pool_.clear(); }
  size_t Count() const { return pool_.size(); }

 private:
  TDataFile* owner_;
  std::vector<std::unique_ptr<TRecord>> pool_;
};
