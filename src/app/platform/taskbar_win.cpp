#include "taskbar.h"

#include "boxes.h"

#include <QAbstractNativeEventFilter>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <windows.h>

namespace taskbar {

namespace {

// The application window: a pixel under the centre of the main window,
// which it owns, so that nothing of it shows but its taskbar button and its
// entry in the task switcher. Activating it activates the main window;
// minimised, it takes the main window along (Windows hides owned windows
// with their owner); closed from the taskbar, it closes the main window.
class ApplicationWindow final : public QWidget, public QAbstractNativeEventFilter {
public:
    explicit ApplicationWindow(QWidget &mainWindow)
        : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), main_(&mainWindow)
    {
        setAttribute(Qt::WA_QuitOnClose, false);
        setWindowTitle(applicationTitle());
        setWindowIcon(mainWindow.windowIcon());
        const QScreen *screen = mainWindow.screen();
        setGeometry(QRect(screen ? screen->virtualGeometry().center() : QPoint(), QSize(1, 1)));
        // A button on the taskbar whatever its style.
        const HWND hwnd = reinterpret_cast<HWND>(winId());
        ::SetWindowLongPtrW(hwnd, GWL_EXSTYLE, ::GetWindowLongPtrW(hwnd, GWL_EXSTYLE) | WS_EX_APPWINDOW);
        QCoreApplication::instance()->installNativeEventFilter(this);
        mainWindow.installEventFilter(this);
    }

    // Owned, the main window no longer counts for Qt as the last window
    // closed: its closing ends the program here.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == main_ && event->type() == QEvent::Hide && !event->spontaneous()) {
            hide();
            if (QGuiApplication::quitOnLastWindowClosed())
                QCoreApplication::quit();
        }
        return false;
    }

    ~ApplicationWindow() override { QCoreApplication::instance()->removeNativeEventFilter(this); }

    // Minimising the main window minimises this window instead: an owned
    // window minimised on its own would sit as a small bar on the desktop.
    bool nativeEventFilter(const QByteArray &, void *message, qintptr *result) override
    {
        const MSG *msg = static_cast<const MSG *>(message);
        if (main_ && msg->message == WM_SYSCOMMAND && (msg->wParam & 0xFFF0) == SC_MINIMIZE
            && msg->hwnd == reinterpret_cast<HWND>(main_->winId())) {
            showMinimized();
            *result = 0;
            return true;
        }
        return false;
    }

protected:
    bool event(QEvent *event) override
    {
        if (event->type() == QEvent::WindowActivate && main_ && main_->isVisible() && main_->isEnabled())
            main_->activateWindow();
        return QWidget::event(event);
    }

    void closeEvent(QCloseEvent *event) override
    {
        event->ignore();
        if (main_)
            main_->close();
    }

private:
    QPointer<QWidget> main_;
};

} // namespace

void standFor(QWidget &mainWindow)
{
    auto *application = new ApplicationWindow(mainWindow);
    QObject::connect(&mainWindow, &QObject::destroyed, application, [application] { delete application; });
    application->show();
    // Owned by the application window, the main window gets no button.
    mainWindow.winId();
    mainWindow.windowHandle()->setTransientParent(application->windowHandle());
}

} // namespace taskbar
