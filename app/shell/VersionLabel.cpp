/*
 * Turns Windows-1252 strings into Qt text for a label; the hint and its switch are stored
 * separately and Apply joins them, so they may arrive in either order.
 */
#include "app/shell/VersionLabel.h"

#include "db/base/Win1252.h"

QString AnsiToQString(const std::string& text) {
  return QString::fromStdU16String(Win1252ToUtf16(text));
}

void TVersionLabelAdapter::SetCaption(const std::string& caption) {
  Label_.setText(AnsiToQString(caption));
}

void TVersionLabelAdapter::SetHint(const std::string& hint) {
  Hint_ = AnsiToQString(hint);
  Apply();
}

void TVersionLabelAdapter::SetShowHint(bool show) {
  ShowHint_ = show;
  Apply();
}

void TVersionLabelAdapter::Apply() { Label_.setToolTip(ShowHint_ ? Hint_ : QString()); }
