#pragma once
// The changes of a transaction that outgrew a table file's cache: byte
// ranges of that one table file as its cache would have written them, kept
// in a private temporary file of the session until the commit writes them
// into the table file (Apply) or the rollback drops them (Clear).
//
// The table file itself is left alone meanwhile, so other openers see
// nothing of the transaction before its commit, and a process killed in
// the middle of one leaves the tables as they were. The temporary file has
// no name in any folder (it is unlinked as soon as it is made), so a killed
// process leaves nothing behind to clean up either.
//
// Every byte of the table file has at most one place in the temporary file:
// a range written again overwrites the bytes it already holds there, and
// only the parts not held yet are appended. The ranges are kept in order of
// their offset in the table file, and neighbours that lie one after the
// other in both files share one entry, so a run of records or pages written
// in one transfer costs one entry. New bytes gather in memory up to
// PendingBytes before they go to the temporary file in one transfer: a
// cache that spills records or pages scattered through the table file would
// otherwise make a transfer of each.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "db/storage/MappedReads.h"

class TSpillFile {
 public:
  // The temporary file is made in folder (or the system's temporary folder
  // when that is empty or refuses it) at the first write.
  static constexpr size_t PendingBytes = size_t(256) << 10;
  // pendingBytes 0: the process-wide default (PendingBytes, unless a test
  // set a smaller one so that a small transaction's pages reach the
  // temporary file before they are written again).
  explicit TSpillFile(std::string folder, size_t pendingBytes = 0);
  static void SetDefaultPendingBytes(size_t bytes);
  ~TSpillFile();
  TSpillFile(const TSpillFile&) = delete;
  TSpillFile& operator=(const TSpillFile&) = delete;

  // The table file is written here in units of size bytes lying one after
  // the other from origin (index pages): each held unit is then found by
  // one probe of a hash table, where the ranges' map costs a descent through
  // a node per level. Worth it for units of a few KB; for slots of a few
  // dozen bytes the table would take about as much memory as the bytes it
  // finds. A write or cut that does not keep to the units leaves the map
  // alone to answer until Clear. Set before the first write; another unit
  // while bytes are held drops the probe.
  void SetUnit(int64_t origin, int32_t size);
  // Process-wide switch (on by default): off, SetUnit is passed over and the
  // map answers alone; tests compare both ways.
  static void SetUnitsEnabled(bool on);

  bool Empty() const { return ranges_.empty(); }
  // Where the first and past the last held byte lie in the table file.
  int64_t First() const;
  int64_t End() const;
  // Bytes of the temporary file in use.
  int64_t Bytes() const { return used_; }

  // Holds count bytes of the table file at offset. False when the temporary
  // file could not be made or written (errno says why); what was held
  // before stays.
  bool Write(int64_t offset, const void* data, int32_t count);
  // Where one whole unit (SetUnit) at offset is held already and lies in
  // the temporary file's mapping, lets fill write its new bytes there in
  // place (TMappedReads::WriteThrough); false when the caller must Write
  // them.
  bool WriteThrough(int64_t offset, int32_t count, void (*fill)(void* context, uint8_t* target), void* context);
  // Whether one range holds every byte of [offset, offset + count): the
  // table file then need not be read at all.
  bool Covers(int64_t offset, int32_t count) const;
  // Writes the bytes held within [offset, offset + count) over the buffer's
  // and returns how far into the buffer the last of them reaches (0 when
  // none is held); -1 when the temporary file could not be read.
  int32_t Overlay(int64_t offset, void* buffer, int32_t count) const;
  // Where the table file is written past the transaction (a commit's write
  // of a range held here too), the held bytes take the new ones, so that
  // what is read through the overlay stays what was written last.
  bool Update(int64_t offset, const void* data, int32_t count);
  // The table file ends at offset: nothing past it is held any more.
  void Cut(int64_t offset);
  // Hands every held range to write, in offset order, in pieces of at most
  // chunk bytes; ranges that meet in the table file share a piece. A write
  // that raises stops it, and everything stays held.
  // False when the temporary file could not be read (errno says why). The
  // caller clears after a success.
  bool Apply(const std::function<void(int64_t offset, const uint8_t* data, int32_t count)>& write,
             size_t chunk = size_t(1) << 20) const;
  // Drops every range and gives the temporary file's space back.
  void Clear();

 private:
  struct TRange {
    int64_t end;  // past the last byte, in the table file
    int64_t at;   // where the first byte lies in the temporary file
  };
  // Where the unit at offset lies in the temporary file: -1 when it is not
  // held, -2 when the probe cannot tell (no units, or not one whole unit
  // asked for) and the map must.
  int64_t FindUnit(int64_t offset, int32_t count) const;
  // New bytes of the table file at [from, stop) now lie at at.
  void AddUnits(int64_t from, int64_t stop, int64_t at);
  void DropUnits();
  bool EnsureOpen();
  // Bytes at a place of the temporary file, the part of them still pending
  // in memory there.
  bool WriteBytes(int64_t at, const void* data, size_t count);
  bool ReadBytes(int64_t at, void* data, size_t count) const;
  bool WriteToFile(int64_t at, const void* data, size_t count);
  bool ReadFromFile(int64_t at, void* data, size_t count) const;
  // New bytes at the end of the temporary file.
  bool Append(const void* data, size_t count);
  bool FlushPending();

  std::string folder_;
  int fd_ = -1;
  // A page read back once is read again from a mapping of the temporary
  // file (see TMappedReads): a transaction past its buffer reads the same
  // pages back over and over, and writes them again. No other process has
  // the file, so the mapping is writable too.
  mutable TMappedReads mapped_;
  // By the offset of the range's first byte in the table file.
  std::map<int64_t, TRange> ranges_;
  // The units (SetUnit): open addressing, linear probing, at most half
  // full; a unit's number, or -1 in an empty slot, and its place in the
  // temporary file. Units are never taken out one by one: a cut or a write
  // that breaks them drops them all.
  struct TUnitSlot {
    int64_t number;
    int64_t at;
  };
  int64_t unitOrigin_ = 0;
  int64_t unitSize_ = 0;  // 0: no units, the map alone
  std::vector<TUnitSlot> units_;
  size_t unitCount_ = 0;
  // The temporary file's bytes in use; new ranges go at its end.
  int64_t used_ = 0;
  // The last bytes in use, from pendingAt_ to used_, not written yet.
  std::vector<uint8_t> pending_;
  int64_t pendingAt_ = 0;
  size_t pendingLimit_;
};
