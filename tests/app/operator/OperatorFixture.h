#pragma once
// The program as an operator meets it: the one assembly `main` runs, on a
// fresh program folder, with the real serial port on the controller
// simulator's pseudo-terminal (paced at 19200 baud). A test acts only
// through what an operator has: clicks and key presses on visible widgets,
// dialogs and message boxes answered through their own buttons.
//
// Modal dialogs run loops of their own, so a click that opens one returns
// only when it closes. A test therefore writes its steps as a script first
// (each step waits for what it needs: a dialog up, a text shown) and then
// runs it; the script's timer fires inside every nested loop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QStyle>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/editors/EditController.h"
#include "app/pages/ControllersPage.h"
#include "app/shell/MainWindow.h"
#include "app/shell/Program.h"
#include "app/shell/Startup.h"
#include "platform/gui/NavigationBar.h"
#include "tests/support/TempDir.h"
#include "tools/controller_sim/SimulatorClient.h"

#ifndef QV_TEST_BINARY_DIR
#define QV_TEST_BINARY_DIR "."
#endif

class OperatorFixture : public ::testing::Test {
 public:
  // The new Administrator password the first login sets.
  static constexpr const char* kAdminPassword = "Marigold7";

 protected:
  void SetUp() override {
    char buf[4096];
    oldCwd_ = ::getcwd(buf, sizeof buf) ? buf : "/";
    for (const char* d : {"home", "xdg", "config"}) std::filesystem::create_directories(work.path() / d);
    // One working folder for the whole run, as a program has: the database
    // session lives as long as the process and keeps the folder it was made
    // in for its work files (optimisation's temporary tables), so a folder
    // removed after one scenario would fail the next one's optimisation.
    static TTempDir processCwd;
    ASSERT_EQ(::chdir(processCwd.path().c_str()), 0);
    Set("QUORVIX_HOME", (work.path() / "home").string());
    Set("QUORVIX_REGISTRY", (work.path() / "config" / "registry.reg").string());
    Set("XDG_DATA_HOME", (work.path() / "xdg").string());
    Set("XDG_CONFIG_HOME", (work.path() / "config").string());
    TControllerSimulatorProcess::TOptions o;
    o.Pace = true;
    o.LogFile = work.file("sim.log");
    sim = std::make_unique<TControllerSimulatorProcess>(o);
    Set("QUORVIX_SERIAL_PORTS", sim->PtyPath());
    InstallQtMessageBoxes();
    connect_ = std::make_unique<QTimer>();
    connect_->setInterval(20);
    QObject::connect(connect_.get(), &QTimer::timeout, [this] { Pump(); });
    connect_->start();
  }

  void TearDown() override {
    // Whatever a failed step left open goes, so the test ends.
    for (int i = 0; i < 20 && QApplication::activeModalWidget(); ++i) {
      QApplication::activeModalWidget()->close();
      QTest::qWait(20);
    }
    connect_.reset();
    if (TFMain* main = Main()) {
      main->SetTerminating();
      main->close();
    }
    program.reset();
    if (sim) sim->Stop();
    ::chdir(oldCwd_.c_str());
    for (auto& [name, value] : saved_) {
      if (value.first) ::setenv(name.c_str(), value.second.c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

  // ---- the program -------------------------------------------------------

  // A fresh site: the program started with CREATE, the first login as
  // Administrator with the built-in password, and the new password set.
  TFMain& StartNewSite() {
    program = std::make_unique<TProgram>(Home(), TProgram::TOptions{false});
    ThenModal<QDialog>("login", [this](QDialog& d) {
      EXPECT_STREQ(d.metaObject()->className(), "TFLogin");
      TypeInto(d, "edPassword", "", false);  // typed in for a new site
      Click(d, "OKButton");
    });
    ThenModal<QDialog>("change password", [this](QDialog& d) {
      EXPECT_STREQ(d.metaObject()->className(), "TFChangePassword");
      TypeInto(d, "edNew", kAdminPassword);
      TypeInto(d, "edRepeat", kAdminPassword);
      Click(d, "OKButton");
    });
    const int rc = program->Run({"CREATE"});
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(RunScript()) << "login";
    TFMain* main = Main();
    if (!main) throw std::runtime_error("the main window did not open");
    main->resize(1100, 760);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(main)) << "the main window was not shown";
    return *main;
  }

  TFMain* Main() const { return program ? program->MainWindow() : nullptr; }
  std::string Home() const { return (work.path() / "home").string() + "/"; }

  // ---- acting as the operator -------------------------------------------

  // Clicks a folder of the navigation bar by its caption.
  void ClickFolder(const QString& folder) {
    TNavigationBar* bar = Main()->Bar;
    for (int i = 0; i < bar->FolderCount(); ++i)
      if (bar->FolderCaption(i) == folder) {
        QTest::mouseClick(bar->FolderButton(i), Qt::LeftButton);
        return;
      }
    ADD_FAILURE() << "no folder " << folder.toStdString();
  }
  // Clicks an item of the active folder by its caption. Blocks while a
  // dialog the item opens is up: queue its steps first.
  void ClickItem(const QString& folder, const QString& item) {
    ClickFolder(folder);
    QListWidget* list = Main()->Bar->ItemList();
    for (int r = 0; r < list->count(); ++r)
      if (list->item(r)->text() == item) {
        const QRect rect = list->visualItemRect(list->item(r));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
        return;
      }
    ADD_FAILURE() << "no item " << item.toStdString() << " in " << folder.toStdString();
  }
  // A visible widget below `root` by object name; fails when there is none.
  template <typename W = QWidget>
  static W* Find(QObject& root, const QString& name) {
    for (W* w : root.findChildren<W*>(name))
      if (w->isVisible()) return w;
    ADD_FAILURE() << "no visible " << name.toStdString() << " in " << root.objectName().toStdString();
    return nullptr;
  }
  // A visible button below `root` by its text (mnemonic '&' ignored).
  static QAbstractButton* FindButton(QObject& root, const QString& text) {
    for (QAbstractButton* b : root.findChildren<QAbstractButton*>())
      if (b->isVisible() && b->text().remove('&').trimmed() == text) return b;
    ADD_FAILURE() << "no visible button " << text.toStdString();
    return nullptr;
  }
  static void Click(QWidget* w) {
    if (!w) return;
    Settle(w);
    EXPECT_TRUE(w->isVisible() && w->isEnabled()) << w->objectName().toStdString() << " cannot be clicked";
    // A check box or radio button is ticked from the keyboard, as after a
    // Tab to it: its box sits at its left however wide its layout makes it.
    auto* b = qobject_cast<QAbstractButton*>(w);
    if (b && b->isCheckable() && !qobject_cast<QPushButton*>(w) && !qobject_cast<QToolButton*>(w)) {
      b->setFocus(Qt::TabFocusReason);
      QTest::keyClick(b, Qt::Key_Space);
      return;
    }
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
  }
  // The widget's window is on the screen with its layout done, so a click
  // lands where the operator sees the widget.
  static void Settle(QWidget* w) {
    EXPECT_TRUE(QTest::qWaitForWindowExposed(w->window(), 5000));
    QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QApplication::processEvents();
  }
  static void Click(QObject& root, const QString& name) { Click(Find(root, name)); }
  static void ClickButton(QObject& root, const QString& text) { Click(FindButton(root, text)); }
  // Selects the box's text and types over it (or, with replace false,
  // leaves what is there when `text` is empty).
  static void TypeInto(QObject& root, const QString& name, const QString& text, bool replace = true) {
    auto* edit = Find<QLineEdit>(root, name);
    if (!edit) return;
    edit->setFocus();
    if (replace) {
      QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
      QTest::keyClick(edit, Qt::Key_Delete);
    }
    if (!text.isEmpty()) QTest::keyClicks(edit, text);
  }
  // Picks the entry of a combo box by its text with the keyboard, as an
  // operator does who tabs to it.
  static void Choose(QComboBox* box, const QString& text) {
    if (!box) return;
    const int target = box->findText(text);
    ASSERT_GE(target, 0) << "no entry " << text.toStdString();
    box->setFocus();
    while (box->currentIndex() < target) QTest::keyClick(box, Qt::Key_Down);
    while (box->currentIndex() > target) QTest::keyClick(box, Qt::Key_Up);
  }

  // ---- steps every area takes ---------------------------------------------

  // Program Settings: the simulator's line is the first serial port.
  void OpenSerialPort(TFMain& main) {
    ClickItem("Administration", "Program Settings");
    Choose(main.cbComPort, "COM1");
    EXPECT_TRUE(WaitFor([&] { return main.pCOMStatus->text() == "COM1 OPEN"; }, 5000))
        << main.pCOMStatus->text().toStdString();
  }
  // Every shown column of a grid is wide enough for its caption, set in
  // bold as the header shows the sections of a selected row.
  static void ExpectCaptionsFit(QTableView* grid) {
    QHeaderView* header = grid->horizontalHeader();
    const int margins = 2 * header->style()->pixelMetric(QStyle::PM_HeaderMargin);
    QFont bold = header->font();
    bold.setBold(true);
    const QFontMetrics metrics(bold);
    for (int c = 0; c < header->count(); ++c) {
      if (header->isSectionHidden(c)) continue;
      const QString caption = grid->model()->headerData(c, Qt::Horizontal).toString();
      EXPECT_GE(header->sectionSize(c), metrics.horizontalAdvance(caption) + margins)
          << caption.toStdString();
    }
  }
  // Configuration > Controllers: the row's editor, Active ticked, OK. The
  // row is reached with the keyboard, as in any grid.
  void ActivateController(TFMain& main, int address) {
    ClickItem("Configuration", "Controllers");
    QTableView* grid = main.ControllersPage->dbgControllers;
    Settle(grid);
    // Controllers go by their address, not by a row number beside it.
    EXPECT_FALSE(grid->verticalHeader()->isVisible());
    ExpectCaptionsFit(grid);

    grid->setFocus(Qt::TabFocusReason);
    QTest::keyClick(grid, Qt::Key_Home, Qt::ControlModifier);
    for (int i = 0; i < address; ++i) QTest::keyClick(grid, Qt::Key_Down);
    ASSERT_EQ(grid->currentIndex().row(), address);
    Do("edit controller", [&] { Click(main.ControllersPage->sbEditController); });
    ThenModal<TFEditController>("controller editor", [](TFEditController& e) {
      if (!e.dbcbActive->isChecked()) Click(e.dbcbActive);
      Click(e.OKButton);
    });
    ASSERT_TRUE(RunScript());
  }
  // The communications window while it is up.
  static QDialog* CommsWindow() {
    QWidget* w = QApplication::activeModalWidget();
    return w && w->objectName() == "fCommsControl" && w->isVisible() ? static_cast<QDialog*>(w) : nullptr;
  }

  // ---- the script of steps that wait ----------------------------------------

  // A step runs once `ready` holds; steps run in order.
  void Then(std::string what, std::function<bool()> ready, std::function<void()> act) {
    steps_.push_back({std::move(what), std::move(ready), std::move(act)});
  }
  // A step that runs at once (in its turn): a click that opens a dialog.
  void Do(std::string what, std::function<void()> act) {
    Then(std::move(what), [] { return true; }, std::move(act));
  }
  // A step on the next modal dialog of kind T that was not handled yet.
  template <typename T>
  void ThenModal(std::string what, std::function<void(T&)> act) {
    Then(
        what,
        [this] {
          QWidget* w = QApplication::activeModalWidget();
          return w && w != handled_.data() && qobject_cast<T*>(w) && w->isVisible();
        },
        [this, act] {
          T* w = qobject_cast<T*>(QApplication::activeModalWidget());
          handled_ = w;
          act(*w);
        });
  }
  // Answers the next message box with `button`; its text must contain
  // `expected`. The texts answered are kept in `messageTexts`.
  void ThenMessage(const QString& expected, QMessageBox::StandardButton button = QMessageBox::Ok) {
    ThenModal<QMessageBox>("message \"" + expected.toStdString() + "\"", [this, expected, button](QMessageBox& box) {
      messageTexts.push_back(box.text());
      EXPECT_TRUE(box.text().contains(expected))
          << "message: " << box.text().toStdString() << "\nexpected: " << expected.toStdString();
      QAbstractButton* b = box.button(button);
      EXPECT_NE(b, nullptr) << "the message has no such button: " << box.text().toStdString();
      if (b) QTest::mouseClick(b, Qt::LeftButton);
      else box.reject();
    });
  }
  // Runs the script until every step ran. A step that does not come within
  // the time fails the test; what was modal then is closed, so it ends.
  bool RunScript(int timeoutMs = 60000) {
    QElapsedTimer t;
    t.start();
    while ((!steps_.empty() || starting_) && t.elapsed() < timeoutMs) QTest::qWait(20);
    if (steps_.empty() && !starting_) return true;
    std::string modal;
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
      modal = " (a message box was up: " + box->text().toStdString() + ")";
    else if (QWidget* w = QApplication::activeModalWidget())
      modal = std::string(" (") + w->metaObject()->className() + " was up)";
    ADD_FAILURE() << "step not reached: " << steps_.front().What << modal;
    steps_.clear();
    while (QWidget* w = QApplication::activeModalWidget()) {
      w->close();
      QTest::qWait(20);
    }
    return false;
  }
  // Waits, with the event loop running, until `ready` holds.
  static bool WaitFor(const std::function<bool()>& ready, int timeoutMs = 60000) {
    QElapsedTimer t;
    t.start();
    while (!ready()) {
      if (t.elapsed() > timeoutMs) return false;
      QTest::qWait(20);
    }
    return true;
  }

  // Leaves a picture of the widget in the build folder, for a person to
  // look at.
  static void SavePng(QWidget* w, const std::string& name) {
    if (w) w->grab().save(QString::fromStdString(std::string(QV_TEST_BINARY_DIR) + "/operator-" + name + ".png"));
  }

  void Set(const std::string& name, const std::string& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = {old != nullptr, old ? old : ""};
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  TTempDir work;
  std::unique_ptr<TControllerSimulatorProcess> sim;
  std::unique_ptr<TProgram> program;
  std::vector<QString> messageTexts;

 private:
  struct TStep {
    std::string What;
    std::function<bool()> Ready;
    std::function<void()> Act;
  };
  // One turn of the script: the first step whose time has come runs.
  void Pump() {
    if (steps_.empty() || !steps_.front().Ready()) {
      WatchUnexpectedModal();
      return;
    }
    if (starting_) return;
    idle_.invalidate();
    // The step runs from a timer of its own: Qt does not fire a timer again
    // while its handler runs, and a step that opens a dialog runs on inside
    // that dialog's loop, where the script has to go on turning.
    starting_ = true;
    QTimer::singleShot(0, [this, act = std::move(steps_.front().Act)] {
      starting_ = false;
      act();
    });
    steps_.pop_front();
  }

  // A dialog nobody's step waits for would hold the test for ever: after a
  // while it fails the test and is closed.
  void WatchUnexpectedModal() {
    QWidget* w = QApplication::activeModalWidget();
    if (!w || w == handled_.data()) {
      idle_.invalidate();
      return;
    }
    if (!idle_.isValid()) {
      idle_.start();
      return;
    }
    if (idle_.elapsed() < kUnexpectedModalMs) return;
    idle_.invalidate();
    std::string what = w->metaObject()->className();
    if (auto* box = qobject_cast<QMessageBox*>(w)) what += ": " + box->text().toStdString();
    ADD_FAILURE() << "a dialog no step waits for: " << what
                  << (steps_.empty() ? std::string() : "\nnext step: " + steps_.front().What);
    w->close();
  }
  static constexpr int kUnexpectedModalMs = 20000;

  std::deque<TStep> steps_;
  bool starting_ = false;
  QElapsedTimer idle_;
  QPointer<QWidget> handled_;
  std::unique_ptr<QTimer> connect_;
  std::string oldCwd_;
  std::map<std::string, std::pair<bool, std::string>> saved_;
};
