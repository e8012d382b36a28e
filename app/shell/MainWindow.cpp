/*
 * Builds the administrator's main window and runs it: a folder bar on the left chooses among
 * stacked pages, and one table of folders and items supplies the captions and access levels. The
 * constructor makes widgets and connections once, then FormCreate loads settings and FormShow
 * opens the port and picks the first page; Logout runs those two again for the next user.
 * Transfers go through RunCommsOp to the shared comms object, which reports back through
 * callbacks. A 250 ms timer paints the port status and starts the timed downloads and clock reads.
 * The upload indicators are worked out from the site data after actions that may change them.
 */
#include "app/shell/MainWindow.h"

#include <QApplication>
#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QDateTime>
#include <QFormLayout>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPrintDialog>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <unistd.h>
#include <QFile>
#include <QPaintEngine>

#include "app/shell/AppTexts.h"
#include "app/pages/HoldersPage.h"
#include "app/editors/AddEditHolder.h"
#include "app/shell/DebugLog.h"
#include "app/shell/DesktopIntegration.h"
#include "app/widgets/HeaderBand.h"
#include "app/shell/Loading.h"
#include "app/shell/Progress.h"
#include "app/data/Settings.h"
#include "app/shell/VersionLabel.h"
#include "app/data/ZRKToolbox.h"
#include "comms/ComPorts.h"
#include "comms/PosixSerialPort.h"
#include "platform/AppPaths.h"
#include "platform/Clock.h"
#include "platform/Language.h"
#include "platform/gui/LanguageController.h"
#include "platform/gui/NavigationBar.h"

namespace {

constexpr int kNone = -1;  // an item that needs no level
// The first-time panel's height when it opens under the pages.
constexpr int kFirstTimePanelHeight = 149;

// The splitter gives a panel its size hint's height when it shows it.
class TFirstTimeFrame : public QFrame {
 public:
  using QFrame::QFrame;
  QSize sizeHint() const override { return {QFrame::sizeHint().width(), kFirstTimePanelHeight}; }
};

// One clickable entry of a folder. needs is the lowest user level that may run it, or kNone to
// skip the check; header says whether ItemClick adds the entry's caption to the folder's in the
// page header.
struct TItemDef {
  const char* caption;
  int needs;
  bool header;
};

struct TFolderDef {
  const char* caption;
  int needs;
  std::vector<TItemDef> items;
};

// Positions carry meaning here. BuildBar adds folders and items in this order, and ItemClick, the
// fd constants and the HighlightItem calls address them by index: item 7 of Configuration is
// "Update Everything", whose level the send buttons borrow. An entry that is inserted or moved
// needs those numbers changed as well.
const std::vector<TFolderDef>& Folders() {
  static const std::vector<TFolderDef> folders = {
      {"Configuration", 2,
       {{"Get Controllers", 2, false}, {"Controllers", 2, true}, {"Time\\Date", 2, true},
        {"Access Parameters", 2, true}, {"Holidays", 2, false}, {"Print Configuration", 2, false},
        {"Update Controller/s", 2, false}, {"Update Everything", 2, false}}},
      {"Card Holders", 0,
       {{"Add", 1, false}, {"Edit", 1, false}, {"Set Clone Master", 1, false}, {"Clone", 1, false},
        {"Delete", 1, false}, {"Grouping", 0, false}, {"Print Current View", 1, false},
        {"Export to CSV", 1, false}}},
      {"Groups", 2, {{"Add", 2, false}, {"Edit", 2, false}, {"Delete", 2, false}}},
      {"Transactions", 0,
       {{"Download", 0, false}, {"List by Holder", kNone, true}, {"List by Date\\Time", kNone, true},
        {"No Grouping", kNone, true}, {"Not Filtered", kNone, false},
        {"Print Current View", 1, false}, {"Export to CSV", 1, false}}},
      {"Reports", 1,
       {{"Configuration", 1, false}, {"Card Holders", 1, false},
        {"Transactions by Time\\Date", 1, false}, {"Transactions by Holder", 1, false},
        {"Export Holders", 1, false}, {"Export Transactions", 1, false}}},
      {"Administration", 2,
       {{"Printer Setup", 1, true}, {"User Settings", 2, true}, {"Program Settings", 2, true},
        {"Group\\UDF Settings", 2, true}, {"Maintenance", 2, true}}},
      {"Logout", kNone, {}},
  };
  return folders;
}

QString Lang(const char* constant) { return QString::fromStdString(LangText(constant)); }

// Colours as the window's resources give them (0x00BBGGRR).
QColor WinColour(unsigned bgr) { return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF); }

// The button starts disabled. UpdateUploadIndicators enables those for holders, access parameters
// and holidays while their data is due for sending.
QToolButton* NewSendButton(const char* name, const QString& text, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setObjectName(name);
  b->setText(text);
  b->setEnabled(false);
  return b;
}

}  // namespace

// The order of the body matters. Pages must exist before the first-time links point at them,
// timers and combo boxes before FormCreate uses them, and Toolbox_ before FormCreate reads the
// settings through it. A null comms is replaced by a serial one on a POSIX port. loading may be
// null and is kept as a plain pointer, so the caller still owns it.
TFMain::TFMain(TSiteData& data, int accessLevel, std::unique_ptr<TCommsControl> comms,
               std::function<TLoginResult()> login, TFLoading* loading)
    : Data_(data), Comms_(std::move(comms)), Login_(std::move(login)), Loading_(loading) {
  setObjectName("FMain");
  RegisterApplicationTexts();
  RegisterProgramVersion();  // the version label reads it
  UserLevel_ = accessLevel;
  if (!Comms_) Comms_ = std::make_unique<TSerialCommsControl>(std::make_unique<TPosixSerialPort>());
  // These callbacks capture this, so the destructor has to clear them. They are set before
  // FormShow opens the port, so that the first opening is already reported to OnCOMOpen.
  Comms_->OnCOMOpen = [this] { OnCOMOpen(); };
  Comms_->OnCOMClose = [this] { OnCOMClose(); };
  Comms_->OnFinished = [this](int operation, bool silent) { CommsFinished(operation, silent); };
  Comms_->OnClockRead = [this](const TSendDate& date, const std::string& timeText) {
    ControllerTimeRead(date, timeText);
  };
  Comms_->OnPortStatus = [this](const std::string& caption) { CommsPortStatus(caption); };
  Comms_->OnStatistics = [this](const std::string& hint) { CommsStatistics(hint); };

  auto* central = new QWidget(this);
  setCentralWidget(central);
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  Frame21 = new TFrame2(central);
  Frame21->setObjectName("Frame21");
  Frame21->Label5->setText("394-61 Quorvix Vanto Administrator");
  Frame21->Label6->setText("Card-reader access control: holders, controllers and transactions.");
  Frame21->Label7->show();
  column->addWidget(Frame21);

  auto* body = new QHBoxLayout;
  body->setSpacing(0);
  column->addLayout(body, 1);
  Bar = new TNavigationBar(central);
  Bar->setObjectName("Bar");
  Bar->setFixedWidth(111);
  body->addWidget(Bar);

  auto* right = new QVBoxLayout;
  right->setSpacing(0);
  body->addLayout(right, 1);
  auto* headerPanel = new QFrame(central);
  headerPanel->setObjectName("HeaderPanel");
  headerPanel->setFixedHeight(41);
  headerPanel->setAutoFillBackground(true);
  QPalette grey = headerPanel->palette();
  grey.setColor(QPalette::Window, QColor(128, 128, 128));
  grey.setColor(QPalette::WindowText, Qt::white);
  headerPanel->setPalette(grey);
  auto* headerRow = new QHBoxLayout(headerPanel);
  pHeader = new QLabel(headerPanel);
  pHeader->setObjectName("pHeader");
  QFont bold = pHeader->font();
  bold.setBold(true);
  bold.setPointSize(bold.pointSize() + 2);
  pHeader->setFont(bold);
  pHeader->setPalette(grey);
  sbUploadRequired = new QToolButton(headerPanel);
  sbUploadRequired->setObjectName("sbUploadRequired");
  sbUploadRequired->setText("&Upload Required");
  sbUploadRequired->hide();
  // The line statistics of the session, on hovering the picture.
  CommStats = new QLabel(headerPanel);
  CommStats->setObjectName("CommStats");
  CommStats->setPixmap(style()->standardIcon(QStyle::SP_DriveNetIcon).pixmap(24, 24));
  headerRow->addWidget(pHeader, 1);
  headerRow->addWidget(CommStats);
  headerRow->addWidget(sbUploadRequired);
  right->addWidget(headerPanel);

  // The first-time panel sits below the pages with a splitter between, so
  // the operator can give the pages more room while the panel is up.
  Splitter2 = new QSplitter(Qt::Vertical, central);
  Splitter2->setObjectName("Splitter2");
  Splitter2->setChildrenCollapsible(false);
  right->addWidget(Splitter2, 1);
  PageControl1 = new QStackedWidget(Splitter2);
  PageControl1->setObjectName("PageControl1");
  Splitter2->addWidget(PageControl1);
  BuildPages();
  // Connected after BuildPages on purpose: a stacked widget makes its first page current as it is
  // added and emits currentChanged, and NewPage would not yet have returned the pointer that
  // PageShown compares with.
  connect(PageControl1, &QStackedWidget::currentChanged, this,
          [this](int index) { PageShown(PageControl1->widget(index)); });

  FirstTimePanel = new TFirstTimeFrame(Splitter2);
  FirstTimePanel->setObjectName("FirstTimePanel");
  static_cast<QFrame*>(FirstTimePanel)->setFrameShape(QFrame::StyledPanel);
  {
    auto* v = new QVBoxLayout(FirstTimePanel);
    auto* title = new QLabel("<b>Setting up a new site</b>: work through these steps once.", FirstTimePanel);
    v->addWidget(title);
    struct TLink {
      const char* name;
      const char* caption;
      int folder, item;
      bool withItem;
      QWidget* page;
    };
    // folder and item are indexes into Folders(): item 1 of Administration is User Settings and
    // item 3 is Group\UDF Settings. page has to be the page which that folder or item shows. The
    // page pointers are copied here, so BuildPages must have run before.
    const TLink links[] = {
        {"Label89", "Administration|User Settings", fdAdministration, 1, true, tsUsers},
        {"Label90", "Administration|Group\\UDF Settings", fdAdministration, 3, true, tsGroups},
        {"lFirstTimeAddGroups", "Groups", fdGroups, 1, false, tsGroupLists},
        {"Label96", "Configuration", fdConfiguration, 1, true, tsControllers},
    };
    auto* row = new QHBoxLayout;
    for (const TLink& l : links) {
      auto* b = new QPushButton(l.caption, FirstTimePanel);
      b->setObjectName(l.name);
      b->setFlat(true);
      b->setCursor(Qt::PointingHandCursor);
      // Capturing l by value copies the whole entry, which is needed because links is a local
      // array and is gone by the time a button is clicked. The colour stays on the button and
      // marks the step as already clicked.
      connect(b, &QPushButton::clicked, this, [this, b, l] {
        b->setStyleSheet("color: #800080;");
        GoToPage(l.folder, l.item, l.withItem, l.page);
      });
      row->addWidget(b);
    }
    row->addStretch();
    auto* close = new QPushButton("Close", FirstTimePanel);
    close->setObjectName("FirstTimeCloseButton");
    connect(close, &QPushButton::clicked, this, [this] {
      // Hiding alone would last only until the next start or logout. FormShow reads this stored
      // value, with true as its default, to decide whether the panel opens.
      Toolbox_->WriteValue(kShowFirstTimePanel, TVariant::Boolean(false));
      FirstTimePanel->hide();
    });
    row->addWidget(close);
    v->addLayout(row);
    // The title and its steps read together at the top of the panel.
    v->addStretch(1);
  }
  FirstTimePanel->hide();
  Splitter2->addWidget(FirstTimePanel);
  // With stretch factors 1 and 0 the pages take the extra height when the window grows, and the
  // panel keeps its own.
  Splitter2->setStretchFactor(0, 1);
  Splitter2->setStretchFactor(1, 0);

  pCOMStatus = new QLabel(this);
  pCOMStatus->setObjectName("pCOMStatus");
  pCOMStatus->setAutoFillBackground(true);
  pCOMStatus->setAlignment(Qt::AlignCenter);
  pCOMStatus->setMinimumWidth(100);
  statusBar()->setObjectName("StatusBar1");
  statusBar()->addPermanentWidget(pCOMStatus);

  BuildBar();
  ReserveBarMnemonics();

  pumView = new QMenu(this);
  pumView->setObjectName("pumView");
  connect(pumView, &QMenu::aboutToShow, this, &TFMain::PopulateViewMenu);
  for (TReportView* v : {HolderView, TXNView}) AttachViewMenu(v);

  timEvents = new QTimer(this);
  timEvents->setObjectName("timEvents");
  timEvents->setInterval(250);
  connect(timEvents, &QTimer::timeout, this, &TFMain::EventTimerTick);
  timStartupTimer = new QTimer(this);
  timStartupTimer->setObjectName("timStartupTimer");
  timStartupTimer->setInterval(250);
  // The timer repeats by nature; stopping it in its first tick makes it fire once per start. Both
  // the constructor and Logout start it, so the window is maximised about 250 ms after either.
  connect(timStartupTimer, &QTimer::timeout, this, [this] {
    timStartupTimer->stop();
    showMaximized();
  });

  // Connections are made here, once: the creation steps run again after
  // every logout and must not connect anything a second time.
  connect(Frame21, &TFrame2::Label7Click, this, [this] {
    TFLoading about(this);
    about.setModal(true);
    about.exec();
  });
  // Sending to the controllers is the Configuration folder's: these buttons
  // ask for the level of its "Update Everything", which sends the same.
  connect(sbUploadRequired, &QToolButton::clicked, this, [this] {
    if (!CheckAccess(Folders()[fdConfiguration].items[7].needs, true)) return;
    RunCommsOp(opUploadAll, true);
    UpdateUploadIndicators();
  });
  connect(sbSendHolders, &QToolButton::clicked, this, [this] {
    if (!CheckAccess(Folders()[fdConfiguration].items[7].needs, true)) return;
    RunCommsOp(opUploadHolders, true);
    UpdateUploadIndicators();
  });
  connect(sbSendHolidays, &QToolButton::clicked, this, [this] {
    RunCommsOp(opUploadHolidays, true);
    UpdateUploadIndicators();
  });
  connect(sbSendAccessParameters, &QToolButton::clicked, this, &TFMain::SendAccessParameters);
  // Hints: the long part of whatever control the pointer is over.
  qApp->installEventFilter(this);
  // activated is emitted when the operator picks an entry, not when code sets the index.
  // FillComPortList and LoadSettings can therefore select entries without reopening the port or
  // storing the language again.
  connect(cbComPort, &QComboBox::activated, this, [this](int) { ComPortChanged(); });
  connect(cbLanguage, &QComboBox::activated, this, &TFMain::LanguageChanged);

  Toolbox_ = std::make_unique<TZRKToolbox>();
  new TLanguageController(this, {"*.About", "*.ActiveView", "*.EditMask", "*.FieldName",
                                 "*.Font.Name", "*.Name", "*.RootFolder", "*.StartInFolder",
                                 "cbComPort.*"});
  resize(1000, 700);
  FormCreate();
  timStartupTimer->start();
}

// Comms_ is a member and is destroyed after this body has run. Were it to report a closing port at
// that point, the callback would reach a window that is already partly gone, so the callbacks are
// cleared first. The event filter and the timers are stopped for the same reason.
TFMain::~TFMain() {
  qApp->removeEventFilter(this);
  timEvents->stop();
  timStartupTimer->stop();
  if (Comms_) {
    Comms_->OnCOMOpen = nullptr;
    Comms_->OnCOMClose = nullptr;
    Comms_->OnFinished = nullptr;
    Comms_->OnClockRead = nullptr;
    Comms_->OnPortStatus = nullptr;
    Comms_->OnStatistics = nullptr;
  }
}

// Makes an empty page with a grey caption, names the caption after the page (tsHolders gives
// tsHoldersPlaceholder) and adds the page to the stack. The layout must stay a QVBoxLayout,
// because BuildPages casts page->layout() to that type without checking it.
QWidget* TFMain::NewPage(const char* name, const QString& caption) {
  auto* page = new QWidget(PageControl1);
  page->setObjectName(name);
  auto* v = new QVBoxLayout(page);
  auto* label = new QLabel(caption, page);
  label->setObjectName(QString(name) + "Placeholder");
  label->setAlignment(Qt::AlignCenter);
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, Qt::gray);
  label->setPalette(p);
  v->addWidget(label, 1);
  PageControl1->addWidget(page);
  return page;
}

void TFMain::BuildPages() {
  tsHolders = NewPage("tsHolders", "Card holders");
  tsDateTime = NewPage("tsDateTime", "Time and date of the controllers");
  tsUsers = NewPage("tsUsers", "Operator accounts");
  tsProgramSettings = NewPage("tsProgramSettings", "Program settings");
  tsMaintenance = NewPage("tsMaintenance", "Maintenance");
  tsTransactions = NewPage("tsTransactions", "Transactions");
  tsGroups = NewPage("tsGroups", "Group and user-defined field settings");
  tsGroupLists = NewPage("tsGroupLists", "Group lists");
  tsConfigPrint = NewPage("tsConfigPrint", "Configuration report");
  tsControllers = NewPage("tsControllers", "Controllers");
  tsAccessParameters = NewPage("tsAccessParameters", "Access parameters");
  tsHolidays = NewPage("tsHolidays", "Holidays");

  // Puts a report view at the top of the page with stretch 4 against the caption's 1, so it gets
  // most of the height. The first layout in the list becomes the active one, so layouts must hold
  // at least one entry: front() on an empty vector is undefined.
  auto addView = [](QWidget* page, const char* name, TReportRows* rows,
                    std::vector<TReportLayout> layouts) {
    auto* view = new TReportView(page);
    view->setObjectName(name);
    view->SetRows(rows);
    for (auto& l : layouts) view->AddView(l);
    view->SetActiveView(layouts.front().name);
    static_cast<QVBoxLayout*>(page->layout())->insertWidget(0, view, 4);
    return view;
  };
  auto cols = [](std::initializer_list<const char*> fields) {
    std::vector<TReportColumn> c;
    for (const char* f : fields) c.push_back({f, "", 160, true});
    return c;
  };
  HolderView = addView(tsHolders, "HolderView", &HolderRows,
                       {{"Normal", cols({"FullName", "CardNumber", "Group1"}), "", "FullName"},
                        {"Group1", cols({"FullName", "CardNumber", "Group1"}), "Group1", "FullName"}});
  // ItemClick selects these layouts by name, so a renamed layout must be renamed there too: items
  // 1, 2 and 3 of Transactions ask for GroupOwner, GroupDate and Ungrouped. The Reports folder
  // asks for the first two as well.
  TXNView = addView(tsTransactions, "TXNView", &TxnRows,
                    {{"Ungrouped", cols({"Datestamp", "Owner", "Description"}), "", "Datestamp"},
                     {"GroupOwner", cols({"Datestamp", "Owner", "Description"}), "Owner", "Datestamp"},
                     {"GroupDate", cols({"Datestamp", "Owner", "Description"}), "Datestamp", ""}});
  ConfigView = addView(tsConfigPrint, "ConfigView", &ConfigRows,
                       {{"Normal", cols({"Property", "Value"}), "Group", ""}});

  sbSendHolders = NewSendButton("sbSendHolders", "&Send", tsHolders);
  tsHolders->layout()->addWidget(sbSendHolders);
  sbSendAccessParameters = NewSendButton("sbSendAccessParameters", "&Send", tsAccessParameters);
  tsAccessParameters->layout()->addWidget(sbSendAccessParameters);
  sbSendHolidays = NewSendButton("sbSendHolidays", "&Send", tsHolidays);
  tsHolidays->layout()->addWidget(sbSendHolidays);
  sbSendDateTime = NewSendButton("sbSendDateTime", "&Send", tsDateTime);
  tsDateTime->layout()->addWidget(sbSendDateTime);

  auto* settings = new QFormLayout;
  edCompanyName = new QLabel(tsProgramSettings);
  edCompanyName->setObjectName("edCompanyName");
  cbComPort = new QComboBox(tsProgramSettings);
  cbComPort->setObjectName("cbComPort");
  settings->addRow("Company name:", edCompanyName);
  settings->addRow("Serial port:", cbComPort);
  cbLanguage = new QComboBox(tsProgramSettings);
  cbLanguage->setObjectName("cbLanguage");
  settings->addRow("Language:", cbLanguage);
  // Index 0 places the form above the caption that NewPage has already put into the layout.
  static_cast<QVBoxLayout*>(tsProgramSettings->layout())->insertLayout(0, settings);
}

// Adding the folders in table order is what makes the bar's folder numbers equal the indexes into
// Folders(). FolderChangeCheck answers whether a folder may open, AfterFolderChange then fills the
// page area, and ItemClick handles the entries inside the folder.
void TFMain::BuildBar() {
  for (const auto& f : Folders()) {
    int folder = Bar->AddFolder(f.caption);
    for (const auto& i : f.items) Bar->AddItem(folder, i.caption);
  }
  Bar->SetFolderChangeCheck([this](int o, int n) { return FolderChangeCheck(o, n); });
  connect(Bar, &TNavigationBar::folderChanged, this, [this](int, int n) { AfterFolderChange(n); });
  connect(Bar, &TNavigationBar::itemClicked, this, &TFMain::ItemClick);
}

// Startup steps can report their progress without asking first whether there is a loading window.
void TFMain::LoadingAction(const QString& text) {
  if (Loading_) Loading_->SetAction(text);
}

// Runs in the constructor and again after each accepted login that follows a logout, so its steps
// must bear repeating: the language list is cleared before it is filled, FProcessing is made once,
// and the enabled folders are worked out afresh from UserLevel_. It does not open the port but
// sets PortPending_, so FormShow has to follow.
void TFMain::FormCreate() {
  ++CreateCount_;
  StartupLog("In TFMain.FormCreate");
  StartupLog("Creating/initialising ZRK Toolbox");
  LoadingAction("Initialising registry...");
  Toolbox_->SetApplicationName(kAppName);
  StartupLog("ZRK Toolbox initialised");
  Toolbox_->Registry().CloseKey();
  Toolbox_->SetApplicationName(kDataAppName);
  StartupLog("ZRK Registry initialised");
  TVersionLabelAdapter version(*Frame21->Label7);
  TZRKToolbox::ShowVersion(ExecutablePath(), version);
  if (!FProcessing) FProcessing = new TFProcessing(this);
  LoadingAction("Selecting language...");
  LangManager().ScanForLangFiles(AppPath());
  cbLanguage->clear();
  // The position in this list is the number stored under kLanguage and passed to SetLanguageIndex.
  // The entries must therefore keep the order of LanguageNames; sorting the box would select the
  // wrong language.
  for (const std::string& name : LangManager().LanguageNames()) cbLanguage->addItem(QString::fromStdString(name));
  cbLanguage->setCurrentIndex(0);
  StartupLog("Language manager initialised");
  LoadSettings();
  StartupLog("Registry loaded");
  LoadingAction("Setting holders view...");
  HolderView->Rebuild();
  StartupLog("Holder View refreshed");
  LoadingAction("Setting transaction view...");
  TXNView->Rebuild();
  StartupLog("Transaction range updated");
  // Shown maximised from the first showing on, not only after a logout.
  setWindowState(windowState() | Qt::WindowMaximized);
  StartupLog("Transactions shown");
  EventCountdown_ = 1000;
  timEvents->start();
  // FolderChangeCheck tests the same levels again when a folder is opened, so a changed level must
  // be changed in both places. With user level 1, Card Holders, Transactions and Reports are
  // enabled, while Configuration, Groups and Administration are not. Logout stays open to
  // everyone.
  Bar->SetFolderEnabled(fdCardHolders, CheckAccess(0, false));
  Bar->SetFolderEnabled(fdTransactions, CheckAccess(0, false));
  Bar->SetFolderEnabled(fdConfiguration, CheckAccess(2, false));
  Bar->SetFolderEnabled(fdReports, CheckAccess(1, false));
  Bar->SetFolderEnabled(fdGroups, CheckAccess(2, false));
  Bar->SetFolderEnabled(fdAdministration, CheckAccess(2, false));
  Bar->SetFolderEnabled(fdLogout, true);
  PortPending_ = true;
}

void TFMain::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Qt sends a show event at each showing, for instance after the window was hidden. The flag lets
  // the first one run FormShow and keeps later ones from throwing the operator back to the start
  // page. Logout calls FormShow itself.
  if (ShowPending_) {
    ShowPending_ = false;
    FormShow();
  }
}

// Completes what FormCreate prepared and must come after it: the port list has to be filled before
// the selected entry can be opened. It ends by hiding the loading window and working out the
// upload indicators.
void TFMain::FormShow() {
  LoadingAction("Setting COM port...");
  StartupLog("Showing Main Form");
  if (PortPending_) {
    try {
      Comms_->SetPortNumber(ComPortNumberOf(cbComPort->currentText().toStdString()));
      Comms_->OpenPort();
    } catch (const std::exception&) {
      // No entry selected or a port that will not open: shown as closed.
      OnCOMClose();
    }
    PortPending_ = false;
  }
  StartupLog("COM Port handled");
  // The default of true opens the panel on a site that has stored nothing yet, and it comes back
  // until its Close button stores false. Level 2 is asked for because the panel's links lead to
  // Administration, Groups and Configuration, which open at that level.
  if (Toolbox_->ReadValue(kShowFirstTimePanel, TVariant::Boolean(true)).AsBoolean() &&
      CheckAccess(2, false)) {
    RegisterFileTypes();
    LoadingAction("Setting active view...");
    FirstTimePanel->show();
    // A panel shown into a splitter that is already laid out would get no
    // height: give it its own and the pages the rest.
    const QList<int> sizes = Splitter2->sizes();
    const int total = sizes.value(0) + sizes.value(1);
    // The panel's height is set only when the pages keep more than the panel gets, that is above 2
    // * 149 = 298. A total of 600 gives the pages 451 and the panel 149; a total of 250 leaves the
    // sizes as the splitter chose them.
    if (total > 2 * kFirstTimePanelHeight) Splitter2->setSizes({total - kFirstTimePanelHeight, kFirstTimePanelHeight});
    Bar->SetActiveFolder(fdAdministration);
    Bar->HighlightItem(2);
    SetHeader(fdAdministration, 2, true);
    PageControl1->setCurrentWidget(tsProgramSettings);
  } else {
    FirstTimePanel->hide();
    Bar->SetActiveFolder(fdTransactions);
    Bar->HighlightItem(3);
    PageControl1->setCurrentWidget(tsTransactions);
  }
  StartupLog("Active Page selected");
  if (Loading_) Loading_->hide();
  UpdateUploadIndicators();
  StartupLog("Main Form Shown");
}

// Each read brings its own default, so an empty registry yields the name "Company Name", port 1,
// no automatic download, a download rate of 240 and the first language. The language box must be
// filled before this runs, since the stored index is checked against its count.
void TFMain::LoadSettings() {
  CompanyName_ = QString::fromStdString(
      Toolbox_->ReadValue(kCompanyName, TVariant::String("Company Name")).AsString());
  edCompanyName->setText(CompanyName_);
  FillComPortList(Toolbox_->ReadValue(kCOMPort, TVariant::Byte(1)).AsInteger());
  // A stored port that is not in the list leaves the box without a selection. Port 0 is then
  // stored in its place, until a port that opens is written by OnCOMOpen.
  if (cbComPort->currentIndex() < 0) Toolbox_->WriteValue(kCOMPort, TVariant::Integer(0));
  AutoTxnDownload_ = Toolbox_->ReadValue(kAutoTxnDownload, TVariant::Boolean(false)).AsBoolean();
  TxnDownloadRate_ = Toolbox_->ReadValue(kTxnDownloadRate, TVariant::Byte(240)).AsInteger();
  Download_.Restart(TxnDownloadRate_);
  LoadTxnRefreshSettings();
  int language = Toolbox_->ReadValue(kLanguage, TVariant::Byte(0)).AsInteger();
  // The stored index can lie past the end when there are now fewer languages than when it was
  // saved. With two entries, 1 is kept and 2 becomes 0.
  if (language < 0 || language >= cbLanguage->count()) language = 0;
  cbLanguage->setCurrentIndex(language);
  LangManager().SetLanguageIndex(language);
  setWindowTitle(Lang("sQVXAdministrator"));
}

// Stores the choice before switching, so the next LoadSettings finds it. The window title is set
// again because Lang gives the text of the language selected at that moment.
void TFMain::LanguageChanged(int index) {
  if (index < 0 || index >= LangManager().LanguageCount()) index = 0;
  Toolbox_->WriteValue(kLanguage, TVariant::Integer(index));
  LangManager().SetLanguageIndex(index);
  setWindowTitle(Lang("sQVXAdministrator"));
}

// EventTimerTick acts on this number: 0 ticks the page's clock, 1 reads the controller's time, and
// other values do nothing. Without a page the answer is 0, and that branch does nothing without a
// page either. A button group with nothing checked gives -1, which counts as manual.
int TFMain::TimeDateSource() const {
  return DateTimePage ? DateTimePage->rgTimeDateSource->checkedId() : 0;
}

// Keeps three places in step: the flag that EventTimerTick reads, the stored setting and the
// transactions page, if there is one. Switching on also restarts the wait with the current rate,
// so it does not go on from an earlier count.
void TFMain::SetAutoTxnDownload(bool on) {
  AutoTxnDownload_ = on;
  Toolbox_->WriteValue(kAutoTxnDownload, TVariant::Boolean(on));
  if (TransactionsPage) TransactionsPage->SetAutoTxnDownload(on);
  if (on) Download_.Restart(TxnDownloadRate_);
}

// Does nothing until the transactions page exists. AutoTxnDownload_ must be loaded before, as in
// LoadSettings. AutoTxnRefreshClick is called directly because setChecked does not emit clicked.
void TFMain::LoadTxnRefreshSettings() {
  if (!TransactionsPage) return;
  TransactionsPage->cbAutoTxnRefresh->setChecked(
      Toolbox_->ReadValue(kAutoTxnRefresh, TVariant::Boolean(false)).AsBoolean());
  TransactionsPage->SetAutoTxnDownload(AutoTxnDownload_);
  TransactionsPage->AutoTxnRefreshClick();
}

QString TFMain::CompanyName() const { return CompanyName_; }

// A higher number means more rights: a need of 1 refuses a user of level 0 and admits levels 1 and
// 2. showMessage is false where the answer just decides what to enable or show, and true where the
// operator has asked for something and should learn why nothing happens.
bool TFMain::CheckAccess(int neededLevel, bool showMessage) {
  if (neededLevel <= UserLevel_) return true;
  if (showMessage) ShowLangMessage("sAccessNotAllowedToFeature", TMsgDlgType::mtWarning);
  return false;
}

// Looks at the settings of groups 1 to 5 and stops at the first one switched on. A setting that
// was never stored counts as off, so a new site has no group in use.
bool TFMain::AnyGroupInUse() {
  for (int n = 1; n <= 5; ++n)
    if (Toolbox_->ReadValue(UseGroupName(n), TVariant::Boolean(false)).AsBoolean()) return true;
  return false;
}

// Returns true to let the bar open the folder. False keeps the present one, and a folder number
// not listed here is refused as well. The old folder plays no part in the decision.
bool TFMain::FolderChangeCheck(int, int newFolder) {
  switch (newFolder) {
    case fdConfiguration:
    case fdAdministration:
      return CheckAccess(2, true);
    case fdCardHolders:
    case fdTransactions:
      return CheckAccess(0, true);
    case fdReports:
      return CheckAccess(1, true);
    case fdGroups:
      if (!CheckAccess(2, true)) return false;
      if (AnyGroupInUse()) return true;
      // With no group in use the folder stays shut whatever the answer; Yes leads to Group\UDF
      // Settings, where groups are switched on. GoToPage changes the active folder from within
      // this check, so false has to follow, or the bar would go on to open Groups on top of it.
      if (ShowLangMessage("sGroupsNotDefinedDefineNow", TMsgDlgType::mtConfirmation, mbYes | mbNo) ==
          mrYes)
        GoToPage(fdAdministration, 3, true, tsGroups);
      return false;
    case fdLogout:
      // The bar never shows the logout folder as active; logging out runs
      // once the click has been handled.
      QTimer::singleShot(0, this, &TFMain::Logout);
      return false;
    default:
      return false;
  }
}

// Gives "  Configuration - Controllers" for folder Configuration, item 1 and withItem true, and
// just "  Configuration" when withItem is false or the item is -1. The captions are taken from the
// bar, so an item renamed at run time would show its present name.
void TFMain::SetHeader(int folder, int item, bool withItem) {
  QString text = "  " + Bar->FolderCaption(folder);
  if (withItem && item >= 0) text += " - " + Bar->ItemCaption(folder, item);
  pHeader->setText(text);
}

// Gives each folder its starting page and, where that page belongs to an item, highlights it and
// names it in the header. Reports has no page of its own: the header changes and the page before
// it stays. ShowPage is used where the contents must be read again even if the page is already in
// front.
void TFMain::AfterFolderChange(int folder) {
  SetHeader(folder, -1, false);
  switch (folder) {
    case fdConfiguration:
      PageControl1->setCurrentWidget(tsControllers);
      Bar->HighlightItem(1);
      SetHeader(folder, 1, true);
      break;
    case fdCardHolders:
      // Showing the page reads the holders afresh (an upload may have
      // cleared their pending marks) and the indicators with them.
      ShowPage(tsHolders);
      if (HoldersPage) HoldersPage->ApplyGrouping();
      break;
    case fdGroups:
      PageControl1->setCurrentWidget(tsGroupLists);
      break;
    case fdTransactions:
      ShowPage(tsTransactions);
      break;
    case fdAdministration:
      PageControl1->setCurrentWidget(tsProgramSettings);
      Bar->HighlightItem(2);
      SetHeader(folder, 2, true);
      break;
    default:
      break;
  }
}

void TFMain::GoToPage(int folder, int item, bool itemInHeader, QWidget* page) {
  Bar->SetActiveFolder(folder);
  // FolderChangeCheck may have refused the folder, in which case header and page must stay as they
  // are. After a change, AfterFolderChange has already chosen the folder's starting page, so the
  // item, header and page wanted here have to be set last to replace it.
  if (Bar->ActiveFolder() != folder) return;
  if (item >= 0) Bar->HighlightItem(item);
  SetHeader(folder, item, itemInHeader);
  PageControl1->setCurrentWidget(page);
}

void TFMain::ItemClick(int folder, int item) {
  ++ItemActions_;
  LoadingPage_ = true;
  const auto& defs = Folders();
  if (folder < 0 || folder >= int(defs.size()) || item < 0 || item >= int(defs[folder].items.size()))
    return;
  const TItemDef& def = defs[folder].items[size_t(item)];
  // Items 0 to 4, Add to Delete, work on the holder list. The list is brought to the front before
  // the level is checked, so it shows even when the action itself is refused.
  if (folder == fdCardHolders && item <= 4) PageControl1->setCurrentWidget(tsHolders);
  if (def.needs != kNone && !CheckAccess(def.needs, true)) return;
  // Setting the current widget runs PageShown only if the page really changes. Entries whose page
  // must be refreshed on each click use ShowPage instead, or call the page's own method after
  // this.
  auto page = [&](QWidget* w) {
    PageControl1->setCurrentWidget(w);
    SetHeader(folder, item, def.header);
  };
  switch (folder) {
    case fdConfiguration:
      switch (item) {
        case 0: RunCommsOp(opDownloadControllers, true); break;
        case 1: page(tsControllers); break;
        case 2:
          page(tsDateTime);
          if (DateTimePage) {
            DateTimePage->SourceChanged();
            if (QAbstractButton* chosen = DateTimePage->rgTimeDateSource->checkedButton()) chosen->setFocus();
          }
          break;
        case 3:
          page(tsAccessParameters);
          if (AccessParametersPage) AccessParametersPage->ShowPage();
          break;
        case 4:
          page(tsHolidays);
          UpdateUploadIndicators();
          if (HolidaysPage) HolidaysPage->LoadHolidayCalendar();
          break;
        case 5: PrintConfiguration(); break;
        case 6:
          RunCommsOp(opUploadControllers, true);
          // The upload cleared the pending flags in the table's rows.
          if (ControllersPage && ControllersPage->Controllers()->Active()) ControllersPage->Controllers()->Refresh();
          UpdateUploadIndicators();
          break;
        case 7: RunCommsOp(opUploadAll, true); UpdateUploadIndicators(); break;
      }
      break;
    case fdCardHolders:
      switch (item) {
        case 0: if (HoldersPage) HoldersPage->AddHolder(); break;
        case 1: if (HoldersPage) HoldersPage->EditHolder(); break;
        case 2: if (HoldersPage) HoldersPage->SetCloneMaster(); break;
        case 3: if (HoldersPage) HoldersPage->CloneHolders(); break;
        case 4: if (HoldersPage) HoldersPage->DeleteHolder(); break;
        case 5: PopupGroupingMenu(); break;
        case 6: PrintView(*HolderView); break;
        case 7: ExportHolders(); break;
      }
      // The actions from Add to Delete can leave holders waiting to be sent, so the send buttons
      // are worked out again. Grouping, printing and exporting change no holder and skip this.
      if (item <= 4 && HoldersPage) UpdateUploadIndicators();
      break;
    case fdGroups:
      if (GroupListsPage) {
        page(tsGroupLists);
        if (item == 0) GroupListsPage->AddItem();
        if (item == 1) GroupListsPage->EditGroupItem();
        if (item == 2) GroupListsPage->DeleteItem();
      }
      break;
    case fdTransactions:
      switch (item) {
        case 0:
          // An interactive run comes back after the transfer window has closed, so the list is
          // read with the new transactions in it. With the port closed the operator gets a message
          // and the list is simply read again.
          RunCommsOp(opDownloadTransactions, true);
          tsTransactionsShow();
          break;
        case 1:
        case 2:
        case 3:
          TXNView->SetActiveView(item == 1 ? "GroupOwner" : item == 2 ? "GroupDate" : "Ungrouped");
          SetHeader(folder, item, def.header);
          ShowPage(tsTransactions);
          break;
        case 4: {
          // The item's tag holds the filter state, and the caption follows it. A click at tag 0
          // turns filtering on, sets the tag to 1 and shows "Filtering"; the next click finds 1
          // and goes back to 0 and "Not Filtered".
          bool filtering = Bar->ItemTag(folder, item) == 0;
          Bar->SetItemTag(folder, item, filtering ? 1 : 0);
          Bar->SetItemCaption(folder, item, filtering ? "Filtering" : "Not Filtered");
          if (TransactionsPage) {
            TransactionsPage->SetFiltering(filtering);
            page(tsTransactions);
          }
          break;
        }
        case 5: PrintView(*TXNView); break;
        case 6: ExportTransactions(); break;
      }
      break;
    case fdReports:
      // The report entries print and export nothing themselves. They open the folder that can, and
      // highlight the item to click. The active folder is compared afterwards because
      // FolderChangeCheck may refuse: a level 1 user may click Configuration here but is turned
      // away from the folder, which needs level 2.
      switch (item) {
        case 0: Bar->SetActiveFolder(fdConfiguration); if (Bar->ActiveFolder() == fdConfiguration) Bar->HighlightItem(5); break;
        case 1: Bar->SetActiveFolder(fdCardHolders); if (Bar->ActiveFolder() == fdCardHolders) Bar->HighlightItem(6); break;
        case 2:
        case 3:
          Bar->SetActiveFolder(fdTransactions);
          if (Bar->ActiveFolder() != fdTransactions) break;
          TXNView->SetActiveView(item == 2 ? "GroupDate" : "GroupOwner");
          TXNView->FullExpand();
          Bar->HighlightItem(5);
          break;
        case 4: Bar->SetActiveFolder(fdCardHolders); if (Bar->ActiveFolder() == fdCardHolders) Bar->HighlightItem(7); break;
        case 5: Bar->SetActiveFolder(fdTransactions); if (Bar->ActiveFolder() == fdTransactions) Bar->HighlightItem(6); break;
      }
      break;
    case fdAdministration:
      switch (item) {
        case 0: {
          SetHeader(folder, item, true);
          QPrintDialog dialog(&Printer(), this);
          dialog.setWindowTitle("Printer Setup");
          dialog.exec();
          break;
        }
        case 1:
          SetHeader(folder, item, def.header);
          ShowPage(tsUsers);
          break;
        case 2: page(tsProgramSettings); break;
        case 3:
          SetHeader(folder, item, def.header);
          ShowPage(tsGroups);
          break;
        case 4:
          page(tsMaintenance);
          if (MaintenancePage) MaintenancePage->ShowPage();
          break;
      }
      break;
    default:
      break;
  }
}

// ---- Communications --------------------------------------------------------

void TFMain::RunCommsOp(int operation, bool interactive) {
  // An operator who asked for the transfer is told that the line is closed. A timed run gives up
  // without a word, since EventTimerTick would otherwise raise the same message again and again.
  if (!Comms_->PortOpen()) {
    if (interactive) ShowLangMessage("sCommsUnavailable", TMsgDlgType::mtError);
    return;
  }
  // The operator goes first: a timed operation still under way, such as a read of the controller's
  // clock, is cancelled to make room. Timed runs need no such step, because EventTimerTick starts
  // them only when nothing is busy.
  if (interactive && Comms_->Busy()) Comms_->sbCancelClick();
  Comms_->Operation = operation;
  if (interactive) {
    Comms_->ShowModal();
    PagesAfterComms();
  } else {
    // A timed run takes the same steps as the transfer window would, being activated and having OK
    // pressed, but without showing it. Its end is reported through CommsFinished, and
    // PagesAfterComms is left out so that the pages do not change under the operator.
    Comms_->FormActivate();
    Comms_->sbOKClick();
  }
}

void TFMain::CommsFinished(int operation, bool silent) {
  // The operator's own download is followed by its item; an automatic one
  // changes the list under the operator's eyes only when asked to.
  if (silent && operation == opDownloadTransactions && PageControl1->currentWidget() == tsTransactions &&
      TransactionsPage && TransactionsPage->cbAutoTxnRefresh->isChecked())
    tsTransactionsShow();
}

void TFMain::CommsPortStatus(const std::string& caption) {
  if (caption.empty()) return;
  pCOMStatus->setText(QString::fromStdString(caption));
  PaintPortStatus();
}

void TFMain::CommsStatistics(const std::string& hint) {
  // The short part on hovering, the long part in the status bar; the port
  // panel at the foot shows the same figures.
  const QString text = QString::fromStdString(hint);
  const qsizetype bar = text.indexOf('|');
  // A hint "Sent 5|Sent 5 blocks" gives the tool tip "Sent 5" and the status tip "Sent 5 blocks".
  // Without a bar the whole text becomes the tool tip and the status tip stays empty, in which
  // case LongHint falls back to the tool tip.
  QString shortHint = bar < 0 ? text : text.left(bar);
  shortHint.replace("\r\n", "\n");
  const QString longHint = bar < 0 ? QString() : text.mid(bar + 1);
  for (QWidget* w : {static_cast<QWidget*>(CommStats), static_cast<QWidget*>(pCOMStatus)}) {
    w->setToolTip(shortHint);
    w->setStatusTip(longHint);
  }
}

void TFMain::ControllerTimeRead(const TSendDate& date, const std::string& timeText) {
  if (DateTimePage) DateTimePage->ControllerTimeRead(date.Year, date.Month, date.Day, timeText);
}

// Makes sure PageShown runs exactly once. The stacked widget emits currentChanged only for a real
// change, so a page that is already in front has to be refreshed by a direct call.
void TFMain::ShowPage(QWidget* page) {
  if (PageControl1->currentWidget() != page) {
    PageControl1->setCurrentWidget(page);  // the change runs the show handling
  } else {
    PageShown(page);
  }
}

// Reached through currentChanged or from ShowPage. Holidays, access parameters and maintenance are
// not refreshed here but by their entries in ItemClick, so a new way to reach those pages must
// refresh them itself.
void TFMain::PageShown(QWidget* page) {
  if (page == tsHolders) {
    tsHoldersShow();
  } else if (page == tsTransactions) {
    tsTransactionsShow();
  } else if (page == tsUsers) {
    if (UsersPage) UsersPage->UpdateTotal();
    LoadingPage_ = false;
  } else if (page == tsGroups) {
    // However the page is reached (its item, a link, the Groups folder's
    // refusal): the controls show what is stored.
    if (GroupSettingsPage) GroupSettingsPage->ShowPage();
  }
}

void TFMain::tsHoldersShow() {
  if (!HoldersPage) {
    HolderView->Rebuild();
    return;
  }
  // Done before the holders are read, so the send buttons are up to date even when that read
  // fails.
  UpdateUploadIndicators();
  try {
    HoldersPage->ShowPage();
  } catch (const std::exception& e) {
    // A table that cannot be read now leaves the page as it was.
    DebugLog(std::string("Holders not read: ") + e.what());
  }
  LoadingPage_ = false;
}

// A table that cannot be read counts as no active controller and gives 0. The leading :: picks the
// free function instead of looking for a member of the window.
uint16_t TFMain::GetActiveControllerMask() {
  try {
    return static_cast<uint16_t>(::ActiveControllerMask(Data_.ReadControllerActivity()));
  } catch (const ESiteDataError&) {
    return 0;
  }
}

void TFMain::UpdateUploadIndicators() {
  // Override cursors form a stack, so each one set needs its own restore. A return added between
  // here and the end would leave the wait cursor standing.
  QGuiApplication::setOverrideCursor(Qt::WaitCursor);
  // Runs one of the tests and takes a table that cannot be read as nothing due, so a single bad
  // table does not keep the other indicators from being set.
  auto due = [](auto test) {
    try {
      return test();
    } catch (const ESiteDataError&) {
      return false;
    }
  };
  sbSendHolders->setEnabled(due([&] { return Data_.HoldersUpdateDue(); }));
  sbSendAccessParameters->setEnabled(due([&] { return Data_.AccessParametersUpdateDue(); }));
  sbSendHolidays->setEnabled(due([&] { return Data_.HolidaysUpdateDue(); }));
  bool any = sbSendHolders->isEnabled() || sbSendAccessParameters->isEnabled() ||
             sbSendHolidays->isEnabled();
  // A due configuration has no send button among these three and can only bring up Upload
  // Required. It is therefore looked up only when none of the three has already done so.
  if (!any) any = due([&] { return Data_.ConfigUpdateDue(); });
  sbUploadRequired->setVisible(any);
  QGuiApplication::restoreOverrideCursor();
}

// Selects the entry that belongs to portNumber. When the port is not in the list, entry is
// negative: the box shows no selection and Comms_ keeps the number it had.
void TFMain::FillComPortList(int portNumber) {
  cbComPort->clear();
  RefreshComPortMap();
  std::vector<std::string> ports = GetComPortList(false, true);
  for (const auto& p : ports) cbComPort->addItem(QString::fromStdString(p));
  int entry = ComPortEntryFor(ports, portNumber);
  if (entry >= 0) Comms_->SetPortNumber(portNumber);
  cbComPort->setCurrentIndex(entry);
}

// Changes the port with a way back. If going from port 1 to port 3 fails, number 1 is set again,
// reopened if it was open before, and the list is rebuilt so that the box shows port 1. The
// setting is written in OnCOMOpen, so a port that did not open is not stored.
void TFMain::ComPortChanged() {
  const bool wasOpen = Comms_->PortOpen();
  const int oldNumber = Comms_->PortNumber();
  Comms_->ClosePort();
  try {
    Comms_->SetPortNumber(ComPortNumberOf(cbComPort->currentText().toStdString()));
    Comms_->OpenPort();
  } catch (const std::exception&) {
    Comms_->ClosePort();
    Comms_->SetPortNumber(oldNumber);
    if (wasOpen) {
      try {
        Comms_->OpenPort();
      } catch (const std::exception&) {
        // The old port went away meanwhile: it stays closed.
      }
    }
    FillComPortList(oldNumber);
  }
}

void TFMain::OnCOMOpen() {
  Toolbox_->WriteValue(kCOMPort, TVariant::Integer(Comms_->PortNumber()));
  pCOMStatus->setText(QString::fromStdString(PortStatusCaption(Comms_->PortNumber(), true)));
  PaintPortStatus();
  pCOMStatus->show();
}

void TFMain::OnCOMClose() {
  pCOMStatus->setText(QString::fromStdString(PortStatusCaption(Comms_->PortNumber(), false)));
  PaintPortStatus();
  pCOMStatus->show();
}

void TFMain::PaintPortStatus() {
  QPalette p = pCOMStatus->palette();
  if (Comms_->Busy()) {
    // The label's own colour serves as the blink state: each call while busy swaps green on white
    // and white on green, and EventTimerTick calls every 250 ms. The idle green, 0x004F00, differs
    // from the 0x008000 tested here, so the first busy call paints the blinking green.
    bool green = p.color(QPalette::Window) == WinColour(0x008000);
    p.setColor(QPalette::Window, green ? Qt::white : WinColour(0x008000));
    p.setColor(QPalette::WindowText, green ? WinColour(0x008000) : Qt::white);
  } else {
    // The lowest byte is red, so 0x000080 is the dark red of a closed port and 0x004F00 the dark
    // green of an open one.
    p.setColor(QPalette::Window, Comms_->PortOpen() ? WinColour(0x004F00) : WinColour(0x000080));
    p.setColor(QPalette::WindowText, Qt::white);
  }
  pCOMStatus->setPalette(p);
}

// The status is painted at each tick so that it can blink, while the rest runs once a second: the
// countdown goes 1000, 750, 500, 250, 0, and the fourth tick passes the test below. The interval
// is read from the timer, so changing it keeps the second.
void TFMain::EventTimerTick() {
  PaintPortStatus();
  EventCountdown_ -= timEvents->interval();
  if (EventCountdown_ >= 1) return;
  EventCountdown_ = 1000;
  // An export or a print walks the rows while its progress window is up: a
  // download now would change them under it. The next tick tries again.
  if (FProcessing && FProcessing->isVisible() && FProcessing->Cancellable()) return;
  // A timed download may start only with the transfer window hidden, no operation running and the
  // port open. Tick is called even when this is false and is told so, leaving the timing to
  // Download_.
  const bool canStart = !Comms_->Visible() && !Comms_->Busy() && Comms_->PortOpen();
  if (Download_.Tick(AutoTxnDownload_, canStart, TxnDownloadRate_))
    RunCommsOp(opDownloadTransactions, false);
  switch (TimeDateSource()) {
    case 0:
      if (DateTimePage) DateTimePage->ClockTick(NowDateTime());
      break;
    case 1:
      // Busy and Visible are asked again instead of reusing canStart, because the download just
      // above may have started an operation. A closed port needs no test here, since RunCommsOp
      // then returns quietly.
      if (!Comms_->Busy() && !Comms_->Visible()) RunCommsOp(opReadControllerTime, false);
      break;
    default:  // Manual: the operator's own date and time stay
      break;
  }
}

// ---- Logout and closing ----------------------------------------------------

void TFMain::Logout() {
  if (ShowLangMessage("sConfirmLogout", TMsgDlgType::mtConfirmation, mbYes | mbNo) != mrYes) return;
  // The login runs its own event loop, in which timers still fire. With the port closed and the
  // timer stopped, no timed download or clock read starts while nobody is logged in.
  Comms_->ClosePort();
  timEvents->stop();
  // What the last user had open is not for whoever comes to the login.
  centralWidget()->hide();
  TLoginResult login = Login_ ? Login_() : TLoginResult{};
  if (!login.Accepted) {
    // Makes closeEvent accept without asking for confirmation. Without it the operator could
    // answer No and be left with a hidden, logged-out window.
    Terminating_ = true;
    close();
    QCoreApplication::quit();
    return;
  }
  UserLevel_ = login.AccessLevel;
  // OwnLoading_ owns the new loading window and Loading_ merely points at it. The assignment
  // destroys the one from an earlier logout, so Loading_ must be set anew before it is used again.
  OwnLoading_ = std::make_unique<TFLoading>();
  Loading_ = OwnLoading_.get();
  Loading_->show();
  // Lets the loading window be painted now, since the steps that follow keep the event loop from
  // running.
  QCoreApplication::processEvents();
  try {
    Data_.OpenDatabase();
  } catch (const ESiteDataError& e) {
    ShowLangMessage("sCannotOpenDatabase", TMsgDlgType::mtError, mbOK, {std::string(e.what())});
    Terminating_ = true;
    close();
    QCoreApplication::quit();
    return;
  }
  // Takes the same two steps as the first start, now with the new user's level. FormShow is called
  // directly because showEvent runs it for the first showing only. The pages stay hidden until
  // both are done.
  FormCreate();
  FormShow();
  centralWidget()->show();
  timStartupTimer->start();
}

// The closing is confirmed first, except when Logout has already decided it. Layouts are saved and
// the timer stopped only if the window really closes; after a No, the timed work goes on
// undisturbed.
void TFMain::closeEvent(QCloseEvent* event) {
  if (Terminating_ ||
      ShowLangMessage("sConfirmClosure", TMsgDlgType::mtConfirmation, mbYes | mbNo) == mrYes) {
    timEvents->stop();
    SaveViewLayouts();
    event->accept();
  } else {
    event->ignore();
  }
}

// ---- Printing and the view menu --------------------------------------------

int TFMain::CmToTwips(double centimetres) { return int(std::lround(centimetres * 1440 / 2.54)); }

// The view is recognised by its address, and whatever is neither the holder nor the transaction
// view is titled as the configuration report. A negative ConfigController_ leaves the controller
// out of the title; 3 adds " - Controller 3".
QString TFMain::ReportTitle(const TReportView& view) const {
  if (&view == HolderView) return "Holder Report";
  if (&view == TXNView) return "Transaction Report";
  if (ConfigController_ >= 0) return Lang("sCtrlConfigRep") + QString(" - Controller %1").arg(ConfigController_);
  return Lang("sCtrlConfigRep");
}

TReportPrintSettings TFMain::PrintSettings(const QString& title) const {
  TReportPrintSettings s;
  s.jobTitle = Lang("sQVXAdministrator");
  // The detour through whole twips rounds slightly: 1 cm is 566.93 twips, rounded to 567, which
  // comes back as 10.00125 mm.
  s.marginMm = CmToTwips(1) * 25.4 / 1440;  // 1 cm on each side
  s.fontFamily = "Tahoma";
  s.fontPointSize = 8;
  s.headerLines = 2;
  s.footerLines = 2;
  const QString company = CompanyName_;
  s.header = [title, company](int line, int, int, TReportPrintSettings::TLine& text) {
    if (line != 0) return;
    text.left = title;
    text.right = company;
    text.leftBold = text.rightBold = true;
  };
  // Taken once, before printing, so that each page of a report carries the same time.
  const QString printed = QDateTime::currentDateTime().toString("hh:mm.ss, dddd dd MMM yyyy");
  s.footer = [printed](int line, int page, int pages, TReportPrintSettings::TLine& text) {
    if (line == 0) {
      text.left = text.right = QString(69, '_');
    } else if (line == 1) {
      text.left = printed;
      text.right = QString("Page %1 of %2").arg(page).arg(pages);
    }
  };
  return s;
}

namespace {

// A free name beside `path` for the PDF being written, taken by nothing yet.
QString TemporaryBeside(const QString& path) {
  std::string name = path.toStdString() + ".XXXXXX";
  // mkstemp replaces the X's in the buffer and creates the file, so report.pdf may give
  // report.pdf.a1B2c3. Only the name is wanted, hence the file is closed and removed again.
  // Staying in the target's folder keeps the later rename within one file system.
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return path + ".part";
  ::close(fd);
  ::unlink(name.c_str());
  return QString::fromStdString(name);
}

}  // namespace

// Draws the view for the preview's pages as well as for the print itself, so it has to deal with
// picture, PDF and paper output. It returns false when the print did not finish, as after Cancel,
// and throws when a finished PDF cannot take its name.
bool TFMain::PrintView(TReportView& view, QPrinter& printer) {
  printer.setDocName(Lang("sQVXAdministrator"));
  TReportPrintSettings settings = PrintSettings(ReportTitle(view));
  // Each page shows in the progress window, where Cancel stops the print.
  TProcessingRun run(FProcessing, this);
  // done counts the finished pages, while the text names the one in work: of 3 pages, 0 done shows
  // "Page 1 of 3". The minimum keeps the last call, with 3 done, from showing page 4.
  settings.progress = [this](int done, int pages) {
    return StepProcessing(FProcessing, this, done, pages,
                          QString("Page %1 of %2").arg(std::min(done + 1, pages)).arg(pages));
  };
  // A PDF file is drawn beside its name and takes the name only when whole,
  // so that a cancelled print leaves no file (and an earlier one as it was).
  // A preview draws pictures, no file, and its printer is left alone: its
  // engines are the preview's own while it draws.
  const bool preview = printer.paintEngine() && printer.paintEngine()->type() == QPaintEngine::Picture;
  const QString target =
      !preview && printer.outputFormat() == QPrinter::PdfFormat ? printer.outputFileName() : QString();
  const QString partial = target.isEmpty() ? QString() : TemporaryBeside(target);
  if (!partial.isEmpty()) printer.setOutputFileName(partial);
  bool done = false;
  try {
    done = view.Print(printer, settings);
  } catch (...) {
    if (!partial.isEmpty()) {
      // The printer object is shared by later prints. If it kept the temporary name, the next
      // print would take that for its target, so the real name is put back before the exception
      // goes on; the normal path below does the same.
      printer.setOutputFileName(target);
      QFile::remove(partial);
    }
    throw;
  }
  if (partial.isEmpty()) return done;
  printer.setOutputFileName(target);
  if (QFile::exists(partial)) {
    // A finished file takes the target's name by rename, which on POSIX systems replaces an
    // earlier file in one step. After a cancel, or if the rename fails, the partial file is
    // removed and the earlier one stays. Only the failed rename is an error.
    if (!done || std::rename(partial.toLocal8Bit().constData(), target.toLocal8Bit().constData()) != 0) {
      QFile::remove(partial);
      if (done) throw std::runtime_error(target.toStdString() + " cannot be written");
    }
  }
  return done;
}

// Created at the first use and then kept, so what is chosen in Printer Setup also holds for the
// previews and prints that follow in the same run.
QPrinter& TFMain::Printer() {
  if (!Printer_) Printer_ = std::make_unique<QPrinter>(QPrinter::HighResolution);
  return *Printer_;
}

void TFMain::PrintView(TReportView& view) {
  QPrintPreviewDialog preview(&Printer(), this);
  // At its own small size the preview hides its Print button behind the
  // tool bar's overflow arrow.
  preview.resize(std::max(preview.sizeHint().width(), 1000), std::max(preview.sizeHint().height(), 760));
  bool cancelled = false;
  // The preview emits this signal for its own pages and again when its Print button is pressed, so
  // one handler serves both. view, preview and cancelled are captured by reference, which holds
  // because exec returns before they go out of scope.
  connect(&preview, &QPrintPreviewDialog::paintRequested, this, [this, &view, &preview, &cancelled](QPrinter* p) {
    // The pages the preview shows are made anew while the progress window
    // lets events through: the preview is not painted meanwhile, since its
    // old pages are gone by then.
    preview.setUpdatesEnabled(false);
    bool done = false;
    try {
      done = PrintView(view, *p);
    } catch (const std::exception& e) {
      // The exception has to end in this handler, as Qt does not support exceptions passing
      // through its signal delivery. Painting is switched on again first, or the preview would
      // stay frozen behind the message.
      preview.setUpdatesEnabled(true);
      ShowMessageBox({"", e.what(), TMsgDlgType::mtError, mbOK});
      return;
    }
    preview.setUpdatesEnabled(true);
    if (done) return;
    // A cancelled preview or print ends the preview too.
    cancelled = true;
    // Queued because the preview is still in the middle of its own request here. It closes once
    // that call has returned to the event loop, and the message about the cancel waits until exec
    // is over.
    QMetaObject::invokeMethod(&preview, &QDialog::reject, Qt::QueuedConnection);
  });
  preview.exec();
  if (cancelled) ShowLangMessage("sPrintCancelled", TMsgDlgType::mtInformation);
}

// The view menu is shared, so its target is worked out from the page in front. Other pages have no
// target, and callers must expect null.
TReportView* TFMain::ViewMenuTarget() const {
  if (PageControl1->currentWidget() == tsHolders) return HolderView;
  if (PageControl1->currentWidget() == tsTransactions) return TXNView;
  return nullptr;
}

// Filled anew at each opening, since the check marks and the expand entries depend on the view in
// front and its present state. Each action asks ViewMenuTarget again when triggered instead of
// keeping a pointer from the time the menu was built.
void TFMain::PopulateViewMenu() {
  pumView->clear();
  TReportView* target = ViewMenuTarget();
  auto act = [&](const QString& text, std::function<void(TReportView&)> f) {
    QAction* a = pumView->addAction(text);
    connect(a, &QAction::triggered, this, [this, f] {
      if (TReportView* v = ViewMenuTarget()) f(*v);
    });
    return a;
  };
  act("&Auto-Size Columns", [](TReportView& v) { v.AutoSizeColumns(); v.Rebuild(); });
  act("&Refresh Views", [](TReportView& v) { v.Rebuild(); });
  QMenu* bars = pumView->addMenu("&Scrollbars");
  const std::pair<const char*, TReportScrollBars> kinds[] = {
      {"&Both", TReportScrollBars::Both}, {"&Horizontal", TReportScrollBars::Horizontal},
      {"&Vertical", TReportScrollBars::Vertical}, {"&None", TReportScrollBars::None}};
  for (const auto& [caption, kind] : kinds) {
    QAction* a = bars->addAction(caption);
    a->setCheckable(true);
    a->setChecked(target && target->ScrollBars() == kind);
    // C++17 does not let a lambda capture a structured binding, so kind is copied into an ordinary
    // variable first.
    const TReportScrollBars k = kind;
    connect(a, &QAction::triggered, this, [this, k] {
      if (TReportView* v = ViewMenuTarget()) v->SetScrollBars(k);
    });
  }
  QAction* expand = act("&Full Expand", [](TReportView& v) { v.FullExpand(); });
  QAction* collapse = act("Full &Collapse", [](TReportView& v) { v.FullCollapse(); });
  // Expanding and collapsing mean something only with groups: both entries are disabled for the
  // Ungrouped transactions and on pages without a view.
  const bool grouped = target && target->HasGrouping();
  expand->setEnabled(grouped);
  collapse->setEnabled(grouped);
}

void TFMain::AttachViewMenu(TReportView* view) {
  view->setContextMenuPolicy(Qt::CustomContextMenu);
  // For a scroll area the reported position is relative to the viewport, not to the outer frame.
  // Mapping through viewport() makes the menu open right at the pointer.
  connect(view, &QWidget::customContextMenuRequested, this,
          [this, view](const QPoint& at) { pumView->popup(view->viewport()->mapToGlobal(at)); });
}

namespace {

// The long part of a hint ("short|long"), or the whole hint without a bar.
QString LongHint(const QWidget* w) {
  // The status tip wins because CommsStatistics stores the long part there, already split.
  // Otherwise the tool tip is split here: "Send|Sends the holders" gives "Sends the holders".
  if (!w->statusTip().isEmpty()) return w->statusTip();
  const QString hint = w->toolTip();
  const qsizetype bar = hint.indexOf('|');
  return bar < 0 ? hint : hint.mid(bar + 1);
}

}  // namespace

// Installed on the application, so it sees the events of each object in the program and must stay
// cheap. It looks at pointer enter and leave for widgets of this window, and passes the event on
// in each case, so no control loses one.
bool TFMain::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if ((type == QEvent::Enter || type == QEvent::Leave) && watched->isWidgetType()) {
    auto* w = static_cast<QWidget*>(watched);
    if (w->window() == this) {
      // The control under the pointer, or the nearest one around it that
      // has a hint.
      QString hint;
      if (type == QEvent::Enter)
        for (const QWidget* h = w; h && h != this && hint.isEmpty(); h = h->parentWidget()) hint = LongHint(h);
      // On leaving, hint is still empty and the message is cleared. Entering a control without a
      // hint clears the bar only when it shows something; a button without a hint inside a panel
      // that has one shows the panel's, since the loop climbs through the parents.
      if (!hint.isEmpty())
        statusBar()->showMessage(hint);
      else if (type == QEvent::Leave || !statusBar()->currentMessage().isEmpty())
        statusBar()->clearMessage();
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

void TFMain::RegisterFileTypes() {
  try {
    RegisterDesktopFileTypes();
  } catch (const std::exception&) {
    // A desktop that cannot take the registration still runs the program.
  }
}
