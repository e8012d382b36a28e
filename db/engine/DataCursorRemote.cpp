// The cursor of a remote session: every operation is one request to the
// database server, and the cursor mirrors the server cursor's state from the
// reply. The session builds, sends and reads the messages (RemoteMessage.h);
// this file lays out the cursor's requests and replies, answers the
// callbacks a server asks for while a request runs, and keeps the record
// block that serves next and prior records.
//
// Every cursor request starts with the cursor's server handle (4 bytes).
// Requests that depend on where the cursor stands add its position: the
// current key (GetKeyLength bytes: the current index's key length, 4 in
// record-number order), BOF (1) and EOF (1).
//
// Cursor state, as a reply carries it (block by block):
//   position record   528  key position, the server's page reference, current
//                          entry, path level, 64 page numbers, 64 entries
//   current record      4  the physical record under the cursor
//   record count        4  the records the cursor sees
//   table status           the data file's (3 blocks) and the index file's
//                          (1 block) status, taken by the shared table
//   current key         n  the key of the current entry
//   BOF, EOF          1, 1
//
// A cursor state is taken only once the whole reply is read and sound: a
// damaged or hostile reply (a block of the wrong size, a record longer than
// the caller's buffer, more records than asked for, an index the table
// lacks) raises ZEFTAR_UNCOMPRESS, nothing is read or written past a block,
// the reply or the caller's buffer, and neither the cursor's position nor
// the shared table's record count and last auto-increment value change.
#include <algorithm>
#include <cstring>

#include "db/base/EngineErrors.h"
#include "db/base/EngineUtils.h"
#include "db/base/KeyImages.h"
#include "db/base/Languages.h"
#include "db/base/TextWords.h"
#include "db/engine/DataCursor.h"
#include "db/engine/DataSession.h"
#include "db/engine/DataTable.h"
#include "db/engine/Filter.h"
#include "db/engine/RemoteRequests.h"
#include "db/expr/ExprConvert.h"
#include "db/storage/IndexFile.h"
#include "db/storage/LittleEndian.h"

namespace {

// The position record of a cursor state.
namespace PositionRecord {
constexpr uint32_t Size = 528;
constexpr uint32_t KeyPosition = 0;
constexpr uint32_t PageReference = 4;
constexpr uint32_t CurrentEntry = 8;
constexpr uint32_t PathLevel = 12;
constexpr uint32_t PathPages = 16;
constexpr uint32_t PathEntries = 272;
constexpr uint32_t PathDepth = 64;
}  // namespace PositionRecord

// Texts of callbacks, stop words and names are short strings.
constexpr size_t kShortStringLength = 255;

std::string ShortString(std::string text) {
  if (text.size() > kShortStringLength) text.resize(kShortStringLength);
  return text;
}

// Room for one cursor state with its blocks' lengths, a result code and the
// like, when a reply's size is worked out from what its request asks for.
constexpr uint64_t kReplyStateAllowance = 2048;
// The rest of any reply: error texts, callbacks and their records.
constexpr uint64_t kReplyBaseAllowance = 1u << 16;

// A reply that does not hold what its request promises.
[[noreturn]] void RaiseDamagedReply() { RaiseEngineError(ZEFTAR_UNCOMPRESS); }

// Requests that neither position the cursor nor read records: sending them
// keeps the record block of the last next or prior request usable.
bool KeepsLastRequest(uint16_t code) {
  switch (code) {
    case REQUEST_CLOSECURSOR:
    case REQUEST_CLONECURSOR:
    case REQUEST_FLUSHBUFFERS:
    case REQUEST_FLUSHOSBUFFERS:
    case REQUEST_TABLEISLOCKED:
    case REQUEST_RECORDISLOCKED:
    case REQUEST_CALLBACKRESPONSE:
    case REQUEST_TEXTINDEXPARAMS:
      return true;
    default:
      return (code >= REQUEST_WRITEUNLOCKTABLE && code <= REQUEST_GETDATAHEADER) ||
             (code >= REQUEST_SUPPRESSAUTOINC && code <= REQUEST_ADDCALLBACKFILTER) ||
             (code >= REQUEST_BEGINBUFFERLOAD && code <= REQUEST_BEGINBUFFERSAVE);
  }
}

}  // namespace

// ---- Requests and replies ------------------------------------------------------

void TDataCursor::BeginCursorRequest(uint16_t code) {
  TDataSession& s = *Session();
  s.CheckConnected();
  s.SetRequestCode(code);
  s.BeginRequest();
  s.WriteRequestU32(remoteHandle_);
}

uint16_t TDataCursor::RemoteKeyLength() const {
  const uint16_t length = position_ ? position_->GetKeyLength() : 0;
  return uint16_t(std::min<size_t>(length, CursorLimits::RemoteKeySize));
}

void TDataCursor::WriteRequestPosition() {
  TDataSession& s = *Session();
  s.WriteRequestBlock(remoteKey_.data(), RemoteKeyLength());
  s.WriteRequestBool(navigator_ ? navigator_->Bof() : true);
  s.WriteRequestBool(navigator_ ? navigator_->Eof() : true);
}

void TDataCursor::WriteRequestRecord(const uint8_t* buffer) {
  TDataSession& s = *Session();
  if (buffer) {
    s.WriteRequestBlock(buffer, recordBufferSize_);
  } else {
    const std::vector<uint8_t> empty(recordBufferSize_);
    s.WriteRequestBlock(empty.data(), recordBufferSize_);
  }
}

void TDataCursor::SendCursorRequest() {
  TDataSession& s = *Session();
  s.FinishRequest();
  if (!KeepsLastRequest(s.GetRequestCode()))
    std::memcpy(lastRequestHeader_.data(), s.GetRequestBuffer().Data(), CursorLimits::MessageHeaderSize);
  s.SendReceive([this](uint16_t kind) { AnswerRemoteCallback(kind); });
  s.CheckReplyError();
}

uint16_t TDataCursor::GetLastRequestCode() const { return LoadU16(lastRequestHeader_.data() + kMessageCodeOffset); }

void TDataCursor::AnswerRemoteCallback(uint16_t kind) {
  TDataSession& s = *Session();
  TRemoteMessage& reply = s.GetReplyBuffer();
  auto text = [&] { return ShortString(reply.ReadString()); };
  switch (kind) {
    case rcPassword:
      s.SendCallbackResponse({uint8_t(DoPassword() ? 1 : 0)});
      break;
    case rcFilterRecord: {
      std::vector<uint8_t> record(recordBufferSize_);
      reply.ReadExact(record.data(), recordBufferSize_);
      const uint32_t number = reply.ReadU32();
      s.SendCallbackResponse({uint8_t(RemoteFilterRecord(record.data(), number) ? 1 : 0)});
      break;
    }
    case rcSteppedProgress: {
      const std::string step = text();
      DoSteppedProgress(step, reply.ReadU16());
      break;
    }
    case rcLog:
      DoLog(text());
      break;
    case rcIndexProgress:
      DoIndexProgress(reply.ReadU16());
      break;
    case rcCopyProgress:
      DoCopyProgress(reply.ReadU16());
      break;
    case rcOptimizeProgress:
      DoOptimizeProgress(reply.ReadU16());
      break;
    case rcRestructureProgress:
      DoRestructureProgress(reply.ReadU16());
      break;
    case rcDataLost: {
      const auto cause = TDataLossCause(reply.ReadU8());
      const std::string context = text();
      bool goOn = reply.ReadBool();
      bool stopAsking = reply.ReadBool();
      DoDataLost(cause, context, goOn, stopAsking);
      s.SendCallbackResponse({uint8_t(goOn ? 1 : 0), uint8_t(stopAsking ? 1 : 0)});
      break;
    }
    case rcUpgradeSteppedProgress: {
      const std::string step = text();
      DoUpgradeProgress(step, reply.ReadU16());
      break;
    }
    case rcUpgradeLog:
      DoUpgradeLog(text());
      break;
    case rcImportProgress:
      DoImportProgress(reply.ReadU16());
      break;
    case rcExportProgress:
      DoExportProgress(reply.ReadU16());
      break;
    default:
      // The statements' kinds and kinds this client does not know: nothing
      // to do and nothing to answer.
      break;
  }
}

// The first filter with a callback decides; without one the record is not
// accepted.
bool TDataCursor::RemoteFilterRecord(const uint8_t* record, uint32_t recordNumber) {
  for (const TOwnedFilter& filter : filters_)
    if (filter->CallbackCode) return filter->CallbackCode(filter->CallbackData, *this, record, recordNumber);
  return false;
}

// ---- The record block ------------------------------------------------------------

void TDataCursor::LoadRecordBlock() { recordBlock_.Assign(Session()->GetReplyBuffer()); }

void TDataCursor::SetRecordBlockBufferSize(uint32_t size) {
  if (size == 0) recordBlock_.Release();
  else recordBlock_.Reserve(0, size);
}

uint32_t TDataCursor::GetRecordBlockRemaining() const { return recordBlock_.Empty() ? 0 : recordBlock_.Remaining(); }

bool TDataCursor::NeedsRecordBlock(uint16_t code) const {
  return GetRecordBlockRemaining() == 0 || GetLastRequestCode() != code;
}

void TDataCursor::ReadBlockData(void* destination, size_t size) {
  if (size > UINT32_MAX) RaiseDamagedReply();
  recordBlock_.ReadExact(destination, uint32_t(size));
}

// ---- Cursor state ----------------------------------------------------------------

struct TDataCursor::TRemoteCursorState {
  uint8_t position[PositionRecord::Size] = {};
  uint32_t recordNumber = 0;
  uint32_t recordCount = 0;
  TDataFile::TRemoteStatus dataStatus;
  uint32_t indexRecordCount = 0;
  std::array<uint8_t, CursorLimits::RemoteKeySize> key{};
  bool bof = true;
  bool eof = true;
};

void TDataCursor::ReadCursorState() { TakeCursorState(ReadReplyCursorState()); }

TDataCursor::TRemoteCursorState TDataCursor::ReadReplyCursorState() {
  return ReadCursorStateFrom(Session()->GetReplyBuffer(), false);
}

TDataCursor::TRemoteCursorState TDataCursor::ReadBlockCursorState() { return ReadCursorStateFrom(recordBlock_, true); }

TDataCursor::TRemoteCursorState TDataCursor::ReadCursorStateFrom(TRemoteMessage& message, bool fromBlock) {
  TRemoteCursorState state;
  message.ReadExact(state.position, sizeof state.position);
  state.recordNumber = message.ReadU32();
  state.recordCount = message.ReadU32();
  // The shared table's status comes in the same message.
  const TDataFile& data = dataTable_->DataFile().File();
  const TIndexFile& index = dataTable_->IndexFile().File();
  if (fromBlock) {
    state.dataStatus = data.ReadCursorRemoteStatus(*this);
    state.indexRecordCount = index.ReadCursorRemoteStatus(*this);
  } else {
    state.dataStatus = data.ReadRemoteStatus();
    state.indexRecordCount = index.ReadRemoteStatus();
  }
  message.ReadBlock(state.key.data(), uint32_t(state.key.size()));
  state.bof = message.ReadBool();
  state.eof = message.ReadBool();
  return state;
}

void TDataCursor::TakeCursorState(const TRemoteCursorState& state) {
  dataTable_->DataFile().File().TakeRemoteStatus(state.dataStatus);
  dataTable_->IndexFile().File().TakeRemoteStatus(state.indexRecordCount);
  ApplyPositionRecord(state.position);
  currentRecordNumber_ = state.recordNumber;
  remoteRecordCount_ = state.recordCount;
  remoteKey_ = state.key;
  navigator_->SetBof(state.bof);
  navigator_->SetEof(state.eof);
}

void TDataCursor::ApplyPositionRecord(const uint8_t* record) {
  using namespace PositionRecord;
  keyPosition_ = LoadU32(record + KeyPosition);
  remotePosition_.pageReference = LoadU32(record + PageReference);
  remotePosition_.currentEntry = LoadU32(record + CurrentEntry);
  remotePosition_.pathLevel = record[PathLevel];
  for (uint32_t level = 0; level < PathDepth; ++level) {
    remotePosition_.pathPages[level] = LoadU32(record + PathPages + 4 * level);
    remotePosition_.pathEntries[level] = LoadU32(record + PathEntries + 4 * level);
  }
}

void TDataCursor::ReadRemoteTableHeaders() {
  TDataSession& s = *Session();
  TDataTable& table = *dataTable_;
  TDataFile& data = table.DataFile().File();
  TIndexFile& index = table.IndexFile().File();
  TBlobFile& blob = table.BlobFile().File();
  // Other cursors may share the table (a record-number-order cursor gets
  // the headers whoever else has it open): headers that prove unsound give
  // way to the ones the table had.
  TDataFile::THeaderImage dataBefore = data.SaveHeaderImage();
  const TIndexHeader indexBefore = index.Header();
  const TBlobHeader blobBefore = blob.Header();
  const bool readOnlyBefore = table.ReadOnly(), noLockingBefore = table.NoLocking();
  try {
    if (s.ServerVersionAtLeast(kServerVersion308)) table.SetReadOnly(s.ReadReplyBool());
    const bool noLocking = s.ReadReplyBool();
    table.SetNoLocking(noLocking);
    if (noLocking) table.SetReadOnly(true);
    data.ReadRemoteHeader();
    index.ReadRemoteHeader();
    blob.ReadRemoteHeader();
    // What the server sends gets the checks of a header read from a file
    // (all but those against a file's size): a field or key length taken
    // on trust would size the copies into the cursor's buffers.
    data.ValidateHeader(&IsValidLiteralForType, false);
    index.ValidateHeader();
    if (table.HasBlobFields()) blob.CheckVersion();
  } catch (...) {
    data.RestoreHeaderImage(std::move(dataBefore));
    index.RestoreHeader(indexBefore);
    blob.RestoreHeader(blobBefore);
    table.SetReadOnly(readOnlyBefore);
    table.SetNoLocking(noLockingBefore);
    throw;
  }
}

void TDataCursor::CheckRemoteIndex(uint8_t indexNumber) const {
  const int count = IndexFile().GetIndexCount();
  const bool known = indexNumber == IndexNumber::RecordOrder || indexNumber == IndexNumber::Deleted ||
                     indexNumber == IndexNumber::Text || int(indexNumber) <= count;
  if (!known || count > IndexFileLimits::MaxSecondaryIndexes) RaiseDamagedReply();
}

void TDataCursor::TakeRemoteIndex(uint8_t indexNumber) {
  CheckRemoteIndex(indexNumber);
  position_->SetCurrentIndex(indexNumber);
  UpdateFilteredState();
}

// ---- Text-index parameters -------------------------------------------------------

void TDataCursor::WriteTextIndexParams(const TLanguageStringList* stopWords, const TCharSet& spaceChars,
                                       const TCharSet& includeChars) {
  TDataSession& s = *Session();
  s.WriteRequestU32(stopWords ? uint32_t(stopWords->Count()) : UINT32_MAX);
  if (stopWords)
    for (int i = 0; i < stopWords->Count(); ++i) s.WriteRequestString(ShortString(stopWords->Strings(i)));
  s.WriteRequestString(CharSetToString(spaceChars));
  s.WriteRequestString(CharSetToString(includeChars));
}

void TDataCursor::ReadTextIndexParams() {
  TRemoteMessage& reply = Session()->GetReplyBuffer();
  const auto count = int32_t(reply.ReadU32());
  // -1: the server holds no list.
  if (count < -1) RaiseDamagedReply();
  TLanguageStringList words;
  words.SetSorted(true);
  words.Duplicates = TLanguageStringList::dupIgnore;
  words.LanguageId = languageId_;
  words.SortId = sortId_;
  // A count larger than the words that follow runs into the reply's end.
  for (int32_t i = 0; i < count; ++i) words.Add(ShortString(reply.ReadString()));
  const TCharSet space = StringToCharSet(ShortString(reply.ReadString()));
  const TCharSet include = StringToCharSet(ShortString(reply.ReadString()));
  textIndexParams_.StopWords = std::move(words);
  textIndexParams_.SpaceChars = space;
  textIndexParams_.IncludeChars = include;
  textIndexParamsChanged_ = false;
}

void TDataCursor::RemoteLoadTextIndexParams() {
  // Older servers keep no parameters to give.
  if (Session()->ServerVersionAtLeast(kServerVersion304)) {
    BeginCursorRequest(REQUEST_TEXTINDEXPARAMS);
    SendCursorRequest();
    ReadTextIndexParams();
  }
  textIndexParamsLoaded_ = true;
  if (textIndex_) textIndex_->SetParams(textIndexParams_);
}

// ---- Lifecycle -------------------------------------------------------------------

void TDataCursor::RemoteCreateCursor() {
  TDataSession& s = *Session();
  s.CheckConnected();
  s.SetRequestCode(REQUEST_CREATECURSOR);
  s.BeginRequest();
  s.WriteRequestU32(dataDirectory_->RemoteHandle());
  SendCursorRequest();
  remoteHandle_ = s.ReadReplyU32();
}

void TDataCursor::RemoteOpenCursor(bool serverOpened) {
  TDataSession& s = *Session();
  if (!serverOpened) {
    BeginCursorRequest(REQUEST_OPENCURSOR);
    s.WriteRequestString(ShortString(tableName_));
    s.WriteRequestBool(exclusive_);
    s.WriteRequestBool(readOnly_);
    s.WriteRequestBool(inMemory_);
    SendCursorRequest();
  }
  fields_.clear();
  FieldLayoutChanged();
  TDataTable* table = nullptr;
  const int32_t result = dataDirectory_->OpenTable(tableName_, table, exclusive_, shareExclusive_, inMemory_,
                                                   temporaryTable_, queryTable_, recordNumberOrder_);
  if (result < 0) {
    // The server opened its cursor; this side cannot share the table.
    try {
      BeginCursorRequest(REQUEST_CLOSECURSOR);
      SendCursorRequest();
    } catch (const std::exception&) {
    }
    RaiseCursorError(uint16_t(-result));
  }
  dataTable_ = table;
  isOpen_ = true;
  try {
    // The server sends the table's headers only to the table's first cursor
    // of the kind it counts.
    bool withHeaders = true;
    if (s.ServerVersionAtLeast(kServerVersion306)) {
      if (queryTable_ == recordNumberOrder_) withHeaders = table->PlainCursorCount() == 1;
    } else if (s.ServerVersionAtLeast(kServerVersion305)) {
      withHeaders = table->UseCount() == 1;
    }
    if (withHeaders) ReadRemoteTableHeaders();
    if (table->ReadOnly()) readOnly_ = true;
    noLocking_ = table->NoLocking();
    if (noLocking_) readOnly_ = true;

    TDataFile& data = table->DataFile().File();
    languageId_ = data.GetLanguageID();
    sortId_ = data.GetSortID();
    fieldCount_ = data.GetFieldCount();
    recordBufferSize_ = data.GetRecordSize();
    LoadFieldDescriptors();
    CreateStorageObjects();
    textIndexParams_.StopWords.LanguageId = languageId_;
    textIndexParams_.StopWords.SortId = sortId_;
    filtered_ = false;
    filteredRecordCount_ = 0;
    navigator_->ClearRange();

    const TRemoteCursorState state = ReadReplyCursorState();
    const uint8_t index = s.ReadReplyU8();
    CheckRemoteIndex(index);
    TakeCursorState(state);
    TakeRemoteIndex(index);
  } catch (...) {
    CloseCursor(true);
    throw;
  }
}

void TDataCursor::RemoteCloseCursor() {
  if (!queryTable_ && !serverReleaseDeferred_) {
    try {
      BeginCursorRequest(REQUEST_CLOSECURSOR);
      SendCursorRequest();
    } catch (const std::exception&) {
      // The close goes on whatever the server answers.
    }
  }
  recordBlock_.Clear();
  FreeStorageObjects();
  keyPosition_ = 0;
  currentRecordNumber_ = 0;
  remoteRecordCount_ = 0;
  remotePosition_ = {};
  remoteKey_.fill(0);
}

void TDataCursor::RemoteFreeCursor() {
  BeginCursorRequest(REQUEST_FREECURSOR);
  SendCursorRequest();
}

void TDataCursor::ReleaseServerCursor(TDataSession& session, uint32_t handle) noexcept {
  for (const uint16_t code : {REQUEST_CLOSECURSOR, REQUEST_FREECURSOR}) {
    try {
      session.CheckConnected();
      session.SetRequestCode(code);
      session.BeginRequest();
      session.WriteRequestU32(handle);
      session.FinishRequest();
      session.SendReceive({});
      session.CheckReplyError();
    } catch (const std::exception&) {
      // The server lets go of what a lost session held.
    }
  }
}

void TDataCursor::CopyOpenSettingsTo(TDataCursor& clone) const {
  clone.tableName_ = tableName_;
  clone.exclusive_ = exclusive_;
  // Joins this cursor's table even when it holds it exclusively.
  clone.shareExclusive_ = exclusive_;
  clone.readOnly_ = readOnly_;
  clone.inMemory_ = inMemory_;
  clone.queryTable_ = queryTable_;
  clone.recordNumberOrder_ = recordNumberOrder_;
}

std::unique_ptr<TDataCursor> TDataCursor::RemoteCloneCursor() {
  auto clone = std::make_unique<TDataCursor>(dataDirectory_, true);
  BeginCursorRequest(REQUEST_CLONECURSOR);
  WriteRequestPosition();
  SendCursorRequest();
  // From here the clone has a server counterpart: a failure frees it there.
  clone->remoteHandle_ = Session()->ReadReplyU32();
  CopyOpenSettingsTo(*clone);
  // The rest of the reply is the clone's open.
  clone->OpenCursor(true);
  // The server's clone has this cursor's fields, which for a statement's
  // result are not its table's (chosen and calculated columns): the clone
  // here must lay out its records the same way.
  clone->SetFieldDescriptors(fieldCount_, fields_.data());
  for (uint16_t n = 1; n <= fieldCount_; ++n)
    if (const TExpToken* expression = GetCalculatedExpression(n))
      clone->SetCalculatedExpression(n, TExpressionTreePtr(CopyExpressionTree(expression)));
  return clone;
}

void TDataCursor::RemoteRefresh() {
  BeginCursorRequest(REQUEST_REFRESH);
  WriteRequestPosition();
  SendCursorRequest();
  ReadCursorState();
}

void TDataCursor::RemoteSuppressAutoInc(bool value) {
  BeginCursorRequest(REQUEST_SUPPRESSAUTOINC);
  Session()->WriteRequestBool(value);
  SendCursorRequest();
}

// ---- Positioning and records -----------------------------------------------------

void TDataCursor::RemoteSetToBegin() {
  BeginCursorRequest(REQUEST_SETTOBEGIN);
  SendCursorRequest();
  ReadCursorState();
}

void TDataCursor::RemoteSetToEnd() {
  BeginCursorRequest(REQUEST_SETTOEND);
  SendCursorRequest();
  ReadCursorState();
}

// The server positions exactly: always True.
bool TDataCursor::RemoteSetToRecNo(uint32_t n) {
  BeginCursorRequest(REQUEST_SETTORECNO);
  Session()->WriteRequestU32(n);
  SendCursorRequest();
  ReadCursorState();
  return true;
}

// The current key as the server reported it; the record number in
// record-number order.
void TDataCursor::RemoteGetBookmark(uint8_t* bookmark) const {
  if (IsRecordNumberOrder()) return StoreU32(bookmark, currentRecordNumber_);
  std::memcpy(bookmark, remoteKey_.data(), RemoteKeyLength());
}

uint16_t TDataCursor::RemoteGetNextRecord(uint8_t* buffer) { return RemoteStepRecord(REQUEST_GETNEXTRECORD, buffer); }

uint16_t TDataCursor::RemoteGetPriorRecord(uint8_t* buffer) {
  return RemoteStepRecord(REQUEST_GETPRIORRECORD, buffer);
}

// Next and prior records come from one reply of RemoteReadCount records,
// read one at a time: the result, the cursor state, the record.
uint16_t TDataCursor::RemoteStepRecord(uint16_t code, uint8_t* buffer) {
  if (NeedsRecordBlock(code)) {
    BeginCursorRequest(code);
    WriteRequestPosition();
    Session()->WriteRequestU32(remoteReadCount_);
    Session()->SetReplyLimit(kReplyBaseAllowance +
                             uint64_t(remoteReadCount_) * (kReplyStateAllowance + recordBufferSize_));
    try {
      SendCursorRequest();
    } catch (...) {
      // An error reply is no block of records.
      recordBlock_.Clear();
      throw;
    }
    LoadRecordBlock();
  }
  try {
    const uint16_t result = recordBlock_.ReadU16();
    const TRemoteCursorState state = ReadBlockCursorState();
    if (result == ZEFTAR_NONE && buffer) {
      recordBlock_.ReadExact(buffer, recordBufferSize_);
    } else {
      recordBlock_.SkipBlock();
      if (buffer) std::memset(buffer, 0, recordBufferSize_);
    }
    TakeCursorState(state);
    return result;
  } catch (...) {
    // What is left of a damaged block cannot be trusted.
    recordBlock_.Clear();
    throw;
  }
}

uint16_t TDataCursor::RemoteReadRecordBlock(uint32_t& count, uint8_t* buffer) {
  TDataSession& s = *Session();
  BeginCursorRequest(REQUEST_READRECORDBLOCK);
  WriteRequestPosition();
  s.WriteRequestU32(count);
  s.SetReplyLimit(kReplyBaseAllowance + kReplyStateAllowance + uint64_t(count) * recordBufferSize_);
  SendCursorRequest();
  TRemoteMessage& reply = s.GetReplyBuffer();
  const uint16_t result = reply.ReadU16();
  const TRemoteCursorState state = ReadReplyCursorState();
  const uint32_t read = reply.ReadU32();
  // Never more records than the caller has room for.
  if (read > count) RaiseDamagedReply();
  const uint64_t bytes = uint64_t(read) * recordBufferSize_;
  if (bytes > UINT32_MAX) RaiseDamagedReply();
  if (buffer) reply.ReadExact(buffer, uint32_t(bytes));
  else if (reply.SkipBlock() != bytes) RaiseDamagedReply();
  TakeCursorState(state);
  count = read;
  return result;
}

uint16_t TDataCursor::RemoteGetCurRecord(uint8_t* buffer, bool lock) {
  TDataSession& s = *Session();
  BeginCursorRequest(REQUEST_GETCURRECORD);
  WriteRequestPosition();
  // The caller's record goes along (the server compares it when locking);
  // without one, an empty record.
  WriteRequestRecord(buffer);
  s.WriteRequestBool(lock);
  SendCursorRequest();
  TRemoteMessage& reply = s.GetReplyBuffer();
  const uint16_t result = reply.ReadU16();
  if (buffer) CheckStateThenRecord();
  const TRemoteCursorState state = ReadReplyCursorState();
  if (buffer) reply.ReadExact(buffer, recordBufferSize_);
  TakeCursorState(state);
  // The server holds the lock; this side keeps its bookkeeping.
  if (result == ZEFTAR_NONE && lock && Session()->LockProtocol() == lpPessimistic &&
      lockedRecordNumber_ != currentRecordNumber_)
    LockRecord(currentRecordNumber_);
  return result;
}

bool TDataCursor::RemoteSetToBookmark(const uint8_t* bookmark, bool keepState, bool noCheck) {
  TDataSession& s = *Session();
  BeginCursorRequest(REQUEST_SETTOBOOKMARK);
  s.WriteRequestBlock(bookmark, RemoteKeyLength());
  s.WriteRequestBool(keepState);
  s.WriteRequestBool(noCheck);
  SendCursorRequest();
  const bool result = s.ReadReplyBool();
  ReadCursorState();
  return result;
}

uint16_t TDataCursor::RemoteSetToCursor(TDataCursor& other) {
  TDataSession& s = *Session();
  BeginCursorRequest(REQUEST_SETTOCURSOR);
  WriteRequestPosition();
  s.WriteRequestU32(other.remoteHandle_);
  // A local cursor has no server key: it sends zeros (its remoteKey_ is
  // left as it came).
  static const std::array<uint8_t, CursorLimits::RemoteKeySize> kNoKey{};
  s.WriteRequestBlock(other.IsRemote() ? other.remoteKey_.data() : kNoKey.data(), other.RemoteKeyLength());
  s.WriteRequestBool(other.navigator_ ? other.navigator_->Bof() : true);
  s.WriteRequestBool(other.navigator_ ? other.navigator_->Eof() : true);
  SendCursorRequest();
  const uint16_t result = s.ReadReplyU16();
  ReadCursorState();
  return result;
}

// ---- Index methods ---------------------------------------------------------------

bool TDataCursor::RemoteFind(bool keyGiven, const uint8_t* source, int32_t fieldCount, bool nearest,
                             uint8_t partialLength, uint8_t* recordBuffer) {
  if (!source) return false;
  TDataSession& s = *Session();
  const uint16_t length = RemoteKeyLength();
  std::vector<uint8_t> key(IndexFileLimits::MaxKeyLength);
  if (keyGiven) std::memcpy(key.data(), source, length);
  else position_->BuildKey(source, key.data());
  BeginCursorRequest(REQUEST_FIND);
  WriteRequestPosition();
  s.WriteRequestBlock(key.data(), length);
  s.WriteRequestU32(uint32_t(fieldCount));
  s.WriteRequestBool(nearest);
  s.WriteRequestU8(partialLength);
  s.WriteRequestBool(recordBuffer != nullptr);
  SendCursorRequest();
  const bool found = s.ReadReplyBool();
  const TRemoteCursorState state = ReadReplyCursorState();
  if (recordBuffer) s.ReadReplyValue(recordBuffer, recordBufferSize_);
  TakeCursorState(state);
  return found;
}

void TDataCursor::RemoteSetRange(bool keyGiven, const uint8_t* startSource, int32_t startFieldCount,
                                 const uint8_t* endSource, int32_t endFieldCount) {
  TDataSession& s = *Session();
  const uint16_t length = RemoteKeyLength();
  // A missing start admits every key from the first, a missing end every key
  // to the last: the bounds of no range.
  std::vector<uint8_t> start(IndexFileLimits::MaxKeyLength, 0x00);
  std::vector<uint8_t> end(IndexFileLimits::MaxKeyLength, 0xFF);
  auto bound = [&](const uint8_t* source, std::vector<uint8_t>& key) {
    if (!source) return;
    if (keyGiven) std::memcpy(key.data(), source, length);
    else position_->BuildKey(source, key.data());
  };
  bound(startSource, start);
  bound(endSource, end);
  BeginCursorRequest(REQUEST_SETRANGE);
  WriteRequestPosition();
  s.WriteRequestBlock(start.data(), length);
  s.WriteRequestU32(uint32_t(startFieldCount));
  s.WriteRequestBlock(end.data(), length);
  s.WriteRequestU32(uint32_t(endFieldCount));
  SendCursorRequest();
  ReadCursorState();
  navigator_->SetRangeStartKey(start.data());
  navigator_->SetRangeEndKey(end.data());
  navigator_->ActivateRange();
}

void TDataCursor::RemoteResetRange() {
  BeginCursorRequest(REQUEST_RESETRANGE);
  WriteRequestPosition();
  SendCursorRequest();
  ReadCursorState();
  navigator_->ClearRange();
}

int TDataCursor::RemoteAddSecondaryIndex(const TIndexDescriptor& definition, bool flag) {
  TIndexDescriptor d = definition;
  if (!d.Temporary()) {
    CheckExclusive();
    CheckNotReadOnly();
  }
  int fields = 0;
  uint32_t length = 0;
  for (; fields < IndexFileLimits::MaxKeyFields && d.FieldNumber(fields) != 0; ++fields) {
    TFieldDescriptor f;
    length += 1;
    if (GetTableFieldDescriptor(d.FieldNumber(fields), f)) length += GetFieldKeySize(f.DataType(), f.PhysicalSize());
  }
  if (length == 0 || length > IndexFileLimits::MaxKeyFieldBytes) RaiseCursorError(ZEFTAR_INVALIDKEY, "", d.Name());
  if (!d.Unique()) length += IndexFileLimits::UniqueSuffixSize;
  d.SetKeyLength(uint16_t(length));
  d.SetFieldCount(uint8_t(fields));
  // The table's copy of the index header learns the index first (with the
  // header's own checks); the server builds its keys. A refusal takes it
  // out of the copy again, so the two never disagree.
  TIndexFile& file = IndexFile();
  TIndexDescriptor mirror = d;
  // Temporary index pages live on the server.
  mirror.SetTemporary(false);
  file.AddSecondaryIndex(mirror);
  const int index = file.GetIndexCount();
  try {
    TDataSession& s = *Session();
    BeginCursorRequest(REQUEST_ADDSECONDARYINDEX);
    WriteRequestPosition();
    s.WriteRequestBlock(d.Data(), TIndexDescriptor::Size);
    s.WriteRequestBool(flag);
    SendCursorRequest();
    ReadCursorState();
  } catch (...) {
    file.DeleteIndexDescriptor(index, true);
    throw;
  }
  RemoteSetToBegin();
  return index;
}

void TDataCursor::RemoteDeleteIndex(const std::string& name, bool remove) {
  CheckExclusive();
  CheckNotReadOnly();
  TIndexFile& file = IndexFile();
  // Names compare trimmed and without regard to case.
  auto nameKey = [this](const std::string& text) {
    std::string key = TrimText(text);
    UpperCaseLocale(languageId_, sortId_, key);
    return key;
  };
  int index = -1;
  const std::string wanted = nameKey(name);
  for (int i = 0; i <= std::min<int>(file.GetIndexCount(), IndexFileLimits::MaxSecondaryIndexes) && index < 0; ++i)
    if (nameKey(file.GetIndexDescriptor(i).Name()) == wanted) index = i;
  if (index < 0) RaiseCursorError(ZEFTAR_INVALIDINDEXNAME, "", name);
  TDataSession& s = *Session();
  BeginCursorRequest(REQUEST_DELETEINDEX);
  WriteRequestPosition();
  s.WriteRequestString(ShortString(name));
  s.WriteRequestBool(remove);
  SendCursorRequest();
  const uint8_t current = s.ReadReplyU8();
  const TRemoteCursorState state = ReadReplyCursorState();
  // The server has dropped the index: the table's copy of the header loses
  // it whatever the rest of the reply holds. The current index it names is
  // checked against the header without it, and the state taken after.
  file.DeleteIndexDescriptor(index, remove);
  TakeRemoteIndex(current);
  TakeCursorState(state);
}

void TDataCursor::RemoteSetIndexName(const std::string& name) {
  // The current index already (the names compare without regard to case,
  // untrimmed).
  if (!IsRecordNumberOrder()) {
    std::string wanted = name, current = position_->IndexName();
    UpperCaseLocale(languageId_, sortId_, wanted);
    UpperCaseLocale(languageId_, sortId_, current);
    if (wanted == current) return;
  }
  TDataSession& s = *Session();
  BeginCursorRequest(REQUEST_SETINDEXNAME);
  WriteRequestPosition();
  s.WriteRequestString(ShortString(name));
  SendCursorRequest();
  const uint8_t index = s.ReadReplyU8();
  const TRemoteCursorState state = ReadReplyCursorState();
  TakeRemoteIndex(index);
  TakeCursorState(state);
}

// ---- Record editing, flushing and record locks -------------------------------------

void TDataCursor::CheckStateThenRecord() {
  TRemoteMessage& reply = Session()->GetReplyBuffer();
  const uint32_t at = reply.Position();
  // Position record, record number, record count, the data file's three
  // status blocks, the index file's one, the key, BOF and EOF.
  constexpr int kStateBlocks = 10;
  for (int i = 0; i < kStateBlocks; ++i) reply.SkipBlock();
  const uint32_t length = reply.SkipBlock();
  reply.SetPosition(at);
  if (length != recordBufferSize_) RaiseDamagedReply();
}

void TDataCursor::WriteRequestBlobs() {
  if (Session()->ServerVersionAtLeast(kServerVersion311)) WriteBlobs();
}

uint16_t TDataCursor::RemoteCloneCurRecord(uint8_t* buffer) {
  TDataSession& s = *Session();
  BeginCursorRequest(REQUEST_CLONECURRECORD);
  WriteRequestPosition();
  SendCursorRequest();
  TRemoteMessage& reply = s.GetReplyBuffer();
  const uint16_t result = reply.ReadU16();
  if (buffer) CheckStateThenRecord();
  const TRemoteCursorState state = ReadReplyCursorState();
  if (buffer) reply.ReadExact(buffer, recordBufferSize_);
  TakeCursorState(state);
  if (!buffer) return result;
  if (result != ZEFTAR_NONE || !s.ServerVersionAtLeast(kServerVersion311)) return result;
  // The copy's BLOBs are fetched now, each its own, freed with the record.
  for (uint16_t n = 1; n <= fieldCount_; ++n) {
    const TFieldDescriptor& f = Field(n);
    if (f.DataType() != DataType::Blob || f.Calculated()) continue;
    if (buffer[f.RecordOffset()] == 0) continue;
    uint32_t size = 0;
    CheckBlobCode(OpenBlob(n, buffer, 2, false, true, size));
  }
  return result;
}

void TDataCursor::RemoteAppendRecord(uint8_t* buffer, bool reposition) {
  TDataSession& s = *Session();
  BeginCursorRequest(REQUEST_APPENDRECORD);
  WriteRequestPosition();
  s.WriteRequestBlock(buffer, recordBufferSize_);
  s.WriteRequestBool(reposition);
  WriteRequestBlobs();
  SendCursorRequest();
  ReadCursorState();
  // The state is read before the BLOBs are freed: freeing them may be a
  // request of its own, whose reply takes the buffer.
  if (GetBlobFieldCount() > 0) FreeAllBlobs(false, false);
}

void TDataCursor::RemoteModifyRecord(uint8_t* buffer, bool unlock, bool reposition) {
  TDataSession& s = *Session();
  const uint32_t edited = currentRecordNumber_;
  BeginCursorRequest(REQUEST_MODIFYRECORD);
  WriteRequestPosition();
  s.WriteRequestBlock(buffer, recordBufferSize_);
  s.WriteRequestBool(unlock);
  s.WriteRequestBool(reposition);
  WriteRequestBlobs();
  SendCursorRequest();
  ReadCursorState();
  // The server stored the record's BLOBs and let them go with it: the
  // copies here go too, so that the next edit opens them afresh.
  if (GetBlobFieldCount() > 0) FreeAllBlobs(false, true);
  // The server released its lock with the write.
  if (unlock && s.LockProtocol() == lpPessimistic && edited != 0 && lockedRecordNumber_ == edited)
    WriteUnlockRecord(edited, true);
}

void TDataCursor::RemoteDeleteRecord(const uint8_t* buffer, bool reposition) {
  TDataSession& s = *Session();
  const uint32_t deleted = currentRecordNumber_;
  BeginCursorRequest(REQUEST_DELETERECORD);
  WriteRequestPosition();
  WriteRequestRecord(buffer);
  s.WriteRequestBool(reposition);
  SendCursorRequest();
  ReadCursorState();
  if (deleted != 0 && lockedRecordNumber_ == deleted && dataTable_->IsRecordEditLocked(deleted))
    WriteUnlockRecord(deleted, true);
  if (s.ServerVersionAtLeast(kServerVersion311) && GetBlobFieldCount() > 0) FreeAllBlobs(false, false);
}

void TDataCursor::RemoteCancelRecord() {
  TDataSession& s = *Session();
  const bool pessimistic = s.LockProtocol() == lpPessimistic;
  if (s.ServerVersionAtLeast(kServerVersion309)) {
    BeginCursorRequest(REQUEST_CANCELRECORD);
    SendCursorRequest();
    if (pessimistic && lockedRecordNumber_ != 0) WriteUnlockRecord(lockedRecordNumber_, true);
    return;
  }
  // An older server knows no cancel: the lock is given back by itself.
  if (!pessimistic) editing_ = false;
  else if (lockedRecordNumber_ != 0) WriteUnlockRecord(lockedRecordNumber_, false);
}

void TDataCursor::RemoteWriteUnlockRecord(uint32_t recordNumber) {
  BeginCursorRequest(REQUEST_WRITEUNLOCKRECORD);
  WriteRequestPosition();
  Session()->WriteRequestU32(recordNumber);
  SendCursorRequest();
}

void TDataCursor::RemoteFlushBuffers(bool force, bool trim, bool dataHeader, bool indexHeader, bool blobHeader) {
  TDataSession& s = *Session();
  BeginCursorRequest(REQUEST_FLUSHBUFFERS);
  s.WriteRequestBool(force);
  s.WriteRequestBool(trim);
  s.WriteRequestBool(dataHeader);
  s.WriteRequestBool(indexHeader);
  s.WriteRequestBool(blobHeader);
  SendCursorRequest();
}

void TDataCursor::RemoteFlushOSBuffers() {
  BeginCursorRequest(REQUEST_FLUSHOSBUFFERS);
  SendCursorRequest();
}

// ---- Tables and maintenance ------------------------------------------------------

void TDataCursor::WriteRequestDefinition(uint16_t languageId, uint16_t sortId, uint16_t userMajorVersion,
                                         uint16_t userMinorVersion, bool encrypted, const std::string& password,
                                         const std::string& description, uint16_t blobBlockSize,
                                         std::span<const TFieldDescriptor> fields, uint8_t indexCount,
                                         const TIndexDefinitions& indexes, const TLanguageStringList* stopWords,
                                         const TCharSet& spaceChars, const TCharSet& includeChars,
                                         bool allowInternalPrimary) {
  TDataSession& s = *Session();
  s.WriteRequestU16(languageId);
  s.WriteRequestU16(sortId);
  s.WriteRequestU16(userMajorVersion);
  s.WriteRequestU16(userMinorVersion);
  s.WriteRequestBool(encrypted);
  s.WriteRequestString(ShortString(password));
  s.WriteRequestString(ShortString(description));
  s.WriteRequestU16(blobBlockSize);
  s.WriteRequestU16(uint16_t(fields.size()));
  for (const TFieldDescriptor& f : fields) s.WriteRequestBlock(f.Data(), TFieldDescriptor::Size);
  s.WriteRequestU8(indexCount);
  for (int i = 0; i <= indexCount && i < int(indexes.size()); ++i)
    s.WriteRequestBlock(indexes[size_t(i)].Data(), TIndexDescriptor::Size);
  if (s.ServerVersionAtLeast(kServerVersion304)) {
    s.WriteRequestBlock(indexes[IndexNumber::Text].Data(), TIndexDescriptor::Size);
    WriteTextIndexParams(stopWords, spaceChars, includeChars);
  }
  s.WriteRequestBool(allowInternalPrimary);
}

void TDataCursor::SendSecretRequest() {
  try {
    SendCursorRequest();
  } catch (...) {
    Session()->WipeRequest();
    throw;
  }
  Session()->WipeRequest();
}

void TDataCursor::RemoteDeleteTable() {
  TDataSession& s = *Session();
  BeginCursorRequest(REQUEST_DELETETABLE);
  s.WriteRequestString(ShortString(tableName_));
  s.WriteRequestBool(inMemory_);
  SendCursorRequest();
}

void TDataCursor::RemoteRenameTable(const std::string& newName) {
  TDataSession& s = *Session();
  BeginCursorRequest(REQUEST_RENAMETABLE);
  s.WriteRequestString(ShortString(tableName_));
  s.WriteRequestBool(inMemory_);
  s.WriteRequestString(ShortString(newName));
  SendCursorRequest();
}

void TDataCursor::RemoteEmptyTable() {
  BeginCursorRequest(REQUEST_EMPTYTABLE);
  SendCursorRequest();
  ReadCursorState();
}

void TDataCursor::RemoteReadTableHeader(TDataHeader& header) {
  TDataSession& s = *Session();
  BeginCursorRequest(REQUEST_GETDATAHEADER);
  s.WriteRequestString(ShortString(tableName_));
  s.WriteRequestBool(inMemory_);
  SendCursorRequest();
  TDataHeader received;
  s.ReadReplyValue(received.Data(), TDataHeader::Size);
  header = received;
}

void TDataCursor::RemoteOptimizeTable(const std::string& indexName, bool noBackup, bool serverProgress) {
  TDataSession& s = *Session();
  BeginCursorRequest(REQUEST_OPTIMIZETABLE);
  s.WriteRequestString(ShortString(tableName_));
  s.WriteRequestBool(inMemory_);
  s.WriteRequestString(ShortString(indexName));
  s.WriteRequestBool(noBackup);
  s.WriteRequestBool(serverProgress);
  SendCursorRequest();
}

bool TDataCursor::RemoteRepairTable(bool verifyOnly, bool adoptBlobIds, bool serverProgress, bool serverLog,
                                    bool forceIndexRebuild) {
  TDataSession& s = *Session();
  BeginCursorRequest(REQUEST_REPAIRTABLE);
  s.WriteRequestString(ShortString(tableName_));
  s.WriteRequestBool(inMemory_);
  s.WriteRequestBool(verifyOnly);
  s.WriteRequestBool(adoptBlobIds);
  s.WriteRequestBool(serverProgress);
  s.WriteRequestBool(serverLog);
  if (s.ServerVersionAtLeast(kServerVersion308)) s.WriteRequestBool(forceIndexRebuild);
  SendCursorRequest();
  return s.ReadReplyBool();
}
