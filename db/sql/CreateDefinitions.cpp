/*
 * Turns the nodes parsed for CREATE and ALTER columns and index columns into plain names, types
 * and sizes. Both types own their nodes and link them through Left, which means the old name in a
 * field and the next column in an index.
 */
#include "db/sql/CreateDefinitions.h"

#include "db/expr/ExpressionTree.h"

TCreateField::~TCreateField() { FreeExpressionTree(Column); }

void TCreateField::AssignColumn(uint16_t fieldNumber) {
  if (!Column) return;
  Name = Column->ColumnName;
  FieldNumber = fieldNumber;
  DataType = Column->DataType;
  SubType = Column->SubType;
  Size = 0;
  Decimals = 0;
  // A string node counts its terminating zero; bytes (and type 15, handled
  // like bytes) count none.
  if (DataType == DataType::String && Column->ValueSize > 0)
    Size = uint8_t(Column->ValueSize - 1);
  else if (DataType == DataType::Bytes || DataType == 15)
    Size = uint8_t(Column->ValueSize);
  if (DataType == DataType::Bcd) Decimals = Column->Scale;
  // For REDEFINE of a to b, Column is b and its Left is a: NewName becomes b and Name goes back to
  // a.
  if (RedefineColumn && Column->Left) {
    NewName = Name;
    Name = Column->Left->ColumnName;
  }
}

TCreateIndex::~TCreateIndex() { FreeExpressionTree(Columns); }

void TCreateIndex::AppendColumn(TExpToken* column) {
  if (!Columns) {
    Columns = column;
    return;
  }
  TExpToken* last = Columns;
  while (last->Left) last = last->Left;
  last->Left = column;
}

void TCreateIndex::CollectColumnNames() {
  ColumnNames.clear();
  for (TExpToken* column = Columns; column; column = column->Left) {
    // A quoted name is still a Constant here, so it is read from Value up to its terminating zero.
    if (column->Kind == ExpKind::Constant && !column->IsParameter && !column->IsNull &&
        column->DataType == DataType::String)
      ColumnNames.emplace_back(reinterpret_cast<const char*>(column->Value));
    else
      ColumnNames.push_back(column->ColumnName);
  }
}
