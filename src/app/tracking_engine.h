#pragma once

#include <QLoggingCategory>
#include <QString>

class QProcessEnvironment;
#include <QStringList>
class QUrl;
class QWidget;

// The parts of the tracking tab that depend on what the build and the
// platform offer. CMake picks one file for each:
//   engine:  tracking_module.cpp (loads the engine module at run time) or
//            tracking_noengine.cpp (a build without Qt WebEngine);
//   root:    tracking_posix.cpp or tracking_win.cpp.
namespace tracking {

Q_DECLARE_LOGGING_CATEGORY(lcTracking)

namespace engine {
// Why the engine cannot run in this process, as the note the tab shows,
// decided before anything of the engine is loaded; empty when it may run.
QString refusal();
// Loads the module (once) and makes a view filling `tab`, named
// "WebBrowser1". Null when the module cannot be loaded; `error` says why.
QWidget *createView(QWidget *tab, QString *error);
// Asks `view` to load `url` in its own frame; returns at once.
void navigate(QWidget *view, const QUrl &url);
} // namespace engine

// Whether the process runs with root's rights.
bool runningAsRoot();

// Whether the user switched the engine's sandbox off, read the way the
// engine reads it: QTWEBENGINE_DISABLE_SANDBOX present (any value), or
// --no-sandbox among the Chromium flags, which come from
// QTWEBENGINE_CHROMIUM_FLAGS when present, else from the program's
// arguments after --webEngineArgs.
bool sandboxSwitchedOff(const QProcessEnvironment &environment, const QStringList &arguments);

} // namespace tracking
