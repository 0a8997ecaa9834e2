#pragma once

#include <QtGlobal>

class QUrl;
class QWebEngineProfile;
class QWebEngineView;
class QWidget;

// The web-engine side of the tracking tab, built as a module of its own and
// loaded by tracking.cpp on the first change of tab; the entry points have C
// names so they can be looked up in it.
extern "C" {
Q_DECL_EXPORT QWebEngineView *waybillTrackingCreateBrowser(QWidget *tab);
Q_DECL_EXPORT void waybillTrackingNavigate(QWebEngineView *browser, const QUrl &url);
}

// The off-the-record profile every tracking browser uses, made on first use
// and deleted when the application ends.
Q_DECL_EXPORT QWebEngineProfile *trackingProfile();
