#pragma once

#include <QtGlobal>

class QUrl;
class QWebEngineProfile;
class QWidget;

// The web-engine side of the tracking tab, built as a module of its own and
// loaded by ../engineloader.cpp on the first change of tab; the entry points
// have C names so they can be looked up in it.
extern "C" {
// How a load of a browser made below ended.
enum WaybillTrackingOutcome {
    WaybillTrackingLoaded = 0,              // a page loaded (not an error page)
    WaybillTrackingLoadFailed = 1,          // the page could not be loaded
    WaybillTrackingRenderProcessEnded = 2,  // the process drawing it crashed or was killed
};
// Told on the user-interface thread, while the browser lives.
typedef void (*WaybillTrackingTell)(void *context, int outcome);

// A QWebEngineView named "WebBrowser1" filling `tab`; `tell` is called with
// `context` whenever a load ends and when the page's process ends abnormally.
Q_DECL_EXPORT QWidget *waybillTrackingCreateBrowser(QWidget *tab, WaybillTrackingTell tell, void *context);
// Asks `browser`, made by the function above, to load `url`; returns at once.
Q_DECL_EXPORT void waybillTrackingNavigate(QWidget *browser, const QUrl &url);
}

// The off-the-record profile every tracking browser uses, made on first use
// and deleted when the application ends.
Q_DECL_EXPORT QWebEngineProfile *trackingProfile();
