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
// Loads the module (once) and makes a view filling `tab`, named
// "WebBrowser1". Null when the module cannot be loaded; `error` says why.
QWidget *createView(QWidget *tab, QString *error);
// Asks `view` to load `url` in its own frame; returns at once.
void navigate(QWidget *view, const QUrl &url);

} // namespace tracking::engine
