/*
 * Shows and drives one controller communication at a time, either in a modal dialog or silently
 * without a window. Prepare loads an operation into the sequencer, the Start button starts it, and
 * a timer then calls the sequencer's Tick. The sequencer reports back through callbacks: OnChanged
 * leads to Refresh, OnFinished to ShowResult. The grid holds no cell texts of its own; its
 * delegate paints straight from the sequencer's rows. The sequencer owns the state of the run, and
 * the widgets only mirror it or pass choices on to it.
 */
#include "comms/gui/CommsControl.h"

#include <algorithm>

#include <QCheckBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRadioButton>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QVBoxLayout>

#include "platform/Language.h"

using namespace qvcomms;

namespace {
QString Text(const char* constant) { return QString::fromStdString(LangText(constant)); }

// The order is shared with the headers array in Refresh and the widths array in SizeColumns, so a
// new column has to be added in all three places.
enum TColumn { kColController, kColUpdate, kColToDo, kColBusy, kColPassFail, kColActive, kColumns };

const QColor kSilver(0xC0, 0xC0, 0xC0);
constexpr int kHeaderHeight = 20;
const QColor kNavy(0x00, 0x00, 0x80);

// Draws every cell: inactive controllers in silver (except for the
// configuration download, which serves them), a tick for "to do", the busy
// symbol stepping across its cell over a memory progress bar, and the
// pass/fail texts.
class TGridDelegate : public QStyledItemDelegate {
 public:
  TGridDelegate(TCommsSequencer& seq, QObject* parent) : QStyledItemDelegate(parent), Seq_(seq) {}

  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const int n = index.row();
    // The grid row is the index into the sequencer's rows, so the two must keep the same order and
    // count.
    const TControllerGridRow& row = Seq_.Rows()[n];
    const bool active = row.Active == "Y";
    const bool selected = option.state & QStyle::State_Selected;
    const QRect r = option.rect;
    // The grid is disabled while an operation runs, but keeps its colours:
    // they are what the operator watches.
    QColor text = active || Seq_.Operation == kOpDownloadConfig
                      ? option.palette.color(QPalette::Active, QPalette::WindowText)
                      : kSilver;
    QColor back = option.palette.color(QPalette::Active, QPalette::Base);
    // Only a cell that is both selected and focused gets the highlight; a selected row in a grid
    // without focus looks like the others.
    if (selected && option.state & QStyle::State_HasFocus) {
      back = option.palette.color(QPalette::Active, QPalette::Highlight);
      text = active ? Qt::white : kSilver;
    }
    // The painter is shared by all cells. Without save and restore, the pen, brush and
    // antialiasing set below would carry over into the next cell.
    p->save();
    p->fillRect(r, back);
    p->setPen(text);
    switch (index.column()) {
      case kColController:
        p->drawText(r, Qt::AlignCenter, QString::fromStdString(row.Controller));
        break;
      case kColUpdate:
        p->drawText(r, Qt::AlignCenter, QString::fromStdString(row.UpdateDue));
        break;
      case kColToDo:
        if (row.ToDo == "Y") DrawTick(p, r);
        break;
      case kColBusy:
        // Busy holds one digit, 0 to 7, while the controller is being worked on; with any other
        // text the cell stays blank.
        if (row.Busy.size() == 1 && row.Busy[0] >= '0' && row.Busy[0] <= '7') {
          if (Seq_.MemorySize() > 0 && n == Seq_.CurrentController()) {
            // Multiplies before dividing, in 64 bits, as the quotient alone would round down to 0.
            // In a cell 84 pixels wide, half of the memory gives 80 / 2 = 40 pixels.
            int width = static_cast<int>(int64_t(r.width() - 4) * Seq_.ProgressPosition() / Seq_.MemorySize());
            p->fillRect(QRect(r.left() + 2, r.top() + 2, width, r.height() - 4), kNavy);
          }
          const int digit = row.Busy[0] - '0';
          const int size = r.height() - 6;
          // The free width is divided into eighths. With a cell of 50 by 16 pixels the symbol is
          // 10 wide, so digit 4 puts it at 40 * 4 / 8 = 20 and digit 7 at 35, still inside the
          // cell.
          QRect symbol(r.left() + (r.width() - size) * digit / 8, r.top() + 3, size, size);
          p->setRenderHint(QPainter::Antialiasing);
          p->setBrush(QColor(0xFF, 0x80, 0x00));
          p->setPen(Qt::NoPen);
          p->drawEllipse(symbol);
        }
        break;
      case kColPassFail:
        if (row.PassFail == "P") p->drawText(r, Qt::AlignCenter, Text("sPass"));
        else if (row.PassFail == "F") p->drawText(r, Qt::AlignCenter, Text("sFail"));
        break;
      default:
        break;
    }
    p->restore();
  }

 private:
  // The points are fractions of a square centred in the cell, so the tick scales with the row
  // height.
  static void DrawTick(QPainter* p, const QRect& r) {
    const int s = r.height() - 4;
    QRect box(r.center().x() - s / 2, r.top() + 2, s, s);
    QPainterPath path;
    path.moveTo(box.left() + s * 0.15, box.top() + s * 0.55);
    path.lineTo(box.left() + s * 0.42, box.top() + s * 0.82);
    path.lineTo(box.left() + s * 0.88, box.top() + s * 0.18);
    p->setRenderHint(QPainter::Antialiasing);
    p->setPen(QPen(QColor(0x00, 0x80, 0x00), 2));
    p->drawPath(path);
  }

  TCommsSequencer& Seq_;
};
}  // namespace

// The port and the tables are used by reference and must outlive the dialog. The widgets are built
// first and the callbacks set last, because Refresh and ShowResult touch nearly all of them.
TfCommsControl::TfCommsControl(TSerialPort& port, TCommsSiteData& data, QWidget* parent)
    : QDialog(parent), Port_(port), Seq_(std::make_unique<TCommsSequencer>(port, data)) {
  setObjectName("fCommsControl");
  setWindowTitle("Controller Communication");
  setModal(true);
  resize(538, 480);
  setMinimumSize(538, 480);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);

  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(4);
  layout->setSizeConstraint(QLayout::SetMinimumSize);
  auto* banner = new QWidget(this);
  banner->setObjectName("TopFrame");
  auto* bannerLayout = new QVBoxLayout(banner);
  auto* title = new QLabel("Controller Communications", banner);
  QFont titleFont = title->font();
  titleFont.setBold(true);
  titleFont.setPointSize(titleFont.pointSize() + 3);
  title->setFont(titleFont);
  Description_ = new QLabel(banner);
  Description_->setWordWrap(true);
  bannerLayout->addWidget(title);
  bannerLayout->addWidget(Description_);
  layout->addWidget(banner);

  Grid_ = new QTableWidget(kCommsControllerCount, kColumns, this);
  Grid_->setObjectName("sgControllers");
  Grid_->verticalHeader()->hide();
  Grid_->verticalHeader()->setDefaultSectionSize(17);
  // The style's own minimum can exceed 17 pixels, so it is lowered too.
  Grid_->verticalHeader()->setMinimumSectionSize(17);
  Grid_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  Grid_->setSelectionBehavior(QAbstractItemView::SelectRows);
  Grid_->setSelectionMode(QAbstractItemView::SingleSelection);
  Grid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // The delegate keeps a reference to this sequencer, so Seq_ must not be replaced while the grid
  // exists.
  Grid_->setItemDelegate(new TGridDelegate(*Seq_, Grid_));
  Grid_->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  QFont headerFont = Grid_->horizontalHeader()->font();
  headerFont.setPointSizeF(headerFont.pointSizeF() * 0.85);
  Grid_->horizontalHeader()->setFont(headerFont);
  Grid_->horizontalHeader()->setFixedHeight(kHeaderHeight);
  // With no scroll bars, a row or column that does not fit cannot be reached; SizeColumns
  // therefore fits the grid to its contents.
  Grid_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  Grid_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  layout->addWidget(Grid_, 1, Qt::AlignHCenter);

  auto* selection = new QGroupBox(" Target controller/s ", this);
  selection->setObjectName("rgControllerSelection");
  auto* selectionLayout = new QHBoxLayout(selection);
  Current_ = new QRadioButton("C&urrent", selection);
  All_ = new QRadioButton("&All", selection);
  Current_->setChecked(true);
  selectionLayout->addWidget(Current_);
  selectionLayout->addWidget(All_);
  UpdateAll_ = new QCheckBox("&Full update of controller information", this);
  UpdateAll_->setObjectName("cbUpdateAll");
  auto* options = new QHBoxLayout;
  options->addWidget(selection);
  options->addWidget(UpdateAll_);
  layout->addLayout(options);

  Results_ = new QLabel(this);
  Results_->setObjectName("pResults");
  Results_->setAlignment(Qt::AlignCenter);
  Results_->setAutoFillBackground(true);
  Results_->setWordWrap(true);
  Results_->setMargin(4);
  Results_->setMinimumHeight(28);
  Results_->hide();
  layout->addWidget(Results_);

  auto* buttons = new QHBoxLayout;
  Start_ = new QPushButton("&Start", this);
  Start_->setObjectName("sbOK");
  Start_->setDefault(true);  // Enter starts, and closes once done
  Cancel_ = new QPushButton("&Cancel", this);
  Cancel_->setObjectName("sbCancel");
  // Push buttons in a dialog are auto-default, so Enter would press Cancel while it has the focus.
  // Without that, Enter goes to Start.
  Cancel_->setAutoDefault(false);
  buttons->addStretch();
  buttons->addWidget(Cancel_);
  buttons->addWidget(Start_);
  buttons->addStretch();
  layout->addLayout(buttons);

  connect(Start_, &QPushButton::clicked, this, &TfCommsControl::StartClicked);
  connect(Cancel_, &QPushButton::clicked, this, &TfCommsControl::CancelClicked);
  // The two radio buttons exclude each other, so All's signal alone covers a change in either
  // direction.
  connect(All_, &QRadioButton::toggled, this, [this](bool on) { Seq_->AllControllers = on; });
  // The column is refilled before Refresh, which then sees the changed UpdateAll and sets the
  // widths anew.
  connect(UpdateAll_, &QCheckBox::toggled, this, [this](bool on) {
    Seq_->UpdateAll = on;
    Seq_->RefillUpdateColumn();
    Refresh();
  });
  // The row is -1 when the grid has no current cell; that selects controller 0.
  connect(Grid_, &QTableWidget::currentCellChanged, this,
          [this](int row, int, int, int) { Seq_->SelectedController = std::max(row, 0); });

  Timer_.setInterval(kTickMs);
  connect(&Timer_, &QTimer::timeout, this, [this] { Seq_->Tick(); });

  // Any answer other than Yes counts as a refusal.
  Seq_->ConfirmUpdateAll = [] {
    return ShowLangMessage("sConfirmUpdateAll", TMsgDlgType::mtConfirmation, mbYes | mbNo) == mrYes;
  };
  Seq_->OnChanged = [this] { Refresh(); };
  // The port's own events: a device that goes away ends the running
  // operation at once and shows the port closed.
  Port_.OnOpened = [this] {
    // The sequencer learns of the change first, so whoever receives the signal finds its state up
    // to date. The same holds for closing.
    Seq_->PortStateChanged();
    emit PortOpened();
  };
  Port_.OnClosed = [this] {
    Seq_->PortStateChanged();
    emit PortClosed();
  };
  Seq_->OnFinished = [this](bool anyError) {
    ShowResult(anyError);
    emit Finished(anyError);
    // A run without a window does not pass through done(), so the dialog result is set here.
    if (!isVisible()) setResult(QDialog::Accepted);
  };
}

// The port lives on after the dialog, and its callbacks capture this; left in place, the next open
// or close would call into a destroyed object. ConfirmUpdateAll captures nothing and can stay.
TfCommsControl::~TfCommsControl() {
  Port_.OnOpened = nullptr;
  Port_.OnClosed = nullptr;
  Seq_->OnChanged = nullptr;
  Seq_->OnFinished = nullptr;
}

// Resets what the last run left behind: the result line, the Done caption, and the hidden or
// disabled controls. The operation is set before Activate, which works from it.
void TfCommsControl::Prepare(int operation, bool silent) {
  Seq_->Operation = operation;
  Results_->hide();
  Results_->clear();
  Start_->setText("&Start");
  Start_->show();
  Cancel_->show();
  Grid_->setEnabled(true);
  UpdateAll_->setEnabled(true);
  Current_->setEnabled(true);
  All_->setEnabled(true);
  {
    // Unblocked, clearing the box would run its handler and refill the rows before Activate has
    // loaded them. UpdateAll is therefore set by hand below.
    QSignalBlocker block(UpdateAll_);
    UpdateAll_->setChecked(false);
  }
  Seq_->UpdateAll = false;
  UpdateAll_->setVisible(operation == kOpUploadAll);
  try {
    Seq_->Activate(silent);
  } catch (const std::exception& e) {
    // The site's tables could not be read: the grid stays empty and Start
    // finds nothing to do. Nobody watches a silent run: no box for it.
    if (!silent) ShowMessageBox({"", e.what(), TMsgDlgType::mtError, mbOK});
  }
  {
    // Here the buttons follow the sequencer, so All must not write back to it. An exclusive button
    // that is checked does not uncheck itself, so when All is to go off, it is the checking of
    // Current that does it.
    QSignalBlocker block(All_);
    All_->setChecked(Seq_->AllControllers);
    Current_->setChecked(!Seq_->AllControllers);
  }
  // The clamp keeps the current cell valid whatever index the sequencer holds.
  Grid_->setCurrentCell(std::clamp(Seq_->SelectedController, 0, kCommsControllerCount - 1), 0);
  // Where the operator chooses only the target, the focus starts on it.
  switch (operation) {
    case kOpUploadDateTime:
    case kOpDownloadConfig:
    case kOpDownloadTransactions:
    case kOpDownloadMemory:
    case kOpUploadMemory:
      (Seq_->AllControllers ? All_ : Current_)->setFocus();
      break;
    default:
      Start_->setFocus();
      break;
  }
  // The timer runs from here on, while the dialog still waits for Start.
  Timer_.start();
  Refresh();
}

// exec() runs its own event loop, in which the timer keeps ticking, and returns when done() has
// been called.
int TfCommsControl::RunInteractive(int operation) {
  Prepare(operation);
  return exec();
}

bool TfCommsControl::RunSilent(int operation) {
  // A running operation is left untouched; the caller gets false and may ask again later.
  if (Seq_->Busy()) return false;
  bool started = Seq_->RunSilent(operation);
  Refresh();
  // The run may already be over when the call returns, and ShowResult has then stopped the timer.
  // Starting it regardless would leave it ticking with nothing to do.
  if (started && Seq_->Busy()) Timer_.start();
  return started;
}

void TfCommsControl::StartClicked() {
  // After a run this same button reads Done, and pressing it only closes the dialog.
  if (Seq_->ResultShown()) {
    accept();
    return;
  }
  TCommsSequencer::TStartResult r;
  try {
    r = Seq_->Start();
  } catch (const EMemoryImageError& e) {
    // Nothing was sent; only Cancel is left to the operator.
    ShowMessageBox({"", e.what(), TMsgDlgType::mtError, mbOK});
    Start_->hide();
    return;
  }
  if (r == TCommsSequencer::TStartResult::PortClosed) {
    ShowLangMessage("sCommsUnavailable", TMsgDlgType::mtError, mbOK);
    return;
  }
  if (r == TCommsSequencer::TStartResult::NotConfirmed) return;
  // When Start finishes the run before returning, ShowResult has already turned this button into
  // Done and hidden Cancel. Hiding it then would leave the operator without a button.
  if (Seq_->Busy()) {
    Start_->hide();
    Grid_->setEnabled(false);
    // The handlers of these controls write straight into the sequencer, so they are locked while
    // it runs.
    UpdateAll_->setEnabled(false);
    Current_->setEnabled(false);
    All_->setEnabled(false);
  }
  Refresh();
}

void TfCommsControl::CancelClicked() {
  // Cancelling comes before reject(), which leads to done(); that cancels again only if the
  // sequencer is still busy.
  Seq_->Cancel();
  Timer_.stop();
  Refresh();
  reject();
}

// The buttons, Escape and the window's close button all lead here. Closing during a run cancels it
// and reports Rejected, whatever result was asked for. The base call comes last, as it hides the
// window and ends exec().
void TfCommsControl::done(int result) {
  if (Seq_->Busy()) {
    Seq_->Cancel();
    result = QDialog::Rejected;
  }
  Seq_->WindowClosed();
  Timer_.stop();
  Refresh();
  QDialog::done(result);
}

void TfCommsControl::ShowResult(bool anyError) {
  Timer_.stop();
  QPalette pal = Results_->palette();
  pal.setColor(QPalette::Window, anyError ? QColor(0xFF, 0x00, 0x00) : QColor(0x00, 0xFF, 0x00));
  Results_->setPalette(pal);
  QString text = Text(anyError ? "sCommsWithError" : "sCommsComplete");
  // Which controllers failed, so the operator knows where to look.
  if (anyError) {
    // The summary may be empty even after an error; the general text then stands alone.
    const std::string summary = Seq_->FailureSummary();
    if (!summary.empty()) text += "\n" + QString::fromStdString(summary);
  }
  Results_->setText(text);
  Results_->show();
  Start_->setText("&Done");
  Start_->show();
  Cancel_->hide();
  {
    // Puts the choice back to Current on screen only. With All blocked, the sequencer's
    // AllControllers keeps the value the finished run was started with.
    QSignalBlocker block(All_);
    Current_->setChecked(true);
  }
}

void TfCommsControl::SizeColumns() {
  const bool started = Seq_->Started();
  const bool updateShown = !Seq_->UpdateHeaderConstant().empty();
  // A width of 0 means hidden: the update column when it has no header, the three progress columns
  // before a start, and the active column always.
  int widths[kColumns] = {80, updateShown ? (Seq_->UpdateAll ? 400 : 203) : 0, 0, 0, 0, 0};
  if (started) {
    // At least 50 pixels, and wide enough for the caption in this font
    // ("Pass/Fail" is wider than 50 in most).
    const QFontMetrics fm(Grid_->horizontalHeader()->font());
    for (int c : {kColToDo, kColBusy, kColPassFail}) {
      // A header item is null until labels have been set; the 50-pixel minimum then applies.
      const QString caption = Grid_->horizontalHeaderItem(c) ? Grid_->horizontalHeaderItem(c)->text() : QString();
      widths[c] = std::max(50, fm.horizontalAdvance(caption) + 12);
    }
  }
  // The window's width is the limit: the long list of a full update gives
  // way, so "To do", "Busy" and "Pass/Fail" stay in sight.
  const int frame = 2 * Grid_->frameWidth() + 1;
  const int room = width() - 20 - frame;
  int total = 0;
  for (int w : widths) total += w;
  // For example, a started full update with three 50-pixel columns needs 80 + 400 + 150 = 630. In
  // a window of 538 with a frame of 3 the room is 515, so the update column gives up 115 and
  // becomes 285. It does not shrink below 80.
  if (total > room && widths[kColUpdate] > 0)
    widths[kColUpdate] = std::max(80, widths[kColUpdate] - (total - room));
  total = 0;
  for (int c = 0; c < kColumns; ++c) {
    Grid_->setColumnHidden(c, widths[c] == 0);
    if (widths[c]) Grid_->setColumnWidth(c, widths[c]);
    total += widths[c];
  }
  Grid_->setFixedWidth(std::min(total + frame, width() - 20));
  // Sixteen rows of 17 pixels and the header make 272 + 20 = 292, plus the frame on both sides.
  Grid_->setFixedHeight(kHeaderHeight + Grid_->verticalHeader()->length() + 2 * Grid_->frameWidth());
  // Applies the new fixed sizes at once instead of at the next pass of the event loop.
  if (layout()) layout()->activate();
}

void TfCommsControl::Refresh() {
  // Cheap, as it runs after every answer: the grid repaints from the
  // sequencer's rows; headers and widths change only with the window's state.
  const auto state = std::make_tuple(Seq_->Operation, Seq_->Started(), Seq_->UpdateAll,
                                     Seq_->UpdateHeaderConstant(), Seq_->DescriptionConstant());
  // Whatever is to change headers, description or widths must be part of this tuple, or the window
  // keeps the old layout.
  if (state != LayoutState_) {
    LayoutState_ = state;
    const char* headers[] = {"sControllerHeader", "sUpdateDue", "sToDo", "sBusy", "sPassFail"};
    QStringList labels;
    for (int c = 0; c < 5; ++c) {
      if (c == kColUpdate && !Seq_->UpdateHeaderConstant().empty())
        labels << QString::fromStdString(LangText(Seq_->UpdateHeaderConstant()));
      else labels << Text(headers[c]);
    }
    // The active column is not shown, but the labels are given for all six columns.
    labels << "";
    Grid_->setHorizontalHeaderLabels(labels);
    Description_->setText(Seq_->DescriptionConstant().empty()
                              ? QString()
                              : QString::fromStdString(LangText(Seq_->DescriptionConstant())));
    // Has to follow the labels, since the widths are measured from the captions.
    SizeColumns();
  }
  // The cells have no items whose change would trigger a repaint, so it is requested here. Several
  // requests before the next paint merge into one.
  Grid_->viewport()->update();
  QString status = QString::fromStdString(Seq_->PortStatus());
  if (status != LastPortStatus_) {
    // Stored before the signal goes out, so a receiver that causes another Refresh does not get
    // the same status again. The statistics below work the same way.
    LastPortStatus_ = status;
    emit PortStatusChanged(status);
  }
  const TCommsStatistics& st = Seq_->Statistics();
  const auto stats = std::make_tuple(st.BytesSent, st.BytesReceived, st.ChecksumErrors, st.TimeoutErrors,
                                     st.TriesLeft);
  if (stats != LastStatistics_) {
    LastStatistics_ = stats;
    emit StatisticsChanged(QString::fromStdString(Seq_->StatisticsHint()));
  }
}

// Gives a cell's content as text. Pass and fail come translated as on screen, while "to do" and
// "busy" give the raw "Y" or digit where the grid draws a symbol.
QString TfCommsControl::CellText(int controller, int column) const {
  const TControllerGridRow& row = Seq_->Rows().at(controller);
  switch (column) {
    case kColController: return QString::fromStdString(row.Controller);
    case kColUpdate: return QString::fromStdString(row.UpdateDue);
    case kColToDo: return QString::fromStdString(row.ToDo);
    case kColBusy: return QString::fromStdString(row.Busy);
    case kColPassFail:
      return row.PassFail == "P" ? Text("sPass") : row.PassFail == "F" ? Text("sFail") : QString();
    default: return QString::fromStdString(row.Active);
  }
}

// True only while the dialog itself is on screen too. After a silent run this is false, although
// ResultText() already returns the result.
bool TfCommsControl::ResultVisible() const { return Results_->isVisible(); }
QString TfCommsControl::ResultText() const { return Results_->text(); }
