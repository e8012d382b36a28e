// Calculated columns: their values computed into a record buffer from the
// compiled expressions the cursor keeps, with the buffer's other fields as
// the expression's columns.
#include <cstring>
#include <vector>

#include "db/base/EngineErrors.h"
#include "db/engine/DataCursor.h"
#include "db/engine/RecordFieldCodec.h"
#include "db/expr/ExprConvert.h"
#include "db/expr/ExprEvaluator.h"
#include "db/expr/ExpToken.h"
#include "db/storage/LittleEndian.h"

namespace {

// The evaluator's column supplier: the cursor as owner, the record buffer as
// context.
void SupplyColumnValue(void* owner, void* context, TExpToken* column) {
  static_cast<TDataCursor*>(owner)->FieldValueCallback(static_cast<uint8_t*>(context), column);
}

// Gives a pooled result node back on every way out.
class TResultHold {
 public:
  explicit TResultHold(TExpToken* node) : node_(node) {}
  ~TResultHold() { ReleaseExpToken(node_); }
  TResultHold(const TResultHold&) = delete;
  TResultHold& operator=(const TResultHold&) = delete;
  TExpToken* operator->() const { return node_; }

 private:
  TExpToken* node_;
};

// Clears the re-entry guard on every way out.
class TFlagSet {
 public:
  explicit TFlagSet(bool& flag) : flag_(flag) { flag_ = true; }
  ~TFlagSet() { flag_ = false; }
  TFlagSet(const TFlagSet&) = delete;
  TFlagSet& operator=(const TFlagSet&) = delete;

 private:
  bool& flag_;
};

}  // namespace

void TDataCursor::CalculateFields(uint8_t* buffer) {
  if (!hasCalculatedFields_) return;
  for (uint16_t n = 1; n <= fieldCount_; ++n) {
    const TFieldDescriptor& f = Field(n);
    const TExpToken* expression = f.Calculated() ? GetCalculatedExpression(n) : nullptr;
    if (!expression) continue;
    TResultHold result(EvaluateExpression(expression, buffer, this, &SupplyColumnValue, languageId_, sortId_));
    if (result->IsNull || !result->Value) {
      PutFieldValue(f, buffer, nullptr, true, false);
      continue;
    }
    if (result->DataType == f.DataType()) {
      PutFieldValue(f, buffer, result->Value, true, false);
      continue;
    }
    // An expression of another type than its column: stored as the column's
    // type, or null when the value has no such form.
    std::vector<uint8_t> value(result->Value, result->Value + result->ValueSize);
    const bool converted = ConvertValue(result->DataType, result->ValueSize, result->Scale, f.DataType(),
                                        f.PhysicalSize(), f.PhysicalDecimals(), value);
    PutFieldValue(f, buffer, converted ? value.data() : nullptr, true, false);
  }
}

bool TDataCursor::FieldValueCallback(uint8_t* buffer, TExpToken* column) {
  // The text functions find the cursor through the column.
  column->TextSearcher = this;
  if (inFieldCallback_) return true;
  TFlagSet inCallback(inFieldCallback_);
  if (column->FieldNumber < 1 || column->FieldNumber > fieldCount_)
    RaiseCursorError(ZEFTAR_INVALIDFIELDNAME, column->ColumnName);
  ReadColumnValue(Field(column->FieldNumber), buffer, column);
  return true;
}

void TDataCursor::ReadColumnValue(const TFieldDescriptor& f, uint8_t* buffer, TExpToken* column) {
  bool isNull = true;
  if (f.DataType() == DataType::Blob) {
    ReadBlobColumn(f, buffer, column, isNull);
  } else if (f.DataType() == DataType::String) {
    uint8_t text[kFieldWorkAreaSize + 1] = {};
    GetFieldValue(f, buffer, isNull, text);
    const size_t length = strnlen(reinterpret_cast<const char*>(text), kFieldWorkAreaSize);
    column->SetValueSize(uint32_t(length + 1));
    std::memcpy(column->Value, text, length);
    column->Value[length] = 0;
  } else {
    column->SetValueSize(f.PhysicalSize());
    GetFieldValue(f, buffer, isNull, column->Value);
  }
  column->IsNull = isNull ? 1 : 0;
}

void TDataCursor::ReadBlobColumn(const TFieldDescriptor& f, const uint8_t* buffer, TExpToken* column,
                                 bool& isNull) {
  const uint8_t* at = buffer + f.RecordOffset();
  isNull = at[0] == 0;
  column->SetValueSize(0);
  if (isNull) return;
  const bool memo = f.SubType() == SubType::Memo;
  const int32_t word = LoadI32(at + 1);
  auto take = [&](const TBlobBuffer& blob) {
    // A memo is text: it ends with a terminator.
    column->SetValueSize(blob.Size() + (memo ? 1 : 0));
    if (blob.Size()) std::memcpy(column->Value, blob.GetData(), blob.Size());
    if (memo) column->Value[blob.Size()] = 0;
  };
  if (const uint32_t handle = OpenBlobHandle(word)) {
    // Open on this record: its contents in memory are the value.
    const TBlobBuffer* open = openBlobs_.Find(handle);
    if (!open) RaiseCursorError(ZEFTAR_INVALIDBLOBHANDLE, f.Name());
    take(*open);
    return;
  }
  TBlobBuffer blob(*this);
  blob.SetReference(TBlobReference::Load(at + 1));
  blob.ReadBlob();
  take(blob);
}
