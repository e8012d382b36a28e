// Verifying and repairing a closed table: its headers, every record slot
// against its logical record ID, BLOB chains and index keys, and the indexes
// rebuilt from the records when they do not match. Every finding is one log
// line; the work is reported as stepped progress.
//
// A repair opens the table in repair mode, so that headers damaged beyond
// what an ordinary open accepts can still be read and fixed. A verification
// changes nothing: whatever the checks touched in the caches is dropped
// before the table is closed.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/base/EZEFTAREngineError.h"
#include "db/base/EngineErrors.h"
#include "db/base/EngineUtils.h"
#include "db/engine/DataCursor.h"
#include "db/engine/DataTable.h"
#include "db/engine/MaintenanceProgress.h"
#include "db/engine/RecordFieldCodec.h"
#include "db/expr/ExprConvert.h"
#include "db/storage/BlobFile.h"
#include "db/storage/IndexFile.h"
#include "db/storage/IndexTree.h"
#include "db/storage/IndexWalk.h"
#include "db/storage/Record.h"
#include "db/storage/TextIndex.h"
#include "platform/Clock.h"

namespace {

constexpr size_t kMaxLogLine = 255;

// Each record's keys are looked up in every index, and then every key's
// record: with the session's few pages per index each lookup would read its
// path from the file again. A table open for its maintenance alone keeps
// the upper levels and the recent leaves of each index (2 MiB an index,
// whatever the table's size).
constexpr size_t kMaintenanceIndexPages = 256;

// The local time in the locale's short date and long time format.
std::string NowText() {
  const double now = NowDateTime();
  int year = 0, month = 0, day = 0;
  DecodeDateValue(now, year, month, day);
  const auto seconds = int64_t(std::llround((now - std::floor(now)) * 86400.0));
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = int(seconds / 3600 % 24);
  t.tm_min = int(seconds / 60 % 60);
  t.tm_sec = int(seconds % 60);
  char text[64];
  const size_t n = std::strftime(text, sizeof text, "%x %X", &t);
  return std::string(text, n);
}

// A record of the data file, in use until the holder goes.
class TRecordHold {
 public:
  TRecordHold(TDataCursor& cursor, TRecord* record) : cursor_(cursor), record_(record) {}
  ~TRecordHold() { cursor_.ReleaseRecord(record_); }
  TRecordHold(const TRecordHold&) = delete;
  TRecordHold& operator=(const TRecordHold&) = delete;

 private:
  TDataCursor& cursor_;
  TRecord* record_;
};

bool IsBlobField(const TFieldDescriptor& f) { return f.DataType() == DataType::Blob; }

// The (status, logical record ID) pairs met so far: a bit per ID, in blocks
// of 4,096 IDs made as IDs reach them. IDs are given out in sequence, so a
// table's take a bit each (a million records, about 256 KiB with both
// statuses), where a set of the pairs took some forty bytes a record.
class TSeenIds {
 public:
  // False when the pair was met before.
  bool Insert(uint8_t status, uint32_t id) {
    std::vector<uint64_t>& block = blocks_[(uint64_t(status) << 32) | (id >> kBlockBits)];
    if (block.empty()) block.resize((size_t(1) << kBlockBits) / 64);
    const uint32_t bit = id & ((1u << kBlockBits) - 1);
    uint64_t& word = block[bit / 64];
    const uint64_t mask = uint64_t(1) << (bit % 64);
    if (word & mask) return false;
    word |= mask;
    return true;
  }

 private:
  static constexpr uint32_t kBlockBits = 12;
  std::unordered_map<uint64_t, std::vector<uint64_t>> blocks_;
};

}  // namespace

// ---- Services of the maintenance operations --------------------------------------

void TDataCursor::LogLine(const std::string& text) { DoLog(text.substr(0, kMaxLogLine)); }

std::vector<uint8_t> TDataCursor::KeyIndexes() const {
  std::vector<uint8_t> indexes;
  if (!dataTable_->IsPrimaryIndexInternal()) indexes.push_back(IndexNumber::Primary);
  const TIndexFile& index = IndexFile();
  for (int i = 1; i <= index.GetIndexCount(); ++i)
    if (index.GetIndexDescriptor(i).FieldCount() != 0) indexes.push_back(uint8_t(i));
  return indexes;
}

TRecord* TDataCursor::FetchRecord(uint32_t recordNumber) {
  // The maintenance passes read slot after slot, or in the order of an
  // index that mostly follows the slots: a miss reads the slots after it
  // along (a few KiB), whatever the cursor's own position would ask.
  TDataFile& file = TableDataFile();
  TRecord* record = nullptr;
  for (int restarts = 0; !file.GetRecord(this, recordNumber, true, false, true, record); CountRestart(restarts)) {
  }
  return record;
}

int TDataCursor::DuplicateKeyIndex(const uint8_t* record) {
  std::vector<uint8_t> key(IndexFileLimits::MaxKeyLength);
  for (uint8_t i : KeyIndexes()) {
    TCurrentIndexHold index(*position_, i);
    position_->BuildKey(record, key.data());
    if (tree_->IsDuplicateKey(key.data())) return i;
  }
  return -1;
}

void TDataCursor::RaiseKeyViolationIn(uint8_t index) {
  TCurrentIndexHold hold(*position_, index);
  position_->RaiseError(ZEFTAR_KEYVIOL);
}

void TDataCursor::InsertRecordKeys(const uint8_t* record, uint32_t recordNumber) {
  std::vector<uint8_t> key(IndexFileLimits::MaxKeyLength);
  for (uint8_t i : KeyIndexes()) {
    TCurrentIndexHold index(*position_, i);
    position_->BuildKey(record, key.data());
    tree_->InsertKey(key.data(), recordNumber);
  }
  InsertStatusKey(record, recordNumber);
}

void TDataCursor::InsertStatusKey(const uint8_t* record, uint32_t recordNumber) {
  std::vector<uint8_t> key(IndexFileLimits::MaxKeyLength);
  TCurrentIndexHold index(*position_, IndexNumber::Deleted);
  position_->BuildDeletedKey(record, key.data());
  tree_->InsertKey(key.data(), recordNumber);
}

void TDataCursor::ReloadTableDefinition() {
  TDataFile& data = dataTable_->DataFile().File();
  fieldCount_ = data.GetFieldCount();
  recordBufferSize_ = data.GetRecordSize();
  LoadFieldDescriptors();
  recordObject_->SetRecordSize(recordBufferSize_);
}

void TDataCursor::VerifyHeaders(bool verifyOnly, bool& dataOK, bool& indexesOK, bool& blobsOK) {
  CheckOpen();
  const auto log = [this](const std::string& line) { LogLine(line); };
  // A verification corrects what it finds in memory only, so that its
  // record pass reads through sound values; it re-reads the headers at its
  // end.
  dataOK = dataTable_->DataFile().File().VerifyHeader(log, verifyOnly, &IsValidLiteralForType, true);
  indexesOK = IndexFile().VerifyHeader(log, verifyOnly);
  blobsOK = !dataTable_->HasBlobFields() || !dataTable_->BlobFile().Handler().IsOpen() ||
            dataTable_->BlobFile().File().VerifyHeader(log, verifyOnly, true);
}

void TDataCursor::EmptyIndexes() {
  CheckOpen();
  dataTable_->EmptyIndexes();
}

bool TDataCursor::VerifyBlob(bool verifyOnly, uint32_t& firstBlock, uint32_t blobId, uint32_t recordNumber,
                             bool adoptBlobIds) {
  CheckOpen();
  const auto log = [this](const std::string& line) { LogLine(line); };
  return dataTable_->VerifyBlob(log, verifyOnly, adoptBlobIds, recordNumber, blobId, firstBlock);
}

// ---- One run of RepairTable ------------------------------------------------------

class TDataCursor::TRepairRun {
 public:
  TRepairRun(TDataCursor& cursor, bool verifyOnly, bool adoptBlobIds, bool forceIndexRebuild)
      : c_(cursor), verifyOnly_(verifyOnly), adoptBlobIds_(adoptBlobIds), forceRebuild_(forceIndexRebuild) {}

  bool Run() {
    c_.LogLine(Mode("Verification", "Repair") + " of table " + c_.tableName_ + " started at " + NowText());
    CheckHeaders();
    DataPass();
    IndexWalkPass();
    if (activeCount_ != c_.IndexFile().GetRecordCount()) indexesOK_ = false;
    if (!indexesOK_ || forceRebuild_) RebuildIndexes();
    if (!indexesOK_) result_ = false;
    BlobFreeChainPass();
    if (c_.GetLastAutoIncValue() < highestId_) {
      Log("Invalid next available record ID (auto-increment)", ", error fixed");
      if (!verifyOnly_) c_.SetLastAutoIncValue(highestId_);
      result_ = false;
    }
    // A BLOB id in use above the last one given out would be given out
    // again, and a reader could take another memo's blocks for its own.
    TDataFile& data = c_.TableDataFile();
    if (data.GetLastBlobId() < highestBlobId_) {
      Log("Invalid next available BLOB ID", ", error fixed");
      if (!verifyOnly_) data.SetLastBlobId(highestBlobId_);
      result_ = false;
    }
    c_.LogLine(Mode("Verification", "Repair") + " of table " + c_.tableName_ + " completed at " + NowText());
    return result_;
  }

 private:
  std::string Mode(const char* verifying, const char* repairing) const {
    return verifyOnly_ ? verifying : repairing;
  }
  // A finding: the text, and in repair mode the fix's words after it.
  void Log(const std::string& text, const std::string& fixed) {
    c_.LogLine(verifyOnly_ ? text : text + fixed);
  }
  TMaintenanceProgress Step(const std::string& name) {
    return TMaintenanceProgress(c_.GetProgressStep(),
                                [this, name](uint16_t percent) { c_.DoSteppedProgress(name, percent); });
  }
  static std::string RecordText(uint32_t n) { return "physical record # " + std::to_string(n); }

  void CheckHeaders() {
    TMaintenanceProgress progress = Step(Mode("Verifying headers", "Repairing headers"));
    progress.Send(0);
    bool dataOK = true, blobsOK = true;
    c_.VerifyHeaders(verifyOnly_, dataOK, indexesOK_, blobsOK);
    result_ = dataOK && indexesOK_ && blobsOK;
    // The checks corrected what they found in memory, also when only
    // verifying: the record pass reads fields through the sound values.
    c_.ReloadTableDefinition();
    try {
      c_.ReadStoredTextIndexParams();
    } catch (const EZEFTAREngineError&) {
      Log("Invalid or corrupt text indexing parameters in index", ", error fixed");
      if (!verifyOnly_) {
        TLanguageStringList words;
        words.LanguageId = c_.languageId_;
        words.SortId = c_.sortId_;
        TCharSet space, include;
        GetDefaultTextIndexParams(words, space, include);
        c_.SetTextIndexParams(&words, space, include);
      }
      // The text index has to follow the parameters it will be rebuilt with.
      indexesOK_ = false;
      result_ = false;
    }
    progress.Finish();
  }

  // ---- The data pass: every slot against its ID, BLOBs and keys ----------------

  void DataPass() {
    TMaintenanceProgress progress = Step(Mode("Verifying record and BLOB data", "Repairing record and BLOB data"));
    for (uint32_t n = 1; n <= c_.GetPhysicalRecordCount(); ++n) {
      try {
        CheckRecord(n);
      } catch (const EZEFTAREngineError& e) {
        c_.LogLine("Unexpected error " + std::to_string(e.ErrorCode()) + " during " +
                   Mode("verification", "repair") + " for " + RecordText(n) + ", continuing with " +
                   Mode("verification", "repair"));
        result_ = false;
      }
      progress.Report(n, c_.GetPhysicalRecordCount());
    }
    progress.Finish();
  }

  void CheckRecord(uint32_t n) {
    TRecord* record = c_.FetchRecord(n);
    TRecordHold hold(c_, record);
    uint8_t* buffer = record->GetBuffer();
    const bool deleted = record->IsDeleted();
    // The ID names the record in index 31: one that is 0 or that an earlier
    // slot of the same status already has cannot be told apart there.
    if (GetRecordAutoIncValue(buffer) == 0 ||
        !seenIds_.Insert(buffer[RecordSlot::Status], GetRecordAutoIncValue(buffer))) {
      Log("Logical record ID for " + RecordText(n) + " is invalid", ", error fixed");
      if (!verifyOnly_) {
        SetRecordAutoIncValue(buffer, c_.NextAutoIncValue());
        record->SetModified(true);
        seenIds_.Insert(buffer[RecordSlot::Status], GetRecordAutoIncValue(buffer));
      }
      result_ = false;
    }
    if (deleted)
      CheckDeletedRecord(n, *record);
    else
      CheckActiveRecord(n, *record);
  }

  void CheckActiveRecord(uint32_t n, TRecord& record) {
    uint8_t* buffer = record.GetBuffer();
    highestId_ = std::max(highestId_, GetRecordAutoIncValue(buffer));
    ++activeCount_;
    if (indexesOK_) indexesOK_ = KeysMatch(n, buffer, true);
    if (c_.dataTable_->HasBlobFields()) CheckActiveBlobs(n, record);
    if (indexesOK_) {
      try {
        indexesOK_ = c_.VerifyTextIndexEntries(buffer);
      } catch (const EZEFTAREngineError&) {
        indexesOK_ = false;
      }
    }
  }

  // Every key index holds the record's key (an active record) or none
  // (a deleted one), and index 31 its status key. An error of the checks
  // counts as a mismatch.
  bool KeysMatch(uint32_t n, const uint8_t* buffer, bool active) {
    try {
      for (uint8_t i : c_.KeyIndexes()) {
        TCurrentIndexHold index(*c_.position_, i);
        c_.position_->BuildKey(buffer, key_.data());
        if (c_.tree_->KeyExistsForRecord(key_.data(), n) != active) return false;
      }
      TCurrentIndexHold index(*c_.position_, IndexNumber::Deleted);
      c_.position_->BuildDeletedKey(buffer, key_.data());
      return c_.tree_->KeyExistsForRecord(key_.data(), n);
    } catch (const EZEFTAREngineError&) {
      return false;
    }
  }

  // Calls check with each BLOB field's position, null flag and reference;
  // when it answers true, a repair stores back the reference it leaves (0
  // makes the field null).
  template <typename TCheck>
  void ForEachBlobField(TRecord& record, TCheck check) {
    uint8_t* buffer = record.GetBuffer();
    for (uint16_t p = 1; p <= c_.fieldCount_; ++p) {
      const TFieldDescriptor& f = c_.Field(p);
      if (!IsBlobField(f)) continue;
      bool isNull = true;
      int32_t reference = 0;
      GetRecordFieldValue(f, buffer, isNull, &reference);
      if (!check(p, isNull, reference) || verifyOnly_) continue;
      PutRecordFieldValue(f, buffer, &reference, false, c_.languageId_, c_.sortId_);
      record.SetModified(true);
    }
  }

  void CheckActiveBlobs(uint32_t n, TRecord& record) {
    const uint32_t blocks = c_.GetBlockCount();
    ForEachBlobField(record, [&](uint16_t p, bool isNull, int32_t& reference) {
      if (!isNull) highestBlobId_ = std::max(highestBlobId_, c_.GetBlobID(p, record.GetBuffer(), true));
      if (isNull) {
        if (reference == 0) return false;
        InvalidBlobOffset(n);
        reference = 0;
      } else if (reference < 0 || uint32_t(reference) > blocks) {
        InvalidBlobOffset(n);
        reference = 0;
      } else if (reference > 0) {
        uint32_t first = uint32_t(reference);
        if (!c_.VerifyBlob(verifyOnly_, first, c_.GetBlobID(p, record.GetBuffer(), true), n, adoptBlobIds_))
          result_ = false;
        reference = int32_t(first);
      }
      return true;
    });
  }

  void InvalidBlobOffset(uint32_t n) {
    Log("Invalid BLOB offset into BLOB file for " + RecordText(n), ", error fixed");
    result_ = false;
  }

  void CheckDeletedRecord(uint32_t n, TRecord& record) {
    if (indexesOK_) indexesOK_ = KeysMatch(n, record.GetBuffer(), false);
    if (!verifyOnly_) {
      // The header check restarted the free chain empty: every deleted slot
      // goes back on it, the last one first.
      c_.DeallocateRecord(&record);
      record.SetModified(true);
    }
    if (!c_.dataTable_->HasBlobFields()) return;
    ForEachBlobField(record, [&](uint16_t, bool, int32_t& reference) {
      if (reference == 0) return false;
      InvalidBlobOffset(n);
      reference = 0;
      return true;
    });
  }

  // ---- The index walk: every key against the record it names ------------------

  // Each index walked from its root: a key must name a slot the file holds,
  // an active record (every slot, for the deleted-records index) that gives
  // that very key, and no record twice; every branch entry's count must be
  // the keys below it. The first finding of an index is logged; any finding
  // makes the indexes invalid, and a repair rebuilds them.
  void IndexWalkPass() {
    if (!indexesOK_) return;
    try {
      for (uint8_t i : c_.KeyIndexes())
        if (!WalkKeyIndex(i, false)) indexesOK_ = false;
      if (!WalkKeyIndex(IndexNumber::Deleted, true)) indexesOK_ = false;
      if (c_.HasTextIndexFields() && !WalkTextIndex()) indexesOK_ = false;
    } catch (const EZEFTAREngineError&) {
      c_.LogLine("Index pages cannot be read");
      indexesOK_ = false;
    }
  }

  std::string IndexName(uint8_t i) {
    const std::string name = c_.IndexFile().GetIndexDescriptor(i).Name();
    return i == IndexNumber::Primary || name.empty() ? "primary index" : "index " + name;
  }

  bool WalkKeyIndex(uint8_t i, bool deletedIndex) {
    const uint32_t slots = c_.GetPhysicalRecordCount();
    TCurrentIndexHold hold(*c_.position_, i);
    const uint16_t length = c_.position_->KeyLength();
    std::vector<bool> seen(size_t(slots) + 1, false);
    std::vector<uint8_t> built(IndexFileLimits::MaxKeyLength);
    std::string finding;
    uint32_t entries = 0;
    TIndexWalk walk(*c_.position_);
    bool ok = walk.Run([&](const uint8_t* key, uint32_t n) {
      ++entries;
      if (n == 0 || n > slots) {
        finding = "a key for record # " + std::to_string(n) + ", past the end of the data file";
        return false;
      }
      if (seen[n]) {
        finding = "more than one key for " + RecordText(n);
        return false;
      }
      seen[n] = true;
      TRecord* record = c_.FetchRecord(n);
      TRecordHold recordHold(c_, record);
      if (!deletedIndex && record->IsDeleted()) {
        finding = "a key for " + RecordText(n) + ", which is deleted";
        return false;
      }
      if (deletedIndex)
        c_.position_->BuildDeletedKey(record->GetBuffer(), built.data());
      else
        c_.position_->BuildKey(record->GetBuffer(), built.data());
      if (std::memcmp(built.data(), key, length) != 0) {
        finding = "a key that " + RecordText(n) + " does not give";
        return false;
      }
      return true;
    });
    if (!ok && finding.empty()) finding = walk.Fault();
    if (ok && deletedIndex && entries != slots) {
      finding = std::to_string(entries) + " keys for " + std::to_string(slots) + " physical records";
      ok = false;
    }
    if (!ok) c_.LogLine("Invalid " + IndexName(i) + ": " + finding);
    return ok;
  }

  // The text index holds exactly the words of the active records.
  bool WalkTextIndex() {
    const uint32_t slots = c_.GetPhysicalRecordCount();
    std::unordered_set<std::string> expected;
    TTextIndex& text = c_.LoadedTextIndex();
    for (uint32_t n = 1; n <= slots; ++n) {
      TRecord* record = c_.FetchRecord(n);
      TRecordHold hold(c_, record);
      if (record->IsDeleted()) continue;
      uint8_t* buffer = record->GetBuffer();
      const uint32_t autoInc = GetRecordAutoIncValue(buffer);
      std::string number(4, '\0');
      std::memcpy(number.data(), &n, 4);
      try {
        c_.ForEachFieldText(buffer, TMemoText::Stored, [&](uint16_t field, const char* t, int length) {
          text.ForEachTextKey(field, t, length, autoInc, [&](const uint8_t* key) {
            expected.insert(std::string(reinterpret_cast<const char*>(key), kTextIndexKeyLength) + number);
          });
          return true;
        });
      } catch (const EZEFTAREngineError&) {
        // A memo that cannot be read has been reported by the data pass.
      }
    }
    TCurrentIndexHold hold(*c_.position_, IndexNumber::Text);
    std::string finding;
    TIndexWalk walk(*c_.position_);
    bool ok = walk.Run([&](const uint8_t* key, uint32_t n) {
      std::string number(4, '\0');
      std::memcpy(number.data(), &n, 4);
      if (expected.erase(std::string(reinterpret_cast<const char*>(key), kTextIndexKeyLength) + number) == 0) {
        finding = n == 0 || n > slots ? "a word key for record # " + std::to_string(n) + ", past the end of the data file"
                                      : "a word key that " + RecordText(n) + " does not give";
        return false;
      }
      return true;
    });
    if (!ok && finding.empty()) finding = walk.Fault();
    if (ok && !expected.empty()) {
      ok = false;
      finding = std::to_string(expected.size()) + " words of the records missing";
    }
    if (!ok) c_.LogLine("Invalid text index: " + finding);
    return ok;
  }

  // ---- The BLOB free chain against the chains in use ---------------------------

  // A repair makes the free chain anew from the blocks no live value uses:
  // what a killed writer left unused is reclaimed, and a free chain that ran
  // into a live value can no longer hand its blocks out.
  void BlobFreeChainPass() {
    if (!c_.dataTable_->HasBlobFields() || !c_.dataTable_->BlobFile().Handler().IsOpen()) return;
    TBlobFile& blobs = c_.dataTable_->BlobFile().File();
    std::vector<bool> used(size_t(blobs.GetBlockCount()) + 1, false);
    for (uint32_t n = 1; n <= c_.GetPhysicalRecordCount(); ++n) {
      try {
        TRecord* record = c_.FetchRecord(n);
        TRecordHold hold(c_, record);
        if (record->IsDeleted()) continue;
        for (uint16_t p = 1; p <= c_.fieldCount_; ++p) {
          const TFieldDescriptor& f = c_.Field(p);
          if (!IsBlobField(f)) continue;
          bool isNull = true;
          int32_t reference = 0;
          GetRecordFieldValue(f, record->GetBuffer(), isNull, &reference);
          if (!isNull && reference > 0) blobs.MarkChainUsed(uint32_t(reference), used);
        }
      } catch (const EZEFTAREngineError&) {
        // The data pass has reported what is wrong with this record.
      }
    }
    const auto log = [this](const std::string& line) { c_.LogLine(line); };
    if (!blobs.VerifyFreeChain(log, verifyOnly_, used)) result_ = false;
    if (!verifyOnly_) blobs.RebuildFreeChain(used);
  }

  // ---- The index pass: every key built again from the records ------------------

  void RebuildIndexes() {
    if (!forceRebuild_)
      Log("Indexes do not match record data and are invalid", ", starting to fix indexes");
    if (verifyOnly_) return;
    // Emptying the index file takes the stored text-index parameters with
    // it; they are stored again when the cursor closes.
    c_.LoadTextIndexParams();
    c_.textIndexParamsChanged_ = true;
    c_.EmptyIndexes();
    TMaintenanceProgress progress = Step(forceRebuild_ ? "Rebuilding indexes" : "Repairing indexes");
    bool loaded = false;
    try {
      loaded = LoadSortedIndexes(progress);
    } catch (const EZEFTAREngineError&) {
      // A record the load could not take: the record-by-record rebuild
      // logs it and goes on with the others.
      c_.EmptyIndexes();
    }
    if (!loaded) RebuildRecordByRecord(progress);
    progress.Finish();
    if (!forceRebuild_) c_.LogLine("Invalid indexes fixed");
  }

  // Each index filled bottom-up from its keys sorted in one scan of the
  // data file (memory bounded by the sort's batch, the rest in runs on
  // disk), not key by key down the tree. Two records with one unique key
  // need the record-by-record rebuild, which keeps the earlier and drops
  // the later with its line in the log: the indexes are emptied for it and
  // false returned.
  bool LoadSortedIndexes(TMaintenanceProgress& progress) {
    const std::vector<uint8_t> keyIndexes = c_.KeyIndexes();
    const bool words = c_.HasTextIndexFields();
    const uint64_t slots = c_.GetPhysicalRecordCount();
    const uint64_t scans = keyIndexes.size() + 1 + (words ? 1 : 0);
    uint64_t scansDone = 0;
    auto scanned = [&](uint32_t r) { progress.Report(scansDone * slots + r, scans * slots); };
    for (uint8_t i : keyIndexes) {
      if (!c_.indexManager_->LoadSortedKeys(i, false, scanned).empty()) {
        c_.EmptyIndexes();
        return false;
      }
      ++scansDone;
    }
    if (!c_.indexManager_->LoadSortedKeys(IndexNumber::Deleted, true, scanned).empty()) {
      c_.EmptyIndexes();
      return false;
    }
    ++scansDone;
    uint32_t active = 0;
    if (!words) {
      c_.VisitRecords(uint32_t(slots), [&](uint32_t, const uint8_t* image) {
        if (image[RecordSlot::Status] == RecordSlot::Active) ++active;
      });
    }
    // The words of a record may lie in its memos, read through the record.
    for (uint32_t n = 1; words && n <= slots; ++n) {
      try {
        TRecord* record = c_.FetchRecord(n);
        TRecordHold hold(c_, record);
        if (record->IsDeleted()) continue;
        ++active;
        c_.BuildTextIndexEntries(record->GetBuffer());
      } catch (const EZEFTAREngineError& e) {
        c_.LogLine("Unexpected error " + std::to_string(e.ErrorCode()) + " during rebuild of index keys for " +
                   RecordText(n) + ", continuing with repair");
        result_ = false;
      }
      scanned(n);
    }
    c_.IndexFile().SetRecordCount(active);
    return true;
  }

  void RebuildRecordByRecord(TMaintenanceProgress& progress) {
    uint32_t active = 0;
    for (uint32_t n = 1; n <= c_.GetPhysicalRecordCount(); ++n) {
      try {
        RebuildRecord(n, active);
      } catch (const EZEFTAREngineError& e) {
        c_.LogLine("Unexpected error " + std::to_string(e.ErrorCode()) + " during rebuild of index keys for " +
                   RecordText(n) + ", continuing with repair");
        result_ = false;
      }
      progress.Report(n, c_.GetPhysicalRecordCount());
    }
    c_.IndexFile().SetRecordCount(active);
  }

  void RebuildRecord(uint32_t n, uint32_t& active) {
    TRecord* record = c_.FetchRecord(n);
    TRecordHold hold(c_, record);
    uint8_t* buffer = record->GetBuffer();
    if (record->IsDeleted()) {
      c_.InsertStatusKey(buffer, n);
      return;
    }
    // Every index is asked first, so that a record that must go leaves no
    // key behind.
    if (c_.DuplicateKeyIndex(buffer) >= 0) {
      c_.LogLine("Error rebuilding index keys for " + RecordText(n) + ", error fixed but physical record deleted");
      DropDuplicate(n, *record);
      result_ = false;
      return;
    }
    c_.InsertRecordKeys(buffer, n);
    ++active;
    c_.BuildTextIndexEntries(buffer);
  }

  // The later of two records with one unique key: its BLOBs freed and its
  // slot deleted. None of its keys or words was inserted yet, so there are
  // none to remove.
  void DropDuplicate(uint32_t n, TRecord& record) {
    uint8_t* buffer = record.GetBuffer();
    if (c_.dataTable_->HasBlobFields()) {
      c_.EmptyRecordBlobs(buffer);
      c_.AssignBlobIDs(buffer, true, true);
      c_.WriteBlobs();
      c_.PutBlobReferences(buffer, true, true);
      c_.FreeAllBlobs(false, false);
    }
    c_.DeallocateRecord(&record);
    record.SetModified(true);
    c_.InsertStatusKey(buffer, n);
  }

  TDataCursor& c_;
  const bool verifyOnly_;
  const bool adoptBlobIds_;
  const bool forceRebuild_;
  bool result_ = true;
  bool indexesOK_ = true;
  uint32_t highestId_ = 0;
  uint32_t highestBlobId_ = 0;
  uint32_t activeCount_ = 0;
  TSeenIds seenIds_;
  std::vector<uint8_t> key_ = std::vector<uint8_t>(IndexFileLimits::MaxKeyLength);
};

// A repair is checked by a verification of what it wrote: what that still
// finds is logged, and the repair does not report success. The second
// run's own start and end lines and progress stay out of the log.
bool TDataCursor::VerifyRepairedTable(bool adoptBlobIds) {
  StoreTextIndexParams();
  dataTable_->FlushBuffers(false, true, false, true, true);
  std::vector<std::string> lines;
  TCursorLogEvent log = std::move(onLog_);
  TCursorSteppedProgressEvent progress = std::move(onSteppedProgress_);
  onLog_ = [&lines](TDataCursor&, const std::string& line) { lines.push_back(line); };
  onSteppedProgress_ = nullptr;
  bool clean = false;
  try {
    clean = TRepairRun(*this, true, adoptBlobIds, false).Run();
  } catch (...) {
    onLog_ = std::move(log);
    onSteppedProgress_ = std::move(progress);
    throw;
  }
  onLog_ = std::move(log);
  onSteppedProgress_ = std::move(progress);
  // Nothing the verification touched is kept; the repair's work is written.
  dataTable_->DiscardBuffers(false, true);
  ReloadTableDefinition();
  if (clean) return true;
  for (size_t i = 1; i + 1 < lines.size(); ++i) LogLine("Remaining after repair: " + lines[i]);
  return false;
}

bool TDataCursor::RepairTable(bool verifyOnly, bool adoptBlobIds, bool serverProgress, bool serverLog,
                              bool forceIndexRebuild) {
  CheckNotOpen();
  CheckExclusive();
  if (!verifyOnly) CheckNotReadOnly();
  if (IsRemote()) return RemoteRepairTable(verifyOnly, adoptBlobIds, serverProgress, serverLog, forceIndexRebuild);
  SetRepairMode(true);
  bool result = false;
  try {
    OpenCursor();
    // A table whose files only open for reading can be verified, not repaired.
    if (!verifyOnly) CheckNotReadOnly();
    IndexFile().RaiseCacheCapacity(kMaintenanceIndexPages);
    result = TRepairRun(*this, verifyOnly, adoptBlobIds, forceIndexRebuild).Run();
    if (!verifyOnly) result = VerifyRepairedTable(adoptBlobIds) && result;
    if (verifyOnly) {
      // Nothing a verification touched reaches the files.
      textIndexParamsChanged_ = false;
      dataTable_->DiscardBuffers(false, true);
    }
  } catch (...) {
    if (verifyOnly && isOpen_) {
      textIndexParamsChanged_ = false;
      try {
        dataTable_->DiscardBuffers(false, true);
      } catch (const EZEFTAREngineError&) {
      }
    }
    try {
      CloseCursor();
    } catch (const EZEFTAREngineError&) {
    }
    SetRepairMode(false);
    throw;
  }
  SetRepairMode(false);
  CloseCursor();
  return result;
}
