#pragma once
// Keys of the grids: Tab leaves a grid for the next control, as it does
// everywhere else in a window, so the buttons below a grid are reached from
// the keyboard; Ctrl+Tab and Ctrl+Shift+Tab move from cell to cell inside it.
class QAbstractItemView;

void UseTabToLeaveGrid(QAbstractItemView* view);
