#pragma once
// Drives a modal dialog from a test: the action is queued to run on the
// dialog once it is up, and the caller then enters the dialog's own loop.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <functional>

// Waits for the dialog a little, then fails and closes whatever is modal so
// that the test ends instead of hanging.
template <typename Dialog>
void WhenModal(std::function<void(Dialog&)> action, int triesLeft = 200) {
  QTimer::singleShot(triesLeft == 200 ? 0 : 10, [action, triesLeft] {
    if (auto* dialog = qobject_cast<Dialog*>(QApplication::activeModalWidget())) {
      action(*dialog);
    } else if (triesLeft > 0) {
      WhenModal<Dialog>(action, triesLeft - 1);
    } else {
      ADD_FAILURE() << "no modal dialog of the expected kind";
      if (QWidget* other = QApplication::activeModalWidget()) other->close();
    }
  });
}
