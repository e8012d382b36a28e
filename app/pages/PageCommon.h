#pragma once
// What the pages and editors share: the dialog frame of an editor, posting
// its result, printing a page, colours of report cells and day serials.
#include <QDialog>
#include <QStyledItemDelegate>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/data/DataModule.h"
#include "app/pages/PageRules.h"
#include "app/pages/PageServices.h"
#include "platform/DataSet.h"
#include "platform/Language.h"
#include "platform/Messages.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDateEdit;
class QDialog;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QStackedWidget;
class QTableView;
class QTreeWidget;
class QTreeWidgetItem;
class QVBoxLayout;
class TCheckBoxLink;
class TDataSetTableModel;
class TEditLink;
class TFCopyAccessParameters;
class TFEditAccessParameters;
class TFAddEditUser;
class TFEditController;
class TFieldLink;
class TRadioGroupLink;
class TReportMemoryRows;
class TReportRows;
class TReportView;
class TYearCal;



// Renders a page into a PDF file (the "printed page" of a test or of an
// operator who wants the page on paper). Throws std::runtime_error when the
// file cannot be written.
void PrintWidgetToPdf(QWidget* widget, const QString& path);

// Ends an editor's run on its dataset: an accepted edit is posted (a refused
// post is cancelled and its reason shown), anything else is cancelled.
void PostEditorResult(TDataSet& ds, bool accepted);

// Gives an editor dialog its title and the wrapped band text at the head of
// its vertical layout, which the dialog fills on from there.
QVBoxLayout* StartEditorDialog(QDialog* dialog, const char* title, const char* band);
// Ends a dialog's layout with its OK and Cancel buttons on the right.
void AddOkCancelRow(QVBoxLayout* layout, QPushButton*& ok, QPushButton*& cancel);

// Colours the text of report view cells: the holder rows of deleted or
// inactive holders in silver, "Denied" transaction cells in maroon (white on
// a selected row).
class TReportTextColourDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  // Returns the colour for a cell, or an invalid colour for the normal one.
  using TColourFunction = std::function<QColor(int sourceRow, const QString& text, bool selected)>;
  TReportTextColourDelegate(TColourFunction colour, QObject* parent = nullptr);
  QColor CellColour(const QModelIndex& index, bool selected) const;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

 private:
  TColourFunction colour_;
};
// The transaction view's colour rule.
QColor DeniedCellColour(const QString& text, bool selected);

// Day serials (days since 30/12/1899) and calendar dates.
double SerialOfQDate(const QDate& d);
QDate QDateOfSerial(double serial);
// An error message box with the text as it stands.
void ShowEditorError(const std::string& text);
// A message by its language constant.
int ShowConstant(const std::string& constant, TMsgDlgType type = TMsgDlgType::mtError, unsigned buttons = mbOK,
                 const std::vector<TFormatArg>& args = {});
// A column of the site schema.
const TColumnDef& Column(const char* table, const std::string& column);
