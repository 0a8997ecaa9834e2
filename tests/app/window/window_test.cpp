#include "guitest.h"
#include "nativeui.h"

#include "platform/memorybudget.h"

#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <stdexcept>

namespace {

// An object whose event handler fails, as a handler of the program might.
class FailingObject : public QObject {
public:
    explicit FailingObject(std::string message) : message_(std::move(message)) {}
    bool event(QEvent *e) override
    {
        if (e->type() == QEvent::User)
            throw std::runtime_error(message_);
        return QObject::event(e);
    }

private:
    std::string message_;
};

// How far the darkest stroke of a text must go from the background towards
// the colour it is written in (see textDarkness): a label's, a caption's.
constexpr double kLabelDarkness = 0.8;
constexpr double kCaptionDarkness = 2.0 / 3;

} // namespace

class WindowTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void startState();
    void layout_data();
    void layout();
    void controlsNeitherOverlapNorClip();
    void textKeepsTheDesignedLineHeight();
    void tabCyclesThroughTheControls();
    void enterPressesTheFocusedButton_data();
    void enterPressesTheFocusedButton();
    void onePressOneGenerateAfterABox_data();
    void onePressOneGenerateAfterABox();
    void focusIsShown_data();
    void focusIsShown();
    void laidOutWholeAtEveryScale_data();
    void laidOutWholeAtEveryScale();
    void memoWrapsWithoutScrollBars();
    void enterStartsNoCommand();
    void resizeKeepsControlsInPlace();
    void centredOnTheDesktop();
    void taskbarShowsTheApplicationTitle();
    void centredUnderAWindowManager();
    void qtTextsInTheUsersLanguage();
    void errorBoxText_data();
    void errorBoxText();
    void boxesAsWindowsDrawsThem_data();
    void boxesAsWindowsDrawsThem();
    void failureEscapingAHandlerShowsTheErrorBoxAndGoesOn();
    void failingWindowEndsWithTheFatalBox();
    void closingTheWindowEndsWithZero_data();
    void closingTheWindowEndsWithZero();
};

void WindowTest::startState()
{
    auto window = shownWindow();
    auto *pages = child<QTabWidget>(window.get(), "PageControl1");
    QCOMPARE(pages->count(), 2);
    QCOMPARE(pages->tabText(0), QStringLiteral("生成单号"));
    QCOMPARE(pages->tabText(1), QStringLiteral("查询单号"));
    QCOMPARE(pages->currentWidget()->objectName(), QStringLiteral("TabSheet1"));
    QCOMPARE(child<QLineEdit>(window.get(), "Edit2")->text(), QStringLiteral("107346300968"));
    QVERIFY(child<QLineEdit>(window.get(), "Edit1")->text().isEmpty());
    QVERIFY(child<QPlainTextEdit>(window.get(), "Memo1")->toPlainText().isEmpty());
    QTRY_COMPARE(QApplication::focusWidget(), pages->tabBar());
    QVERIFY(window->windowTitle().startsWith(QStringLiteral("快递单号生成器——")));
    QVERIFY(window->windowTitle().endsWith(QStringLiteral(WAYBILL_GROUP_NUMBER_FOR_TESTS)));
    QVERIFY(child<QLabel>(window.get(), "Label4")->text().endsWith(QStringLiteral("详情请留意QQ群" WAYBILL_GROUP_NUMBER_FOR_TESTS)));
    QCOMPARE(window->size(), QSize(571, 406));
}

void WindowTest::layout_data()
{
    // Left and top of every control; width and height where the layout fixes
    // them (-1 where they follow the text: labels size themselves to it, and
    // the usage note wraps in its fixed width and takes the wrapped height).
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QPoint>("pos");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<QString>("text");

    const auto row = [](const char *name, int x, int y, int w, int h, const QString &text) {
        QTest::newRow(name) << QByteArray(name) << QPoint(x, y) << w << h << text;
    };
    const int font = -1;
    row("Label1", 16, 40, font, font, "单号：");
    row("Edit2", 56, 32, 121, 21, "107346300968");
    row("Label2", 16, 72, font, font, "数量：");
    row("Edit1", 56, 64, 121, 21, "");
    row("Button1", 72, 120, 75, 25, "顺丰");
    row("Button2", 72, 151, 75, 25, "其他");
    row("Button3", 72, 198, 75, 25, "导出");
    row("Memo1", 199, 32, 226, 241, "");
    row("Label13", 448, 80, font, font, "其他示例：");
    row("Label5", 448, 99, font, font, "天天快递");
    row("Label6", 448, 118, font, font, "00001120244850");
    row("Label7", 448, 137, font, font, "圆通快递");
    row("Label8", 448, 156, font, font, "1771381015");
    row("Label9", 448, 175, font, font, "韵达快递");
    row("Label10", 448, 194, font, font, "1900137227593");
    row("Label11", 448, 213, font, font, "中通快递");
    row("Label12", 448, 232, font, font, "717008790390");
    row("Label3", 72, 296, 401, font,
        "使用说明：找一张手头已有的单号输入，填写想生成单号的数量然后生成。再进行查询单号看单号是否可用。");
    row("Label4", 72, 328, font, font,
        QStringLiteral("更多快递公司单号生成规则正在设计中。。。详情请留意QQ群" WAYBILL_GROUP_NUMBER_FOR_TESTS));
}

void WindowTest::layout()
{
    QFETCH(QByteArray, name);
    QFETCH(QPoint, pos);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(QString, text);

    auto window = shownWindow();
    QWidget *control = child<QWidget>(window.get(), name.constData());
    QCOMPARE(control->parentWidget()->objectName(), QStringLiteral("TabSheet1"));
    QCOMPARE(control->pos(), pos);
    if (width >= 0)
        QCOMPARE(control->width(), width);
    if (height >= 0)
        QCOMPARE(control->height(), height);
    if (auto *label = qobject_cast<QLabel *>(control)) {
        QCOMPARE(label->text(), text);
        QCOMPARE(label->wordWrap(), width >= 0);
    } else if (auto *edit = qobject_cast<QLineEdit *>(control)) {
        QCOMPARE(edit->text(), text);
    } else if (auto *button = qobject_cast<QPushButton *>(control)) {
        QCOMPARE(button->text(), text);
        QVERIFY(!button->isDefault());
        QVERIFY(!button->autoDefault());
    }
}

void WindowTest::controlsNeitherOverlapNorClip()
{
    // Whatever font the machine has.
    auto window = shownWindow();
    for (const char *page : {"TabSheet1", "TabSheet2"}) {
        const QStringList faults = layoutFaults(child<QWidget>(window.get(), page));
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u'\n')));
    }
}

void WindowTest::textKeepsTheDesignedLineHeight()
{
    // The layout is drawn for lines 13 pixels high (Tahoma 8 pt at 96 dpi);
    // whatever face the machine has, a line of the window's texts keeps to it.
    auto window = shownWindow();
    const auto labels = child<QWidget>(window.get(), "TabSheet1")->findChildren<QLabel *>();
    for (const QLabel *label : labels) {
        if (!label->isVisible() || label->wordWrap())
            continue; // the usage note's lines: see controlsNeitherOverlapNorClip
        QVERIFY2(label->height() <= 13,
                 qPrintable(QStringLiteral("%1 is %2 px high").arg(label->objectName()).arg(label->height())));
    }
}

void WindowTest::tabCyclesThroughTheControls()
{
    auto window = shownWindow();
    auto *pages = child<QTabWidget>(window.get(), "PageControl1");
    QTRY_COMPARE(QApplication::focusWidget(), pages->tabBar());
    const QStringList expected{"Edit2", "Edit1", "Button1", "Button2", "Button3", "Memo1"};
    for (const QString &name : expected) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget()->objectName(), name);
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), pages->tabBar());
    // Entered with the keyboard, an edit box selects its whole text.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(child<QLineEdit>(window.get(), "Edit2")->selectedText(), QStringLiteral("107346300968"));
}

void WindowTest::enterPressesTheFocusedButton_data()
{
    QTest::addColumn<QByteArray>("button");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<int>("presses");
    const auto row = [](const char *name, const char *button, Qt::Key key, Qt::KeyboardModifiers modifiers, int presses) {
        QTest::newRow(name) << QByteArray(button) << int(key) << int(modifiers) << presses;
    };
    for (const char *button : {"Button1", "Button2", "Button3"}) {
        row(qPrintable(QStringLiteral("%1, Return").arg(QLatin1String(button))), button, Qt::Key_Return, {}, 1);
        row(qPrintable(QStringLiteral("%1, Enter of the keypad").arg(QLatin1String(button))), button, Qt::Key_Enter,
            Qt::KeypadModifier, 1);
        row(qPrintable(QStringLiteral("%1, Space").arg(QLatin1String(button))), button, Qt::Key_Space, {}, 1);
    }
    row("Button1, Ctrl+Return", "Button1", Qt::Key_Return, Qt::ControlModifier, 0);
    row("Button1, Alt+Return", "Button1", Qt::Key_Return, Qt::AltModifier, 0);
}

void WindowTest::enterPressesTheFocusedButton()
{
    QFETCH(QByteArray, button);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(int, presses);

    auto window = shownWindow();
    // "顺丰" and "其他" with no quantity show the message; "导出" shows the
    // save dialog, cancelled here.
    ModalCatcher catcher;
    auto *pressed = child<QPushButton>(window.get(), button.constData());
    QSignalSpy clicks(pressed, &QPushButton::clicked);
    pressed->setFocus(Qt::TabFocusReason);
    QTest::keyClick(pressed, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(clicks.count(), presses);
    // Each press runs the command once.
    if (button == "Button3")
        QVERIFY(catcher.boxes.empty());
    else
        QCOMPARE(catcher.texts(), presses ? QStringList{QStringLiteral("单号，数量不能为空")} : QStringList{});
}

// A box closed, then a press on "顺丰": each press generates exactly once.
// A box closed by Enter takes that key's release with it; Qt's key mapping on
// Windows then takes the next press of the key for a repeat, which is how it
// reaches the button there and is given here.
void WindowTest::onePressOneGenerateAfterABox_data()
{
    QTest::addColumn<QString>("closedBy");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    const std::pair<const char *, std::pair<Qt::Key, Qt::KeyboardModifiers>> keys[] = {
        {"Enter", {Qt::Key_Return, Qt::NoModifier}},
        {"keypad Enter", {Qt::Key_Enter, Qt::KeypadModifier}},
        {"Space", {Qt::Key_Space, Qt::NoModifier}},
    };
    for (const char *closedBy : {"Enter", "Space", "mouse"})
        for (const auto &[name, key] : keys)
            QTest::addRow("box closed by %s, then %s", closedBy, name)
                << QString::fromLatin1(closedBy) << int(key.first) << int(key.second);
}

void WindowTest::onePressOneGenerateAfterABox()
{
    QFETCH(QString, closedBy);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    auto window = shownWindow();
    auto *quantity = child<QLineEdit>(window.get(), "Edit1");
    auto *button = child<QPushButton>(window.get(), "Button1");
    QSignalSpy runs(window.get(), &TForm1::runFinished);

    // 数量 empty: "顺丰" shows the box, closed as the row says.
    bool closed = false;
    modal::setHook([&](QDialog &dialog) {
        auto *box = qobject_cast<QMessageBox *>(&dialog);
        if (!box)
            return int(QDialog::Rejected);
        box->show();
        QAbstractButton *ok = box->defaultButton();
        if (closedBy == QLatin1String("Enter"))
            QTest::keyPress(box, Qt::Key_Return); // its release goes with the box
        else if (closedBy == QLatin1String("Space"))
            QTest::keyClick(ok, Qt::Key_Space);
        else
            QTest::mouseClick(ok, Qt::LeftButton);
        closed = box->isHidden();
        box->hide();
        return int(QMessageBox::Ok);
    });
    button->setFocus(Qt::TabFocusReason);
    QTest::mouseClick(button, Qt::LeftButton);
    modal::setHook(unexpectedDialog);
    QVERIFY(closed);
    QCOMPARE(runs.size(), 0);

    // Then: 3 in 数量, Tab on to "顺丰", the key.
    quantity->setFocus(Qt::MouseFocusReason);
    QTest::keyClicks(quantity, QStringLiteral("3"));
    QTest::keyClick(quantity, Qt::Key_Tab);
    QVERIFY(button->hasFocus());
    const bool enter = key != Qt::Key_Space;
    const bool takenForARepeat = enter && closedBy == QLatin1String("Enter");
    const auto press = [&](bool repeat) {
        QKeyEvent down(QEvent::KeyPress, key, Qt::KeyboardModifiers(modifiers), QString(), repeat);
        QApplication::sendEvent(button, &down);
    };
    const auto release = [&] {
        QKeyEvent up(QEvent::KeyRelease, key, Qt::KeyboardModifiers(modifiers));
        QApplication::sendEvent(button, &up);
    };
    press(takenForARepeat);
    release();
    QTRY_COMPARE(runs.size(), 1);
    // A second press, and one held down with its repeats: one run each.
    press(false);
    release();
    QTRY_COMPARE(runs.size(), 2);
    press(false);
    for (int i = 0; i < 3; ++i)
        press(true);
    release();
    QTRY_COMPARE(runs.size(), 3);
    QTest::qWait(50);
    QCOMPARE(runs.size(), 3);
}

void WindowTest::focusIsShown_data()
{
    // The tab strip has the focus at start; each other control gets it as a
    // click gives it, not through the keyboard.
    QTest::addColumn<QByteArray>("name");
    for (const char *name : {"tab strip", "Edit2", "Edit1", "Button1", "Button2", "Button3", "Memo1"})
        QTest::newRow(name) << QByteArray(name);
}

void WindowTest::focusIsShown()
{
    QFETCH(QByteArray, name);
    auto window = shownWindow();
    QWidget *tabStrip = child<QTabWidget>(window.get(), "PageControl1")->tabBar();
    QTRY_COMPARE(QApplication::focusWidget(), tabStrip);
    QWidget *control = name == "tab strip" ? tabStrip : child<QWidget>(window.get(), name.constData());
    QWidget *elsewhere = name == "tab strip" ? child<QWidget>(window.get(), "Edit2") : tabStrip;
    control->setFocus(Qt::OtherFocusReason);
    QTRY_VERIFY(control->hasFocus());
    const QImage focused = control->grab().toImage();
    elsewhere->setFocus(Qt::OtherFocusReason);
    QTRY_VERIFY(!control->hasFocus());
    QVERIFY2(control->grab().toImage() != focused, "the control looks the same with and without the focus");
}

void WindowTest::laidOutWholeAtEveryScale_data()
{
    // The scale factor a user sets, and the screen the window must stay on.
    // On Linux Qt takes it from QT_SCALE_FACTOR or from the font density
    // (QT_FONT_DPI, as the desktop's setting); on Windows from LogPixels.
    // The style, where given, is the one the window is drawn in instead of
    // the platform's.
    QTest::addColumn<QString>("variable");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<QString>("style");
    const QSize laptop(1366, 768), desktop(1920, 1080);
    const auto row = [](const char *name, const char *variable, const char *value, QSize screen, const char *style = "") {
        QTest::newRow(name) << QString::fromLatin1(variable) << QString::fromLatin1(value) << screen
                            << QString::fromLatin1(style);
    };
#ifdef Q_OS_WIN
    row("100 %", "LogPixels", "96", laptop);
    row("125 %", "LogPixels", "120", laptop);
    row("150 %", "LogPixels", "144", desktop);
    row("175 %", "LogPixels", "168", desktop);
    row("200 %", "LogPixels", "192", desktop);
#else
    row("100 %", "QT_SCALE_FACTOR", "1", laptop);
    row("125 %, scale factor", "QT_SCALE_FACTOR", "1.25", laptop);
    row("150 %, scale factor", "QT_SCALE_FACTOR", "1.5", desktop);
    row("175 %, scale factor", "QT_SCALE_FACTOR", "1.75", desktop);
    row("200 %, scale factor", "QT_SCALE_FACTOR", "2", desktop);
    row("125 %, font density", "QT_FONT_DPI", "120", laptop);
    row("150 %, font density", "QT_FONT_DPI", "144", desktop);
    row("200 %, font density", "QT_FONT_DPI", "192", desktop);
    // The style the Windows program draws in where Windows has no visual
    // styles (under Wine): raised buttons and sunken boxes, whose outer lines
    // are the first a control loses when it ends inside a pixel.
    row("125 %, Windows style", "QT_SCALE_FACTOR", "1.25", laptop, "windows");
    row("150 %, Windows style", "QT_SCALE_FACTOR", "1.5", desktop, "windows");
    row("175 %, Windows style", "QT_SCALE_FACTOR", "1.75", desktop, "windows");
#endif
}

void WindowTest::laidOutWholeAtEveryScale()
{
    QFETCH(QString, variable);
    QFETCH(QString, value);
    QFETCH(QSize, screen);
    QFETCH(QString, style);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("WAYBILL_TEST_SCREEN"), QStringLiteral("%1x%2").arg(screen.width()).arg(screen.height()));
    env.insert(QStringLiteral("WAYBILL_TEST_ROW"), QString::fromUtf8(QTest::currentDataTag()));
    if (!style.isEmpty())
        env.insert(QStringLiteral("QT_STYLE_OVERRIDE"), style);
    const ScopedScale scale(env, variable, value);
    const ChildRun run = runChildTest(QStringLiteral("laidOutWhole"), env);
    QVERIFY2(run.passed, run.output.constData());
}

void WindowTest::memoWrapsWithoutScrollBars()
{
    auto window = shownWindow();
    auto *memo = child<QPlainTextEdit>(window.get(), "Memo1");
    QVERIFY(!memo->isReadOnly());
    QCOMPARE(memo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QCOMPARE(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    memo->setFocus();
    QTest::keyClicks(memo, QStringLiteral("a"));
    QTest::keyClick(memo, Qt::Key_Return);
    QTest::keyClicks(memo, QStringLiteral("b"));
    QCOMPARE(memo->toPlainText(), QStringLiteral("a\nb"));
    QTest::keyClick(memo, Qt::Key_Tab);
    QVERIFY(!memo->hasFocus());
    QCOMPARE(memo->toPlainText(), QStringLiteral("a\nb"));
}

void WindowTest::enterStartsNoCommand()
{
    auto window = shownWindow();
    ModalCatcher catcher;
    auto *edit1 = child<QLineEdit>(window.get(), "Edit1");
    edit1->setFocus();
    QTest::keyClicks(edit1, QStringLiteral("3"));
    QTest::keyClick(edit1, Qt::Key_Return);
    QTest::keyClick(edit1, Qt::Key_Escape);
    QVERIFY(child<QPlainTextEdit>(window.get(), "Memo1")->toPlainText().isEmpty());
    QVERIFY(catcher.boxes.empty());
    QVERIFY(window->isVisible());
}

void WindowTest::resizeKeepsControlsInPlace()
{
    auto window = shownWindow();
    auto *pages = child<QTabWidget>(window.get(), "PageControl1");
    auto *memo = child<QPlainTextEdit>(window.get(), "Memo1");
    const QRect memoBefore = memo->geometry();
    window->resize(900, 700);
    QTRY_COMPARE(pages->size(), QSize(900, 700));
    QCOMPARE(memo->geometry(), memoBefore);
}

void WindowTest::centredOnTheDesktop()
{
    auto window = shownWindow();
    const QRect desktop = window->screen()->virtualGeometry();
    const QRect frame = window->frameGeometry();
    QCOMPARE(frame.left(), std::max(desktop.left(), desktop.left() + desktop.width() / 2 - frame.width() / 2));
    QCOMPARE(frame.top(), std::max(desktop.top(), desktop.top() + desktop.height() / 2 - frame.height() / 2));
}

void WindowTest::taskbarShowsTheApplicationTitle()
{
    // As the program starts its window.
    QStringList entries;
    QString caption;
    TForm1 *made = nullptr;
    inEventLoop([&] {
        QTRY_VERIFY(made && made->isVisible());
        entries = taskbarEntries();
        caption = made->windowTitle();
        made->close();
    });
    QCOMPARE(runMainWindow([&made] {
                 auto window = std::make_unique<TForm1>();
                 made = window.get();
                 return window;
             }),
             0);
    QCOMPARE(caption, mainWindowCaption());
#ifdef Q_OS_WIN
    QCOMPARE(entries, QStringList{QStringLiteral("Oronel提醒您：")});
#else
    // The window manager names the entry after the window's caption.
    QCOMPARE(entries, QStringList{mainWindowCaption()});
#endif
}

void WindowTest::centredUnderAWindowManager()
{
#ifdef Q_OS_WIN
    QSKIP("Windows frames its windows itself; centredOnTheDesktop covers it");
#endif
    // On an X display of its own (Xvfb picks a free one and names it), with
    // openbox framing the window.
    for (const char *tool : {"Xvfb", "openbox"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            QFAIL(qPrintable(QStringLiteral("%1 is missing (see scripts/debian-packages)").arg(QLatin1String(tool))));
    QProcess display;
    display.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                           QStringLiteral("0"), QStringLiteral("1280x1024x24"),
                                           QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    QTRY_VERIFY_WITH_TIMEOUT(display.canReadLine(), 30000);
    const QString number = QString::fromLatin1(display.readLine()).trimmed();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), u':' + number);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    const ChildRun run = runChildTest(QStringLiteral("centredWithItsFrame"), env);
    display.terminate();
    display.waitForFinished();
    QVERIFY2(run.passed, run.output.constData());
}

void WindowTest::qtTextsInTheUsersLanguage()
{
#ifdef Q_OS_WIN
    QSKIP("the language comes from Windows' settings, not from LANG and glibc's locales");
#endif
    // A user of a Chinese locale: LANG alone, as a desktop session sets it.
    QTemporaryDir locales;
    QVERIFY(locales.isValid());
    const QString failure = buildLocale(locales.path(), QStringLiteral("zh_CN.UTF-8"));
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANGUAGE"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("LANG"), QStringLiteral("zh_CN.UTF-8"));
    env.insert(QStringLiteral("LOCPATH"), locales.path());
    const ChildRun run = runChildTest(QStringLiteral("qtTextsAreChinese"), env);
    QVERIFY2(run.passed, run.output.constData());
}

void WindowTest::errorBoxText_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("ends in a letter") << "Stream write error" << "Stream write error.";
    QTest::newRow("ends in a period") << "Done." << "Done.";
    QTest::newRow("ends in a parenthesis") << "failed (5)" << "failed (5)";
    QTest::newRow("ends in a slash") << "path/" << "path/.";
    QTest::newRow("ends in a hyphen") << "a-" << "a-";
    QTest::newRow("ends in Chinese") << "失败" << "失败.";
    // Windows' Chinese wording ends in a full-width stop, a character above
    // '.' like any other: the rule adds its period on every system.
    QTest::newRow("ends in a Chinese full stop") << "拒绝访问。" << "拒绝访问。.";
    QTest::newRow("empty stays empty") << "" << "";
}

void WindowTest::errorBoxText()
{
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QCOMPARE(::errorBoxText(message), shown);
}

void WindowTest::boxesAsWindowsDrawsThem_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("shown");
    const QString title = QStringLiteral("Oronel提醒您：");
    QTest::newRow("message box") << 0 << QStringLiteral("单号，数量不能为空") << title << QStringLiteral("单号，数量不能为空");
    QTest::newRow("message box, empty text") << 0 << QString() << title << QString();
    QTest::newRow("message box, two lines") << 0 << QStringLiteral("a\nb") << title << QStringLiteral("a\r\nb");
    QTest::newRow("error box") << 1 << QStringLiteral("Stream write error") << title << QStringLiteral("Stream write error.");
    QTest::newRow("fatal box") << 2 << QStringLiteral("Exception E: x") << QStringLiteral("Application Error")
                               << QStringLiteral("Exception E: x");
    // An entry echoed back, whose digits take the edit boxes' font.
    const QString entry = QStringLiteral("'107346300968x' is not a valid integer value");
    QTest::newRow("message box, an entry's digits") << 0 << entry << title << entry;
    // A quantity of 3,000 digits, as its conversion reports it.
    const QString longQuantity = QStringLiteral("''") + QString(3000, u'7') + QStringLiteral("'' is not a valid integer value");
    QTest::newRow("message box, 3,000 digits") << 0 << longQuantity << title << longQuantity;
    QTest::newRow("error box, 3,000 digits") << 1 << longQuantity << title << longQuantity + u'.';
    const QString longChinese = QString(800, u'单') + QStringLiteral("\n") + QString(40, u'9');
    QTest::newRow("message box, long Chinese line") << 0 << longChinese << title
                                                    << QString(longChinese).replace(u'\n', QStringLiteral("\r\n"));
}

void WindowTest::boxesAsWindowsDrawsThem()
{
    QFETCH(int, kind);
    QFETCH(QString, text);
    QFETCH(QString, caption);
    QFETCH(QString, shown);

    auto window = shownWindow();
    QGuiApplication::clipboard()->clear();
    bool seen = false;
    QStringList problems;
    modal::setHook([&](QDialog &dialog) {
        seen = true;
        auto *box = qobject_cast<QMessageBox *>(&dialog);
        if (!box)
            return int(QDialog::Rejected);
        box->show();
        if (!QTest::qWaitForWindowExposed(box))
            problems << QStringLiteral("the box was not shown");
        // The caption bar holds the close button only, and the whole caption.
        if (box->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint))
            problems << QStringLiteral("the box asks for a minimise or maximise button");
        const int needed = captionBarWidth(*box, box->windowTitle());
        if (outerWidth(*box) < needed)
            problems << QStringLiteral("the box is %1 wide, its caption needs %2").arg(outerWidth(*box)).arg(needed);
        const QString native = captionBarProblem(*box);
        if (!native.isEmpty())
            problems << native;
        // No wider than the screen allows, the whole text inside it.
        const QRect screen = box->screen()->availableGeometry();
        if (outerWidth(*box) > screen.width())
            problems << QStringLiteral("the box is %1 wide on a screen of %2").arg(outerWidth(*box)).arg(screen.width());
        if (auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"))) {
            const QRect inBox(label->mapTo(box, QPoint(0, 0)), label->size());
            if (!box->rect().contains(inBox))
                problems << QStringLiteral("the text reaches out of the box");
            if (label->minimumSizeHint().width() > label->width()
                || (label->wordWrap() && label->heightForWidth(label->width()) > label->height()))
                problems << QStringLiteral("the text does not fit its place in the box");
            // The text as dark as the window's labels (see laidOutWhole; it
            // was 0.69 of the way at 100 % under Wine).
            if (!box->text().isEmpty()) {
                const double darkness = textDarkness(label, label->rect(), label->palette().color(QPalette::WindowText));
                if (darkness < kLabelDarkness)
                    problems << QStringLiteral("the text is drawn %1 of the way from the background to its colour")
                                    .arg(darkness, 0, 'f', 2);
                // On the screen, its strokes keep clear of both edges of the
                // box, and no nearer the right one than the left.
                const QImage shown = drawnWindow(box);
                const qreal ratio = shown.devicePixelRatio();
                const QRgb background = box->palette().color(QPalette::Window).rgb();
                int first = -1, last = -1;
                for (int y = qFloor(inBox.top() * ratio); y < qMin(shown.height(), qCeil((inBox.bottom() + 1) * ratio)); ++y)
                    for (int x = 0; x < shown.width(); ++x)
                        if (inked(shown.pixel(x, y), background)) {
                            first = first < 0 ? x : qMin(first, x);
                            last = qMax(last, x);
                        }
                const int left = qRound(first / ratio), right = qRound((shown.width() - 1 - last) / ratio);
                if (first < 0)
                    problems << QStringLiteral("no stroke of the text shows on the screen");
                else if (left < 8 || right < 8 || right + 2 < left)
                    problems << QStringLiteral("on the screen the text is %1 px from the left edge, %2 px from the right")
                                    .arg(left).arg(right);
            }
            // Without an icon, as far from the left edge as its place ends
            // from the right one.
            const int fromLeft = inBox.left(), fromRight = box->width() - 1 - inBox.right();
            if (box->icon() == QMessageBox::NoIcon && std::abs(fromLeft - fromRight) > 1)
                problems << QStringLiteral("the text is %1 px from the left edge, its place ends %2 px from the right")
                                .arg(fromLeft).arg(fromRight);
        }
        const QString shots = qEnvironmentVariable("WAYBILL_SCREENSHOT_DIR");
        if (!shots.isEmpty()) {
            // With its caption bar, where a window manager or the system draws one.
            (void)QTest::qWaitFor([box] { return box->frameGeometry() != box->geometry(); }, 2000);
            const QRect around = box->frameGeometry().adjusted(-8, -8, 8, 8);
            box->screen()->grabWindow(0, around.x(), around.y(), around.width(), around.height())
                .save(QDir(shots).filePath(QStringLiteral("box %1.png").arg(QString::fromUtf8(QTest::currentDataTag()))));
        }
        // Ctrl+C where the focus is: on the OK button.
        QTest::keyClick(box->defaultButton(), Qt::Key_C, Qt::ControlModifier);
        box->hide();
        return int(QMessageBox::Ok);
    });
    if (kind == 0)
        ShowMessage(text);
    else if (kind == 1)
        showErrorBox(text);
    else
        showFatalBox(text);
    modal::setHook(unexpectedDialog);
    QVERIFY(seen);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));
    const QString rule = QStringLiteral("---------------------------\r\n");
    QCOMPARE(clipboardText(), rule + caption + QStringLiteral("\r\n") + rule + shown + QStringLiteral("\r\n") + rule
                                  + QStringLiteral("OK   \r\n") + rule);
}

void WindowTest::failureEscapingAHandlerShowsTheErrorBoxAndGoesOn()
{
    ModalCatcher catcher;
    FailingObject failing("Access denied");
    QEvent event(QEvent::User);
    QCoreApplication::sendEvent(&failing, &event);
    guarded([] { throw std::runtime_error("Stream write error"); });

    QCOMPARE(catcher.boxes.size(), std::size_t{2});
    for (const ShownBox &box : catcher.boxes) {
        QCOMPARE(box.title, QStringLiteral("Oronel提醒您："));
        QCOMPARE(box.icon, QMessageBox::Critical);
        QCOMPARE(box.buttons, QStringList{QStringLiteral("OK")});
    }
    QCOMPARE(catcher.boxes[0].text, QStringLiteral("Access denied."));
    QCOMPARE(catcher.boxes[1].text, QStringLiteral("Stream write error."));

    // The program goes on: the window still works afterwards.
    auto window = shownWindow();
    QTest::keyClicks(child<QLineEdit>(window.get(), "Edit1"), QStringLiteral("1"));
    QTest::mouseClick(child<QPushButton>(window.get(), "Button1"), Qt::LeftButton);
    QCOMPARE(child<QPlainTextEdit>(window.get(), "Memo1")->toPlainText(), QStringLiteral("107346300977\n"));
}

void WindowTest::failingWindowEndsWithTheFatalBox()
{
    ModalCatcher catcher;
    const int code = runMainWindow([]() -> std::unique_ptr<QWidget> {
        throw std::runtime_error("the browser cannot be created");
    });
    QCOMPARE(code, 1);
    QCOMPARE(catcher.boxes.size(), std::size_t{1});
    QCOMPARE(catcher.boxes[0].title, QStringLiteral("Application Error"));
    QVERIFY(catcher.boxes[0].text.contains(QStringLiteral("std::runtime_error")));
    QVERIFY(catcher.boxes[0].text.contains(QStringLiteral("the browser cannot be created")));
}

void WindowTest::closingTheWindowEndsWithZero_data()
{
    QTest::addColumn<bool>("duringARun");
    QTest::newRow("idle") << false;
    QTest::newRow("during a run") << true;
}

void WindowTest::closingTheWindowEndsWithZero()
{
    QFETCH(bool, duringARun);
    TForm1 *made = nullptr;
    inEventLoop([&made, duringARun] {
        QTRY_VERIFY(made && made->isVisible());
        if (duringARun) {
            // Whatever memory the machine has free: a refusal would wait on
            // a real message box here.
            memorybudget::setProbe([] { return std::uint64_t{1} << 40; });
            made->findChild<QLineEdit *>("Edit1")->setText("5000000");
            made->Button1Click(nullptr);
            memorybudget::setProbe({});
            QVERIFY(made->isRunning());
        }
        made->close();
    });
    const int code = runMainWindow([&made] {
        auto window = std::make_unique<TForm1>();
        made = window.get();
        return window;
    });
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(code, 0);
}

// Run by WindowTest in a child process of their own (see runChildTest).
class WindowChildTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void centredWithItsFrame();
    void qtTextsAreChinese();
    void laidOutWhole();
};

void WindowChildTest::centredWithItsFrame()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString ready = dir.filePath(QStringLiteral("ready"));
    QProcess manager;
    manager.start(QStringLiteral("openbox"), {QStringLiteral("--startup"), QStringLiteral("touch ") + ready});
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(ready), 30000);

    auto window = shownWindow();
    // The frame comes some time after the first show.
    QTRY_VERIFY_WITH_TIMEOUT(window->frameGeometry().top() < window->geometry().top(), 10000);
    const QRect desktop = window->screen()->virtualGeometry();
    const auto centred = [&] {
        const QRect frame = window->frameGeometry();
        return QPoint(std::max(desktop.left(), desktop.left() + desktop.width() / 2 - frame.width() / 2),
                      std::max(desktop.top(), desktop.top() + desktop.height() / 2 - frame.height() / 2));
    };
    QTRY_COMPARE_WITH_TIMEOUT(window->frameGeometry().topLeft(), centred(), 5000);
    // And it stays there.
    QTest::qWait(300);
    QCOMPARE(window->frameGeometry().topLeft(), centred());
    window.reset();
    manager.terminate();
    manager.waitForFinished();
}

void WindowChildTest::qtTextsAreChinese()
{
    const auto chinese = [](const QString &text) {
        return std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF; });
    };
    auto window = shownWindow();
    ModalCatcher catcher;
    QStringList texts;
    catcher.onDialog = [&texts](QDialog &dialog) {
        if (auto *files = qobject_cast<QFileDialog *>(&dialog)) {
            texts << files->windowTitle();
            for (auto label : {QFileDialog::LookIn, QFileDialog::FileName, QFileDialog::FileType,
                               QFileDialog::Accept, QFileDialog::Reject})
                texts << files->labelText(label);
        }
        return int(QDialog::Rejected);
    };
    QTest::mouseClick(child<QPushButton>(window.get(), "Button3"), Qt::LeftButton);
    QCOMPARE(texts.size(), 6);
    for (const QString &text : std::as_const(texts))
        QVERIFY2(chinese(text), qPrintable(texts.join(QStringLiteral(" | "))));

    // The program's own boxes keep their "OK".
    QTest::mouseClick(child<QPushButton>(window.get(), "Button1"), Qt::LeftButton);
    guarded([] { throw std::runtime_error("Stream write error"); });
    QCOMPARE(catcher.boxes.size(), std::size_t{2});
    for (const ShownBox &box : catcher.boxes)
        QCOMPARE(box.buttons, QStringList{QStringLiteral("OK")});
}

void WindowChildTest::laidOutWhole()
{
    // At the scale factor the parent set up: see laidOutWholeAtEveryScale.
    auto window = shownWindow();
    const QString row = qEnvironmentVariable("WAYBILL_TEST_ROW");
    const QString folder = qEnvironmentVariable("WAYBILL_SCREENSHOT_DIR");
    if (!folder.isEmpty()) // to look at: WAYBILL_SCREENSHOT_DIR=/some/folder window_test laidOutWholeAtEveryScale
        drawnWindow(window.get()).save(QDir(folder).filePath(QStringLiteral("window %1.png").arg(row)));

    if (!folder.isEmpty()) { // and the tracking tab, once it has had time to show what it shows
        child<QTabWidget>(window.get(), "PageControl1")->setCurrentIndex(1);
        QTest::qWait(500);
        drawnWindow(window.get()).save(QDir(folder).filePath(QStringLiteral("tab2 %1.png").arg(row)));
        child<QTabWidget>(window.get(), "PageControl1")->setCurrentIndex(0);
    }
    // Every framed control, the stop button and the progress bar shown as a
    // run shows them.
    child<QWidget>(window.get(), "RunProgress")->show();
    child<QWidget>(window.get(), "CancelRun")->show();
    QStringList faults = layoutFaults(child<QWidget>(window.get(), "TabSheet1"));
    // As first shown, and after the control alone is painted again (a
    // repaint of its own rectangle, which ends inside a pixel where the
    // control does, lost the right side of the buttons at 125 %).
    const auto checkBorders = [&faults](QWidget *control) {
        for (const QString &fault : borderFaults(control))
            faults << control->objectName() + u' ' + fault;
        control->repaint();
        for (const QString &fault : borderFaults(control))
            faults << control->objectName() + QStringLiteral(" after a repaint ") + fault;
    };
    for (const char *name : {"Edit2", "Edit1", "Button1", "Button2", "Button3", "CancelRun", "Memo1"})
        checkBorders(child<QWidget>(window.get(), name));
    child<QWidget>(window.get(), "RunProgress")->hide();
    child<QWidget>(window.get(), "CancelRun")->hide();
    // The tracking tab's button, there from the first moment of a load or
    // wherever the page cannot be shown.
    child<QTabWidget>(window.get(), "PageControl1")->setCurrentIndex(1);
    QPushButton *open = nullptr;
    QTRY_VERIFY((open = window->findChild<QPushButton *>(QStringLiteral("OpenInBrowser"))) && open->isVisible());
    checkBorders(open);
    child<QTabWidget>(window.get(), "PageControl1")->setCurrentIndex(0);
    // Captions, labels and the preset number as dark as the colour they are
    // written in, as the screen shows them: the darkest stroke of a caption
    // within a third of the way from that colour to the background, of a
    // label within a fifth (thin grey strokes made the buttons look
    // disabled: 0.45-0.59 of the way at 100 % under Wine, the labels 0.87).
    const auto checkDark = [&faults](QWidget *widget, int inset, QPalette::ColorRole role) {
        const double darkness = textDarkness(widget, widget->rect().adjusted(inset, inset, -inset, -inset),
                                             widget->palette().color(role));
        if (darkness < (role == QPalette::WindowText ? kLabelDarkness : kCaptionDarkness))
            faults << QStringLiteral("%1: its text is drawn %2 of the way from the background to its colour")
                          .arg(widget->objectName()).arg(darkness, 0, 'f', 2);
    };
    for (const char *name : {"Button1", "Button2", "Button3"})
        checkDark(child<QWidget>(window.get(), name), 4, QPalette::ButtonText);
    for (const char *name : {"Label1", "Label2", "Label13", "Label5", "Label6", "Label3"})
        checkDark(child<QWidget>(window.get(), name), 0, QPalette::WindowText);
    checkDark(child<QWidget>(window.get(), "Edit2"), 3, QPalette::Text);
    const auto labels = child<QWidget>(window.get(), "TabSheet1")->findChildren<QLabel *>();
    for (QLabel *label : labels)
        if (label->isVisible() && textCut(label))
            faults << QStringLiteral("%1: its text is cut at the top or bottom").arg(label->objectName());

    // The whole window, frame included, fits the screen, in the screen's pixels.
    const QStringList screen = qEnvironmentVariable("WAYBILL_TEST_SCREEN").split(u'x');
    const QSize outer = window->frameGeometry().size() * window->devicePixelRatioF();
    if (outer.width() > screen.value(0).toInt() || outer.height() > screen.value(1).toInt())
        faults << QStringLiteral("the window is %1x%2 pixels, larger than a screen of %3")
                      .arg(outer.width()).arg(outer.height()).arg(screen.join(u'x'));
    if (!folder.isEmpty()) { // and with a list of numbers, whose digits must show whole
        child<QLineEdit>(window.get(), "Edit1")->setText(QStringLiteral("5"));
        QTest::mouseClick(child<QPushButton>(window.get(), "Button1"), Qt::LeftButton);
        QTRY_VERIFY(!child<QPlainTextEdit>(window.get(), "Memo1")->toPlainText().isEmpty());
        QTest::qWait(200);
        drawnWindow(window.get()).save(QDir(folder).filePath(QStringLiteral("list %1.png").arg(row)));
    }
    QVERIFY2(faults.isEmpty(), qPrintable(row + QStringLiteral(": ") + faults.join(QStringLiteral("; "))));
}

WAYBILL_GUI_TEST_MAIN_WITH_CHILD(WindowTest, WindowChildTest)
#include "window_test.moc"
