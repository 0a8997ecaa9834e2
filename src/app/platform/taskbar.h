#pragma once

class QWidget;

namespace taskbar {

// The program's entry on the taskbar and in the task switcher reads the
// application title while the main window's caption shows the tool's title.
// Windows: a window of the application's own, visible but of no size, bears
// the title and owns the main window, which so gets no taskbar button of its
// own (taskbar_win.cpp). Elsewhere the window manager names the entry after
// the window's caption and nothing is done (taskbar_posix.cpp).
void standFor(QWidget &mainWindow);

} // namespace taskbar
