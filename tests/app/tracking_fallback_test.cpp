// The tracking tab where the web engine cannot run: a build without it, a
// module that is missing or does not load, or root with the engine's sandbox
// on. The tab then shows a note, the address as a link and a button that
// opens the address in the user's browser, and only on a click.
#include "guitest.h"
#include "trackingtest.h"

#include "tracking/tracking.h"
#include "tracking/fallback.h"

#include <QDesktopServices>
#include <QLabel>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextBrowser>

namespace {

// Stands in for the user's browser: takes the addresses QDesktopServices
// would open.
class BrowserStandIn : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;

public Q_SLOTS:
    // Qt finds this slot by its name, "open", as init() registers it. Renaming one without the
    // other still compiles and fails only when an address is opened.
    void open(const QUrl &url) { opened << url; }
};

// What the module path leads to in a row of the first test: no file, a text file, a library that
// lacks the functions looked up in it, or the real engine module run by root with the sandbox on.
enum class Module { Missing, NotALibrary, WithoutEntryPoints, RealAsRoot };

#ifdef WAYBILL_TRACKING_MODULE
// Chooses the rows of the first test. The module paths themselves stay inside #ifdef, since an
// undefined macro would not compile even in a branch that is never taken.
constexpr bool kBuiltWithEngine = true;
#else
constexpr bool kBuiltWithEngine = false;
#endif

} // namespace

// Stands outside the unnamed namespace because the macro specialises a Qt template, which has to
// be done at global scope.
Q_DECLARE_METATYPE(Module)

class TrackingFallbackTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        // As root the engine runs only with its sandbox off: switched off here
        // as a user would, so that only the module decides.
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
        for (const char *scheme : {"http", "https"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &browser, "open");
        browser.opened.clear();
    }
    // Runs after a failed or skipped row too. URL handlers and the module path outlive the window;
    // left set, they would carry over into the next row.
    void cleanup()
    {
        for (const char *scheme : {"http", "https"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
        tracking::testing::setModulePath({});
    }

    void noteLinkAndButtonInsteadOfThePage_data();
    void noteLinkAndButtonInsteadOfThePage();
    void failureToOpenShowsALineNotABox();
    void sandboxSwitchesAreReadAsTheEngineReadsThem_data();
    void sandboxSwitchesAreReadAsTheEngineReadsThem();

private:
    BrowserStandIn browser;
};

void TrackingFallbackTest::noteLinkAndButtonInsteadOfThePage_data()
{
    QTest::addColumn<Module>("module");
    QTest::addColumn<QString>("note");
    QTest::newRow("module missing") << Module::Missing << tracking::engineMissingNote();
    QTest::newRow("module not a library") << Module::NotALibrary << tracking::engineMissingNote();
    // The two rows above need no engine and run in every build; these two are kept to a build that
    // has it.
    if (kBuiltWithEngine) {
        QTest::newRow("library without the entry points") << Module::WithoutEntryPoints << tracking::engineMissingNote();
        QTest::newRow("root, sandbox on") << Module::RealAsRoot << tracking::sandboxNote();
    }
}

// Puts the module into the row's state, visits the tracking tab for the first time, then checks
// the panel and what a click opens. Path and environment are settled before the window exists, so
// the window cannot pick up an earlier state.
void TrackingFallbackTest::noteLinkAndButtonInsteadOfThePage()
{
    QFETCH(Module, module);
    QFETCH(QString, note);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    switch (module) {
    case Module::Missing:
        // The directory is new and empty, so no file of this name is in it.
        tracking::testing::setModulePath(dir.filePath(QStringLiteral("libwaybill_tracking.so")));
        break;
    case Module::NotALibrary: {
        QFile text(dir.filePath(QStringLiteral("libwaybill_tracking.so")));
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.write("not a library\n");
        // Closed before the path is handed on, so that the buffered text is in the file by the
        // time something tries to load it.
        text.close();
        tracking::testing::setModulePath(text.fileName());
        break;
    }
    case Module::WithoutEntryPoints:
#ifdef WAYBILL_RECORDER_MODULE
        // The request recorder is a real library made for another purpose: here the missing entry
        // points, not an unreadable file, must lead to the note.
        tracking::testing::setModulePath(QStringLiteral(WAYBILL_RECORDER_MODULE));
#endif
        break;
    case Module::RealAsRoot:
        if (!tracking::runningAsRoot())
            QSKIP("runs only as root: the engine's sandbox refuses root alone");
#ifdef WAYBILL_TRACKING_MODULE
        tracking::testing::setModulePath(QStringLiteral(WAYBILL_TRACKING_MODULE));
#endif
        // The user has not switched the sandbox off.
        qunsetenv("QTWEBENGINE_DISABLE_SANDBOX");
        // The flags go as well, since a --no-sandbox among them also counts as off. init() sets
        // the other variable again before the next row, but not this one.
        qunsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
        break;
    }

    auto window = shownWindow();
    ModalCatcher catcher;
    auto *pages = child<QTabWidget>(window.get(), "PageControl1");
    auto *tab = child<QWidget>(window.get(), "TabSheet2");
    const QSize windowSize = window->size();
    QTabBar *bar = pages->tabBar();
    const auto clickTab = [bar](int index) { QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(index).center()); };

    // The panel is made by the first visit to the tab, not together with the window.
    QVERIFY(!tab->findChild<QWidget *>(QStringLiteral("WebBrowser1")));
    clickTab(1);
    QCOMPARE(pages->currentIndex(), 1);
    // The engine's own view bears the same object name, so finding it does not prove the fallback;
    // the note, link and button looked up inside it do.
    auto *panel = child<QWidget>(window.get(), "WebBrowser1");
    QCOMPARE(panel->parentWidget(), tab);
    QTRY_COMPARE(panel->geometry(), tab->rect());
    QCOMPARE(window->size(), windowSize); // the long address did not widen the window

    QCOMPARE(child<QLabel>(panel, "TrackingNote")->text(), note);
    auto *link = child<QTextBrowser>(panel, "TrackingLink");
    QCOMPARE(link->toPlainText(), QString::fromLatin1(tracking::address()));
    QVERIFY(link->isVisible());
    QVERIFY2(link->height() >= link->document()->size().height(), "the wrapped address is cut off");
    auto *button = child<QPushButton>(panel, "OpenInBrowser");
    QCOMPARE(button->text(), QStringLiteral("在浏览器中打开"));
    QVERIFY(button->isVisible());

    // Changes of tab, both ways, open nothing.
    clickTab(0);
    clickTab(1);
    // The same pointer: coming back shows the first panel again instead of building another.
    QCOMPARE(child<QWidget>(window.get(), "WebBrowser1"), panel);
    // Gives an opening that was only queued the time to happen before the list is checked.
    QTest::qWait(100);
    QVERIFY(browser.opened.isEmpty());

    // The button, then the link, each open the address exactly once.
    QTest::mouseClick(button, Qt::LeftButton);
    // cursorRect() answers in coordinates of the viewport, so the click is sent there and not to
    // the browser widget. Position 5 lies a few characters into the address.
    QTextCursor onLink(link->document());
    onLink.setPosition(5);
    QTest::mouseClick(link->viewport(), Qt::LeftButton, {}, link->cursorRect(onLink).center());
    QCOMPARE(browser.opened.size(), 2);
    for (const QUrl &url : std::as_const(browser.opened))
        QCOMPARE(url.toEncoded(), tracking::address());
    QVERIFY(!child<QLabel>(panel, "OpenFailed")->isVisible());

    QCOMPARE(catcher.boxes.size(), std::size_t(0));
#ifdef WAYBILL_TRACKING_MODULE
    if (module == Module::RealAsRoot) {
        // The kernel lists mapped files by their resolved paths. A path with a symbolic link in it
        // would match nothing, and the check would pass even with the module loaded.
        const QString real = QFileInfo(QStringLiteral(WAYBILL_TRACKING_MODULE)).canonicalFilePath();
        QVERIFY2(trackingtest::mappedFiles(real).isEmpty(), "the engine module was loaded though it could not run");
    }
#endif
}

void TrackingFallbackTest::failureToOpenShowsALineNotABox()
{
    if (QGuiApplication::platformName() != QLatin1String("offscreen"))
        QSKIP("only the offscreen platform is sure to have no browser to open");
    for (const char *scheme : {"http", "https"})
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    tracking::testing::setModulePath(QStringLiteral("/nonexistent/libwaybill_tracking.so"));
    auto window = shownWindow();
    ModalCatcher catcher;
    auto *pages = child<QTabWidget>(window.get(), "PageControl1");
    QTest::mouseClick(pages->tabBar(), Qt::LeftButton, {}, pages->tabBar()->tabRect(1).center());
    QCOMPARE(pages->currentIndex(), 1);
    auto *failed = child<QLabel>(window.get(), "OpenFailed");
    QVERIFY(!failed->isVisible());
    QTest::mouseClick(child<QPushButton>(window.get(), "OpenInBrowser"), Qt::LeftButton);
    // Checked without waiting: the failure has to be known and shown by the time the click
    // returns.
    QVERIFY(failed->isVisible());
    QCOMPARE(failed->text(), QStringLiteral("未能打开浏览器，请复制上面的地址，在浏览器中打开。"));
    QCOMPARE(catcher.boxes.size(), std::size_t(0));
}

void TrackingFallbackTest::sandboxSwitchesAreReadAsTheEngineReadsThem_data()
{
    QTest::addColumn<QStringList>("environment"); // NAME=value
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("off");

    const QStringList program{QStringLiteral("waybillgen")};
    const auto list = [](std::initializer_list<const char *> items) {
        QStringList strings;
        for (const char *item : items)
            strings << QString::fromLatin1(item);
        return strings;
    };
    QTest::newRow("nothing") << QStringList() << program << false;
    QTest::newRow("DISABLE_SANDBOX=1") << list({"QTWEBENGINE_DISABLE_SANDBOX=1"}) << program << true;
    // The engine looks only at whether the variable is there.
    QTest::newRow("DISABLE_SANDBOX=0") << list({"QTWEBENGINE_DISABLE_SANDBOX=0"}) << program << true;
    QTest::newRow("DISABLE_SANDBOX empty") << list({"QTWEBENGINE_DISABLE_SANDBOX="}) << program << true;
    // The value is a list of switches, and the one that matters need not come first.
    QTest::newRow("flags --no-sandbox") << list({"QTWEBENGINE_CHROMIUM_FLAGS=--log-level=0 --no-sandbox"}) << program
                                        << true;
    QTest::newRow("flags -no-sandbox") << list({"QTWEBENGINE_CHROMIUM_FLAGS=-no-sandbox"}) << program << true;
    // The quotes are part of the variable's value and have to be stripped before the switch is
    // compared.
    QTest::newRow("flags quoted") << list({"QTWEBENGINE_CHROMIUM_FLAGS=\"--no-sandbox\""}) << program << true;
    // The whole name has to match: --no-sandboxes merely begins with the switch.
    QTest::newRow("flags other switch") << list({"QTWEBENGINE_CHROMIUM_FLAGS=--no-sandboxes --disable-gpu"}) << program
                                        << false;
    QTest::newRow("flags without dashes") << list({"QTWEBENGINE_CHROMIUM_FLAGS=no-sandbox"}) << program << false;
    QTest::newRow("arguments after --webEngineArgs")
        << QStringList() << list({"waybillgen", "--webEngineArgs", "--no-sandbox"}) << true;
    QTest::newRow("arguments without --webEngineArgs") << QStringList() << list({"waybillgen", "--no-sandbox"})
                                                       << false;
    // The variable, even without the switch, replaces the arguments.
    QTest::newRow("flags set, switch in arguments")
        << list({"QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu"}) << list({"waybillgen", "--webEngineArgs", "--no-sandbox"})
        << false;
}

void TrackingFallbackTest::sandboxSwitchesAreReadAsTheEngineReadsThem()
{
    QFETCH(QStringList, environment);
    QFETCH(QStringList, arguments);
    QFETCH(bool, off);
    // Starts empty instead of copying the process's environment, where init() has set
    // QTWEBENGINE_DISABLE_SANDBOX and would turn every row to "off".
    QProcessEnvironment env;
    // Splits at the first "=" only: "QTWEBENGINE_CHROMIUM_FLAGS=--log-level=0 --no-sandbox" gives
    // the value "--log-level=0 --no-sandbox". With nothing after the "=" the variable is still
    // inserted, with an empty value.
    for (const QString &entry : std::as_const(environment))
        env.insert(entry.section(u'=', 0, 0), entry.section(u'=', 1));
    QCOMPARE(tracking::sandboxSwitchedOff(env, arguments), off);
}

WAYBILL_GUI_TEST_MAIN(TrackingFallbackTest)

#include "tracking_fallback_test.moc"
