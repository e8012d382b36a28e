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


// The date and time page: the source of the time sent to the controllers,
// the date and time themselves and the daylight-saving dates.
class TDateTimePage : public QWidget {
  Q_OBJECT
 public:
  TDateTimePage(TSettingsAccess& settings, TDateTimePageServices& services, QWidget* parent = nullptr);
  QButtonGroup* rgTimeDateSource;  // 0 PC, 1 Master Time Controller, 2 Manual
  QDateEdit* dtpCurrentDate;
  QLineEdit* edCurrentTime;
  QCheckBox* cbApplyDaylightSaving;
  QDateEdit* dtpSummerStartDate;
  QDateEdit* dtpWinterStartDate;
  QPushButton* sbSendDateTime;
  // The event timer's once-a-second update while the source is "PC".
  void ClockTick(double now);
  void SourceChanged();
  // The date and time to send; a typed time that does not exist is refused
  // with its message (empty result).
  std::optional<double> DateTimeToSend();
  // A controller's clock as read by the communications: its date and its
  // time as "hh:nn:ss".
  void ControllerTimeRead(int year, int month, int day, const std::string& timeText);

 private:
  TSettingsAccess& settings_;
  TDateTimePageServices& services_;
};
