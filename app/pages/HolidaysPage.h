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


class TYearCal;

// The Holidays table as the holiday cycle needs it, through the dataset.
class TDataSetHolidayStore : public THolidayStore {
 public:
  explicit TDataSetHolidayStore(TDataSet* holidays) : holidays_(holidays) {}
  bool Contains(double date) override;
  void Add(double date) override;
  void Remove(double date) override;
  void Move(double from, double to) override;
  // Every stored date.
  std::vector<double> Dates();

 private:
  TDataSet* holidays_;
};

// The holidays page: a year of the calendar kept in step with the Holidays
// table.
class THolidaysPage : public QWidget {
  Q_OBJECT
 public:
  THolidaysPage(TDataSet* holidays, THolidaysPageServices& services, QWidget* parent = nullptr);
  TYearCal* YearCal1;
  QPushButton* sbPrevYear;
  QPushButton* sbNextYear;
  QPushButton* sbSendHolidays;
  void LoadHolidayCalendar();
  // The double-click on the calendar's selected day.
  void CycleSelectedDay();

 private:
  TDataSetHolidayStore store_;
  THolidaysPageServices& services_;
};
