#include "trackingengine.h"

#include <QCoreApplication>
#include <QLayout>
#include <QLoggingCategory>
#include <QUrl>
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

// The engine's start-up report (its flags and OpenGL set-up) and Chromium's
// own log lines are for whoever debugs the engine, not for the user's
// terminal. Rules from QT_LOGGING_RULES or QT_LOGGING_CONF still win over the
// one set here, and Chromium's flags are left alone when the user gave any.
void quietEngine()
{
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
    if (QLoggingCategory(qPrintable(QStringLiteral("qt.webenginecontext"))).isInfoEnabled())
        return; // the user asked to hear the engine
    if (qEnvironmentVariableIsSet("QTWEBENGINE_CHROMIUM_FLAGS") || QCoreApplication::arguments().contains(QStringLiteral("--webEngineArgs")))
        return;
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--log-level=3"); // fatal errors only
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

} // namespace

QWebEngineProfile *trackingProfile()
{
    if (!profile) {
        quietEngine();
        // No storage name: cookies, cache and history stay in memory.
        profile = new QWebEngineProfile;
        // Registered after the engine's own clean-up, so it runs before it.
        qAddPostRoutine(deleteProfile);
    }
    return profile;
}

QWidget *waybillTrackingCreateBrowser(QWidget *tab)
{
    auto *view = new QWebEngineView(tab);
    view->setObjectName(QStringLiteral("WebBrowser1"));
    view->setPage(new TrackingPage(trackingProfile(), view));
    tab->layout()->addWidget(view);
    return view;
}

void waybillTrackingNavigate(QWidget *browser, const QUrl &url)
{
    static_cast<QWebEngineView *>(browser)->load(url);
}
