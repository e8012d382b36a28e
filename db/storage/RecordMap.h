#pragma once
// The record cache's records by their record numbers.
//
// Every record read into the cache is looked up, inserted and, when its slot
// is reused, removed again: a lookup must cost little. Open addressing with
// linear probing over a power-of-two table (a mask where a node-based map
// divides by a prime and allocates a node per record);
// removal shifts the following entries of the run back, so no tombstones
// slow later lookups. The table is at most half full, and at least an
// eighth full once past its first 64 slots.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "db/storage/Record.h"

class TRecordMap {
 public:
  size_t size() const { return size_; }

  TRecord* Find(uint32_t number) const {
    if (slots_.empty()) return nullptr;
    for (size_t i = Home(number);; i = (i + 1) & mask_) {
      const TSlot& s = slots_[i];
      if (!s.record) return nullptr;
      if (s.number == number) return s.record.get();
    }
  }

  // Takes the record under its number; false (the record left with the
  // caller) when that number is there already.
  bool Insert(uint32_t number, std::unique_ptr<TRecord>& record) {
    if ((size_ + 1) * 2 > slots_.size()) Resize(slots_.empty() ? 64 : slots_.size() * 2);
    size_t i = Home(number);
    for (; slots_[i].record; i = (i + 1) & mask_)
      if (slots_[i].number == number) return false;
    slots_[i].number = number;
    slots_[i].record = std::move(record);
    ++size_;
    return true;
  }

  // The record under that number, out of the map; null when none is.
  std::unique_ptr<TRecord> Take(uint32_t number) {
    if (slots_.empty()) return nullptr;
    size_t i = Home(number);
    for (; slots_[i].record; i = (i + 1) & mask_)
      if (slots_[i].number == number) break;
    if (!slots_[i].record) return nullptr;
    std::unique_ptr<TRecord> taken = std::move(slots_[i].record);
    --size_;
    // Shift back every later entry of the run whose home does not lie
    // between the hole and itself, so that probing never stops early.
    for (size_t hole = i, j = (i + 1) & mask_; slots_[j].record; j = (j + 1) & mask_) {
      const size_t home = Home(slots_[j].number);
      const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (stays) continue;
      slots_[hole] = std::move(slots_[j]);
      hole = j;
    }
    // A table grown for a large transaction shrinks back with the cache, so
    // that the slots in use stay few and close together in memory.
    if (slots_.size() > 64 && size_ * 8 < slots_.size()) Resize(slots_.size() / 2);
    return taken;
  }

  // Calls f with each held record (a std::unique_ptr<TRecord>&, which f may
  // empty); then the map is empty.
  template <class F>
  void Drain(F&& f) {
    for (TSlot& s : slots_) {
      if (s.record) f(s.record);
      s.record.reset();
    }
    size_ = 0;
  }

  template <class F>
  void ForEach(F&& f) const {
    for (const TSlot& s : slots_)
      if (s.record) f(s.record.get());
  }

 private:
  struct TSlot {
    uint32_t number = 0;
    std::unique_ptr<TRecord> record;  // null: a free slot
  };

  // The high bits of a multiplicative hash. Neighbouring numbers, which a
  // scan's records have, must not fill one long run of neighbouring slots:
  // a lookup of a number whose home fell inside it would probe to its end.
  size_t Home(uint32_t number) const { return size_t((uint64_t(number) * 0x9E3779B97F4A7C15ull) >> shift_); }

  void Resize(size_t count) {
    std::vector<TSlot> old = std::move(slots_);
    slots_ = std::vector<TSlot>(count);
    mask_ = count - 1;
    shift_ = 64;
    for (size_t n = count; n > 1; n >>= 1) --shift_;
    size_ = 0;
    for (TSlot& s : old)
      if (s.record) Insert(s.number, s.record);
  }

  std::vector<TSlot> slots_;
  size_t mask_ = 0;
  unsigned shift_ = 64;
  size_t size_ = 0;
};
