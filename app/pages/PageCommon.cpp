/*
 * Builds and finishes editor dialogs, shows messages, prints a widget to PDF, colours report cells
 * and converts between day serials and QDate. An editor begins its layout with StartEditorDialog,
 * closes it with AddOkCancelRow and hands the outcome to PostEditorResult, which posts or cancels
 * the dataset edit. While a view prepares to paint a cell, the delegate asks its colour function,
 * for which DeniedCellColour has the right shape.
 */
#include "app/pages/PageCommon.h"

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

QVBoxLayout* StartEditorDialog(QDialog* dialog, const char* title, const char* band) {
  RegisterApplicationTexts();
  dialog->setWindowTitle(title);
  auto* layout = new QVBoxLayout(dialog);
  auto* label = new QLabel(band);
  label->setWordWrap(true);
  layout->addWidget(label);
  return layout;
}

void AddOkCancelRow(QVBoxLayout* layout, QPushButton*& ok, QPushButton*& cancel) {
  auto* buttons = new QHBoxLayout;
  ok = new QPushButton("  &OK   ");
  cancel = new QPushButton("&Cancel");
  // Enter presses OK wherever the focus is; Escape cancels (the dialog's own).
  ok->setDefault(true);
  cancel->setAutoDefault(false);
  buttons->addStretch();
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
}

void PostEditorResult(TDataSet& ds, bool accepted) {
  if (!accepted) {
    ds.Cancel();
    return;
  }
  try {
    ds.Post();
  } catch (const std::exception& e) {
    // Cancelling comes before the message, so the refused edit is already dropped while the box
    // waits for the user.
    ds.Cancel();
    ShowEditorError(e.what());
  }
}

void PrintWidgetToPdf(QWidget* widget, const QString& path) {
  QPdfWriter writer(path);
  writer.setPageSize(QPageSize(QPageSize::A4));
  writer.setPageOrientation(QPageLayout::Landscape);
  writer.setResolution(96);
  QPainter painter;
  if (!painter.begin(&writer)) throw std::runtime_error("cannot write " + path.toStdString());
  const QRect page = painter.viewport();
  const QSize size = widget->size();
  // The tighter of the two ratios wins, so the whole widget fits: 2000 by 1000 on a page of 1000
  // by 700 gives min(0.5, 0.7) = 0.5. The cap of 1.0 keeps a small widget from being enlarged.
  const double scale = std::min(1.0, std::min(double(page.width()) / size.width(), double(page.height()) / size.height()));
  painter.scale(scale, scale);
  widget->render(&painter);
  painter.end();
}


// ---------------------------------------------------------------------------
// Report view colours

TReportTextColourDelegate::TReportTextColourDelegate(TColourFunction colour, QObject* parent)
    : QStyledItemDelegate(parent), colour_(std::move(colour)) {}

QColor TReportTextColourDelegate::CellColour(const QModelIndex& index, bool selected) const {
  // A row with no source row, or a negative one, keeps the normal colour, and so does every cell
  // when the colour function is empty.
  const QVariant source = index.data(TReportGroupingModel::SourceRowRole);
  if (!source.isValid() || source.toInt() < 0 || !colour_) return {};
  return colour_(source.toInt(), index.data(Qt::DisplayRole).toString(), selected);
}

void TReportTextColourDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
  QStyledItemDelegate::initStyleOption(option, index);
  const bool selected = option->state & QStyle::State_Selected;
  const QColor c = CellColour(index, selected);
  if (!c.isValid()) return;
  // Selected text is drawn with HighlightedText and other text with Text, so both are set; the
  // base call above must run first because it fills the option.
  option->palette.setColor(QPalette::Text, c);
  option->palette.setColor(QPalette::HighlightedText, c);
}

QColor DeniedCellColour(const QString& text, bool selected) {
  if (!IsDeniedCellText(text.toStdString())) return {};
  return selected ? QColor(Qt::white) : QColor(0x80, 0, 0);
}


void ShowEditorError(const std::string& text) { ShowMessageBox({"", text, TMsgDlgType::mtError, mbOK}); }

const TColumnDef& Column(const char* table, const std::string& column) {
  const TTableDef& t = SchemaTable(table);
  // The index goes through the checked at(), and the result refers into the schema table instead
  // of being a copy.
  return t.Columns.at(t.ColumnIndex(column));
}

// 1 January 1900 gives 2. An invalid date gives 0, because daysTo returns 0 for it.
double SerialOfQDate(const QDate& d) { return static_cast<double>(QDate(1899, 12, 30).daysTo(d)); }
// Rounding down drops the time of day, also before day zero: -0.5 belongs to 29 December 1899.
QDate QDateOfSerial(double serial) { return QDate(1899, 12, 30).addDays(static_cast<qint64>(std::floor(serial))); }

int ShowConstant(const std::string& constant, TMsgDlgType type, unsigned buttons,
                 const std::vector<TFormatArg>& args) {
  // The texts are registered before LangText looks the constant up.
  RegisterApplicationTexts();
  return ShowMessageBox({constant, LangText(constant, args), type, buttons});
}
