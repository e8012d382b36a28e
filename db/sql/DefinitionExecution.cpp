// TDataQuery: running CREATE TABLE, CREATE INDEX, ALTER TABLE, DROP TABLE,
// DROP INDEX and the transaction statements.
//
// The definition statements turn the parsed column and index definitions
// into the engine's field and index descriptors and hand them to the
// cursor's table maintenance; the cursor does every definition check of its
// own. The transaction statements work on the statement's directory.
//
// Descriptor arrays:
//   fields   slot i (from 0) is the field at position i + 1
//   indexes  slot 0 the primary index (zero-filled: the table keeps an
//            internal one), slots 1..31 the secondary indexes, slot 32 the
//            text index
#include <algorithm>
#include <array>
#include <vector>

#include "db/base/EngineErrors.h"
#include "db/base/Languages.h"
#include "db/base/TextWords.h"
#include "db/engine/DataCursor.h"
#include "db/engine/DataDirectory.h"
#include "db/engine/DataSession.h"
#include "db/engine/TableDefinitionChecks.h"
#include "db/sql/DataQuery.h"
#include "db/sql/QueryStatement.h"

namespace {

// The last descriptor slot. ExecuteAlterTable also uses it as the upper bound when it copies the
// primary and secondary descriptors, so the text index is read by a call of its own and never
// counted among them.
constexpr int kTextIndexSlot = IndexFileLimits::DescriptorCount - 1;
// Checked against the whole list in CREATE TABLE and before each added column in ALTER TABLE, so a
// table already holding 1023 fields refuses the next ADD.
constexpr size_t kMaxDefinedFields = 1023;

// Compares byte by byte with case folded, so "id" matches "ID". The cast to uint8_t keeps
// characters above 127 from turning negative where char is signed.
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AnsiUpperChar(uint8_t(a[i])) != AnsiUpperChar(uint8_t(b[i]))) return false;
  return true;
}

// A field descriptor of a new column; everything not given is zero.
TFieldDescriptor NewFieldDescriptor(const TCreateField& f) {
  // Text longer than its limit is cut here, not refused: 30 characters for the name, 50 for the
  // description, minimum, maximum and default. Both CREATE TABLE and ADD in ALTER TABLE build
  // columns this way, and f.FieldNumber must be set before the call because it is copied as it
  // stands.
  TFieldDescriptor d;
  d.Clear();
  d.SetFieldNumber(f.FieldNumber);
  d.SetName(f.Name.substr(0, 30));
  d.SetDescription(f.Description.substr(0, 50));
  d.SetDataType(f.DataType);
  d.SetSubType(f.SubType);
  // Size is kept only for String and Bytes and decimals only for Bcd; for other types the cleared
  // zero stays, whatever the statement gave.
  if (f.DataType == DataType::String || f.DataType == DataType::Bytes) d.SetDeclaredSize(f.Size);
  if (f.DataType == DataType::Bcd) d.SetDeclaredDecimals(f.Decimals);
  d.SetRequired(f.Required != 0);
  d.SetCharCase(f.CharCase);
  d.SetMinValue(f.MinValue.substr(0, 50));
  d.SetMaxValue(f.MaxValue.substr(0, 50));
  d.SetDefaultValue(f.DefaultValue.substr(0, 50));
  d.SetCalculated(false);
  return d;
}

// The position (from 1) of the field named name among fields, 0 for none.
size_t FindFieldPosition(const std::vector<TFieldDescriptor>& fields, const std::string& name) {
  // The result is one-based so that 0 can mean not found; callers subtract 1 before indexing the
  // vector.
  for (size_t i = 0; i < fields.size(); ++i)
    if (SameName(fields[i].Name(), name)) return i + 1;
  return 0;
}

// The key of an index: field count and field numbers from the definition's
// column names. missing(column) raises the statement's complaint.
template <typename Missing>
void SetIndexColumns(TIndexDescriptor& d, TCreateIndex& x, const std::vector<TFieldDescriptor>& fields,
                     Missing missing) {
  // The names must be collected first, since the limit check, the field count and the lookup below
  // all read ColumnNames.
  x.CollectColumnNames();
  // A key has room for so many fields; more would write past it.
  if (x.ColumnNames.size() > size_t(IndexFileLimits::MaxKeyFields))
    RaiseSqlError("Too many columns specified for index '" + (x.IndexName.empty() ? std::string("PRIMARY") : x.IndexName) +
                  "' (at most " + std::to_string(IndexFileLimits::MaxKeyFields) + ")");
  // ALTER TABLE passes in the table's existing primary descriptor, so every key slot is cleared
  // first. Otherwise a three-column key redefined with one column would keep two old field numbers
  // behind the new one.
  for (int j = 0; j < IndexFileLimits::MaxKeyFields; ++j) d.SetFieldNumber(j, 0);
  d.SetFieldCount(uint8_t(x.ColumnNames.size()));
  for (size_t j = 0; j < x.ColumnNames.size(); ++j) {
    const size_t position = FindFieldPosition(fields, x.ColumnNames[j]);
    // missing must not return: position is 0 here, and position - 1 on the next line would wrap to
    // a huge index.
    if (!position) missing(x.ColumnNames[j]);
    // The key stores field numbers, not positions, and the two differ once columns have been moved
    // or dropped. With fields A, B, C numbered 1, 2, 7, a key on (C, A) gets count 2 and numbers
    // 7, 1, and the remaining slots stay 0.
    d.SetFieldNumber(int(j), fields[position - 1].FieldNumber());
  }
}

// Builds a descriptor from an empty one, so nothing carries over from an earlier index. The fields
// passed in must already be numbered, because the key is resolved against them. An unknown column
// raises an error naming both the column and the index.
TIndexDescriptor NewIndexDescriptor(TCreateIndex& x, const std::vector<TFieldDescriptor>& fields,
                                    bool setFieldDescending) {
  TIndexDescriptor d{};
  d.SetName(x.IndexName.substr(0, IndexFileLimits::MaxIndexNameLength));
  d.SetUnique(x.Unique != 0);
  d.SetDescending(x.Descending != 0);
  // The direction is written to every key slot, used or not, so all columns of the key share the
  // one direction of the definition.
  if (setFieldDescending)
    for (int j = 0; j < IndexFileLimits::MaxKeyFields; ++j) d.SetFieldDescending(j, x.Descending != 0);
  d.SetCaseInsensitive(x.NoCase != 0);
  d.SetCompression(x.Compression);
  SetIndexColumns(d, x, fields, [&x](const std::string& column) {
    RaiseSqlError("Invalid field name '" + column + "' specified for index '" + x.IndexName + "'");
  });
  return d;
}

// The name and compression are fixed here, and the definition supplies only the columns, resolved
// as for any other index.
TIndexDescriptor NewTextIndexDescriptor(TCreateIndex& x, const std::vector<TFieldDescriptor>& fields) {
  TIndexDescriptor d{};
  d.SetName("Sys Text");
  d.SetCompression(KeyCompression::Both);
  SetIndexColumns(d, x, fields, [](const std::string& column) {
    RaiseSqlError("Invalid field name '" + column + "' specified for text index");
  });
  return d;
}

// The list is bound to the query's current language and sort order, so both must be final before
// the call. ExecuteAlterTable therefore calls it only after filling them in from the table.
TLanguageStringList StopWordList(const TDataQuery& q) {
  TLanguageStringList list(q.LanguageId, q.SortId);
  for (const std::string& word : q.StopWords) list.Add(word);
  return list;
}

// Closes the cursor when the scope ends, also on an error.
struct TCursorCloser {
  // A reference, not ownership: the cursor must outlive this object. Callers create it right after
  // OpenCursor succeeds, so every later return or error passes through the destructor.
  TDataCursor& Cursor;
  ~TCursorCloser() {
    // An exception leaving a destructor ends the program, so a failure to close is swallowed here.
    try {
      if (Cursor.IsOpen()) Cursor.CloseCursor();
    } catch (...) {
      // The statement's own error is the one the caller must see.
    }
  }
};

}  // namespace

// Sets the modes the later open, create, delete or restructure works under, so it is called before
// any of them. Callers dereference ResultCursor straight afterwards and rely on the check here for
// a missing one.
void TDataQuery::PrepareDefinitionCursor() {
  if (!ResultCursor) RaiseSqlError("The statement's table has not been located");
  TDataCursor& t = *ResultCursor;
  t.SetExclusive(true);
  t.SetInMemory(InMemory != 0);
  t.SetTemporaryTable(false);
  t.SetQueryTable(false);
}

void TDataQuery::ExecuteCreateTable() {
  if (CreateFields.size() > kMaxDefinedFields)
    RaiseEngineError(ZEFTAR_FLDLIMIT, "", "", ResultDirectory ? ResultDirectory->GetDatabaseName() : "",
                     TargetTableName);
  std::vector<TFieldDescriptor> fields;
  fields.reserve(CreateFields.size());
  for (size_t i = 0; i < CreateFields.size(); ++i) {
    TCreateField& f = *CreateFields[i];
    // Columns are numbered from 1 in statement order before the descriptors are built, so in a new
    // table field number and position agree.
    f.AssignColumn(uint16_t(i + 1));
    fields.push_back(NewFieldDescriptor(f));
  }
  TIndexDefinitions indexes{};
  uint8_t indexCount = 0;
  // One primary plus the secondary indexes is the most that fits below the text slot; a longer
  // list would run into that slot or past the array.
  if (CreateIndexes.size() > size_t(IndexFileLimits::MaxSecondaryIndexes) + 1)
    RaiseEngineError(ZEFTAR_INDEXLIMIT, "", "", ResultDirectory ? ResultDirectory->GetDatabaseName() : "",
                     TargetTableName);
  for (size_t i = 0; i < CreateIndexes.size(); ++i) {
    indexes[i] = NewIndexDescriptor(*CreateIndexes[i], fields, true);
    // Holds the last slot used, which equals the number of secondary indexes because slot 0 is the
    // primary. Three definitions fill slots 0, 1 and 2 and give 2; one definition or none gives 0.
    indexCount = uint8_t(i);
  }
  if (TextIndex) indexes[kTextIndexSlot] = NewTextIndexDescriptor(*TextIndex, fields);

  PrepareDefinitionCursor();
  TDataCursor& t = *ResultCursor;
  // Without a directory the existence test is skipped and the create goes ahead.
  if (IfNotExists && ResultDirectory && ResultDirectory->TableExists(t.TableName(), InMemory != 0)) return;
  TLanguageStringList stopWords = StopWordList(*this);
  // A null stop word pointer tells CreateTable that the statement gave no list, which differs from
  // passing a list that is empty.
  t.CreateTable(LanguageId, SortId, UserMajorVersion, UserMinorVersion, Encrypted != 0, Password, Description,
                BlobBlockSize, fields, indexCount, indexes, true, StopWordsGiven ? &stopWords : nullptr, SpaceChars,
                IncludeChars, false);
}

void TDataQuery::ExecuteCreateIndex() {
  if (CreateIndexes.empty()) RaiseSqlError("Index definition expected");
  PrepareDefinitionCursor();
  TDataCursor& t = *ResultCursor;
  t.OpenCursor();
  TCursorCloser closer{t};
  std::vector<TFieldDescriptor> fields(t.FieldCount());
  // Positions run from 1 while the vector runs from 0, hence p - 1. The open table's own fields
  // are needed because the key is stored as field numbers.
  for (uint16_t p = 1; p <= t.FieldCount(); ++p) t.GetFieldDescriptorByPosition(p, fields[p - 1]);
  TIndexDescriptor d = NewIndexDescriptor(*CreateIndexes.front(), fields, true);
  if (IfNotExists && t.IndexExists(CreateIndexes.front()->IndexName)) return;
  // A statement has nobody to ask whether rows may go: a unique index over
  // rows that share a key is refused whole (the key violation), and the
  // table keeps every row and no part of the index.
  t.SetDataLostCallback([](TDataCursor&, TDataLossCause, const std::string&, bool& keepGoing, bool& stopAsking) {
    keepGoing = false;
    stopAsking = true;
  });
  t.AddSecondaryIndex(d);
}

void TDataQuery::ExecuteDropTable() {
  PrepareDefinitionCursor();
  TDataCursor& t = *ResultCursor;
  // With IF EXISTS, a missing directory counts as a missing table, so the statement ends quietly.
  // Without it, DeleteTable is called directly and left to deal with an absent table.
  if (IfExists && !(ResultDirectory && ResultDirectory->TableExists(t.TableName(), InMemory != 0))) return;
  t.DeleteTable();
}

void TDataQuery::ExecuteDropIndex() {
  PrepareDefinitionCursor();
  TDataCursor& t = *ResultCursor;
  t.OpenCursor();
  TCursorCloser closer{t};
  // PRIMARY is matched in any case and stands for the primary index, which the cursor addresses by
  // an empty name. Any other name goes to the cursor as written.
  if (!SameName(IndexName, "PRIMARY")) {
    if (IfExists && !t.IndexExists(IndexName)) return;
    t.DeleteIndex(IndexName);
  } else {
    // An internal primary index means that the table has no defined one, so for IF EXISTS there is
    // nothing to drop.
    if (IfExists && t.GetInternalPrimaryIndex()) return;
    t.DeleteIndex("");
  }
}

// Works in two phases. With the table open, it reads the present definition and applies the column
// and key changes to copies in memory; then the cursor is closed and RestructureTable receives the
// complete result. An error in the first phase therefore leaves the table as it was.
void TDataQuery::ExecuteAlterTable() {
  PrepareDefinitionCursor();
  TDataCursor& t = *ResultCursor;
  // Must be set before OpenCursor, so that a password can be asked for while the table is being
  // opened.
  t.SetPasswordCallback([this](TDataCursor&) { return RequestPassword(); });

  std::vector<TFieldDescriptor> fields;
  TIndexDefinitions indexes{};
  uint8_t indexCount = 0;
  {
    t.OpenCursor();
    TCursorCloser closer{t};
    // RestructureTable takes the full set of table properties, so each one the statement left out
    // is filled from the table; otherwise the query's own values would replace it. The Given flags
    // stay unchanged.
    if (!EncryptionGiven) {
      Encrypted = t.GetEncrypted() ? 1 : 0;
      Password = t.GetPassword();
    }
    if (!LanguageGiven) LanguageId = t.GetLanguageID();
    if (!SortGiven) SortId = t.GetSortID();
    if (!BlobBlockSizeGiven) BlobBlockSize = t.GetBlobBlockSize();
    if (!DescriptionGiven) Description = t.GetDescription();
    if (!UserMajorVersionGiven) UserMajorVersion = t.GetUserMajorVersion();
    if (!UserMinorVersionGiven) UserMinorVersion = t.GetUserMinorVersion();

    uint16_t maxNumber = 0;
    fields.resize(t.FieldCount());
    for (uint16_t p = 1; p <= t.FieldCount(); ++p) {
      t.GetFieldDescriptorByPosition(p, fields[p - 1]);
      // Tracks the highest number in use, not the count, because numbers may have gaps. With
      // fields numbered 1, 2 and 5, the next added column gets 6.
      maxNumber = std::max(maxNumber, fields[p - 1].FieldNumber());
    }

    // Changes apply in statement order to the same list, so each entry sees the positions and
    // names left by the ones before it.
    for (auto& fieldPtr : CreateFields) {
      TCreateField& f = *fieldPtr;
      if (f.AddColumn) {
        if (fields.size() >= kMaxDefinedFields || maxNumber >= UINT16_MAX)
          RaiseEngineError(ZEFTAR_FLDLIMIT, "", "", ResultDirectory ? ResultDirectory->GetDatabaseName() : "",
                           t.TableName());
        f.AssignColumn(uint16_t(fields.size() + 1));
        ++maxNumber;
        // Set after AssignColumn so that the fresh number is the one kept. maxNumber is not
        // lowered by a DROP, so a column dropped earlier in the statement does not pass its number
        // to an added one.
        f.FieldNumber = maxNumber;
        const size_t count = fields.size() + 1;
        // With three fields, position 2 inserts before the present second field, while 0 (not
        // given), 4 or anything higher appends as the fourth.
        const size_t position = (f.Position >= 1 && f.Position <= count - 1) ? f.Position : count;
        fields.insert(fields.begin() + long(position - 1), NewFieldDescriptor(f));
        continue;
      }
      f.AssignColumn(0);
      const size_t found = FindFieldPosition(fields, f.Name);
      if (!found) RaiseSqlError("Column " + f.Name + " not found");
      if (f.DropColumn) {
        fields.erase(fields.begin() + long(found - 1));
        continue;
      }
      // REDEFINE: only what the statement gives changes.
      TFieldDescriptor d = fields[found - 1];
      // The redefined column keeps its field number through a rename, move or type change, so
      // index keys that store the number still refer to it.
      f.FieldNumber = d.FieldNumber();
      fields.erase(fields.begin() + long(found - 1));
      size_t position = found;
      // The position counts in the list without this column. Moving field 3 of 4 to position 9
      // gives min(9, 3 + 1) = 4, the end; with no position it returns to where it was found.
      if (f.Position >= 1) position = std::min<size_t>(f.Position, fields.size() + 1);
      // Type 0 means that none was given. A new type resets size and decimals to 0 where they
      // don't apply, so a String turned into another type doesn't carry its old length along.
      if (f.DataType != 0) {
        d.SetDataType(f.DataType);
        d.SetSubType(f.SubType);
        d.SetDeclaredSize(f.DataType == DataType::String || f.DataType == DataType::Bytes ? f.Size : 0);
        d.SetDeclaredDecimals(f.DataType == DataType::Bcd ? f.Decimals : 0);
      }
      if (!f.NewName.empty()) d.SetName(f.NewName.substr(0, 30));
      if (f.DescriptionGiven) d.SetDescription(f.Description.substr(0, 50));
      if (f.RequiredGiven) d.SetRequired(f.Required != 0);
      if (f.CharCaseGiven) d.SetCharCase(f.CharCase);
      if (f.DefaultGiven) d.SetDefaultValue(f.DefaultValue.substr(0, 50));
      if (f.MinGiven) d.SetMinValue(f.MinValue.substr(0, 50));
      if (f.MaxGiven) d.SetMaxValue(f.MaxValue.substr(0, 50));
      d.SetCalculated(false);
      fields.insert(fields.begin() + long(position - 1), d);
    }

    indexCount = t.GetIndexCount();
    // The bound is inclusive because slot 0 is the primary: a count of 2 reads slots 0, 1 and 2.
    // The count goes to RestructureTable unchanged, since the loop below edits slot 0 alone.
    for (int n = 0; n <= indexCount && n < kTextIndexSlot; ++n) t.GetIndexDescriptor(uint8_t(n), indexes[n]);
    bool primaryDropped = false;
    for (auto& indexPtr : CreateIndexes) {
      TCreateIndex& x = *indexPtr;
      if (x.DropPrimaryKey) {
        // An empty descriptor in slot 0 means no defined primary key. The flag lets a later ADD in
        // the same statement pass the check below, so the drop has to come first.
        indexes[0] = TIndexDescriptor{};
        primaryDropped = true;
        continue;
      }
      if (x.AddPrimaryKey && !t.GetInternalPrimaryIndex() && !primaryDropped)
        RaiseSqlError("Cannot REDEFINE the primary key using the ADD keyword");
      TIndexDescriptor& d = indexes[0];
      d.SetName(x.IndexName.substr(0, IndexFileLimits::MaxIndexNameLength));
      d.SetUnique(x.Unique != 0);
      d.SetDescending(x.Descending != 0);
      d.SetCaseInsensitive(x.NoCase != 0);
      d.SetCompression(x.Compression);
      // Resolved against the edited list, so the key can name columns that this statement adds or
      // renames, but not ones it drops.
      SetIndexColumns(d, x, fields, [&x](const std::string& column) {
        RaiseSqlError("Invalid field name '" + column + "' specified for index '" + x.IndexName + "'");
      });
    }
    t.GetIndexDescriptor(uint8_t(kTextIndexSlot), indexes[kTextIndexSlot]);
    // Replaces the descriptor just read; without a text index in the statement, the existing one
    // is carried over.
    if (TextIndex) indexes[kTextIndexSlot] = NewTextIndexDescriptor(*TextIndex, fields);
  }

  // The closer has closed the cursor at the end of the block above, and the modes are set again
  // for the restructure.
  PrepareDefinitionCursor();
  TLanguageStringList stopWords = StopWordList(*this);
  // Without a stop word list, the space and include characters are passed as empty sets too, so
  // the query's values for them count only together with a list.
  if (StopWordsGiven)
    t.RestructureTable(LanguageId, SortId, UserMajorVersion, UserMinorVersion, Encrypted != 0, Password, Description,
                       BlobBlockSize, uint16_t(fields.size()), fields.data(), indexCount, indexes, true, LastAutoInc,
                       &stopWords, SpaceChars, IncludeChars, NoBackup != 0, false, false);
  else
    t.RestructureTable(LanguageId, SortId, UserMajorVersion, UserMinorVersion, Encrypted != 0, Password, Description,
                       BlobBlockSize, uint16_t(fields.size()), fields.data(), indexCount, indexes, true, LastAutoInc,
                       nullptr, TCharSet(), TCharSet(), NoBackup != 0, false, false);
}

// ---------------------------------------------------------------------------
// Transactions

TDataDirectory* TDataQuery::TransactionDirectory() const {
  TDataDirectory* d = Statement ? Statement->Directory : nullptr;
  if (!d) RaiseSqlError("A transaction needs the statement's database");
  return d;
}

void TDataQuery::ExecuteStartTransaction() {
  TDataDirectory* d = TransactionDirectory();
  // Tested here so that a second START TRANSACTION fails with a message naming the database and
  // never reaches StartTxn.
  if (d->InTransaction()) {
    const std::string name = d->GetDatabaseName();
    RaiseEngineError(ZEFTAR_SQLPARSE, "", "", name, "", "", "",
                     "Transaction already in progress for database '" + name + "'");
  }
  d->StartTxn(false);
}

void TDataQuery::ExecuteRollback() {
  TDataDirectory* d = TransactionDirectory();
  // The state is checked before the directory is touched, so a ROLLBACK with no open transaction
  // changes nothing.
  if (!d->InTransaction()) {
    const std::string name = d->GetDatabaseName();
    RaiseEngineError(ZEFTAR_SQLPARSE, "", "", name, "", "", "",
                     "Transaction not in progress for database '" + name + "'");
  }
  d->RollbackTxn(false);
}

void TDataQuery::ExecuteCommit() {
  TDataDirectory* d = TransactionDirectory();
  if (!d->InTransaction()) {
    const std::string name = d->GetDatabaseName();
    RaiseEngineError(ZEFTAR_SQLPARSE, "", "", name, "", "", "",
                     "Transaction not in progress for database '" + name + "'");
  }
  // CommitFlush comes from the statement and is the one argument here that varies between commits.
  d->CommitTxn(true, CommitFlush != 0, false);
}
