/*
 * Turns the controllers table's current row into report rows of group, property and value. The
 * list from ConfigReportFields drives the work: each entry needs a group caption and a matching
 * column in the table, or it yields no row. BuildConfigReport empties the row set before filling
 * it, so one set from NewConfigReportRows can be used again for another controller. The table is
 * not moved here, so the caller must first stand it on the wanted row.
 */
#include "app/pages/ConfigReport.h"

#include <QApplication>
#include <QListWidget>
#include <QSpinBox>
#include <climits>
#include <QComboBox>
#include <QDateEdit>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileDialog>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QTreeWidget>
#include "platform/DataSet.h"
#include "platform/gui/ReportRows.h"
#include <QFileInfo>
#include <QSignalBlocker>
#include <QDate>
#include <QEvent>
#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPdfWriter>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <QVBoxLayout>
#include <cmath>
#include <map>
#include <stdexcept>

#include "app/shell/AppTexts.h"
#include "app/data/Schema.h"
#include "app/data/Settings.h"
#include "app/widgets/YearCal.h"
#include "platform/Language.h"
#include "platform/Clock.h"
#include "platform/Messages.h"
#include "platform/gui/ReportGroupingModel.h"
#include "platform/gui/ReportView.h"
#include "platform/gui/DataSetTableModel.h"
#include "platform/gui/EngineText.h"
#include "platform/gui/FieldLinks.h"
#include <tuple>
#include "app/pages/PageCommon.h"

// ---------------------------------------------------------------------------
// Configuration report

TReportMemoryRows* NewConfigReportRows() {
  return new TReportMemoryRows({{"Group", "Group"}, {"Property", "Property"}, {"Value", "Value"}});
}

void BuildConfigReport(TDataSet& controllers, TReportMemoryRows& rows) {
  rows.Clear();
  for (const TConfigReportField& f : ConfigReportFields()) {
    const std::string caption = ConfigGroupCaption(f.Tag);
    if (caption.empty()) continue;
    TField* field = controllers.FindField(f.Field);
    if (!field) continue;
    QString value;
    // Null is tested before the type of the field, so an unset yes/no setting shows blank instead
    // of its FalseText. The row itself is still added.
    if (field->IsNull()) {
      value = QString();
    } else if (f.TrueText) {
      value = field->AsBoolean() ? f.TrueText : f.FalseText;
    } else if (f.OneDecimal) {
      // One decimal even for whole numbers: 12 is shown as "12.0", with a point whatever the
      // locale.
      value = QString::number(field->AsFloat(), 'f', 1);
    } else {
      value = FromEngineText(field->AsString());
    }
    rows.AddRow({QString::fromStdString(caption), QString::fromUtf8(f.Label), value});
  }
}

