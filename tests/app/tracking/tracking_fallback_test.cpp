// The tracking tab where the web engine cannot run: a build without it, a
// module that is missing or does not load, or root with the engine's sandbox
// on. The tab then shows a note, the address as a link and a button that
// opens the address in the user's browser, and only on a click.
#include "guitest.h"
#include "trackingtest.h"

#include "tracking/tracking.h"
#include "tracking/fallback.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QLabel>
#include <QTextBlock>
#include <QTextLayout>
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
    void open(const QUrl &url) { opened << url; }
};

enum class Module { Missing, NotALibrary, WithoutEntryPoints, RealAsRoot };

// A key that presses what has the focus.
struct PressKey {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
};

// What the keyboard presses on the tracking tab.
enum class Target { Link, Button };

// The address as the user copies it from the tab: select all, Ctrl+C.
QString copiedAddress(QTextBrowser *link)
{
    QGuiApplication::clipboard()->clear();
    link->selectAll();
    QTest::keyClick(link, Qt::Key_C, Qt::ControlModifier);
    link->textCursor().clearSelection();
    return QGuiApplication::clipboard()->text();
}

// The characters each line of the wrapped address ends with, the last line
// left out; and the lines joined, to compare with the address.
QStringList lineEnds(QTextBrowser *link, QString *joined)
{
    QStringList ends;
    joined->clear();
    for (QTextBlock block = link->document()->begin(); block.isValid(); block = block.next()) {
        const QString text = block.text();
        QTextLayout *layout = block.layout();
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            QString part = text.mid(line.textStart(), line.textLength());
            part.remove(QChar(u'\u200b'));
            *joined += part;
            if (i + 1 < layout->lineCount())
                ends << part.right(1);
        }
    }
    return ends;
}

#ifdef WAYBILL_TRACKING_MODULE
constexpr bool kBuiltWithEngine = true;
#else
constexpr bool kBuiltWithEngine = false;
#endif

} // namespace

Q_DECLARE_METATYPE(Module)
Q_DECLARE_METATYPE(PressKey)
Q_DECLARE_METATYPE(Target)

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
    void cleanup()
    {
        for (const char *scheme : {"http", "https"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
        tracking::testing::setModulePath({});
        tracking::testing::setOpener({});
    }

    void noteLinkAndButtonInsteadOfThePage_data();
    void noteLinkAndButtonInsteadOfThePage();
    void failureToOpenShowsALineNotABox();
    void keyboardReachesAndPressesTheLinkAndTheButton_data();
    void keyboardReachesAndPressesTheLinkAndTheButton();
    void failedLineBelongsToTheLastAttempt_data();
    void failedLineBelongsToTheLastAttempt();
    void addressWrapsOnlyAfterItsMarks_data();
    void addressWrapsOnlyAfterItsMarks();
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
    if (kBuiltWithEngine) {
        QTest::newRow("library without the entry points") << Module::WithoutEntryPoints << tracking::engineMissingNote();
        QTest::newRow("root, sandbox on") << Module::RealAsRoot << tracking::sandboxNote();
    }
}

void TrackingFallbackTest::noteLinkAndButtonInsteadOfThePage()
{
    QFETCH(Module, module);
    QFETCH(QString, note);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    switch (module) {
    case Module::Missing:
        tracking::testing::setModulePath(dir.filePath(QStringLiteral("libwaybill_tracking.so")));
        break;
    case Module::NotALibrary: {
        QFile text(dir.filePath(QStringLiteral("libwaybill_tracking.so")));
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.write("not a library\n");
        text.close();
        tracking::testing::setModulePath(text.fileName());
        break;
    }
    case Module::WithoutEntryPoints:
#ifdef WAYBILL_RECORDER_MODULE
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

    QVERIFY(!tab->findChild<QWidget *>(QStringLiteral("WebBrowser1")));
    clickTab(1);
    QCOMPARE(pages->currentIndex(), 1);
    auto *panel = child<QWidget>(window.get(), "WebBrowser1");
    QCOMPARE(panel->parentWidget(), tab);
    QTRY_COMPARE(panel->geometry(), tab->rect());
    QCOMPARE(window->size(), windowSize); // the long address did not widen the window

    QCOMPARE(child<QLabel>(panel, "TrackingNote")->text(), note);
    auto *link = child<QTextBrowser>(panel, "TrackingLink");
    QCOMPARE(copiedAddress(link), QString::fromLatin1(tracking::address()));
    QVERIFY(link->isVisible());
    QVERIFY2(link->height() >= link->document()->size().height(), "the wrapped address is cut off");
    auto *button = child<QPushButton>(panel, "OpenInBrowser");
    QCOMPARE(button->text(), QStringLiteral("在浏览器中打开"));
    QVERIFY(button->isVisible());

    // Changes of tab, both ways, open nothing.
    clickTab(0);
    clickTab(1);
    QCOMPARE(child<QWidget>(window.get(), "WebBrowser1"), panel);
    QTest::qWait(100);
    QVERIFY(browser.opened.isEmpty());

    // The button, then the link, each open the address exactly once.
    QTest::mouseClick(button, Qt::LeftButton);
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
    QVERIFY(failed->isVisible());
    QCOMPARE(failed->text(), QStringLiteral("未能打开浏览器，请复制上面的地址，在浏览器中打开。"));
    QCOMPARE(catcher.boxes.size(), std::size_t(0));
}


// The tab by keyboard alone, in a fresh window: Right from the tab strip
// opens it and leaves the focus there, Tab reaches the link and then the
// button, each showing the focus, the key presses it once, and Shift+Tab and
// Left lead back to the first tab.
void TrackingFallbackTest::keyboardReachesAndPressesTheLinkAndTheButton_data()
{
    QTest::addColumn<Target>("target");
    QTest::addColumn<PressKey>("press");
    const std::pair<const char *, PressKey> keys[] = {
        {"Space", {Qt::Key_Space, Qt::NoModifier}},
        {"Enter", {Qt::Key_Return, Qt::NoModifier}},
        {"keypad Enter", {Qt::Key_Enter, Qt::KeypadModifier}},
    };
    for (const auto &[name, key] : keys) {
        QTest::addRow("link, %s", name) << Target::Link << key;
        QTest::addRow("button, %s", name) << Target::Button << key;
    }
}

void TrackingFallbackTest::keyboardReachesAndPressesTheLinkAndTheButton()
{
    QFETCH(Target, target);
    QFETCH(PressKey, press);
    tracking::testing::setModulePath(QStringLiteral("/nonexistent/libwaybill_tracking.so"));
    auto window = shownWindow();
    ModalCatcher catcher;
    QApplication::setActiveWindow(window.get());
    auto *pages = child<QTabWidget>(window.get(), "PageControl1");
    QTabBar *bar = pages->tabBar();
    QTRY_VERIFY(bar->hasFocus());

    QTest::keyClick(bar, Qt::Key_Right);
    QCOMPARE(pages->currentIndex(), 1);
    QVERIFY(bar->hasFocus());
    auto *link = child<QTextBrowser>(window.get(), "TrackingLink");
    auto *button = child<QPushButton>(window.get(), "OpenInBrowser");
    const QImage linkUnfocused = link->grab().toImage();
    const QImage buttonUnfocused = button->grab().toImage();

    QTest::keyClick(bar, Qt::Key_Tab);
    QVERIFY2(link->hasFocus(), qPrintable(QApplication::focusWidget()->objectName()));
    QVERIFY2(link->grab().toImage() != linkUnfocused, "the link does not show the focus");
    if (const QString shots = qEnvironmentVariable("WAYBILL_SCREENSHOT_DIR"); !shots.isEmpty()) {
        QTest::qWait(20); // the layout settles as it does on screen
        window->grab().save(QDir(shots).filePath(QStringLiteral("tracking tab, focus on the link.png")));
    }
    QTest::keyClick(link, Qt::Key_Tab);
    QVERIFY2(button->hasFocus(), qPrintable(QApplication::focusWidget()->objectName()));
    QVERIFY2(button->grab().toImage() != buttonUnfocused, "the button does not show the focus");
    if (target == Target::Link)
        QTest::keyClick(button, Qt::Key_Backtab, Qt::ShiftModifier);
    QWidget *pressed = target == Target::Link ? static_cast<QWidget *>(link) : button;
    QVERIFY(pressed->hasFocus());

    QTest::keyClick(pressed, press.key, press.modifiers);
    QCOMPARE(browser.opened.size(), 1);
    QCOMPARE(browser.opened.first().toEncoded(), tracking::address());
    QVERIFY(!child<QLabel>(window.get(), "OpenFailed")->isVisible());

    // Back to the tab strip, whose arrows change the tab again.
    while (!bar->hasFocus() && QApplication::focusWidget())
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    QTest::keyClick(bar, Qt::Key_Left);
    QCOMPARE(pages->currentIndex(), 0);
    QCOMPARE(browser.opened.size(), 1);
    QCOMPARE(catcher.boxes.size(), std::size_t(0));
}

// The line saying the browser did not open is about the last attempt alone:
// a later open that works, or the page tried again (the next change to the
// tab), takes it away.
void TrackingFallbackTest::failedLineBelongsToTheLastAttempt_data()
{
    QTest::addColumn<QString>("steps"); // o: an open that works, x: one that fails, t: the tab left and entered again
    QTest::addColumn<QString>("shown"); // after each step, 1 when the line shows
    QTest::newRow("fails") << QStringLiteral("x") << QStringLiteral("1");
    QTest::newRow("fails, then works") << QStringLiteral("xo") << QStringLiteral("10");
    QTest::newRow("works, then fails") << QStringLiteral("ox") << QStringLiteral("01");
    QTest::newRow("fails, tab again") << QStringLiteral("xt") << QStringLiteral("10");
    QTest::newRow("fails, tab again, fails") << QStringLiteral("xtx") << QStringLiteral("101");
    QTest::newRow("fails twice, works") << QStringLiteral("xxo") << QStringLiteral("110");
}

void TrackingFallbackTest::failedLineBelongsToTheLastAttempt()
{
    QFETCH(QString, steps);
    QFETCH(QString, shown);
    tracking::testing::setModulePath(QStringLiteral("/nonexistent/libwaybill_tracking.so"));
    bool works = true;
    int opens = 0;
    tracking::testing::setOpener([&](const QUrl &url) {
        ++opens;
        return works && url.toEncoded() == tracking::address();
    });
    auto window = shownWindow();
    ModalCatcher catcher;
    auto *pages = child<QTabWidget>(window.get(), "PageControl1");
    QTabBar *bar = pages->tabBar();
    const auto clickTab = [bar](int index) { QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(index).center()); };
    clickTab(1);
    auto *failed = child<QLabel>(window.get(), "OpenFailed");
    auto *button = child<QPushButton>(window.get(), "OpenInBrowser");
    for (qsizetype i = 0; i < steps.size(); ++i) {
        switch (steps[i].unicode()) {
        case u'o':
        case u'x':
            works = steps[i] == u'o';
            QTest::mouseClick(button, Qt::LeftButton);
            break;
        case u't':
            clickTab(0);
            clickTab(1);
            break;
        }
        QVERIFY2(failed->isVisible() == (shown[i] == u'1'), qPrintable(QStringLiteral("after step %1").arg(i + 1)));
        if (failed->isVisible())
            QCOMPARE(failed->text(), QStringLiteral("未能打开浏览器，请复制上面的地址，在浏览器中打开。"));
    }
    QCOMPARE(opens, int(steps.count(u'o') + steps.count(u'x')));
    QCOMPARE(catcher.boxes.size(), std::size_t(0));
}

// At every width of the window each line of the address ends in "/", "?",
// "&" or "=", and the lines together are the address; Ctrl+C copies it
// whole. Only a window too narrow for its longest part (the keyword's
// escapes, about 230 pixels) breaks that part where it must.
void TrackingFallbackTest::addressWrapsOnlyAfterItsMarks_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("marksOnly");
    QTest::addRow("160 px") << 160 << false;
    for (int width : {260, 320, 400, 480, 571, 700, 900, 1400})
        QTest::addRow("%d px", width) << width << true;
}

void TrackingFallbackTest::addressWrapsOnlyAfterItsMarks()
{
    QFETCH(int, width);
    QFETCH(bool, marksOnly);
    tracking::testing::setModulePath(QStringLiteral("/nonexistent/libwaybill_tracking.so"));
    auto window = shownWindow();
    ModalCatcher catcher;
    auto *pages = child<QTabWidget>(window.get(), "PageControl1");
    QTest::mouseClick(pages->tabBar(), Qt::LeftButton, {}, pages->tabBar()->tabRect(1).center());
    window->resize(width, window->height());
    auto *link = child<QTextBrowser>(window.get(), "TrackingLink");
    QTRY_VERIFY(link->width() <= std::max(width, window->minimumSizeHint().width()));
    QCoreApplication::processEvents();

    QString joined;
    const QStringList ends = lineEnds(link, &joined);
    QCOMPARE(joined, QString::fromLatin1(tracking::address()));
    for (const QString &end : ends)
        QVERIFY2(!marksOnly || QStringLiteral("/?&=").contains(end), qPrintable(QStringLiteral("a line ends in %1").arg(end)));
    if (width <= 400)
        QVERIFY2(!ends.isEmpty(), "the address did not wrap in a narrow window");
    QVERIFY2(link->height() >= link->document()->size().height(), "the wrapped address is cut off");
    QCOMPARE(copiedAddress(link), QString::fromLatin1(tracking::address()));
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
    QTest::newRow("flags --no-sandbox") << list({"QTWEBENGINE_CHROMIUM_FLAGS=--log-level=0 --no-sandbox"}) << program
                                        << true;
    QTest::newRow("flags -no-sandbox") << list({"QTWEBENGINE_CHROMIUM_FLAGS=-no-sandbox"}) << program << true;
    QTest::newRow("flags quoted") << list({"QTWEBENGINE_CHROMIUM_FLAGS=\"--no-sandbox\""}) << program << true;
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
    QProcessEnvironment env;
    for (const QString &entry : std::as_const(environment))
        env.insert(entry.section(u'=', 0, 0), entry.section(u'=', 1));
    QCOMPARE(tracking::sandboxSwitchedOff(env, arguments), off);
}

WAYBILL_GUI_TEST_MAIN(TrackingFallbackTest)

#include "tracking_fallback_test.moc"
