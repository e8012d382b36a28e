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


class QDateEdit;
class QComboBox;
class TReportView;
class TReportRows;

// The transactions page: the view over the transaction query and its date
// filter. The query itself is the data module's: `SetTransactionFilter`
// reopens it with the WHERE text and the parameter values the text names,
// and returns the number of rows.
class TTransactionsPage : public QWidget {
  Q_OBJECT
 public:
  TTransactionsPage(const TReportRows* rows, TTransactionsPageServices& services, QWidget* parent = nullptr);
  ~TTransactionsPage() override;

  TReportView* TXNView;
  QWidget* pTXNFilter;
  QComboBox* cbQuickrange;
  QComboBox* cbDateRangeType;
  QDateEdit* edStartDate;
  QLineEdit* edStartTime;
  QDateEdit* edEndDate;
  QLineEdit* edEndTime;
  QLabel* Label69;
  QPushButton* sbRefilterTxns;
  QLabel* Txncount;
  // Both shown only while automatic downloads are on; the refresh button
  // is usable only while the display does not refresh itself.
  QPushButton* sbRefreshTxnDisplay;
  QCheckBox* cbAutoTxnRefresh;  // "Automatic display refresh"

  // Showing the page (also the refresh button and a silent download with
  // the automatic refresh on): the rows read again, the newest one current,
  // and the filter applied again while it is on.
  void ShowPage();
  // The automatic download was switched on or off.
  void SetAutoTxnDownload(bool on);
  // The box's click handling: store, then the refresh button follows.
  void AutoTxnRefreshClick();

  bool Filtering() const { return filtering_; }
  // The filter switch of the navigation bar.
  void SetFiltering(bool on);
  // Applies the filter; a time that does not exist is refused with its
  // message and the list stays as it was.
  bool ApplyFilter();
  void QuickRangeChanged(int index, double today);
  void RangeTypeChanged();

 private:
  TTransactionsPageServices& services_;
  const TReportRows* rows_ = nullptr;
  bool filtering_ = false;
  bool settingRange_ = false;
};
