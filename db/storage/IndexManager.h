#pragma once
// Defining, building, removing and choosing a table's indexes for a cursor:
// a new secondary index with its keys built over every record, the
// deleted-records index rebuilt for a fresh index file, an index deleted by
// name or dropped by number with its pages freed, and the cursor's current
// index switched by number or name with range and position brought along.
//
// A new index is all or nothing: when building its keys fails, its pages are
// freed and its definition removed, so that no index ever misses rows. When
// a unique index meets a key that is already there, the later record is the
// one removed (records in slot order keep the first of each key).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "db/storage/IndexFormat.h"

class TIndexPosition;
class TIndexTree;
class TIndexNavigator;

// What the owning cursor supplies: its access checks, the records of the
// data file, and its progress and filter state.
class TIndexManagerHost {
 public:
  virtual ~TIndexManagerHost() = default;
  // Raise ZEFTAR_NEEDEXCLACCESS and ZEFTAR_OSEACCES.
  virtual void CheckExclusive() = 0;
  virtual void CheckNotReadOnly() = 0;
  // Record slots of the data file, free ones included.
  virtual uint32_t GetPhysicalRecordCount() = 0;
  // Record slot r (status byte at offset 0), valid until ReleaseRecord.
  virtual const uint8_t* GetRecord(uint32_t r) = 0;
  virtual void ReleaseRecord(uint32_t r) = 0;
  // Record slots 1 to count in order, each handed to visit with its image
  // (as GetRecord gives it; valid during the call). Here each is read with
  // GetRecord; a host may read them in long runs.
  virtual void VisitRecords(uint32_t count, const std::function<void(uint32_t r, const uint8_t* image)>& visit);
  // Removes a record physically: its keys in the other indexes, the record
  // count, its BLOBs and the slot.
  virtual void PurgeRecord(uint32_t r) = 0;
  // Percent between progress reports.
  virtual int GetProgressStep() = 0;
  virtual void DoIndexProgress(int percent) = 0;
  // The table's write lock and buffer flush around rebuilding index 31.
  virtual void BeginWrite() = 0;
  virtual void EndWrite() = 0;
  virtual void FlushBuffers() = 0;
  // Recomputes whether a filter restricts the cursor for its new index.
  virtual void UpdateFilteredState() = 0;
  // A unique index being built over existing rows removes the later of two
  // equal records. Each one is announced first; false stops the build, and
  // the table keeps every row. stopAsking (false at the first call) set
  // true answers yes for the rest of the build.
  virtual bool AllowDuplicateRemoval(uint32_t record, bool& stopAsking) {
    (void)record;
    (void)stopAsking;
    return true;
  }
  // A line for the log of the index build.
  virtual void LogIndexBuild(const std::string& text) { (void)text; }
};

class TIndexManager {
 public:
  TIndexManager(TIndexPosition& position, TIndexTree& tree, TIndexNavigator& navigator, TIndexManagerHost& host);

  // Defines the secondary index and builds its keys; the key length and field
  // count of the definition are computed here. Returns its index number.
  int AddSecondaryIndex(TIndexDescriptor definition);
  // Rebuilds index 31 over every record slot and recounts the active records.
  void BuildDeletedIndex();
  void DeleteIndex(const std::string& name, bool remove = true);
  void DropIndex(int index, bool remove);
  void FreeIndexPages(uint32_t pageNumber);

  void SetIndexNumber(uint8_t index);
  void SwitchIndex(uint8_t index);
  // The empty name selects the primary index; the system indexes have no name here.
  void SetIndexName(const std::string& name);
  int GetIndexCount() const;
  // The index of that name among the primary and secondary ones (compared
  // case-insensitively, untrimmed; "" the primary index); -1 when none.
  int IndexNumberOf(const std::string& name) const;
  // Redefine an index (restructuring), or rename it and its fields; the
  // current index's definition is loaded again.
  void SetIndexDescriptor(int index, const TIndexDescriptor& definition);
  void UpdateIndexDescriptor(int index, const TIndexDescriptor& definition);
  bool IndexExists(const std::string& name) const;

  // Fills the empty index from the records, bottom-up from their sorted
  // keys (see BuildKeys), without asking or removing anything: the result
  // is every later record whose key a unique index already held from an
  // earlier one (in record order), whose key was left out. everySlot builds
  // index 31: the status key of every slot, free ones included. scanned(r)
  // follows the scan of the data file, slot by slot.
  std::vector<uint32_t> LoadSortedKeys(int index, bool everySlot, const std::function<void(uint32_t r)>& scanned);

  // How many bytes an index build's batch of keys and their sort take at a
  // time (4 MiB unless set; tests make it small to reach the later
  // batches).
  void SetKeyBatchBytes(size_t bytes) { keyBatchBytes_ = bytes; }

 private:
  // Frees the pages of index i, with i current meanwhile.
  void FreePagesOf(int index);
  void BuildKeys(int index);
  void SetToBegin();

  TIndexPosition& position_;
  TIndexTree& tree_;
  TIndexNavigator& navigator_;
  TIndexManagerHost& host_;
  size_t keyBatchBytes_ = size_t(4) << 20;
};
