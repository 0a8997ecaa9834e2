// Qt with OpenGL. The engine's view draws through OpenGL, and a window that
// gains such a child after it was shown has to change how it is drawn, which
// Qt can only do by destroying its native window and making a new one: the
// window vanishes, comes back with another id and a new taskbar entry, and the
// first change to the tracking tab blocks meanwhile. A window that may show the
// engine is therefore drawn through OpenGL from the start: a hidden OpenGL
// widget in it says so before its native window is made.
#include "tracking_engine.h"

#include <QGuiApplication>
#include <QOpenGLContext>
#include <QOpenGLWidget>
#include <QStringList>

QT_BEGIN_NAMESPACE
// Qt's own hook for the context every OpenGL context of the process shares
// with; Qt::AA_ShareOpenGLContexts would make it, but only when set before
// the application object exists.
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext *context);
QT_END_NAMESPACE

namespace tracking {
namespace {

QOpenGLContext *ownShareContext = nullptr;

void deleteShareContext()
{
    if (QOpenGLContext::globalShareContext() == ownShareContext)
        qt_gl_set_global_share_context(nullptr);
    delete ownShareContext;
    ownShareContext = nullptr;
}

// The engine hands its pictures to the window through this context, so it
// must exist before the window's own context is made. False without OpenGL.
bool shareOpenGLContexts()
{
    if (QOpenGLContext::globalShareContext())
        return true;
    auto *context = new QOpenGLContext;
    if (!context->create()) {
        delete context;
        return false;
    }
    ownShareContext = context;
    qt_gl_set_global_share_context(context);
    qAddPostRoutine(deleteShareContext);
    return true;
}

// Platforms that draw widget windows through OpenGL on request. The others
// (offscreen, minimal, vnc, linuxfb) cannot, and Qt 6.4 crashes on the first
// paint of a window holding an OpenGL widget there; on them the engine draws
// in software and the window never changes.
bool platformDrawsWithOpenGL()
{
    static const QStringList platforms{QStringLiteral("xcb"), QStringLiteral("wayland"),
                                       QStringLiteral("wayland-egl"), QStringLiteral("eglfs"),
                                       QStringLiteral("windows"), QStringLiteral("cocoa")};
    return platforms.contains(QGuiApplication::platformName());
}

} // namespace

void surface::prepare(QWidget *window)
{
    if (!platformDrawsWithOpenGL() || !shareOpenGLContexts())
        return;
    auto *marker = new QOpenGLWidget(window);
    marker->setObjectName(QStringLiteral("WebBrowser1Surface"));
    marker->setFocusPolicy(Qt::NoFocus);
    marker->hide();
}

void surface::prepareEngine()
{
    shareOpenGLContexts(); // where the window did not need it; without OpenGL the engine draws in software
}

} // namespace tracking
