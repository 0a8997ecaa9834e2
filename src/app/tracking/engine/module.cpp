#include "module.h"

#include <QCoreApplication>
#include <QLayout>
#include <QLoggingCategory>
#include <QQuickWindow>
#include <QUrl>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

// The page's console messages: off unless asked for with a logging rule,
// e.g. QT_LOGGING_RULES="waybillgen.tracking.console=true".
Q_LOGGING_CATEGORY(lcConsole, "waybillgen.tracking.console", QtFatalMsg)

namespace {

QWebEngineProfile *profile = nullptr;

void deleteProfile()
{
    delete profile;
    profile = nullptr;
}

// Sends the page's console messages to a logging category of the program's
// own instead of the engine's "js" category, which prints them by default.
class TrackingPage : public QWebEnginePage {
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString &message, int line,
                                  const QString &source) override
    {
        const QByteArray file = source.toUtf8();
        QMessageLogger logger(file.constData(), line, nullptr, lcConsole().categoryName());
        switch (level) {
        case InfoMessageLevel:
            if (lcConsole().isInfoEnabled())
                logger.info().noquote() << message;
            break;
        case WarningMessageLevel:
            if (lcConsole().isWarningEnabled())
                logger.warning().noquote() << message;
            break;
        case ErrorMessageLevel:
            if (lcConsole().isCriticalEnabled())
                logger.critical().noquote() << message;
            break;
        }
    }
};

// The view of the tab, which tells the program how its loads end: a page
// shown, a load that failed (the engine's error page is no page), or the
// page's process gone. A load stopped by the next one tells nothing.
class TrackingView : public QWebEngineView {
public:
    TrackingView(QWidget *tab, WaybillTrackingTell tell, void *context)
        : QWebEngineView(tab)
    {
        setObjectName(QStringLiteral("WebBrowser1"));
        setPage(new TrackingPage(trackingProfile(), this));
        connect(page(), &QWebEnginePage::loadingChanged, this, [tell, context](const QWebEngineLoadingInfo &info) {
            if (info.status() == QWebEngineLoadingInfo::LoadFailedStatus)
                tell(context, WaybillTrackingLoadFailed);
            else if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus && !info.isErrorPage())
                tell(context, WaybillTrackingLoaded);
        });
        connect(page(), &QWebEnginePage::renderProcessTerminated, this,
                [tell, context](QWebEnginePage::RenderProcessTerminationStatus status, int) {
                    if (status != QWebEnginePage::NormalTerminationStatus)
                        tell(context, WaybillTrackingRenderProcessEnded);
                });
    }
    // Nothing is told once the view is going: the page it deletes may still report.
    ~TrackingView() override { disconnect(page(), nullptr, this, nullptr); }
};

// The view draws the page in software. Drawn through OpenGL, its first
// appearance would change how the whole main window is drawn, which Qt can only
// do by destroying the window's native window and making a new one: the window
// vanishes, comes back under another id with a new taskbar entry, and the first
// change of tab blocks meanwhile. Readying the window for OpenGL from the start
// instead would cost every start-up an OpenGL driver, for a tool used mostly
// without this tab. A query page needs no GPU.
void drawInSoftware()
{
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

} // namespace

QWebEngineProfile *trackingProfile()
{
    if (!profile) {
        drawInSoftware(); // before the engine starts and before any view exists
        // No storage name: cookies, cache and history stay in memory.
        profile = new QWebEngineProfile;
        // Registered after the engine's own clean-up, so it runs before it.
        qAddPostRoutine(deleteProfile);
    }
    return profile;
}

QWidget *waybillTrackingCreateBrowser(QWidget *tab, WaybillTrackingTell tell, void *context)
{
    trackingProfile(); // before any view exists
    auto *view = new TrackingView(tab, tell, context);
    tab->layout()->addWidget(view);
    return view;
}

void waybillTrackingNavigate(QWidget *browser, const QUrl &url)
{
    static_cast<QWebEngineView *>(browser)->load(url);
}
