// What the cursor's storage objects ask of it: the filter's records, the
// records of the data file for index builds, and the BLOB file. The table's
// field values and descriptors for keys are field access
// (DataCursorFields.cpp).
#include <algorithm>
#include <cstring>

#include "db/base/EngineErrors.h"
#include "db/engine/DataCursor.h"
#include "db/engine/DataTable.h"
#include "db/engine/RecordFieldCodec.h"
#include "db/storage/BlobFile.h"
#include "db/storage/IndexFile.h"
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

void TDataCursor::ReleaseRecord(uint32_t r) {
  auto it = std::find_if(heldRecords_.begin(), heldRecords_.end(),
                         [r](const TRecord* record) { return record->RecordNumber() == r; });
  if (it == heldRecords_.end()) return;
  ReleaseRecord(*it);
  heldRecords_.erase(it);
}

void TDataCursor::PurgeRecord(uint32_t r) {
  // Removing a record with its keys, BLOBs and slot belongs to table
  // restructuring; until it is here a later duplicate refuses the new
  // unique index rather than leaving an index that misses rows.
  RaiseCursorError(ZEFTAR_KEYVIOL, "", position_ ? position_->IndexName() : std::string());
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
