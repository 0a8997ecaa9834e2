#include "tracking.h"

#include "buildconfig.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>
#include <QOpenGLContext>
#include <QStringList>

#include <stdexcept>

QT_BEGIN_NAMESPACE
// Qt's own hook for the context every OpenGL context of the process shares
// with; the web engine hands its textures across it.
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext *context);
QT_END_NAMESPACE

namespace tracking {
namespace {

#define WAYBILL_TRACKING_PARAM "innertype%3D" WAYBILL_TRACKING_NAME

// Stored already percent-encoded: it is handed over as it stands.
constexpr char kAddress[] = "https://" WAYBILL_TRACKING_HOST "/"
                            "?bd_user=0"
                            "&bd_sig=" WAYBILL_TRACKING_SIG
                            "&canvas_pos=search"
                            "&keyword=%E5%BF%AB%E9%80%92%E6%9F%A5%E8%AF%A2"
                            "&bd_param=" WAYBILL_TRACKING_PARAM
                            "&s_param=" WAYBILL_TRACKING_PARAM;

#undef WAYBILL_TRACKING_PARAM

using CreateBrowser = QWebEngineView *(*)(QWidget *);
using Navigate = void (*)(QWebEngineView *, const QUrl &);

struct Engine {
    CreateBrowser createBrowser = nullptr;
    Navigate navigate = nullptr;
};

QOpenGLContext *ownShareContext = nullptr;

void deleteShareContext()
{
    if (QOpenGLContext::globalShareContext() == ownShareContext)
        qt_gl_set_global_share_context(nullptr);
    delete ownShareContext;
    ownShareContext = nullptr;
}

// Linked in the ordinary way, the engine makes this context while the
// application object is built, which costs every start-up a GL driver. Made
// here, right before the engine is loaded, it costs only the runs that open the
// tracking tab. Without OpenGL the engine draws in software.
void shareOpenGLContexts()
{
    if (QOpenGLContext::globalShareContext())
        return;
    auto *context = new QOpenGLContext;
    if (!context->create()) {
        delete context;
        return;
    }
    // Qt::AA_ShareOpenGLContexts would ask for the same context, but only
    // before the application object exists; the engine needs just the context.
    ownShareContext = context;
    qt_gl_set_global_share_context(context);
    qAddPostRoutine(deleteShareContext);
}

QStringList modulePaths()
{
    const QString dir = QCoreApplication::applicationDirPath();
    const QString file = QStringLiteral(WAYBILL_TRACKING_MODULE_FILE);
    QStringList paths{
        dir + QLatin1Char('/') + file,
        dir + QStringLiteral("/" WAYBILL_TRACKING_MODULE_INSTALL_DIR "/") + file,
    };
    // Tests and benchmarks run from other folders of the build tree; an
    // installed program never looks into the folder it was built in.
    const QString buildTree = QStringLiteral(WAYBILL_BUILD_TREE "/");
    if (QDir(dir).canonicalPath().append(u'/').startsWith(buildTree))
        paths << QStringLiteral(WAYBILL_TRACKING_MODULE_BUILD_PATH);
    return paths;
}

Engine loadEngine()
{
    shareOpenGLContexts();
    QStringList errors;
    for (const QString &path : modulePaths()) {
        QLibrary module(path); // never unloaded: the engine stays until the program ends
        if (!module.load()) {
            errors << module.errorString();
            continue;
        }
        Engine engine;
        engine.createBrowser = reinterpret_cast<CreateBrowser>(module.resolve("waybillTrackingCreateBrowser"));
        engine.navigate = reinterpret_cast<Navigate>(module.resolve("waybillTrackingNavigate"));
        if (!engine.createBrowser || !engine.navigate)
            throw std::runtime_error("The web browser module " + path.toStdString() + " lacks its entry points");
        return engine;
    }
    throw std::runtime_error("The web browser module could not be loaded: " + errors.join(QStringLiteral("; ")).toStdString());
}

const Engine &engine()
{
    static const Engine loaded = loadEngine(); // tried again on the next call when it throws
    return loaded;
}

} // namespace

QByteArray address()
{
    return QByteArray::fromRawData(kAddress, sizeof kAddress - 1);
}

QUrl url()
{
    const QUrl parsed = QUrl::fromEncoded(address(), QUrl::StrictMode);
    if (!parsed.isValid())
        throw std::runtime_error("Invalid tracking address: " + parsed.errorString().toStdString());
    return parsed;
}

QWebEngineView *createBrowser(QWidget *tab)
{
    return engine().createBrowser(tab);
}

void navigate(QWebEngineView *browser, const QUrl &url)
{
    engine().navigate(browser, url);
}

} // namespace tracking
