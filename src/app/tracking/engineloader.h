#pragma once

#include <QString>

class QUrl;
class QWidget;

// How the tab reaches the web engine, which lives in a module of its own
// (engine/module.*). CMake picks one implementation: engineloader.cpp loads
// the module at run time; engineloader_none.cpp stands in for it in a build
// without Qt WebEngine (the Windows build).
namespace tracking::engine {

// Whether the module is there to be loaded; nothing is loaded to find out.
bool moduleFound();
// How a load of a view ended.
enum class Outcome { Loaded, LoadFailed, RenderProcessEnded };
// Told on the user-interface thread, while the view lives.
using OutcomeHandler = void (*)(void *context, Outcome outcome);

// Loads the module (once) and makes a view filling `tab`, named
// "WebBrowser1", that calls `told` with `context` whenever a load ends and
// when its page's process ends abnormally. Null when the module cannot be
// loaded; `error` says why.
QWidget *createView(QWidget *tab, QString *error, OutcomeHandler told, void *context);
// Asks `view` to load `url` in its own frame; returns at once.
void navigate(QWidget *view, const QUrl &url);

} // namespace tracking::engine
