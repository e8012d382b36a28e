/*
 * Tests a controller that replaces the texts of a window's widgets and actions when the language
 * manager switches language. The fixture writes a German and a French file to a temporary folder
 * and has the shared manager scan them; index 0 is the built-in language, 1 German and 2 French.
 * Entries are found by the window's object name as the section and the widget's object name as the
 * key, so the test form sets its names before a controller is attached. Widgets need an
 * application object, so main creates one before running the tests.
 */
#include "platform/gui/LanguageController.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <fstream>
#include <memory>

#include "platform/Language.h"
#include "tests/support/TempDir.h"

namespace {

// A small window as a form would build it, with object names as in its design.
struct TTestForm {
  // Declared first because the initializers below use it as parent. Deleting the window deletes
  // its children, so the raw pointers must not be used after it.
  std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
  QLabel* label = new QLabel("Caption", window.get());
  QPushButton* ok = new QPushButton("  OK   ", window.get());
  QGroupBox* group = new QGroupBox(" Options ", window.get());
  QLineEdit* edit = new QLineEdit(group);  // nested: found below its group box
  QComboBox* range = new QComboBox(window.get());
  QComboBox* port = new QComboBox(window.get());
  QAction* action = new QAction("Go", window.get());

  TTestForm() {
    window->setObjectName("FTest");
    window->setWindowTitle("Test window");
    label->setObjectName("lblTitle");
    ok->setObjectName("OKButton");
    group->setObjectName("gbOptions");
    edit->setObjectName("edName");
    edit->setPlaceholderText("Name");
    edit->setToolTip("Holder name");
    range->setObjectName("cbRange");
    // The numbers are item data, which a translation of the item texts has to leave alone.
    range->addItem("Today", 10);
    range->addItem("Yesterday", 20);
    range->addItem("This week", 30);
    // A selection other than the first shows up any code that refills the box and falls back to
    // index 0.
    range->setCurrentIndex(1);
    port->setObjectName("cbComPort");
    port->addItems({"COM1", "COM2"});
    action->setObjectName("actGo");
  }
};

class LanguageControllerTest : public ::testing::Test {
 protected:
  TTempDir dir;
  // A reference to the shared manager, so a language chosen in one test would carry over without
  // the rescan in TearDown.
  TLanguageManager& lang = LangManager();

  void SetUp() override {
    // The stream is a temporary that closes at the end of the statement, before the folder is
    // scanned. The literal is split after \x9C because the "be" that follows would be read as more
    // hex digits. A doubled backslash puts the two characters \n in the file, which separate the
    // items of a box.
    std::ofstream(dir.file("de.lng"), std::ios::binary)
        << "[Language]\nName=Deutsch\n"
           "[FTest]\n"
           "FTest.windowTitle=Testfenster\n"
           "lblTitle.text=\xC3\x9C" "berschrift\n"
           "lblTitle.objectName=renamed\n"  // not a text property: ignored
           "OKButton.text=  Gut   \n"
           "gbOptions.title= Optionen \n"
           "edName.placeholderText=Name des Inhabers\n"
           "edName.toolTip=excluded\n"
           "cbRange.items=Heute\\nGestern\n"  // fewer items than the box: the rest stay
           "cbComPort.items=excluded\n"
           "actGo.text=Los\n"
           "lblTitle.Font.Name=Arial\n"
           "nobody.text=no such widget\n"
           "[FOther]\nlblTitle.text=another form\n";
    std::ofstream(dir.file("fr.lng"), std::ios::binary)
        << "[Language]\nName=Francais\n[FTest]\nOKButton.text=D'accord\n";
    lang.ScanForLangFiles(dir.path().string());
  }
  // Scans a path that was never created, while the temporary folder still exists, so the manager
  // does not go on offering this test's languages.
  void TearDown() override { lang.ScanForLangFiles(dir.file("none")); }
};

TEST_F(LanguageControllerTest, TranslatesTheFormExceptExcludedProperties) {
  TTestForm f;
  // Exclusions are object and property patterns with * as wildcard. Case is ignored:
  // EDNAME.tooltip keeps the toolTip of edName unchanged.
  new TLanguageController(f.window.get(), {"*.Font.Name", "cbComPort.*", "EDNAME.tooltip"});
  EXPECT_EQ(f.label->text(), "Caption");  // built-in language: design-time texts
  lang.SetLanguageIndex(1);
  EXPECT_EQ(f.window->windowTitle(), "Testfenster");
  EXPECT_EQ(f.label->text(), QString::fromUtf8("\xC3\x9C" "berschrift"));
  // The object name is what entries are looked up by, so the file's objectName line must not
  // rename the label.
  EXPECT_EQ(f.label->objectName(), "lblTitle");
  // The spaces around the text are part of the translation and are not trimmed.
  EXPECT_EQ(f.ok->text(), "  Gut   ");
  EXPECT_EQ(f.group->title(), " Optionen ");
  EXPECT_EQ(f.edit->placeholderText(), "Name des Inhabers");
  EXPECT_EQ(f.edit->toolTip(), "Holder name");
  EXPECT_EQ(f.action->text(), "Los");
  // The file has two texts for three items: the first two are replaced, the third keeps its own,
  // and none is added or removed.
  ASSERT_EQ(f.range->count(), 3);
  EXPECT_EQ(f.range->itemText(0), "Heute");
  EXPECT_EQ(f.range->itemText(1), "Gestern");
  EXPECT_EQ(f.range->itemText(2), "This week");
  EXPECT_EQ(f.range->currentIndex(), 1);
  EXPECT_EQ(f.range->itemData(1).toInt(), 20);
  EXPECT_EQ(f.port->itemText(0), "COM1");
}

TEST_F(LanguageControllerTest, SwitchingRestoresTextsTheNewLanguageLacks) {
  TTestForm f;
  // With no exclusions, the tooltip kept in the previous test is now translated.
  new TLanguageController(f.window.get(), {});
  lang.SetLanguageIndex(1);
  EXPECT_EQ(f.edit->toolTip(), "excluded");
  // The French file translates only the button. The other texts must return to the design-time
  // ones, not stay German.
  lang.SetLanguageIndex(2);
  EXPECT_EQ(f.ok->text(), "D'accord");
  EXPECT_EQ(f.label->text(), "Caption");
  EXPECT_EQ(f.window->windowTitle(), "Test window");
  EXPECT_EQ(f.range->itemText(0), "Today");
  lang.SetLanguageIndex(0);
  EXPECT_EQ(f.ok->text(), "  OK   ");
  EXPECT_EQ(f.edit->toolTip(), "Holder name");
}

TEST_F(LanguageControllerTest, ControllerCreatedUnderAnActiveLanguageAppliesAtOnce) {
  // The language is active before the form exists, so no later switch will prompt the controller;
  // it has to translate on construction.
  lang.SetLanguageIndex(1);
  TTestForm f;
  new TLanguageController(f.window.get(), {});
  EXPECT_EQ(f.ok->text(), "  Gut   ");
}

TEST_F(LanguageControllerTest, ClosedWindowIsNotTranslatedAnyMore) {
  {
    // The form's window is destroyed at the end of this block, before the language changes.
    TTestForm f;
    new TLanguageController(f.window.get(), {});
  }
  lang.SetLanguageIndex(1);  // would touch freed widgets if the controller stayed registered
  lang.SetLanguageIndex(0);
  SUCCEED();
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before the test run because the fixtures build widgets. Qt also removes the arguments it
  // recognizes before GoogleTest reads the rest.
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
