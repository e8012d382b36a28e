#pragma once
// The caches' objects by their numbers: records by record number, index
// pages by page number.
//
// Every record or page read into a cache is looked up, inserted and, when
// its slot is reused, removed again: a lookup must cost little. Open
// addressing with linear probing over a power-of-two table (a mask where a
// node-based map divides by a prime and allocates a node per object, and a
// sorted array moves half of itself on each insert and removal); removal
// shifts the following entries of the run back, so no tombstones slow later
// lookups. The table is at most half full, and at least an eighth full once
// past its first 64 slots. Past kQuickGrowthSlots it grows fourfold: each
// growth moves every entry, and a transaction of appends, doubling its way
// to a quarter of a million slots, moved each of its records about twice.
//
// With large caches the table outgrows the processor's caches, and a probe
// of a random number costs a memory access of its own. The table starts on
// a cache line, so that a probe reads one line (four slots, half a block of
// neighbours), and a table of 256 KB or more asks for huge pages, so that
// its probes do not each miss the address translation cache as well and its
// first touch faults once, not once a 4 KB page; such a table comes
// straight from the system, whose fresh pages are zero, so its slots need
// no clearing one by one.
//
// Every run of occupied slots keeps its entries in the order of their homes
// (an entry never stands before one whose home lies further on). So a
// removal stops shifting at the first entry that stands at its home, and a
// lookup of a missing number stops at the first entry nearer its home than
// the probe. Without that order a removal walked the whole rest of its run:
// neighbouring numbers fill their block's slots side by side, so a scan
// giving up its oldest record walked at least the other seven of its block.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "db/storage/Record.h"

namespace number_map_detail {
// Memory for a table of bytes, on a cache line (on huge pages from 256 KB
// on); freed with the same byte count. zeroed: every byte is 0 already.
void* AllocateTable(size_t bytes, bool& zeroed);
void FreeTable(void* table, size_t bytes) noexcept;
// From here on a table is mapped whole on huge pages.
constexpr size_t kMappedFrom = size_t(256) << 10;

// For a list or buffer as large as a cache's table, built once and dropped
// (a write-back's records, a commit's copy of its spilled bytes): its
// memory comes as the table's does. What a vector grows by is left as it
// comes unless a value is given: the caller writes it over anyway.
template <class T>
struct TTableAllocator {
  using value_type = T;
  TTableAllocator() noexcept = default;
  template <class U>
  TTableAllocator(const TTableAllocator<U>&) noexcept {}
  // A short list (a commit of a few records) from the heap as any other,
  // not on a cache line: that cost every commit more than the line saves.
  T* allocate(size_t n) {
    if (n * sizeof(T) < kMappedFrom) return static_cast<T*>(::operator new(n * sizeof(T)));
    bool zeroed;
    return static_cast<T*>(AllocateTable(n * sizeof(T), zeroed));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n * sizeof(T) < kMappedFrom) ::operator delete(p);
    else FreeTable(p, n * sizeof(T));
  }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const TTableAllocator<U>&) const noexcept {
    return true;
  }
};
}  // namespace number_map_detail

template <class T>
class TNumberMap {
 public:
  TNumberMap() = default;
  ~TNumberMap() { Release(slots_, count_, size_); }
  TNumberMap(TNumberMap&& other) noexcept { Swap(other); }
  TNumberMap& operator=(TNumberMap&& other) noexcept {
    if (this != &other) {
      TNumberMap taken(std::move(other));
      Swap(taken);
    }
    return *this;
  }

  size_t size() const { return size_; }
  // Slots of the table (0 before the first insert): an emptied map keeps
  // its table for the next inserts.
  size_t TableSlots() const { return count_; }
  // No lookup missed yet, as in a new map (see KnownAbsent).
  void ForgetMiss() { missed_ = kNoneMissed; }

  T* Find(uint32_t number) const {
    size_t slot;
    return FindSlot(number, slot) ? slots_[slot].object.get() : nullptr;
  }

  // The slot holding number (false when none does). A slot stays valid
  // until the next insert or removal.
  bool FindSlot(uint32_t number, size_t& slot) const {
    if (count_ == 0) return Missed(number);
    for (size_t i = Home(number), probe = 0;; i = (i + 1) & mask_, ++probe) {
      const TSlot& s = slots_[i];
      if (!s.object) return Missed(number);
      if (s.number == number) {
        slot = i;
        return true;
      }
      // Past every entry whose home is number's.
      if (Distance(i) < probe) return Missed(number);
    }
  }
  // True when number is the last one a lookup missed and nothing has put
  // it in since: not held, known without a probe. A walk that found a
  // record missing and then writes it asks twice in a row.
  bool KnownAbsent(uint32_t number) const { return missed_ == number; }
  std::unique_ptr<T>& AtSlot(size_t slot) { return slots_[slot].object; }
  const std::unique_ptr<T>& AtSlot(size_t slot) const { return slots_[slot].object; }

  // Takes the object under its number; false (the object left with the
  // caller) when that number is there already.
  bool Insert(uint32_t number, std::unique_ptr<T>& object) {
    if ((size_ + 1) * 2 > count_) Resize(count_ == 0 ? 64 : count_ * (count_ >= kQuickGrowthSlots ? 4 : 2));
    return Place(number, object);
  }

  // Room for count objects in all: inserts up to that count neither grow
  // the table nor ask for memory.
  void Reserve(size_t count) {
    if (count * 2 <= count_) return;
    size_t slots = count_ == 0 ? 64 : count_;
    while (count * 2 > slots) slots *= 2;
    Resize(slots);
  }

  // Lets go of every object without destroying it, and of the table: for a
  // caller that reaches them all otherwise and gives each its place (back
  // in this map or elsewhere) itself. The map is left empty, as a new one.
  void ReleaseAll() noexcept {
    Release(slots_, count_, 0);
    slots_ = nullptr;
    count_ = mask_ = size_ = 0;
    shift_ = 64;
    missed_ = kNoneMissed;
  }

  // The object under that number, out of the map; null when none is.
  std::unique_ptr<T> Take(uint32_t number) {
    size_t slot;
    return FindSlot(number, slot) ? TakeSlot(slot) : nullptr;
  }

  // The object of a slot FindSlot gave, out of the map.
  std::unique_ptr<T> TakeSlot(size_t i) {
    std::unique_ptr<T> taken = RemoveSlot(i);
    // A table grown for a large transaction shrinks back with the cache, so
    // that the slots in use stay few and close together in memory.
    if (count_ > 64 && size_ * 8 < count_) Resize(count_ / 2);
    return taken;
  }

  // The object of a slot FindSlot gave, put under another number: a cache
  // reusing an object for another record moves it in one step. The count
  // stays, so the table is neither shrunk nor grown as a take and an
  // insert could do in turn. False when that number is held already: the
  // object stays under its own.
  //
  // The object goes as a plain pointer, and each entry a shift moves goes
  // into a slot known to hold none: an owner of it on the way, or a move
  // assignment, would check for an object to destroy and keep a call to
  // the destructor in reach of every slot a cache reuses. (Insert and Take
  // keep their own ways: the index pages' cache, which uses only those, is
  // compiled as it was.)
  //
  // In line with its caller: the recycle's own step, whose call and frame
  // cost as much as a short shift.
  [[gnu::always_inline]] bool Renumber(size_t slot, uint32_t number) {
    const uint32_t old = slots_[slot].number;
    T* const object = slots_[slot].object.release();
    CloseHole(slot);
    // Half full at most before the removal: room for one more.
    if (PlaceReleased(number, object)) [[likely]]
      return true;
    PutBack(old, object);
    return false;
  }

  // Calls f with each held object (a std::unique_ptr<T>&, which f may
  // empty); then the map is empty.
  template <class F>
  void Drain(F&& f) {
    // Past the last held object every slot is free already: a large table
    // holding a few objects is not walked to its end.
    for (size_t i = 0, left = size_; i < count_ && left > 0; ++i) {
      TSlot& s = slots_[i];
      if (!s.object) continue;
      --left;
      f(s.object);
      s.object.reset();
    }
    size_ = 0;
  }

  template <class F>
  void ForEach(F&& f) const {
    for (size_t i = 0; i < count_; ++i)
      if (slots_[i].object) f(slots_[i].object.get());
  }

 private:
  struct TSlot {
    uint32_t number = 0;
    // Home(number), kept in what was the slot's padding: probes and
    // removals measure the distance of every entry they pass, and hashing
    // each again cost more than the rest of the step. (A table never has
    // 2^32 slots: it is at most four times the objects held.)
    uint32_t home = 0;
    std::unique_ptr<T> object;  // null: a free slot
  };

  // Insert once the table has room.
  bool Place(uint32_t number, std::unique_ptr<T>& object) {
    missed_ = kNoneMissed;
    // Its place: after the entries whose home is number's or an earlier
    // one, before the first whose home lies further on. The entries from
    // there to the run's end move on by one slot, keeping their order.
    const size_t home = Home(number);
    size_t i = home;
    for (size_t probe = 0; slots_[i].object; i = (i + 1) & mask_, ++probe) {
      if (slots_[i].number == number) return false;
      if (Distance(i) < probe) break;
    }
    PutAt(i, home, number, object);
    return true;
  }

  // Place's search for a number's slot (i): false when it is held already.
  bool Spot(uint32_t number, size_t home, size_t& i) const {
    i = home;
    for (size_t probe = 0; slots_[i].object; i = (i + 1) & mask_, ++probe) {
      if (slots_[i].number == number) return false;
      if (Distance(i) < probe) break;
    }
    return true;
  }
  // The first free slot from i on.
  size_t RunEnd(size_t i) const {
    while (slots_[i].object) i = (i + 1) & mask_;
    return i;
  }

  // The entries from i to the run's end move on by one slot, keeping their
  // order, and number takes slot i.
  void PutAt(size_t i, size_t home, uint32_t number, std::unique_ptr<T>& object) {
    size_t end = i;
    while (slots_[end].object) end = (end + 1) & mask_;
    for (; end != i; end = (end - 1) & mask_) slots_[end] = std::move(slots_[(end - 1) & mask_]);
    slots_[i].number = number;
    slots_[i].home = uint32_t(home);
    slots_[i].object = std::move(object);
    ++size_;
  }

  // Renumber's refused object, under its old number again: out of line,
  // so that the recycle keeps the one place it takes in line.
  [[gnu::noinline]] void PutBack(uint32_t old, T* object) {
    // It stood there a moment ago: room, and no other entry under it.
    PlaceReleased(old, object);
  }

  // Place for an object no owner holds; false (left with the caller) when
  // the number is held already.
  [[gnu::always_inline]] bool PlaceReleased(uint32_t number, T* object) {
    missed_ = kNoneMissed;
    const size_t home = Home(number);
    size_t i;
    if (!Spot(number, home, i)) return false;
    for (size_t end = RunEnd(i); end != i; end = (end - 1) & mask_) MoveEntry(end, (end - 1) & mask_);
    slots_[i].number = number;
    slots_[i].home = uint32_t(home);
    Adopt(slots_[i], object);
    ++size_;
    return true;
  }
  // The entry of slot from, into slot to, which holds no object.
  void MoveEntry(size_t to, size_t from) {
    slots_[to].number = slots_[from].number;
    slots_[to].home = slots_[from].home;
    Adopt(slots_[to], slots_[from].object.release());
  }
  static void Adopt(TSlot& s, T* object) {
    // Null already: the release tells the compiler so.
    (void)s.object.release();
    s.object.reset(object);
  }

  bool Missed(uint32_t number) const {
    missed_ = number;
    return false;
  }

  std::unique_ptr<T> RemoveSlot(size_t i) {
    std::unique_ptr<T> taken = std::move(slots_[i].object);
    --size_;
    // The rest of the run moves back by one slot up to the first entry at
    // its home (or a free slot): in home order, no later entry can belong
    // before that one.
    for (size_t hole = i, j = (i + 1) & mask_; slots_[j].object && Distance(j) != 0; j = (j + 1) & mask_) {
      slots_[hole] = std::move(slots_[j]);
      hole = j;
    }
    return taken;
  }
  // RemoveSlot's shift for a slot whose object was released: each entry
  // goes into a slot known to hold none.
  [[gnu::always_inline]] void CloseHole(size_t i) {
    --size_;
    for (size_t hole = i, j = (i + 1) & mask_; slots_[j].object && Distance(j) != 0; j = (j + 1) & mask_) {
      MoveEntry(hole, j);
      hole = j;
    }
  }

  // Numbers go by blocks of eight (kBlockBits): a block's home is the high
  // bits of a multiplicative hash of its number, and its eight numbers have
  // the eight slots from there on, two cache lines. The records a
  // transaction appends, the pages it adds, and a scan's neighbours so fill
  // a line or two at a time, where one home per number gave each insert and
  // lookup a cache miss of its own (a table of 32 MB at a million records).
  // A run of neighbouring numbers still fills no more than its block before
  // the next block lies elsewhere: a lookup whose home falls inside a run
  // probes a block or two of slots, in lines it reads anyway.
  static constexpr unsigned kBlockBits = 3;
  static constexpr size_t kQuickGrowthSlots = 4096;
  size_t Home(uint32_t number) const {
    const size_t block = size_t((uint64_t(number >> kBlockBits) * 0x9E3779B97F4A7C15ull) >> shift_);
    return ((block << kBlockBits) | (number & ((1u << kBlockBits) - 1))) & mask_;
  }

  // How many slots past its home the entry of slot i stands.
  size_t Distance(size_t i) const { return (i - slots_[i].home) & mask_; }

  void Swap(TNumberMap& other) noexcept {
    std::swap(slots_, other.slots_);
    std::swap(count_, other.count_);
    std::swap(mask_, other.mask_);
    std::swap(shift_, other.shift_);
    std::swap(size_, other.size_);
    std::swap(missed_, other.missed_);
  }

  static TSlot* Allocate(size_t count) {
    bool zeroed = false;
    TSlot* slots = static_cast<TSlot*>(number_map_detail::AllocateTable(count * sizeof(TSlot), zeroed));
    // A free slot is all zero bytes (number, home and a null pointer):
    // zeroed memory holds free slots already.
    static_assert(sizeof(TSlot) == 16 && sizeof(std::unique_ptr<T>) == sizeof(T*));
    if (!zeroed)
      for (size_t i = 0; i < count; ++i) new (&slots[i]) TSlot();
    return slots;
  }
  // held: how many slots hold an object. Free slots own nothing, so a
  // table holding none (one a resize has moved out of) is not walked.
  static void Release(TSlot* slots, size_t count, size_t held) noexcept {
    if (!slots) return;
    if (held > 0)
      for (size_t i = 0; i < count; ++i) slots[i].~TSlot();
    number_map_detail::FreeTable(slots, count * sizeof(TSlot));
  }

  void Resize(size_t count) {
    TSlot* const old = slots_;
    const size_t oldCount = count_;
    slots_ = Allocate(count);
    count_ = count;
    mask_ = count - 1;
    // The hash picks one of count / 8 blocks (count is at least 64).
    shift_ = 64 + kBlockBits;
    for (size_t n = count; n > 1; n >>= 1) --shift_;
    size_ = 0;
    // Each number is held once and the new table has room for them all: no
    // check for room or for the number held already on the way.
    for (size_t i = 0; i < oldCount; ++i)
      if (old[i].object) PlaceMoved(old[i].number, old[i].object);
    Release(old, oldCount, 0);
  }

  // Place for a number not held, with room for it.
  void PlaceMoved(uint32_t number, std::unique_ptr<T>& object) {
    const size_t home = Home(number);
    size_t i = home;
    for (size_t probe = 0; slots_[i].object && Distance(i) >= probe; i = (i + 1) & mask_, ++probe) {
    }
    PutAt(i, home, number, object);
  }

  TSlot* slots_ = nullptr;
  size_t count_ = 0;
  size_t mask_ = 0;
  unsigned shift_ = 64;
  size_t size_ = 0;
  // The number the last lookup missed (none: above every number).
  static constexpr uint64_t kNoneMissed = UINT64_MAX;
  mutable uint64_t missed_ = kNoneMissed;
};

using TRecordMap = TNumberMap<TRecord>;
