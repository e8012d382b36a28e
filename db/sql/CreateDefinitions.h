#pragma once
// The column and index definitions of CREATE TABLE, CREATE INDEX and
// ALTER TABLE, as the parser reads them; execution turns them into field and
// index descriptors.
#include <cstdint>
#include <string>
#include <vector>

// KeyCompression: COMPRESS NONE, DUPBYTE (Prefix), TRAILBYTE (Trailing), FULL (Both).
#include "db/storage/IndexFormat.h"

class TDataQuery;
class TExpToken;

namespace CharCase {
constexpr uint8_t NoChange = 0;
constexpr uint8_t Lower = 1;
constexpr uint8_t Upper = 2;
}  // namespace CharCase

// One column definition of CREATE TABLE or one column action of ALTER TABLE.
class TCreateField {
 public:
  explicit TCreateField(TDataQuery* query) : Query(query) {}
  ~TCreateField();
  TCreateField(const TCreateField&) = delete;
  TCreateField& operator=(const TCreateField&) = delete;

  TDataQuery* Query = nullptr;
  std::string Name;     // for REDEFINE with a new name: the existing column's name
  std::string NewName;  // REDEFINE only; "" when the name stays
  uint16_t FieldNumber = 0;
  uint8_t DataType = 0;
  uint8_t SubType = 0;
  uint8_t Size = 0;
  uint8_t Decimals = 0;
  std::string Description;
  uint8_t DescriptionGiven = 0;
  uint8_t Required = 0;
  uint8_t RequiredGiven = 0;
  uint8_t CharCase = CharCase::NoChange;
  uint8_t CharCaseGiven = 0;
  std::string MinValue;
  uint8_t MinGiven = 0;
  std::string MaxValue;
  uint8_t MaxGiven = 0;
  std::string DefaultValue;
  uint8_t DefaultGiven = 0;
  uint8_t AddColumn = 0, RedefineColumn = 0, DropColumn = 0;
  uint16_t Position = 0;  // ALTER TABLE: the AT position; 0 none
  std::string ColumnText;
  // The column name with its data type. For REDEFINE with a new name: the
  // new name's node, whose Left is the old name's node. Owned (with its Left).
  TExpToken* Column = nullptr;

  // Copies name and type from Column (see the class comment of Column).
  void AssignColumn(uint16_t fieldNumber);
};

// A primary key, an index or a text index.
class TCreateIndex {
 public:
  explicit TCreateIndex(TDataQuery* query) : Query(query) {}
  ~TCreateIndex();
  TCreateIndex(const TCreateIndex&) = delete;
  TCreateIndex& operator=(const TCreateIndex&) = delete;

  TDataQuery* Query = nullptr;
  std::string IndexName;  // "" for a primary key
  std::vector<std::string> ColumnNames;
  uint8_t Descending = 0;
  uint8_t Unique = 0;
  uint8_t NoCase = 0;
  uint8_t Compression = KeyCompression::None;  // COMPRESS
  uint8_t AddPrimaryKey = 0, RedefinePrimaryKey = 0, DropPrimaryKey = 0;
  std::string ColumnText;  // the last indexed column as written
  // The first indexed column; the others follow through each node's Left,
  // in order. Owned.
  TExpToken* Columns = nullptr;

  // Appends a column node at the end of the Columns chain.
  void AppendColumn(TExpToken* column);
  // ColumnNames from the Columns chain.
  void CollectColumnNames();
};
