/*
 * Shows one access parameter as a grid with a row per day, alternating Y/N zone flags with the
 * break times between them. Both are plain text boxes indexed by stored day, not by screen row. OK
 * parses every box into local arrays, checks the description and the order of the breaks, and only
 * then writes the columns that changed. The first failure puts the focus on the box concerned and
 * keeps the dialog open. Edit and Post are not called here, so the caller owns both.
 */
#include "app/editors/EditAccessParameters.h"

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
// Access-parameter editor

namespace {

// Rows in the order the operator reads a week; values are the stored days.
constexpr int kDayRows[kScheduleDays] = {1, 2, 3, 4, 5, 6, 0, 7};
// Runs parallel to kDayRows: screen row 0 is stored day 1, Monday, while row 6 is stored day 0,
// Sunday. Both arrays must be reordered together.
constexpr const char* kDayNames[kScheduleDays] = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                                  "Friday", "Saturday", "Sunday", "Holidays"};

// The day as its row is captioned.
std::string DayName(int day) {
  // Searches kDayRows backwards from value to row, because a stored day is not a row index: day 0
  // is found at row 6 and gives "Sunday".
  for (int r = 0; r < kScheduleDays; ++r)
    if (kDayRows[r] == day) return kDayNames[r];
  return "Day " + std::to_string(day);
}

// Turns a stored time into whole milliseconds since midnight. The date part is dropped by
// subtracting the floor, so 2.5 gives 0.5 and then 43200000, which is noon. Rounding matters
// because a fraction of a day is seldom exact in a double, and truncating could land one
// millisecond short. A null field gives the unused marker.
int32_t FieldMs(const TField* f) {
  if (f->IsNull()) return kUnusedBreakTimeMs;
  const double d = f->AsDateTime();
  return static_cast<int32_t>(std::llround((d - std::floor(d)) * 86400000.0));
}

}  // namespace

// Reads the current row into the controls once; they are not linked to the dataset, so edits stay
// in the boxes until OKButtonClick.
TFEditAccessParameters::TFEditAccessParameters(TDataSet* accessP, TControllerMask activeMask, QWidget* parent)
    : QDialog(parent), accessP_(accessP), activeMask_(activeMask) {
  auto* layout = StartEditorDialog(this, "Edit Access Parameter",
      "<b>Edit Access Parameter</b><br>Edit an Access Parameter definition, setting up access restrictions on "
      "various days of the week and holidays.");
  auto* head = new QHBoxLayout;
  head->addWidget(new QLabel("Access Parameter Number : " + QString::number(accessP->FieldByName(kColKey)->AsInteger())));
  dbeDescription = new QLineEdit(FromEngineText(accessP->FieldByName(kColDescription)->AsString()));
  dbeDescription->setMaxLength(SchemaTable(kTableAccessP).Columns.at(SchemaTable(kTableAccessP).ColumnIndex(kColDescription)).Size);
  head->addWidget(dbeDescription);
  layout->addLayout(head);
  auto* grid = new QGridLayout;
  for (int z = 0; z < kTimeZones; ++z)
    grid->addWidget(new QLabel(QString("TZ%1\nAllowed").arg(z + 1)), 0, 2 + 2 * z, Qt::AlignCenter);
  for (int r = 0; r < kScheduleDays; ++r) {
    // d selects the columns and the array slots, r only the place on screen.
    const int d = kDayRows[r];
    grid->addWidget(new QLabel(kDayNames[r]), r + 1, 0);
    auto* start = new QLineEdit("00:00");
    start->setReadOnly(true);
    start->setFixedWidth(48);
    grid->addWidget(start, r + 1, 1);
    for (int z = 0; z < kTimeZones; ++z) {
      auto* e = new QLineEdit(accessP->FieldByName(TimeZoneActiveColumnName(d, z + 1))->AsBoolean() ? "Y" : "N");
      e->setMaxLength(1);
      e->setFixedWidth(28);
      e->setAlignment(Qt::AlignCenter);
      // A double-click flips the flag, as typing Y or N does.
      e->installEventFilter(this);
      // Column 0 holds the day name and column 1 the fixed start, so flag z sits in column 2 + 2z
      // and the break after it in 3 + 2z. For z = 1 these are columns 4 and 5, which puts that
      // break between TZ2 and TZ3.
      Active[d][z] = e;
      grid->addWidget(e, r + 1, 2 + 2 * z);
      // A break separates two neighbouring zones, so zones from kBreakTimes on have no break box
      // after them.
      if (z < kBreakTimes) {
        auto* b = new QLineEdit(QString::fromStdString(
            BreakTimeText(FieldMs(accessP->FieldByName(BreakTimeColumnName(d, z + 1))))));
        b->setFixedWidth(56);
        b->setAlignment(Qt::AlignCenter);
        Breaks[d][z] = b;
        grid->addWidget(b, r + 1, 3 + 2 * z);
      }
    }
    auto* end = new QLineEdit("24:00");
    end->setReadOnly(true);
    end->setFixedWidth(48);
    grid->addWidget(end, r + 1, 2 + 2 * kTimeZones);
  }
  layout->addLayout(grid);
  AddOkCancelRow(layout, OKButton, CancelButton);
  connect(OKButton, &QPushButton::clicked, this, [this] {
    if (OKButtonClick()) done(mrOk);
  });
  connect(CancelButton, &QPushButton::clicked, this, [this] { done(mrCancel); });
}

// The filter is installed on the flag boxes only, so a double-click in a break box keeps its usual
// effect.
bool TFEditAccessParameters::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonDblClick)
    if (auto* e = qobject_cast<QLineEdit*>(watched)) {
      // Anything other than Y turns into Y, so an empty box becomes Y on the first double-click
      // and N on the next. Returning true stops the line edit from also selecting the word.
      e->setText(e->text().trimmed().toUpper() == "Y" ? "N" : "Y");
      return true;
    }
  return QDialog::eventFilter(watched, event);
}

bool TFEditAccessParameters::OKButtonClick() {
  // Forgets the box refused by an earlier press of OK, so a successful one leaves no old pointer
  // behind.
  refusedAt_ = nullptr;
  // Returns false so that a failed check can report and leave in one statement. The focus is set
  // before the message is shown.
  auto refuse = [this](QLineEdit* at, const std::string& constant, const std::string& text) {
    refusedAt_ = at;
    at->setFocus();
    ShowMessageBox({constant, text, TMsgDlgType::mtError, mbOK});
    return false;
  };
  // Every text is read first: nothing reaches the row unless all of it fits.
  std::array<std::array<bool, kTimeZones>, kScheduleDays> active{};
  std::array<TBreakTimes, kScheduleDays> breaks{};
  for (int d = 0; d < kScheduleDays; ++d) {
    for (int z = 0; z < kTimeZones; ++z) {
      const QString t = Active[d][z]->text().trimmed().toUpper();
      if (t != "Y" && t != "N")
        return refuse(Active[d][z], "",
                      FieldMessage(DayName(d) + " TZ" + std::to_string(z + 1) + " Allowed",
                                   "'" + Active[d][z]->text().toStdString() + "' is not Y or N"));
      active[d][z] = t == "Y";
    }
    for (int b = 0; b < kBreakTimes; ++b) {
      // ParseBreakTime reports bad text by throwing; it is caught per box so the message can name
      // the day and the two zones around the break. For b = 0 on stored day 1 that reads "Monday
      // break TZ12".
      try {
        breaks[d][b] = ParseBreakTime(Breaks[d][b]->text().toStdString());
      } catch (const std::exception& e) {
        return refuse(Breaks[d][b], "",
                      FieldMessage(DayName(d) + " break TZ" + std::to_string(b + 1) + std::to_string(b + 2), e.what()));
      }
    }
  }
  const std::string description = ToEngineText(dbeDescription->text());
  try {
    CheckColumnText(SchemaTable(kTableAccessP).Columns.at(SchemaTable(kTableAccessP).ColumnIndex(kColDescription)),
                    description, "Description");
  } catch (const std::exception& e) {
    return refuse(dbeDescription, "", e.what());
  }
  // Runs after the loop because it needs the parsed breaks of every day. It yields a stored day,
  // which indexes Breaks directly, and the focus goes to that day's second break box.
  if (const std::optional<int> bad = FirstDayOutOfOrder(breaks))
    return refuse(Breaks[*bad][1], "sInvalidAPTimes", LangText("sInvalidAPTimes"));

  bool modified = false;
  // Writes a field when its value differs or when it is null. The null test matters for breaks:
  // FieldMs reads null as the unused marker, so an unused box would otherwise compare equal and
  // the column would stay null. Such a write also counts as a modification.
  auto set = [&](TField* f, auto value, auto current, auto write) {
    if (current != value || f->IsNull()) {
      write(f, value);
      modified = true;
    }
  };
  TField* desc = accessP_->FieldByName(kColDescription);
  set(desc, description, desc->AsString(), [](TField* f, const std::string& v) { f->SetAsString(v); });
  for (int d = 0; d < kScheduleDays; ++d) {
    for (int z = 0; z < kTimeZones; ++z) {
      TField* f = accessP_->FieldByName(TimeZoneActiveColumnName(d, z + 1));
      set(f, active[d][z], f->AsBoolean(), [](TField* g, bool v) { g->SetAsBoolean(v); });
    }
    for (int b = 0; b < kBreakTimes; ++b) {
      // The comparison is made in whole milliseconds, so an untouched time is not taken as changed
      // through floating-point noise. 08:30 is 30600000 ms, is stored as 30600000 / 86400000 of a
      // day, and comes back from FieldMs as the same integer.
      TField* f = accessP_->FieldByName(BreakTimeColumnName(d, b + 1));
      set(f, breaks[d][b], FieldMs(f), [](TField* g, int32_t v) { g->SetAsDateTime(v / 86400000.0); });
    }
  }
  // Pressing OK without a change leaves the controllers column as it was; one written field is
  // enough to set it to the whole active mask.
  if (modified) accessP_->FieldByName(kColControllers)->SetAsInteger(activeMask_);
  return true;
}

