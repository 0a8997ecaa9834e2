#include "guitest.h"

#include "buildconfig.h"
#include "tracking/tracking.h"
#include "tracking/fallback.h"
#include "tracking/engine/module.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMutex>
#include <QPlainTextEdit>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>

#include <csignal>

namespace {

// Generous: the first page of a run starts the engine's processes.
constexpr int kLoadTimeoutMs = 60000;
// After a load has ended, how long a further request would have to show up.
constexpr int kSettleMs = 300;

// Records every request the tracking profile makes and blocks it, so nothing
// reaches the network; only the test's own local page may load.
class Recorder : public QWebEngineUrlRequestInterceptor {
public:
    QList<QByteArray> urls;

    void interceptRequest(QWebEngineUrlRequestInfo &info) override
    {
        urls << info.requestUrl().toEncoded();
        info.block(!info.requestUrl().isLocalFile());
    }
};

enum class Way { Click, ArrowKey, CtrlTab, CtrlShiftTab };

// How the page of the tracking tab fails.
enum class Failure { TrackingAddress, MissingPage, CrashAddress, ProcessKilled };

// Every message logged in the process, with its category.
struct Logged {
    QByteArray category;
    QString text;
};
QMutex loggedMutex; // the engine logs from threads of its own
QList<Logged> logged;
QtMessageHandler previousHandler = nullptr;

void recordMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    {
        const QMutexLocker lock(&loggedMutex);
        logged << Logged{context.category, text};
    }
    previousHandler(type, context, text);
}

QStringList loggedIn(const char *category)
{
    const QMutexLocker lock(&loggedMutex);
    QStringList texts;
    for (const Logged &message : std::as_const(logged)) {
        if (message.category == category)
            texts << message.text;
    }
    return texts;
}

QTemporaryDir pageDir;

// A local page of the test's own (file: requests are let through).
QUrl localPage(const QString &name, const QByteArray &html)
{
    QFile page(pageDir.filePath(name));
    if (!page.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(page.fileName()));
    page.write(html);
    return QUrl::fromLocalFile(page.fileName());
}

} // namespace

Q_DECLARE_METATYPE(Way)
Q_DECLARE_METATYPE(Failure)

class TrackingTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // The window loads the engine module the way the program does; here it
        // is the one this test links, so both share the profile.
        tracking::testing::setModulePath(QStringLiteral(WAYBILL_TRACKING_MODULE));
        if (tracking::runningAsRoot()
            && !tracking::sandboxSwitchedOff(QProcessEnvironment::systemEnvironment(), QCoreApplication::arguments()))
            QFAIL("As root the engine runs only with its sandbox off: set QTWEBENGINE_DISABLE_SANDBOX=1");
        previousHandler = qInstallMessageHandler(recordMessage);
        flagsSetByUser = qEnvironmentVariableIsSet("QTWEBENGINE_CHROMIUM_FLAGS");
        flagsAtStart = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
        // The engine starts with the first view, as in the program.
        tracking::testing::setViewHook([this](QWidget *view) {
            static_cast<QWebEngineView *>(view)->page()->profile()->setUrlRequestInterceptor(&recorder);
        });
    }
    void cleanupTestCase()
    {
        tracking::testing::setViewHook({});
        trackingProfile()->setUrlRequestInterceptor(nullptr);
        qInstallMessageHandler(previousHandler);
    }
    void init()
    {
        recorder.urls.clear();
        window = shownWindow();
        catcher = std::make_unique<ModalCatcher>();
        pages = child<QTabWidget>(window.get(), "PageControl1");
    }
    void cleanup()
    {
        // The tool never speaks for the browser: no box, whatever happened.
        QCOMPARE(catcher->boxes.size(), std::size_t(0));
        catcher.reset();
        window.reset();
    }

    void addressHasTheSixPairsInOrder();
    void nothingIsRequestedAtStartUp();
    void everyChangeOfTabRequestsTheAddressOnce_data();
    void everyChangeOfTabRequestsTheAddressOnce();
    void clickOnTheActiveTabRequestsNothing();
    void browserFillsTheTabOffTheRecord();
    void localPageLoads();
    void failedPageShowsTheNoteAndTheAddress_data();
    void failedPageShowsTheNoteAndTheAddress();
    void loadingShowsTheAddressFromTheFirstMoment();
    void keyboardWorksOverTheCoveredPage_data();
    void keyboardWorksOverTheCoveredPage();
    void engineSpeaksOnlyWhenAsked();

private:
    QWebEngineView *browser() { return window->findChild<QWebEngineView *>(QStringLiteral("WebBrowser1")); }
    void clickTab(int index)
    {
        QTabBar *bar = pages->tabBar();
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(index).center());
    }
    void change(Way way, int to);
    // Waits until `count` requests were made and the last load has ended,
    // then a little longer so that any extra request would be seen.
    void expectRequests(qsizetype count);

    Recorder recorder;
    bool flagsSetByUser = false;
    QByteArray flagsAtStart;
    std::unique_ptr<TForm1> window;
    std::unique_ptr<ModalCatcher> catcher;
    QTabWidget *pages = nullptr;
};

void TrackingTest::change(Way way, int to)
{
    QWidget *memo = child<QPlainTextEdit>(window.get(), "Memo1");
    // Towards the tracking tab the keys come from the list on the first tab;
    // back again they come from the tab strip, the browser keeping its own keys.
    QWidget *from = to == 1 ? memo : static_cast<QWidget *>(pages->tabBar());
    switch (way) {
    case Way::Click:
        clickTab(to);
        break;
    case Way::ArrowKey:
        pages->tabBar()->setFocus();
        QTest::keyClick(pages->tabBar(), to == 1 ? Qt::Key_Right : Qt::Key_Left);
        break;
    case Way::CtrlTab:
        from->setFocus();
        QTest::keyClick(from, Qt::Key_Tab, Qt::ControlModifier);
        break;
    case Way::CtrlShiftTab:
        from->setFocus();
        QTest::keyClick(from, Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
        break;
    }
    QCOMPARE(pages->currentIndex(), to);
}

void TrackingTest::expectRequests(qsizetype count)
{
    QTRY_COMPARE_WITH_TIMEOUT(recorder.urls.size(), count, kLoadTimeoutMs);
    QWebEngineView *view = browser();
    QVERIFY(view);
    QTRY_VERIFY_WITH_TIMEOUT(!view->page()->isLoading(), kLoadTimeoutMs);
    QTest::qWait(kSettleMs);
    QCOMPARE(recorder.urls.size(), count);
    for (const QByteArray &url : std::as_const(recorder.urls))
        QCOMPARE(url, tracking::address());
}

void TrackingTest::addressHasTheSixPairsInOrder()
{
    const QByteArray address = tracking::address();
    const QByteArray start = "https://" WAYBILL_TRACKING_HOST "/?";
    QVERIFY2(address.startsWith(start), address.constData());

    const QList<QByteArray> pairs = address.mid(start.size()).split('&');
    QCOMPARE(pairs.size(), 6);
    QList<QByteArray> keys, values;
    for (const QByteArray &pair : pairs) {
        const qsizetype eq = pair.indexOf('=');
        QVERIFY2(eq > 0, pair.constData());
        keys << pair.left(eq);
        values << pair.mid(eq + 1);
    }
    QCOMPARE(keys, (QList<QByteArray>{"bd_user", "bd_sig", "canvas_pos", "keyword", "bd_param", "s_param"}));
    QCOMPARE(values[0], QByteArray("0"));
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(QString::fromLatin1(values[1])).hasMatch(),
             values[1].constData());
    QCOMPARE(values[2], QByteArray("search"));
    QCOMPARE(values[3], QByteArray("%E5%BF%AB%E9%80%92%E6%9F%A5%E8%AF%A2"));
    QCOMPARE(QByteArray::fromPercentEncoding(values[3]), QStringLiteral("快递查询").toUtf8());
    QCOMPARE(values[4], QByteArray("innertype%3D" WAYBILL_TRACKING_NAME));
    QCOMPARE(values[5], values[4]);

    // Parsed strictly and written back, not one byte changes.
    const QUrl url = tracking::url();
    QVERIFY(url.isValid());
    QCOMPARE(url.toEncoded(), address);
}

void TrackingTest::nothingIsRequestedAtStartUp()
{
    QTest::qWait(kSettleMs);
    QCOMPARE(pages->currentIndex(), 0);
    QVERIFY(!browser());
    QVERIFY(recorder.urls.isEmpty());
}

void TrackingTest::everyChangeOfTabRequestsTheAddressOnce_data()
{
    QTest::addColumn<Way>("way");
    QTest::newRow("click on the tab") << Way::Click;
    QTest::newRow("arrow keys in the tab strip") << Way::ArrowKey;
    QTest::newRow("Ctrl+Tab from Memo1") << Way::CtrlTab;
    QTest::newRow("Ctrl+Shift+Tab from Memo1") << Way::CtrlShiftTab;
}

void TrackingTest::everyChangeOfTabRequestsTheAddressOnce()
{
    QFETCH(Way, way);
    // Two round trips: there and back, each change one request, hidden or not.
    for (int trip = 0; trip < 2; ++trip) {
        change(way, 1);
        expectRequests(4 * trip + 1);
        QVERIFY(browser()->isVisible());
        QCOMPARE(browser()->url().toEncoded(), tracking::address());
        change(way, 0);
        expectRequests(4 * trip + 2);
        QVERIFY(!browser()->isVisible());
        // A third and fourth change, by the tab strip, count the same.
        clickTab(1);
        expectRequests(4 * trip + 3);
        clickTab(0);
        expectRequests(4 * trip + 4);
    }
}

void TrackingTest::clickOnTheActiveTabRequestsNothing()
{
    clickTab(0);
    QTest::qWait(kSettleMs);
    QVERIFY(!browser());
    QVERIFY(recorder.urls.isEmpty());

    clickTab(1);
    expectRequests(1);
    clickTab(1);
    expectRequests(1);
    QCOMPARE(pages->currentIndex(), 1);
}

void TrackingTest::browserFillsTheTabOffTheRecord()
{
    clickTab(1);
    expectRequests(1);
    QWebEngineView *view = browser();
    QWidget *tab = child<QWidget>(window.get(), "TabSheet2");
    QCOMPARE(view->parentWidget(), tab);
    QCOMPARE(view->geometry(), tab->rect());
    window->resize(900, 700);
    QTRY_COMPARE(tab->width(), window->width() - (pages->width() - tab->width()));
    QTRY_COMPARE(view->geometry(), tab->rect());

    QWebEngineProfile *profile = view->page()->profile();
    QCOMPARE(profile, trackingProfile());
    QVERIFY(profile->isOffTheRecord());
    QCOMPARE(profile->persistentCookiesPolicy(), QWebEngineProfile::NoPersistentCookies);
    QCOMPARE(profile->httpCacheType(), QWebEngineProfile::MemoryHttpCache);

    // The same browser serves every later change.
    clickTab(0);
    expectRequests(2);
    QCOMPARE(browser(), view);
}

void TrackingTest::localPageLoads()
{
    const QUrl local = localPage(QStringLiteral("page.html"),
                                 "<!doctype html><html><head><meta charset=\"utf-8\"><title>本地页</title></head>"
                                 "<body><p>快递查询</p></body></html>");
    clickTab(1);
    expectRequests(1);
    QWebEngineView *view = browser();
    QSignalSpy finished(view, &QWebEngineView::loadFinished);
    view->load(local);
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, kLoadTimeoutMs);
    QCOMPARE(finished.at(0).at(0).toBool(), true);
    QCOMPARE(view->title(), QStringLiteral("本地页"));
    QCOMPARE(view->url(), local);
}

void TrackingTest::failedPageShowsTheNoteAndTheAddress_data()
{
    QTest::addColumn<Failure>("failure");
    QTest::addColumn<QString>("note");
    // The recorder blocks the tracking address, which fails its load as a
    // machine without network would.
    QTest::newRow("tracking address unreachable") << Failure::TrackingAddress << tracking::loadFailedNote();
    QTest::newRow("page that does not exist") << Failure::MissingPage << tracking::loadFailedNote();
    QTest::newRow("page's process crashes") << Failure::CrashAddress << tracking::pageEndedNote();
    QTest::newRow("page's process killed") << Failure::ProcessKilled << tracking::pageEndedNote();
}

void TrackingTest::failedPageShowsTheNoteAndTheAddress()
{
    QFETCH(Failure, failure);
    QFETCH(QString, note);
    const auto cover = [this] { return window->findChild<QWidget *>(QStringLiteral("TrackingFallback")); };
    const auto covered = [&cover] { return cover() && !cover()->isHidden(); };

    clickTab(1);
    expectRequests(1);
    QWebEngineView *view = browser();
    if (failure != Failure::TrackingAddress) {
        // A page that loads takes the note away; then it fails.
        QSignalSpy finished(view, &QWebEngineView::loadFinished);
        view->load(localPage(QStringLiteral("good.html"), "<!doctype html><title>good</title><p>good</p>"));
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, kLoadTimeoutMs);
        QVERIFY(finished.at(0).at(0).toBool());
        QTRY_VERIFY(!covered());
        switch (failure) {
        case Failure::TrackingAddress:
            break;
        case Failure::MissingPage:
            view->load(QUrl::fromLocalFile(pageDir.filePath(QStringLiteral("missing.html"))));
            break;
        case Failure::CrashAddress:
            view->load(QUrl(QStringLiteral("chrome://crash")));
            break;
        case Failure::ProcessKilled: {
            const qint64 pid = view->page()->renderProcessPid();
            QVERIFY(pid > 0);
            QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
            break;
        }
        }
    }

    // The note, the address and the button, over the whole view.
    QTRY_VERIFY_WITH_TIMEOUT(covered(), kLoadTimeoutMs);
    QWidget *panel = cover();
    QVERIFY(panel->isVisible());
    QCOMPARE(panel->parentWidget(), view);
    QCOMPARE(panel->geometry(), view->rect());
    QCOMPARE(child<QLabel>(panel, "TrackingNote")->text(), note);
    // The address as shown, with the marks where it may wrap.
    QCOMPARE(child<QTextBrowser>(panel, "TrackingLink")->toPlainText(),
             tracking::wrappableAddress(QString::fromLatin1(tracking::address())));
    auto *button = child<QPushButton>(panel, "OpenInBrowser");
    QVERIFY(button->isVisible());
    QCOMPARE(button->text(), QStringLiteral("在浏览器中打开"));
    window->resize(window->width() + 60, window->height() + 40);
    QTRY_COMPARE(panel->geometry(), view->rect());

    // The next change of tab tries the page again (failing once more here).
    recorder.urls.clear(); // the local pages of the test
    clickTab(0);
    expectRequests(1);
    clickTab(1);
    expectRequests(2);
    QTRY_VERIFY_WITH_TIMEOUT(covered(), kLoadTimeoutMs);
    QCOMPARE(child<QLabel>(cover(), "TrackingNote")->text(), tracking::loadFailedNote());
    QCOMPARE(browser(), view);
}

// Every load, the first included, shows the note that the page is loading,
// the address and the button at once, before anything has come back; the
// failure's note takes its place, and a page that loads takes it away.
void TrackingTest::loadingShowsTheAddressFromTheFirstMoment()
{
    const auto cover = [this] { return window->findChild<QWidget *>(QStringLiteral("TrackingFallback")); };
    for (int visit = 0; visit < 2; ++visit) {
        clickTab(1);
        QWidget *panel = cover();
        QVERIFY(panel);
        QVERIFY(panel->isVisible());
        QCOMPARE(child<QLabel>(panel, "TrackingNote")->text(), tracking::loadingNote());
        QVERIFY(child<QTextBrowser>(panel, "TrackingLink")->isVisible());
        QVERIFY(child<QPushButton>(panel, "OpenInBrowser")->isVisible());
        // Laid out as before it is first drawn, it is what shows: above
        // whatever the engine has added to the view for the page.
        QCoreApplication::sendPostedEvents();
        QWidget *shown = browser()->childAt(browser()->rect().center());
        QVERIFY2(shown == panel || panel->isAncestorOf(shown), shown ? shown->metaObject()->className() : "nothing");
        if (const QString shots = qEnvironmentVariable("WAYBILL_SCREENSHOT_DIR"); !shots.isEmpty() && visit == 0) {
            if (child<QLabel>(panel, "TrackingNote")->text() == tracking::loadingNote())
                window->grab().save(QDir(shots).filePath(QStringLiteral("tracking tab, loading.png")));
        }
        QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>(panel, "TrackingNote")->text(), tracking::loadFailedNote(),
                                  kLoadTimeoutMs);
        QVERIFY(panel->isVisible());
        if (const QString shots = qEnvironmentVariable("WAYBILL_SCREENSHOT_DIR"); !shots.isEmpty() && visit == 0)
            window->grab().save(QDir(shots).filePath(QStringLiteral("tracking tab, failed.png")));
        clickTab(0);
    }
    clickTab(1);
    QSignalSpy finished(browser(), &QWebEngineView::loadFinished);
    browser()->load(localPage(QStringLiteral("good.html"), "<!doctype html><title>good</title><p>good</p>"));
    QTRY_VERIFY_WITH_TIMEOUT(cover()->isHidden(), kLoadTimeoutMs);
}

// The keyboard over the note that stands for the page, while it loads and
// once it has failed: Right leaves the focus in the tab strip, Tab reaches
// the link and the button (never the page under them), the key presses the
// focused one, and Left leads back.
void TrackingTest::keyboardWorksOverTheCoveredPage_data()
{
    QTest::addColumn<bool>("failed");
    QTest::addColumn<bool>("onLink");
    QTest::addColumn<int>("key");
    for (bool failed : {false, true})
        for (bool onLink : {true, false})
            for (int key : {int(Qt::Key_Space), int(Qt::Key_Return)})
                QTest::addRow("%s, %s, %s", failed ? "failed" : "loading", onLink ? "link" : "button",
                              key == Qt::Key_Space ? "Space" : "Enter")
                    << failed << onLink << key;
}

void TrackingTest::keyboardWorksOverTheCoveredPage()
{
    QFETCH(bool, failed);
    QFETCH(bool, onLink);
    QFETCH(int, key);
    QList<QUrl> opened;
    tracking::testing::setOpener([&opened](const QUrl &url) {
        opened << url;
        return true;
    });
    const auto restore = qScopeGuard([] { tracking::testing::setOpener({}); });
    QApplication::setActiveWindow(window.get());
    QTabBar *bar = pages->tabBar();
    QTRY_VERIFY(bar->hasFocus());
    QTest::keyClick(bar, Qt::Key_Right);
    QCOMPARE(pages->currentIndex(), 1);
    QWidget *panel = window->findChild<QWidget *>(QStringLiteral("TrackingFallback"));
    QVERIFY(panel && panel->isVisible());
    if (failed) {
        QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>(panel, "TrackingNote")->text(), tracking::loadFailedNote(),
                                  kLoadTimeoutMs);
    }
    QVERIFY2(bar->hasFocus(), qPrintable(QApplication::focusWidget()->metaObject()->className()));

    auto *link = child<QTextBrowser>(panel, "TrackingLink");
    auto *button = child<QPushButton>(panel, "OpenInBrowser");
    QTest::keyClick(bar, Qt::Key_Tab);
    QVERIFY2(link->hasFocus(), qPrintable(QApplication::focusWidget()->metaObject()->className()));
    QTest::keyClick(link, Qt::Key_Tab);
    QVERIFY2(button->hasFocus(), qPrintable(QApplication::focusWidget()->metaObject()->className()));
    QWidget *target = onLink ? static_cast<QWidget *>(link) : button;
    if (onLink)
        QTest::keyClick(button, Qt::Key_Backtab, Qt::ShiftModifier);
    QVERIFY(target->hasFocus());
    QTest::keyClick(target, Qt::Key(key));
    QCOMPARE(opened.size(), 1);
    QCOMPARE(opened.first().toEncoded(), tracking::address());

    for (int i = 0; i < 4 && !bar->hasFocus(); ++i)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    QVERIFY2(bar->hasFocus(), qPrintable(QApplication::focusWidget()->metaObject()->className()));
    QTest::keyClick(bar, Qt::Key_Left);
    QCOMPARE(pages->currentIndex(), 0);
    if (failed) {
        expectRequests(2);
    } else {
        // Keys faster than any hand: the load made on the way back took the
        // place of the first before it had started; only its end is awaited.
        QTRY_VERIFY_WITH_TIMEOUT(!browser()->page()->isLoading(), kLoadTimeoutMs);
    }
}

// Run twice by ctest: as it is, and with QT_LOGGING_RULES asking for the
// engine's start-up report and the page's console.
void TrackingTest::engineSpeaksOnlyWhenAsked()
{
    const QString rules = qEnvironmentVariable("QT_LOGGING_RULES");
    const bool reportAsked = rules.contains(QLatin1String("qt.webenginecontext.info=true"));
    const bool consoleAsked = rules.contains(QLatin1String("waybillgen.tracking.console=true"));

    const QUrl local = localPage(QStringLiteral("console.html"),
                                 "<!doctype html><html><body><script>"
                                 "console.log('log line'); console.warn('warn line'); console.error('error line');"
                                 "</script></body></html>");
    clickTab(1);
    expectRequests(1);
    QWebEngineView *view = browser();
    QSignalSpy finished(view, &QWebEngineView::loadFinished);
    const qsizetype before = loggedIn("waybillgen.tracking.console").size(); // the error page's own
    view->load(local);
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, kLoadTimeoutMs);
    const auto consoleOfThePage = [before] { return loggedIn("waybillgen.tracking.console").mid(before); };
    const QStringList console{QStringLiteral("log line"), QStringLiteral("warn line"), QStringLiteral("error line")};
    if (consoleAsked)
        QTRY_COMPARE_WITH_TIMEOUT(consoleOfThePage(), console, kLoadTimeoutMs);
    QTest::qWait(kSettleMs);

    QCOMPARE(loggedIn("js"), QStringList());
    QCOMPARE(consoleOfThePage(), consoleAsked ? console : QStringList());
    QVERIFY(consoleAsked || loggedIn("waybillgen.tracking.console").isEmpty());
    QCOMPARE(!loggedIn("qt.webenginecontext").isEmpty(), reportAsked);
    // Chromium's own log lines: kept to fatal errors unless the user set its
    // flags or asked for the engine's report.
    QCOMPARE(qEnvironmentVariableIsSet("QTWEBENGINE_CHROMIUM_FLAGS"), flagsSetByUser || !reportAsked);
    if (flagsSetByUser)
        QCOMPARE(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS"), flagsAtStart);
    else if (!reportAsked)
        QCOMPARE(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS"), QByteArray("--log-level=3"));
}

WAYBILL_GUI_TEST_MAIN(TrackingTest)

#include "tracking_test.moc"
