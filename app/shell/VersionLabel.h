#pragma once
// Puts what TZRKToolbox::ShowVersion fills in onto a Qt label: the caption
// as its text and the build hint as its tool tip while the hint is shown.
#include <QLabel>
#include <QString>

#include <string>

#include "app/data/ZRKToolbox.h"

// Windows-1252 bytes of the program's own strings to the text Qt shows.
QString AnsiToQString(const std::string& text);

class TVersionLabelAdapter : public TVersionLabel {
 public:
  explicit TVersionLabelAdapter(QLabel& label) : Label_(label) {}
  void SetCaption(const std::string& caption) override;
  void SetHint(const std::string& hint) override;
  void SetShowHint(bool show) override;

 private:
  void Apply();
  QLabel& Label_;
  QString Hint_;
  bool ShowHint_ = false;
};
