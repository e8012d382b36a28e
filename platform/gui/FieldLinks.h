#pragma once
// Links between one field of a dataset and one control, so that pages and
// editors hold only layout: the control shows the field of the current
// record, a change by the user puts the dataset into edit state and reaches
// the field (at the latest when the record is posted), and a field that
// cannot be edited leaves the control read-only.
//
// A value the field refuses is not written; the control keeps the user's
// text, LastError holds the message, and the post that follows fails with it.
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "platform/DataSet.h"

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLineEdit;

// The data link of one field.
class TFieldDataLink : public TDataLink {
 public:
  TFieldDataLink() = default;
  const std::string& FieldName() const { return fieldName_; }
  void SetFieldName(const std::string& name);
  TField* Field() const { return field_; }
  bool Modified() const { return modified_; }
  // The user changed the control: the dataset goes to edit state.
  bool BeginChange();
  void Reset() { modified_ = false; }
  bool CanModify() const;

  std::function<void()> OnDataChange;
  std::function<void()> OnUpdateData;
  std::function<void()> OnEditingChange;

 protected:
  void ActiveChanged() override;
  void LayoutChanged() override { UpdateField(); }
  void RecordChanged(TField* field) override;
  void UpdateData() override;
  void EditingChanged() override;

 private:
  void UpdateField();
  std::string fieldName_;
  TField* field_ = nullptr;
  bool modified_ = false;
};

// The part every control link shares.
class TFieldLink : public QObject {
  Q_OBJECT
 public:
  TFieldLink(TDataSource* source, const std::string& fieldName, QObject* parent);
  ~TFieldLink() override;
  TField* Field() const { return link_.Field(); }
  const QString& LastError() const { return lastError_; }

 protected:
  // Shows the field's value of the current record in the control.
  virtual void Show() = 0;
  // Writes the control's value into the field.
  virtual void Write() = 0;
  virtual void SetEnabledState(bool editable) = 0;
  // Joins the data source; the derived constructor's last step.
  void Attach();
  // The user changed the control.
  void Changed();
  // Writes now, keeping a refused value's message instead of throwing.
  void Commit();
  TFieldDataLink link_;
  TDataSource* source_ = nullptr;
  std::string fieldName_;
  QString lastError_;
  bool showing_ = false;
  bool changing_ = false;
};

class TEditLink : public TFieldLink {
  Q_OBJECT
 public:
  TEditLink(QLineEdit* edit, TDataSource* source, const std::string& fieldName);

 protected:
  void Show() override;
  void Write() override;
  void SetEnabledState(bool editable) override;

 private:
  QLineEdit* edit_;
};

class TCheckBoxLink : public TFieldLink {
  Q_OBJECT
 public:
  TCheckBoxLink(QCheckBox* box, TDataSource* source, const std::string& fieldName);

 protected:
  void Show() override;
  void Write() override;
  void SetEnabledState(bool editable) override;

 private:
  QCheckBox* box_;
};

// Items are shown; values (when given, one per item) are what the field
// stores. A stored value that no item has shows no item.
class TComboBoxLink : public TFieldLink {
  Q_OBJECT
 public:
  TComboBoxLink(QComboBox* combo, TDataSource* source, const std::string& fieldName, const QStringList& items,
                const QStringList& values = {});

 protected:
  void Show() override;
  void Write() override;
  void SetEnabledState(bool editable) override;

 private:
  QComboBox* combo_;
  QStringList values_;
};

// The buttons of the group in order; values[i] is what button i stores.
class TRadioGroupLink : public TFieldLink {
  Q_OBJECT
 public:
  TRadioGroupLink(QButtonGroup* group, TDataSource* source, const std::string& fieldName, const QStringList& values);

 protected:
  void Show() override;
  void Write() override;
  void SetEnabledState(bool editable) override;

 private:
  QButtonGroup* group_;
  QStringList values_;
};
