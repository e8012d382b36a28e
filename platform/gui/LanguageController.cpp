/*
 * Translates one window from the language manager's entries for its form. Apply first restores the
 * originals recorded so far, then splits each entry's key into object name and property, and Set
 * records the original before writing the new text. The manager calls Apply again through the
 * registered listener, which the destructor removes.
 */
#include "platform/gui/LanguageController.h"

#include <QComboBox>
#include <algorithm>
#include <iterator>

#include "platform/Language.h"

namespace {

const char* const kTranslatable[] = {"text", "title", "windowTitle", "toolTip", "placeholderText"};

// Wildcard match without case: '*' any run, '?' one character.
bool Matches(const QString& pattern, const QString& text) {
  // The last '*' is remembered with the text position it has reached; on a mismatch it swallows
  // one more character and matching resumes after it. "a*c" against "abcc" fails at 'b', then at
  // the text's end beyond the first 'c', and succeeds with the star holding "bc".
  qsizetype p = 0, t = 0, star = -1, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || pattern[p].toCaseFolded() == text[t].toCaseFolded())) {
      ++p, ++t;
    } else if (star >= 0) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern left over means the text ended too soon: "ab?" does not match "ab".
  return p == pattern.size();
}

QStringList ItemTexts(const QComboBox* box) {
  QStringList texts;
  for (int i = 0; i < box->count(); ++i) texts << box->itemText(i);
  return texts;
}

void SetItemTexts(QComboBox* box, const QStringList& texts) {
  // The shorter count wins: two texts for three items leave the third item as it is.
  for (int i = 0; i < box->count() && i < texts.size(); ++i) box->setItemText(i, texts[i]);
}

}  // namespace

TLanguageController::TLanguageController(QWidget* window, const QStringList& excluded)
    : TLanguageController(window, excluded, LangManager()) {}

TLanguageController::TLanguageController(QWidget* window, const QStringList& excluded,
                                         TLanguageManager& manager)
    : QObject(window), window_(window), excluded_(excluded), manager_(manager) {
  listener_ = manager_.AddChangeListener([this] { Apply(); });
  Apply();
}

// The listener captures this, so it must not stay registered once the controller is gone.
TLanguageController::~TLanguageController() { manager_.RemoveChangeListener(listener_); }

bool TLanguageController::IsExcluded(const QString& key) const {
  for (const auto& pattern : excluded_)
    if (Matches(pattern, key)) return true;
  return false;
}

QObject* TLanguageController::Find(const QString& name) const {
  // findChild searches only below the window, so the window's own name is tested separately.
  if (name == window_->objectName()) return window_;
  return window_->findChild<QObject*>(name);
}

bool TLanguageController::Set(QObject* target, const QByteArray& property, const QString& value,
                              const QString& key) {
  auto* box = qobject_cast<QComboBox*>(target);
  const bool items = property == "items";
  if (items ? !box
            : std::find(std::begin(kTranslatable), std::end(kTranslatable), property) ==
                  std::end(kTranslatable))
    return false;
  const QVariant current = items ? QVariant(ItemTexts(box)) : target->property(property);
  // An object without the property yields an invalid value and is refused here; setProperty would
  // otherwise add a dynamic property.
  if (!items && current.metaType().id() != QMetaType::QString) return false;
  // try_emplace keeps the first value stored under a key, so later languages do not overwrite the
  // original.
  originals_.try_emplace(key, TOriginal{target, property, current});
  if (items) SetItemTexts(box, value.split('\n'));
  else target->setProperty(property, value);
  return true;
}

void TLanguageController::Apply() {
  if (!window_) return;
  // Back to the design-time texts first, so that a language lacking an
  // entry shows the original rather than the previous language's text.
  for (auto& [key, original] : originals_) {
    // The pointer turns null when the widget is destroyed; its record stays and is skipped.
    if (!original.target) continue;
    if (auto* box = qobject_cast<QComboBox*>(original.target.data()); box && original.property == "items")
      SetItemTexts(box, original.value.toStringList());
    else
      original.target->setProperty(original.property, original.value);
  }
  QString form = window_->objectName();
  if (form.isEmpty()) form = QString::fromLatin1(window_->metaObject()->className());
  for (const auto& [rawKey, rawValue] : manager_.FormEntries(form.toStdString())) {
    const QString key = QString::fromStdString(rawKey);
    const qsizetype dot = key.lastIndexOf('.');
    // Drops keys with no dot (-1) or with nothing before it (0).
    if (dot <= 0 || IsExcluded(key)) continue;
    QObject* target = Find(key.left(dot));
    if (target) Set(target, key.mid(dot + 1).toUtf8(), QString::fromStdString(rawValue), key);
  }
}
