// The loading, progress, title band and input windows, on the offscreen
// platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTableView>
#include <QVBoxLayout>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "app/widgets/GridKeys.h"
#include "app/widgets/HeaderBand.h"
#include "app/editors/InputQuery.h"
#include "app/shell/Loading.h"
#include "app/shell/Progress.h"
#include "platform/AppPaths.h"
#include "platform/VersionInfo.h"
#include "tests/app/JpegFixture.h"
#include "tests/support/ModalDialog.h"
#include "tests/support/TempDir.h"

namespace {

// ---- Grid keys ----

// Tab goes on from a grid to the button below it and Shift+Tab back, as
// from any other control; Ctrl+Tab and Ctrl+Shift+Tab step through the
// cells instead.
TEST(GridKeys, TabLeavesTheGridAndCtrlTabMovesInsideIt) {
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  auto* before = new QPushButton("Before", &window);
  auto* grid = new QTableView(&window);
  auto* after = new QPushButton("After", &window);
  QStandardItemModel model(2, 3);
  grid->setModel(&model);
  // The casts give the braced list a single element type. Tab order follows the order in which the
  // three children were created, not the layout.
  for (QWidget* w : {static_cast<QWidget*>(before), static_cast<QWidget*>(grid), static_cast<QWidget*>(after)})
    column->addWidget(w);
  UseTabToLeaveGrid(grid);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  window.activateWindow();
  // Keyboard focus needs an active window. Without this wait focusWidget() could be null when the
  // first key is sent.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  grid->setFocus();
  grid->setCurrentIndex(model.index(0, 0));
  struct TCase {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    QWidget* focus;
    int row, column;
  };
  // The steps build on each other, starting from cell 0,0. Two Ctrl+Tabs reach 0,2, the third
  // wraps to 1,0, and Ctrl+Shift+Tab wraps back to 0,2. Plain Tab then moves to the button while
  // the grid keeps its cell, and Shift+Tab finds it unchanged.
  const TCase cases[] = {
      {Qt::Key_Tab, Qt::ControlModifier, grid, 0, 1},
      {Qt::Key_Tab, Qt::ControlModifier, grid, 0, 2},
      {Qt::Key_Tab, Qt::ControlModifier, grid, 1, 0},
      {Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier, grid, 0, 2},
      {Qt::Key_Tab, Qt::NoModifier, after, 0, 2},
      {Qt::Key_Backtab, Qt::ShiftModifier, grid, 0, 2},
  };
  for (const TCase& c : cases) {
    // Keys go to whatever has the focus, not to the grid, because the last step starts from the
    // button that the step before it moved to.
    QTest::keyClick(QApplication::focusWidget(), c.key, c.modifiers);
    EXPECT_EQ(QApplication::focusWidget(), c.focus) << c.key << " " << int(c.modifiers);
    EXPECT_EQ(grid->currentIndex().row(), c.row) << c.key;
    EXPECT_EQ(grid->currentIndex().column(), c.column) << c.key;
  }
}

// ---- Input dialog ----

TEST(InputQuery, EnterReturnsTrueAndTheTypedText) {
  // The handler is set up before InputQuery is called, because that call blocks until the dialog
  // closes. The handler therefore also has to close it, here with Return.
  WhenModal<TFInputQuery>([](TFInputQuery& d) {
    EXPECT_EQ(d.windowTitle(), "Rename group");
    EXPECT_EQ(d.Label1->text(), "New name:");
    EXPECT_EQ(d.Edit1->text(), "Group 1");
    EXPECT_EQ(d.focusWidget(), d.Edit1);
    // The old text is selected, so typing replaces it.
    QTest::keyClicks(d.Edit1, "Night shift");
    QTest::keyClick(d.Edit1, Qt::Key_Return);
  });
  // The string works both ways: it supplies the text first shown in the edit and receives what was
  // typed.
  QString value = "Group 1";
  EXPECT_TRUE(InputQuery(nullptr, "Rename group", "New name:", value));
  EXPECT_EQ(value, "Night shift");
}

TEST(InputQuery, OkButtonReturnsTrue) {
  WhenModal<TFInputQuery>([](TFInputQuery& d) {
    d.Edit1->setText("typed");
    QTest::mouseClick(d.OKButton, Qt::LeftButton);
  });
  QString value;
  EXPECT_TRUE(InputQuery(nullptr, "Caption", "Prompt", value));
  EXPECT_EQ(value, "typed");
}

TEST(InputQuery, CancelAndEscapeReturnFalseAndStillPassTheTextBack) {
  for (bool escape : {false, true}) {
    SCOPED_TRACE(escape ? "Escape" : "Cancel");
    WhenModal<TFInputQuery>([escape](TFInputQuery& d) {
      QTest::keyClicks(d.Edit1, "half typed");
      if (escape) QTest::keyClick(d.Edit1, Qt::Key_Escape);
      else QTest::mouseClick(d.CancelButton, Qt::LeftButton);
    });
    QString value = "before";
    EXPECT_FALSE(InputQuery(nullptr, "Caption", "Prompt", value));
    // The caller's string is overwritten on refusal as well, so "before" is lost. Code that must
    // keep the old text has to look at the return value first.
    EXPECT_EQ(value, "half typed");
  }
}

TEST(InputQuery, ModalResultsAreOneAndTwo) {
  // One dialog object is run twice, so a closed dialog must be able to open again. Cancel gives 2,
  // not the 0 that QDialog uses for a rejected dialog, so callers cannot compare with
  // QDialog::Rejected.
  TFInputQuery d;
  WhenModal<TFInputQuery>([](TFInputQuery& d) { d.OKButton->click(); });
  EXPECT_EQ(d.exec(), 1);
  WhenModal<TFInputQuery>([](TFInputQuery& d) { d.CancelButton->click(); });
  EXPECT_EQ(d.exec(), 2);
  EXPECT_EQ(d.OKButton->text(), "  &OK   ");
  EXPECT_EQ(d.CancelButton->text(), "&Cancel");
  EXPECT_EQ(d.size(), QSize(335, 99));
}

// ---- Progress window ----

TEST(Progress, ShowsPleaseWaitEachTimeItIsShown) {
  TFProcessing w;
  EXPECT_EQ(w.windowTitle(), "Processing...");
  EXPECT_EQ(w.ProgressGauge->minimum(), 0);
  EXPECT_EQ(w.ProgressGauge->maximum(), 100);
  EXPECT_FALSE(w.ProgressGauge->isTextVisible());
  EXPECT_TRUE(w.windowFlags() & Qt::WindowStaysOnTopHint);
  // The second round is the real check: the first one leaves "Restoring Holders..." in the label,
  // and showing the window again has to bring the waiting text back. The gauge value is not
  // checked after the second show.
  for (int round = 0; round < 2; ++round) {
    w.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&w));
    EXPECT_EQ(w.StatusLabel->text(), "Please wait...");
    // A caller writes its own text and moves the gauge while it works.
    w.StatusLabel->setText("Restoring Holders...");
    w.ProgressGauge->setValue(60);
    w.hide();
  }
}

// ---- Title band ----

TEST(HeaderBand, VersionLabelIsHiddenAndReportsClicksWhenShown) {
  TFrame2 band;
  band.Label5->setText("Holders");
  band.Label6->setText("Add, edit and delete card holders.");
  band.show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(&band));
  // Showing the band does not show this label. It has to be shown by itself before it can be
  // clicked.
  EXPECT_FALSE(band.Label7->isVisible());
  EXPECT_EQ(band.Panel1->height(), 65);
  QSignalSpy clicks(&band, &TFrame2::Label7Click);
  band.Label7->setText("Version 1.03");
  band.Label7->show();
  QTest::mouseClick(band.Label7, Qt::LeftButton);
  EXPECT_EQ(clicks.count(), 1);
  EXPECT_EQ(band.Label7->cursor().shape(), Qt::WhatsThisCursor);
}

// ---- Loading window ----

// A program folder of its own, with the program's version registered.
class LoadingTest : public ::testing::Test {
 protected:
  // A new fixture object is built for each test, so no test sees files written by another. Cases
  // looped inside one test do share the folder.
  TTempDir home;
  // Runs before the test body, so the folder and the version are in place when a TFLoading is
  // constructed.
  void SetUp() override {
    ::setenv("QUORVIX_HOME", home.path().c_str(), 1);
    RegisterFileVersionInfo(ExecutablePath(), {"040904E4", {{"FileVersion", "2.1.5.77"}}});
  }
  void TearDown() override { ::unsetenv("QUORVIX_HOME"); }

  void WriteDefaults(const std::string& text) {
    // Binary mode keeps the "\r\n" line ends and single bytes above 127 exactly as the test wrote
    // them.
    std::ofstream(home.file("Defaults.ini"), std::ios::binary) << text;
  }
  static QImage Shown(const TFLoading& w) { return w.Image1->pixmap().toImage(); }
};

TEST_F(LoadingTest, ShowsPictureCompanyAndVersion) {
  WriteBytes(home.file("Login.jpg"), EncodeTestJpeg(100, 120));
  // The byte 0xFC alone is not valid UTF-8. It has to be read as one character of a single-byte
  // code page to become the U+00FC expected below.
  WriteDefaults("[Company]\r\nTitle=Acme Doors T\xFCren Ltd\r\n");
  TFLoading w;
  EXPECT_EQ(w.size(), QSize(396, 162));
  EXPECT_EQ(w.Label1->text(), "394-61 Quorvix Vanto Administrator");
  EXPECT_TRUE(w.Label1->font().bold());
  EXPECT_EQ(w.lCompanyName->text(), QString::fromUtf8("Acme Doors T\u00FCren Ltd"));
  EXPECT_EQ(w.Label2->text(), "Version 2.05");
  EXPECT_EQ(w.Label2->toolTip(), "Build: 77");
  EXPECT_EQ(w.lAction->text(), "Loading...");
  QImage picture = Shown(w);
  ASSERT_EQ(picture.size(), QSize(100, 120));
  // Both points lie well away from the border between the colours. The limits of 180 leave room
  // for JPEG compression, which does not keep exact values.
  QColor left = picture.pixelColor(10, 60), right = picture.pixelColor(90, 60);
  EXPECT_GT(left.red(), 180);
  EXPECT_GT(right.blue(), 180);

  w.show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(&w));
  w.SetAction("Accessing Data...");
  EXPECT_EQ(w.lAction->text(), "Accessing Data...");
  // Left in the build folder for a person to look at.
  w.grab().save(QString(QV_TEST_BINARY_DIR) + "/loading.png");
}

TEST_F(LoadingTest, KeepsTheBuiltInPictureWhenLoginJpgIsMissingOrDamaged) {
  const QImage builtIn = BuiltInLoginPicture();
  // A valid picture to cut from: its first 300 bytes keep a proper JPEG start but lose the rest,
  // so a check of the leading bytes alone would accept it.
  std::vector<uint8_t> good = EncodeTestJpeg(100, 120);
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"missing", [] {}},
      {"cut short", [&] { WriteBytes(home.file("Login.jpg"), {good.begin(), good.begin() + 300}); }},
      {"not a picture", [&] { WriteBytes(home.file("Login.jpg"), {'G', 'I', 'F', '8', '9', 'a'}); }},
      {"empty", [&] { WriteBytes(home.file("Login.jpg"), {}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one folder, so the file of the case before has to go first. Removing a file
    // that is not there does no harm.
    std::filesystem::remove(home.file("Login.jpg"));
    c.make();
    TFLoading w;
    // Images in different pixel formats can compare as unequal even when they look the same, so
    // the shown one is converted to the format of the built-in one.
    EXPECT_EQ(Shown(w).convertToFormat(builtIn.format()), builtIn);
    if (std::string(c.name) == "missing")
      w.grab().save(QString(QV_TEST_BINARY_DIR) + "/loading-builtin.png");
  }
  // The built-in picture is a picture, not a blank panel.
  EXPECT_NE(builtIn.pixelColor(builtIn.width() / 2, builtIn.height() / 2), QColor(Qt::white));
}

TEST_F(LoadingTest, CompanyNameIsEmptyWithoutDefaultsIniOrItsKey) {
  struct Case {
    const char* name;
    const char* defaults;  // nullptr: no file
  } cases[] = {
      {"no file", nullptr},
      {"no section", "[Other]\r\nTitle=Elsewhere\r\n"},
      {"no key", "[Company]\r\nName=Acme\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Otherwise a file left by an earlier case would answer for the "no file" case if the order
    // changed.
    std::filesystem::remove(home.file("Defaults.ini"));
    if (c.defaults) WriteDefaults(c.defaults);
    TFLoading w;
    EXPECT_EQ(w.lCompanyName->text(), "");
  }
}

TEST_F(LoadingTest, AboutBoxClosesOnAClickOnItsTextPanel) {
  // The same window runs modally twice, so closing it by a click must leave it fit to be shown
  // again.
  TFLoading w;
  // On the panel itself, and on a text of it.
  for (bool onLabel : {false, true}) {
    SCOPED_TRACE(onLabel ? "label" : "panel");
    WhenModal<TFLoading>([onLabel](TFLoading& d) {
      if (onLabel) QTest::mouseClick(d.Label1, Qt::LeftButton);
      else QTest::mouseClick(d.Panel2, Qt::LeftButton, {}, QPoint(5, d.Panel2->height() - 5));
    });
    EXPECT_EQ(w.exec(), 1);
    EXPECT_FALSE(w.isVisible());
  }
}

TEST_F(LoadingTest, SplashStaysUpWhenItsPanelIsClicked) {
  TFLoading w;
  // show() instead of exec() is what makes this a splash: the same click on the panel closes the
  // window only when it runs modally.
  w.show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(&w));
  QTest::mouseClick(w.Panel2, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_TRUE(w.isVisible());
}

}  // namespace

int main(int argc, char** argv) {
  // Qt needs the application object before any widget exists, so it is created ahead of the tests
  // and outlives them. It takes its own options out of argc and argv before GoogleTest reads the
  // rest.
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
