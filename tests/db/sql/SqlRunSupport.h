/*
 * Creates an extra table, appends rows through a cursor, runs SQL text against the tables and
 * turns the result cursor into strings that a test can compare. A row goes in as name and value
 * pairs, and the type of each column decides how its value is packed into the record buffer. On
 * the way back, the column type again picks the text form, and NULL becomes the word "NULL".
 * Columns marked internal are left out of both the rows and the header.
 */
#pragma once
// Statements run over real tables with rows: the prepared-statement
// fixture's "Holders" and "Items", and an "Orders" table, filled through a
// cursor, and the rows of a result read back as text ("1|Ann|NULL").
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "db/base/NumberConversions.h"
#include "tests/db/sql/SqlPrepareSupport.h"

namespace sqlrun {

// Being the first alternative of TValue, this is also what a default-constructed TValue holds.
struct TNull {};
using TValue = std::variant<TNull, int64_t, double, std::string>;
using TRow = std::vector<std::pair<std::string, TValue>>;
inline const TValue Null{TNull{}};

class TSqlRunFixture : public TSqlPrepareFixture {
 protected:
  // The base SetUp has to come first, since the table is created through its dir.
  void SetUp() override {
    TSqlPrepareFixture::SetUp();
    TTableDefinition orders;
    orders.Fields = Layout({MakeField("OrderId", DataType::Integer), MakeField("HolderId", DataType::Integer),
                            MakeField("Amount", DataType::Float), MakeField("Kind", DataType::SmallInt),
                            MakeField("Price", DataType::Bcd, 0), MakeField("At", DataType::Time)});
    // Index 4 is Price. Its decimals are set after the first Layout call, so the fields go through
    // Layout again before the table is created from them.
    orders.Fields[4].SetDeclaredDecimals(2);
    orders.Fields = Layout(orders.Fields);
    TDataTable* t = nullptr;
    ASSERT_EQ(0, dir->CreateTable("Orders", orders, false, false, t));
    ASSERT_EQ(0, dir->CloseTable(t, false, false, false));
  }

  // Appends one row; columns not named stay NULL (or their default).
  void Insert(const std::string& table, const TRow& row) {
    auto c = NewCursor(dir, table);
    std::vector<uint8_t> buffer(c->RecordBufferSize(), 0);
    c->InitRecord(buffer.data());
    for (auto& [name, value] : row) {
      const uint16_t n = c->GetTableFieldPosition(name);
      // A fatal assertion leaves only Insert: the row is not appended, but the calling test
      // carries on.
      ASSERT_NE(n, 0) << name;
      const TFieldDescriptor& f = c->Field(n);
      // Zero-filled and larger than the 250 bytes a string may copy, so the text always ends in a
      // zero byte. Longer strings are cut without notice.
      uint8_t bytes[256] = {};
      if (std::holds_alternative<TNull>(value)) {
        // A null data pointer stores NULL explicitly, whereas a column not named in the row keeps
        // what InitRecord gave it.
        c->PutField(n, buffer.data(), nullptr);
        continue;
      }
      switch (f.DataType()) {
        case DataType::String: {
          // The value must hold the alternative its column expects; std::get throws
          // std::bad_variant_access otherwise. Only the floating and Bcd cases accept either an
          // integer or a double.
          const std::string& s = std::get<std::string>(value);
          std::memcpy(bytes, s.data(), std::min<size_t>(s.size(), 250));
          break;
        }
        case DataType::SmallInt: {
          const int16_t v = int16_t(std::get<int64_t>(value));
          std::memcpy(bytes, &v, sizeof v);
          break;
        }
        case DataType::Integer:
        case DataType::Date:
        case DataType::Time: {
          const int32_t v = int32_t(std::get<int64_t>(value));
          std::memcpy(bytes, &v, sizeof v);
          break;
        }
        case DataType::LargeInt: {
          const int64_t v = std::get<int64_t>(value);
          std::memcpy(bytes, &v, sizeof v);
          break;
        }
        case DataType::Float:
        case DataType::TimeStamp: {
          const double v = std::holds_alternative<double>(value) ? std::get<double>(value) : double(std::get<int64_t>(value));
          std::memcpy(bytes, &v, sizeof v);
          break;
        }
        case DataType::Bcd: {
          const double v = std::holds_alternative<double>(value) ? std::get<double>(value) : double(std::get<int64_t>(value));
          // The currency value counts ten-thousandths, so 12.34 becomes 123400. Rounding matters
          // because the product of a binary fraction can land just below the whole number.
          CurrencyToBcd(f.PhysicalDecimals(), bytes, TCurrency(std::llround(v * 10000)));
          break;
        }
        case DataType::Blob: {
          const std::string& s = std::get<std::string>(value);
          uint32_t size = 0;
          ASSERT_EQ(0, c->OpenBlob(n, buffer.data(), 2, false, true, size));
          ASSERT_EQ(0, c->PutBlob(n, buffer.data(), 0, s.data(), uint32_t(s.size())));
          // The content went in through PutBlob, so the PutField after the switch must be skipped.
          // The blob stays open until the record has been appended.
          continue;
        }
        default:
          FAIL() << "type " << int(f.DataType());
      }
      c->PutField(n, buffer.data(), bytes);
    }
    c->AppendRecord(buffer.data(), false);
    c->FreeAllBlobs(true, false);
  }

  void Holder(int64_t id, const std::string& name) { Insert("Holders", {{"Id", id}, {"Name", name}}); }

  // Runs text (parameters: none) and keeps the statement.
  TDataCursor* Run(const std::string& text, bool live = false) {
    Prepare(text, live);
    // Stays null if Execute sets no cursor; Rows accepts that, Header does not.
    TDataCursor* result = nullptr;
    statement->Execute(result, 0, 0, nullptr, nullptr);
    return result;
  }

  // The message of a statement that must fail to prepare or to run with
  // ZEFTAR_SQLPARSE; "(no error)" when it runs.
  std::string RunError(const std::string& text) {
    // Only engine errors are caught, so any other exception reaches the test. A wrong error code
    // fails the expectation, yet the argument is still returned.
    try {
      Run(text);
    } catch (const EZEFTAREngineError& e) {
      EXPECT_EQ(e.ErrorCode(), ZEFTAR_SQLPARSE) << text << ": " << e.what();
      return e.ErrorArgument();
    }
    return "(no error)";
  }

  static std::string Cell(TDataCursor& c, uint16_t n, uint8_t* record) {
    const TFieldDescriptor& f = c.Field(n);
    uint8_t v[256] = {};
    bool isNull = true;
    if (f.DataType() == DataType::Blob) {
      // Only the null flag is wanted here; the content is read through the blob calls below.
      c.GetField(n, record, isNull, nullptr);
      if (isNull) return "NULL";
      uint32_t size = 0;
      // A failed open shows up as this marker in the row text, so a comparison with the expected
      // row fails visibly.
      if (c.OpenBlob(n, record, 1, false, false, size)) return "<blob?>";
      std::string s(size, '\0');
      uint32_t read = 0;
      if (size) c.GetBlob(n, record, 0, s.data(), size, read);
      c.FreeBlob(n, record, false);
      return s;
    }
    c.GetField(n, record, isNull, v);
    if (isNull) return "NULL";
    char text[64];
    switch (f.DataType()) {
      case DataType::String:
        return std::string(reinterpret_cast<char*>(v));
      case DataType::SmallInt: {
        int16_t x;
        std::memcpy(&x, v, 2);
        return std::to_string(x);
      }
      case DataType::Word: {
        uint16_t x;
        std::memcpy(&x, v, 2);
        return std::to_string(x);
      }
      case DataType::Integer:
      case DataType::Date:
      case DataType::Time: {
        int32_t x;
        std::memcpy(&x, v, 4);
        return std::to_string(x);
      }
      case DataType::LargeInt: {
        int64_t x;
        std::memcpy(&x, v, 8);
        return std::to_string(x);
      }
      case DataType::Float:
      case DataType::TimeStamp: {
        double x;
        std::memcpy(&x, v, 8);
        // %g keeps six significant digits: 2.5 prints as "2.5", but 1234567 prints as
        // "1.23457e+06".
        std::snprintf(text, sizeof text, "%g", x);
        return text;
      }
      case DataType::Boolean:
        return v[0] ? "T" : "F";
      case DataType::Bcd: {
        const TCurrency x = BcdToCurrency(v);
        // The sign is printed apart because the whole part can be zero: -5000 gives "-0.5000",
        // where plain division would lose the minus. Four decimals always appear, so 12.34 reads
        // "12.3400".
        std::snprintf(text, sizeof text, "%s%" PRId64 ".%04" PRId64, x < 0 ? "-" : "", (x < 0 ? -x : x) / 10000,
                      (x < 0 ? -x : x) % 10000);
        return text;
      }
      default:
        return "?";
    }
  }

  // Every row of the result from its first on, visible columns joined by '|'.
  static std::vector<std::string> Rows(TDataCursor* c) {
    std::vector<std::string> rows;
    // No cursor and an empty result both give an empty list.
    if (!c) return rows;
    std::vector<uint8_t> record(c->RecordBufferSize(), 0);
    c->SetToBegin();
    while (c->GetNextRecord(record.data()) == ZEFTAR_NONE) {
      std::string line;
      // A flag is needed because the first cell may be an empty string: testing whether the line
      // is empty would then drop the separator and turn "|x" into "x".
      bool firstColumn = true;
      for (uint16_t n = 1; n <= c->FieldCount(); ++n) {
        if (c->Field(n).Internal()) continue;
        line += (firstColumn ? "" : "|") + Cell(*c, n, record.data());
        firstColumn = false;
      }
      rows.push_back(line);
    }
    return rows;
  }

  // Column names of the result, visible ones only.
  static std::string Header(TDataCursor* c) {
    std::string s;
    // Field numbers start at 1, as in Rows, so the names line up with the cells.
    for (uint16_t n = 1; n <= c->FieldCount(); ++n)
      if (!c->Field(n).Internal()) s += (s.empty() ? "" : ",") + c->Field(n).Name();
    return s;
  }
};

}  // namespace sqlrun
