// The tracking tab's web engine, loaded at run time from the module
// WAYBILL_TRACKING_MODULE_FILE: next to the program (a build tree), or in the
// program's own library folder (an installation). A test or benchmark can name
// another file through tracking::testing::setModulePath.
#include "tracking.h"
#include "tracking_engine.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibrary>
#include <QProcessEnvironment>
#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <functional>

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

using CreateBrowser = QWidget *(*)(QWidget *);
using Navigate = void (*)(QWidget *, const QUrl &);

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
        surface::prepareEngine();
        loaded = load();
    }
    return loaded;
}

} // namespace

QString engine::refusal()
{
    const QStringList paths = modulePaths();
    if (std::none_of(paths.begin(), paths.end(), [](const QString &path) { return QFileInfo::exists(path); }))
        return engineMissingNote();
    // Run as root, the engine's sandbox refuses to start and takes the whole
    // program down with it. Switching the sandbox off is the user's call, never
    // the program's, so without that switch the engine is not even loaded.
    if (runningAsRoot() && !sandboxSwitchedOff(QProcessEnvironment::systemEnvironment(), QCoreApplication::arguments()))
        return sandboxNote();
    return {};
}

QWidget *engine::createView(QWidget *tab, QString *error)
{
    const Module &loaded = module();
    if (!loaded.createBrowser) {
        *error = loaded.error;
        return nullptr;
    }
    QWidget *view = loaded.createBrowser(tab);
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
