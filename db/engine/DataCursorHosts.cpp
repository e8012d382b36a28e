// What the cursor's storage objects ask of it: the filter's records, the
// records of the data file for index builds, and the BLOB file. The table's
// field values and descriptors for keys are field access
// (DataCursorFields.cpp).
#include <algorithm>
#include <cstring>
#include <vector>

#include "db/base/EngineErrors.h"
#include "db/engine/DataCursor.h"
#include "db/engine/DataTable.h"
#include "db/engine/RecordFieldCodec.h"
#include "db/storage/BlobFile.h"
#include "db/storage/IndexFile.h"
#include "db/storage/IndexTree.h"
#include "db/storage/LittleEndian.h"
#include "db/storage/Record.h"

// ---- Records for the index manager -----------------------------------------------

const uint8_t* TDataCursor::GetRecord(uint32_t r) {
  TRecord* record = nullptr;
  // The index manager works under the write lock or exclusively: a read
  // cannot find another writer's change, except on the first read after
  // the lock, which has resynchronised and is simply repeated.
  for (int restarts = 0; !GetRecord(r, true, true, record); CountRestart(restarts)) {
  }
  heldRecords_.push_back(record);
  return record->GetBuffer();
}

void TDataCursor::VisitRecords(uint32_t count, const std::function<void(uint32_t, const uint8_t*)>& visit) {
  // The slots in runs of the data file's scan, as a filter's first pass
  // reads them, not one cache slot each. A run that resynchronised (only
  // the first after the lock can) starts again after the last record seen.
  struct TEverySlot final : TDataFile::TSlotScan {
    uint32_t count;
    uint32_t seen = 0;
    const std::function<void(uint32_t, const uint8_t*)>& visit;
    TEverySlot(uint32_t c, const std::function<void(uint32_t, const uint8_t*)>& v) : count(c), visit(v) {}
    uint32_t NextWanted(uint32_t after) override {
      const uint32_t n = std::max(after, seen) + 1;
      return n <= count ? n : 0;
    }
    void Visit(uint32_t r, const uint8_t* image) override {
      visit(r, image);
      seen = r;
    }
  } scan(count, visit);
  for (int restarts = 0; !dataTable_->DataFile().File().ScanRecords(this, scan); CountRestart(restarts)) {
  }
}

void TDataCursor::ReleaseRecord(uint32_t r) {
  auto it = std::find_if(heldRecords_.begin(), heldRecords_.end(),
                         [r](const TRecord* record) { return record->RecordNumber() == r; });
  if (it == heldRecords_.end()) return;
  ReleaseRecord(*it);
  heldRecords_.erase(it);
}

void TDataCursor::PurgeRecord(uint32_t r) { PurgeRecord(r, position_->CurrentIndex()); }

bool TDataCursor::AllowDuplicateRemoval(uint32_t record, bool& stopAsking) {
  bool keepGoing = true;
  DoDataLost(dlKeyViolation, "Record " + std::to_string(record), keepGoing, stopAsking);
  return keepGoing;
}

void TDataCursor::PurgeRecord(uint32_t recordNumber, uint8_t skipIndex) {
  PurgeRecord(recordNumber, std::vector<uint8_t>{skipIndex});
}

void TDataCursor::PurgeRecord(uint32_t recordNumber, const std::vector<uint8_t>& indexesWithoutKey) {
  TRecord* record = nullptr;
  for (int restarts = 0; !GetRecord(recordNumber, false, true, record); CountRestart(restarts)) {
  }
  try {
    // The record as stored, with room for the cursor's calculated columns.
    std::vector<uint8_t> image(std::max<size_t>(recordBufferSize_, record->RecordSize()));
    std::memcpy(image.data(), record->GetBuffer(), record->RecordSize());
    TIndexFile& index = IndexFile();
    std::vector<uint8_t> key(IndexFileLimits::MaxKeyLength), freedKey(IndexFileLimits::MaxKeyLength);
    for (int i = 0; i <= index.GetIndexCount(); ++i) {
      // The index being built holds no key of the record yet; an internal
      // primary index and a slot kept for reuse hold no keys at all.
      if (std::find(indexesWithoutKey.begin(), indexesWithoutKey.end(), uint8_t(i)) != indexesWithoutKey.end() ||
          (i == IndexNumber::Primary && dataTable_->IsPrimaryIndexInternal()) ||
          index.GetIndexDescriptor(i).FieldCount() == 0)
        continue;
      TCurrentIndexHold hold(*position_, uint8_t(i));
      position_->BuildKey(image.data(), key.data());
      tree_->DeleteKey(key.data());
    }
    {
      TCurrentIndexHold hold(*position_, IndexNumber::Deleted);
      position_->BuildDeletedKey(image.data(), key.data());
      std::vector<uint8_t> freed = image;
      freed[RecordSlot::Status] = RecordSlot::Free;
      position_->BuildDeletedKey(freed.data(), freedKey.data());
      tree_->ReplaceKey(key.data(), freedKey.data(), recordNumber);
    }
    index.DecRecordCount();
    if (dataTable_->HasBlobFields()) {
      // The record's BLOBs emptied and written: their blocks go back to the
      // free chain.
      EmptyRecordBlobs(image.data());
      DeleteTextIndexEntries(image.data());
      AssignBlobIDs(image.data(), true, true);
      WriteBlobs();
      PutBlobReferences(image.data(), true, true);
      FreeAllBlobs(false, false);
    } else {
      DeleteTextIndexEntries(image.data());
    }
    DeallocateRecord(record);
  } catch (...) {
    ReleaseRecord(record);
    throw;
  }
  ReleaseRecord(record);
}

void TDataCursor::FlushBuffers() { FlushBuffers(false, false, true, false, false); }

TBlobFile* TDataCursor::GetBlobFile() {
  if (!dataTable_ || IsRemote() || !dataTable_->HasBlobFields()) return nullptr;
  TBlobFile& file = dataTable_->BlobFile().File();
  return file.IsOpen() ? &file : nullptr;
}

// ---- The filter ------------------------------------------------------------------

const uint8_t* TDataCursor::CurrentRecord() {
  if (!recordObject_ || recordObject_->RecordNumber() == 0) return nullptr;
  return recordObject_->GetBuffer();
}
