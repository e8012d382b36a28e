#pragma once
// The navigation bar down the side of a main window: a column of folder
// buttons, the active folder's items listed as large icons below its button.
//
// Folders and items are addressed by position (folder index, item index
// within its folder). A folder change, whether from a click on a folder
// button or from SetActiveFolder, first asks the change check; when the check
// refuses, the active folder stays as it is (or as the check itself left it:
// a check may move the bar to another folder and then refuse the requested
// one). Highlighting an item only shows it as selected; a click on an item,
// or Enter or Space on the current one, is reported through itemClicked and
// runs nothing else.
#include <QIcon>
#include <QSet>
#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

class QListWidget;
class QToolButton;
class QVBoxLayout;

class TNavigationBar : public QWidget {
  Q_OBJECT
 public:
  // Answers whether the bar may change to newFolder; oldFolder is -1 while
  // no folder is active.
  using TFolderChangeCheck = std::function<bool(int oldFolder, int newFolder)>;

  explicit TNavigationBar(QWidget* parent = nullptr);
  ~TNavigationBar() override;

  int AddFolder(const QString& caption);
  int AddItem(int folder, const QString& caption, const QIcon& icon = QIcon());
  void ClearFolders();

  int FolderCount() const;
  int ItemCount(int folder) const;
  QString FolderCaption(int folder) const;
  void SetFolderCaption(int folder, const QString& caption);
  // Letters the window's other buttons already use with Alt; the folder
  // buttons take others, so one Alt key never means two buttons.
  void SetReservedMnemonics(const QSet<QChar>& letters);
  QString ItemCaption(int folder, int item) const;
  void SetItemCaption(int folder, int item, const QString& caption);
  QIcon ItemIcon(int folder, int item) const;
  void SetItemIcon(int folder, int item, const QIcon& icon);
  // A number the owner keeps with an item (a switch state, say); 0 at first.
  int ItemTag(int folder, int item) const;
  void SetItemTag(int folder, int item, int tag);

  // A disabled folder's button cannot be clicked; a change by code still
  // runs the change check, which decides.
  bool FolderEnabled(int folder) const;
  void SetFolderEnabled(int folder, bool enabled);

  void SetFolderChangeCheck(TFolderChangeCheck check);
  int ActiveFolder() const;
  // Returns true when the folder is active afterwards. Asking for the active
  // folder again changes nothing and asks nothing.
  bool SetActiveFolder(int folder);

  // Highlighted item of the active folder, -1 when none.
  int HighlightedItem() const;
  // Shows the item of the active folder as selected (-1 clears it).
  void HighlightItem(int item);

  // The widgets a user clicks; exposed so tests and windows can reach them.
  QToolButton* FolderButton(int folder) const;
  QListWidget* ItemList() const;

 signals:
  void folderChanged(int oldFolder, int newFolder);
  void folderChangeRefused(int activeFolder, int refusedFolder);
  void itemClicked(int folder, int item);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct TItem {
    QString caption;
    QIcon icon;
    int tag = 0;
  };
  struct TFolder {
    QString caption;
    bool enabled = true;
    std::vector<TItem> items;
    QToolButton* button = nullptr;
  };

  void AssignMnemonics();
  QSet<QChar> reserved_;
  TFolder& FolderAt(int folder);
  const TFolder& FolderAt(int folder) const;
  TItem& ItemAt(int folder, int item);
  const TItem& ItemAt(int folder, int item) const;
  void FillItemList();
  // Gives every item the bar's width and the height of its caption wrapped
  // to it, so that a long caption takes two lines instead of being cut.
  void FitItemsToWidth();
  void PlaceItemList();
  void OnItemActivated(int row);

  std::vector<TFolder> folders_;
  int active_ = -1;
  TFolderChangeCheck check_;
  QVBoxLayout* layout_ = nullptr;
  QListWidget* items_ = nullptr;
};
