#pragma once
// The BLOB values one cursor has open, in order of opening, at most 128.
//
// While a value is open, the BLOB field of the record buffer it was opened
// on does not hold the value's first block: its first-block word holds the
// negated handle of the open buffer (below 0), so that the word of a field
// tells an empty value (0), a stored one (its first block, above 0) and an
// open one apart. Handles run from 1 to 0x7FFFFFFF, so a negated handle
// always fits the signed 32-bit word; they are unique among the cursor's
// open values and never reused while their value is open.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "db/storage/BlobBuffer.h"

// The first-block word of an open value, and back: 0 when the word holds no
// handle.
inline int32_t OpenBlobWord(uint32_t handle) { return -int32_t(handle); }
inline uint32_t OpenBlobHandle(int32_t word) { return word < 0 ? uint32_t(-int64_t(word)) : 0; }

class TOpenBlobList {
 public:
  static constexpr size_t MaxOpenBlobs = 128;
  static constexpr uint32_t MaxHandle = 0x7FFFFFFF;

  explicit TOpenBlobList(TBlobBufferHost& cursor) : cursor_(cursor) {}
  TOpenBlobList(const TOpenBlobList&) = delete;
  TOpenBlobList& operator=(const TOpenBlobList&) = delete;

  size_t Count() const { return entries_.size(); }
  bool IsFull() const { return entries_.size() >= MaxOpenBlobs; }
  // A new empty buffer at the end of the list and its handle; null when 128
  // are open already (the cursor answers ZEFTAR_OPENBLOBLIMIT).
  TBlobBuffer* Add(uint32_t& handle);
  // The open buffer of a handle; null for any other number.
  TBlobBuffer* Find(uint32_t handle) const;
  uint32_t HandleOf(const TBlobBuffer* blob) const;
  bool Contains(const TBlobBuffer* blob) const { return blob && HandleOf(blob) != 0; }
  // The i-th buffer in order of opening.
  TBlobBuffer* At(size_t i) const { return entries_[i].Buffer.get(); }
  // Frees the buffer; nothing for one not in the list.
  void Remove(const TBlobBuffer* blob);
  void Clear() { entries_.clear(); }

 private:
  struct TEntry {
    uint32_t Handle;
    std::unique_ptr<TBlobBuffer> Buffer;
  };
  TBlobBufferHost& cursor_;
  std::vector<TEntry> entries_;
  uint32_t lastHandle_ = 0;
};
