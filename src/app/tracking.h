#pragma once

#include <QByteArray>
#include <QUrl>

class QWebEngineView;
class QWidget;

// The tracking tab. The web engine lives in a module of its own that is
// loaded on the first change of tab, so the program starts, and stays, as a
// plain Widgets program until the user asks for the tracking page.
namespace tracking {

// The tracking page's address, exactly the bytes the browser is to request.
QByteArray address();

// The same address as a URL, parsed strictly and never re-encoded.
QUrl url();

// Loads the engine module (once) and builds the browser, filling `tab`.
// Throws std::runtime_error when the module or its entry points are missing.
QWebEngineView *createBrowser(QWidget *tab);

// Asks `browser` to load `url` in its own frame; returns at once.
void navigate(QWebEngineView *browser, const QUrl &url);

} // namespace tracking
