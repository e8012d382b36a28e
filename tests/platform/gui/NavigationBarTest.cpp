#include "platform/gui/NavigationBar.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QListWidget>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <stdexcept>
#include <vector>

namespace {

// A bar as a main window fills it: four folders, the last one never opened
// (it stands for an action such as logging out), and a check that refuses
// folder 1 unless allowed and lets folder 2 redirect to folder 0.
struct TBarFixture : ::testing::Test {
  TNavigationBar bar;
  bool allowFolder1 = false;
  std::vector<std::pair<int, int>> asked;

  void SetUp() override {
    for (const char* caption : {"Configuration", "Card Holders", "Groups", "Logout"}) bar.AddFolder(caption);
    bar.AddItem(0, "Controllers");
    bar.AddItem(0, "Holidays");
    bar.AddItem(1, "Add");
    bar.AddItem(1, "Edit");
    bar.AddItem(1, "Delete");
    bar.AddItem(2, "Add");
    bar.SetFolderChangeCheck([this](int from, int to) {
      asked.emplace_back(from, to);
      if (to == 1) return allowFolder1;
      if (to == 2) {
        bar.SetActiveFolder(0);  // offers another folder instead
        return false;
      }
      return to != 3;
    });
    bar.resize(120, 400);
    bar.show();
  }

  void ClickItem(int item) {
    QListWidget* list = bar.ItemList();
    const QRect rect = list->visualItemRect(list->item(item));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
  }
};

TEST_F(TBarFixture, FolderChangeAskedAllowedAndVetoed) {
  QSignalSpy changed(&bar, &TNavigationBar::folderChanged);
  QSignalSpy refused(&bar, &TNavigationBar::folderChangeRefused);
  EXPECT_EQ(bar.ActiveFolder(), -1);

  ASSERT_TRUE(bar.SetActiveFolder(0));
  EXPECT_EQ(bar.ActiveFolder(), 0);
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed.at(0).at(0).toInt(), -1);
  EXPECT_EQ(changed.at(0).at(1).toInt(), 0);
  EXPECT_EQ(bar.ItemList()->count(), 2);

  // Refused: the folder, its items and the signals stay as they were.
  QTest::mouseClick(bar.FolderButton(1), Qt::LeftButton);
  EXPECT_EQ(bar.ActiveFolder(), 0);
  EXPECT_EQ(bar.ItemList()->count(), 2);
  EXPECT_EQ(changed.count(), 1);
  ASSERT_EQ(refused.count(), 1);
  EXPECT_EQ(refused.at(0).at(1).toInt(), 1);

  allowFolder1 = true;
  QTest::mouseClick(bar.FolderButton(1), Qt::LeftButton);
  EXPECT_EQ(bar.ActiveFolder(), 1);
  EXPECT_EQ(bar.ItemList()->count(), 3);
  ASSERT_EQ(changed.count(), 2);
  EXPECT_EQ(changed.at(1).at(0).toInt(), 0);
  EXPECT_EQ(changed.at(1).at(1).toInt(), 1);

  // The folder that is never opened is still asked about every time.
  EXPECT_FALSE(bar.SetActiveFolder(3));
  EXPECT_EQ(bar.ActiveFolder(), 1);
  EXPECT_EQ((asked.back()), (std::pair<int, int>(1, 3)));

  // Choosing the active folder again asks nothing.
  const size_t questions = asked.size();
  EXPECT_TRUE(bar.SetActiveFolder(1));
  EXPECT_EQ(asked.size(), questions);
}

TEST_F(TBarFixture, CheckThatMovesElsewhereAndRefusesKeepsItsMove) {
  allowFolder1 = true;
  bar.SetActiveFolder(1);
  QSignalSpy changed(&bar, &TNavigationBar::folderChanged);
  EXPECT_FALSE(bar.SetActiveFolder(2));
  EXPECT_EQ(bar.ActiveFolder(), 0);
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed.at(0).at(1).toInt(), 0);
  EXPECT_EQ(bar.ItemCaption(0, 1), bar.ItemList()->item(1)->text());
}

TEST_F(TBarFixture, DisabledFolderButtonIgnoresClicksButCodeStillAsks) {
  bar.SetActiveFolder(0);
  allowFolder1 = true;
  bar.SetFolderEnabled(1, false);
  QTest::mouseClick(bar.FolderButton(1), Qt::LeftButton);
  EXPECT_EQ(bar.ActiveFolder(), 0);
  EXPECT_TRUE(bar.SetActiveFolder(1));
  EXPECT_EQ(bar.ActiveFolder(), 1);
}

TEST_F(TBarFixture, ItemClicksReportedWithFolderAndHighlightRunsNothing) {
  allowFolder1 = true;
  bar.SetActiveFolder(1);
  QSignalSpy clicks(&bar, &TNavigationBar::itemClicked);
  bar.HighlightItem(2);
  EXPECT_EQ(bar.HighlightedItem(), 2);
  EXPECT_EQ(clicks.count(), 0);

  ClickItem(1);
  ClickItem(1);  // a second click on the highlighted item counts too
  ClickItem(0);
  ASSERT_EQ(clicks.count(), 3);
  EXPECT_EQ(clicks.at(0).at(0).toInt(), 1);
  EXPECT_EQ(clicks.at(0).at(1).toInt(), 1);
  EXPECT_EQ(clicks.at(1).at(1).toInt(), 1);
  EXPECT_EQ(clicks.at(2).at(1).toInt(), 0);
  EXPECT_EQ(bar.HighlightedItem(), 0);

  // A changed folder shows its own items, none highlighted.
  bar.SetActiveFolder(0);
  EXPECT_EQ(bar.HighlightedItem(), -1);
  ClickItem(1);
  ASSERT_EQ(clicks.count(), 4);
  EXPECT_EQ(clicks.at(3).at(0).toInt(), 0);
  EXPECT_EQ(clicks.at(3).at(1).toInt(), 1);
}

// From the keyboard: the arrows move to an item, Enter or Space runs it as a
// click does; other keys and a modified Enter run nothing.
TEST_F(TBarFixture, EnterAndSpaceRunTheCurrentItemAsAClick) {
  allowFolder1 = true;
  bar.SetActiveFolder(1);
  QListWidget* list = bar.ItemList();
  list->setFocus();
  list->setCurrentRow(0);
  QSignalSpy clicks(&bar, &TNavigationBar::itemClicked);
  struct TCase {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    int runs;  // the item run, or -1
  };
  const TCase cases[] = {
      {Qt::Key_Down, Qt::NoModifier, -1},  {Qt::Key_Return, Qt::NoModifier, 1},
      {Qt::Key_Down, Qt::NoModifier, -1},  {Qt::Key_Space, Qt::NoModifier, 2},
      {Qt::Key_Enter, Qt::KeypadModifier, 2}, {Qt::Key_Return, Qt::ControlModifier, -1},
      {Qt::Key_A, Qt::NoModifier, -1},
  };
  int expected = 0;
  for (const TCase& c : cases) {
    QTest::keyClick(list, c.key, c.modifiers);
    if (c.runs >= 0) {
      ++expected;
      ASSERT_EQ(clicks.count(), expected) << c.key;
      EXPECT_EQ(clicks.last().at(0).toInt(), 1);
      EXPECT_EQ(clicks.last().at(1).toInt(), c.runs);
      EXPECT_EQ(bar.HighlightedItem(), c.runs);
    }
    EXPECT_EQ(clicks.count(), expected) << c.key;
  }
}

TEST_F(TBarFixture, CaptionsAndTagsOfItemsAndBadIndexes) {
  bar.SetActiveFolder(0);
  bar.SetItemCaption(0, 1, "Filtering");
  bar.SetItemTag(0, 1, 1);
  EXPECT_EQ(bar.ItemList()->item(1)->text(), "Filtering");
  EXPECT_EQ(bar.ItemTag(0, 1), 1);
  EXPECT_EQ(bar.ItemTag(0, 0), 0);
  bar.SetItemCaption(1, 0, "New");  // a folder not shown keeps its own
  EXPECT_EQ(bar.ItemCaption(1, 0), "New");
  EXPECT_EQ(bar.ItemList()->item(0)->text(), "Controllers");

  EXPECT_THROW(bar.SetActiveFolder(4), std::out_of_range);
  EXPECT_THROW(bar.SetActiveFolder(-1), std::out_of_range);
  EXPECT_THROW(bar.ItemCaption(0, 2), std::out_of_range);
  EXPECT_THROW(bar.HighlightItem(5), std::out_of_range);
  EXPECT_THROW(bar.AddItem(7, "x"), std::out_of_range);
  EXPECT_EQ(bar.ActiveFolder(), 0);
}

}  // namespace

// Every folder button has its own Alt key, kept when the captions change
// (a new language), and Alt with that letter opens the folder as a click.
TEST_F(TBarFixture, FolderButtonsHaveTheirOwnAltKeys) {
  const struct {
    int folder;
    const char* text;
  } cases[] = {{0, "&Configuration"}, {1, "Card &Holders"}, {2, "&Groups"}, {3, "&Logout"}};
  for (const auto& c : cases) EXPECT_EQ(bar.FolderButton(c.folder)->text(), c.text);
  EXPECT_EQ(bar.FolderCaption(1), "Card Holders");

  // A caption's own ampersand stays text, and a taken letter moves on.
  bar.SetFolderCaption(2, "Cards & Groups");
  EXPECT_EQ(bar.FolderButton(2)->text(), "Cards && &Groups");
  bar.SetFolderCaption(2, "Card");
  EXPECT_EQ(bar.FolderButton(2)->text(), "C&ard");

  bar.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&bar));
  allowFolder1 = true;
  QTest::keyClick(&bar, Qt::Key_H, Qt::AltModifier);
  // A mnemonic presses the button visibly first, then clicks it.
  EXPECT_TRUE(QTest::qWaitFor([&] { return bar.ActiveFolder() == 1; }, 5000)) << bar.ActiveFolder();
}
