// TDataQuery: the tables a prepared query reads and writes. Source tables
// are opened with cursors of the query's own; a SELECT's answer goes to a
// result table built from its result columns (one hidden count column per
// AVG), or, when the source cursor itself can show it, the source cursor
// becomes the live result, in the order of an existing index for ORDER BY.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "db/base/EngineErrors.h"
#include "db/base/EngineUtils.h"
#include "db/base/Languages.h"
#include "db/base/TextWords.h"
#include "db/engine/DataCursor.h"
#include "db/engine/DataDirectory.h"
#include "db/engine/DataSession.h"
#include "db/engine/DataTable.h"
#include "db/expr/ExpressionTree.h"
#include "db/sql/DataQuery.h"
#include "db/sql/QueryStatement.h"
#include "db/sql/SpareFieldDescriptor.h"
#include "db/storage/DataFile.h"

namespace {

constexpr uint16_t kMaxResultFields = 1023;
// A result table kept for the next statement keeps at most this many
// records; a larger one is emptied first.
constexpr uint32_t kSpareRecordsKept = 1000;

// Gives every column node of a tree the field number the mapping makes of
// its own.
template <typename Map>
void RebindColumns(TExpToken* node, const Map& map) {
  if (!node) return;
  if (node->Kind == ExpKind::Column) node->FieldNumber = map(node->FieldNumber);
  RebindColumns(node->Left, map);
  RebindColumns(node->Right, map);
  for (TExpToken* argument : node->Arguments) RebindColumns(argument, map);
}

// Where a result column's field comes from: the database name on a
// server-side session (its clients know no paths), else the folder. A view
// of the directory's own text: the descriptor stores it cut to its room.
std::string_view OriginDatabaseView(const TSourceTable& source) {
  TDataDirectory* dir = source.Directory;
  if (!dir) return {};
  const bool serverSide = dir->DataSession() && dir->DataSession()->ServerSide();
  return std::string_view(serverSide ? dir->DatabaseName() : dir->DirectoryPath()).substr(0, 100);
}

// The session's private folder, looked for by every SELECT's result table:
// read in place where one is set, not copied for the look.
TDataDirectory* OpenPrivateDir(TDataSession& session) {
  const std::string& set = session.PrivateDir();
  if (!set.empty()) return session.OpenDataDir("", set, false);
  return session.OpenDataDir("", session.GetPrivateDir(), false);
}

// Room a thread keeps for the next result table it makes: the descriptor
// array and the spare key are a few kilobytes each, past the allocator's
// cheap small blocks, and a statement prepared again and again made and
// freed both every time. Whoever uses the room takes it whole and gives it
// back at the end, also when the statement fails half-way; a use inside
// another (none is known) finds the room taken and makes its own. As with
// the recycled blocks (RecycledBlocks.h), the room goes when the thread
// ends, and one given back after that goes at once.
struct TResultTableRoom {
  std::vector<TFieldDescriptor> Fields;
  std::string Key;
};
struct TResultTableRoomSlot {
  TResultTableRoom* Room;
  bool Closed;
};
constinit thread_local TResultTableRoomSlot tResultTableRoom{};

// A large table's room is not kept for the thread's life.
constexpr size_t kKeptRoomFields = 64;

class TBorrowedRoom {
 public:
  TBorrowedRoom() : room_(std::exchange(tResultTableRoom.Room, nullptr)) {
    if (!room_) room_.reset(new TResultTableRoom);
    room_->Fields.clear();
    room_->Key.clear();
  }
  ~TBorrowedRoom() {
    if (tResultTableRoom.Closed || tResultTableRoom.Room) return;
    // The first room kept on a thread arms its release at the thread's end.
    thread_local TDrain drain;
    (void)drain;
    if (room_->Fields.capacity() > kKeptRoomFields) room_->Fields = {};
    if (room_->Key.capacity() > kKeptRoomFields * TFieldDescriptor::Size + 1024) room_->Key = {};
    tResultTableRoom.Room = room_.release();
  }
  TBorrowedRoom(const TBorrowedRoom&) = delete;
  TBorrowedRoom& operator=(const TBorrowedRoom&) = delete;
  TResultTableRoom& operator*() { return *room_; }

 private:
  struct TDrain {
    ~TDrain() {
      tResultTableRoom.Closed = true;
      delete std::exchange(tResultTableRoom.Room, nullptr);
    }
  };
  std::unique_ptr<TResultTableRoom> room_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Source tables

void TDataQuery::OpenSourceTables() {
  auto password = [this](TDataCursor&) { return RequestPassword(); };
  for (size_t i = 0; i < SourceTables.size(); ++i) {
    TSourceTable& source = *SourceTables[i];
    source.JoinLevel = uint16_t(i + 1);
    source.OpenCursor(password, RequestLive != 0);
    if (i == 0) {
      if (!LanguageGiven) LanguageId = source.Cursor->GetLanguageID();
      if (!SortGiven) SortId = source.Cursor->GetSortID();
    }
  }
}

void TDataQuery::OpenAutoIncTables() {
  if (LiveResult) return;
  auto password = [this](TDataCursor&) { return RequestPassword(); };
  for (auto& source : AutoIncTables)
    if (!source->Cursor || !source->Cursor->IsOpen()) source->OpenCursor(password, false);
}

void TDataQuery::AllocateSourceBuffers() {
  for (auto& source : SourceTables) source->AllocateRecordBuffer();
}

void TDataQuery::RefreshSourceTables() {
  for (auto& source : SourceTables)
    if (source->Cursor) source->Cursor->Refresh();
}

void TDataQuery::RefreshAutoIncTables() {
  for (auto& source : AutoIncTables) {
    if (!source->Cursor) RaiseSqlError("Illegal use of LASTAUTOINC() or IDENT_CURRENT() functions");
    source->Cursor->Refresh();
  }
}

// ---------------------------------------------------------------------------
// Result and target tables

void TDataQuery::LocateTargetTable() {
  TDataDirectory* home = Statement ? Statement->Directory : nullptr;
  TDataSession* session = home ? home->DataSession() : nullptr;
  if (!session) RaiseSqlError("A result table needs the statement's database");
  std::string target = TargetTableName;
  std::replace(target.begin(), target.end(), '/', '\\');
  CloseResult();
  std::string tableName;
  TDataDirectory* directory = nullptr;
  if (target.empty() && !InMemory) {
    // The name comes with the table: a spare's, or a new one
    // (CreateResultTable).
    directory = OpenPrivateDir(*session);
  } else if (target.empty()) {
    if (InMemory) {
      std::string path;
      session->DoGetMemoryDirectory(path);
      directory = session->OpenDataDir("Memory", path, false);
    } else {
      directory = OpenPrivateDir(*session);
    }
    try {
      directory->GetTempTableName(InMemory != 0, tableName);
    } catch (...) {
      session->CloseDataDir(directory, false);
      throw;
    }
    tableName = ExtractBaseName(tableName, ".DAT");
  } else if (InMemory) {
    std::string path;
    session->DoGetMemoryDirectory(path);
    directory = session->OpenDataDir("Memory", path, false);
    tableName = ExtractBaseName(target, ".DAT");
  } else if (IsPathQualified(target)) {
    size_t end = target.size();
    while (end > 0 && !IsPathDelimiter(target[end - 1]) && target[end - 1] != kDriveDelimiter) --end;
    std::string folder = target.substr(0, end);
    while (!folder.empty() && IsPathDelimiter(folder.back())) folder.pop_back();
    directory = session->OpenDataDir("", folder, false);
    tableName = ExtractBaseName(target, ".DAT");
  } else {
    directory = session->OpenDataDir(home->DatabaseName(), home->DirectoryPath(), false);
    tableName = ExtractBaseName(target, ".DAT");
  }
  ResultDirectory = directory;
  ResultCursor = new TDataCursor(directory);
  ResultCursor->SetTableName(tableName);
}

void TDataQuery::CreateResultTable() {
  // Where the columns come numbered in their order (nearly always), each
  // descriptor is made once, a copy of its source's where it has one;
  // clearing all of them first only to overwrite them was a large part
  // of making a short result's table.
  const size_t count = ResultFields.size();
  bool inOrder = true;
  for (size_t i = 0; i < count && inOrder; ++i) inOrder = ResultFields[i]->ResultFieldNumber == i + 1;
  TBorrowedRoom room;
  // Everything the table is made from, in the thread's room: the same key
  // makes the same table. The descriptors are made in place in it, after
  // the settings and the description; only a table made anew (no spare
  // matches, or none is looked for) needs them as a list of their own, so
  // a statement that finds its spare copies none of them twice.
  std::string& key = (*room).Key;
  constexpr size_t kFieldCountAt = 5 * sizeof(uint32_t);
  const size_t prefix = 7 * sizeof(uint32_t) + Description.size();
  key.reserve(prefix + count * TFieldDescriptor::Size);
  for (uint32_t v : {uint32_t(LanguageId), uint32_t(SortId), uint32_t(UserMajorVersion), uint32_t(UserMinorVersion),
                     uint32_t(BlobBlockSize), uint32_t(0), uint32_t(Description.size())})
    key.append(reinterpret_cast<const char*>(&v), sizeof v);
  key += Description;
  // The bytes copied in begin the descriptor's life there (a descriptor is
  // nothing but its bytes).
  auto descriptorAt = [&key, prefix](size_t i) {
    return std::launder(reinterpret_cast<TFieldDescriptor*>(key.data() + prefix + i * TFieldDescriptor::Size));
  };
  auto fieldCount = [&key, prefix] { return (key.size() - prefix) / TFieldDescriptor::Size; };
  // The origin's database once a source table: the same for each of its
  // columns.
  const TSourceTable* originOf = nullptr;
  std::string_view originDatabase;
  // One for the loop: a descriptor is copied out of it before the next
  // field's lookup.
  TSpareFieldDescriptor spareField;
  if (!inOrder) key.append(count * TFieldDescriptor::Size, '\0');
  for (auto& itemPtr : ResultFields) {
    TResultField& f = *itemPtr;
    if (f.ResultFieldNumber < 1 || f.ResultFieldNumber > count) continue;
    const bool fromSource = !f.IsExpression && f.AggregateKind == AggregateKind::None && f.Source && f.Source->Cursor;
    const TFieldDescriptor* source =
        fromSource ? f.Source->Cursor->TableFieldDescriptor(f.FieldNumber, spareField) : nullptr;
    const size_t at = inOrder ? fieldCount() : size_t(f.ResultFieldNumber - 1);
    if (inOrder && source)
      key.append(reinterpret_cast<const char*>(source->Data()), TFieldDescriptor::Size);
    else if (inOrder)
      key.append(TFieldDescriptor::Size, '\0');
    else if (source)
      std::memcpy(key.data() + prefix + at * TFieldDescriptor::Size, source->Data(), TFieldDescriptor::Size);
    else
      std::memset(key.data() + prefix + at * TFieldDescriptor::Size, 0, TFieldDescriptor::Size);
    TFieldDescriptor& d = *descriptorAt(at);
    if (!fromSource) {
      d.SetDataType(f.DataType);
      d.SetSubType(f.SubType);
      if (f.DataType == DataType::String) d.SetDeclaredSize(uint8_t(f.Size > 0 ? f.Size - 1 : 0));
      if (f.DataType == DataType::Bcd) d.SetDeclaredDecimals(f.Decimals);
      if (f.DataType == DataType::Bytes || f.DataType == 15) d.SetDeclaredSize(f.Size);
    }
    if (d.IsAutoInc()) d.SetSubType(SubType::None);
    d.SetFieldNumber(f.ResultFieldNumber);
    d.SetName(f.Alias);  // cut to the name's room
    d.SetCalculated(false);
    d.SetCalcExpressionHandle(0);
    d.SetCharCase(0);
    d.SetRequired(false);
    d.SetDefaultValue("");
    d.SetMinValue("");
    d.SetMaxValue("");
    d.SetInternal(false);
    d.SetOriginFieldNumber(0);
    if (!f.IsExpression && f.Source) {
      if (f.Source != originOf) {
        originOf = f.Source;
        originDatabase = OriginDatabaseView(*f.Source);
      }
      d.SetOrigin(f.Source->TableName, f.ColumnName);
      d.SetOriginDatabase(originDatabase);
    } else {
      d.SetOrigin("");
      d.SetOriginDatabase("");
    }
  }
  if (HasAverage) {
    for (auto& itemPtr : ResultFields) {
      TResultField& f = *itemPtr;
      if (f.AggregateKind != AggregateKind::Avg) continue;
      const uint16_t n = uint16_t(fieldCount() + 1);
      ++AverageCountColumns;
      f.AverageCountField = n;
      TFieldDescriptor d;
      d.SetDataType(DataType::Integer);
      d.SetFieldNumber(n);
      d.SetName(("Sys__Avg__Count" + std::to_string(n)).substr(0, 30));
      d.SetInternal(true);
      key.append(reinterpret_cast<const char*>(d.Data()), TFieldDescriptor::Size);
      if (f.DataType == DataType::Date || f.DataType == DataType::Time) {
        const uint16_t m = uint16_t(fieldCount() + 1);
        f.AverageSumField = m;
        TFieldDescriptor sum;
        sum.SetDataType(DataType::LargeInt);
        sum.SetFieldNumber(m);
        sum.SetName(("Sys__Avg__Sum" + std::to_string(m)).substr(0, 30));
        sum.SetInternal(true);
        key.append(reinterpret_cast<const char*>(sum.Data()), TFieldDescriptor::Size);
      }
    }
  }
  const size_t made = fieldCount();
  if (made > kMaxResultFields)
    RaiseEngineError(ZEFTAR_FLDLIMIT, "", "", ResultDirectory ? ResultDirectory->GetDatabaseName() : "",
                     ResultCursor ? ResultCursor->TableName() : "");
  const uint32_t madeCount = uint32_t(made);
  std::memcpy(key.data() + kFieldCountAt, &madeCount, sizeof madeCount);
  if (!HasUnion) OrderByMatchesGrouping = ComputeOrderByMatchesGrouping() ? 1 : 0;

  TDataCursor& cursor = *ResultCursor;
  cursor.SetExclusive(true);
  cursor.SetInMemory(InMemory != 0);
  cursor.SetTemporaryTable(TargetTableName.empty());
  cursor.SetQueryTable(true);
  ResultSpareKey.clear();
  ResultSignature.clear();
  ResultFieldSerial = 0;
  std::string spare, spareSignature;
  if (TargetTableName.empty() && !InMemory && !Encrypted && ResultDirectory && !ResultDirectory->IsRemote()) {
    // The statement keeps the spare's own copy of the key when one matches
    // (it goes back to the directory with the table), or this one.
    spare = ResultDirectory->TakeSpareTable(key, spareSignature, &ResultSpareKey);
    if (spare.empty()) {
      // The list is made before the key goes to the statement.
      std::vector<TFieldDescriptor>& fields = (*room).Fields;
      fields.assign(descriptorAt(0), descriptorAt(0) + made);
      std::swap(ResultSpareKey, key);
    }
  } else {
    std::vector<TFieldDescriptor>& fields = (*room).Fields;
    fields.assign(descriptorAt(0), descriptorAt(0) + made);
  }
  if (!spare.empty()) {
    cursor.SetTableName(spare);
  } else {
    if (cursor.TableName().empty()) {
      std::string tableName;
      ResultDirectory->GetTempTableName(false, tableName);
      cursor.SetTableName(ExtractBaseName(tableName, ".DAT"));
    }
    TIndexDefinitions indexes{};
    TLanguageStringList noStopWords;
    cursor.CreateTable(LanguageId, SortId, UserMajorVersion, UserMinorVersion, Encrypted != 0, Password, Description,
                       BlobBlockSize, (*room).Fields, 0, indexes, true, &noStopWords, TCharSet(), TCharSet(), true);
  }
  TDataSession* session = cursor.Session();
  const bool lendPassword = Encrypted && session && !session->HasPassword(Password);
  if (lendPassword) session->AddPassword(Password);
  try {
    cursor.OpenCursor();
  } catch (...) {
    if (lendPassword) session->DelPassword(Password);
    throw;
  }
  if (lendPassword) session->DelPassword(Password);
  // A spare opened again is the very table its last statement checked
  // against this signature as it kept it (a spare stays open, and an open
  // by anyone else ends its time as a spare): the signature is that one,
  // not built again.
  if (!ResultSpareKey.empty()) {
    TDataTable* table = cursor.DataTable();
    const bool sameSpare = !spare.empty() && !spareSignature.empty() && table && table->TableName() == spare;
    ResultSignature = sameSpare ? std::move(spareSignature) : ResultTableSignature(cursor);
    // Taken as the signature was: built now, or the spare's, which is the
    // open table's as the comment above says.
    if (table) ResultFieldSerial = table->DataFile().File().FieldDefinitionSerial();
  }
  // The file keeps no hidden flag: the cursor's own descriptors carry it,
  // so that a SELECT * over the result and the dataset components skip
  // the count columns.
  for (auto& itemPtr : ResultFields)
    for (uint16_t hidden : {itemPtr->AverageCountField, itemPtr->AverageSumField})
      if (hidden >= 1 && hidden <= cursor.FieldCount()) cursor.Field(hidden).SetInternal(true);
}

namespace {

// The pieces of a result table's signature, in order, to piece(bytes, size).
// skip(n): the field descriptors, n bytes in all, are known to be the
// signature's and are passed over; a skip that returns false has them
// given to piece as usual.
template <typename Piece, typename Skip>
void ForEachSignaturePiece(TDataCursor& cursor, TDataTable& table, Piece&& piece, Skip&& skip) {
  const int indexCount = cursor.IndexManager() ? cursor.IndexManager()->GetIndexCount() : 0;
  const uint32_t head[] = {uint32_t(cursor.GetFieldCount()), uint32_t(cursor.RecordBufferSize()), uint32_t(indexCount),
                           uint32_t(table.HasBlobFields())};
  piece(head, sizeof head);
  static const TFieldDescriptor none;
  if (!skip(size_t(cursor.GetFieldCount()) * TFieldDescriptor::Size)) {
    TSpareFieldDescriptor spare;
    for (uint16_t i = 1; i <= cursor.GetFieldCount(); ++i) {
      const TFieldDescriptor* d = cursor.TableFieldDescriptor(i, spare);
      piece((d ? *d : none).Data(), TFieldDescriptor::Size);
    }
  }
  TIndexDescriptor index;
  for (int n = 0; n <= indexCount; ++n) {
    cursor.GetIndexDescriptor(uint8_t(n), index);
    piece(index.Data(), TIndexDescriptor::Size);
  }
}

}  // namespace

std::string TDataQuery::ResultTableSignature(TDataCursor& cursor) {
  std::string signature;
  TDataTable* table = cursor.DataTable();
  if (!table) return signature;
  // Its size taken at once, not grown by each 768-byte descriptor.
  const int indexCount = cursor.IndexManager() ? cursor.IndexManager()->GetIndexCount() : 0;
  signature.reserve(4 * sizeof(uint32_t) + size_t(cursor.GetFieldCount()) * TFieldDescriptor::Size +
                    size_t(indexCount + 1) * TIndexDescriptor::Size);
  ForEachSignaturePiece(
      cursor, *table, [&](const void* bytes, size_t n) { signature.append(static_cast<const char*>(bytes), n); },
      [](size_t) { return false; });
  return signature;
}

bool TDataQuery::HasResultTableSignature(TDataCursor& cursor, std::string_view signature, uint64_t fieldSerial) {
  TDataTable* table = cursor.DataTable();
  if (!table) return signature.empty();
  // Compared piece by piece: the table is kept at the end of every
  // statement, and a second copy of the signature would be built only to
  // be compared and freed.
  size_t at = 0;
  bool same = true;
  // The field descriptors, most of the signature, come from the data file
  // (a local cursor not restructuring reads them there): under the serial
  // they were taken with they are still those bytes. The head before them
  // (the cursor's field count among it) is compared all the same.
  const bool fieldsKnown = fieldSerial != 0 && !cursor.IsRemote() && !cursor.Restructuring() &&
                           table->DataFile().File().FieldDefinitionSerial() == fieldSerial;
  ForEachSignaturePiece(
      cursor, *table,
      [&](const void* bytes, size_t n) {
        same = same && at + n <= signature.size() && std::memcmp(signature.data() + at, bytes, n) == 0;
        at += n;
      },
      [&](size_t n) {
        if (!fieldsKnown || !same) return false;
        at += n;
        return true;
      });
  return same && at == signature.size();
}

void TDataQuery::KeepResultTable() noexcept {
  if (ResultSpareKey.empty() || ResultSignature.empty() || !ResultCursor || !ResultDirectory) return;
  try {
    TDataCursor& cursor = *ResultCursor;
    TDataTable* table = cursor.DataTable();
    if (!cursor.IsOpen() || !table || table->DataDirectory() != ResultDirectory || !table->TemporaryTable() ||
        table->UseCount() != 1 || !HasResultTableSignature(cursor, ResultSignature, ResultFieldSerial))
      return;
    // A large result is not left on the disk until the next statement.
    if (cursor.GetPhysicalRecordCount() > kSpareRecordsKept) {
      if (cursor.FilterCount() > 0) cursor.DropFilter(nullptr);
      cursor.EmptyTable();
    }
    // A spare's files hold every key, as any kept table's do.
    cursor.SettleResultKeys();
    // The key is not needed past the close.
    ResultDirectory->KeepSpareTable(table, std::move(ResultSpareKey), std::move(ResultSignature));
  } catch (...) {
    // Not kept: the table closes and goes as it always did.
  }
}

bool TDataQuery::ComputeOrderByMatchesGrouping() const {
  if (OrderByFields.empty() && GroupByFields.empty()) return true;
  if (OrderByNoCase) return false;
  if (HasGroupBy) {
    if (OrderByFields.size() != GroupByFields.size()) return false;
    for (size_t i = 0; i < OrderByFields.size(); ++i)
      if (OrderByFields[i]->ColumnNumber != GroupByFields[i]->ColumnNumber || OrderByFields[i]->Descending)
        return false;
    return true;
  }
  if (!Distinct || OrderByFields.size() != ResultFields.size()) return false;
  for (size_t i = 0; i < OrderByFields.size(); ++i)
    if (OrderByFields[i]->ColumnNumber != i + 1 || OrderByFields[i]->Descending) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Live results

bool TDataQuery::CanReturnLiveResult() const {
  if (!RequestLive) return false;
  if (!TargetTableName.empty() || Distinct || MultipleSources || SourceTables.size() != 1) return false;
  if (HasGroupBy || AggregatesOnly || HasHaving || HavingPresent) return false;
  if (HasOrderBy && !OrderByFromIndex) return false;
  if (HasBlobExpressionColumn || TopCount != -1) return false;
  if (IsSubQuery && HasExpressionColumns) return false;
  const bool isMaster = Statement && Statement->MasterQuery == this;
  if (isMaster) return Statement->Queries.size() == 1;
  return !HasUnion;
}

bool TDataQuery::IndexMatchesOrderBy(TSourceTable* source, const TIndexDescriptor& wanted, bool allowLonger,
                                     const TIndexDescriptor& candidate) {
  const int count = std::min<int>(wanted.FieldCount(), IndexFileLimits::MaxKeyFields);
  bool needsCase = false;
  for (int j = 0; j < count && wanted.FieldNumber(j) != 0; ++j) {
    TSpareFieldDescriptor spare;
    const TFieldDescriptor* f =
        source && source->Cursor ? source->Cursor->TableFieldDescriptor(wanted.FieldNumber(j), spare) : nullptr;
    if (f && f->DataType() == DataType::String) needsCase = true;
  }
  if (wanted.FieldCount() != candidate.FieldCount() && !allowLonger) return false;
  if (wanted.Descending() != candidate.Descending()) return false;
  if (needsCase && wanted.CaseInsensitive() != candidate.CaseInsensitive()) return false;
  for (int j = 0; j < count && wanted.FieldNumber(j) != 0; ++j)
    if (candidate.FieldNumber(j) != wanted.FieldNumber(j) ||
        candidate.FieldDescending(j) != wanted.FieldDescending(j))
      return false;
  return true;
}

void TDataQuery::FindOrderByIndex() {
  OrderByOnExpression = 0;
  TSourceTable* source = FirstSourceTable();
  if (!source || !source->Cursor) return;
  TDataCursor& cursor = *source->Cursor;
  const int indexCount = cursor.IndexManager() ? cursor.IndexManager()->GetIndexCount() : 0;
  TIndexDescriptor wanted;
  wanted.SetName(("___Internal___" + std::to_string(indexCount + 1)).substr(0, 30));
  wanted.SetCaseInsensitive(OrderByNoCase != 0);
  wanted.SetUnique(false);
  wanted.SetFieldCount(uint8_t(std::min<size_t>(OrderByFields.size(), 255)));
  wanted.SetTemporary(true);
  bool allDescending = !OrderByFields.empty();
  for (size_t i = 0; i < OrderByFields.size(); ++i) {
    TOrderByField& entry = *OrderByFields[i];
    TResultField* field = nullptr;
    if (entry.ColumnNumber != 0) {
      if (entry.ColumnNumber > ResultFields.size())
        RaiseSqlError("Invalid column number '" + std::to_string(entry.ColumnNumber) + "' specified in ORDER BY clause");
      field = ResultFields[entry.ColumnNumber - 1].get();
    } else {
      if (entry.ColumnName.empty() && entry.TableName.empty())
        RaiseSqlError("Invalid column number '0' specified in ORDER BY clause");
      uint16_t number = 0;
      field = FindResultField(true, entry.ColumnName, number, entry.TableName);
      if (!field)
        RaiseSqlError("Invalid column name '" + entry.ColumnName + "' or table correlation name '" + entry.TableName +
                 "' specified in ORDER BY clause");
    }
    if (field->IsExpression) {
      OrderByOnExpression = 1;
      break;
    }
    allDescending = allDescending && entry.Descending;
    if (i < size_t(IndexFileLimits::MaxKeyFields)) {
      // The position the search by name finds; its descriptor is not wanted.
      wanted.SetFieldNumber(int(i), cursor.GetTableFieldPosition(field->ColumnName));
      wanted.SetFieldDescending(int(i), entry.Descending != 0);
    }
  }
  if (!OrderByOnExpression) wanted.SetDescending(allDescending);
  OrderByFromIndex = 0;
  if (!HasOrderBy || Distinct || SourceTables.size() != 1 || MultipleSources || HasGroupBy || HasHaving ||
      OrderByOnExpression || !TargetTableName.empty() || OrderByFields.size() > size_t(IndexFileLimits::MaxKeyFields))
    return;
  for (int n = 0; n <= indexCount; ++n) {
    TIndexDescriptor candidate;
    cursor.GetIndexDescriptor(uint8_t(n), candidate);
    if (candidate.FieldCount() == 0) continue;
    if (IndexMatchesOrderBy(source, wanted, true, candidate)) {
      OrderByFromIndex = 1;
      OrderByIndex = uint8_t(n);
      return;
    }
  }
}

void TDataQuery::SetLiveResultFields() {
  TSourceTable* source = FirstSourceTable();
  if (!source || !source->Cursor) return;
  TDataCursor& cursor = *source->Cursor;
  std::vector<TFieldDescriptor> fields(ResultFields.size());
  std::vector<std::pair<uint16_t, TExpToken*>> expressions;
  for (auto& itemPtr : ResultFields) {
    TResultField& f = *itemPtr;
    if (f.ResultFieldNumber < 1 || f.ResultFieldNumber > fields.size()) continue;
    TFieldDescriptor& d = fields[f.ResultFieldNumber - 1];
    d.Clear();
    if (f.IsExpression) {
      d.SetDataType(f.SourceType);
      d.SetSubType(f.SourceSubType);
      if (f.SourceType == DataType::String) d.SetDeclaredSize(uint8_t(f.SourceSize > 0 ? f.SourceSize - 1 : 0));
      if (f.SourceType == DataType::Bcd) d.SetDeclaredDecimals(f.SourceDecimals);
      if (f.SourceType == DataType::Bytes || f.SourceType == 15) d.SetDeclaredSize(f.SourceSize);
      d.ComputePhysicalSize();
      d.SetCalculated(true);
      expressions.emplace_back(f.ResultFieldNumber, f.Expression);
    } else {
      cursor.GetTableFieldDescriptor(f.FieldNumber, d);
      d.SetOrigin(f.TableName, f.ColumnName);
      d.SetOriginFieldNumber(f.FieldNumber);
      d.SetOriginDatabase(OriginDatabaseView(*source));
    }
    d.SetName(f.Alias.substr(0, 30));
    d.SetFieldNumber(f.ResultFieldNumber);
  }
  // The cursor computes its calculated columns from its own field list:
  // every column an expression reads must be one of its fields. A column
  // the select list does not show is added as a hidden field over the
  // same bytes of the record.
  std::vector<uint16_t> positionOfTableField(cursor.GetFieldCount() + 1, 0);
  for (auto& itemPtr : ResultFields)
    if (!itemPtr->IsExpression && itemPtr->FieldNumber < positionOfTableField.size())
      positionOfTableField[itemPtr->FieldNumber] = itemPtr->ResultFieldNumber;
  std::vector<std::pair<uint16_t, TExpressionTreePtr>> trees;
  for (auto& [position, tree] : expressions) {
    TExpressionTreePtr copy(CopyExpressionTree(tree));
    RebindColumns(copy.get(), [&](uint16_t tableField) -> uint16_t {
      if (tableField == 0 || tableField >= positionOfTableField.size()) return tableField;
      uint16_t& at = positionOfTableField[tableField];
      if (at == 0) {
        TFieldDescriptor d;
        cursor.GetTableFieldDescriptor(tableField, d);
        at = uint16_t(fields.size() + 1);
        d.SetFieldNumber(at);
        d.SetName(("Sys__Col__" + std::to_string(at)).substr(0, 30));
        d.SetInternal(true);
        fields.push_back(d);
      }
      return at;
    });
    trees.emplace_back(position, std::move(copy));
  }
  cursor.SetFieldDescriptors(uint16_t(fields.size()), fields.data());
  for (auto& [position, tree] : trees) cursor.SetCalculatedExpression(position, std::move(tree));
}
