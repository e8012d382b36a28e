#pragma once
#include <QDialog>
#include <QStyledItemDelegate>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/data/DataModule.h"
#include "app/pages/PageRules.h"
#include "platform/DataSet.h"
#include "app/pages/PageCommon.h"


// Draws the controllers grid's state and notification columns, and leaves
// the door B columns of a one-door controller empty.
class TControllerGridDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  explicit TControllerGridDelegate(TDataSetTableModel* model, QObject* parent = nullptr);
  // The text a cell shows.
  QString CellText(const QModelIndex& index) const;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  TDataSetTableModel* model_;
};

// The controllers page: the grid in its column order and the door buttons.
class TFEditController;

class TControllersPage : public QWidget {
  Q_OBJECT
 public:
  // The editor keeps holders and access parameters in step with the
  // controller it changes.
  TControllersPage(TDataSet* controllers, TDataSet* holders, TDataSet* accessP, TControllersPageServices& services,
                   QWidget* parent = nullptr);
  ~TControllersPage() override;

  QTableView* dbgControllers;
  TDataSetTableModel* Model() const { return model_; }
  TDataSet* Controllers() const { return controllers_; }
  TControllerGridDelegate* Delegate() const { return delegate_; }
  // Door A ('A') or B ('B') to state v; returns whether the row changed.
  bool SetDoorState(char door, int state);
  // The door buttons for the current row, as the services give them; the
  // page asks on every change of the row (scroll, post, refresh).
  void UpdateDoorButtons();
  // "sbDoorAUnlock" and so on, door A's three first.
  QPushButton* DoorButton(char door, int state) const;
  // The controller editor over the current row: sbEditController and a
  // double-click on the grid. The editor posts or cancels its row itself;
  // the pending changes follow every run (the upload indicators).
  QPushButton* sbEditController;
  void EditController();
  // Shows the editor modally; tests replace it to drive the dialog.
  std::function<int(TFEditController&)> RunEditor;

 private:
  TDataSet* controllers_;
  TDataSet* holders_;
  TDataSet* accessP_;
  TControllersPageServices& services_;
  // Hides the fields the grid does not show and puts its columns in order;
  // again after each reset of the model (the table closed and opened).
  void ApplyGridLayout();
  TDataSource source_;
  TDataSetTableModel* model_;
  TControllerGridDelegate* delegate_;
};
