#pragma once
// The language controller of one window: puts the active language's texts of
// that window (the file section named after the window's object name) on its
// widgets and actions, and again whenever the language changes. Switching
// back to a language without an entry restores the design-time text.
//
// Entries are "objectName.property"; the window's own properties use its own
// object name. The properties translated are text, title, windowTitle,
// toolTip, placeholderText, and items of a combo box (one item per line,
// replacing the texts by position and keeping the selection and item data).
// Excluded patterns ("*.Font.Name", "cbComPort.*") are matched without case
// against the entry's key, '*' standing for any run of characters and '?' for
// one.
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariant>
#include <QWidget>
#include <map>
#include <string>

class TLanguageManager;

class TLanguageController : public QObject {
  Q_OBJECT
 public:
  // Becomes a child of the window and applies the active language at once.
  TLanguageController(QWidget* window, const QStringList& excluded);
  TLanguageController(QWidget* window, const QStringList& excluded, TLanguageManager& manager);
  ~TLanguageController() override;

  void Apply();

 private:
  bool IsExcluded(const QString& key) const;
  struct TOriginal {
    QPointer<QObject> target;
    QByteArray property;
    QVariant value;  // QStringList for combo-box items
  };
  QObject* Find(const QString& name) const;
  bool Set(QObject* target, const QByteArray& property, const QString& value, const QString& key);

  QPointer<QWidget> window_;
  QStringList excluded_;
  TLanguageManager& manager_;
  int listener_ = 0;
  std::map<QString, TOriginal> originals_;  // every property ever changed
};
