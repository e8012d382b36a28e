#pragma once
// A table cursor: one client's view of one open table, and the engine's
// whole storage interface for everything above it. The database access
// components open one per dataset, the SQL engine one per source, work and
// result table, and the maintenance operations one per table they verify,
// repair, optimise or restructure.
//
// A cursor keeps its own table name and open options, its own copy of the
// field descriptors (an SQL result table adds calculated columns after the
// stored fields), its current index, key range, filters and position, and
// the callbacks through which the engine reports progress and asks for
// passwords. The table itself (TDataTable) is shared by every cursor of its
// directory that has the same table open.
//
// The index and BLOB work is done by storage objects the cursor owns while
// it is open (TIndexPosition, TIndexNavigator, TIndexTree, TIndexManager,
// TTextIndex) and by its open-BLOB list; the cursor supplies what they ask
// of the layers above storage through their host interfaces. The position
// state therefore lives in those objects: the current index definition and
// page path in the index position, the current entry, BOF/EOF, the key
// position and the key range in the navigator.
//
// Every public operation has a local and a remote path. The remote path
// sends one request to the database server and mirrors the server cursor's
// state from the reply (DataCursorRemote.cpp); the operations that have no
// request yet refuse with ZEFTAR_REMOTECONNECT.
//
// The class is written by several files, one per capability, each with its
// own block of declarations below.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/base/RecycledBlocks.h"
#include "db/base/Languages.h"
#include "db/base/RecordsBitmap.h"
#include "db/expr/ExprServices.h"
#include "db/expr/ExpressionTree.h"
#include "db/storage/BlobBuffer.h"
#include "db/engine/DataDirectory.h"
#include "db/engine/RemoteMessage.h"
#include "db/engine/TableDefinitionChecks.h"
#include "db/engine/Filter.h"
#include "db/engine/FilterKeys.h"
#include "db/storage/DataFile.h"
#include "db/storage/DataFileFormat.h"
#include "db/storage/IndexFormat.h"
#include "db/storage/IndexManager.h"
#include "db/storage/IndexNavigator.h"
#include "db/storage/IndexPosition.h"
#include "db/storage/OpenBlobList.h"
#include "db/storage/TextIndex.h"

class TDataCursor;
class TDataSession;
class TDataTable;
class TExpressionParser;
class TExpToken;
struct TColumnSlot;
class TFilter;
class TIndexFile;
class TIndexTree;
class TPage;
class TRecord;
class TBlock;

// Why a restructure is about to lose data.
enum TDataLossCause : uint8_t {
  dlUnknown = 0,
  dlKeyViolation = 1,
  dlValidityCheckFail = 2,
  dlFieldDeletion = 3,
  dlFieldConversion = 4,
};

// The cursor's callbacks; an unassigned one is skipped.
using TCursorPasswordEvent = std::function<bool(TDataCursor& sender)>;
using TCursorSteppedProgressEvent =
    std::function<void(TDataCursor& sender, const std::string& step, uint16_t percentDone)>;
using TCursorLogEvent = std::function<void(TDataCursor& sender, const std::string& logMessage)>;
using TCursorProgressEvent = std::function<void(TDataCursor& sender, uint16_t percentDone)>;
enum class THandOverStep { MoveAside, MoveCopyIn, DeleteOld, KeepOldAsBackup };
using THandOverProbe = std::function<void(THandOverStep step)>;

using TCursorDataLostEvent = std::function<void(TDataCursor& sender, TDataLossCause cause,
                                                const std::string& contextInfo, bool& continueRestructure,
                                                bool& stopAsking)>;

// A filter of the cursor, freed by the function its creator chose (the
// filter class lives with the filter code).
using TOwnedFilter = std::unique_ptr<TFilter, void (*)(TFilter*)>;

// The sizes of the cursor's fixed buffers.
namespace CursorLimits {
// A range key: the longest key of any index.
constexpr size_t RangeKeySize = IndexFileLimits::MaxKeyLength;
// The current key of a remote cursor as the server reports it: the longest
// key of any index.
constexpr size_t RemoteKeySize = IndexFileLimits::MaxKeyLength;
// A bookmark: the current key, or a record number in record-number order.
constexpr size_t BookmarkSize = IndexFileLimits::MaxKeyLength;
// The header of a remote request or reply.
constexpr size_t MessageHeaderSize = 10;
constexpr uint16_t MaxFields = DataFileLimits::MaxFields;
// The 18-byte header of every BLOB block.
constexpr uint16_t BlobBlockHeaderSize = 18;
}  // namespace CursorLimits

using TBookmark = std::array<uint8_t, CursorLimits::BookmarkSize>;

class TDataCursor : public TDirectoryClient,
                    public TIndexPositionHost,
                    public TIndexNavigatorHost,
                    public TIndexManagerHost,
                    public TBlobBufferHost,
                    public TTextSearcher {
 public:
  // Made and freed by every statement for each table it reads and for its
  // result (RecycledBlocks.h).
  static void* operator new(size_t size) { return TRecycledBlocks<TDataCursor>::Take(size); }
  static void operator delete(void* block, size_t size) noexcept {
    TRecycledBlocks<TDataCursor>::Give(block, size);
  }
  // serverCreated: a remote cursor whose counterpart the server holds
  // already (no creation request).
  TDataCursor(TDataDirectory* directory, bool serverCreated = false);
  // Closes first.
  ~TDataCursor() override;
  TDataCursor(const TDataCursor&) = delete;
  TDataCursor& operator=(const TDataCursor&) = delete;

  // --- Lifecycle and settings (DataCursor.cpp) ---
  TDataDirectory* DataDirectory() const { return dataDirectory_; }
  // The shared table while open; null while closed.
  TDataTable* DataTable() const { return dataTable_; }
  TDataSession* Session() const;
  uint32_t RemoteHandle() const { return remoteHandle_; }
  // A cursor the server created itself (a statement's result) gets its handle from the reply.
  void SetRemoteHandle(uint32_t handle) { remoteHandle_ = handle; }
  // Takes the cursor state that follows in the session's reply (a result
  // cursor the server moved while it ran the statement).
  void TakeReplyCursorState() { ReadCursorState(); }
  const std::string& TableName() const { return tableName_; }
  bool IsOpen() const { return isOpen_; }
  bool Exclusive() const { return exclusive_; }
  bool ShareExclusive() const { return shareExclusive_; }
  bool ReadOnly() const { return readOnly_; }
  bool NoLocking() const { return noLocking_; }
  bool InMemory() const { return inMemory_; }
  bool QueryTable() const { return queryTable_; }
  bool TemporaryTable() const { return temporaryTable_; }
  bool RepairMode() const { return repairMode_; }
  bool Restructuring() const { return restructuring_; }
  bool AutoIncSuppressed() const { return autoIncSuppressed_; }
  bool RecordNumberOrder() const { return recordNumberOrder_; }

  // A trailing ".DAT" is dropped. These setters raise ZEFTAR_TABLEOPEN on an
  // open cursor and store only a changed value.
  void SetTableName(const std::string& name);
  void SetExclusive(bool value);
  void SetShareExclusive(bool value);
  void SetReadOnly(bool value);
  void SetInMemory(bool value);
  void SetTemporaryTable(bool value);
  void SetRecordNumberOrder(bool value);
  // No open check: the SQL engine turns it on and off on open cursors.
  void SetQueryTable(bool value) { queryTable_ = value; }
  // The open leaves the cursor before the first record without reading it,
  // for an owner that always moves the cursor before it reads a record (an
  // SQL statement's source table). Any move reads as usual.
  void SetOpenUnread(bool value) { openUnread_ = value; }
  // Such an open of a table without deleted records leaves its record-order
  // bitmaps (every record up to the count at the open) unwritten until they
  // are first read: a statement that finds its row by key never reads them,
  // and at millions of records writing them is most of its open. False
  // writes them at the open.
  void SetDeferOpenBitmaps(bool value) { deferOpenBitmaps_ = value; }
  // Set and cleared by table repair and restructuring around their work.
  void SetRepairMode(bool value) { repairMode_ = value; }
  void SetRestructuring(bool value) {
    restructuring_ = value;
    FieldLayoutChanged();
  }
  // New records keep the auto-increment value of their buffer; only for a
  // table with an auto-increment field.
  void SuppressAutoInc(bool value);

  // serverOpened: a remote clone whose server cursor is open already.
  void OpenCursor(bool serverOpened = false);
  // force goes to the directory's CloseTable: True everywhere except where
  // table creation closes its cursor.
  void CloseCursor(bool force = true);
  // A remote cursor whose server side is let go later, by
  // ReleaseServerCursor with its handle: its close and destruction here
  // send nothing. For a result replaced while a reply is still being read,
  // when no request may go out, yet its table must be let go at once (the
  // next result may bring a table of the same name).
  void DeferServerRelease() { serverReleaseDeferred_ = true; }
  // Closes and frees the server's cursor of that handle; failures are
  // swallowed, as by any close.
  static void ReleaseServerCursor(TDataSession& session, uint32_t handle) noexcept;
  // A new open cursor on the same table, index, range, filters and record,
  // owned by the caller.
  std::unique_ptr<TDataCursor> CloneCursor();
  // Brings the cursor up to date with the table, keeping its record.
  void Refresh();
  // Refresh for a caller that places the cursor itself next (a lookup by
  // key): another program's change is learnt as Refresh learns it, but a
  // cursor whose table did not change is not taken back to its record.
  void RefreshUnplaced();

  // --- Callbacks (DataCursor.cpp) ---
  // CloseCursor clears them all, so an owner sets its callbacks after every
  // open.
  void SetPasswordCallback(TCursorPasswordEvent callback) { onPassword_ = std::move(callback); }
  void SetSteppedProgressCallback(TCursorSteppedProgressEvent callback) {
    onSteppedProgress_ = std::move(callback);
  }
  void SetLogCallback(TCursorLogEvent callback) { onLog_ = std::move(callback); }
  void SetOptimizeProgressCallback(TCursorProgressEvent callback) { onOptimizeProgress_ = std::move(callback); }
  // The other eight have no setter in this system; they stay unset.
  bool HasCallbacks() const;
  // The password callback's "try again"; False when it is unset.
  bool DoPassword();
  void DoSteppedProgress(const std::string& step, uint16_t percentDone);
  void DoLog(const std::string& text);
  void DoUpgradeProgress(const std::string& step, uint16_t percentDone);
  void DoUpgradeLog(const std::string& text);
  void DoIndexProgress(int percentDone) override;
  void DoCopyProgress(uint16_t percentDone);
  void DoOptimizeProgress(uint16_t percentDone);
  void DoRestructureProgress(uint16_t percentDone);
  // Leaves both flags as they are when the callback is unset.
  void DoDataLost(TDataLossCause cause, const std::string& contextInfo, bool& continueRestructure,
                  bool& stopAsking);
  void DoImportProgress(uint16_t percentDone);
  void DoExportProgress(uint16_t percentDone);

  // --- Queries of the cursor (DataCursor.cpp) ---
  bool IsRemote() const override { return dataDirectory_->IsRemote(); }
  // Index 255, or the primary index while the table's primary index is the
  // internal one.
  bool IsRecordNumberOrder() const;
  // Hands every record a walk from the start with GetNextRecord would show,
  // in the same order, to visit as that walk fills the record buffer
  // (RecordBufferSize bytes), reading the data file in runs; the cursor's
  // position stays. False, with nothing or part handed over, when the
  // cursor cannot (another order than record order, remote, BLOB fields)
  // or another writer's change came between: the caller walks instead.
  bool ScanVisibleRecords(const std::function<void(const uint8_t*)>& visit);
  // The directory's name for messages.
  std::string GetDatabaseName() const override;
  std::string GetTableName() const override { return tableName_; }
  // 100 div the session's ProgressSteps; 100 when that is 0.
  int GetProgressStep() override;
  // The server's version in ten-thousandths (30600 for 3.06).
  double GetServerVersion() const;
  // Raise with the table and database names: ZEFTAR_NEEDEXCLACCESS unless
  // exclusive, ZEFTAR_OSEACCES when read-only, ZEFTAR_TABLEOPEN when open.
  void CheckExclusive() override;
  void CheckNotReadOnly() override;
  void CheckNotOpen() const;
  // One more restart of a read that found another writer's change; past
  // TStorageCursor::MaxRestarts, ZEFTAR_LOCKTIMEOUT.
  void CountRestart(int& restarts) const;
  // Raises code with the table and database names.
  [[noreturn]] void RaiseCursorError(uint16_t code, const std::string& field = {},
                                     const std::string& index = {}) const;

  // --- Data model state read by the other capabilities and by tests ---
  uint16_t FieldCount() const { return fieldCount_; }
  uint16_t RecordBufferSize() const { return recordBufferSize_; }
  uint16_t LanguageId() const { return languageId_; }
  uint16_t SortId() const { return sortId_; }
  const TCharMap& CharOrder() const { return charOrder_; }
  bool HasValidityChecks() const { return hasValidityChecks_; }
  bool HasDefaults() const { return hasDefaults_; }
  bool HasCalculatedFields() const { return hasCalculatedFields_; }
  bool HasAutoInc() const { return hasAutoInc_; }
  bool Filtered() const { return filtered_; }
  uint32_t FilteredRecordCount() const { return filteredRecordCount_; }
  uint32_t LockedRecordNumber() const { return lockedRecordNumber_; }
  bool Editing() const { return editing_; }
  uint32_t RemoteReadCount() const { return remoteReadCount_; }
  // Records a remote cursor fetches per next or prior request (at least 1).
  void SetRemoteReadCount(uint32_t count) { remoteReadCount_ = count ? count : 1; }
  TRecord* RecordObject() const { return recordObject_.get(); }
  // The record the cursor's last read or step left in its record object,
  // as that read would have copied it into a buffer (a walk that handed
  // none).
  void CopyLastRead(uint8_t* buffer) const { CopyRecordObject(buffer); }
  // The cursor's field descriptor of position n (1 to FieldCount).
  const TFieldDescriptor& Field(uint16_t n) const { return fields_.at(n - 1); }
  // Read on every row by some callers: it leaves FieldLayoutSerial as it
  // is, so a change through it must keep the field's place in the record,
  // its type, size, case and calculation (its callers set marks and
  // expression handles only).
  TFieldDescriptor& Field(uint16_t n) { return fields_.at(n - 1); }
  // The number of the cursor's field layout (its descriptors, their count,
  // the record buffer's size, calculated columns, restructuring): every
  // change of any of them gives it a number no cursor had before. What a
  // caller worked out from PlainPutField under one number holds while the
  // number stays.
  uint64_t FieldLayoutSerial() const { return fieldLayoutSerial_; }
  // The saved change counters of the data, index and BLOB files.
  uint32_t DataChangeCount() const { return dataChangeCount_; }
  uint32_t IndexChangeCount() const { return indexChangeCount_; }
  uint32_t BlobChangeCount() const { return blobChangeCount_; }
  // The storage objects of an open cursor (null while closed).
  TIndexPosition* Position() const { return position_.get(); }
  TIndexNavigator* Navigator() const { return navigator_.get(); }
  TIndexTree* Tree() const { return tree_.get(); }
  TIndexManager* IndexManager() const { return indexManager_.get(); }
  // Made at its first use: most tables have no text index to search.
  TTextIndex* TextIndex() const;
  TOpenBlobList& OpenBlobs() { return openBlobs_; }
  // Made at its first use: most cursors never parse a filter.
  TExpressionParser& Parser();

  // --- Table header values (DataCursorHeader.cpp) ---
  // From the open table, or, while closed, from the table's data header read
  // straight from its file (ReadTableHeader).
  uint32_t GetLastAutoIncValue();
  uint16_t GetBlobBlockSize();
  // The block size less the block header.
  uint16_t GetBlobBlockDataSize();
  uint16_t GetLanguageID();
  uint16_t GetSortID();
  uint16_t GetUserMajorVersion();
  uint16_t GetUserMinorVersion();
  std::string GetDescription();
  bool GetEncrypted();
  // Empty when the table is not encrypted.
  std::string GetPassword();

  // --- Field descriptors and calculated columns (DataCursor.cpp) ---
  // Copies the table's descriptors and gives each its origin.
  void LoadFieldDescriptors();
  void FreeFieldDescriptors();
  // Validates and takes descriptors for an SQL result table, a remote
  // result cursor or a clone; calculated columns get their space after the
  // stored record. Their compiled expressions are attached afterwards
  // (SetCalculatedExpression); handles in the given descriptors are ignored.
  void SetFieldDescriptors(uint16_t count, const TFieldDescriptor* descriptors);
  void SetFieldOrigins();
  // The compiled expression of calculated column n (1-based position): the
  // cursor keeps its own tree in a side table, the descriptor its handle.
  void SetCalculatedExpression(uint16_t fieldPosition, TExpressionTreePtr expression);
  const TExpToken* GetCalculatedExpression(uint16_t fieldPosition) const;
  // Fills the calculated columns of a record buffer.
  void CalculateFields(uint8_t* buffer);
  // Supplies a column's value to the expression evaluator.
  bool FieldValueCallback(uint8_t* buffer, TExpToken* column);
  // The value of field f in buffer into the column node (a BLOB read whole).
  void ReadColumnValue(const TFieldDescriptor& f, uint8_t* buffer, TExpToken* column);

  // --- Change detection (DataCursor.cpp) ---
  void SaveChangeCounts();
  // SaveChangeCounts for a cursor known to be local, its table open.
  void SaveLocalChangeCounts();
  // False for an exclusive cursor (not a clone joining one) and without
  // locking; else whether a file's change counter moved.
  bool TableChanged();
  // TableChanged for a cursor known to be local.
  bool LocalTableChanged() const;
  void RefreshIfChanged();
  // Before every read-type operation.
  void CheckForChanges();
  // After a lock, when it saw another writer's change or a saved counter
  // differs: range and filter recomputed and back to the bookmark taken
  // before the lock. True when it resynchronised.
  bool ResyncIfChanged(bool lockSawChange, const uint8_t* bookmark);

  // --- Services over the shared table (DataCursorServices.cpp) ---
  TIndexFile& IndexFile() const;
  TPage* AllocatePage();
  void DeallocatePage(TPage* page);
  bool GetRootPage(TPage*& page, bool& changed);
  // False when the table changed meanwhile: the caller restarts its walk.
  bool GetPage(uint32_t pageNumber, bool free, TPage*& page);
  bool GetDataRootPage(TPage*& page);
  void SetRootPageNumber(uint32_t page);
  void SetDataRootPageNumber(uint32_t page);
  // Null is accepted.
  void ReleasePage(TPage* page);
  std::unique_ptr<TPage> NewPageObject();
  void DisposePageObject(std::unique_ptr<TPage>& page);
  std::unique_ptr<TRecord> NewRecordObject();
  void DisposeRecordObject(std::unique_ptr<TRecord>& record);
  // False when the cursor had to resynchronise first.
  bool GetRecord(uint32_t recordNumber, bool readAhead, bool forward, TRecord*& record);
  void ReleaseRecord(TRecord* record);
  uint32_t GetNextFreeRecord();
  // Sized to RecordBufferSize.
  bool AllocateRecord(TRecord*& record);
  void DeallocateRecord(TRecord* record);
  TBlock* AllocateBlock();
  TBlock* GetBlock(uint32_t blockNumber);
  void ReleaseBlock(TBlock* block);
  uint32_t NextAutoIncValue();
  void SetLastAutoIncValue(uint32_t value);
  uint32_t NextBlobID();
  uint32_t GetPhysicalRecordCount() override;
  uint32_t GetBlockCount();
  // The data file's sort of a table with an internal primary index and no
  // secondary index; nothing otherwise.
  void SortRecords(uint16_t fieldCount, const TFieldDescriptor* const* fields, bool caseInsensitive,
                   bool removeDuplicates, void* callbackData, bool grouping, TSortCallback groupCallback,
                   bool useGroupEnd, TSortCallback groupEndCallback, bool useGroupFilter,
                   TSortCallback groupFilterCallback, int32_t maxRecords);

  // Record-buffer accessors.
  static uint32_t GetBufferRecordNumber(const uint8_t* buffer);
  static uint32_t GetRecordAutoIncValue(const uint8_t* buffer);
  static void SetRecordAutoIncValue(uint8_t* buffer, uint32_t value);
  // The BLOB id after the field's null byte and first block number; the
  // table's descriptor or the cursor's (Field is a 1-based position).
  uint32_t GetBlobID(uint16_t field, const uint8_t* buffer, bool useTableDescriptor);
  void SetBlobID(uint16_t field, uint8_t* buffer, uint32_t id, bool useTableDescriptor);

  // --- Read and write brackets, record locks, flushing (DataCursorBrackets.cpp) ---
  // Takes the table's read lock; True when the cursor had to resynchronise.
  bool BeginRead() override;
  void EndRead();
  void BeginWrite() override;
  void EndWrite() override;
  // A statement about to write many records keeps the table's write lock
  // from its first write until ReleaseWriteHold, instead of taking and
  // dropping it around each record (TDataTable::HoldWriteLock).
  void HoldWriteLock();
  void ReleaseWriteHold();
  // A statement about to lock `records` records of this cursor's table in
  // its transaction: from its first record lock the table's records are
  // locked as one (TDataTable::HoldRecordSpanFirst). False, holding
  // nothing, where it does not apply; ReleaseRecordSpanFirst ends a hold.
  bool HoldRecordSpanFirst(uint32_t records);
  void ReleaseRecordSpanFirst();
  // A statement writing many records of this cursor in its own transaction
  // (no definition changes meanwhile): while held, the record bytes each
  // index's key is built from, which a modify compares before building the
  // keys, are worked out once per index instead of at each write. Holds
  // nest; a resynchronisation works them out again.
  void HoldKeyByteRanges() { ++keyByteHolds_; }
  // For tests: false makes writes take the general way, as before these
  // short cuts: the key byte runs worked out at each write, the lock of a
  // record the transaction holds already taken and released by the calls
  // (TDataTable::MarkRecordWrittenInTransaction not used), a changed record
  // read into its cache slot before its image replaces it, an UPDATE's
  // values put through PutField, an append's keys built in a cleared area,
  // each append reading every index definition again, and a step onto a
  // held record taken inside its read view even where that view would do
  // nothing. On by default.
  // In line: a walk's every step asks it.
  static void UseWriteShortCuts(bool on) { writeShortCuts_.store(on, std::memory_order_relaxed); }
  static bool WriteShortCuts() { return writeShortCuts_.load(std::memory_order_relaxed); }
  // For tests: false makes every forward step in index order take the
  // general way (NoteStep, SkipEntries, FetchCurrentRecord, each asking the
  // order, the count and the record under the cursor again), as before the
  // step within a leaf was taken apart. On by default.
  static void UseLeafStepShortCut(bool on);
  void ReleaseKeyByteRanges() {
    if (keyByteHolds_ > 0 && --keyByteHolds_ == 0) {
      keyByteRanges_.clear();
      heldModifyPlan_ = {};
    }
  }
  // A statement about to read many times keeps the table's read lock from
  // its first read until ReleaseReadHold (TDataTable::HoldReadLock).
  void HoldReadLock();
  void ReleaseReadHold();
  // The statement read lock of SQL WITH LOCKS.
  void LockForQuery();
  void UnlockForQuery();
  // 0: the record in RecordObject.
  void LockRecord(uint32_t recordNumber);
  // 0: the current record; localOnly: no request to the server.
  void WriteUnlockRecord(uint32_t recordNumber, bool localOnly);
  void FlushBuffers(bool force, bool trim, bool dataHeader, bool indexHeader, bool blobHeader);
  void FlushOSBuffers();
  void DiscardBuffers(bool trim, bool rereadHeaders);
  bool InTransaction() const;

  // --- Storage host interfaces (DataCursorHosts.cpp) ---
  bool RecordInFilter(uint32_t record) override;
  const TRecordsBitmap* FilterBitmap() override;
  int32_t FilteredCount() override;
  void UpdateFilter() override;
  void UpdateFilterForRecord(uint32_t record, const uint8_t* buffer) override;
  void RemoveRecordFromFilter(uint32_t record) override;
  const uint8_t* CurrentRecord() override;
  const uint8_t* GetRecord(uint32_t r) override;
  void ReleaseRecord(uint32_t r) override;
  void VisitRecords(uint32_t count, const std::function<void(uint32_t, const uint8_t*)>& visit) override;
  // Removes an active record physically after a failed key build: its keys
  // in every index but skipIndex (the current one for the index manager),
  // its deleted-records key turned to a free slot's, the active count, its
  // BLOBs and text-index words, and its slot.
  void PurgeRecord(uint32_t r) override;
  // Asks the data-lost callback (key violation, the record number as
  // context); no callback means yes.
  bool AllowDuplicateRemoval(uint32_t record, bool& stopAsking) override;
  void LogIndexBuild(const std::string& text) override { DoLog(text); }
  void PurgeRecord(uint32_t recordNumber, uint8_t skipIndex);
  // The same with every index listed holding no key of the record (indexes
  // still being built).
  void PurgeRecord(uint32_t recordNumber, const std::vector<uint8_t>& indexesWithoutKey);
  // The index manager's buffer flush: data header forced, nothing else.
  void FlushBuffers() override;
  void UpdateFilteredState() override;
  TBlobFile* GetBlobFile() override;
  TStorageCursor* GetStorageCursor() override { return this; }

  // --- Record buffer and field access (DataCursorFields.cpp) ---
  // A record buffer is RecordBufferSize bytes: the table's record and the
  // calculated columns after it (RecordFieldCodec.h draws the layout).
  // Field numbers are positions, except for a local cursor while the table
  // is restructured: then they are the fields' stored numbers. A number or
  // position no field has raises ZEFTAR_OUTOFRANGE naming it.
  // With value null the field reads only its null flag / is set null.
  void GetFieldValue(const TFieldDescriptor& field, const uint8_t* buffer, bool& isNull, void* value) const;
  // A calculated column is written only with allowCalculated; every other
  // field's put recomputes the calculated columns. emptyFlag: an open BLOB
  // (negative reference) that is empty counts as null.
  void PutFieldValue(const TFieldDescriptor& field, uint8_t* buffer, const void* value, bool allowCalculated,
                     bool emptyFlag);
  // By the cursor's descriptors.
  void GetField(uint16_t fieldNumber, const uint8_t* buffer, bool& isNull, void* value);
  void PutField(uint16_t fieldNumber, uint8_t* buffer, const void* value, bool allowCalculated = false,
                bool emptyFlag = false);
  // The descriptor PutField(fieldNumber, buffer, value) writes by, when
  // that put does nothing but store the value: no calculated column to
  // work out again, the field not calculated itself and within the record
  // buffer. PutRecordFieldValue by it, with LanguageId() and SortId() and
  // no empty flag, then writes the same bytes without the put's checks,
  // for a caller that fills a row a statement. Null otherwise (PutField
  // decides).
  const TFieldDescriptor* PlainPutField(uint16_t fieldNumber) const;
  // By the table's descriptors; the storage objects read key fields here.
  void GetTableField(uint16_t fieldNumber, const uint8_t* record, bool& isNull, uint8_t* value) override;
  // Never writes a calculated column.
  void PutTableField(uint16_t fieldNumber, uint8_t* buffer, const void* value, bool emptyFlag = false);
  void ClearRecordBuffer(uint8_t* buffer) const;
  // The buffer of the cursor's own record object; null while closed.
  uint8_t* GetRecordBuffer() const;
  void GetFieldDescriptor(uint16_t fieldNumber, TFieldDescriptor& dest) const;
  // False when the table has no such field.
  bool GetTableFieldDescriptor(uint16_t fieldNumber, TFieldDescriptor& dest) override;
  // The descriptor GetTableFieldDescriptor gives, read in place where the
  // open data file holds it (a copy is 768 bytes), else copied into spare;
  // null when the table has no such field. Valid until the descriptors are
  // read or changed again.
  const TFieldDescriptor* TableFieldDescriptor(uint16_t fieldNumber, std::optional<TFieldDescriptor>& spare);
  bool GetTableKeyField(uint16_t fieldNumber, TIndexKeyField& dest) override;
  void GetFieldDescriptorByPosition(uint16_t position, TFieldDescriptor& dest) const;
  void GetFieldDescriptorByNumber(uint16_t number, TFieldDescriptor& dest) const;
  // Names compare trimmed and without regard to case.
  void FindFieldDescriptorByName(const std::string& name, TFieldDescriptor& dest) const;
  // The table's descriptor of the field a result column comes from; False
  // when the column comes from none.
  bool GetOriginFieldDescriptor(const std::string& name, TFieldDescriptor& dest);
  // Positions 1 to the table's field count; dest is cleared for any other.
  void GetTableFieldDescriptorByPosition(uint16_t position, TFieldDescriptor& dest) const;
  // The position (0 when none) and the descriptor, with its position filled.
  uint16_t FindTableFieldByNumber(uint16_t number, TFieldDescriptor& dest) const;
  uint16_t FindTableFieldByName(const std::string& name, TFieldDescriptor& dest) const;
  uint16_t GetTableFieldPosition(std::string_view name) const;
  // The table's field takes number, name, subtype, description, required
  // flag and the value texts; type, sizes and offset stay.
  void UpdateFieldDescriptor(uint16_t position, const TFieldDescriptor& descriptor);
  // 120 zero bytes for record-number order (255).
  void GetIndexDescriptor(uint8_t indexNumber, TIndexDescriptor& dest) const;
  void GetIndexFields(uint8_t indexNumber, std::array<uint16_t, IndexFileLimits::MaxKeyFields>& fields) const;
  // The table has no primary key of its own.
  bool GetInternalPrimaryIndex() const;
  void SetInternalPrimaryIndex(bool value);
  // The index header's number of secondary indexes.
  void SetIndexCount(uint8_t count);
  uint16_t GetRecordSize() const;
  uint16_t GetFieldCount() const;
  uint16_t GetBlobFieldCount() const;
  // BLOB blocks that hold that many bytes.
  uint32_t GetBlocksNeeded(uint32_t bytes);

 private:
  static inline std::atomic<bool> writeShortCuts_{true};
  // Raises ZEFTAR_OUTOFRANGE for a field that reaches past the buffer.
  void CheckFieldFits(const TFieldDescriptor& field) const;
  const TFieldDescriptor& CursorField(uint16_t fieldNumber) const;
  // The open table's files; a closed cursor raises ZEFTAR_OSEBADF.
  TDataFile& TableDataFile() const;
  TIndexFile& TableIndexFile() const;

 public:
  // --- Table definitions; creating, deleting, renaming, emptying tables (DataCursorTables.cpp) ---
  // The checks of TableDefinitionChecks.h with the cursor's names: the
  // table's collation comes with the definition; the field and index checks
  // alone use the cursor's own.
  void ValidateTableDefinition(uint16_t languageId, uint16_t sortId, bool encrypted, const std::string& password,
                               uint16_t blobBlockSize, int32_t lastAutoInc, std::span<TFieldDescriptor> fields,
                               TIndexDefinitions& indexes, uint8_t indexCount, bool allowInternalPrimary,
                               bool allowCalculated) const;
  void ValidateFieldDefinitions(bool allowCalculated, std::span<TFieldDescriptor> fields, bool assignOffsets) const;
  void ValidateIndexDefinitions(bool allowInternalPrimary, TIndexDefinitions& indexes, uint8_t indexCount,
                                std::span<const TFieldDescriptor> fields) const;
  // On a closed, exclusive, writable cursor: checks and completes the
  // definition in place, then creates the table (replacing an existing one
  // only with replaceExisting) and leaves the cursor closed. The text index
  // gets the default parameters, each replaced by the caller's: the stop
  // words when a list is given (an empty list means none), a set when it is
  // not empty.
  void CreateTable(uint16_t languageId, uint16_t sortId, uint16_t userMajorVersion, uint16_t userMinorVersion,
                   bool encrypted, const std::string& password, const std::string& description,
                   uint16_t blobBlockSize, std::span<TFieldDescriptor> fields, uint8_t indexCount,
                   TIndexDefinitions& indexes, bool allowInternalPrimary, const TLanguageStringList* stopWords,
                   const TCharSet& spaceChars, const TCharSet& includeChars, bool replaceExisting);
  // On a closed cursor; an encrypted table needs its password. A table
  // another cursor holds is refused with ZEFTAR_OSEACCES.
  void DeleteTable();
  // newName is taken in the table's directory unless it has a path of its
  // own; the files of another table are never replaced.
  void RenameTable(const std::string& newName);
  // The closed table's files become its backup files (.DBK, .IBK, .BBK),
  // replacing older backups.
  void BackupTable();
  // On an open, exclusive, writable cursor: every record, key and BLOB
  // goes; the text-index parameters stay. The cursor then stands before
  // the first record.
  void EmptyTable();
  // A copy of the index file (.IBK) to return to when a rebuild fails.
  void BackupIndexes();
  // Without success the index file is loaded back from the copy; with
  // deleteBackup the copy is removed afterwards.
  void EndIndexBackup(bool success, bool deleteBackup);
  void SetHeaderInfo(const std::string& password, const std::string& description, int32_t lastAutoInc,
                     uint16_t userMajorVersion, uint16_t userMinorVersion);
  // The open table's data header, or the closed table's read from its file,
  // asking for the password of an encrypted table as OpenCursor does. A
  // header of another version is given as its version byte alone.
  void ReadTableHeader(TDataHeader& header);

 private:
  // The open state table creation leaves the cursor in until it closes it:
  // enough to store the new table's text-index parameters.
  void AttachCreatedTable(TDataTable* table);
  // Deletes what a failed creation wrote of a table that did not exist.
  void RemovePartialTable();
  // Raises ZEFTAR_OSEBADF on a closed cursor.
  void CheckOpen() const;

 public:
  // --- Table maintenance: verifying and repairing, optimising, restructuring
  // (DataCursorVerify.cpp, DataCursorOptimize.cpp, DataCursorRestructure.cpp) ---
  // Each runs on a closed, exclusive cursor, opens the table itself and
  // leaves the cursor closed, also after a failure.
  void SetRestructureProgressCallback(TCursorProgressEvent callback) {
    onRestructureProgress_ = std::move(callback);
  }
  void SetDataLostCallback(TCursorDataLostEvent callback) { onDataLost_ = std::move(callback); }
  // Checks every record slot against the headers, the BLOB file and the
  // indexes, logging each finding, and unless verifyOnly repairs it (the
  // indexes by a rebuild from the records). True when nothing was wrong.
  // adoptBlobIds: a BLOB whose first block carries another id takes the
  // field's. The server flags go to a server only.
  bool RepairTable(bool verifyOnly, bool adoptBlobIds, bool serverProgress, bool serverLog,
                   bool forceIndexRebuild);
  // The header checks of a repair: each file's own verification, which logs
  // and, unless verifyOnly, fixes. blobsOK is true without BLOB fields.
  void VerifyHeaders(bool verifyOnly, bool& dataOK, bool& indexesOK, bool& blobsOK);
  // After a repair: verifies the table as written, logs what remains.
  bool VerifyRepairedTable(bool adoptBlobIds);
  // Every index emptied (definitions kept), pages dropped from the cache.
  void EmptyIndexes();
  // The block chain of one record's BLOB field; may drop the reference.
  bool VerifyBlob(bool verifyOnly, uint32_t& firstBlock, uint32_t blobId, uint32_t recordNumber,
                  bool adoptBlobIds);
  // Rewrites the table in the order of the index (the empty name: the
  // primary one) without deleted slots, through a copy built in the
  // session's private directory that then takes the table's name. The old
  // files become the backup files unless noBackup.
  void OptimizeTable(const std::string& indexName, bool noBackup, bool serverProgress);
  // Brings the table to a new definition: descriptors and header settings
  // changed in place when nothing else changes, otherwise a copy of the
  // records in the new structure, fields matched by their numbers and
  // values converted, which takes the table's place. A value, field or
  // record that cannot come along is put to the data-lost callback, which
  // may stop the restructure with the table left as it was. lastAutoInc -1
  // keeps the table's; no stopWords or an empty set keeps the table's.
  // Steps of handing a table over to its optimised or restructured copy.
  // The probe is called before each; an exception from it stops the
  // hand-over there, as a failure of that step would (tests interrupt it).
  void SetHandOverProbe(THandOverProbe probe) { handOverProbe_ = std::move(probe); }
  void RestructureTable(uint16_t languageId, uint16_t sortId, uint16_t userMajorVersion,
                        uint16_t userMinorVersion, bool encrypted, const std::string& password,
                        const std::string& description, uint16_t blobBlockSize, uint16_t fieldCount,
                        const TFieldDescriptor* fields, uint8_t indexCount, const TIndexDefinitions& indexes,
                        bool allowInternalPrimary, int32_t lastAutoInc, const TLanguageStringList* stopWords,
                        const TCharSet& spaceChars, const TCharSet& includeChars, bool noBackup,
                        bool serverProgress, bool serverDataLost);
  // Number, type, subtype, sizes, required flag, character case or the
  // default, minimum or maximum text differ; names and descriptions do not
  // count.
  bool FieldDefinitionChanged(const TFieldDescriptor& oldField, const TFieldDescriptor& newField) const;

 private:
  class TRepairRun;
  // Every log line of a maintenance run goes through here, cut to 255
  // characters.
  void LogLine(const std::string& text);
  // A finished copy takes the table's place: the old files become the
  // backup, or without one they are moved aside under a free name; then the
  // copy is renamed to the table's name, and only then are the moved-aside
  // files deleted. A copy that cannot be moved in puts the old files back,
  // so a failure at any step leaves the table openable. Both cursors must
  // be closed first.
  void ReplaceTableWithCopy(TDataCursor& copy, bool noBackup);
  THandOverProbe handOverProbe_;
  // The key indexes: the primary one unless it is internal, and every
  // secondary index with key fields.
  std::vector<uint8_t> KeyIndexes() const;
  // Record n from the data file, read again after a resynchronisation.
  TRecord* FetchRecord(uint32_t recordNumber);
  // The first key index in which a unique key of the record is already
  // there; -1 when none.
  int DuplicateKeyIndex(const uint8_t* record);
  // Raises ZEFTAR_KEYVIOL naming that index.
  [[noreturn]] void RaiseKeyViolationIn(uint8_t index);
  // The record's key into every key index, and its status key into index 31.
  void InsertRecordKeys(const uint8_t* record, uint32_t recordNumber);
  void InsertStatusKey(const uint8_t* record, uint32_t recordNumber);
  // The cursor's descriptors and record size taken again from the data
  // file after its header was repaired.
  void ReloadTableDefinition();
  // The directory a copy of the table is built in: "Memory" for an
  // in-memory table, else the session's private directory; released with
  // the session's CloseDataDir.
  TDataDirectory* OpenWorkDirectory();
  // Copies the source record's BLOB field (table position sourceField,
  // null or empty stays null) into this cursor's record buffer image as an
  // open BLOB of field targetField, posted by AppendCopiedRecord.
  void CopyBlobField(TDataCursor& source, uint16_t sourceField, uint8_t* sourceRecord, uint16_t targetField,
                     uint8_t* image);
  // Stores image as a new record of this (exclusive) cursor's table with
  // the auto-increment value it holds: its keys (a unique key already
  // present raises ZEFTAR_KEYVIOL before anything is written), its status
  // key, its open BLOBs and its text-index words. Without withKeys the
  // record goes in with its BLOBs and words only, its keys and status key
  // left to LoadCopiedKeys.
  void AppendCopiedRecord(uint8_t* image, bool withKeys = true);
  // After appends without keys into empty indexes: every key index and
  // index 31 filled from the sorted keys of the records. A unique key held
  // by two records raises ZEFTAR_KEYVIOL naming the index.
  void LoadCopiedKeys();
  // Restructuring by copying the records into a new table.
  struct TNewDefinition;
  void RestructureByCopy(TNewDefinition& definition);
  // Whether every unique index of the new definition is over keys the
  // table already keeps unique (an existing unique index over some of its
  // fields): rebuilding every index in place then refuses no record.
  bool KeysStayUnique(const TNewDefinition& d);
  static bool KeysCoveredBy(const TIndexDescriptor& wanted, const TIndexDescriptor& existing, bool existingPrimary);
  bool ChangeNamesAndHeaderInPlace(const TNewDefinition& d);
  void RebuildAllIndexes(const TNewDefinition& d);
  void RebuildIndexesWithBackup(const TNewDefinition& d, bool all);
  // Only secondary indexes change: the new and changed ones are built in
  // the table's own index file, the others keep their pages. A record whose
  // key a new unique index already holds is put to the data-lost callback
  // and removed after the pass. False when the callback stopped it (nothing
  // of the data file changed then).
  bool RebuildSecondaryIndexes(const TNewDefinition& d);
  void UpdateDefinitionInPlace(const TNewDefinition& definition);

 public:
  // --- BLOB access (DataCursorBlobs.cpp) ---
  // A BLOB is opened on a record buffer: its whole contents are then held
  // in one of the cursor's open buffers, and the field's first-block word
  // holds the buffer's negated handle (OpenBlobList.h) until the last
  // FreeBlob puts the first-block number back. The operations that take a
  // field number answer with an engine error code (0 on success) instead of
  // raising; the caller raises it or passes it on. useTableFields addresses
  // the field by the table's descriptors instead of the cursor's.
  // OpenMode: 1 read, 2 read-write. cloneCopy: the record buffer holds
  // copies of another cursor's open BLOBs (it matters to a remote cursor).
  uint16_t OpenBlob(uint16_t fieldNumber, uint8_t* record, uint8_t openMode, bool useTableFields,
                    bool freeWithRecord, uint32_t& size, bool cloneCopy = false);
  // Closes one opening; the last frees the buffer, whose unposted changes
  // are dropped. serverFlag goes to a server only.
  uint16_t FreeBlob(uint16_t fieldNumber, uint8_t* record, bool useTableFields, bool serverFlag = false);
  // The bytes that exist are delivered also when the range passes the end
  // (ZEFTAR_ENDOFBLOB).
  uint16_t GetBlob(uint16_t fieldNumber, uint8_t* record, uint32_t offset, void* dest, uint32_t length,
                   uint32_t& bytesRead, bool useTableFields = false);
  // Grows the BLOB (zero-filled) when the range passes its end.
  uint16_t PutBlob(uint16_t fieldNumber, uint8_t* record, uint32_t offset, const void* source, uint32_t length,
                   bool useTableFields = false);
  uint16_t TruncateBlob(uint16_t fieldNumber, uint8_t* record, uint32_t newSize, bool useTableFields = false);
  uint16_t GetBlobSize(uint16_t fieldNumber, uint8_t* record, uint32_t& size, bool useTableFields = false);
  bool IsOpenBlob(const TBlobBuffer* blob) const { return openBlobs_.Contains(blob); }
  // Before a record is deleted: every BLOB of the record opened (freed with
  // the record) and emptied, so that posting frees its blocks.
  void EmptyRecordBlobs(uint8_t* record);
  // Each open BLOB the record refers to gets its first-block number back
  // into its field. forDeletedRecord: the record is being deleted, and its
  // emptied BLOBs leave empty fields behind.
  void PutBlobReferences(uint8_t* record, bool useTableFields, bool forDeletedRecord = false);
  // Each modified open BLOB the record refers to gets a new BLOB id, in the
  // buffer and in its field. forDeletedRecord: ids are kept, the blocks go.
  void AssignBlobIDs(uint8_t* record, bool useTableFields, bool forDeletedRecord = false);
  // Stores every modified open BLOB; True when one was modified. They must
  // all belong to one record (ZEFTAR_MEMOCORRUPT otherwise, nothing written).
  bool WriteBlobs();
  // Raises the table-full error when the BLOB file could not take every
  // modified open BLOB in new blocks; a write asks before its first change.
  void CheckRoomForBlobs();
  // Frees the open BLOBs the cursor fields of a record buffer refer to.
  void FreeRecordBlobs(uint8_t* record);
  // All, or only those opened to be freed with their record.
  void FreeAllBlobs(bool all, bool noRequest);

  // --- Record editing (DataCursorEditing.cpp) ---
  // Each write keeps the whole table consistent in one pass under the
  // table's write lock: the record, every index (the deleted-records index
  // 31 and the text index 32 included), the BLOB blocks, the auto-increment
  // counter, the active record count and the headers. Validity and key
  // checks all run before the first change. reposition: the cursor follows
  // the written record (bulk copies and result tables go without).
  // A zeroed buffer with the fields' default values.
  void InitRecord(uint8_t* buffer);
  // Required fields, minimums and maximums: ZEFTAR_REQDERR,
  // ZEFTAR_MINVALERR, ZEFTAR_MAXVALERR naming the first failing field.
  void CheckValidity(const uint8_t* buffer);
  // True when value (the field's value bytes) lies within the bound text.
  bool CheckFieldBound(const std::string& bound, bool isMaximum, const TFieldDescriptor& field,
                       const uint8_t* value);
  // A copy of the current record whose BLOBs are copies of their own, ready
  // to be appended; ZEFTAR_NOCURRREC (buffer untouched) without one.
  uint16_t CloneCurRecord(uint8_t* buffer);
  // The buffer takes the new record's auto-increment value (unless
  // suppressed, when the buffer's value is kept and checked).
  void AppendRecord(uint8_t* buffer, bool reposition = true);
  // A statement's private result table takes its rows here: what
  // AppendRecord(buffer, false) does, leaner where the table has no keys
  // but the deleted-records index and no BLOBs (AppendRecord otherwise).
  void AppendResultRecord(uint8_t* buffer);
  bool ResultAppendIsLean() const;
  // The deleted-records keys a run left to wait (TResultAppendRun) go into
  // their index now. Every call that changes, deletes, sorts or indexes the
  // result's rows, clones the cursor or keeps the table makes this first;
  // a caller that keeps the table alive by other means calls it itself.
  void SettleResultKeys() {
    if (resultKeysWait_) LoadWaitingResultKeys();
  }
  // An append into slot n, past every slot the table has (slots of them),
  // while this table object holds the write lock or a transaction's write
  // mutex: no other program can see that slot, or lock it, before the
  // write ends, and the append's record lock would be taken and given back
  // unseen. Such an append takes none.
  bool AppendSlotUnseen(uint32_t n, uint32_t slots) const;
  // AppendRecord's work inside its write bracket, which the caller closes.
  void AppendInWrite(uint8_t* buffer, bool reposition);
  // The serial of the field descriptors the index position's key fields
  // come from, for its definitions to outlive an append (TIndexSwitchScope);
  // 0 where they come from elsewhere (restructuring, a remote table).
  uint64_t KeyFieldSerial() const;
  // Many rows of one run appended to a statement's private result table:
  // each row is what AppendResultRecord makes of it, with the table's
  // checks, the write bracket, the deleted-records index made current and
  // the header bookkeeping done once for the run instead of once a row.
  // Nothing else may use the cursor while the run lasts; rows appended
  // before a failure stay, as they do one by one.
  //
  // A run that starts on an empty temporary result table (a file in the
  // session's private folder that no other program opens, removed with its
  // statement) holds back the rows' deleted-records keys and loads them in
  // one pass bottom-up when it ends: the index's pages come out full where
  // keys inserted one by one in ascending order leave them half full, so
  // such a file differs in its index pages; it is whole either way.
  //
  // Where the cursor alone uses the table, outside a transaction, the keys
  // wait past the run's end instead, until a call needs the index
  // (SettleResultKeys): the caller's walk, counts and bookmarks in record
  // order read no index, and a table emptied for the next run or removed
  // with its statement never needs them. Loaded, they give the pages the
  // load at the run's end gives.
  class TResultAppendRun {
   public:
    explicit TResultAppendRun(TDataCursor& cursor);
    ~TResultAppendRun();
    TResultAppendRun(const TResultAppendRun&) = delete;
    TResultAppendRun& operator=(const TResultAppendRun&) = delete;
    void Append(uint8_t* buffer);
    // Ends the run with its failures passed on (the destructor ends a run
    // cut short and passes none on).
    void Finish();
    // The keys held back at most; past them the keys are loaded and the
    // rest of the run inserts its keys one by one.
    static uint32_t HeldKeyLimit;
    // Whether held keys may wait past the run's end (above); tests compare
    // the files both ways.
    static bool KeysWaitForUse;

   private:
    void Close() noexcept;
    void MarkHeaders();
    void LoadHeldKeys();
    // The held keys given to the cursor to wait (above) where they may;
    // else loaded now.
    void LeaveHeldKeys();
    TDataCursor& cursor_;
    bool lean_ = false;
    bool open_ = false;
    bool appended_ = false;
    // The slots go to the file past the record cache.
    bool direct_ = false;
    // They will from the run's second row on (the first goes to the cache).
    bool directWanted_ = false;
    // The deleted-records keys are held back (see above).
    bool holdKeys_ = false;
    uint8_t savedIndex_ = 0;
    // Per held row the auto-increment value its key is built from, then its
    // record number (HeldKey): the first few here (a point SELECT's run
    // allocates nothing), all of them in heldKeys_ once there are more.
    static constexpr size_t kHeldWords = 2;
    static constexpr size_t kFewHeld = 16;
    std::array<uint32_t, kFewHeld * kHeldWords> fewHeld_{};
    size_t heldCount_ = 0;
    std::vector<uint32_t> heldKeys_;
    // A direct run's deleted-records key: its bytes past the key stay zero.
    std::array<uint8_t, IndexFileLimits::MaxKeyLength> deletedKey_{};
    // A direct run's last row, which becomes the cursor's current record
    // when the run ends, as it would after each append: its image is the
    // data file's last appended one until the appends are written out.
    uint32_t lastRecord_ = 0;
    // From the appends, or with appendsDone from the file when they wrote
    // it out.
    void LoadLastImage(bool appendsDone);
  };
  // buffer: the new image of the current record.
  void ModifyRecord(uint8_t* buffer, bool unlock = true, bool reposition = true);
  // ModifyRecord(buffer, true, false) for a statement changing many records
  // under HoldKeyByteRanges, where it changes no key bytes and its
  // transaction holds the table's write lock: the same record lock byte
  // taken (where the transaction does not hold it already), the same
  // record, marks, counters and headers, without the checks and steps that
  // would find nothing to do (index switches, BLOBs, words). False, with
  // nothing written, where any of that does not hold: the caller then takes
  // ModifyRecord. No mark is set then either, but where taking the lock
  // byte saw another program's change: the byte stays held, as
  // ModifyRecord's own lock would leave it. countersChecked: the caller
  // found the table's change counters where the cursor saw them since its
  // last read of the record, and ran nothing since that reads or writes the
  // table; they are then not compared again.
  bool ModifyHeldRecord(uint8_t* buffer, bool countersChecked = false);
  // Ends an edit: the record lock released (pessimistic) or the conflict
  // flag cleared (optimistic).
  void CancelRecord();
  // buffer: the image the caller read, compared with the record as it is.
  void DeleteRecord(const uint8_t* buffer, bool reposition = true);
  // DeleteRecord(image, false) for a statement deleting many records, where
  // the image is the copy the cursor's last read gave the caller, unchanged,
  // and the cursor's transaction holds the table's write lock: the same
  // record lock byte, keys, record, marks, counters and headers, without
  // the write bracket's look for other writers' changes and the comparison
  // of the image, which the unchanged change counters make needless. False,
  // with nothing done, where any of that does not hold or the counters
  // moved: the caller then takes DeleteRecord. countersChecked: as for
  // ModifyHeldRecord, the counters are not compared again.
  bool DeleteHeldRecord(bool countersChecked = false);

  // --- Text indexing (DataCursorTextIndex.cpp) ---
  // The table's text-index parameters, loaded on first use (the stored ones
  // in index 32's data pages, else the defaults).
  const TLanguageStringList& GetStopWords();
  TCharSet GetSpaceChars();
  TCharSet GetIncludeChars();
  // New parameters for a table being created or restructured; stored when
  // the cursor closes. A null list means no stop words.
  void SetTextIndexParams(const TLanguageStringList* stopWords, const TCharSet& spaceChars,
                          const TCharSet& includeChars);
  // Once per cursor. Damaged stored parameters raise ZEFTAR_INDEXCORRUPT,
  // with the cursor's index as it was.
  void LoadTextIndexParams();
  void ReadStoredTextIndexParams();
  // Writes the parameters into index 32's data pages when they were set.
  void StoreTextIndexParams();
  bool TextIndexParamsLoaded() const { return textIndexParamsLoaded_; }
  bool TextIndexParamsChanged() const { return textIndexParamsChanged_; }
  // The distinct words of a text by the table's parameters, with their
  // counts; allowWildcard keeps '*' in words (search texts).
  void ExtractWords(const char* text, int length, bool allowWildcard, TLanguageStringList& words);
  bool IsTextIndexField(uint16_t fieldNumber);
  // TEXTSEARCH and TEXTOCCURS over a column text, by the table's word rules;
  // any column's text, indexed or not. A closed cursor finds nothing.
  bool TextSearch(const char* searchText, int searchLength, const char* columnText, int columnLength) override;
  int32_t TextOccurs(const char* searchText, int searchLength, const char* columnText, int columnLength) override;
  // The keys of one field's words (stop words skipped), through index 32.
  void AddTextIndexWords(uint16_t fieldNumber, const char* text, int length, uint32_t recordNumber,
                         uint32_t autoIncValue);
  bool UpdateTextIndexWords(uint16_t fieldNumber, const char* newText, int newLength, const char* oldText,
                            int oldLength, uint32_t recordNumber, uint32_t oldAutoInc, uint32_t newAutoInc);
  void DeleteTextIndexWords(uint16_t fieldNumber, const char* text, int length, uint32_t autoIncValue);
  bool VerifyTextIndexWords(uint16_t fieldNumber, const char* text, int length, uint32_t recordNumber,
                            uint32_t autoIncValue);
  // The keys of every text-indexed field of a record: after an append, a
  // modify (True when a key changed) and before a delete; memo fields take
  // the contents of the cursor's modified open BLOBs of that field.
  void AddTextIndexEntries(const uint8_t* record);
  bool UpdateTextIndexEntries(const uint8_t* newRecord, const uint8_t* oldRecord);
  void DeleteTextIndexEntries(const uint8_t* record);
  // Index rebuilds and checks (repair, restructure): memo fields are read
  // from the BLOB file. Verify answers False at the first missing key.
  void BuildTextIndexEntries(uint8_t* record);
  bool VerifyTextIndexEntries(uint8_t* record);

  // --- Filters (DataCursorFilters.cpp, DataCursorFilterIndexes.cpp, Filter.cpp) ---
  // At most this many filters per cursor.
  static constexpr size_t MaxFilters = 64;
  // Adds an inactive filter and returns its handle, valid until the filter
  // is dropped or the cursor closes. From expressionText (parsed, bound to
  // the table's fields and optimised here; null for none), else from
  // expressionTree as it is (the filter frees it when ownsTree), else a
  // callback filter. afterOthers: evaluated after the others, over what they
  // let through; estimateCounts and costBased steer the index choice;
  // caseInsensitive and noPartialCompare go to the expression optimiser.
  TFilter* AddFilter(void* callbackData, const char* expressionText, TExpToken* expressionTree, bool ownsTree,
                     TFilterCallbackCode callbackCode, bool afterOthers, bool estimateCounts, bool costBased,
                     bool caseInsensitive, bool noPartialCompare);
  // A null filter stands for every filter. An unknown one raises
  // ZEFTAR_NOSUCHFILTER.
  void DropFilter(TFilter* filter);
  void ActivateFilter(TFilter* filter);
  void DeactivateFilter(TFilter* filter);
  // Gives an active filter a new expression (handed over) and rebuilds it.
  void ReplaceFilterExpression(TFilter* filter, TExpToken* tree);
  void ActivateAllFilters();
  void DeactivateAllFilters();
  void FreeAllFilters();
  // A clone's filters: copies of this cursor's, active where they are here.
  void CopyFiltersTo(TDataCursor& target) const;
  size_t FilterCount() const { return filters_.size(); }
  // In evaluation order.
  TFilter* FilterAt(size_t i) const { return filters_.at(i).get(); }
  // The filter bitmaps taken as an earlier build left them so far, not
  // built again (tests: a run over unchanged records builds none).
  static std::atomic<uint64_t> FilterBitmapsTaken;
  // The state of the table's records a build over them reads now (a filter's
  // bitmap, a join's lookup): what is built over the same state still
  // stands for the records. False where the state does not tell the records
  // (a remote or unlocked table, BLOBs whose blocks change apart from the
  // record, calculated columns that may read the clock).
  bool FilterBuildStateNow(TFilterBuildState& state) const;
  // The records the cursor may visit (local sessions).
  const TRecordsBitmap* ResultBitmap() const {
    SettleOpenBitmaps();
    return resultBitmap_.get();
  }
  void BuildFilterBitmaps();
  void BuildFilterBitmap(TFilter* filter);
  void BuildRangeBitmap(bool& restart);
  void BuildActiveBitmap(bool& restart);
  void CountFilteredRecords();
  // Clears the record's bit in bitmap when it fails the expression or the
  // callback.
  void EvaluateFilterForRecord(const uint8_t* buffer, uint32_t recordNumber, const TExpToken* expression,
                               TFilterCallbackCode callbackCode, void* callbackData, TRecordsBitmap& bitmap);
  void ScanFilterRecords(TRecordsBitmap& bitmap, const TExpToken* expression, bool& restart,
                         TFilterCallbackCode callbackCode, void* callbackData, uint8_t parentCode);
  // A filter's column is the cursor's field of that number, except a column
  // a query bound to a source table (SourceTable set): that one is the
  // table's field of that number, whatever columns the cursor shows (a live
  // result of chosen columns filtered by its WHERE clause).
  bool FilterFieldValueCallback(uint8_t* buffer, TExpToken* column);
  // The table's field for a column bound by a query; null when there is
  // none, or when the cursor's own fields are the table's anyway.
  const TFieldDescriptor* QueryColumnTableField(const TExpToken& column) const;
  // Where a filter's column lies in a record buffer, for a compiled
  // condition; false for a column the field supplier must read (BLOBs, a
  // type other than the field's, a field that does not fit the buffer).
  bool FilterColumnSlot(const TExpToken& column, TColumnSlot& slot) const;
  // Filter texts.
  TExpToken* ParseFilterExpression(std::string_view text);
  void ResolveFilterExpression(TExpToken* tree);
  bool ResolveFilterColumn(TExpToken* token);
  void NormalizeFilterComparisons(TExpToken* node);
  // Optimisation with indexes and key ranges.
  uint8_t OptimizeFilterNode(TExpToken* node, bool estimateCounts, bool costTest);
  void OrderFilterTerms(TExpToken* node);
  // Makes the first index whose first key field is fieldNumber current.
  bool FindIndexForField(uint16_t fieldNumber, bool caseInsensitive, bool anyCase);
  int32_t CountKeysForCondition(uint8_t code, const TExpToken* column, uint32_t partialLength,
                                const TExpToken* constant);
  int32_t CountKeysInRange(const uint8_t* low, const uint8_t* high, bool& restart);
  void BuildKeyRangeBitmap(const uint8_t* low, const uint8_t* high, bool& restart, TRecordsBitmap& bitmap);
  void SetConditionKeys(uint8_t code, uint8_t fieldType, uint8_t* high, uint8_t* low, bool descending,
                        int partialLength, int imageSize);
  void SetLowestKey(uint8_t* key);
  void SetHighestKey(uint8_t* key);
  void PadKeyLow(uint8_t* key, int givenLength);
  void PadKeyHigh(uint8_t* key, int givenLength);
  void IncrementKey(uint8_t* key, int length);
  void DecrementKey(uint8_t* key, int length);
  uint8_t GetKeyFieldType(int offset);
  uint8_t GetCharOrderPosition(uint8_t c);
  bool IsLowestChar(uint8_t c);
  bool IsHighestChar(uint8_t c);
  uint8_t PriorCharInOrder(uint8_t c);
  uint8_t NextCharInOrder(uint8_t c);

 private:
  friend class TFilter;
  // A condition node as an index answers it: the column, the constants and
  // the partial length; the index is made current.
  struct TCondition {
    const TExpToken* Column = nullptr;
    std::vector<const TExpToken*> Constants;
    uint32_t PartialLength = 0;
    bool TextSearch = false;
    // The key code of each constant: 1 IS NULL, 2 IS NOT NULL, else the node's.
    uint8_t Code = 0;
  };
  // Makes the current index current again when it goes.
  class TIndexRestore {
   public:
    explicit TIndexRestore(TDataCursor& cursor);
    ~TIndexRestore();
    TIndexRestore(const TIndexRestore&) = delete;
    TIndexRestore& operator=(const TIndexRestore&) = delete;

   private:
    TIndexPosition& position_;
    uint8_t saved_;
  };
  TFilterKeys FilterKeys();
  bool PrepareCondition(const TExpToken* node, TCondition& condition);
  // The leaf rule of the optimiser: level, estimated count and key bytes.
  uint8_t RateCondition(TExpToken* node, const TCondition& condition, bool estimateCounts, bool costTest);
  // Cost of a term for reordering: the cheaper of two.
  static bool CheaperTerm(const TExpToken* a, const TExpToken* b);
  void FindCheapestTerm(TExpToken** slot, int depth, TExpToken**& cheapest, int& cheapestDepth);
  bool EvaluateConstantCondition(const TExpToken* node);
  bool RangeInUse() const;
  uint32_t ActiveRecordCount() const;
  uint32_t TableRecordSize() const;
  // Every filter's bitmap takes its candidates: range and active records,
  // and, after others, what the active filters before it let through.
  void PrepareFilterCandidates(size_t index);
  // The cursor's own bitmaps and those of every active filter, or of only
  // one, again while a walk reports another writer's change.
  void BuildFilterBitmapsOf(TFilter* only);
  // Before the filters are all dropped: the bitmaps still standing for
  // their trees over the records as they are, kept for the same filters
  // put back.
  void KeepFilterBitmaps();
  // Gives filter, its candidates in its bitmap, a kept bitmap built from
  // the same tree and candidates over the same state; false where none.
  bool TakeKeptFilterBitmap(TFilter& filter, const TFilterBuildState& state);
  // Rebuilds the active filters from that position on that are evaluated
  // after the others, once a filter before them stops restricting.
  void RebuildFiltersAfter(size_t index);
  // Raises for a remote cursor (not yet) and for a closed one.
  void CheckFilterable() const;
  // The index position of the filter in the list; raises ZEFTAR_NOSUCHFILTER.
  size_t FilterIndexOf(const TFilter* filter) const;

 public:
  // --- Navigation and indexes (DataCursorNavigation.cpp, DataCursorIndexes.cpp) ---
  // Position: BOF and EOF are cracks before the first and after the last
  // visible record, the position resting on that record; both set: no
  // current record. The operations callers start run in the read view
  // (CursorReadView.h); running off an end is a result code, never raised.
  bool AtBOF() const;
  bool AtEOF() const;
  // Index order: the rank of the current key among all keys of the index;
  // record-number order: the rank of the current record among the visible ones.
  uint32_t GetKeyPosition() const;
  // The physical record under the cursor; 0 for none.
  uint32_t GetCurrentRecordNumber() const;
  // The records the cursor sees: the filtered count, the keys in the range,
  // or the table's active records.
  uint32_t GetRecordCount() const;
  // 1-based within the range (record-number order: the key position).
  uint32_t GetRecordPosition() const;
  // The length of a bookmark and of a key of the current index; 4 in
  // record-number order.
  uint16_t GetKeyLength() const;
  void SetToBegin();
  void SetToEnd();
  // True when the cursor then stands on the n-th record.
  bool SetToRecNo(uint32_t n);
  // ZEFTAR_NONE with the record copied into buffer (when given), or
  // ZEFTAR_EOF / ZEFTAR_BOF with the buffer zeroed. countersCurrent: the
  // caller vouches that the cursor's last act on the table was a write of
  // its own that saved the table's change counters (ModifyHeldRecord or
  // DeleteHeldRecord returning true, or SaveChangeCounts after a commit),
  // with nothing run since that could write the table: the step then
  // leaves out its comparison of the counters (a statement changing many
  // records steps so once a record).
  uint16_t GetNextRecord(uint8_t* buffer, bool countersCurrent = false);
  // GetNextRecord for a walk a statement makes with a cursor of its own,
  // one step after another (an UPDATE's or a DELETE's). ownStep: the
  // walk's step before was also made here, and since then nothing ran but
  // the statement's own reads and writes of the records it stepped onto
  // (no caller's callback, which may move, reorder or close the cursor or
  // change the session's settings); false at the walk's first step. What
  // the step asks of the cursor and its session that only such code could
  // change (where it lives, whether it takes locks, its order, its fields,
  // the session's change detection) is then asked at the walk's first such
  // step and not again. The same record, position, locks and reads as
  // GetNextRecord.
  uint16_t GetNextOwnRecord(uint8_t* buffer, bool ownStep, bool countersCurrent = false);
  uint16_t GetPriorRecord(uint8_t* buffer);
  // Up to count next records into consecutive buffers; count becomes the
  // number read.
  uint16_t ReadRecordBlock(uint32_t& count, uint8_t* buffer);
  // Steps on as GetNextRecord would, up to max times, under one read
  // bracket (the table's read lock taken once for all of them), and hands
  // each record stepped onto to visit(step, buffer): step its place among
  // the steps (0 for the first), buffer the record as GetNextRecord fills it
  // (RecordBufferSize bytes), or null where the index names a slot that
  // holds no record. The records come in the order they lie in the data
  // file, read there in runs, not in the order stepped; each comes once.
  // Answers the steps taken: fewer than max at the end. The cursor then
  // stands on the last record stepped onto, as after that many
  // GetNextRecord. (DataCursorRecordBatch.cpp)
  uint32_t VisitNextRecords(uint32_t max, const std::function<void(uint32_t step, const uint8_t* buffer)>& visit);
  // A test of a record for GetNextMatchingRecord: it looks at a record
  // buffer's bytes (the stored record, RecordBufferSize bytes) and nothing
  // else, and answers whether the caller wants the record.
  struct TRecordTest {
    bool (*Call)(const void* context, const uint8_t* record) = nullptr;
    const void* Context = nullptr;
    bool operator()(const uint8_t* record) const { return Call(Context, record); }
  };
  enum class TMatchResult : uint8_t {
    Found,  // the record is in buffer, the cursor on it, as GetNextRecord leaves them
    Limit,  // limit records passed over; the cursor rests on the last of them (buffer untouched)
    End     // ZEFTAR_EOF: the buffer zeroed, the cursor past the last record
  };
  // GetNextRecord again and again until a record passes test, at most limit
  // records passed over (added to passedOver). The same records in the
  // same order as those calls, and the same reads; one operation, so that
  // another program's change is seen where GetNextRecord sees it: at the
  // start, and at a read from the files. A record turned down is looked at
  // where the cache or the last read holds it, without a copy, when the
  // record buffer is the stored record (no calculated columns); buffer is
  // required.
  TMatchResult GetNextMatchingRecord(uint8_t* buffer, const TRecordTest& test, uint32_t limit,
                                     uint32_t& passedOver);
  // ZEFTAR_NOCURRREC, ZEFTAR_BOF or ZEFTAR_EOF with the buffer zeroed, or the
  // current record. With lock, the record must still equal buffer (the
  // pessimistic protocol locks it first): ZEFTAR_KEYORRECDELETED otherwise.
  uint16_t GetCurRecord(uint8_t* buffer, bool lock = false);
  // GetKeyLength bytes: the current key (zeros for none), or the record number.
  void GetBookmark(uint8_t* bookmark) const;
  // On the bookmark's record, or the nearest following visible one. keepState
  // keeps BOF and EOF; noCheck skips CheckForChanges (a resynchronisation's
  // own return). True with keepState, else whether it found the record.
  bool SetToBookmark(const uint8_t* bookmark, bool keepState, bool noCheck);
  int CompareBookmarks(const uint8_t* a, const uint8_t* b) const;
  // On the record another cursor of the table is on: ZEFTAR_RECNOTFOUND when
  // this cursor's range or filter hides it.
  uint16_t SetToCursor(TDataCursor& other);
  void ClearPosition();
  void GotoFirstEntry();
  void GotoLastEntry();
  // By n visible records; false when an end was passed.
  bool SkipEntries(int32_t n);
  void GotoKeyPosition(int32_t n);
  // Record-number order: that record (clamped to the file's slots), or the
  // nearest visible one.
  void GotoPhysicalRecord(int32_t recordNumber);
  void ResyncBitmapPosition();
  // Finds the current record again after an index, range or filter change,
  // or another writer's change, and reads it.
  void ResyncPosition();
  // Reads the record under the cursor into RecordObject (cleared when there
  // is none) and computes its calculated fields; forward tells the data
  // file's read-ahead the direction of travel.
  // The record number read (0: none, the record object cleared).
  uint32_t FetchCurrentRecord(bool forward = true);
  // FetchCurrentRecord for a local cursor with a record object, its order
  // asked by the caller; known: the record under the cursor where the
  // caller has just stepped onto it without reading a page (0: asked here).
  uint32_t FetchLocalRecord(bool forward, bool recordOrder, uint32_t known);
  // The record under the cursor where the data file's cache or last read
  // holds it, found or read as FetchCurrentRecord would (the same restarts
  // after another writer's change); FetchCurrentRecord's record object
  // (fetched set) where the record buffer is not the stored record or no
  // record is there.
  // inPlace: PeeksInPlace, asked once per operation.
  const uint8_t* PeekCurrentRecord(bool forward, bool inPlace, bool recordOrder, bool& fetched);
  // The record buffer is the stored record: a record can be looked at where
  // the data file holds it.
  bool PeeksInPlace() const;
  // Record-number order, on a record with a visible one after it: the
  // forward step of GetNextRecord onto it, without its checks; false (and
  // nothing changed) otherwise.
  bool StepOnInRecordOrder();
  // GetNextRecord's step onto the next visible record in record order with
  // the record taken where the data file's cache or last read holds it
  // (read where neither does); false, with nothing done, for any other step.
  bool StepOntoHeldRecord(uint8_t* buffer, bool recordOrder);
  // StepOntoHeldRecord's record taken, once StepOnInRecordOrder has stepped.
  void TakeRecordSteppedOnto(uint8_t* buffer);
  // The same step and take outside a read view, no read lock held at the
  // call: a read the take makes after all ends as the view would end it,
  // on a throw as well. False, with nothing done, for any other step.
  bool StepOntoHeldRecordOutsideView(uint8_t* buffer);
  // Index order, on an entry with an acceptable one after it on the same
  // leaf: NoteStep and SkipEntries (1) as they end for that step, each
  // count and record number asked once; record: the record stepped onto.
  // False, with nothing changed, for any other step.
  bool StepOnInIndexOrder(uint32_t& record);
  uint32_t GetReadAheadCount(uint32_t max, bool forward) override;
  uint32_t GetReadAheadSpan(uint32_t max, bool forward) override;
  bool MayVisit(uint32_t recordNumber) override;
  const TRecordsBitmap* VisitedRecords() override;
  uint32_t UpcomingRecords(uint32_t max, bool forward, uint32_t* records) override;
  // A step of a walk (next, prior, a block): the walk goes on when the
  // cursor still stands where the last step left it, in the same direction.
  // recordOrder: IsRecordNumberOrder, asked once by the step.
  void NoteStep(bool forward, bool recordOrder);
  // record: the record the step read (FetchCurrentRecord's answer).
  void EndStep(uint32_t record);
  // The cursor's moves visit only the set bits of its result bitmap.
  bool ReadsFollowBitmap() const;
  // Whether a move's read now visits only the result bitmap's records (the
  // cursor is filtered, or in record-number order, and not building it).
  bool ReadsByBitmapNow() const;
  uint32_t VisitSpan(uint32_t from, uint32_t visits, uint32_t maxSlots, bool forward) override;
  uint32_t GetBitmapReadAheadCount(uint32_t max, bool forward) const;

  bool SearchKey(const uint8_t* key, bool nearest, bool keepState);
  const uint8_t* GetCurrentEntry() const;
  bool NextIndexEntry();
  bool PriorIndexEntry();
  bool NextIndexEntryInRange();
  bool PriorIndexEntryInRange();
  bool NextFilteredEntry();
  bool PriorFilteredEntry();
  bool NextFilteredEntryInRange();
  bool PriorFilteredEntryInRange();
  // fieldCount leading key fields and partialLength characters of the next
  // must match; the record goes into recordBuffer when given.
  bool Find(bool keyGiven, const uint8_t* source, int32_t fieldCount, bool nearest, uint8_t partialLength,
            uint8_t* recordBuffer = nullptr);
  // A null source leaves that end open.
  void SetRange(bool keyGiven, const uint8_t* startSource, int32_t startFieldCount, const uint8_t* endSource,
                int32_t endFieldCount);
  void ResetRange();
  // Narrows the key range to the keys a condition on the first field of the
  // current index selects (=, <, <=, >, >= or BETWEEN with constants, not
  // on text), keeping what a range set before lets through, and repositions.
  // False for any other condition, with the cursor as it was.
  bool NarrowRangeToCondition(const TExpToken* condition);
  void SetRangeStartKey(const uint8_t* key);
  void SetRangeEndKey(const uint8_t* key);
  void ActivateRange();
  void ClearRange();
  bool RangeActive() const;
  const uint8_t* RangeStartKey() const;
  const uint8_t* RangeEndKey() const;
  uint32_t RangeFirstPosition() const;
  uint32_t RangeLastPosition() const;
  void CalcRangeBounds();
  void UpdateRangeAndFilter();
  void UpdateAfterRecordChange(uint32_t record, const uint8_t* buffer);
  void UpdateAfterRecordDelete(uint32_t record);
  void PadKeyLow(uint8_t* key, int length) const;
  void PadKeyHigh(uint8_t* key, int length) const;

  void BuildKey(const uint8_t* record, uint8_t* key);
  void BuildDeletedKey(const uint8_t* record, uint8_t* key) const;
  int CompareKeys(const uint8_t* a, const uint8_t* b, int length) const;
  void InsertKey(const uint8_t* key, uint32_t record);
  // ZEFTAR_INDEXCORRUPT when the key is missing.
  void DeleteKey(const uint8_t* key);
  void ReplaceKey(const uint8_t* oldKey, const uint8_t* newKey, uint32_t record);
  bool IsDuplicateKey(const uint8_t* key);
  bool KeyExists(const uint8_t* key);
  bool KeyExistsForRecord(const uint8_t* key, uint32_t record);
  [[noreturn]] void RaiseKeyViolation() const;

  const std::string& GetIndexName() const;
  uint8_t GetIndexNumber() const;
  // 0 primary, 1-30 secondary, 31 deleted records, 32 text, 255 record-number
  // order; only record-number order marks the cursor filtered here.
  void SetIndexNumber(uint8_t indexNumber);
  // Makes that index the cursor's order with range, filter and position
  // brought along.
  void SwitchIndex(uint8_t indexNumber);
  // The same switch for a caller that positions the cursor itself next (a
  // Find, a SetToBegin): the record the cursor stood on is not looked for in
  // the new order, which would read the index pages down to it. The cursor
  // is left on no record.
  void SwitchIndexUnpositioned(uint8_t indexNumber);
  // "" is the primary index; an unknown name raises ZEFTAR_INVALIDINDEXNAME.
  void SetIndexName(const std::string& name);
  void LoadIndexDefinition();
  void FreeIndexFieldDescriptors();
  // Returns the new index's number; flag goes to a server only.
  int AddSecondaryIndex(const TIndexDescriptor& definition, bool flag = false);
  void BuildDeletedIndex();
  void DeleteIndex(const std::string& name, bool remove = true);
  void DropIndex(int index, bool remove);
  void FreeIndexPages(uint32_t pageNumber);
  uint8_t GetIndexCount() const;
  bool IndexExists(const std::string& name) const;
  void SetIndexDescriptor(int index, const TIndexDescriptor& definition);
  void UpdateIndexDescriptor(int index, const TIndexDescriptor& definition);
  // The table's active record count, kept in the index file header.
  uint32_t GetTableRecordCount() const;
  void SetTableRecordCount(uint32_t count);
  void IncTableRecordCount();
  void DecTableRecordCount();
  // Nothing for 0; else the engine error with the text as its message (the
  // field name as its field) and the table and database names.
  void CheckError(uint16_t code, const std::string& text) const;
  void CheckFieldError(uint16_t code, const std::string& fieldName) const;

 private:
  void SetCracks(bool bof, bool eof);
  bool SkipVisibleRecords(int32_t n);
  // ResyncBitmapPosition, then the key position of the record found.
  void MakeRecordVisible();
  void ResyncRecordOrder();
  // Counts the rank an exact lookup left uncounted (GetKeyPosition).
  void CountKeyPosition();
  void CopyRecordObject(uint8_t* buffer) const;
  void ZeroRecordBuffer(uint8_t* buffer) const;
  bool ProveRecordForEdit(const uint8_t* buffer);
  // Index 0 of a table with the internal primary index is record-number order.
  uint8_t EffectiveIndexNumber(uint8_t indexNumber) const;
  void SwitchTo(uint8_t indexNumber, bool resync = true);

  // --- Remote requests (DataCursorRemote.cpp) ---
  // A cursor of a remote session keeps no table of its own: each operation
  // is one request to the server, and the reply carries the server cursor's
  // state, which the cursor mirrors (position, current key, BOF/EOF, record
  // count, the table's status). The public operations call these from their
  // remote branch, after their own argument checks.
 public:
  // The code of the last request that positioned the cursor or read
  // records (clones, locks, BLOB and filter requests, callback answers and
  // the like leave it alone).
  uint16_t GetLastRequestCode() const;
  // Bytes of the record block not yet read.
  uint32_t GetRecordBlockRemaining() const;
  // The current key as the server reported it (the first GetKeyLength bytes
  // count).
  const uint8_t* RemoteKey() const { return remoteKey_.data(); }
  // The table status blocks of a cursor state read from the record block:
  // exactly size bytes (ZEFTAR_UNCOMPRESS otherwise).
  void ReadBlockData(void* destination, size_t size) override;
  // Appends the text-index parameters to the request being built: the
  // stop-word count (-1 without a list), each word, the two sets as text.
  void WriteTextIndexParams(const TLanguageStringList* stopWords, const TCharSet& spaceChars,
                            const TCharSet& includeChars);

 private:
  // The server cursor's position record: the key position, the current
  // entry and the page path it took. Kept for the record; the client walks
  // no pages. The path is left as it comes when made: only a remote cursor
  // keeps one, and it clears it at its making (`= {}` clears the path too).
  struct TRemotePosition {
    uint32_t pageReference = 0;
    uint32_t currentEntry = 0;
    uint8_t pathLevel = 1;
    std::array<uint32_t, 64> pathPages;
    std::array<uint32_t, 64> pathEntries;
  };
  // Starts a request of this cursor: its code, then the cursor's handle.
  void BeginCursorRequest(uint16_t code);
  // The current key (GetKeyLength bytes), BOF and EOF.
  void WriteRequestPosition();
  // The caller's record (the record buffer's size), or an empty one for none.
  void WriteRequestRecord(const uint8_t* buffer);
  // Finishes and sends the request, answering the server's callbacks, and
  // raises the reply's error.
  void SendCursorRequest();
  // One callback the server asks for while a request is pending.
  void AnswerRemoteCallback(uint16_t kind);
  bool RemoteFilterRecord(const uint8_t* record, uint32_t recordNumber);
  // Keeps the whole reply for the reads that follow (next and prior records).
  void LoadRecordBlock();
  // 0 frees the block buffer.
  void SetRecordBlockBufferSize(uint32_t size);
  // The record block is used up, or holds the reply of another request.
  bool NeedsRecordBlock(uint16_t code) const;
  // The cursor state of a reply with the table's status in it. It is read
  // whole first and taken only once the rest of the reply has been read and
  // checked too: a reply refused half way changes neither the cursor nor
  // the shared table.
  struct TRemoteCursorState;
  // Reads and takes a state that ends the reply.
  void ReadCursorState();
  // Reads a state, from the session's reply or from the record block.
  TRemoteCursorState ReadReplyCursorState();
  TRemoteCursorState ReadBlockCursorState();
  TRemoteCursorState ReadCursorStateFrom(TRemoteMessage& message, bool fromBlock);
  void TakeCursorState(const TRemoteCursorState& state);
  void ApplyPositionRecord(const uint8_t* record);
  void ReadRemoteTableHeaders();
  // The current index after a reply named it: its definition, and the
  // filtered state of record-number order. CheckRemoteIndex refuses an
  // index the table lacks without changing anything.
  void CheckRemoteIndex(uint8_t indexNumber) const;
  void TakeRemoteIndex(uint8_t indexNumber);
  uint16_t RemoteKeyLength() const;
  void ReadTextIndexParams();

  // The open options a clone takes over (it may join this cursor's table
  // even when this one holds it exclusively).
  void CopyOpenSettingsTo(TDataCursor& clone) const;
  void RemoteCreateCursor();
  void RemoteOpenCursor(bool serverOpened);
  // Swallows every failure: a close always goes on.
  void RemoteCloseCursor();
  void RemoteFreeCursor();
  std::unique_ptr<TDataCursor> RemoteCloneCursor();
  void RemoteRefresh();
  void RemoteSuppressAutoInc(bool value);
  // BLOBs of a remote cursor (DataCursorBlobs.cpp). A server before 3.11
  // keeps the open BLOBs itself: every operation is a request whose reply
  // gives the code and the record buffer as the server changed it. A later
  // server sends the contents with the open and takes modified ones with
  // the record; in between they live in this cursor as local ones do.
  // Record editing, flushing and record locks of a remote cursor
  // (DataCursorRemote.cpp). Each reads the whole reply before it changes
  // the cursor, the caller's buffer or the lock bookkeeping.
  uint16_t RemoteCloneCurRecord(uint8_t* buffer);
  void RemoteAppendRecord(uint8_t* buffer, bool reposition);
  void RemoteModifyRecord(uint8_t* buffer, bool unlock, bool reposition);
  void RemoteDeleteRecord(const uint8_t* buffer, bool reposition);
  void RemoteCancelRecord();
  void RemoteWriteUnlockRecord(uint32_t recordNumber);
  void RemoteFlushBuffers(bool force, bool trim, bool dataHeader, bool indexHeader, bool blobHeader);
  void RemoteFlushOSBuffers();
  // Table requests (DataCursorRemote.cpp). The definition blocks that
  // creation and restructuring share: from the language id to
  // AllowInternalPrimary.
  void WriteRequestDefinition(uint16_t languageId, uint16_t sortId, uint16_t userMajorVersion,
                              uint16_t userMinorVersion, bool encrypted, const std::string& password,
                              const std::string& description, uint16_t blobBlockSize,
                              std::span<const TFieldDescriptor> fields, uint8_t indexCount,
                              const TIndexDefinitions& indexes, const TLanguageStringList* stopWords,
                              const TCharSet& spaceChars, const TCharSet& includeChars, bool allowInternalPrimary);
  // Sends a request that may carry a table password and wipes it from the
  // request buffer whatever the outcome.
  void SendSecretRequest();
  void RemoteDeleteTable();
  void RemoteRenameTable(const std::string& newName);
  void RemoteEmptyTable();
  void RemoteReadTableHeader(TDataHeader& header);
  void RemoteOptimizeTable(const std::string& indexName, bool noBackup, bool serverProgress);
  bool RemoteRepairTable(bool verifyOnly, bool adoptBlobIds, bool serverProgress, bool serverLog,
                         bool forceIndexRebuild);
  // Filters of a remote cursor live on the server (DataCursorFilters.cpp):
  // adding one asks for its handle and optimisation level; activating,
  // deactivating and dropping send the filter's handle (0: all) and take
  // the cursor state.
  void RemoteAddFilter(TFilter& filter);
  void RemoteFilterRequest(uint16_t code, uint32_t filterHandle);
  // From servers 3.11 on a record request carries the modified open BLOBs.
  void WriteRequestBlobs();
  // Proves that a cursor state and then a record of the record size follow
  // in the reply, without reading them: a reply whose record is damaged
  // must not move the cursor first.
  void CheckStateThenRecord();
  bool BlobsOnServer() const;
  void BeginBlobRequest(uint16_t code, uint16_t fieldNumber, const uint8_t* record, bool withPosition);
  // The code, then the record buffer into record (untouched on a damaged
  // reply).
  uint16_t ReadBlobReplyRecord(uint8_t* record);
  uint16_t RemoteOpenBlobOnServer(uint16_t fieldNumber, uint8_t* record, uint8_t openMode, bool useTableFields,
                                  bool freeWithRecord);
  uint16_t RemoteGetBlobOnServer(uint16_t fieldNumber, uint8_t* record, uint32_t offset, void* dest, uint32_t length,
                                 uint32_t& bytesRead, bool useTableFields);
  // The server's handle of an open BLOB from the field of the open reply's
  // record; a reply without one is damaged.
  uint32_t ReadRemoteBlobHandle(const TFieldDescriptor& field);
  void WriteRequestData(const void* data, size_t length) override;
  void ReadReplyData(void* destination, size_t length) override;
  size_t RemainingReplyData() const override;
  void RemoteLoadTextIndexParams();

  void RemoteSetToBegin();
  void RemoteSetToEnd();
  bool RemoteSetToRecNo(uint32_t n);
  void RemoteGetBookmark(uint8_t* bookmark) const;
  uint16_t RemoteGetNextRecord(uint8_t* buffer);
  uint16_t RemoteGetPriorRecord(uint8_t* buffer);
  uint16_t RemoteStepRecord(uint16_t code, uint8_t* buffer);
  uint16_t RemoteReadRecordBlock(uint32_t& count, uint8_t* buffer);
  uint16_t RemoteGetCurRecord(uint8_t* buffer, bool lock);
  bool RemoteSetToBookmark(const uint8_t* bookmark, bool keepState, bool noCheck);
  uint16_t RemoteSetToCursor(TDataCursor& other);

  bool RemoteFind(bool keyGiven, const uint8_t* source, int32_t fieldCount, bool nearest, uint8_t partialLength,
                  uint8_t* recordBuffer);
  void RemoteSetRange(bool keyGiven, const uint8_t* startSource, int32_t startFieldCount, const uint8_t* endSource,
                      int32_t endFieldCount);
  void RemoteResetRange();
  int RemoteAddSecondaryIndex(const TIndexDescriptor& definition, bool flag);
  void RemoteDeleteIndex(const std::string& name, bool remove);
  void RemoteSetIndexName(const std::string& name);

  TRemotePosition remotePosition_;
  // The reply that serves next and prior records one at a time.
  TRemoteMessage recordBlock_;

 private:
  // --- BLOB access, private (DataCursorBlobs.cpp) ---
  // The descriptor of a BLOB field: 0, ZEFTAR_OUTOFRANGE or ZEFTAR_NOTABLOB.
  uint16_t FindBlobField(uint16_t fieldNumber, bool useTableFields, TFieldDescriptor& field);
  // The open BLOB a record's field refers to: 0, ZEFTAR_NOTABLOB or
  // ZEFTAR_INVALIDBLOBHANDLE.
  uint16_t FindOpenBlob(uint16_t fieldNumber, uint8_t* record, bool useTableFields, TFieldDescriptor& field,
                        TBlobBuffer*& blob);
  // Raises a BLOB operation's non-zero code with the table and database names.
  void CheckBlobCode(uint16_t code) const;

  // --- Record editing, private (DataCursorEditing.cpp) ---
  // The indexes a write keeps: the primary (unless internal) and the
  // secondary ones.
  std::vector<uint8_t> EditedIndexes() const;
  // Whether index i's key is bound to come out the same from both record
  // images: every byte its key is built from is equal. False whenever that
  // cannot be told cheaply (the key is then built and compared).
  bool KeyBytesUnchanged(uint8_t index, const uint8_t* before, const uint8_t* after) const;
  // The (offset, length) of each run of record bytes index's key is built
  // from, handed to visit; false as soon as one cannot be told cheaply.
  template <typename Visit>
  bool ForEachKeyByteRange(uint8_t index, Visit&& visit) const;
  // The record this cursor edits: RecordObject's; ZEFTAR_NOCURRREC for none.
  uint32_t EditedRecordNumber() const;
  // Under pessimistic locking the record must not be another cursor's edit:
  // the lock this cursor holds, or one taken for the write (true). Only
  // right after BeginWrite: it relies on the cursor being up to date.
  bool HoldRecordForWrite(uint32_t recordNumber);
  // Puts the record into the data file's cache as RecordObject holds it;
  // file is the table's data file, which the writer has in hand.
  void StoreRecordObject(uint32_t recordNumber, TDataFile& file);
  // DeleteRecord's work inside its write bracket, which the caller closes.
  void DeleteInWrite(const uint8_t* buffer, bool reposition);
  // The record's BLOBs stored and their references put into the record.
  bool PostRecordBlobs(uint8_t* record, bool deleted);
  void ResyncAfterFailedWrite(bool reposition);

  // --- Text indexing, private (DataCursorTextIndex.cpp) ---
  // False when taking the read view found another writer's change.
  bool TryReadStoredTextIndexParams();
  // The storage text index with the table's parameters in it.
  TTextIndex& LoadedTextIndex();
  bool HasTextIndexFields() const;
  using TTextAction = std::function<bool(uint16_t keyFieldNumber, const TFieldDescriptor& field)>;
  // Calls action for each key field of index 32 with the number its keys
  // carry; stops when action answers false.
  bool ForEachTextIndexField(const TTextAction& action);
  // Where the text of a memo comes from: the contents of the cursor's
  // modified open BLOBs of the field, as they are or as they were opened,
  // or the record's BLOB read from the file.
  enum class TMemoText { OpenContents, OpenedContents, Stored };
  using TWordsAction = std::function<bool(uint16_t keyFieldNumber, const char* text, int length)>;
  // Calls words with each text of the record's text-indexed fields (a null
  // string field has none); stops when it answers false.
  bool ForEachFieldText(uint8_t* record, TMemoText memo, const TWordsAction& words);

  // The remote paths that have no request yet.
  [[noreturn]] void RaiseRemoteUnavailable() const;
  // The open options change only while closed.
  void SetOpenOption(bool& option, bool value);
  void OpenLocal();
  // SetToBegin's place in record-number order, with the record object left
  // empty as at the beginning of an empty table (SetOpenUnread).
  void SetToBeginUnread();
  // Whether the open leaves its bitmaps owed (SetDeferOpenBitmaps); notes
  // the count they cover and the filtered count they give when it does.
  bool DeferOpenBitmaps();
  // The owed bitmaps, written as the open would have written them. Every
  // reader and writer of the three bitmaps calls it first; only emptying
  // them forgets the debt instead. They are owed only while the cursor
  // stands on a crack in record order (the walk's step relies on it).
  void SettleOpenBitmaps() const {
    if (openBitmapRecords_ != 0) const_cast<TDataCursor*>(this)->WriteOpenBitmaps();
  }
  void WriteOpenBitmaps();
  // A rebuild of bitmaps still owed, over no filter and no range: owes them
  // for the records the table has now when none is deleted.
  bool OweBitmapsAgain();
  void ValidateTableHeaders();
  void CheckPassword();
  void CreateStorageObjects();
  void FreeStorageObjects();
  void ClearCallbacks();
  // Origin, origin field number and origin database of descriptor f.
  void SetOrigin(TFieldDescriptor& f) const;
  // The database a table field's origin names: the server's name for it, or the folder.
  std::string_view OriginDatabaseName() const;
  // Calculated columns after the stored record; recomputes
  // HasCalculatedFields and RecordBufferSize.
  void LayOutCalculatedFields();
  // The whole value of a BLOB column, from the BLOB file or from the open
  // BLOB the field refers to.
  void ReadBlobColumn(const TFieldDescriptor& f, const uint8_t* buffer, TExpToken* column, bool& isNull);

  // --- The data model ---
  TDataDirectory* dataDirectory_;
  TDataTable* dataTable_ = nullptr;
  uint32_t remoteHandle_ = 0;
  std::string tableName_;
  uint32_t dataChangeCount_ = 0;
  uint32_t indexChangeCount_ = 0;
  uint32_t blobChangeCount_ = 0;
  bool isOpen_ = false;
  bool exclusive_ = false;
  bool shareExclusive_ = false;
  bool readOnly_ = false;
  bool noLocking_ = false;
  bool inMemory_ = false;
  bool queryTable_ = false;
  bool openUnread_ = false;
  bool serverReleaseDeferred_ = false;
  bool temporaryTable_ = false;
  bool repairMode_ = false;
  bool restructuring_ = false;
  // The key byte runs of each index by number, while keyByteHolds_ > 0
  // (HoldKeyByteRanges).
  struct TKeyByteRanges {
    bool known = false;       // worked out
    bool comparable = false;  // false: the keys are built and compared
    bool unique = false;
    std::vector<std::pair<uint32_t, uint32_t>> runs;
  };
  int keyByteHolds_ = 0;
  mutable std::vector<TKeyByteRanges> keyByteRanges_;
  // ModifyHeldRecord's view of the table while keyByteHolds_ > 0, worked
  // out at its first write and dropped with keyByteRanges_: whether a
  // record has nothing but its fixed bytes to write (no BLOBs, no words,
  // every key's bytes known), and the runs of every key's bytes together.
  struct THeldModifyPlan {
    bool known = false;
    bool plain = false;
    std::vector<std::pair<uint32_t, uint32_t>> runs;
  };
  THeldModifyPlan heldModifyPlan_;
  const THeldModifyPlan& HeldModifyPlan();
  bool autoIncSuppressed_ = false;
  // From the data file's record pool while open.
  std::unique_ptr<TRecord> recordObject_;

  TCursorPasswordEvent onPassword_;
  TCursorSteppedProgressEvent onSteppedProgress_;
  TCursorLogEvent onLog_;
  TCursorSteppedProgressEvent onUpgradeSteppedProgress_;
  TCursorLogEvent onUpgradeLog_;
  TCursorProgressEvent onIndexProgress_;
  TCursorProgressEvent onCopyProgress_;
  TCursorProgressEvent onOptimizeProgress_;
  TCursorProgressEvent onRestructureProgress_;
  TCursorDataLostEvent onDataLost_;
  TCursorProgressEvent onImportProgress_;
  TCursorProgressEvent onExportProgress_;

  bool recordNumberOrder_ = false;
  // Record-number order: the position among the visible records, and the
  // record under the cursor. In index order the navigator keeps the key
  // position and the current entry.
  uint32_t keyPosition_ = 0;
  uint32_t currentRecordNumber_ = 0;
  // A filter scan going through the records in slot order: its bitmap and
  // the record it reads, so that a read that misses the cache takes the
  // records the scan visits next along.
  const TRecordsBitmap* scanBitmap_ = nullptr;
  int32_t scanRecord_ = 0;
  // Set while a move of the cursor reads its record and its result bitmap
  // tells where it goes next (MayVisit).
  bool fetching_ = false;
  // Set while a step of a walk reads its record: the records the walk
  // visits next may come along (UpcomingRecords). The walk's steps so far
  // and the record and direction of the last, so that a walk reads ahead
  // in proportion to how far it has gone (a page of a grid reads a few, a
  // scan a leaf's worth).
  bool stepping_ = false;
  bool walkForward_ = true;
  uint32_t walkSteps_ = 0;
  uint32_t walkRecord_ = 0;
  // GetNextOwnRecord's look at the cursor, made at its walk's first own
  // step: ownWalkTakesHeld_ when a step in record order may take the record
  // the data file holds (GetNextRecord's checks that nothing but a callback
  // changes, answered).
  bool ownWalkKnown_ = false;
  bool ownWalkTakesHeld_ = false;
  // BeginWrite calls not yet ended by EndWrite.
  int writeDepth_ = 0;
  // The deleted-records keys of the rows a run appended, as the run held
  // them (auto-increment value, record number), waiting to go into their
  // index (SettleResultKeys).
  // In a transaction the wait is watched until the table has left it: a
  // rollback takes back the loaded keys with the pages.
  bool resultKeysWait_ = false;
  std::vector<uint32_t> waitingResultKeys_;
  // The deleted-records key of an active record of that auto-increment value.
  void ActiveDeletedKey(uint32_t autoInc, uint8_t* key) const;
  void LoadWaitingResultKeys();
  // Drops the waiting keys of a table that is emptied or removed.
  void DropWaitingResultKeys() noexcept;
  // GetRecordCount and GetCurrentRecordNumber of a local cursor whose order
  // the caller has asked for once: every step of a walk needs both.
  uint32_t LocalRecordCount(bool recordOrder) const;
  uint32_t LocalCurrentRecordNumber(bool recordOrder) const;

  // The index work, while open: the current index's definition and page
  // path (IndexName, IndexNumber, KeyLength, KeyFields, ... PathEntries),
  // the position, BOF/EOF, range bounds and range keys (navigator), key
  // insertion and deletion (tree), index management and text words.
  std::unique_ptr<TIndexPosition> position_;
  std::unique_ptr<TIndexNavigator> navigator_;
  std::unique_ptr<TIndexTree> tree_;
  std::unique_ptr<TIndexManager> indexManager_;
  mutable std::unique_ptr<TTextIndex> textIndex_;

  uint32_t filteredRecordCount_ = 0;
  std::unique_ptr<TExpressionParser> parser_;
  std::vector<TOwnedFilter> filters_;
  bool filtered_ = false;
  // Local sessions only.
  TPooledRecordsBitmap resultBitmap_;
  TPooledRecordsBitmap rangeBitmap_;
  TPooledRecordsBitmap activeBitmap_;
  // Not 0 while the open's bitmaps are owed: the table's records at the
  // open, every one of them active. What happened to the table since does
  // not change them, as it would not have changed bitmaps written then.
  uint32_t openBitmapRecords_ = 0;
  // The most records owed since the bitmaps were last written.
  uint32_t openBitmapPeak_ = 0;
  bool deferOpenBitmaps_ = true;
  bool buildingFilters_ = false;
  // A filter's bitmap is being built for a new tree (ReplaceFilterExpression).
  bool replacingFilter_ = false;
  // The bitmaps of the filters last dropped all at once that still stood
  // for them: a prepared statement run again puts the same filters back
  // over the same records and takes these instead of building them again.
  struct TKeptFilterBitmap {
    TExpressionTreePtr Tree;
    uint8_t OptimizeLevel = 0;
    bool AfterOthers = false, EstimateCounts = false, CostBased = false;
    TFilterBuildState State;
    TPooledRecordsBitmap Candidates, Bitmap;
  };
  std::vector<TKeptFilterBitmap> keptFilterBitmaps_;
  bool calculatingRange_ = false;
  TOpenBlobList openBlobs_;
  // Positions 1 to FieldCount at indexes 0 to FieldCount - 1. A statement
  // makes its cursors anew and opens the same tables again: the storage of
  // the descriptors, some kilobytes, waits for the next cursor of as many
  // fields instead of going through the allocator's sweep of its free
  // blocks each time.
  std::vector<TFieldDescriptor, TRecycledArrayAllocator<TFieldDescriptor>> fields_;
  uint64_t fieldLayoutSerial_ = NewDefinitionSerial();
  void FieldLayoutChanged() { fieldLayoutSerial_ = NewDefinitionSerial(); }
  // Compiled calculated-column expressions; a descriptor's handle h names
  // entry h - 1.
  std::vector<TExpressionTreePtr> calcExpressions_;
  uint16_t languageId_ = 0;
  uint16_t sortId_ = 0;
  TCharMap charOrder_{};
  uint16_t fieldCount_ = 0;
  uint16_t recordBufferSize_ = 0;
  bool hasValidityChecks_ = false;
  bool hasDefaults_ = false;
  bool hasCalculatedFields_ = false;
  // The field list is the caller's (SetFieldDescriptors), not the table's:
  // field numbers of the two may differ.
  bool ownFieldList_ = false;
  bool hasAutoInc_ = false;
  bool inFieldCallback_ = false;
  // A remote cursor's current key, cleared at its making; a local cursor
  // never reads it, and leaves its half kilobyte as it comes (statements
  // make and free their cursors with every run).
  std::array<uint8_t, CursorLimits::RemoteKeySize> remoteKey_;
  uint32_t remoteRecordCount_ = 0;
  std::array<uint8_t, CursorLimits::MessageHeaderSize> lastRequestHeader_{};
  uint32_t blockPosition_ = 0;
  std::array<uint8_t, CursorLimits::MessageHeaderSize> blockHeader_{};
  std::vector<uint8_t> blockBuffer_;
  // StopWords (sorted, duplicates ignored), SpaceChars, IncludeChars.
  TTextIndexParams textIndexParams_;
  bool textIndexParamsChanged_ = false;
  bool textIndexParamsLoaded_ = false;
  uint32_t remoteReadCount_ = 1;
  bool editing_ = false;
  uint32_t lockedRecordNumber_ = 0;

  // Records the index manager holds through GetRecord(r) until it releases
  // them.
  std::vector<TRecord*> heldRecords_;
};
