#pragma once

#include <QtGlobal>

class QUrl;
class QWebEngineProfile;
class QWidget;

// The web-engine side of the tracking tab, built as a module of its own and
// loaded by ../engineloader.cpp on the first change of tab; the entry points
// have C names so they can be looked up in it.
extern "C" {
// A QWebEngineView named "WebBrowser1" filling `tab`.
Q_DECL_EXPORT QWidget *waybillTrackingCreateBrowser(QWidget *tab);
// Asks `browser`, made by the function above, to load `url`; returns at once.
Q_DECL_EXPORT void waybillTrackingNavigate(QWidget *browser, const QUrl &url);
}

// The off-the-record profile every tracking browser uses, made on first use
// and deleted when the application ends.
Q_DECL_EXPORT QWebEngineProfile *trackingProfile();
