#include "db/storage/MappedReads.h"

#include <linux/magic.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

std::atomic<bool> gEnabled{true};

// The unit of "read before": a page of the mapping.
constexpr int64_t kPageBytes = 4096;
// Reads of pages read before, since the file was opened, that go the usual
// way before the file is mapped: mapping and unmapping cost about as much
// as a few hundred read calls, which an open that reads little never
// gets back.
constexpr uint32_t kDefaultRepeatsBeforeMapping = 256;
std::atomic<uint32_t> gRepeatsBeforeMapping{kDefaultRepeatsBeforeMapping};
// Repeated reads of the first page before the file is mapped: a few
// statements' worth, so that an open for one statement keeps its read calls.
constexpr uint32_t kHeaderRepeatsBeforeMapping = 32;

// File systems whose mappings share the page cache that read calls use.
bool LocalFileSystem(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// A copy from a mapping whose file was cut under it faults (SIGBUS). The
// copy marks itself here, and the handler jumps back to it; a fault with no
// copy under way goes to whoever handled the signal before.
// Volatile, and fenced below: the compiler must neither drop the marking
// store nor move the copy out from between the two stores.
thread_local sigjmp_buf* volatile tCopyInProgress = nullptr;
struct sigaction gPreviousBusAction;

void OnBusFault(int signal, siginfo_t* info, void* context) {
  if (sigjmp_buf* jump = tCopyInProgress) {
    tCopyInProgress = nullptr;
    siglongjmp(*jump, 1);
  }
  if (gPreviousBusAction.sa_flags & SA_SIGINFO) {
    if (gPreviousBusAction.sa_sigaction) gPreviousBusAction.sa_sigaction(signal, info, context);
    return;
  }
  if (gPreviousBusAction.sa_handler == SIG_IGN) return;
  if (gPreviousBusAction.sa_handler == SIG_DFL) {
    // The faulting access runs again and ends the process as it would have.
    ::signal(signal, SIG_DFL);
    return;
  }
  gPreviousBusAction.sa_handler(signal);
}

bool InstallBusHandler() {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = OnBusFault;
    // Not blocked while handled: the jump back leaves the mask as it was.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    installed = ::sigaction(SIGBUS, &action, &gPreviousBusAction) == 0;
  });
  return installed;
}

bool GuardedCopy(void* target, const void* source, size_t count) {
  sigjmp_buf jump;
  if (sigsetjmp(jump, 0) != 0) return false;
  tCopyInProgress = &jump;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(target, source, count);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  tCopyInProgress = nullptr;
  return true;
}

bool GuardedFill(uint8_t* target, void (*fill)(void*, uint8_t*), void* context) {
  sigjmp_buf jump;
  if (sigsetjmp(jump, 0) != 0) return false;
  tCopyInProgress = &jump;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  try {
    fill(context, target);
  } catch (...) {
    tCopyInProgress = nullptr;
    throw;
  }
  std::atomic_signal_fence(std::memory_order_seq_cst);
  tCopyInProgress = nullptr;
  return true;
}

}  // namespace

void TMappedReads::SetEnabled(bool on) { gEnabled.store(on, std::memory_order_relaxed); }
bool TMappedReads::Enabled() { return gEnabled.load(std::memory_order_relaxed); }
void TMappedReads::SetRepeatsBeforeMapping(uint32_t repeats) {
  gRepeatsBeforeMapping.store(repeats, std::memory_order_relaxed);
}

void TMappedReads::Attach(int fd, bool writable) {
  Detach();
  if (fd < 0 || !Enabled()) return;
  writable_ = writable;
  // What the file is and where it lies is asked only when it is about to
  // be mapped: most opens (a statement prepared for one lookup) never
  // repeat enough reads to map, and are spared two system calls. Until
  // then what the file holds is what reads and writes showed.
  fd_ = fd;
  known_ = 0;
  checked_ = false;
}

bool TMappedReads::Mappable() {
  checked_ = true;
  struct stat st;
  if (!LocalFileSystem(fd_) || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || !InstallBusHandler()) {
    Detach();
    return false;
  }
  // Fresher than what the reads showed, cuts from outside included.
  known_ = st.st_size;
  return true;
}

void TMappedReads::ForgetMapping() {
  base_ = nullptr;
  mapped_ = 0;
}

namespace {

// Every table file's last close parks an object and the next open of the
// file lets it go: a few detached ones (as many as descriptors are parked)
// are kept for the next parks of the thread instead of made and freed each
// time. A detached object holds what a new one holds.
// A parked descriptor let go while the thread ends (the process's list of
// them closed at its exit) finds the spares gone and frees its object.
constexpr size_t kSpareParked = 4;
thread_local bool gSpareParkedGone = false;
struct TSpareParked {
  std::unique_ptr<TMappedReads> slots[kSpareParked];
  size_t count = 0;
  ~TSpareParked() { gSpareParkedGone = true; }
};
thread_local TSpareParked gSpareParked;

}  // namespace

void TMappedReads::ReleaseParked(TMappedReads* parked) {
  if (!parked) return;
  if (gSpareParkedGone) {
    delete parked;
    return;
  }
  parked->Detach();
  TSpareParked& spare = gSpareParked;
  if (spare.count < kSpareParked)
    spare.slots[spare.count++].reset(parked);
  else
    delete parked;
}

TMappedReads* TMappedReads::Park() {
  if (fd_ < 0 || writable_) {
    Detach();
    return nullptr;
  }
  TMappedReads* parked = nullptr;
  if (!gSpareParkedGone && gSpareParked.count > 0) parked = gSpareParked.slots[--gSpareParked.count].release();
  if (!parked) parked = new TMappedReads;
  parked->fd_ = fd_;
  parked->base_ = base_;
  parked->mapped_ = mapped_;
  std::copy(listedPages_, listedPages_ + listedCount_, parked->listedPages_);
  parked->listedCount_ = listedCount_;
  parked->readBefore_.swap(readBefore_);
  parked->repeats_ = repeats_;
  parked->checked_ = checked_;
  parked->headerRepeats_ = headerRepeats_;
  ForgetMapping();
  Detach();
  return parked;
}

void TMappedReads::Adopt(TMappedReads& parked) {
  if (fd_ < 0 || parked.fd_ != fd_) return;
  base_ = parked.base_;
  mapped_ = parked.mapped_;
  std::copy(parked.listedPages_, parked.listedPages_ + parked.listedCount_, listedPages_);
  listedCount_ = parked.listedCount_;
  readBefore_.swap(parked.readBefore_);
  repeats_ = parked.repeats_;
  checked_ = parked.checked_;
  headerRepeats_ = parked.headerRepeats_;
  known_ = 0;
  lengthUnasked_ = base_ != nullptr;
  parked.ForgetMapping();
  parked.Detach();
}

bool TMappedReads::AskLength() {
  lengthUnasked_ = false;
  struct stat st;
  if (::fstat(fd_, &st) != 0) return false;
  known_ = st.st_size;
  return true;
}

void TMappedReads::Detach() {
  if (base_) ::munmap(base_, mapped_);
  base_ = nullptr;
  mapped_ = 0;
  known_ = 0;
  fd_ = -1;
  repeats_ = 0;
  checked_ = false;
  writable_ = false;
  headerRepeats_ = 0;
  lengthUnasked_ = false;
  listedCount_ = 0;
  readBefore_.clear();
}

bool TMappedReads::Cover(int64_t end) {
  if (size_t(end) <= mapped_) return true;
  // Room to grow into: the part past the file's end is never touched.
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  const size_t want = size_t(std::max(end, known_));
  size_t length = std::max<size_t>(want + want / 2, size_t(1) << 20);
  length = (length + page - 1) / page * page;
  void* p = base_ ? ::mremap(base_, mapped_, length, MREMAP_MAYMOVE)
                  : ::mmap(nullptr, length, writable_ ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) {
    // No mapping (address space, limits): every read goes the usual way.
    if (base_) ::munmap(base_, mapped_);
    base_ = nullptr;
    mapped_ = 0;
    fd_ = -1;
    return false;
  }
  base_ = static_cast<uint8_t*>(p);
  mapped_ = length;
  return true;
}

bool TMappedReads::MapFor(int64_t offset, int32_t count) {
  if (!base_) {
    // The first page holds the header, whose change counter is read again
    // at every read lock: an open that keeps asking for it brackets many
    // reads, and its checks pay for the mapping long before the other
    // pages' repeats would have asked for it.
    if (offset < kPageBytes) ++headerRepeats_;
    if (repeats_++ < gRepeatsBeforeMapping.load(std::memory_order_relaxed) &&
        headerRepeats_ <= kHeaderRepeatsBeforeMapping)
      return false;
  }
  if (!checked_ && (!Mappable() || offset + count > known_)) return false;
  return Cover(offset + count);
}

bool TMappedReads::Read(int64_t offset, void* buffer, int32_t count) {
  if (fd_ < 0 || offset < 0 || count <= 0) return false;
  if (!AllReadBefore(offset, count)) return false;
  if (offset + count > known_ && !(lengthUnasked_ && AskLength() && offset + count <= known_)) return false;
  if (!MapFor(offset, count)) return false;
  if (GuardedCopy(buffer, base_ + offset, size_t(count))) return true;
  // The file is shorter than it was: the read call tells how much.
  known_ = std::min(known_, offset);
  return false;
}

bool TMappedReads::Write(int64_t offset, const void* data, int32_t count) {
  // Only over bytes the file holds: a copy past its end would fault, and
  // growing the file stays with the write call.
  if (!writable_ || fd_ < 0 || offset < 0 || count <= 0 || offset + count > known_) return false;
  if (!MapFor(offset, count)) return false;
  if (!GuardedCopy(base_ + offset, data, size_t(count))) return false;
  // The pages are in this process's page tables now: reading them back
  // costs a copy, not a fault.
  MarkReadBefore(offset, count);
  return true;
}

bool TMappedReads::WriteThrough(int64_t offset, int32_t count, void (*fill)(void*, uint8_t*), void* context) {
  if (!writable_ || fd_ < 0 || offset < 0 || count <= 0 || offset + count > known_) return false;
  if (!MapFor(offset, count)) return false;
  if (!GuardedFill(base_ + offset, fill, context)) return false;
  MarkReadBefore(offset, count);
  return true;
}

bool TMappedReads::PageReadBefore(uint64_t page) const {
  if (readBefore_.empty())
    return std::find(listedPages_, listedPages_ + listedCount_, page) != listedPages_ + listedCount_;
  return page / 64 < readBefore_.size() && (readBefore_[page / 64] >> (page % 64) & 1);
}

bool TMappedReads::AllReadBefore(int64_t offset, int32_t count) const {
  const uint64_t last = uint64_t((offset + count - 1) / kPageBytes);
  for (uint64_t page = uint64_t(offset / kPageBytes); page <= last; ++page)
    if (!PageReadBefore(page)) return false;
  return true;
}

void TMappedReads::MarkPageReadBefore(uint64_t page) {
  if (readBefore_.empty()) {
    if (PageReadBefore(page)) return;
    if (listedCount_ < kListedPages) {
      listedPages_[listedCount_++] = page;
      return;
    }
    // The list is full: every page it holds goes over to the bits.
    uint64_t farthest = page;
    for (uint32_t i = 0; i < listedCount_; ++i) farthest = std::max(farthest, listedPages_[i]);
    readBefore_.resize(farthest / 64 + 1);
    for (uint32_t i = 0; i < listedCount_; ++i)
      readBefore_[listedPages_[i] / 64] |= uint64_t(1) << (listedPages_[i] % 64);
    listedCount_ = 0;
  }
  if (page / 64 >= readBefore_.size()) readBefore_.resize(std::max<size_t>(page / 64 + 1, readBefore_.size() * 2));
  readBefore_[page / 64] |= uint64_t(1) << (page % 64);
}

void TMappedReads::MarkReadBefore(int64_t offset, int32_t count) {
  const uint64_t last = uint64_t((offset + count - 1) / kPageBytes);
  for (uint64_t page = uint64_t(offset / kPageBytes); page <= last; ++page) MarkPageReadBefore(page);
}

void TMappedReads::Learned(int64_t offset, int32_t asked, int32_t got) {
  if (fd_ < 0 || got < 0) return;
  if (got > 0) MarkReadBefore(offset, got);
  if (got < asked)
    known_ = offset + got;
  else
    known_ = std::max(known_, offset + got);
}

void TMappedReads::Wrote(int64_t offset, int32_t got) {
  if (fd_ >= 0 && got > 0) known_ = std::max(known_, offset + got);
}

void TMappedReads::SizeIs(int64_t size) {
  if (fd_ < 0) return;
  known_ = std::max<int64_t>(size, 0);
  lengthUnasked_ = false;
}
