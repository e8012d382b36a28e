#pragma once
#include <QDialog>
#include <QStyledItemDelegate>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/data/DataModule.h"
#include "app/pages/PageRules.h"
#include "platform/DataSet.h"
#include "app/pages/PageCommon.h"


class TDataSet;
class TReportMemoryRows;
class QTreeWidget;
class QTreeWidgetItem;

// The configuration report's columns: "Group", "Property", "Value".
TReportMemoryRows* NewConfigReportRows();
// Fills `rows` with the current Controllers row's reported settings, each
// under its group caption; fields the table lacks are left out.
void BuildConfigReport(TDataSet& controllers, TReportMemoryRows& rows);
