#pragma once
// The bytes of a file only this process writes (a statement's private
// result table), kept in memory as they go to the file, so that reading
// them back costs a copy instead of a read call. Every byte still goes to
// the file as before; only reads are served here, and only bytes known to
// be the file's.
//
// Nothing is known until the file's size is: after a cut (which the
// engine makes before it fills a result) or a creation. From then on the
// image follows every write, cut and read through its file object, a page
// (4 KB) at a time: a page is served only when all of its bytes below the
// file's end are known (written, read, or the zeros of a gap). A write
// that fails or comes back short, a write through the file pointer, a size
// that may have changed behind the object, or a file grown past the limit
// forgets it all until the next cut.
//
// The owner serialises all calls (the shared file's guard).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class TWrittenImage {
 public:
  // Keeps up to limit bytes of the file (0: keeps nothing from now on).
  void Keep(size_t limit);
  bool Keeping() const { return limit_ > 0; }
  // Forgets what is known until the file's size is known again.
  void Forget();

  // Copies count bytes at offset into buffer; false when they must be read
  // the usual way.
  bool Read(int64_t offset, void* buffer, int32_t count) const;
  // Where count bytes at offset lie in the image, for a reader that looks at
  // them in place: what a read would give (fewer at the file's end), or -1
  // when they must be read the usual way. keep holds the memory they lie in
  // past any later change of the image; the bytes stay the file's until
  // the next write over them.
  int32_t View(int64_t offset, int32_t count, const uint8_t*& at, std::shared_ptr<const uint8_t[]>& keep) const;
  // asked bytes of buffer were written at offset, got of them went.
  void Wrote(int64_t offset, const void* buffer, int32_t asked, int32_t got);
  // A read the usual way of asked bytes at offset gave got into buffer.
  void Learned(int64_t offset, const void* buffer, int32_t asked, int32_t got);
  // The file was cut (or made) to size bytes. True when the owner should
  // read its first size bytes once and tell Learned: a size first known
  // and small enough that one read makes the whole file known.
  bool SizeIs(int64_t size);
  // Room in the image for count bytes at offset, at or past the file's end
  // and within the limit, for a writer that fills them in place and then
  // writes them from there: such a write is taken without a copy. Null when
  // the image cannot hold them. keep holds the memory for the writer: any
  // other change of the image that would reach those bytes first moves the
  // image to memory of its own (the writer's bytes are then copied in as
  // any write's are). A room given ends the one before; count 0 ends it.
  uint8_t* Stage(int64_t offset, size_t count, std::shared_ptr<uint8_t[]>& keep);

 private:
  bool PageKnown(size_t page) const { return (known_[page >> 6] >> (page & 63)) & 1; }
  void SetPageKnown(size_t page) { known_[page >> 6] |= uint64_t(1) << (page & 63); }
  // The image made size bytes long; bytes it gains from zeroFrom on are
  // zeros, those below are left for the caller to write.
  void Resize(size_t size, size_t zeroFrom);
  // Room for at least bytes, the file's bytes kept.
  void Reserve(size_t bytes);
  // The memory the writer of a room fills is left to it alone: the image
  // goes on in a copy (or, forgetting, in none).
  void LeaveStage(bool copy);
  bool Staged() const { return stagedTo_ > stagedFrom_; }

  size_t limit_ = 0;
  // The file's size is known: size_ bytes.
  bool sized_ = false;
  size_t size_ = 0;
  // Room for capacity_ bytes, kept from one fill to the next (not cleared).
  // Shared with the views handed out, which may outlive a move of it.
  std::shared_ptr<uint8_t[]> bytes_;
  size_t capacity_ = 0;
  // A bit per page: every byte of it below the file's end is the file's.
  std::vector<uint64_t> known_;
  // The bytes of bytes_ a writer fills in place (Stage) and has not yet
  // written.
  size_t stagedFrom_ = 0;
  size_t stagedTo_ = 0;
};
