// The controller line as an operator uses it: the serial port picked on the
// settings page, controllers made active in their editor, and operations
// started from the navigation bar and the pages' own buttons, against the
// controller simulator.
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <nlohmann/json.hpp>

#include "app/editors/EditController.h"
#include "app/pages/ControllersPage.h"
#include "platform/gui/DataSetTableModel.h"
#include "tests/app/operator/OperatorFixture.h"

namespace {

class OperatorComms : public OperatorFixture {
 protected:
  // Program Settings: the simulator's line is the first serial port.
  void OpenSerialPort(TFMain& main) {
    ClickItem("Administration", "Program Settings");
    Choose(main.cbComPort, "COM1");
    EXPECT_TRUE(WaitFor([&] { return main.pCOMStatus->text().contains("OPEN"); }, 5000))
        << main.pCOMStatus->text().toStdString();
  }
  // Configuration > Controllers: the row's editor, Active ticked, OK.
  void ActivateController(TFMain& main, int address) {
    ClickItem("Configuration", "Controllers");
    QTableView* grid = main.ControllersPage->dbgControllers;
    Settle(grid);
    // To the row with the keyboard, as in any grid: first row, then down.
    grid->setFocus(Qt::TabFocusReason);
    QTest::keyClick(grid, Qt::Key_Home, Qt::ControlModifier);
    for (int i = 0; i < address; ++i) QTest::keyClick(grid, Qt::Key_Down);
    ASSERT_EQ(grid->currentIndex().row(), address);
    Do("edit", [&] { Click(main.ControllersPage->sbEditController); });
    ThenModal<TFEditController>("controller editor", [](TFEditController& e) {
        if (!e.dbcbActive->isChecked()) Click(e.dbcbActive);
      Click(e.OKButton);
    });
    EXPECT_TRUE(RunScript());
    SavePng(&main, "controllers-" + std::to_string(address));
  }
  // The communications window as the operator sees it.
  static QDialog* CommsWindow() {
    QWidget* w = QApplication::activeModalWidget();
    return w && w->objectName() == "fCommsControl" ? static_cast<QDialog*>(w) : nullptr;
  }
  // Steps for the communications window: All, Start, wait for the end, Done.
  void ThenRunCommsOnAll(const std::string& name,
                         const QString& outcome = "Communications complete") {
    Then("communications window", [] { return CommsWindow() && CommsWindow()->isVisible(); }, [] {
      QDialog& w = *CommsWindow();
      ClickButton(w, "All");
      Click(w, "sbOK");
    });
    Then(
        "operation finished", [] { return CommsWindow() && CommsWindow()->findChild<QLabel*>("pResults")->isVisible(); },
        [name, outcome] {
          QDialog& w = *CommsWindow();
          SavePng(&w, name);
          EXPECT_EQ(w.findChild<QLabel*>("pResults")->text().toStdString(), outcome.toStdString());
          Click(w, "sbOK");  // "Done"
        });
  }
  nlohmann::json SimState() { return nlohmann::json::parse(sim->DumpState(work.file("state.json"))); }
  static const nlohmann::json* Controller(const nlohmann::json& state, int address) {
    for (const auto& c : state["controllers"])
      if (c["address"] == address) return &c;
    return nullptr;
  }
};

TEST_F(OperatorComms, TwoActiveControllersGetTheDateAndTime) {
  TFMain& main = StartNewSite();
  OpenSerialPort(main);
  ActivateController(main, 0);
  ActivateController(main, 1);
  ClickItem("Configuration", "Time\\Date");
  // The page's clock fills in the time each second, which enables the button.
  QAbstractButton* send = FindButton(*main.tsDateTime, "Send date and time");
  ASSERT_TRUE(send);
  ASSERT_TRUE(WaitFor([&] { return send->isEnabled(); }, 5000));
  Do("send", [&] { Click(send); });
  ThenRunCommsOnAll("date-time");
  ASSERT_TRUE(RunScript(120000));
  const nlohmann::json state = SimState();
  for (int address : {0, 1, 2}) {
    const nlohmann::json* c = Controller(state, address);
    ASSERT_NE(c, nullptr);
    const int frames = c->contains("received") && (*c)["received"].contains("I") ? (*c)["received"]["I"].get<int>() : 0;
    EXPECT_EQ(frames, address < 2 ? 1 : 0) << "controller " << address;
  }
}

}  // namespace
