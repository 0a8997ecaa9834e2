// The first change to the tracking tab keeps the window's native window: on
// a platform that draws with OpenGL (run under Xvfb with QT_QPA_PLATFORM=xcb),
// adding the engine's view to a window drawn without it used to make Qt
// destroy the native window and make a new one. Runs the program's own
// loading of the engine module.
#include "guitest.h"
#include "trackingtest.h"

#include "tracking/tracking.h"

#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QWindow>

namespace {

// Counts the native windows a widget has been given after the first.
class WinIdChanges : public QObject {
public:
    int count = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::WinIdChange)
            ++count;
        return false;
    }
};

constexpr int kLoadTimeoutMs = 60000;

} // namespace

class TrackingWindowTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { tracking::testing::setModulePath(QStringLiteral(WAYBILL_TRACKING_MODULE)); }
    void firstChangeKeepsTheNativeWindow();
};

void TrackingWindowTest::firstChangeKeepsTheNativeWindow()
{
    auto window = shownWindow();
    ModalCatcher catcher;
    trackingtest::Recorder recorder(QStringLiteral(WAYBILL_RECORDER_MODULE));
    tracking::testing::setViewHook([&recorder](QWidget *view) { QVERIFY2(recorder.install(view), qPrintable(recorder.error())); });

    const WId before = window->winId();
    QWindow *const handle = window->windowHandle();
    WinIdChanges changes;
    window->installEventFilter(&changes);

    auto *pages = child<QTabWidget>(window.get(), "PageControl1");
    for (int to : {1, 0, 1}) {
        QTest::mouseClick(pages->tabBar(), Qt::LeftButton, {}, pages->tabBar()->tabRect(to).center());
        QCOMPARE(pages->currentIndex(), to);
        QWidget *view = child<QWidget>(window.get(), "WebBrowser1");
        QCOMPARE(view->metaObject()->className(), "QWebEngineView");
        QSignalSpy finished(view, SIGNAL(loadFinished(bool)));
        QVERIFY(finished.wait(kLoadTimeoutMs) || !finished.isEmpty());
        QCOMPARE(window->winId(), before);
        QCOMPARE(window->windowHandle(), handle);
        QCOMPARE(changes.count, 0);
        QVERIFY(window->isVisible());
    }
    QCOMPARE(recorder.urls(), QByteArrayList(3, tracking::address()));
    QCOMPARE(catcher.boxes.size(), std::size_t(0));
    tracking::testing::setViewHook({});
}

WAYBILL_GUI_TEST_MAIN(TrackingWindowTest)

#include "tracking_window_test.moc"
