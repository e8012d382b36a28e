// Record editing: new records prepared with their defaults, validity
// checks, and the appends, changes and deletions that keep every part of the
// table consistent in one pass under the table's write lock.
//
// Every write follows the same order: the table's write lock, then the
// record's lock; every check that can refuse the write (validity, unique
// keys, a record changed by someone else) before the first change; then
// keys, record, text index, BLOBs, counters and headers; the record lock is
// released before the write lock.
#include <algorithm>
#include <atomic>
#include <array>
#include <charconv>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "db/base/EngineErrors.h"
#include "db/base/EngineUtils.h"
#include "db/base/Languages.h"
#include "db/base/NumberConversions.h"
#include "db/engine/CursorBracket.h"
#include "db/engine/DataCursor.h"
#include "db/engine/DataSession.h"
#include "db/engine/DataTable.h"
#include "db/engine/RecordFieldCodec.h"
#include "db/expr/ExpressionLiterals.h"
#include "db/storage/DataFile.h"
#include "db/storage/IndexFile.h"
#include "db/storage/IndexTree.h"
#include "db/storage/LittleEndian.h"
#include "platform/Clock.h"

namespace {

// Back to the cursor's own index when a delete ends, also on a failure. A
// delete always switches away from it (to the deleted-records index at
// least), so it is not made current first as TCurrentIndexHold would; and
// record order, with no definition to load, is not made current again
// where the delete left it so (a real index is: its definition kept by the
// delete's switch scope is loaded again once that scope has ended). A
// DELETE of many records made five switches a record.
class TOwnIndexBack {
 public:
  explicit TOwnIndexBack(TIndexPosition& position) : position_(position), own_(position.CurrentIndex()) {}
  ~TOwnIndexBack() {
    if (own_ == IndexNumber::RecordOrder && position_.CurrentIndex() == own_) return;
    try {
      position_.SetCurrentIndex(own_);
    } catch (...) {
    }
  }
  uint8_t Own() const { return own_; }
  TOwnIndexBack(const TOwnIndexBack&) = delete;
  TOwnIndexBack& operator=(const TOwnIndexBack&) = delete;

 private:
  TIndexPosition& position_;
  uint8_t own_;
};

// TCursorBracketEnd for a record lock taken by a write: the lock is let go
// when the holder goes, with the same rule for a failure of the release
// during another error, and no general callable made and called per record.
class TRecordUnlockAtEnd {
 public:
  // Unarmed: the count of exceptions under way is taken when armed (a
  // write that takes no lock of its own asks nothing).
  explicit TRecordUnlockAtEnd(TDataCursor& cursor) : cursor_(cursor) {}
  TRecordUnlockAtEnd(TDataCursor& cursor, uint32_t record) : TRecordUnlockAtEnd(cursor) { Arm(record); }
  ~TRecordUnlockAtEnd() noexcept(false) {
    if (record_ == 0) return;
    if (std::uncaught_exceptions() == exceptions_) {
      cursor_.WriteUnlockRecord(record_, false);
      return;
    }
    try {
      cursor_.WriteUnlockRecord(record_, false);
    } catch (...) {
    }
  }
  void Arm(uint32_t record) {
    record_ = record;
    exceptions_ = std::uncaught_exceptions();
  }
  void Dismiss() { record_ = 0; }
  TRecordUnlockAtEnd(const TRecordUnlockAtEnd&) = delete;
  TRecordUnlockAtEnd& operator=(const TRecordUnlockAtEnd&) = delete;

 private:
  TDataCursor& cursor_;
  uint32_t record_ = 0;
  int exceptions_ = 0;
};

// The largest value image of any field (a string of 250 characters and its
// terminator is the longest).
constexpr size_t kValueSize = 256;

// The held keys' memory an emptied result keeps for its next run: a run of
// up to about 130,000 rows.
constexpr size_t kKeptResultKeyBytes = size_t(1) << 20;

// A decimal text as a whole number within [low, high]; anything else is the
// parser's conversion error.
int64_t ParseWholeNumber(const std::string& text, int64_t low, int64_t high) {
  const std::string trimmed = TrimText(text);
  int64_t value = 0;
  const char* first = trimmed.data();
  const char* last = first + trimmed.size();
  if (first != last && *first == '+') ++first;
  const auto [end, error] = std::from_chars(first, last, value);
  if (first == last || error != std::errc() || end != last || value < low || value > high)
    RaiseConvertError("'%s' is not a valid integer value", text);
  return value;
}

// A default naming the clock, compared without regard to case.
bool Is(const std::string& text, const char* word) {
  return CompareLocaleText(0, 0, TrimText(text).c_str(), true, 0, word) == 0;
}

int Compare(auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); }

// The 9 header bytes of an active record with that auto-increment value:
// what the deleted-records key of a live record is built from. Built where
// it is used and each part stored as wide as the key building loads it (the
// status byte alone, the auto-increment value as 4 bytes): a header handed
// back by value was read back as one 8-byte word over three narrower
// stores, a load that waits for the stores to reach the cache, at every
// deleted row.
struct TActiveHeader {
  explicit TActiveHeader(const uint8_t* record) {
    bytes[RecordSlot::Status] = RecordSlot::Active;
    std::memset(bytes + RecordSlot::Link, 0, 4);
    std::memcpy(bytes + RecordSlot::AutoInc, record + RecordSlot::AutoInc, 4);
  }
  TActiveHeader(const TActiveHeader&) = delete;
  TActiveHeader& operator=(const TActiveHeader&) = delete;
  const uint8_t* data() const { return bytes; }
  uint8_t bytes[RecordSlot::FirstField];
};

// The auto-increment value the table gives next: after 0x7FFFFFFF comes 1.
uint32_t FollowingAutoInc(uint32_t last) { return last >= 0x7FFFFFFFu ? 1 : last + 1; }

// An edit's keys go into the index cache before its record is complete
// (the first insert is also the unique check), and its text-index words
// while the record is held: pages a full cache wrote back meanwhile would
// reach the disk before their record, and a data header written with them
// would count a slot the file does not hold yet. So the write-back waits
// until the record is complete and released (Release), and is let go
// without writing when the edit fails.
class TIndexWriteBackHold {
 public:
  explicit TIndexWriteBackHold(TDataTable& table) : table_(&table) { table.HoldIndexWriteBack(); }
  ~TIndexWriteBackHold() {
    if (table_) table_->ReleaseIndexWriteBack(false);
  }
  TIndexWriteBackHold(const TIndexWriteBackHold&) = delete;
  TIndexWriteBackHold& operator=(const TIndexWriteBackHold&) = delete;
  void Release() { std::exchange(table_, nullptr)->ReleaseIndexWriteBack(true); }

 private:
  TDataTable* table_;
};

// Equal bytes in a run of key bytes. The runs of a plain change are a few
// bytes each (a number and its null flag, the auto-increment value, two
// such fields side by side): two overlapping words each side compare them
// without a call; longer or shorter runs go to memcmp.
// The first and the last word of each side, overlapping where n is less
// than two words: n from sizeof(W) to 2 * sizeof(W).
template <typename W>
inline bool SameInTwoWords(const uint8_t* a, const uint8_t* b, size_t n) {
  W a0, b0, a1, b1;
  std::memcpy(&a0, a, sizeof(W));
  std::memcpy(&b0, b, sizeof(W));
  std::memcpy(&a1, a + n - sizeof(W), sizeof(W));
  std::memcpy(&b1, b + n - sizeof(W), sizeof(W));
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

inline bool SameKeyRun(const uint8_t* a, const uint8_t* b, size_t n) {
  if (n >= 8 && n <= 16) return SameInTwoWords<uint64_t>(a, b, n);
  if (n >= 4 && n < 8) return SameInTwoWords<uint32_t>(a, b, n);
  return std::memcmp(a, b, n) == 0;
}

// What FlushBuffers does for a write of a shared table inside a
// transaction, where nothing reaches the files before the commit: the data
// header (and with an index file the index header) flagged for the commit,
// each flag moving its file's change counter as it does there; then the
// counters the caller saves as its own write's. Inline: each record of a
// statement's change or delete comes here, and a call of its own cost the
// change about 13 instructions a record. The files are those the writer
// has in hand: the table's links would only pass the same calls on to them.
[[gnu::always_inline]] inline std::tuple<uint32_t, uint32_t, uint32_t> FlagHeadersForCommit(const TDataTable& table,
                                                                                            TDataFile& data,
                                                                                            TIndexFile* index) {
  if (!table.ReadOnly()) {
    if (data.IsOpen()) data.SetHeaderModified();
    if (index && index->IsOpen()) index->MarkHeaderModified();
  }
  return {data.GetChangeCount(), index ? index->GetChangeCount() : table.GetIndexChangeCount(),
          data.GetBlobFieldCount() > 0 ? table.GetBlobChangeCount() : 0u};
}

}  // namespace

// ---- New records and their checks --------------------------------------------

void TDataCursor::InitRecord(uint8_t* buffer) {
  ClearRecordBuffer(buffer);
  if (!hasDefaults_) return;
  const uint16_t count = GetFieldCount();
  for (uint16_t n = 1; n <= count; ++n) {
    TFieldDescriptor f;
    GetTableFieldDescriptorByPosition(n, f);
    const std::string text = f.DefaultValue();
    if (text.empty()) continue;
    uint8_t value[kValueSize] = {};
    switch (f.DataType()) {
      case DataType::String:
        std::memcpy(value, text.data(), std::min(text.size(), sizeof value - 1));
        break;
      case DataType::Date:
        StoreI32(value, DateTimeToDayNumber(Is(text, "CURRENT_DATE") ? TodayDate() : ParseDateLiteral(text)));
        break;
      case DataType::Boolean:
        StoreU16(value, ParseBooleanLiteral(text) ? 1 : 0);
        break;
      case DataType::SmallInt:
        StoreU16(value, uint16_t(ParseWholeNumber(text, INT16_MIN, INT16_MAX)));
        break;
      case DataType::Word:
        StoreU16(value, uint16_t(ParseWholeNumber(text, 0, UINT16_MAX)));
        break;
      case DataType::Integer:
        StoreI32(value, int32_t(ParseWholeNumber(text, INT32_MIN, INT32_MAX)));
        break;
      case DataType::Float:
        StoreF64(value, ParseFloatLiteral(text));
        break;
      case DataType::Bcd:
        CurrencyToBcd(f.PhysicalDecimals(), value, ParseCurrencyLiteral(text), f.Name(), tableName_);
        break;
      case DataType::Time: {
        const double now = NowDateTime();
        StoreI32(value, DateTimeToTimeMs(Is(text, "CURRENT_TIME") ? now - int64_t(now) : ParseTimeLiteral(text)));
        break;
      }
      case DataType::TimeStamp: {
        const double now = NowDateTime();
        double moment = 0;
        if (Is(text, "CURRENT_TIMESTAMP"))
          moment = now;
        else if (Is(text, "CURRENT_DATE"))
          moment = TodayDate();
        else if (Is(text, "CURRENT_TIME"))
          moment = now - int64_t(now);
        else
          moment = ParseTimeStampLiteral(text);
        StoreF64(value, DateTimeToTimeStampMs(moment));
        break;
      }
      case DataType::LargeInt:
        StoreI64(value, ParseWholeNumber(text, INT64_MIN, INT64_MAX));
        break;
      default:
        break;
    }
    PutTableField(n, buffer, value);
  }
}

void TDataCursor::CheckValidity(const uint8_t* buffer) {
  if (!hasValidityChecks_) return;
  const uint16_t count = GetFieldCount();
  for (uint16_t n = 1; n <= count; ++n) {
    TFieldDescriptor f;
    GetTableFieldDescriptorByPosition(n, f);
    const std::string minimum = f.MinValue(), maximum = f.MaxValue();
    if (!f.Required() && minimum.empty() && maximum.empty()) continue;
    bool isNull = true;
    uint8_t value[kValueSize] = {};
    GetTableField(f.FieldNumber(), buffer, isNull, value);
    if (f.Required() && isNull) RaiseCursorError(ZEFTAR_REQDERR, f.Name());
    // The bounds apply to the stored bytes, also those of a null field.
    if (!minimum.empty() && !CheckFieldBound(minimum, false, f, value)) RaiseCursorError(ZEFTAR_MINVALERR, f.Name());
    if (!maximum.empty() && !CheckFieldBound(maximum, true, f, value)) RaiseCursorError(ZEFTAR_MAXVALERR, f.Name());
  }
}

bool TDataCursor::CheckFieldBound(const std::string& bound, bool isMaximum, const TFieldDescriptor& field,
                                  const uint8_t* value) {
  int order = 0;  // the value against the bound
  switch (field.DataType()) {
    case DataType::String: {
      // The stored characters end at their terminator or the field's size.
      const char* text = reinterpret_cast<const char*>(value);
      const std::string stored(text, std::find(text, text + field.PhysicalSize(), '\0'));
      order = CompareLocaleText(languageId_, sortId_, stored.c_str(), false, 0, bound.c_str());
      break;
    }
    case DataType::Date:
      order = Compare(LoadI32(value), DateTimeToDayNumber(ParseDateLiteral(bound)));
      break;
    case DataType::SmallInt:
      order = Compare(int64_t(int16_t(LoadU16(value))), ParseWholeNumber(bound, INT16_MIN, INT16_MAX));
      break;
    case DataType::Integer:
      order = Compare(int64_t(LoadI32(value)), ParseWholeNumber(bound, INT32_MIN, INT32_MAX));
      break;
    case DataType::Float:
      order = Compare(LoadF64(value), ParseFloatLiteral(bound));
      break;
    case DataType::Bcd:
      order = Compare(BcdToCurrency(value, field.Name(), tableName_), ParseCurrencyLiteral(bound));
      break;
    case DataType::Time:
      order = Compare(LoadI32(value), DateTimeToTimeMs(ParseTimeLiteral(bound)));
      break;
    case DataType::TimeStamp:
      order = Compare(LoadF64(value), DateTimeToTimeStampMs(ParseTimeStampLiteral(bound)));
      break;
    case DataType::Word:
      order = Compare(int64_t(LoadU16(value)), ParseWholeNumber(bound, 0, UINT16_MAX));
      break;
    case DataType::LargeInt:
      order = Compare(LoadI64(value), ParseWholeNumber(bound, INT64_MIN, INT64_MAX));
      break;
    default:
      return true;
  }
  return isMaximum ? order <= 0 : order >= 0;
}

// ---- Copies of the current record --------------------------------------------

uint16_t TDataCursor::CloneCurRecord(uint8_t* buffer) {
  if (IsRemote()) return RemoteCloneCurRecord(buffer);
  CheckForChanges();
  TCursorBracketEnd read(*this, &TDataCursor::EndRead);
  if (AtBOF() && AtEOF()) return ZEFTAR_NOCURRREC;
  FetchCurrentRecord(true);
  if (!buffer) return 0;
  uint8_t* source = recordObject_->GetBuffer();
  ClearRecordBuffer(buffer);
  for (uint16_t n = 1; n <= fieldCount_; ++n) {
    const TFieldDescriptor& f = Field(n);
    const uint16_t number = restructuring_ ? f.FieldNumber() : n;
    bool isNull = true;
    uint8_t value[kValueSize] = {};
    GetField(number, source, isNull, value);
    if (isNull) continue;
    if (f.DataType() != DataType::Blob) {
      PutField(number, buffer, value, true);
      continue;
    }
    // A BLOB of its own, freed with the record once it is appended.
    uint32_t size = 0, unused = 0;
    CheckBlobCode(OpenBlob(number, source, 1, false, false, size));
    TCursorBracketEnd freeSource([&] { CheckBlobCode(FreeBlob(number, source, false, false)); });
    std::vector<uint8_t> contents(size);
    uint32_t read = 0;
    CheckBlobCode(GetBlob(number, source, 0, contents.data(), size, read));
    CheckBlobCode(OpenBlob(number, buffer, 2, false, true, unused));
    CheckBlobCode(PutBlob(number, buffer, 0, contents.data(), read));
  }
  if (autoIncSuppressed_) SetRecordAutoIncValue(buffer, recordObject_->GetAutoIncValue());
  return 0;
}

// ---- Shared steps of the writes ------------------------------------------------

namespace {

// The numbers of the indexes a record's keys go into, in index order, into
// a list of at most 256; their count.
size_t ListEditedIndexes(TIndexFile& file, uint8_t* list) {
  size_t count = 0;
  // An internal primary index, and a slot kept for reuse, hold no keys.
  for (int i = IndexNumber::Primary; i <= file.GetIndexCount() && i <= 255; ++i)
    if (file.IndexDescriptorRef(uint8_t(i)).FieldCount() > 0 &&
        !(i == IndexNumber::Primary && file.GetInternalPrimaryIndex()))
      list[count++] = uint8_t(i);
  return count;
}

}  // namespace

std::vector<uint8_t> TDataCursor::EditedIndexes() const {
  std::array<uint8_t, 256> list;
  return {list.data(), list.data() + ListEditedIndexes(IndexFile(), list.data())};
}

template <typename Visit>
bool TDataCursor::ForEachKeyByteRange(uint8_t index, Visit&& visit) const {
  const TIndexDescriptor& d = IndexFile().IndexDescriptorRef(index);
  const TDataFile& file = TableDataFile();
  const uint8_t count = std::min<uint8_t>(d.FieldCount(), IndexFileLimits::MaxKeyFields);
  for (uint8_t k = 0; k < count; ++k) {
    const TFieldDescriptor* f = file.FieldDescriptorAt(d.FieldNumber(k));
    if (!f || f->FieldNumber() != d.FieldNumber(k) || !FieldFitsRecord(*f, recordBufferSize_)) return false;
    const size_t offset = f->RecordOffset();
    const size_t bytes = f->IsAutoInc() ? f->PhysicalSize()
                         : f->DataType() == DataType::Blob
                             ? 1u + std::max<size_t>(f->PhysicalSize(), kBlobReferenceSize)
                             : 1u + f->PhysicalSize();
    if (!visit(offset, bytes)) return false;
  }
  return true;
}

bool TDataCursor::KeyBytesUnchanged(uint8_t index, const uint8_t* before, const uint8_t* after) const {
  // The key image depends on nothing but these bytes and the index's own
  // settings, so equal bytes give the equal key the full comparison would
  // find; anything unusual is left to that comparison.
  const bool sameAutoInc = std::memcmp(before + RecordSlot::AutoInc, after + RecordSlot::AutoInc, 4) == 0;
  if (index == IndexNumber::Deleted) return sameAutoInc;
  if (restructuring_) return false;
  const auto same = [&](size_t offset, size_t bytes) {
    return std::memcmp(before + offset, after + offset, bytes) == 0;
  };
  if (keyByteHolds_ == 0 || !WriteShortCuts()) {
    // A key of a non-unique index ends with the auto-increment value.
    if (!IndexFile().IndexDescriptorRef(index).Unique() && !sameAutoInc) return false;
    return ForEachKeyByteRange(index, same);
  }
  // The same runs, as worked out at the first write of the hold.
  if (keyByteRanges_.size() <= index) keyByteRanges_.resize(size_t(index) + 1);
  TKeyByteRanges& plan = keyByteRanges_[index];
  if (!plan.known) {
    plan.unique = IndexFile().IndexDescriptorRef(index).Unique();
    plan.runs.clear();
    plan.comparable = ForEachKeyByteRange(index, [&](size_t offset, size_t bytes) {
      plan.runs.emplace_back(uint32_t(offset), uint32_t(bytes));
      return true;
    });
    plan.known = true;
  }
  if (!plan.comparable || (!plan.unique && !sameAutoInc)) return false;
  for (const auto& [offset, bytes] : plan.runs)
    if (!same(offset, bytes)) return false;
  return true;
}

// In line: every delete and every held change of a statement asks it once a
// record, where its call cost about as much as its body.
[[gnu::always_inline]] inline uint32_t TDataCursor::EditedRecordNumber() const {
  const uint32_t r = recordObject_ ? recordObject_->RecordNumber() : 0;
  // Without a current record there is nothing to write over.
  if (r == 0 || recordObject_->IsDeleted()) RaiseCursorError(ZEFTAR_NOCURRREC);
  return r;
}

bool TDataCursor::HoldRecordForWrite(uint32_t r) {
  if (exclusive_ || noLocking_) return false;
  // A record whose lock byte the transaction holds already to its end (a
  // statement changing many records holds them as one span): the lock and
  // its release would change nothing another program sees, only this
  // table object's marks, which are set as they would leave them. The
  // lock's look for a change of the table is left out: the write bracket
  // just taken has brought the cursor up to date, and no lock is taken
  // here that could find another.
  if (isOpen_ && WriteShortCuts() && dataTable_->MarkRecordWrittenInTransaction(r)) {
    lockedRecordNumber_ = 0;
    return false;
  }
  if (dataTable_->IsRecordEditLocked(r)) {
    // Another cursor of this table is editing it.
    if (r != lockedRecordNumber_) RaiseCursorError(ZEFTAR_RECLOCKFAILED);
    return false;
  }
  LockRecord(r);
  return true;
}

// In line: every held change and delete of a statement stores its record so,
// and the call cost about 19 instructions a record.
[[gnu::always_inline]] inline void TDataCursor::StoreRecordObject(uint32_t r, TDataFile& file) {
  TRecord* cached = nullptr;
  // Every byte of the cached record is replaced below when RecordObject
  // holds a whole image: a record not cached need not be read in first.
  const bool whole = recordObject_->RecordSize() >= file.GetRecordSize() && WriteShortCuts();
  // Under the write lock the read cannot meet another writer's change.
  while (!(whole ? file.GetRecordToReplace(this, r, cached) : GetRecord(r, false, true, cached))) {
  }
  cached->Assign(*recordObject_);
  cached->SetModified(true);
  // Through the file in hand: the cursor's own release would ask the table
  // for it again.
  file.ReleaseRecord(cached);
}

void TDataCursor::ResyncAfterFailedWrite(bool reposition) {
  // The position is found again; a record that was not written is not taken
  // into the range or filter, and the write's own error is the one passed on.
  if (!reposition) return;
  try {
    ResyncPosition();
  } catch (...) {
  }
}

bool TDataCursor::PostRecordBlobs(uint8_t* record, bool deleted) {
  if (GetBlobFieldCount() == 0) return false;
  AssignBlobIDs(record, true, deleted);
  const bool written = WriteBlobs();
  PutBlobReferences(record, true, deleted);
  FreeAllBlobs(false, false);
  return written;
}

// ---- Append -------------------------------------------------------------------

void TDataCursor::AppendRecord(uint8_t* buffer, bool reposition) {
  CheckNotReadOnly();
  // Asked here: the check's frame (a field descriptor and its texts) is
  // set up before its own test, on every row of a bulk INSERT.
  if (hasValidityChecks_) CheckValidity(buffer);
  if (IsRemote()) return RemoteAppendRecord(buffer, reposition);
  BeginWrite();
  // Closed as TCursorBracketEnd would close it, without its two counts of
  // the exceptions under way: a bulk INSERT comes here for each row.
  RunThenClose(*this, &TDataCursor::EndWrite, [&] { AppendInWrite(buffer, reposition); });
}

void TDataCursor::AppendInWrite(uint8_t* buffer, bool reposition) {
  const uint32_t n = GetNextFreeRecord();
  const uint32_t slots = GetPhysicalRecordCount();
  TCursorBracketEnd unlock(nullptr);
  if (AppendSlotUnseen(n, slots)) {
    // What the lock and its release leave behind, but the lock.
    lockedRecordNumber_ = 0;
  } else {
    LockRecord(n);
    unlock.Arm([this, n] { WriteUnlockRecord(n, false); });
  }
  TIndexWriteBackHold hold(*dataTable_);
  try {
    // The steps below make each index current in turn, straight from one to
    // the next (an index switch loads its definition: no switch back in
    // between); the cursor's own index comes back before the record is
    // written, and on any failure.
    const uint8_t own = position_->CurrentIndex();
    // The own index is current already: it is loaded again only where a
    // step failed with another index current.
    struct TOwnIndexBack {
      TIndexPosition& position;
      uint8_t own;
      ~TOwnIndexBack() {
        try {
          if (position.CurrentIndex() != own) position.SetCurrentIndex(own);
        } catch (...) {
        }
      }
    } restore{*position_, own};
    // Under the write lock no definition changes: each index's definition
    // is read at its first switch of this append, later switches to it take
    // the kept copy; so do the next appends while no definition and no
    // field descriptor changed in between.
    std::optional<TIndexSwitchScope> switches(std::in_place, *position_, KeyFieldSerial());
    const uint32_t last = GetLastAutoIncValue();
    if (!autoIncSuppressed_) SetRecordAutoIncValue(buffer, FollowingAutoInc(last));

    // Every refusal before the first change. A full data file is one: the
    // keys would otherwise be in the indexes when the slot is refused. The
    // lists and keys of a table with a few indexes stay on the stack: no
    // allocation per append.
    dataTable_->DataFile().File().CheckRoomForRecord(n);
    std::array<uint8_t, 256> indexes;
    const size_t indexCount = ListEditedIndexes(IndexFile(), indexes.data());
    // So are full index and BLOB files: a key, a split page or a record
    // would otherwise stay behind when a later index or a memo is refused.
    IndexFile().CheckRoomForKeys(indexCount + 1);
    CheckRoomForBlobs();
    constexpr size_t kKey = IndexFileLimits::MaxKeyLength;
    constexpr size_t kLocalKeys = 4;
    std::array<uint8_t, kLocalKeys * kKey> localKeys;
    std::vector<uint8_t> heapKeys;
    uint8_t* keys = localKeys.data();
    if (indexCount + 1 > kLocalKeys) {
      heapKeys.resize((indexCount + 1) * kKey);
      keys = heapKeys.data();
    }
    // Not cleared: each key is written whole by its builder, which clears
    // the index's key length first, and nothing reads a key past that
    // length (the index's pages take the same descriptor's length). The
    // general way clears them all, for the tests to compare.
    if (!WriteShortCuts()) std::memset(keys, 0, (indexCount + 1) * kKey);
    uint8_t* const deletedKey = keys + indexCount * kKey;
    const bool checkUnique = !queryTable_ || recordNumberOrder_;
    // The first index's key, when no later check could refuse the record
    // (no other index refuses duplicates), is checked by its own insert,
    // which comes before any other change: in one descent with it.
    bool checkFirstInInsert = checkUnique && !autoIncSuppressed_ && indexCount > 0;
    for (size_t i = 1; checkFirstInInsert && i < indexCount; ++i)
      if (IndexFile().IndexDescriptorRef(indexes[i]).Unique()) checkFirstInInsert = false;
    for (size_t i = 0; i < indexCount; ++i) {
      position_->SetCurrentIndex(indexes[i]);
      BuildKey(buffer, keys + i * kKey);
      if (checkUnique && !(i == 0 && checkFirstInInsert) && IsDuplicateKey(keys + i * kKey)) RaiseKeyViolation();
    }
    const TActiveHeader header(buffer);
    // The deleted-records key comes from the record alone: its index is made
    // current only where it is searched.
    BuildDeletedKey(header.data(), deletedKey);
    if (autoIncSuppressed_) {
      // A given auto-increment value an active record has already.
      position_->SetCurrentIndex(IndexNumber::Deleted);
      if (IsDuplicateKey(deletedKey)) RaiseKeyViolation();
    }

    for (size_t i = 0; i < indexCount; ++i) {
      position_->SetCurrentIndex(indexes[i]);
      if (i == 0 && checkFirstInInsert) {
        if (!tree_->InsertKeyUnlessDuplicate(keys, n)) RaiseKeyViolation();
      } else {
        InsertKey(keys + i * kKey, n);
      }
    }
    position_->SetCurrentIndex(own);
    TRecord* record = nullptr;
    // A new slot's record is written whole below: a cache record recycled
    // for it is not cleared first (the general way clears it, for the tests
    // to compare).
    bool stale = false;
    TDataFile& dataFile = dataTable_->DataFile().File();
    if (WriteShortCuts()) {
      while (!dataFile.AllocateRecordToFill(this, record, stale)) {
      }
      record->SetRecordSize(recordBufferSize_);
    } else {
      while (!AllocateRecord(record)) {
      }
    }
    // Given back however the append ends; the release cannot fail. A
    // record given up before its fill is left cleared, as a new slot's
    // record is until the append writes it.
    struct TRecordRelease {
      TDataCursor& cursor;
      TRecord* record;
      bool stale;
      ~TRecordRelease() {
        if (!record) return;
        if (stale) record->Clear(false);
        cursor.ReleaseRecord(record);
      }
    } release{*this, record, stale};
    if (record->RecordNumber() != n) RaiseCursorError(ZEFTAR_INDEXCORRUPT);
    {
      TCurrentIndexHold index(*position_, IndexNumber::Deleted);
      if (n != slots + 1) {
        // A reused slot: its entry in the deleted-records index moves.
        std::vector<uint8_t> oldKey(IndexFileLimits::MaxKeyLength);
        BuildDeletedKey(record->GetBuffer(), oldKey.data());
        ReplaceKey(oldKey.data(), deletedKey, n);
      } else {
        InsertKey(deletedKey, n);
      }
    }
    switches.reset();
    if (!WriteShortCuts()) {
      if (!autoIncSuppressed_) {
        record->Clear(true);
        SetRecordAutoIncValue(buffer, record->GetAutoIncValue());
      } else {
        record->Clear(false);
        SetLastAutoIncValue(std::max(GetRecordAutoIncValue(buffer), last));
      }
      record->SetData(buffer);
      record->SetAutoIncValue(GetRecordAutoIncValue(buffer));
    } else {
      // The same image in one pass: the table's next auto-increment value
      // taken as the clearing would take it, or the given one kept.
      if (!autoIncSuppressed_) SetRecordAutoIncValue(buffer, dataFile.NextAutoIncValue());
      else SetLastAutoIncValue(std::max(GetRecordAutoIncValue(buffer), last));
      record->FillAppended(buffer, GetRecordAutoIncValue(buffer));
      release.stale = false;
    }
    IncTableRecordCount();
    AddTextIndexEntries(record->GetBuffer());
    const bool blobsWritten = PostRecordBlobs(record->GetBuffer(), false);
    recordObject_->Assign(*record);
    recordObject_->SetRecordSize(recordBufferSize_);
    if (n == slots + 1) currentRecordNumber_ = n;
    release.record = nullptr;
    ReleaseRecord(record);
    hold.Release();
    if (!blobsWritten && !exclusive_ && dataTable_->IsInTransaction() && WriteShortCuts()) {
      // FlushBuffers of a shared table's write inside a transaction, which
      // only flags the two headers for the commit and saves the counters as
      // the cursor's own: a bulk INSERT comes here for each row.
      TIndexFile& indexFile = dataTable_->IndexFile().File();
      std::tie(dataChangeCount_, indexChangeCount_, blobChangeCount_) =
          FlagHeadersForCommit(*dataTable_, dataFile, &indexFile);
    } else {
      FlushBuffers(false, false, true, true, blobsWritten);
    }
  } catch (...) {
    ResyncAfterFailedWrite(reposition);
    throw;
  }
  if (reposition) {
    UpdateAfterRecordChange(n, recordObject_->GetBuffer());
    ResyncPosition();
  }
}

uint64_t TDataCursor::KeyFieldSerial() const {
  // GetTableKeyField reads the data file's descriptors in place only here.
  if (!WriteShortCuts() || restructuring_ || IsRemote() || !dataTable_) return 0;
  return TableDataFile().FieldDefinitionSerial();
}

bool TDataCursor::AppendSlotUnseen(uint32_t n, uint32_t slots) const {
  if (!isOpen_ || !dataTable_ || IsRemote() || n != slots + 1) return false;
  // Another program asks for a record's lock to append it (after taking the
  // write mutex) or to edit a record it has read (the slot is in the file
  // only once the write lock is given back, or once the transaction
  // commits): neither can happen while this write lasts.
  return dataTable_->WriteLocked() || dataTable_->WritesWaitForCommit();
}

// ---- Modify -------------------------------------------------------------------

void TDataCursor::ModifyRecord(uint8_t* buffer, bool unlock, bool reposition) {
  CheckNotReadOnly();
  CheckValidity(buffer);
  if (IsRemote()) return RemoteModifyRecord(buffer, unlock, reposition);
  const bool optimistic = Session()->LockProtocol() == lpOptimistic;
  // The image the edit started from, proved again under the write lock.
  std::vector<uint8_t> started;
  if (optimistic) started.assign(recordObject_->GetBuffer(), recordObject_->GetBuffer() + recordBufferSize_);
  const uint32_t startedNumber = recordObject_->RecordNumber();
  BeginWrite();
  TCursorBracketEnd write(*this, &TDataCursor::EndWrite);
  TRecordUnlockAtEnd unlockAfter(*this);
  if (optimistic && !exclusive_) {
    if (editing_ || !recordObject_->IsEqual(started.data())) {
      editing_ = true;
      RaiseCursorError(ZEFTAR_KEYORRECDELETED);
    }
  }
  // Taking the write lock may have found the record gone and moved the
  // cursor on: the new image must not land on the record that followed.
  if (recordObject_->RecordNumber() != startedNumber) RaiseCursorError(ZEFTAR_KEYORRECDELETED);
  const uint32_t r = EditedRecordNumber();
  if (optimistic && !exclusive_) {
    LockRecord(r);
    unlockAfter.Arm(r);
  } else if (!optimistic && HoldRecordForWrite(r)) {
    // Nobody held the record: it is locked for the write only.
    unlockAfter.Arm(r);
  }
  TIndexWriteBackHold hold(*dataTable_);
  try {
    const uint8_t own = position_->CurrentIndex();
    TCurrentIndexHold restore(*position_, own);
    uint8_t* old = recordObject_->GetBuffer();
    bool keysChanged = false;
    {
      // See AppendRecord: definitions are read once per index, and the next
      // modifies take them on while no definition and no field changed; the
      // scope ends with the cursor's own index back.
      TIndexSwitchScope switches(*position_, position_->InSwitchScope() ? 0 : KeyFieldSerial());
      if (!autoIncSuppressed_)
        SetRecordAutoIncValue(buffer, recordObject_->GetAutoIncValue());
      else
        SetLastAutoIncValue(std::max(GetRecordAutoIncValue(buffer), GetLastAutoIncValue()));

      // Only changed keys are checked and replaced.
      struct TKeyChange {
        uint8_t index;
        std::vector<uint8_t> oldKey, newKey;
      };
      std::vector<TKeyChange> changes;
      // The list on the stack: a modify that changes no key allocates nothing.
      std::array<uint8_t, 257> indexes;
      size_t indexCount = ListEditedIndexes(IndexFile(), indexes.data());
      if (autoIncSuppressed_) indexes[indexCount++] = IndexNumber::Deleted;
      const bool checkUnique = !queryTable_ || recordNumberOrder_;
      // Indexes whose key bytes are untouched are passed over without loading
      // their definitions; the others are made current straight one after the
      // other (the cursor's own index comes back at the end, or on a failure).
      bool switched = false;
      for (size_t n = 0; n < indexCount; ++n) {
        const uint8_t i = indexes[n];
        if (KeyBytesUnchanged(i, old, buffer)) continue;
        position_->SetCurrentIndex(i);
        switched = true;
        TKeyChange change{i, std::vector<uint8_t>(IndexFileLimits::MaxKeyLength),
                          std::vector<uint8_t>(IndexFileLimits::MaxKeyLength)};
        if (i == IndexNumber::Deleted) {
          BuildDeletedKey(TActiveHeader(old).data(), change.oldKey.data());
          BuildDeletedKey(TActiveHeader(buffer).data(), change.newKey.data());
        } else {
          BuildKey(old, change.oldKey.data());
          BuildKey(buffer, change.newKey.data());
        }
        if (CompareKeys(change.oldKey.data(), change.newKey.data(), position_->KeyLength()) == 0) continue;
        if ((checkUnique || i == IndexNumber::Deleted) && IsDuplicateKey(change.newKey.data())) RaiseKeyViolation();
        changes.push_back(std::move(change));
      }

      // No key is replaced unless the index and BLOB files have room for all
      // of the change (see AppendRecord).
      if (!changes.empty()) IndexFile().CheckRoomForKeys(changes.size());
      CheckRoomForBlobs();
      for (const TKeyChange& change : changes) {
        position_->SetCurrentIndex(change.index);
        ReplaceKey(change.oldKey.data(), change.newKey.data(), r);
      }
      if (switched) position_->SetCurrentIndex(own);
      keysChanged = !changes.empty();
    }
    const bool wordsChanged = UpdateTextIndexEntries(buffer, old);
    if (!keysChanged) keysChanged = wordsChanged;
    recordObject_->SetData(buffer);
    recordObject_->SetAutoIncValue(GetRecordAutoIncValue(buffer));
    const bool blobsWritten = PostRecordBlobs(recordObject_->GetBuffer(), false);
    StoreRecordObject(r, dataTable_->DataFile().File());
    hold.Release();
    FlushBuffers(false, false, true, keysChanged, blobsWritten);
    if (unlock && !optimistic && lockedRecordNumber_ == r && !exclusive_) {
      unlockAfter.Dismiss();
      WriteUnlockRecord(r, false);
    }
  } catch (...) {
    ResyncAfterFailedWrite(reposition);
    throw;
  }
  if (reposition) {
    UpdateAfterRecordChange(r, recordObject_->GetBuffer());
    ResyncPosition();
  }
}

const TDataCursor::THeldModifyPlan& TDataCursor::HeldModifyPlan() {
  THeldModifyPlan& plan = heldModifyPlan_;
  if (plan.known) return plan;
  plan.known = true;
  plan.plain = false;
  plan.runs.clear();
  if (restructuring_ || GetBlobFieldCount() != 0 || dataTable_->HasBlobFields() || HasTextIndexFields()) return plan;
  std::array<uint8_t, 256> indexes;
  const size_t count = ListEditedIndexes(IndexFile(), indexes.data());
  bool anyNonUnique = false;
  for (size_t n = 0; n < count; ++n) {
    const uint8_t i = indexes[n];
    anyNonUnique = anyNonUnique || !IndexFile().IndexDescriptorRef(i).Unique();
    const bool comparable = ForEachKeyByteRange(i, [&](size_t offset, size_t bytes) {
      plan.runs.emplace_back(uint32_t(offset), uint32_t(bytes));
      return true;
    });
    if (!comparable) {
      plan.runs.clear();
      return plan;
    }
  }
  // A non-unique index's key ends with the record's auto-increment value
  // (see KeyBytesUnchanged).
  if (anyNonUnique) plan.runs.emplace_back(uint32_t(RecordSlot::AutoInc), 4u);
  // Runs that touch or overlap become one: adjacent key columns are then
  // compared in one go.
  std::sort(plan.runs.begin(), plan.runs.end());
  std::vector<std::pair<uint32_t, uint32_t>> merged;
  for (const auto& [offset, bytes] : plan.runs) {
    if (!merged.empty() && offset <= merged.back().first + merged.back().second) {
      merged.back().second = std::max(merged.back().second, offset + bytes - merged.back().first);
      continue;
    }
    merged.emplace_back(offset, bytes);
  }
  plan.runs = std::move(merged);
  plan.plain = true;
  return plan;
}

bool TDataCursor::ModifyHeldRecord(uint8_t* buffer, bool countersChecked) {
  // Each condition stands for a step of ModifyRecord that would do nothing
  // here: no validity to check, no file lock to take, BeginWrite with the
  // write lock held and nothing changed since, no index switched, no BLOB
  // or word to write, no key to replace, the record's lock byte held by
  // the transaction to its end (MarkRecordWrittenInTransaction, as
  // HoldRecordForWrite uses it) or taken as HoldRecordForWrite takes it.
  if (keyByteHolds_ == 0 || !WriteShortCuts() || !isOpen_ || readOnly_ ||
      exclusive_ || noLocking_ || restructuring_ || autoIncSuppressed_ || hasValidityChecks_ || !dataTable_ ||
      !recordObject_ || IsRemote())
    return false;
  if (Session()->LockProtocol() == lpOptimistic) return false;
  TDataTable& table = *dataTable_;
  if (!table.IsInTransaction() || !(table.WriteLocked() || table.WritesWaitForCommit()) ||
      (!countersChecked && LocalTableChanged()))
    return false;
  const uint32_t r = recordObject_->RecordNumber();
  if (r == 0 || recordObject_->IsDeleted()) return false;
  const THeldModifyPlan& plan = heldModifyPlan_.known ? heldModifyPlan_ : HeldModifyPlan();
  if (!plan.plain) return false;
  const uint8_t* old = recordObject_->GetBuffer();
  // As ModifyRecord: the record keeps its auto-increment value (the one
  // change to buffer a refusal below leaves, which ModifyRecord makes too).
  // Its bytes copied as they stand, without a call each way.
  std::memcpy(buffer + RecordSlot::AutoInc, old + RecordSlot::AutoInc, 4);
  for (const auto& [offset, bytes] : plan.runs)
    if (!SameKeyRun(old + offset, buffer + offset, bytes)) return false;
  // A record whose lock byte the transaction does not hold yet (the first
  // records of a transaction, before its span) takes it here, at the point
  // of the write where ModifyRecord takes it, with the same waits and
  // refusal; the rest of the write is the same as for a held record.
  bool lockable = false;
  if (!table.MarkRecordWrittenInTransaction(r, &lockable) && !lockable) return false;
  // BeginWrite as it goes with the lock held, and its EndWrite, which may
  // give other programs' readers their turn as after any write.
  ++writeDepth_;
  // The read lock is not taken inside a transaction, so the lock sees no
  // change; were it to, the record would be read again the general way,
  // its lock byte held by then.
  bool sawChange = false;
  // EndWrite's own checks were made above: the cursor is local and takes locks.
  RunThenEnd([&] {
    sawChange = lockable && table.LockRecordWrittenInTransaction(r);
    if (!sawChange) {
      lockedRecordNumber_ = 0;
      // The fields; the auto-increment value is the record's own already
      // (copied into buffer above), and SetData marks it modified.
      recordObject_->SetData(buffer);
      TDataFile& dataFile = table.DataFile().File();
      StoreRecordObject(r, dataFile);
      // FlushBuffers inside a transaction: the data header flagged for the
      // commit (its change counter moves), and the counters saved as the
      // cursor's own write.
      std::tie(dataChangeCount_, indexChangeCount_, blobChangeCount_) =
          FlagHeadersForCommit(table, dataFile, nullptr);
    }
  }, [this] {
    if (writeDepth_ > 0) --writeDepth_;
    if (isOpen_) dataTable_->EndWriteBracket();
  });
  return !sawChange;
}

void TDataCursor::CancelRecord() {
  if (IsRemote()) return RemoteCancelRecord();
  if (Session()->LockProtocol() == lpOptimistic) {
    editing_ = false;
    return;
  }
  // Only a lock this cursor holds: cancelling an insert holds none.
  if (lockedRecordNumber_ != 0) WriteUnlockRecord(lockedRecordNumber_, false);
}

// ---- Delete -------------------------------------------------------------------

void TDataCursor::DeleteRecord(const uint8_t* buffer, bool reposition) {
  CheckNotReadOnly();
  if (IsRemote()) return RemoteDeleteRecord(buffer, reposition);
  BeginWrite();
  // A DELETE of many records comes here for each.
  RunThenClose(*this, &TDataCursor::EndWrite, [&] { DeleteInWrite(buffer, reposition); });
}

bool TDataCursor::DeleteHeldRecord(bool countersChecked) {
  // BeginWrite as it goes with the write lock held and the change counters
  // where the cursor saw them, and DeleteInWrite without the comparison of
  // the caller's image: nobody has written the table since the cursor's
  // last read, so the record object holds the record that read gave the
  // caller.
  if (!WriteShortCuts() || !isOpen_ || readOnly_ || exclusive_ || noLocking_ ||
      resultKeysWait_ || !dataTable_ || !recordObject_ || IsRemote())
    return false;
  const TDataTable& table = *dataTable_;
  if (!table.IsInTransaction() || !(table.WriteLocked() || table.WritesWaitForCommit()) ||
      (!countersChecked && LocalTableChanged()))
    return false;
  ++writeDepth_;
  // EndWrite's own checks were made above: the cursor is local and takes locks.
  RunThenEnd([&] { DeleteInWrite(nullptr, false); }, [this] {
    if (writeDepth_ > 0) --writeDepth_;
    if (isOpen_) dataTable_->EndWriteBracket();
  });
  return true;
}

namespace {

// What a delete asks of the table's definitions: the indexes a record's keys
// go into, whether the table has BLOB fields and whether it has a text
// index (words to take out). It depends on nothing but
// the index file's and the data file's definitions, so the two definition
// serials name it: a serial is never taken twice in the process, whatever
// file or cursor. The last one is kept for the thread's next delete (a
// DELETE of many records asked both files for it at each record).
struct TDeletePlan {
  uint64_t indexSerial = 0;
  uint64_t fieldSerial = 0;
  bool blobFields = false;
  bool textIndex = false;
  size_t indexCount = 0;
  std::array<uint8_t, 256> indexes{};
};

constinit thread_local TDeletePlan tDeletePlan;

const TDeletePlan& DeletePlanOf(TIndexFile& index, const TDataFile& data) {
  TDeletePlan& plan = tDeletePlan;
  // The long way works it out at each delete, as before the plan was kept.
  if (plan.indexSerial != index.DefinitionSerial() || plan.fieldSerial != data.FieldDefinitionSerial() ||
      !TDataCursor::WriteShortCuts()) {
    plan.indexSerial = index.DefinitionSerial();
    plan.fieldSerial = data.FieldDefinitionSerial();
    plan.blobFields = data.GetBlobFieldCount() > 0;
    plan.textIndex = index.IndexDescriptorRef(IndexNumber::Text).FieldCount() > 0;
    plan.indexCount = ListEditedIndexes(index, plan.indexes.data());
  }
  return plan;
}

}  // namespace

void TDataCursor::DeleteInWrite(const uint8_t* buffer, bool reposition) {
  const uint32_t r = EditedRecordNumber();
  // A closed cursor's files answer as closed handles would, before the
  // record's lock is looked at.
  if (!dataTable_) RaiseCursorError(ZEFTAR_OSEBADF);
  // A record whose lock byte the transaction holds to its end is only
  // marked as the lock and its release would leave it (see
  // HoldRecordForWrite): a DELETE of many records holds them as one span.
  // The mark finds a record another cursor edits and then sets nothing:
  // where it is set, the record was not edited, and asking that first as
  // well would only repeat the look at the same bit.
  const bool markable = isOpen_ && !exclusive_ && !noLocking_ && WriteShortCuts();
  bool heldByTransaction = markable && (!buffer || recordObject_->IsEqual(buffer)) &&
                           dataTable_->MarkRecordWrittenInTransaction(r);
  if (heldByTransaction) {
    lockedRecordNumber_ = 0;
  } else if (!dataTable_->IsRecordEditLocked(r)) {
    // Nobody edits it: it must still be the record the caller read.
    if (!exclusive_ && buffer && !recordObject_->IsEqual(buffer)) RaiseCursorError(ZEFTAR_KEYORRECDELETED);
    LockRecord(r);
  } else {
    if (r != lockedRecordNumber_) RaiseCursorError(ZEFTAR_RECLOCKFAILED);
    if (GetBlobFieldCount() > 0) FreeAllBlobs(false, false);
  }
  TRecordUnlockAtEnd unlock(*this);
  if (!heldByTransaction) unlock.Arm(r);
  // After the lock, which may have read another writer's definitions.
  // The files, the position and the tree asked for straight, not through
  // the cursor's wrappers (each a call of its own a record).
  TDataFile& dataFile = dataTable_->DataFile().File();
  TIndexFile& indexFile = dataTable_->IndexFile().File();
  const TDeletePlan& plan = DeletePlanOf(indexFile, dataFile);
  const bool blobFields = plan.blobFields;
  TIndexWriteBackHold hold(*dataTable_);
  try {
    const TOwnIndexBack restore(*position_);
    const uint8_t own = restore.Own();
    uint8_t* record = recordObject_->GetBuffer();
    {
      // The switches' scope ends with the cursor's own index back. Under
      // the write lock no definition changes: the next deletes take on the
      // definitions read here while no definition and no field changed, as
      // appends do.
      TIndexSwitchScope switches(*position_, position_->InSwitchScope() ? 0 : KeyFieldSerial());
      // The key on the stack: no allocation per delete. Left uncleared: it
      // is made whole (its key length) before use.
      std::array<uint8_t, IndexFileLimits::MaxKeyLength> key;
      // Each index is made current straight after the one before (loading a
      // definition per switch); the cursor's own index comes back at the end.
      for (size_t n = 0; n < plan.indexCount; ++n) {
        position_->SetCurrentIndex(plan.indexes[n]);
        position_->BuildKey(record, key.data());
        tree_->DeleteKey(key.data());
      }
      position_->SetCurrentIndex(IndexNumber::Deleted);
      TActiveHeader header(record);
      std::array<uint8_t, IndexFileLimits::MaxKeyLength> deletedKey;
      position_->BuildDeletedKey(header.data(), key.data());
      header.bytes[RecordSlot::Status] = RecordSlot::Free;
      position_->BuildDeletedKey(header.data(), deletedKey.data());
      tree_->ReplaceKey(key.data(), deletedKey.data(), r);
      position_->SetCurrentIndex(own);
    }
    indexFile.DecRecordCount();
    bool blobsWritten = false;
    if (blobFields) {
      // The text index sees the BLOBs' posted contents as they go.
      EmptyRecordBlobs(record);
      DeleteTextIndexEntries(record);
      blobsWritten = PostRecordBlobs(record, true);
    } else if (plan.textIndex || !WriteShortCuts()) {
      DeleteTextIndexEntries(record);
    }
    // The keys are gone from the cache: they leave the disk before the
    // record is marked deleted there (a shared table; an exclusive one
    // writes at its next forced flush).
    hold.Release();
    if (!exclusive_) dataTable_->WriteRemovedKeys();
    dataFile.DeallocateRecord(recordObject_.get());
    StoreRecordObject(r, dataFile);
    if (!exclusive_ && !blobsWritten && dataTable_->IsInTransaction() &&
        WriteShortCuts()) {
      // FlushBuffers as it goes inside a transaction: both headers flagged
      // for the commit, the counters saved as this cursor's own write.
      std::tie(dataChangeCount_, indexChangeCount_, blobChangeCount_) =
          FlagHeadersForCommit(*dataTable_, dataFile, &indexFile);
    } else {
      FlushBuffers(false, false, true, true, blobsWritten);
    }
  } catch (...) {
    ResyncAfterFailedWrite(reposition);
    throw;
  }
  if (reposition) {
    UpdateAfterRecordDelete(r);
    ResyncPosition();
  }
}

// ---- Rows of a statement's result table -----------------------------------------

bool TDataCursor::ResultAppendIsLean() const {
  if (!queryTable_ || !isOpen_ || autoIncSuppressed_ || IsRemote() || GetBlobFieldCount() > 0) return false;
  // Without a primary key of its own the table never reuses a slot: every
  // row goes at the end.
  if (!dataTable_ || !dataTable_->IsPrimaryIndexInternal()) return false;
  TIndexFile& file = IndexFile();
  for (int i = IndexNumber::Primary; i <= file.GetIndexCount(); ++i)
    if (file.GetIndexDescriptor(i).FieldCount() > 0 && !(i == IndexNumber::Primary && file.GetInternalPrimaryIndex()))
      return false;
  return true;
}

void TDataCursor::AppendResultRecord(uint8_t* buffer) {
  if (!ResultAppendIsLean()) return AppendRecord(buffer, false);
  CheckNotReadOnly();
  CheckValidity(buffer);
  // AppendRecord's steps for a table whose only keys are those of the
  // deleted-records index and whose rows all go at the end: the record,
  // that key, the count and the headers, without per-record allocations and
  // with the index made current once.
  BeginWrite();
  TCursorBracketEnd write(*this, &TDataCursor::EndWrite);
  const uint32_t n = GetNextFreeRecord();
  const uint32_t slots = GetPhysicalRecordCount();
  LockRecord(n);
  TCursorBracketEnd unlock([this, n] { WriteUnlockRecord(n, false); });
  try {
    SetRecordAutoIncValue(buffer, FollowingAutoInc(GetLastAutoIncValue()));
    uint8_t header[RecordSlot::FirstField] = {};
    std::memcpy(header + RecordSlot::AutoInc, buffer + RecordSlot::AutoInc, 4);
    header[RecordSlot::Status] = RecordSlot::Active;
    uint8_t deletedKey[IndexFileLimits::MaxKeyLength] = {};
    TRecord* record = nullptr;
    while (!AllocateRecord(record)) {
    }
    TCursorBracketEnd release([this, record] { ReleaseRecord(record); });
    if (record->RecordNumber() != n || n != slots + 1) RaiseCursorError(ZEFTAR_INDEXCORRUPT);
    {
      TCurrentIndexHold index(*position_, IndexNumber::Deleted);
      BuildDeletedKey(header, deletedKey);
      InsertKey(deletedKey, n);
    }
    record->Clear(true);
    SetRecordAutoIncValue(buffer, record->GetAutoIncValue());
    record->SetData(buffer);
    record->SetAutoIncValue(GetRecordAutoIncValue(buffer));
    IncTableRecordCount();
    AddTextIndexEntries(record->GetBuffer());
    recordObject_->Assign(*record);
    recordObject_->SetRecordSize(recordBufferSize_);
    currentRecordNumber_ = n;
    release.Dismiss();
    ReleaseRecord(record);
    FlushBuffers(false, false, true, true, false);
  } catch (...) {
    ResyncAfterFailedWrite(false);
    throw;
  }
}

TDataCursor::TResultAppendRun::TResultAppendRun(TDataCursor& cursor) : cursor_(cursor) {
  // Only a table nobody else can write: it takes no lock a row would have
  // asked for, so the bracket and the record lock are nothing to repeat.
  lean_ = cursor.ResultAppendIsLean() && cursor.exclusive_ && !cursor.shareExclusive_;
  if (!lean_) return;
  cursor.CheckNotReadOnly();
  cursor.BeginWrite();
  savedIndex_ = cursor.position_->CurrentIndex();
  open_ = true;
  try {
    cursor.position_->SetCurrentIndex(IndexNumber::Deleted);
    // A row's words would be read from its cached record. The first row
    // goes to the record cache all the same: a run of one row (a point
    // SELECT) then writes nothing, as the exclusive file's cache writes
    // back only when it must, and the next run's emptying drops the row
    // unwritten; the second row begins the direct appends.
    directWanted_ = !cursor.HasTextIndexFields() && cursor.dataTable_->DataFile().File().MayBeginAppends(
                                                        cursor.recordBufferSize_);
    // Only a file nobody else reads may have its index pages filled
    // otherwise than one by one, and the bulk load starts from an empty index.
    if (directWanted_ && cursor.TemporaryTable() && cursor.GetPhysicalRecordCount() == 0) {
      TPage* root = nullptr;
      bool changed = false;
      if (cursor.position_->GetRootPage(root, changed))
        cursor.position_->ReleasePage(root);
      else
        holdKeys_ = !changed;
    }
  } catch (...) {
    Close();
    throw;
  }
}

uint32_t TDataCursor::TResultAppendRun::HeldKeyLimit = 1u << 20;
bool TDataCursor::TResultAppendRun::KeysWaitForUse = true;

void TDataCursor::TResultAppendRun::LeaveHeldKeys() {
  TDataCursor& c = cursor_;
  // A few keys go in at once (a point SELECT's run is kept as a spare with
  // them). Another cursor on the table would not know of the wait, and a
  // transaction's rollback would take back the pages of a later load.
  if (!holdKeys_ || heldCount_ <= kFewHeld || !KeysWaitForUse || !c.TemporaryTable() ||
      c.dataTable_->UseCount() != 1 || c.dataTable_->IsInTransaction())
    return LoadHeldKeys();
  holdKeys_ = false;
  heldKeys_.resize(heldCount_ * kHeldWords);
  c.waitingResultKeys_.swap(heldKeys_);
  heldKeys_.clear();
  heldCount_ = 0;
  c.resultKeysWait_ = true;
}

void TDataCursor::TResultAppendRun::LoadHeldKeys() {
  if (!holdKeys_) return;
  holdKeys_ = false;
  std::vector<uint32_t> many;
  many.swap(heldKeys_);
  const size_t count = heldCount_;
  heldCount_ = 0;
  if (count == 0) return;
  // The deleted-records index is still the current one. A few keys (a
  // point SELECT's one) go in one by one: the load's set-up costs more.
  uint8_t* key = deletedKey_.data();
  if (count <= kFewHeld) {
    for (size_t at = 0; at < count * kHeldWords; at += kHeldWords) {
      cursor_.ActiveDeletedKey(fewHeld_[at], key);
      cursor_.InsertKey(key, fewHeld_[at + 1]);
    }
    return;
  }
  TIndexBulkLoad load(*cursor_.position_);
  for (size_t at = 0; at < many.size(); at += kHeldWords) {
    cursor_.ActiveDeletedKey(many[at], key);
    load.Append(key, many[at + 1]);
  }
  load.Finish();
}

void TDataCursor::TResultAppendRun::Finish() {
  if (!open_) return;
  // The last image while the appends still hold it: a load of the keys may
  // write them out.
  LoadLastImage(false);
  LeaveHeldKeys();
  if (direct_) {
    direct_ = false;
    cursor_.dataTable_->DataFile().File().FinishAppends();
  }
  Close();
}

TDataCursor::TResultAppendRun::~TResultAppendRun() { Close(); }

void TDataCursor::TResultAppendRun::LoadLastImage(bool appendsDone) {
  if (lastRecord_ == 0) return;
  const uint32_t n = lastRecord_;
  TDataFile& file = cursor_.dataTable_->DataFile().File();
  const uint8_t* image = file.LastAppendedImage(n);
  // Written out already: read back once the appends have ended.
  if (!image && !appendsDone) return;
  lastRecord_ = 0;
  cursor_.recordObject_->SetRecordSize(cursor_.recordBufferSize_);
  if (image) {
    cursor_.recordObject_->LoadImage(&file, n, image, cursor_.recordBufferSize_);
  } else if (cursor_.currentRecordNumber_ == n) {
    cursor_.FetchCurrentRecord(true);
  }
}

void TDataCursor::TResultAppendRun::Close() noexcept {
  if (!open_) return;
  open_ = false;
  try {
    LoadLastImage(false);
  } catch (...) {
  }
  // A destructor passes no failure on; a load that fails leaves the index
  // empty (the run's rows then count as in no index until the table is
  // emptied or repaired).
  try {
    LeaveHeldKeys();
  } catch (...) {
  }
  // The saved index may have lost its slot meanwhile, and whoever chooses
  // the next index loads it then.
  try {
    cursor_.position_->SetCurrentIndex(savedIndex_);
  } catch (...) {
  }
  try {
    if (direct_) cursor_.dataTable_->DataFile().File().FinishAppends();
  } catch (...) {
  }
  try {
    LoadLastImage(true);
  } catch (...) {
  }
  // The headers were marked row by row; the cursor's own writes are no
  // change by others.
  try {
    if (appended_) cursor_.SaveChangeCounts();
  } catch (...) {
  }
  try {
    cursor_.EndWrite();
  } catch (...) {
  }
}

void TDataCursor::LoadWaitingResultKeys() {
  if (!isOpen_ || !dataTable_ || !position_) return DropWaitingResultKeys();
  std::vector<uint32_t> keys;
  keys.swap(waitingResultKeys_);
  resultKeysWait_ = false;
  // Their memory stays for the next run, as an emptying keeps it.
  struct TKeepRoom {
    std::vector<uint32_t>& keys;
    std::vector<uint32_t>& room;
    ~TKeepRoom() {
      if (room.capacity() != 0 || keys.capacity() * sizeof(uint32_t) > kKeptResultKeyBytes) return;
      keys.clear();
      room.swap(keys);
    }
  } keepRoom{keys, waitingResultKeys_};
  // Loaded in a transaction (one begun after the run), the pages go with a
  // rollback: the wait goes on until the table is out of it, and a load
  // taken back is made again from the records. So does a load that fails
  // (it leaves the index empty).
  struct TWatch {
    TDataCursor& c;
    bool on;
    ~TWatch() { c.resultKeysWait_ = c.resultKeysWait_ || on; }
  } keepWatching{*this, true};
  const uint32_t slots = GetPhysicalRecordCount();
  if (slots == 0 || IndexFile().GetIndexDescriptor(IndexNumber::Deleted).RootPage() != 0) {
    keepWatching.on = dataTable_->IsInTransaction();
    return;
  }
  // What the run's end would have loaded: the same keys into the same
  // empty index, so the same pages.
  if (keys.size() == size_t(slots) * 2) {
    TCurrentIndexHold index(*position_, IndexNumber::Deleted);
    TIndexBulkLoad load(*position_);
    uint8_t key[IndexFileLimits::MaxKeyLength] = {};
    for (size_t at = 0; at < keys.size(); at += 2) {
      ActiveDeletedKey(keys[at], key);
      load.Append(key, keys[at + 1]);
    }
    load.Finish();
  } else {
    // Each slot's key as its record tells, sorted and loaded as an index
    // build loads them.
    indexManager_->LoadSortedKeys(IndexNumber::Deleted, true, [](uint32_t) {});
  }
  keepWatching.on = dataTable_->IsInTransaction();
}

void TDataCursor::ActiveDeletedKey(uint32_t autoInc, uint8_t* key) const {
  uint8_t header[RecordSlot::FirstField] = {};
  StoreU32(header + RecordSlot::AutoInc, autoInc);
  header[RecordSlot::Status] = RecordSlot::Active;
  BuildDeletedKey(header, key);
}

void TDataCursor::DropWaitingResultKeys() noexcept {
  resultKeysWait_ = false;
  // The memory of a run of up to about 130,000 rows stays for the
  // next run (a prepared statement's result is emptied before each).
  if (waitingResultKeys_.capacity() * sizeof(uint32_t) <= kKeptResultKeyBytes) waitingResultKeys_.clear();
  else std::vector<uint32_t>().swap(waitingResultKeys_);
}

void TDataCursor::TResultAppendRun::MarkHeaders() {
  // What the flush after each append does to an exclusive table: each
  // write counts in both headers' change counters.
  cursor_.dataTable_->DataFile().SetHeaderModified();
  cursor_.dataTable_->IndexFile().SetHeaderModified();
}

void TDataCursor::TResultAppendRun::Append(uint8_t* buffer) {
  if (!lean_) return cursor_.AppendResultRecord(buffer);
  TDataCursor& c = cursor_;
  c.CheckValidity(buffer);
  if (directWanted_ && !direct_ && appended_) {
    direct_ = c.dataTable_->DataFile().File().BeginAppends(c.recordBufferSize_);
    // Without the direct appends each row's key goes in as it comes.
    if (!direct_) {
      directWanted_ = false;
      LoadHeldKeys();
    }
  }
  if (direct_) {
    TDataFile& file = c.dataTable_->DataFile().File();
    const uint32_t n = c.GetNextFreeRecord();
    const uint32_t autoInc = FollowingAutoInc(c.GetLastAutoIncValue());
    c.SetRecordAutoIncValue(buffer, autoInc);
    if (holdKeys_) {
      // The held keys loaded past the limit, or room made for one more
      // before the slot is taken: a row that fails leaves no key behind.
      if (heldCount_ >= std::max<size_t>(HeldKeyLimit, kFewHeld + 1)) {
        LoadHeldKeys();
      } else if (heldCount_ >= kFewHeld && heldKeys_.capacity() - heldKeys_.size() < kHeldWords) {
        // The keys go where the last run's were (the memory its emptying
        // kept): a run's worth of room is copied no more as it grows.
        if (heldKeys_.capacity() == 0 && !c.resultKeysWait_) {
          heldKeys_.swap(c.waitingResultKeys_);
          heldKeys_.clear();
        }
        if (heldKeys_.capacity() < (heldCount_ + 1) * kHeldWords)
          heldKeys_.reserve(std::max(2 * heldKeys_.capacity(), (heldCount_ + 1) * kHeldWords));
        if (heldKeys_.empty()) heldKeys_.assign(fewHeld_.begin(), fewHeld_.end());
      }
    }
    // The slot, the key, then the image: the order of AppendResultRecord,
    // so that a write-back the key brings about finds what it would find.
    if (file.TakeAppendSlot() != n) c.RaiseCursorError(ZEFTAR_INDEXCORRUPT);
    if (!holdKeys_) {
      uint8_t* deletedKey = deletedKey_.data();
      c.ActiveDeletedKey(autoInc, deletedKey);
      c.InsertKey(deletedKey, n);
    }
    file.FillAppended(buffer);
    if (holdKeys_) {
      if (heldCount_ < kFewHeld) {
        fewHeld_[heldCount_ * kHeldWords] = autoInc;
        fewHeld_[heldCount_ * kHeldWords + 1] = n;
      } else {
        heldKeys_.push_back(autoInc);
        heldKeys_.push_back(n);
      }
      ++heldCount_;
    }
    c.IncTableRecordCount();
    appended_ = true;
    MarkHeaders();
    lastRecord_ = n;
    c.currentRecordNumber_ = n;
    return;
  }
  // AppendResultRecord's steps, less those the run took once.
  const uint32_t n = c.GetNextFreeRecord();
  const uint32_t slots = c.GetPhysicalRecordCount();
  TRecord* record = nullptr;
  try {
    c.SetRecordAutoIncValue(buffer, FollowingAutoInc(c.GetLastAutoIncValue()));
    uint8_t header[RecordSlot::FirstField] = {};
    std::memcpy(header + RecordSlot::AutoInc, buffer + RecordSlot::AutoInc, 4);
    header[RecordSlot::Status] = RecordSlot::Active;
    uint8_t deletedKey[IndexFileLimits::MaxKeyLength] = {};
    while (!c.AllocateRecord(record)) {
    }
    if (record->RecordNumber() != n || n != slots + 1) c.RaiseCursorError(ZEFTAR_INDEXCORRUPT);
    c.BuildDeletedKey(header, deletedKey);
    if (holdKeys_ && heldCount_ < kFewHeld) {
      // The run's first row, held back as the direct rows' keys are.
      fewHeld_[heldCount_ * kHeldWords] = LoadU32(header + RecordSlot::AutoInc);
      fewHeld_[heldCount_ * kHeldWords + 1] = n;
      ++heldCount_;
    } else {
      LoadHeldKeys();
      c.InsertKey(deletedKey, n);
    }
    record->Clear(true);
    c.SetRecordAutoIncValue(buffer, record->GetAutoIncValue());
    record->SetData(buffer);
    record->SetAutoIncValue(c.GetRecordAutoIncValue(buffer));
    c.IncTableRecordCount();
    appended_ = true;
    c.AddTextIndexEntries(record->GetBuffer());
    c.recordObject_->Assign(*record);
    c.recordObject_->SetRecordSize(c.recordBufferSize_);
    c.currentRecordNumber_ = n;
    TRecord* done = record;
    record = nullptr;
    c.ReleaseRecord(done);
    MarkHeaders();
  } catch (...) {
    if (record) {
      try {
        c.ReleaseRecord(record);
      } catch (...) {
      }
    }
    c.ResyncAfterFailedWrite(false);
    throw;
  }
}
