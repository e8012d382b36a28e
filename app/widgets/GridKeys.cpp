/*
 * Turns off a view's own Tab navigation and filters its key presses, so that Ctrl+Tab becomes a
 * cell step. For that step the filter turns the navigation on, sends the view a plain Tab or
 * Backtab, and turns it off again.
 */
#include "app/widgets/GridKeys.h"

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QKeyEvent>

namespace {

class TGridTabKeys : public QObject {
 public:
  explicit TGridTabKeys(QAbstractItemView* view) : QObject(view), view_(view) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // While moving_ is set, the step sent below goes on to the view.
    if (watched != view_ || event->type() != QEvent::KeyPress || moving_) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    const bool tab = key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab;
    if (!tab || !(key->modifiers() & Qt::ControlModifier)) return false;
    // The view's own cell step, which it takes for a plain Tab while its tab
    // navigation is on.
    const bool back = key->key() == Qt::Key_Backtab || (key->modifiers() & Qt::ShiftModifier);
    moving_ = true;
    view_->setTabKeyNavigation(true);
    QKeyEvent step(QEvent::KeyPress, back ? Qt::Key_Backtab : Qt::Key_Tab,
                   back ? Qt::ShiftModifier : Qt::NoModifier);
    QCoreApplication::sendEvent(view_, &step);
    view_->setTabKeyNavigation(false);
    moving_ = false;
    return true;
  }

 private:
  QAbstractItemView* view_;
  bool moving_ = false;
};

}  // namespace

void UseTabToLeaveGrid(QAbstractItemView* view) {
  // The property marks a view already set up, so a second call adds no second filter.
  if (!view || view->property("qvGridTabKeys").toBool()) return;
  view->setProperty("qvGridTabKeys", true);
  view->setTabKeyNavigation(false);
  view->installEventFilter(new TGridTabKeys(view));
}
