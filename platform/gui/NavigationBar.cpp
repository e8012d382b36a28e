/*
 * Draws the bar from folders_, which holds the captions, icons, tags and buttons, while a single
 * list widget shows the items of the active folder only. SetActiveFolder asks the check, moves
 * active_, refills the list, places it under the new folder's button and then emits the change.
 * List rows follow item order, so a row number is also an item index; the setters of caption and
 * icon rely on this to update the list directly. Clicks and keys meet in OnItemActivated, which
 * emits itemClicked.
 */
#include "platform/gui/NavigationBar.h"

#include <QFontMetrics>
#include <QKeyEvent>
#include <QListWidget>
#include <QStyle>
#include <QSet>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <stdexcept>
#include <string>

namespace {

// Used for the list's icon size and for the row height in FitItemsToWidth, which have to agree.
constexpr int kIconSize = 32;

// BadIndex("folder", 7) reads "navigation bar: no folder 7".
std::out_of_range BadIndex(const char* what, int index) {
  return std::out_of_range(std::string("navigation bar: no ") + what + " " + std::to_string(index));
}

}  // namespace

TNavigationBar::TNavigationBar(QWidget* parent) : QWidget(parent) {
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);
  items_ = new QListWidget(this);
  items_->setViewMode(QListView::IconMode);
  items_->setFlow(QListView::TopToBottom);
  items_->setMovement(QListView::Static);
  items_->setResizeMode(QListView::Adjust);
  items_->setWrapping(false);
  items_->setWordWrap(true);
  items_->setTextElideMode(Qt::ElideNone);
  items_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  items_->setIconSize(QSize(kIconSize, kIconSize));
  items_->setSelectionMode(QAbstractItemView::SingleSelection);
  items_->hide();
  layout_->addWidget(items_, 1);
  // A click reports the item even when it is highlighted already, so the
  // list's click signal is used rather than its selection change.
  connect(items_, &QListWidget::itemClicked, this,
          [this](QListWidgetItem* item) { OnItemActivated(items_->row(item)); });
  // Enter and Space run the current item as a click does.
  items_->installEventFilter(this);
}

bool TNavigationBar::eventFilter(QObject* watched, QEvent* event) {
  if (watched == items_ && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    // The keypad's Enter carries KeypadModifier, so that one is ignored; with Ctrl, Alt or Shift
    // held the key goes on to the list.
    const bool plain = (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (plain && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || key->key() == Qt::Key_Space)) {
      if (QListWidgetItem* item = items_->currentItem()) {
        // Current and selected are separate states in the list; this makes the item that runs also
        // look selected.
        item->setSelected(true);
        OnItemActivated(items_->row(item));
      }
      // Taken even when there is no current item, so the list does not handle these keys itself.
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

TNavigationBar::~TNavigationBar() = default;

// Throws std::out_of_range for a bad index, -1 included. The reference holds only until folders_
// is next changed by AddFolder or ClearFolders.
TNavigationBar::TFolder& TNavigationBar::FolderAt(int folder) {
  if (folder < 0 || folder >= FolderCount()) throw BadIndex("folder", folder);
  return folders_[static_cast<size_t>(folder)];
}

const TNavigationBar::TFolder& TNavigationBar::FolderAt(int folder) const {
  if (folder < 0 || folder >= FolderCount()) throw BadIndex("folder", folder);
  return folders_[static_cast<size_t>(folder)];
}

TNavigationBar::TItem& TNavigationBar::ItemAt(int folder, int item) {
  TFolder& f = FolderAt(folder);
  if (item < 0 || item >= static_cast<int>(f.items.size())) throw BadIndex("item", item);
  return f.items[static_cast<size_t>(item)];
}

const TNavigationBar::TItem& TNavigationBar::ItemAt(int folder, int item) const {
  const TFolder& f = FolderAt(folder);
  if (item < 0 || item >= static_cast<int>(f.items.size())) throw BadIndex("item", item);
  return f.items[static_cast<size_t>(item)];
}

int TNavigationBar::AddFolder(const QString& caption) {
  const int index = FolderCount();
  TFolder folder;
  folder.caption = caption;
  folder.button = new QToolButton(this);
  folder.button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  folder.button->setToolButtonStyle(Qt::ToolButtonTextOnly);
  // The captured index stays right because folders are only appended or cleared all together;
  // removing or moving a single one would break it.
  connect(folder.button, &QToolButton::clicked, this, [this, index] { SetActiveFolder(index); });
  folders_.push_back(folder);
  // Also gives the new button its text, which is set nowhere else.
  AssignMnemonics();
  PlaceItemList();
  return index;
}

int TNavigationBar::AddItem(int folder, const QString& caption, const QIcon& icon) {
  TFolder& f = FolderAt(folder);
  f.items.push_back(TItem{caption, icon, 0});
  // Refilling drops the highlight, so adding to the active folder leaves no item highlighted.
  if (folder == active_) FillItemList();
  return static_cast<int>(f.items.size()) - 1;
}

void TNavigationBar::ClearFolders() {
  for (TFolder& f : folders_) delete f.button;
  folders_.clear();
  // Must come before FillItemList, which would otherwise index the emptied folders_. The change
  // check is not asked and folderChanged is not emitted.
  active_ = -1;
  FillItemList();
  PlaceItemList();
}

int TNavigationBar::FolderCount() const { return static_cast<int>(folders_.size()); }

int TNavigationBar::ItemCount(int folder) const {
  return static_cast<int>(FolderAt(folder).items.size());
}

QString TNavigationBar::FolderCaption(int folder) const { return FolderAt(folder).caption; }

void TNavigationBar::SetFolderCaption(int folder, const QString& caption) {
  TFolder& f = FolderAt(folder);
  f.caption = caption;
  // A new caption may take or free a letter, so the mnemonics of other folders can change too.
  AssignMnemonics();
}

// Each folder button gets its own Alt key: the first letter of one of its
// words where free (Configuration, Card Holders -> C, H), else any free
// letter, else none. A caption's own "&" is shown as typed.
void TNavigationBar::SetReservedMnemonics(const QSet<QChar>& letters) {
  reserved_.clear();
  // Upper case, as AssignMnemonics looks letters up that way.
  for (QChar c : letters) reserved_.insert(c.toUpper());
  AssignMnemonics();
}

// Works anew through the folders in order, so earlier ones choose first. With C reserved,
// Configuration has no other word start and falls back to O, which leaves H for Card Holders.
void TNavigationBar::AssignMnemonics() {
  QSet<QChar> used = reserved_;
  for (TFolder& f : folders_) {
    QString text = f.caption;
    // This text stands when no letter is free: the caption without a mnemonic.
    text.replace('&', "&&");
    int at = -1;
    auto free = [&](int i) { return f.caption[i].isLetterOrNumber() && !used.contains(f.caption[i].toUpper()); };
    for (int i = 0; i < f.caption.size() && at < 0; ++i)
      if ((i == 0 || f.caption[i - 1].isSpace()) && free(i)) at = i;
    for (int i = 0; i < f.caption.size() && at < 0; ++i)
      if (free(i)) at = i;
    if (at >= 0) {
      used.insert(f.caption[at].toUpper());
      // Positions before `at` may hold doubled ampersands.
      text = f.caption.left(at);
      text.replace('&', "&&");
      QString rest = f.caption.mid(at);
      rest.replace('&', "&&");
      // The single '&' marks the letter and the doubled ones print as typed: "R&D Tools" becomes
      // "&R&&D Tools", or "R&&D &Tools" when R is taken.
      text += '&' + rest;
    }
    f.button->setText(text);
  }
}

QString TNavigationBar::ItemCaption(int folder, int item) const {
  return ItemAt(folder, item).caption;
}

void TNavigationBar::SetItemCaption(int folder, int item, const QString& caption) {
  ItemAt(folder, item).caption = caption;
  // ItemAt has thrown for a bad index by now, so the row exists in the list.
  if (folder == active_) items_->item(item)->setText(caption);
}

QIcon TNavigationBar::ItemIcon(int folder, int item) const { return ItemAt(folder, item).icon; }

void TNavigationBar::SetItemIcon(int folder, int item, const QIcon& icon) {
  ItemAt(folder, item).icon = icon;
  if (folder == active_) items_->item(item)->setIcon(icon);
}

int TNavigationBar::ItemTag(int folder, int item) const { return ItemAt(folder, item).tag; }

void TNavigationBar::SetItemTag(int folder, int item, int tag) { ItemAt(folder, item).tag = tag; }

bool TNavigationBar::FolderEnabled(int folder) const { return FolderAt(folder).enabled; }

// Only the button changes; disabling the active folder leaves it open with its items listed.
void TNavigationBar::SetFolderEnabled(int folder, bool enabled) {
  TFolder& f = FolderAt(folder);
  f.enabled = enabled;
  f.button->setEnabled(enabled);
}

// An empty function removes the check, and every change is then allowed.
void TNavigationBar::SetFolderChangeCheck(TFolderChangeCheck check) { check_ = std::move(check); }

int TNavigationBar::ActiveFolder() const { return active_; }

bool TNavigationBar::SetActiveFolder(int folder) {
  FolderAt(folder);  // refuses a folder that does not exist before asking anyone
  if (folder == active_) return true;
  const int old = active_;
  // The check may itself move the bar (to offer another folder instead); a
  // refusal then leaves that move standing.
  if (check_ && !check_(old, folder)) {
    // Reports active_ rather than old, since the check may have moved the bar before refusing.
    emit folderChangeRefused(active_, folder);
    return false;
  }
  // The nested call has already filled the list and emitted folderChanged, so neither is repeated.
  if (active_ == folder) return true;  // the check moved there itself
  // Read again after the check. If the bar goes from 0 to 1 inside the check and the check then
  // accepts 2, the signals are (0, 1) and (1, 2), an unbroken chain.
  const int before = active_;
  active_ = folder;
  FillItemList();
  PlaceItemList();
  // Emitted last, so that slots find the new folder active and its items listed.
  emit folderChanged(before, folder);
  return true;
}

int TNavigationBar::HighlightedItem() const {
  return active_ < 0 ? -1 : items_->currentRow();
}

void TNavigationBar::HighlightItem(int item) {
  if (item < 0) {
    items_->setCurrentRow(-1);
    items_->clearSelection();
    return;
  }
  if (active_ < 0) throw BadIndex("active folder for item", item);
  // Called only for its exception when the item does not exist. Setting the row below does not
  // emit the bar's itemClicked, which comes from clicks and keys alone.
  ItemAt(active_, item);
  items_->setCurrentRow(item);
}

QToolButton* TNavigationBar::FolderButton(int folder) const { return FolderAt(folder).button; }

QListWidget* TNavigationBar::ItemList() const { return items_; }

void TNavigationBar::FillItemList() {
  items_->clear();
  if (active_ < 0) return;
  for (const TItem& item : folders_[static_cast<size_t>(active_)].items) {
    // Passing the list as parent appends the row and makes the list its owner; clear() above
    // deletes the old rows.
    auto* row = new QListWidgetItem(item.icon, item.caption, items_);
    row->setTextAlignment(Qt::AlignHCenter);
  }
  FitItemsToWidth();
  // A freshly filled list starts with no current item, so HighlightedItem gives -1.
  items_->setCurrentRow(-1);
}

void TNavigationBar::FitItemsToWidth() {
  // A bar 120 wide with a frame of 1 leaves 116. The lower bound of 1 keeps the width positive
  // while the bar is very narrow.
  const int room = std::max(1, width() - 2 * items_->frameWidth() - 2);
  const QFontMetrics metrics(items_->font());
  // The item's painter keeps a margin on each side of the text: measured any
  // wider, a caption that just fits here ("Set Clone Master") wraps when it
  // is drawn and loses its second line.
  const int textMargin = items_->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, items_) + 1;
  // With a room of 116 and a text margin of 3 this gives 116 - 4 - 6 - 2 = 104.
  const int wrapWidth = std::max(1, room - 4 - 2 * textMargin - 2);
  for (int r = 0; r < items_->count(); ++r) {
    QListWidgetItem* row = items_->item(r);
    const QRect text = metrics.boundingRect(QRect(0, 0, wrapWidth, 10000), Qt::AlignHCenter | Qt::TextWordWrap,
                                            row->text());
    const int icon = row->icon().isNull() ? 0 : kIconSize + 2;
    // A caption 30 high with an icon gives 34 + 30 + 4 = 68; without an icon, 34.
    row->setSizeHint(QSize(room, icon + text.height() + 4));
  }
}

void TNavigationBar::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Captions wrap differently at another width, so the row heights are worked out again.
  FitItemsToWidth();
}

// Buttons of the folders up to the active one stand above the item list, the
// rest below it, as the folders of a drawer.
void TNavigationBar::PlaceItemList() {
  while (layout_->count() > 0) delete layout_->takeAt(0);  // the widgets stay
  // With three folders and folder 1 active the order is button 0, button 1, list, button 2.
  for (int i = 0; i < FolderCount(); ++i) {
    layout_->addWidget(folders_[static_cast<size_t>(i)].button);
    if (i == active_) layout_->addWidget(items_, 1);
  }
  items_->setVisible(active_ >= 0);
  // Without an active folder no list fills the height, so the stretch takes it and keeps the
  // buttons at the top.
  if (active_ < 0) layout_->addStretch(1);
}

void TNavigationBar::OnItemActivated(int row) {
  // A row outside the active folder is dropped silently here, whereas ItemAt would throw.
  if (active_ < 0 || row < 0 || row >= ItemCount(active_)) return;
  emit itemClicked(active_, row);
}
