// The installed program's tracking tab: this test is copied into the bin
// folder of an installed tree (check-tracking-installed.sh) and runs the
// program's own window and start-up there, so the engine module is found the
// way the installed program finds it. The first change to the tracking tab
// must load that module, start the engine's helper processes and request
// exactly the tracking address (recorded and blocked: no network).
#include "guitest.h"
#include "trackingtest.h"

#include "tracking/tracking.h"

#include <QDir>
#include <QTabBar>
#include <QTabWidget>

namespace {
constexpr int kLoadTimeoutMs = 60000;
}

class TrackingInstalledTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void changeToTheTrackingTabStartsTheEngine();
};

void TrackingInstalledTest::changeToTheTrackingTabStartsTheEngine()
{
    const QString prefix = QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/..")).canonicalPath();
    QVERIFY2(QCoreApplication::applicationDirPath().endsWith(QLatin1String("/bin")),
             "copy this test into the bin folder of an installed tree");

    trackingtest::Recorder recorder(QStringLiteral(WAYBILL_RECORDER_MODULE));
    tracking::testing::setViewHook([&recorder](QWidget *view) { QVERIFY2(recorder.install(view), qPrintable(recorder.error())); });
    auto window = shownWindow();
    ModalCatcher catcher;
    QVERIFY2(!trackingtest::engineLoaded(), "the engine was loaded at start-up");

    auto *pages = child<QTabWidget>(window.get(), "PageControl1");
    QTest::mouseClick(pages->tabBar(), Qt::LeftButton, {}, pages->tabBar()->tabRect(1).center());
    QCOMPARE(pages->currentIndex(), 1);
    QWidget *view = child<QWidget>(window.get(), "WebBrowser1");
    QCOMPARE(view->metaObject()->className(), "QWebEngineView");
    QCOMPARE(view->parentWidget(), child<QWidget>(window.get(), "TabSheet2"));

    // The module came from the installed tree's library folder.
    const QStringList modules = trackingtest::mappedFiles(QStringLiteral("libwaybill_tracking"));
    QCOMPARE(modules.size(), 1);
    QVERIFY2(modules[0].startsWith(prefix + QStringLiteral("/lib")), qPrintable(modules[0]));

    QTRY_COMPARE_WITH_TIMEOUT(recorder.urls(), QByteArrayList{tracking::address()}, kLoadTimeoutMs);
    QTRY_VERIFY2_WITH_TIMEOUT(trackingtest::descendantPrograms().filter(QStringLiteral("/QtWebEngineProcess")).size() > 0,
                              qPrintable(trackingtest::descendantPrograms().join(u' ')), kLoadTimeoutMs);
    QCOMPARE(catcher.boxes.size(), std::size_t(0));
    tracking::testing::setViewHook({});
}

WAYBILL_GUI_TEST_MAIN(TrackingInstalledTest)

#include "tracking_installed_test.moc"
