#pragma once
// Statements run over real tables, and the tables read back with a cursor of
// their own (not through SQL), so that what a statement did is checked
// independently of the engine's SELECT.
#include <cstring>
#include <string>
#include <vector>

#include "db/base/EZEFTAREngineError.h"
#include "db/engine/DataCursor.h"
#include "db/engine/DataDirectory.h"
#include "tests/db/sql/SqlPrepareSupport.h"

class TSqlChangeFixture : public TSqlPrepareFixture {
 protected:
  // Runs a statement or script in dir; the rows affected.
  int32_t Run(const std::string& text, TDataDirectory* in = nullptr) {
    statement = std::make_unique<TQueryStatement>(in ? in : dir);
    statement->Prepare(text);
    TDataCursor* result = nullptr;
    statement->Execute(result, 0, 0, nullptr, nullptr);
    return statement->RowsAffected;
  }

  // "code: message" of a statement that must fail; "(no error)" when it runs.
  std::string RunError(const std::string& text, TDataDirectory* in = nullptr) {
    try {
      Run(text, in);
    } catch (const EZEFTAREngineError& e) {
      if (e.ErrorCode() == ZEFTAR_SQLPARSE) return e.ErrorArgument();
      return "#" + std::to_string(e.ErrorCode());
    }
    return "(no error)";
  }

  // One value as text: NULL as "-", numbers in decimal, memos and strings as
  // they are.
  static std::string ValueText(TDataCursor& c, uint16_t n, std::vector<uint8_t>& record) {
    const TFieldDescriptor& f = c.Field(n);
    if (f.DataType() == DataType::Blob) {
      if (record[f.RecordOffset()] == 0) return "-";
      uint32_t size = 0;
      if (c.OpenBlob(n, record.data(), 1, false, false, size) != 0) return "?";
      std::string text(size, '\0');
      uint32_t got = 0;
      if (size) c.GetBlob(n, record.data(), 0, text.data(), size, got);
      c.FreeBlob(n, record.data(), false);
      return text;
    }
    bool isNull = true;
    uint8_t value[512] = {};
    c.GetField(n, record.data(), isNull, value);
    if (isNull && !f.IsAutoInc()) return "-";
    switch (f.DataType()) {
      case DataType::String: return reinterpret_cast<const char*>(value);
      case DataType::Boolean: return value[0] ? "T" : "F";
      case DataType::SmallInt: { int16_t v; std::memcpy(&v, value, 2); return std::to_string(v); }
      case DataType::Word: { uint16_t v; std::memcpy(&v, value, 2); return std::to_string(v); }
      case DataType::Integer:
      case DataType::Date:
      case DataType::Time: { int32_t v; std::memcpy(&v, value, 4); return std::to_string(v); }
      case DataType::LargeInt: { int64_t v; std::memcpy(&v, value, 8); return std::to_string(v); }
      case DataType::Float:
      case DataType::TimeStamp: {
        double v;
        std::memcpy(&v, value, 8);
        std::string s = std::to_string(v);
        while (s.size() > 1 && s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
        return s;
      }
      default: return "?";
    }
  }

  // Every record of the table in record order, values joined by '|'.
  std::vector<std::string> Rows(const std::string& table, TDataDirectory* in = nullptr) {
    auto c = NewCursor(in ? in : dir, table, false, true);
    return CursorRows(*c);
  }

  // Every record the cursor sees from its start in its order.
  static std::vector<std::string> CursorRows(TDataCursor& c) {
    std::vector<std::string> rows;
    std::vector<uint8_t> record(c.RecordBufferSize(), 0);
    c.SetToBegin();
    while (c.GetNextRecord(record.data()) == 0) {
      std::string row;
      for (uint16_t n = 1; n <= c.FieldCount(); ++n) row += (n > 1 ? "|" : "") + ValueText(c, n, record);
      rows.push_back(row);
    }
    return rows;
  }

  // The repair's verification of the table in dir (opened exclusive) finds
  // nothing to mend.
  void ExpectVerifies(const std::string& table) {
    TDataCursor repair(dir);
    repair.SetTableName(table);
    repair.SetExclusive(true);
    EXPECT_TRUE(repair.RepairTable(true, false, false, false, false)) << table;
  }

  // "name:type" of every field in position order.
  std::string Fields(const std::string& table) {
    auto c = NewCursor(dir, table);
    std::string s;
    for (uint16_t n = 1; n <= c->FieldCount(); ++n)
      s += (n > 1 ? "," : "") + c->Field(n).Name() + ":" + std::to_string(c->Field(n).DataType());
    return s;
  }
};
