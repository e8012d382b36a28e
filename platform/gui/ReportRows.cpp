/*
 * Finds report fields by name for any row source and keeps an in-memory table of rows: AddRow()
 * stores each row at the length it was given, and Value() answers null for the missing tail when
 * it is read.
 */
#include "platform/gui/ReportRows.h"

#include <stdexcept>
#include <string>

int TReportRows::FieldIndex(const QString& name) const {
  for (int i = 0; i < FieldCount(); ++i) {
    if (FieldName(i).compare(name, Qt::CaseInsensitive) == 0) return i;
  }
  return -1;
}

TReportMemoryRows::TReportMemoryRows(std::vector<TField> fields) : fields_(std::move(fields)) {}

int TReportMemoryRows::FieldCount() const { return static_cast<int>(fields_.size()); }

QString TReportMemoryRows::FieldName(int field) const {
  return fields_.at(static_cast<size_t>(field)).name;
}

QString TReportMemoryRows::FieldCaption(int field) const {
  const TField& f = fields_.at(static_cast<size_t>(field));
  return f.caption.isEmpty() ? f.name : f.caption;
}

int TReportMemoryRows::RowCount() const { return static_cast<int>(rows_.size()); }

QVariant TReportMemoryRows::Value(int row, int field) const {
  // A negative row turns into a huge size_t here, so at() throws for it as for one past the end.
  const auto& values = rows_.at(static_cast<size_t>(row));
  if (field < 0 || field >= FieldCount()) throw std::out_of_range("report rows: no field " + std::to_string(field));
  return static_cast<size_t>(field) < values.size() ? values[static_cast<size_t>(field)] : QVariant();
}

int TReportMemoryRows::AddRow(std::vector<QVariant> values) {
  // Checked before anything is stored, so a refused row leaves the table as it was.
  if (values.size() > fields_.size()) {
    throw std::invalid_argument("report rows: " + std::to_string(values.size()) + " values for " +
                                std::to_string(fields_.size()) + " fields");
  }
  rows_.push_back(std::move(values));
  return RowCount() - 1;
}

void TReportMemoryRows::Clear() { rows_.clear(); }
