// The tracking tab's web engine, loaded at run time from the module
// WAYBILL_TRACKING_MODULE_FILE (engine/module.cpp): next to the program (a
// build tree), or in the program's own library folder (an installation). A
// test or benchmark can name another file through
// tracking::testing::setModulePath.
#include "engineloader.h"

#include "engine/module.h"
#include "tracking.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibrary>
#include <QLoggingCategory>
#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <functional>
#include <memory>

namespace tracking {
namespace {

QString modulePathForTests;
std::function<void(QWidget *)> viewHook;

QStringList modulePaths()
{
    if (!modulePathForTests.isEmpty())
        return {modulePathForTests};
    const QString dir = QCoreApplication::applicationDirPath();
    const QString file = QStringLiteral(WAYBILL_TRACKING_MODULE_FILE);
    return {
        dir + QLatin1Char('/') + file,
        dir + QStringLiteral("/" WAYBILL_TRACKING_MODULE_INSTALL_DIR "/") + file,
    };
}

// The engine's start-up report (its flags and graphics set-up) and Chromium's
// own log lines are for whoever debugs the engine, not for the user's
// terminal: off unless a logging rule asks for the report, e.g.
// QT_LOGGING_RULES="qt.webenginecontext.info=true" (rules from QT_LOGGING_RULES
// or QT_LOGGING_CONF win over the one set here). Chromium's flags are left
// alone when the user gave any.
bool engineReportAsked = false;

void quietEngine()
{
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
    engineReportAsked = QLoggingCategory("qt.webenginecontext").isInfoEnabled();
    if (engineReportAsked || qEnvironmentVariableIsSet("QTWEBENGINE_CHROMIUM_FLAGS")
        || QCoreApplication::arguments().contains(QStringLiteral("--webEngineArgs")))
        return;
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--log-level=3"); // fatal errors only
}

// While it loads and starts, the engine warns twice that it has no OpenGL to
// draw with, which is how it is meant to run here (it draws in software, see
// engine/module.cpp). Those two warnings are dropped unless the engine's
// report was asked for; every other message passes.
class QuietStart {
public:
    QuietStart() { previous = qInstallMessageHandler(&QuietStart::filter); }
    ~QuietStart() { qInstallMessageHandler(previous); }
    QuietStart(const QuietStart &) = delete;
    QuietStart &operator=(const QuietStart &) = delete;

private:
    static void filter(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        const bool noOpenGL = message.startsWith(QLatin1String("Qt WebEngine seems to be initialized from a plugin"))
                              || message.startsWith(QLatin1String("No suitable graphics backend found"));
        if (type != QtWarningMsg || !noOpenGL || engineReportAsked)
            previous(type, context, message);
    }

    static inline QtMessageHandler previous = nullptr;
};

using CreateBrowser = decltype(&waybillTrackingCreateBrowser);
using Navigate = decltype(&waybillTrackingNavigate);

// The handler the view was made with, for the module's C callback.
struct Told {
    engine::OutcomeHandler handler;
    void *context;
};

void relayOutcome(void *told, int outcome)
{
    const auto *to = static_cast<const Told *>(told);
    switch (outcome) {
    case WaybillTrackingLoaded:
        return to->handler(to->context, engine::Outcome::Loaded);
    case WaybillTrackingLoadFailed:
        return to->handler(to->context, engine::Outcome::LoadFailed);
    case WaybillTrackingRenderProcessEnded:
        return to->handler(to->context, engine::Outcome::RenderProcessEnded);
    }
}

struct Module {
    CreateBrowser createBrowser = nullptr;
    Navigate navigate = nullptr;
    QString error; // why it could not be loaded
};

Module load()
{
    QStringList errors;
    for (const QString &path : modulePaths()) {
        QLibrary library(path); // never unloaded: the engine stays until the program ends
        if (!library.load()) {
            errors << library.errorString();
            continue;
        }
        Module module;
        module.createBrowser = reinterpret_cast<CreateBrowser>(library.resolve("waybillTrackingCreateBrowser"));
        module.navigate = reinterpret_cast<Navigate>(library.resolve("waybillTrackingNavigate"));
        if (!module.createBrowser || !module.navigate)
            return {nullptr, nullptr, QStringLiteral("The web browser module %1 lacks its entry points").arg(path)};
        return module;
    }
    return {nullptr, nullptr,
            QStringLiteral("The web browser module could not be loaded: %1").arg(errors.join(QStringLiteral("; ")))};
}

// Loaded once: a module that failed stays failed for the rest of the run
// (tests that name another file get that one tried).
const Module &module()
{
    static QStringList triedPaths;
    static Module loaded;
    if (const QStringList paths = modulePaths(); paths != triedPaths) {
        triedPaths = paths;
        quietEngine();
        const QuietStart quiet;
        loaded = load();
    }
    return loaded;
}

} // namespace

bool engine::moduleFound()
{
    const QStringList paths = modulePaths();
    return std::any_of(paths.begin(), paths.end(), [](const QString &path) { return QFileInfo::exists(path); });
}

QWidget *engine::createView(QWidget *tab, QString *error, OutcomeHandler told, void *context)
{
    const Module &loaded = module();
    if (!loaded.createBrowser) {
        *error = loaded.error;
        return nullptr;
    }
    QWidget *view = nullptr;
    {
        const QuietStart quiet; // the first view starts the engine
        // Lives as long as the view, which tells nothing once it is going.
        auto relay = std::make_unique<Told>(Told{told, context});
        view = loaded.createBrowser(tab, &relayOutcome, relay.get());
        QObject::connect(view, &QObject::destroyed, [kept = relay.release()] { delete kept; });
    }
    if (viewHook)
        viewHook(view);
    return view;
}

void engine::navigate(QWidget *view, const QUrl &url)
{
    module().navigate(view, url);
}

void testing::setModulePath(const QString &path)
{
    modulePathForTests = path;
}

void testing::setViewHook(std::function<void(QWidget *)> hook)
{
    viewHook = std::move(hook);
}

} // namespace tracking
