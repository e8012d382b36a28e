#include "db/storage/WrittenImage.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kPageBytes = 4096;
// A file first known at this size or below is read whole once: a result
// table's descriptors, which the cut before each fill keeps and no write
// of the fill covers.
constexpr size_t kReadWholeBelow = 64 * 1024;

size_t PagesOf(size_t bytes) { return (bytes + kPageBytes - 1) / kPageBytes; }

}  // namespace

void TWrittenImage::Keep(size_t limit) {
  limit_ = limit;
  if (limit_ == 0) Forget();
}

void TWrittenImage::Forget() {
  if (Staged()) LeaveStage(false);
  sized_ = false;
  size_ = 0;
  known_.clear();
  // A large image's memory goes; a small one's stays for the next fill.
  if (capacity_ > (size_t(1) << 20)) {
    bytes_.reset();
    capacity_ = 0;
    known_.shrink_to_fit();
  }
}

void TWrittenImage::Resize(size_t size, size_t zeroFrom) {
  // Pages wholly past the end know nothing of what may come; the last
  // page keeps its bit (its bytes below the end are as they were).
  for (size_t page = PagesOf(size); page < PagesOf(size_); ++page) known_[page >> 6] &= ~(uint64_t(1) << (page & 63));
  Reserve(size);
  if (size > size_ && zeroFrom < size) {
    const size_t from = std::max(zeroFrom, size_);
    std::memset(bytes_.get() + from, 0, size - from);
  }
  size_ = size;
  known_.resize((PagesOf(size) + 63) / 64, 0);
}

void TWrittenImage::Reserve(size_t bytes) {
  if (bytes <= capacity_) return;
  const size_t room = std::min(std::max(bytes, capacity_ * 2), std::max(bytes, limit_));
  std::shared_ptr<uint8_t[]> grown(new uint8_t[room]);
  if (size_) std::memcpy(grown.get(), bytes_.get(), size_);
  bytes_ = std::move(grown);
  capacity_ = room;
  // The writer of a room fills the memory it was given; its write copies.
  stagedFrom_ = stagedTo_ = 0;
}

void TWrittenImage::LeaveStage(bool copy) {
  stagedFrom_ = stagedTo_ = 0;
  if (!copy) {
    bytes_.reset();
    capacity_ = 0;
    return;
  }
  std::shared_ptr<uint8_t[]> own(new uint8_t[capacity_]);
  if (size_) std::memcpy(own.get(), bytes_.get(), size_);
  bytes_ = std::move(own);
}

uint8_t* TWrittenImage::Stage(int64_t offset, size_t count, std::shared_ptr<uint8_t[]>& keep) {
  stagedFrom_ = stagedTo_ = 0;
  if (count == 0 || !sized_ || offset < 0 || size_t(offset) < size_ || size_t(offset) + count > limit_)
    return nullptr;
  const size_t from = size_t(offset);
  Reserve(from + count);
  stagedFrom_ = from;
  stagedTo_ = from + count;
  keep = bytes_;
  return bytes_.get() + from;
}

bool TWrittenImage::Read(int64_t offset, void* buffer, int32_t count) const {
  if (!sized_ || offset < 0 || count <= 0) return false;
  const size_t from = size_t(offset), to = from + size_t(count);
  if (to > size_) return false;
  for (size_t page = from / kPageBytes; page <= (to - 1) / kPageBytes; ++page)
    if (!PageKnown(page)) return false;
  std::memcpy(buffer, bytes_.get() + from, size_t(count));
  return true;
}

int32_t TWrittenImage::View(int64_t offset, int32_t count, const uint8_t*& at,
                            std::shared_ptr<const uint8_t[]>& keep) const {
  if (!sized_ || offset < 0 || count <= 0 || size_t(offset) >= size_) return -1;
  const size_t from = size_t(offset), to = std::min(from + size_t(count), size_);
  for (size_t page = from / kPageBytes; page <= (to - 1) / kPageBytes; ++page)
    if (!PageKnown(page)) return -1;
  at = bytes_.get() + from;
  keep = bytes_;
  return int32_t(to - from);
}

void TWrittenImage::Wrote(int64_t offset, const void* buffer, int32_t asked, int32_t got) {
  if (!sized_) return;
  if (offset < 0 || got != asked || asked <= 0) return Forget();
  const size_t from = size_t(offset), to = from + size_t(got);
  if (to > limit_) return Forget();
  // The bytes of a room, written from where they were filled, are in place.
  // Only the room's next bytes: a write further on would zero the gap
  // below it, in the memory the writer still has to write from.
  const bool inPlace = Staged() && buffer == bytes_.get() + from && from == stagedFrom_ && to <= stagedTo_;
  if (!inPlace && Staged() && std::min(from, size_) < stagedTo_ && to > stagedFrom_) LeaveStage(true);
  const size_t oldSize = size_;
  const size_t newSize = std::max(oldSize, to);
  // A write past the end leaves a gap the file reads as zeros: known.
  if (newSize > oldSize) Resize(newSize, newSize);
  if (from > oldSize) std::memset(bytes_.get() + oldSize, 0, from - oldSize);
  if (inPlace) stagedFrom_ = to;
  else std::memcpy(bytes_.get() + from, buffer, size_t(got));
  // From the old end on when the write leaves a gap: its pages too.
  for (size_t page = std::min(from, oldSize) / kPageBytes; page <= (newSize - 1) / kPageBytes; ++page) {
    const size_t start = page * kPageBytes, end = std::min(start + kPageBytes, newSize);
    // A page wholly past the old end holds the gap's zeros and the
    // written bytes; any other is known where it was or the write covers it.
    if (start >= oldSize || (from <= start && to >= end)) SetPageKnown(page);
    if (start >= to) break;
  }
}

void TWrittenImage::Learned(int64_t offset, const void* buffer, int32_t asked, int32_t got) {
  if (!sized_ || offset < 0 || got < 0) return;
  const size_t from = size_t(offset), to = from + size_t(got);
  // The file is not the size the image holds: someone else changed it.
  if (to > size_ || (got < asked && to < size_)) return Forget();
  if (got == 0) return;
  if (Staged() && from < stagedTo_ && to > stagedFrom_) LeaveStage(true);
  std::memcpy(bytes_.get() + from, buffer, size_t(got));
  for (size_t page = from / kPageBytes; page <= (to - 1) / kPageBytes; ++page) {
    const size_t start = page * kPageBytes, end = std::min(start + kPageBytes, size_);
    if (from <= start && to >= end) SetPageKnown(page);
  }
}

bool TWrittenImage::SizeIs(int64_t size) {
  if (limit_ == 0) return false;
  if (Staged()) LeaveStage(true);
  if (size < 0 || size_t(size) > limit_) {
    Forget();
    return false;
  }
  if (sized_) {
    // Cut shorter: the bytes below stay as they were. Made longer: the
    // new bytes read as zeros.
    const size_t oldSize = size_;
    if (size_t(size) < oldSize) {
      Resize(size_t(size), size_t(size));
      // A large image cut to little gives its memory back (a spare result
      // table waiting for its next statement).
      if (capacity_ > (size_t(1) << 20) && size_t(size) * 4 < capacity_) {
        const size_t room = std::max<size_t>(size_t(size), kReadWholeBelow);
        std::shared_ptr<uint8_t[]> bytes(new uint8_t[room]);
        std::memcpy(bytes.get(), bytes_.get(), size_t(size));
        bytes_ = std::move(bytes);
        capacity_ = room;
      }
    } else if (size_t(size) > oldSize) {
      Resize(size_t(size), oldSize);
      for (size_t page = oldSize / kPageBytes; page < PagesOf(size_t(size)); ++page) {
        const size_t start = page * kPageBytes;
        if (start >= oldSize || PageKnown(page)) SetPageKnown(page);
      }
    }
    return false;
  }
  sized_ = true;
  size_ = 0;
  known_.clear();
  // Nothing of it known: its bytes are written or read before they are served.
  Resize(size_t(size), size_t(size));
  return size > 0 && size_t(size) <= kReadWholeBelow;
}
