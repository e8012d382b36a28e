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
