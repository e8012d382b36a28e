// The pages of holidays, groups, settings and maintenance, the printed
// reports and the export, as an operator uses them in the program: clicks
// and key presses on what the window shows, against the controller
// simulator where something is sent.
#include <QAbstractButton>
#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QPrintDialog>
#include <QPrintPreviewDialog>
#include <QProcess>
#include <QRadioButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTableView>
#include <QTreeWidget>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/data/Schema.h"
#include "app/editors/AddEditHolder.h"
#include "app/editors/EditController.h"
#include "app/editors/InputQuery.h"
#include "app/pages/AccessParametersPage.h"
#include "app/pages/ControllersPage.h"
#include "app/pages/GroupListsPage.h"
#include "app/pages/GroupSettingsPage.h"
#include "app/pages/HolidaysPage.h"
#include "app/pages/MaintenancePage.h"
#include "app/pages/ProgramSettingsPage.h"
#include "app/pages/UsersPage.h"
#include "app/widgets/YearCal.h"
#include "app/data/ZRKToolbox.h"
#include "db/components/ZEFTARTable.h"
#include "platform/gui/ReportView.h"
#include "tests/app/operator/OperatorFixture.h"

namespace {

class OperatorPages : public OperatorFixture {
 protected:
  // The texts a grid shows in one column, top to bottom.
  static std::vector<std::string> Column(QTableView* grid, const QString& caption) {
    std::vector<std::string> texts;
    QAbstractItemModel* m = grid->model();
    for (int c = 0; c < m->columnCount(); ++c) {
      if (m->headerData(c, Qt::Horizontal).toString() != caption) continue;
      for (int r = 0; r < m->rowCount(); ++r) texts.push_back(m->index(r, c).data().toString().toStdString());
    }
    return texts;
  }
  // Steps for the one-line input dialog: the text typed over what it
  // offers, then Enter.
  void ThenInput(const std::string& what, const QString& text) {
    ThenModal<TFInputQuery>(what, [text](TFInputQuery& d) {
      TypeInto(d, "Edit1", text);
      QTest::keyClick(d.Edit1, Qt::Key_Return);
    });
  }
  // Administration > Group\UDF Settings: group 1 in use under a name.
  void UseGroup1(TFMain& main, const QString& name) {
    ClickItem("Administration", "Group\\UDF Settings");
    TGroupSettingsPage* page = main.GroupSettingsPage;
    Click(page->UseGroup[0]);
    page->GroupName[0]->setFocus();
    QTest::keyClicks(page->GroupName[0], name);
  }
  void ThenRunCommsOnAll(const std::string& name) {
    Then("communications window", [] { return CommsWindow() && CommsWindow()->isVisible(); }, [] {
      QDialog& w = *CommsWindow();
      ClickButton(w, "All");
      Click(w, "sbOK");
    });
    Then(
        "operation finished",
        [] { return CommsWindow() && CommsWindow()->findChild<QLabel*>("pResults")->isVisible(); },
        [name] {
          QDialog& w = *CommsWindow();
          SavePng(&w, name);
          EXPECT_EQ(w.findChild<QLabel*>("pResults")->text().toStdString(), "Communications complete");
          Click(w, "sbOK");
        });
  }
  int FramesReceived(int address, const char* kind) {
    const nlohmann::json state = nlohmann::json::parse(sim->DumpState(work.file("state.json")));
    for (const auto& c : state["controllers"])
      if (c["address"] == address)
        return c.contains("received") && c["received"].contains(kind) ? c["received"][kind].get<int>() : 0;
    return -1;
  }
  // Card Holders > Add: one holder with its names and card number.
  void AddHolder(const QString& first, const QString& last, const QString& card) {
    Do("add holder", [this] { ClickItem("Card Holders", "Add"); });
    ThenModal<TFAddEditHolder>("holder editor", [first, last, card](TFAddEditHolder& e) {
      auto type = [](QLineEdit* edit, const QString& text) {
        edit->setFocus();
        QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(edit, text);
      };
      type(e.edFirstName, first);
      type(e.edLastName, last);
      for (int page = 0; page < 3; ++page) {
        if (e.dbeCardNumber->isVisible()) type(e.dbeCardNumber, card);
        if (!e.NextButton->isVisible()) break;
        Click(e.NextButton);
      }
      Click(e.OKButton);
    });
    ASSERT_TRUE(RunScript());
  }
  // A printed report's text, as pdftotext reads the file.
  static std::string PdfText(const std::string& pdf) {
    QProcess p;
    p.start("pdftotext", {"-layout", QString::fromStdString(pdf), "-"});
    if (!p.waitForFinished(30000)) p.kill();
    // The fonts set "fi" as one glyph.
    return QString::fromUtf8(p.readAllStandardOutput()).replace(QChar(0xFB01), "fi").toStdString();
  }
  // Steps for the print preview: its Print, then the print dialog's file
  // (PDF) and its Print button.
  void ThenPrintToPdf(const std::string& name, const std::string& pdf, const std::string& expectedFile = "") {
    ThenModal<QPrintPreviewDialog>(name + " preview", [](QPrintPreviewDialog& d) {
      SavePng(&d, "print-preview");
      for (QToolButton* b : d.findChildren<QToolButton*>())
        if (b->defaultAction() && b->defaultAction()->text().remove('&') == "Print") {
          Click(b);
          return;
        }
      ADD_FAILURE() << "the preview has no Print button";
    });
    ThenModal<QPrintDialog>(name + " print dialog", [pdf, expectedFile](QPrintDialog& d) {
      if (auto* printers = d.findChild<QComboBox*>("printers")) {
        const int entry = printers->findText("Print to File (PDF)");
        if (entry >= 0 && printers->currentIndex() != entry) Choose(printers, "Print to File (PDF)");
      }
      if (!expectedFile.empty()) {
        // What Printer Setup chose is what this print starts from.
        auto* file = d.findChild<QLineEdit*>("filename");
        EXPECT_TRUE(file && file->text().toStdString() == expectedFile)
            << (file ? file->text().toStdString() : std::string("no file box"));
      }
      TypeInto(d, "filename", QString::fromStdString(pdf));
      ClickButton(d, "Print");
    });
  }
};

// On every page, one Alt key means one button: the bar's folders take
// letters the page's buttons and the header's do not.
TEST_F(OperatorPages, EachAltKeyMeansOneButtonOnEveryPage) {
  TFMain& main = StartNewSite();
  const std::pair<const char*, const char*> pages[] = {
      {"Configuration", "Controllers"},     {"Configuration", "Access Parameters"},
      {"Configuration", "Holidays"},        {"Configuration", "Time\\Date"},
      {"Card Holders", nullptr},
      {"Transactions", nullptr},            {"Administration", "User Settings"},
      {"Administration", "Program Settings"}, {"Administration", "Group\\UDF Settings"},
      {"Administration", "Maintenance"},
  };
  for (const auto& [folder, item] : pages) {
    if (item) ClickItem(folder, item);
    else ClickFolder(folder);
    std::map<QChar, QStringList> byLetter;
    for (QAbstractButton* b : main.findChildren<QAbstractButton*>()) {
      if (!b->isVisible()) continue;
      const QString text = b->text();
      for (qsizetype i = text.indexOf('&'); i >= 0 && i + 1 < text.size(); i = text.indexOf('&', i + 2))
        if (text[i + 1] != '&') {
          byLetter[text[i + 1].toUpper()] << text;
          break;
        }
    }
    for (const auto& [letter, texts] : byLetter)
      EXPECT_EQ(texts.size(), 1) << folder << " " << (item ? item : "") << ": " << texts.join(", ").toStdString();
  }
}

// Groups and settings: a group taken into use, its items added from the
// Groups folder's item and the page's own button and edited, the company
// name shown once, the users grid naming the level.
TEST_F(OperatorPages, GroupItemsCompanyNameAndUsers) {
  TFMain& main = StartNewSite();
  // The first page a new site shows is the program settings: the company
  // name once, as stored by default.
  std::vector<QWidget*> names;
  for (QWidget* w : main.tsProgramSettings->findChildren<QWidget*>())
    if (w->isVisible()) {
      const QString text = qobject_cast<QLineEdit*>(w)  ? static_cast<QLineEdit*>(w)->text()
                           : qobject_cast<QLabel*>(w) ? static_cast<QLabel*>(w)->text()
                                                      : QString();
      if (text == "Company Name") names.push_back(w);
    }
  EXPECT_EQ(names.size(), 1u);
  SavePng(&main, "program-settings");

  UseGroup1(main, "Teams");
  Do("Groups > Add", [this] { ClickItem("Groups", "Add"); });
  ThenInput("new item", "Red");
  ASSERT_TRUE(RunScript());
  TGroupListsPage* lists = main.GroupListsPage;
  ASSERT_EQ(main.PageControl1->currentWidget(), main.tsGroupLists);
  Do("the page's Add", [&] { Click(*lists, "sbAddGroupItem"); });
  ThenInput("second item", "Blue");
  ASSERT_TRUE(RunScript());
  EXPECT_EQ(Column(lists->GroupGrid, "Description"), (std::vector<std::string>{"Red", "Blue"}));
  // The second item is current after its addition; Edit renames it.
  Do("Groups > Edit", [this] { ClickItem("Groups", "Edit"); });
  ThenModal<TFInputQuery>("edit item", [](TFInputQuery& d) {
    EXPECT_EQ(d.Edit1->text(), "Blue");
    TypeInto(d, "Edit1", "Green");
    Click(d.OKButton);
  });
  ASSERT_TRUE(RunScript());
  EXPECT_EQ(Column(lists->GroupGrid, "Description"), (std::vector<std::string>{"Red", "Green"}));
  EXPECT_EQ(lists->Label53->text(), "Contains 2 item(s)");
  SavePng(&main, "group-lists");

  ClickItem("Administration", "User Settings");
  EXPECT_EQ(Column(main.UsersPage->dbeUsers, "Access"), std::vector<std::string>{"Administrator"});
  EXPECT_TRUE(Column(main.UsersPage->dbeUsers, "Access Level").empty());
  SavePng(&main, "users");
}

// Holidays set by double-clicks and sent from the page's own button; the
// access parameters' send button sends only those the controllers take;
// the calendar's hint reaches the status bar.
TEST_F(OperatorPages, HolidaysByDoubleClickSentWithAccessParameters) {
  TFMain& main = StartNewSite();
  OpenSerialPort(main);
  ActivateController(main, 0);

  // Access parameters, due for the controller just made active: 0 is
  // fixed and never sent; 3 is sent.
  ClickItem("Configuration", "Access Parameters");
  TAccessParametersPage* ap = main.AccessParametersPage;
  QTableView* grid = ap->dbgAccessParameters;
  Settle(grid);
  grid->setFocus(Qt::TabFocusReason);
  QTest::keyClick(grid, Qt::Key_Home, Qt::ControlModifier);
  ASSERT_EQ(ap->CurrentKey(), 0);
  ASSERT_TRUE(main.sbSendAccessParameters->isEnabled());
  Do("send 0", [&] { Click(main.sbSendAccessParameters); });
  ThenMessage("fixed and is never sent");
  ASSERT_TRUE(RunScript());
  EXPECT_EQ(FramesReceived(0, "S"), 0);
  for (int i = 0; i < 3; ++i) QTest::keyClick(grid, Qt::Key_Down);
  ASSERT_EQ(ap->CurrentKey(), 3);
  Do("send 3", [&] { Click(main.sbSendAccessParameters); });
  ThenRunCommsOnAll("access-parameters");
  ASSERT_TRUE(RunScript(180000));
  EXPECT_GT(FramesReceived(0, "S"), 0);
  // Sent: the page's rows were read again and nothing is due.
  EXPECT_FALSE(main.sbSendAccessParameters->isEnabled());

  // The rest the activation asked for, so only holidays are due next.
  Do("Update Everything", [this] { ClickItem("Configuration", "Update Everything"); });
  ThenRunCommsOnAll("update-everything");
  ASSERT_TRUE(RunScript(180000));
  const int holidayFramesBefore = FramesReceived(0, "H");

  ClickItem("Configuration", "Holidays");
  THolidaysPage* page = main.HolidaysPage;
  TYearCal* cal = page->YearCal1;
  Settle(cal);
  QTest::mouseMove(cal, cal->CellRect(10, 3).center());
  EXPECT_TRUE(WaitFor([&] { return main.statusBar()->currentMessage().contains("Double-click on a date"); }, 5000))
      << main.statusBar()->currentMessage().toStdString();
  // A day of March of the shown year: column 10 of the March row.
  const int year = cal->Year();
  int col = -1;
  for (int c = 1; c < TYearCal::kColCount && col < 0; ++c)
    if (cal->CellText(c, 3) == "10") col = c;
  ASSERT_GT(col, 0);
  const QDate day(year, 3, 10);
  const uint8_t before = cal->GetDayStatus(day);
  QTest::mouseClick(cal, Qt::LeftButton, {}, cal->CellRect(col, 3).center());
  QTest::mouseDClick(cal, Qt::LeftButton, {}, cal->CellRect(col, 3).center());
  EXPECT_EQ(cal->GetDayStatus(day), 1) << "was " << int(before);
  SavePng(&main, "holidays");
  ASSERT_TRUE(page->sbSendHolidays->isEnabled());
  EXPECT_TRUE(main.sbUploadRequired->isVisible());
  Do("send holidays", [&] { Click(page->sbSendHolidays); });
  ThenRunCommsOnAll("holidays-sent");
  ASSERT_TRUE(RunScript(120000));
  EXPECT_GT(FramesReceived(0, "H"), holidayFramesBefore);
  // Sent: nothing is due any more, and the window says so at once.
  EXPECT_FALSE(page->sbSendHolidays->isEnabled());
}

// The holder list and the configuration report printed to PDF files, with
// the file chosen once in Printer Setup; the holder export; the view menu
// on the holder view.
TEST_F(OperatorPages, PrintedReportsExportAndViewMenu) {
  TFMain& main = StartNewSite();
  AddHolder("Ann", "Lee", "4711");
  AddHolder("Bob", "Ray", "4712");

  const std::string setupPdf = work.file("setup.pdf");
  Do("Printer Setup", [this] { ClickItem("Administration", "Printer Setup"); });
  ThenModal<QPrintDialog>("printer setup", [setupPdf](QPrintDialog& d) {
    SavePng(&d, "printer-setup");
    if (auto* printers = d.findChild<QComboBox*>("printers")) {
      const int entry = printers->findText("Print to File (PDF)");
      if (entry >= 0 && printers->currentIndex() != entry) Choose(printers, "Print to File (PDF)");
    }
    TypeInto(d, "filename", QString::fromStdString(setupPdf));
    ClickButton(d, "Print");
  });
  ASSERT_TRUE(RunScript());

  const std::string holdersPdf = work.file("holders.pdf");
  Do("print holders", [this] { ClickItem("Card Holders", "Print Current View"); });
  ThenPrintToPdf("holders", holdersPdf, setupPdf);
  ASSERT_TRUE(RunScript());
  const std::string holders = PdfText(holdersPdf);
  for (const char* text : {"Holder Report", "Company Name", "Ann", "Lee", "4711", "Bob", "Ray", "4712", "Page 1 of 1"})
    EXPECT_NE(holders.find(text), std::string::npos) << text << " not in:\n" << holders;

  const std::string configPdf = work.file("config.pdf");
  Do("print configuration", [this] { ClickItem("Configuration", "Print Configuration"); });
  ThenPrintToPdf("configuration", configPdf);
  ASSERT_TRUE(RunScript());
  const std::string config = PdfText(configPdf);
  for (const char* text : {"Controller Configuration Report - Controller 0", "[1] General", "[5] Alarm Timing",
                           "Controller Number", "Reader A Name", "Door 0A"})
    EXPECT_NE(config.find(text), std::string::npos) << text << " not in:\n" << config;

  // Card Holders > Export to CSV: the save dialog's file name, Enter.
  const std::string csv = work.file("holders-export.CSV");
  Do("export", [this] { ClickItem("Card Holders", "Export to CSV"); });
  ThenModal<QFileDialog>("export file", [csv](QFileDialog& d) {
    TypeInto(d, "fileNameEdit", QString::fromStdString(csv));
    QTest::keyClick(d.findChild<QLineEdit*>("fileNameEdit"), Qt::Key_Return);
  });
  ThenMessage("Exported successfully");
  ASSERT_TRUE(RunScript());
  std::ifstream in(csv);
  std::stringstream exported;
  exported << in.rdbuf();
  EXPECT_NE(exported.str().find("Ann"), std::string::npos) << exported.str();
  EXPECT_NE(exported.str().find("4712"), std::string::npos) << exported.str();

  // The view menu on the holder view the page shows.
  ClickFolder("Card Holders");
  TReportView* view = main.HolderView;
  ASSERT_TRUE(view->isVisible());
  Settle(view);
  QContextMenuEvent menu(QContextMenuEvent::Mouse, view->viewport()->rect().center(),
                         view->viewport()->mapToGlobal(view->viewport()->rect().center()));
  QApplication::sendEvent(view->viewport(), &menu);
  ASSERT_TRUE(WaitFor([&] { return main.pumView->isVisible(); }, 5000));
  QStringList items;
  for (QAction* a : main.pumView->actions()) items << a->text().remove('&');
  EXPECT_TRUE(items.contains("Full Expand")) << items.join(", ").toStdString();
  SavePng(main.pumView, "view-menu");
  QTest::keyClick(main.pumView, Qt::Key_Escape);
}

// Maintenance: the stored age shown, a backup made into the default
// folder, a change, the backup restored and the change gone (with the
// settings of the time), repair and optimisation each saying what they did.
TEST_F(OperatorPages, BackupChangeRestoreRepairOptimise) {
  TFMain& main = StartNewSite();
  UseGroup1(main, "Teams");
  Do("Groups > Add", [this] { ClickItem("Groups", "Add"); });
  ThenInput("item", "Red");
  ASSERT_TRUE(RunScript());

  ClickItem("Administration", "Maintenance");
  TMaintenancePage* page = main.MaintenancePage;
  EXPECT_EQ(page->edTruncDays->text(), "90");
  const std::string backups = Home() + "Backups";
  EXPECT_EQ(page->edDefaultdir->text().toStdString(), backups);
  EXPECT_TRUE(std::filesystem::is_directory(backups));
  // Typing in the age box pops nothing and stores each whole age.
  page->edTruncDays->setFocus();
  QTest::keyClick(page->edTruncDays, Qt::Key_End);
  QTest::keyClick(page->edTruncDays, Qt::Key_Backspace);
  QTest::keyClick(page->edTruncDays, Qt::Key_Backspace);
  QTest::keyClicks(page->edTruncDays, "x45");
  EXPECT_EQ(page->edTruncDays->text(), "45");
  EXPECT_EQ(main.Toolbox().ReadValue("TruncDays", TVariant::Integer(0)).AsInteger(), 45);

  Do("backup", [&] { Click(page->btnCreateNow); });
  ThenModal<TFInputQuery>("backup name", [](TFInputQuery& d) {
    TypeInto(d, "Edit1", "Before change");
    Click(d.OKButton);
  });
  ThenMessage("backed up to");
  ASSERT_TRUE(RunScript(120000));
  const std::string archive = backups + "/Before change.ZRKDB";
  EXPECT_TRUE(std::filesystem::exists(archive));

  // The change: a second group item and another company name.
  Do("Groups > Add", [this] { ClickItem("Groups", "Add"); });
  ThenInput("item", "Later");
  ASSERT_TRUE(RunScript());
  EXPECT_EQ(Column(main.GroupListsPage->GroupGrid, "Description"), (std::vector<std::string>{"Red", "Later"}));
  ClickItem("Administration", "Program Settings");
  TypeInto(*main.ProgramSettingsPage, "edCompanyName", "Changed Ltd");

  ClickItem("Administration", "Maintenance");
  Click(page->RadioButton2);
  const auto found = page->RestoreTreeView->findItems("Before change.ZRKDB", Qt::MatchRecursive | Qt::MatchExactly);
  ASSERT_EQ(found.size(), 1);
  const QRect at = page->RestoreTreeView->visualItemRect(found.first());
  QTest::mouseClick(page->RestoreTreeView->viewport(), Qt::LeftButton, {}, at.center());
  ASSERT_TRUE(page->btnRestoreNow->isEnabled());
  Do("restore", [&] { Click(page->btnRestoreNow); });
  ThenMessage("", QMessageBox::Yes);  // sure to restore?
  ThenMessage("backup first", QMessageBox::No);
  ThenMessage("restored from");
  ASSERT_TRUE(RunScript(120000));
  ClickFolder("Groups");
  EXPECT_EQ(Column(main.GroupListsPage->GroupGrid, "Description"), std::vector<std::string>{"Red"});
  EXPECT_EQ(main.CompanyName(), "Company Name");
  ClickItem("Administration", "Program Settings");
  EXPECT_EQ(main.ProgramSettingsPage->edCompanyName->text(), "Company Name");
  ClickItem("Administration", "Maintenance");
  EXPECT_EQ(page->edTruncDays->text(), "45");

  Click(page->RadioButton3);
  for (const auto& [button, said] : {std::pair{page->sbRepairNow, "repaired"}, {page->sbOptimiseNow, "optimised"}}) {
    QPushButton* b = button;
    Do(said, [b] { Click(b); });
    ThenMessage(said);
    ASSERT_TRUE(RunScript(120000));
    EXPECT_TRUE(messageTexts.back().contains("Holders: OK")) << messageTexts.back().toStdString();
  }
  SavePng(&main, "maintenance");
}

}  // namespace
