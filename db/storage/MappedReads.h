#pragma once
// Reads of a table file served from a shared, read-only mapping of it, so
// that a page or a record the kernel already holds costs a copy instead of
// a read call. The mapping shows the very bytes a read call would return,
// written by this process or any other, at the same moment: the file's
// bytes, its locks and what other programs see do not change.
//
// A read is served only where the file is known to hold every byte asked
// for: the size seen when it was mapped, raised by every read and write
// since (before that, what the reads and writes showed),
// and set by a read that came back short (the file ends there) and after a
// cut. Anything else goes the usual way, whose answer raises what is known.
// A file cut behind the engine's back (not under the write lock, which
// every cut takes) makes the copy fault; the fault is caught and the read
// goes the usual way, which then comes back short as it always did.
//
// Only a read of pages read before (while the file is open, or before its
// descriptor was parked, below) is copied from the mapping: a first touch of a mapped page costs more than a read call
// (a fault, far dearer under some virtual machines), which pays only when
// the page is asked for again, as lookups and repeated walks do. A walk
// that reads each page once keeps its read calls, and so does an open that
// asks for pages again only a few hundred times (mapping and unmapping cost
// about as much), unless a few dozen of them are of the header: the change
// check of every read lock reads it, and a walk that takes the lock for
// each of its runs asks for it hundreds of times. A first touch of a run's
// pages through the mapping was measured slower than its read call.
//
// A descriptor parked at a file's last close (OSFiles.h) takes what its
// reads learned along (Park, Adopt): the mapping, the pages read before and
// the repeats counted, so that a file opened and closed by each statement
// maps as a file kept open would, and its next opens read the header, the
// key path and the record through it. The file's length is asked again
// before the first read the mapping serves after such an open: while
// parked no lock was held, and another program may have cut it or written
// it anew in place.
//
// Only files on local file systems are mapped: on a network file system a
// mapping may not see another workstation's write when a read call would.
// The file system is asked just before the first mapping, not at the
// open.
//
// A private file of this process alone (a transaction's spill file) may be
// attached writable: bytes it already holds are then also written through
// the mapping, a copy instead of a write call. A table file never is: its
// writes keep their write calls.
//
// The owner serialises all calls (the shared file's guard).
#include <cstddef>
#include <cstdint>
#include <vector>

class TMappedReads {
 public:
  TMappedReads() = default;
  ~TMappedReads() { Detach(); }
  TMappedReads(const TMappedReads&) = delete;
  TMappedReads& operator=(const TMappedReads&) = delete;

  // Starts on an open descriptor (nothing when mapped reads are off; a
  // file on a file system that is not a local one stops at its first
  // mapping, unmapped). Makes no system call. writable: the descriptor is
  // open for writing and no other process has the file.
  void Attach(int fd, bool writable = false);
  void Detach();
  // At the last close of a file whose descriptor is parked: a new object
  // holding what this one learned (null when nothing: detached, or a
  // writable private file), this one left detached. Its destructor unmaps.
  TMappedReads* Park();
  // What a parked object's owner calls in place of deleting it: it is
  // detached (its mapping unmapped) and kept for the thread's next Park.
  static void ReleaseParked(TMappedReads* parked);
  // Right after Attach of the same descriptor, again open: takes over what
  // parked learned, leaving it detached; its length is asked before the
  // mapping serves a read. Nothing when this one did not attach.
  void Adopt(TMappedReads& parked);

  // Copies count bytes at offset into buffer; false when they must be read
  // the usual way (then tell Learned what that read gave).
  bool Read(int64_t offset, void* buffer, int32_t count);
  // Copies count bytes of data over the file's at offset (attached
  // writable only, and only bytes the file holds already); false when they
  // must be written the usual way. A write that faults part way (the disk
  // full under a page the file had not reserved) leaves the usual way to
  // write them all again and report the error.
  bool Write(int64_t offset, const void* data, int32_t count);
  // Lets fill write count bytes straight into their place in the mapping
  // (the same conditions as Write): a caller that builds the bytes anyway
  // saves building them in a buffer of its own and copying that. False when
  // they must be built and written the usual way, fill not called or
  // stopped part way by a fault (the place then holds some of them; the
  // usual write goes over it). fill must own nothing to give back if
  // stopped (it is left by a jump, as a copy is); what it throws passes on.
  bool WriteThrough(int64_t offset, int32_t count, void (*fill)(void* context, uint8_t* target), void* context);
  // A read of asked bytes at offset gave got (negative: it failed).
  void Learned(int64_t offset, int32_t asked, int32_t got);
  // got bytes were written at offset.
  void Wrote(int64_t offset, int32_t got);
  // The file was cut or may have been: its size now.
  void SizeIs(int64_t size);
  // The file's length is still to be asked after an Adopt: the first read
  // served past what reads showed asks it just before its copy, and the
  // file holds at least KnownLength() bytes then.
  bool LengthUnasked() const { return lengthUnasked_; }
  int64_t KnownLength() const { return known_; }

  bool Active() const { return fd_ >= 0; }
  bool Mapped() const { return base_ != nullptr; }

  // Process-wide switch (on by default); tests compare both ways. Files
  // attached while it is off stay unmapped.
  static void SetEnabled(bool on);
  static bool Enabled();
  // Reads of pages read before that go the usual way before a file is
  // mapped (tests set 0: the first repeat maps).
  static void SetRepeatsBeforeMapping(uint32_t repeats);

 private:
  // Asked once, before the first mapping: whether the file may be mapped
  // at all (a regular file on a local file system), and its size. When it
  // may not, the reads stop being followed.
  bool Mappable();
  bool Cover(int64_t end);
  bool AllReadBefore(int64_t offset, int32_t count) const;
  bool PageReadBefore(uint64_t page) const;
  void MarkReadBefore(int64_t offset, int32_t count);
  void MarkPageReadBefore(uint64_t page);
  // The mapping is made, or may be made now (the repeats before it were
  // asked for), and reaches past end.
  bool MapFor(int64_t offset, int32_t count);
  // The file's length asked of the system after an Adopt; false when it
  // could not be.
  bool AskLength();
  // Gives the mapping to nobody: this object forgets it without unmapping.
  void ForgetMapping();

  int fd_ = -1;
  uint8_t* base_ = nullptr;
  size_t mapped_ = 0;
  // The file holds at least this many bytes.
  int64_t known_ = 0;
  // The pages read the usual way at least once since the file was opened.
  // An open for one statement reads a handful of pages, scattered over the
  // file (a header, a path down an index, a record): they are listed in
  // place, sparing a bit array sized by the farthest of them, made at each
  // open. Past a handful they move to a bit per page, the list then unused.
  static constexpr uint32_t kListedPages = 8;
  uint64_t listedPages_[kListedPages];
  uint32_t listedCount_ = 0;
  std::vector<uint64_t> readBefore_;
  uint32_t repeats_ = 0;
  // Mappable() was asked.
  bool checked_ = false;
  bool writable_ = false;
  // Of those, reads of the first page.
  uint32_t headerRepeats_ = 0;
  // Adopted with a mapping: known_ holds only what reads showed since,
  // and the file's length is asked before the mapping serves a read past it.
  bool lengthUnasked_ = false;
};
