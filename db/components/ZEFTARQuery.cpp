/*
 * Turns SQL text with named parameters into an engine statement, runs it and shows the rows it
 * returns as a dataset. Setting the text derives the engine text and the parameter list; a prepare
 * builds the statement from the engine text, and each run packs the parameter values into one
 * buffer with a descriptor per parameter. Opening the dataset and ExecSQL both go through Execute,
 * which prepares first if no statement exists. The statement lives as long as a database flag
 * holds it, and a linked master dataset can close and reopen the query with new values.
 */
#include "db/components/ZEFTARQuery.h"

#include <cstring>

#include "db/components/ZEFTARDatabase.h"
#include "db/components/ZEFTARSession.h"
#include "db/engine/DataCursor.h"
#include "db/sql/DataQuery.h"
#include "db/sql/QueryStatement.h"
#include "platform/Filer.h"

// Passes the master's events on to the query. Each handler acts on an open query and ignores a
// closed one, so moving through the master never opens the query by itself.
class TZEFTARQuery::TMasterLink : public TDataLink {
 public:
  explicit TMasterLink(TZEFTARQuery& query) : query_(query) {}

 protected:
  void ActiveChanged() override {
    if (query_.Active()) Refresh();
  }
  void CheckBrowseMode() override {
    if (query_.Active()) query_.CheckBrowseMode();
  }
  // A null field means the record as a whole changed. An edit to a single field does not run the
  // query again.
  void RecordChanged(TField* field) override {
    if (!field && query_.Active()) Refresh();
  }

 private:
  // Runs the query again with the master's values; the query's controls
  // hear of it once.
  void Refresh() {
    TDataSet* master = DataSet();
    query_.DisableControls();
    try {
      // With the master closed or in key entry there is no current record to take values from, so
      // the query keeps the rows it has.
      if (master && master->Active() && master->State() != dsSetKey) {
        query_.Close();
        query_.Open();
      }
    } catch (...) {
      query_.EnableControls();
      throw;
    }
    query_.EnableControls();
  }
  TZEFTARQuery& query_;
};

TZEFTARQuery::TZEFTARQuery(TComponent* owner)
    : TZEFTARDBDataSet(owner), masterLink_(std::make_unique<TMasterLink>(*this)) {}

TZEFTARQuery::~TZEFTARQuery() {
  // The link is cut first, so no master event can reach the query while it is being taken down.
  masterLink_->SetDataSource(nullptr);
  try {
    Disconnect();
  } catch (...) {
  }
  statement_.reset();
}

void TZEFTARQuery::SetSQLLines(const std::vector<std::string>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) text += "\r\n";
    text += lines[i];
  }
  SetSQL(text);
}

void TZEFTARQuery::SetSQL(const std::string& text) {
  if (text == sql_) return;
  if (IsLoading()) {
    // The parameters come from the form's "ParamData", read on their own.
    sql_ = text;
    TParams none;
    engineText_ = ParamCheck ? none.ParseSQL(sql_, false) : sql_;
    return;
  }
  // The statement was prepared from the old text, so it has to go before the text changes.
  Disconnect();
  binaryData_.reset();
  sql_ = text;
  if (!ParamCheck) {
    engineText_ = sql_;
  } else {
    TParams fresh;
    engineText_ = fresh.ParseSQL(sql_, true);
    // Values already given pass from the old list to the new one, so a change of text need not
    // lose them.
    fresh.AssignValues(params_);
    params_ = fresh;
  }
  DataEvent(dePropertyChange, 0);
}

void TZEFTARQuery::Loaded() {
  TZEFTARDBDataSet::Loaded();
  TParams none;
  engineText_ = ParamCheck ? none.ParseSQL(sql_, false) : sql_;
}

void TZEFTARQuery::DefineProperties(TFiler& filer) {
  TZEFTARDBDataSet::DefineProperties(filer);
  filer.DefineBinaryProperty(
      "Data", [this](const std::string& bytes) { binaryData_ = bytes; }, [this] { return *binaryData_; },
      binaryData_.has_value());
  const auto* ancestor = dynamic_cast<const TZEFTARQuery*>(filer.Ancestor());
  bool writeParams = ancestor ? !(params_ == ancestor->params_) : params_.Count() > 0;
  filer.DefineBinaryProperty(
      "ParamData", [this](const std::string& bytes) { params_.LoadFromBytes(bytes); },
      [this] { return params_.SaveToBytes(); }, writeParams);
}

// Reaches a statement that already exists; one made later gets the stored value in
// PrepareStatement.
void TZEFTARQuery::SetMaxRowCount(int32_t value) {
  TEngineLock lock(*this);
  maxRowCount_ = value;
  if (statement_) statement_->SetMaxRowCount(value);
}

void TZEFTARQuery::SetReadOnly(bool value) {
  CheckInactive();
  readOnly_ = value;
}

void TZEFTARQuery::SetDataSource(TDataSource* source) {
  if (source && source->IsLinkedTo(this)) RaiseDatabaseError(DataSetMessages::kCircularDataLink);
  dataSource_ = source;
  // The source is kept twice: Execute reads values through the field, while the link receives the
  // events.
  masterLink_->SetDataSource(source);
}

void TZEFTARQuery::PrepareStatement() {
  TEngineLock lock(*this);
  TZEFTARDatabase* db = Database();
  if (!db || !db->Handle()) RaiseDatabaseError(ComponentErrors::kDatabaseClosed);
  auto statement = std::make_unique<TQueryStatement>(db->Handle());
  statement->RequestLive = RequestLive ? 1 : 0;
  statement->SetMaxRowCount(maxRowCount_);
  TZEFTARSession* session = db->Session();
  statement->SetPasswordCallback([session](TQueryStatement&) { return session->PasswordCallback(); });
  // A failed prepare frees the statement (the unique pointer goes).
  statement->Prepare(engineText_);
  statement_ = std::move(statement);
}

// Does nothing when a statement already exists. If making the statement fails, the flag comes down
// again, so the query is not left marked as prepared.
void TZEFTARQuery::Prepare() {
  TEngineLock lock(*this);
  if (cursor_) RaiseDatabaseError(DataSetMessages::kDataSetOpen);
  if (statement_) return;
  if (engineText_.size() < 2) RaiseDatabaseError(ComponentErrors::kNoSQLStatement);
  SetDBFlag(dbfPrepared, true);
  try {
    PrepareStatement();
  } catch (...) {
    SetDBFlag(dbfPrepared, false);
    throw;
  }
}

void TZEFTARQuery::Unprepare() {
  TEngineLock lock(*this);
  if (cursor_) RaiseDatabaseError(DataSetMessages::kDataSetOpen);
  statement_.reset();
}

// The order matters: the cursor closes before the statement that produced it, and the flag is
// cleared last.
void TZEFTARQuery::Disconnect() {
  TEngineLock lock(*this);
  Close();
  statement_.reset();
  SetDBFlag(dbfPrepared, false);
}

void TZEFTARQuery::SetDBFlag(int flag, bool value) {
  TEngineLock lock(*this);
  if (!value && DBFlag(flag)) {
    bool last = true;
    // The flag being cleared is still set at this point, hence the exclusion. With dbfPrepared and
    // dbfOpened both set, clearing one keeps the statement and clearing the other then frees it.
    for (int f = 0; f < 16; ++f)
      if (f != flag && DBFlag(f)) last = false;
    // The statement goes before the database it runs in.
    if (last) statement_.reset();
  }
  TZEFTARDBDataSet::SetDBFlag(flag, value);
}

TDataCursor* TZEFTARQuery::Execute() {
  TEngineLock lock(*this);
  if (sql_.empty()) RaiseDatabaseError(ComponentErrors::kNoSQLStatement);
  if (!statement_) {
    if (engineText_.size() < 2) RaiseDatabaseError(ComponentErrors::kNoSQLStatement);
    PrepareStatement();
  }
  if (dataSource_ && dataSource_->DataSet()) {
    TDataSet* master = dataSource_->DataSet();
    for (int i = 0; i < params_.Count(); ++i) {
      TParam& p = params_[i];
      // A bound parameter keeps its own value; the others copy both value and type from the
      // master's field.
      if (p.Bound) continue;
      TField* f = master->FieldByName(p.Name);
      p.Value = f->Value();
      p.DataType = f->DataType();
    }
    for (int i = 0; i < params_.Count(); ++i) params_[i].Bound = false;
  }

  const int count = params_.Count();
  if (count > kMaxParameters) RaiseDatabaseError(ComponentErrors::kTooManyParameters);
  // Every text passed by address lives here until Execute returns.
  std::deque<std::string> texts;
  struct TEntry {
    uint8_t type = 0, subType = 0, decimals = 0;
    size_t size = 0;
    bool notNull = false;
    std::vector<uint8_t> value;
  };
  // The first pass converts and measures every value; the second lays them out once the total size
  // is known.
  std::vector<TEntry> entries(count);
  size_t total = 0;
  for (int i = 0; i < count; ++i) {
    TParam& p = params_[i];
    TEntry& e = entries[i];
    if (p.DataType == ftUnknown) RaiseDatabaseError(ComponentErrors::kNoParameterValue, p.Name);
    std::string text = p.IsNull() ? std::string() : p.AsString();
    bool isText = p.DataType == ftString || p.DataType == ftFixedChar || p.DataType == ftWideString;
    if ((isText && text.size() > kMaxInlineText) || IsBlobFieldType(p.DataType)) {
      e.type = 3;
      uint8_t t = 0;
      // Just the subtype is wanted here, as the type is fixed at 3; a long text is described as a
      // memo.
      EngineTypeOfFieldType(isText ? ftMemo : p.DataType, t, e.subType);
      e.size = kBlobEntrySize;
      e.value.assign(kBlobEntrySize, 0);
      e.notNull = !p.IsNull();
      if (e.notNull) {
        // A deque does not move its elements when it grows at the end, so addresses taken for
        // earlier parameters stay valid.
        texts.push_back(text);
        uint32_t length = static_cast<uint32_t>(texts.back().size());
        const char* address = texts.back().data();
        std::memcpy(e.value.data(), &length, 4);
        static_assert(sizeof(address) == 8, "the value buffer carries a 64-bit address");
        std::memcpy(e.value.data() + 4, &address, sizeof(address));
      }
    } else {
      EngineTypeOfFieldType(p.DataType, e.type, e.subType);
      if (e.type == 0) RaiseDatabaseError(ComponentErrors::kNoParameterValue, p.Name);
      if (e.type == 8) e.decimals = 4;
      if (isText) {
        // Trailing blanks go; blanks only are a null value.
        while (!text.empty() && text.back() == ' ') text.pop_back();
        // The extra byte is a closing zero: "abc" has size 4 and takes 5 bytes of the buffer with
        // its not-null byte.
        e.size = text.size() + 1;
        e.value.assign(e.size, 0);
        std::memcpy(e.value.data(), text.data(), text.size());
        e.notNull = !p.IsNull() && !text.empty();
      } else {
        e.size = p.GetDataSize();
        // The size sits in one byte: a longer value would be misdescribed.
        if (e.size > 255) RaiseDatabaseError(ComponentErrors::kParameterTooLarge, p.Name);
        e.value.assign(std::max<size_t>(e.size, 1), 0);
        p.GetData(e.value.data());
        e.notNull = !p.IsNull();
      }
    }
    // "abc" followed by a BLOB gives 5 + 13 = 18 bytes, with entries at offsets 0 and 5. The limit
    // also keeps each offset within its 16 bits.
    total += e.size + 1;
    if (total > kMaxValueBuffer) RaiseDatabaseError(ComponentErrors::kParameterTooLarge, p.Name);
  }
  std::vector<uint8_t> buffer(std::max<size_t>(total, 1), 0);
  std::vector<TFieldDescriptor> descriptors(count);
  std::vector<const TFieldDescriptor*> pointers(count);
  size_t offset = 0;
  for (int i = 0; i < count; ++i) {
    TEntry& e = entries[i];
    TFieldDescriptor& d = descriptors[i];
    d.SetFieldNumber(static_cast<uint16_t>(i + 1));
    d.SetName(params_[i].Name.substr(0, 30));
    d.SetDataType(e.type);
    d.SetSubType(e.type == 3 ? e.subType : 0);
    // The cast loses nothing: an inline text is at most 251 bytes, a BLOB entry is 12, and other
    // values were held to 255.
    d.SetPhysicalSize(static_cast<uint8_t>(e.size));
    d.SetPhysicalDecimals(e.decimals);
    d.SetRecordOffset(static_cast<uint16_t>(offset));
    buffer[offset] = e.notNull ? 1 : 0;
    std::memcpy(buffer.data() + offset + 1, e.value.data(), e.size);
    offset += e.size + 1;
    pointers[i] = &d;
  }
  statement_->SetProgressCallback([this](TQueryStatement&, uint16_t percent, uint8_t& abort) {
    if (!OnQueryProgress) return;
    // The engine's byte is carried through a bool for the event, so a stop already requested stays
    // set unless the handler clears it.
    bool stop = abort != 0;
    OnQueryProgress(*this, percent, stop);
    abort = stop ? 1 : 0;
  });
  TDataCursor* result = nullptr;
  statement_->Execute(result, static_cast<uint16_t>(count), OnQueryProgress ? 1 : 0,
                      count ? buffer.data() : nullptr, count ? pointers.data() : nullptr);
  // A live request the engine answered with a result table: edits would
  // change only that copy, so the result offers none.
  if (result && (result->ReadOnly() || (RequestLive && statement_->StatementKind == StatementKind::Select &&
                                        !statement_->LiveResult)))
    readOnly_ = true;
  rowsAffected_ = statement_->RowsAffected;
  executionTime_ = statement_->ExecutionTime;
  return result;
}

TDataCursor* TZEFTARQuery::CreateHandle() {
  // ExecSQL has already run the statement, so its cursor is handed over instead of running the SQL
  // a second time.
  if (openingFromExecute_) return executedCursor_;
  return Execute();
}

void TZEFTARQuery::ExecSQL() {
  TEngineLock lock(*this);
  CheckInactive();
  // The flag is held during the run. With no rows it is cleared again, which also frees the
  // statement unless another flag, such as dbfPrepared, is set.
  SetDBFlag(dbfOpened, true);
  try {
    TDataCursor* result = Execute();
    if (result) {
      openingFromExecute_ = true;
      executedCursor_ = result;
      try {
        Open();
      } catch (...) {
        openingFromExecute_ = false;
        executedCursor_ = nullptr;
        throw;
      }
      openingFromExecute_ = false;
      executedCursor_ = nullptr;
    } else {
      SetDBFlag(dbfOpened, false);
    }
  } catch (...) {
    SetDBFlag(dbfOpened, false);
    throw;
  }
}
