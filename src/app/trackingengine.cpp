#include "trackingengine.h"

#include <QCoreApplication>
#include <QLayout>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <cstdio>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

QWebEngineProfile *profile = nullptr;

void deleteProfile()
{
    delete profile;
    profile = nullptr;
}

// The engine's sandbox refuses to start as root and takes the program down
// with it; as root, and only then, it is switched off before the engine starts.
void allowRunningAsRoot()
{
#ifdef Q_OS_UNIX
    if (geteuid() != 0)
        return;
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    std::fputs("waybillgen: running as root, so the web engine's sandbox is switched off\n", stderr);
#endif
}

} // namespace

QWebEngineProfile *trackingProfile()
{
    if (!profile) {
        allowRunningAsRoot();
        // No storage name: cookies, cache and history stay in memory.
        profile = new QWebEngineProfile;
        // Registered after the engine's own clean-up, so it runs before it.
        qAddPostRoutine(deleteProfile);
    }
    return profile;
}

QWebEngineView *waybillTrackingCreateBrowser(QWidget *tab)
{
    auto *view = new QWebEngineView(tab);
    view->setObjectName(QStringLiteral("WebBrowser1"));
    view->setPage(new QWebEnginePage(trackingProfile(), view));
    tab->layout()->addWidget(view);
    return view;
}

void waybillTrackingNavigate(QWebEngineView *browser, const QUrl &url)
{
    browser->load(url);
}
