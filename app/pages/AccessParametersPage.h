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

class QHBoxLayout;


// The access-parameter page: the ten access parameters, the editor for 1
// to 8 (0 "Never Allowed" and 9 "Always Allowed" are fixed) and the copy
// dialog.
class TAccessParametersPage : public QWidget {
  Q_OBJECT
 public:
  TAccessParametersPage(TDataSet* accessP, TAccessParametersPageServices& services, QWidget* parent = nullptr);
  ~TAccessParametersPage() override;
  QTableView* dbgAccessParameters;
  QPushButton* sbEditAccessParameter;
  QPushButton* sbCopyAccessParameter;
  TDataSetTableModel* Model() const { return model_; }

  // Show the dialogs modally; tests replace them to drive the dialogs.
  std::function<int(TFEditAccessParameters&)> RunEditor;
  std::function<int(TFCopyAccessParameters&)> RunCopyDialog;

  void EditAccessParameter();
  void CopyAccessParameter();
  void ShowPage();
  // The current access parameter's "Key", or -1 when there is none.
  int CurrentKey() const;
  // Reads the rows again (an upload cleared their pending masks).
  void Refresh();
  // Puts a button of the main window (its send button) in the page's row.
  void AddButton(QWidget* button);

 private:
  TDataSet* accessP_;
  // Pending changes after each edit or copy, and when the page is shown.
  TAccessParametersPageServices& services_;
  TDataSource source_;
  TDataSetTableModel* model_;
  QHBoxLayout* buttons_;
};
