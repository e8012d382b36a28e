/*
 * Keeps a transaction's changed byte ranges outside the table file, split between a temporary file
 * and a tail in memory. Write overwrites bytes already held at their old place and appends the
 * rest; Update, Overlay and Covers consult the same two indexes, first the unit probe, then the
 * ordered map. WriteBytes and ReadBytes divide each transfer at pendingAt_: places below it are in
 * the file, the rest in pending_, and pendingAt_ plus the size of pending_ equals used_. SetUnit
 * comes before the first Write, and Apply before Clear.
 */
#include "db/storage/SpillFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>

#include "db/base/EngineUtils.h"
#include "db/storage/Page.h"
#include "db/storage/RecordMap.h"

namespace {
// Read only when a spill file is constructed, so a change leaves existing ones as they are.
std::atomic<size_t> gDefaultPendingBytes{TSpillFile::PendingBytes};
std::atomic<bool> gUnitsEnabled{true};

// A unit's home slot: its number spread over the table's bits, so that
// neighbouring units do not crowd one run of slots.
size_t UnitHome(int64_t number, size_t mask) {
  // The mask must be a power of two less one, which AddUnits ensures by starting at 1024 slots and
  // doubling.
  return size_t((uint64_t(number) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}
}  // namespace

void TSpillFile::SetDefaultPendingBytes(size_t bytes) {
  gDefaultPendingBytes.store(bytes > 0 ? bytes : PendingBytes, std::memory_order_relaxed);
}

TSpillFile::TSpillFile(std::string folder, size_t pendingBytes)
    : folder_(std::move(folder)),
      pendingLimit_(pendingBytes > 0 ? pendingBytes : gDefaultPendingBytes.load(std::memory_order_relaxed)) {}

TSpillFile::~TSpillFile() {
  mapped_.Detach();
  if (fd_ >= 0) ::close(fd_);
}

void TSpillFile::SetUnitsEnabled(bool on) { gUnitsEnabled.store(on, std::memory_order_relaxed); }

// Repeating the same origin and size while ranges are held keeps the table. Once units were
// dropped, unitSize_ is 0 and differs from any size given, so the probe stays off until no range
// is held.
void TSpillFile::SetUnit(int64_t origin, int32_t size) {
  if (size <= 0 || !gUnitsEnabled.load(std::memory_order_relaxed)) {
    DropUnits();
  } else if (ranges_.empty()) {
    unitOrigin_ = origin;
    unitSize_ = size;
    units_.clear();
    unitCount_ = 0;
  } else if (origin != unitOrigin_ || size != unitSize_) {
    DropUnits();
  }
}

void TSpillFile::DropUnits() {
  unitSize_ = 0;
  units_.clear();
  units_.shrink_to_fit();
  unitCount_ = 0;
}

int64_t TSpillFile::FindUnit(int64_t offset, int32_t count) const {
  if (unitSize_ == 0 || count != unitSize_ || offset < unitOrigin_) return -2;
  const int64_t number = (offset - unitOrigin_) / unitSize_;
  // Only an offset on a unit boundary can be probed: with origin 4096 and size 4096, offset 12288
  // is unit 2, while 12300 also divides to 2 but fails here and goes to the map.
  if (number * unitSize_ != offset - unitOrigin_) return -2;
  if (unitCount_ == 0) return -1;
  const size_t mask = units_.size() - 1;
  // The walk ends because at least half the slots are empty. An empty slot proves the unit is not
  // held, since units are never removed singly and each appended range is entered.
  for (size_t i = UnitHome(number, mask);; i = (i + 1) & mask) {
    const TUnitSlot& slot = units_[i];
    if (slot.number == number) return slot.at;
    if (slot.number < 0) return -1;
  }
}

void TSpillFile::AddUnits(int64_t from, int64_t stop, int64_t at) {
  if (unitSize_ == 0) return;
  // A single range off the unit grid would make the probe's "not held" answer wrong, so the whole
  // table is given up.
  if (from < unitOrigin_ || (from - unitOrigin_) % unitSize_ != 0 || (stop - from) % unitSize_ != 0) {
    DropUnits();
    return;
  }
  const size_t adding = size_t((stop - from) / unitSize_);
  // Grows before the table would pass half full: 512 units fit in 1024 slots, and the 513th asks
  // for 1026 and doubles it to 2048. The old entries are placed anew because their home slots
  // depend on the mask.
  if ((unitCount_ + adding) * 2 > units_.size()) {
    size_t size = std::max<size_t>(units_.size(), 1024);
    while ((unitCount_ + adding) * 2 > size) size *= 2;
    std::vector<TUnitSlot> old(size, TUnitSlot{-1, 0});
    old.swap(units_);
    const size_t mask = size - 1;
    for (const TUnitSlot& slot : old) {
      if (slot.number < 0) continue;
      size_t i = UnitHome(slot.number, mask);
      while (units_[i].number >= 0) i = (i + 1) & mask;
      units_[i] = slot;
    }
  }
  const size_t mask = units_.size() - 1;
  // No check for duplicates is needed, because Write calls this only for gaps between held ranges.
  for (int64_t number = (from - unitOrigin_) / unitSize_; from < stop; from += unitSize_, at += unitSize_, ++number) {
    size_t i = UnitHome(number, mask);
    while (units_[i].number >= 0) i = (i + 1) & mask;
    units_[i] = TUnitSlot{number, at};
    ++unitCount_;
  }
}

// An empty file also gives 0, which a range starting at offset 0 gives too; Empty tells them
// apart.
int64_t TSpillFile::First() const { return ranges_.empty() ? 0 : ranges_.begin()->first; }

int64_t TSpillFile::End() const { return ranges_.empty() ? 0 : ranges_.rbegin()->second.end; }

// Tries the given folder first, then the system's. When both refuse, errno is set again from the
// last failed attempt, as callers report it.
bool TSpillFile::EnsureOpen() {
  if (fd_ >= 0) return true;
  std::vector<std::string> folders;
  if (!folder_.empty()) folders.push_back(ConvertPathDelimiters(folder_));
  std::error_code error;
  const std::filesystem::path system = std::filesystem::temp_directory_path(error);
  if (!error) folders.push_back(system.string());
  int lastError = ENOENT;
  for (const std::string& folder : folders) {
    fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      // A file system without unnamed files: a named one, unlinked at once.
      std::string name = folder + "/qvspill-XXXXXX";
      fd_ = ::mkostemp(name.data(), O_CLOEXEC);
      if (fd_ >= 0) ::unlink(name.c_str());
    }
    if (fd_ >= 0) {
      mapped_.Attach(fd_, true);
      return true;
    }
    lastError = errno;
  }
  errno = lastError;
  return false;
}

// The place must lie within the bytes in use. With pendingAt_ 1000, 300 bytes at 900 send 100 to
// the file and copy 200 to the start of pending_.
bool TSpillFile::WriteBytes(int64_t at, const void* data, size_t count) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (at < pendingAt_) {
    const size_t n = size_t(std::min<int64_t>(int64_t(count), pendingAt_ - at));
    if (!WriteToFile(at, bytes, n)) return false;
    at += int64_t(n);
    bytes += n;
    count -= n;
  }
  if (count > 0) std::memcpy(&pending_[size_t(at - pendingAt_)], bytes, count);
  return true;
}

bool TSpillFile::ReadBytes(int64_t at, void* data, size_t count) const {
  auto* bytes = static_cast<uint8_t*>(data);
  if (at < pendingAt_) {
    const size_t n = size_t(std::min<int64_t>(int64_t(count), pendingAt_ - at));
    if (!ReadFromFile(at, bytes, n)) return false;
    at += int64_t(n);
    bytes += n;
    count -= n;
  }
  if (count > 0) std::memcpy(bytes, &pending_[size_t(at - pendingAt_)], count);
  return true;
}

bool TSpillFile::Append(const void* data, size_t count) {
  // If the flush fails, pending_ and used_ are unchanged, so the bytes gathered so far stay
  // readable from memory.
  if (pending_.size() + count > pendingLimit_ && !FlushPending()) return false;
  // A piece larger than the limit has just forced a flush, so pending_ is empty and the piece can
  // go straight to the file. Moving pendingAt_ up to used_ then keeps the two in step.
  if (count > pendingLimit_) {
    if (!WriteToFile(used_, data, count)) return false;
    used_ += int64_t(count);
    pendingAt_ = used_;
    return true;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  pending_.insert(pending_.end(), bytes, bytes + count);
  used_ += int64_t(count);
  return true;
}

bool TSpillFile::FlushPending() {
  if (pending_.empty()) return true;
  if (!WriteToFile(pendingAt_, pending_.data(), pending_.size())) return false;
  pendingAt_ += int64_t(pending_.size());
  pending_.clear();
  return true;
}

bool TSpillFile::WriteToFile(int64_t at, const void* data, size_t count) {
  // A page spilled again takes its old place: once the file is mapped that
  // is a copy, where a write call each made most of a large transaction's
  // system time.
  if (count <= size_t(INT32_MAX) && mapped_.Write(at, data, int32_t(count))) return true;
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (count > 0) {
    const ssize_t n = ::pwrite(fd_, bytes, count, at);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno, so one is supplied for the caller to report.
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    mapped_.Wrote(at, int32_t(n));
    bytes += n;
    at += n;
    count -= size_t(n);
  }
  return true;
}

bool TSpillFile::ReadFromFile(int64_t at, void* data, size_t count) const {
  auto* bytes = static_cast<uint8_t*>(data);
  if (count <= size_t(INT32_MAX) && mapped_.Read(at, data, int32_t(count))) return true;
  while (count > 0) {
    const ssize_t n = ::pread(fd_, bytes, count, at);
    // Must see only positive counts, hence the test before the error handling. Linux moves at most
    // 0x7ffff000 bytes in one call, so the count fits an int32_t.
    if (n > 0) mapped_.Learned(at, int32_t(n), int32_t(n));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero means the file ended before bytes that should be there; pread sets no errno for that.
      if (n == 0) errno = EIO;
      return false;
    }
    bytes += n;
    at += n;
    count -= size_t(n);
  }
  return true;
}

bool TSpillFile::Write(int64_t offset, const void* data, int32_t count) {
  if (count <= 0) return true;
  if (!EnsureOpen()) return false;
  const int64_t held = FindUnit(offset, count);
  if (held >= 0) return WriteBytes(held, data, size_t(count));
  // A run of several whole units also gets -2 but keeps the table, as AddUnits can enter each of
  // them.
  if (held == -2 && unitSize_ > 0 &&
      (offset < unitOrigin_ || (offset - unitOrigin_) % unitSize_ != 0 || count % unitSize_ != 0))
    DropUnits();
  const auto* bytes = static_cast<const uint8_t*>(data);
  const int64_t end = offset + count;
  int64_t pos = offset;
  auto it = ranges_.upper_bound(pos);
  // Steps back only if the preceding range reaches past pos; otherwise the loop would take a range
  // that ended earlier for one holding pos.
  if (it != ranges_.begin() && std::prev(it)->second.end > pos) --it;
  while (pos < end) {
    if (it != ranges_.end() && it->first <= pos) {
      // Held already: its place takes the new bytes.
      const int64_t stop = std::min(end, it->second.end);
      if (!WriteBytes(it->second.at + (pos - it->first), bytes + (pos - offset), size_t(stop - pos))) return false;
      pos = stop;
      ++it;
      continue;
    }
    // The gap ends at the next held range or at the end of the write. With [0, 100) held, writing
    // [50, 200) overwrites 50 to 100 and appends 100 to 200.
    const int64_t stop = it != ranges_.end() ? std::min(end, it->first) : end;
    const int64_t at = used_;
    if (!Append(bytes + (pos - offset), size_t(stop - pos))) return false;
    AddUnits(pos, stop, at);
    auto before = it == ranges_.begin() ? ranges_.end() : std::prev(it);
    // Joining needs both files to be contiguous, because a range finds its bytes by one fixed
    // distance from at. In the example above, the entry grows to [0, 200) if its bytes were the
    // last in use.
    if (before != ranges_.end() && before->second.end == pos && before->second.at + (pos - before->first) == at)
      before->second.end = stop;
    else
      ranges_.emplace_hint(it, pos, TRange{stop, at});
    pos = stop;
  }
  return true;
}

bool TSpillFile::WriteThrough(int64_t offset, int32_t count, void (*fill)(void*, uint8_t*), void* context) {
  const int64_t held = FindUnit(offset, count);
  // Bytes still pending in memory have no place in the file yet.
  if (held < 0 || held + count > pendingAt_) return false;
  return mapped_.WriteThrough(held, count, fill, context);
}

bool TSpillFile::Update(int64_t offset, const void* data, int32_t count) {
  if (count <= 0 || ranges_.empty()) return true;
  // Unlike Write, this never adds a range: a unit not held counts as success with nothing done.
  if (const int64_t held = FindUnit(offset, count); held != -2) return held < 0 || WriteBytes(held, data, size_t(count));
  const auto* bytes = static_cast<const uint8_t*>(data);
  const int64_t end = offset + count;
  auto it = ranges_.upper_bound(offset);
  if (it != ranges_.begin()) --it;
  for (; it != ranges_.end() && it->first < end; ++it) {
    const int64_t from = std::max(offset, it->first), stop = std::min(end, it->second.end);
    if (from >= stop) continue;
    if (!WriteBytes(it->second.at + (from - it->first), bytes + (from - offset), size_t(stop - from))) return false;
  }
  return true;
}

// Asks for a single entry, so bytes split between two neighbouring ranges answer false even when
// all are held.
bool TSpillFile::Covers(int64_t offset, int32_t count) const {
  if (const int64_t held = FindUnit(offset, count); held != -2) return held >= 0;
  auto it = ranges_.upper_bound(offset);
  if (it == ranges_.begin()) return false;
  --it;
  return it->first <= offset && it->second.end >= offset + count;
}

// Gaps keep what the buffer had. For offset 1000 and count 500 with [1100, 1200) and [1300, 1400)
// held, it returns 400, and bytes 0 to 99 and 200 to 299 are untouched.
int32_t TSpillFile::Overlay(int64_t offset, void* buffer, int32_t count) const {
  if (count <= 0 || ranges_.empty()) return 0;
  if (const int64_t held = FindUnit(offset, count); held != -2) {
    if (held < 0) return 0;
    return ReadBytes(held, buffer, size_t(count)) ? count : -1;
  }
  auto* bytes = static_cast<uint8_t*>(buffer);
  const int64_t end = offset + count;
  int32_t reach = 0;
  auto it = ranges_.upper_bound(offset);
  if (it != ranges_.begin()) --it;
  for (; it != ranges_.end() && it->first < end; ++it) {
    const int64_t from = std::max(offset, it->first), stop = std::min(end, it->second.end);
    if (from >= stop) continue;
    if (!ReadBytes(it->second.at + (from - it->first), bytes + (from - offset), size_t(stop - from))) return -1;
    reach = int32_t(stop - offset);
  }
  return reach;
}

void TSpillFile::Cut(int64_t offset) {
  // Rare (a table emptied inside its transaction): the units go, and the
  // map answers alone.
  if (!ranges_.empty() && End() > offset) DropUnits();
  // Ranges starting at or past offset go, and the last one left may still straddle it and is
  // shortened. Cutting at 150 turns [120, 200) into [120, 150). The space in the temporary file
  // stays counted in used_ until Clear.
  auto it = ranges_.lower_bound(offset);
  ranges_.erase(it, ranges_.end());
  if (!ranges_.empty() && ranges_.rbegin()->second.end > offset) ranges_.rbegin()->second.end = offset;
}

bool TSpillFile::Apply(const std::function<void(int64_t, const uint8_t*, int32_t)>& write, size_t chunk) const {
  // Ranges that follow one another in the table file go in one write, though
  // their bytes lie apart here: pages spilled at different times (each
  // index's cache spills on its own) would otherwise cost the commit a
  // write call each. The buffer's bytes are all read over before they go.
  // A buffer of a MB, fresh at each commit, comes on a huge page: 4 KB at a
  // time each commit's reads into it faulted 256 times.
  std::vector<uint8_t, number_map_detail::TTableAllocator<uint8_t>> buffer;
  int64_t start = 0;
  size_t filled = 0;
  for (const auto& [first, range] : ranges_) {
    // A gap in the table file ends the piece. Without this, bytes after the gap would be written
    // too early in the table file.
    if (filled > 0 && start + int64_t(filled) != first) {
      write(start, buffer.data(), int32_t(filled));
      filled = 0;
    }
    for (int64_t pos = first; pos < range.end;) {
      if (filled == 0) start = pos;
      // A full buffer is handed on at once, so there is room here each time. With a chunk of 1024
      // KB, two adjoining ranges of 600 KB go out as 1024 KB and 176 KB.
      const size_t n = size_t(std::min<int64_t>(range.end - pos, int64_t(chunk - filled)));
      if (buffer.size() < filled + n) buffer.resize(filled + n);
      if (!ReadBytes(range.at + (pos - first), buffer.data() + filled, n)) return false;
      filled += n;
      pos += int64_t(n);
      if (filled == chunk) {
        write(start, buffer.data(), int32_t(filled));
        filled = 0;
      }
    }
  }
  if (filled > 0) write(start, buffer.data(), int32_t(filled));
  return true;
}

// The object can be used again: the next Write makes a new temporary file. The unit is forgotten
// too, so SetUnit has to be called again for the probe to work.
void TSpillFile::Clear() {
  ranges_.clear();
  DropUnits();
  used_ = 0;
  pending_.clear();
  pending_.shrink_to_fit();
  pendingAt_ = 0;
  // The mapping is detached while its descriptor is still open; closing the unlinked file then
  // frees its space.
  mapped_.Detach();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}
