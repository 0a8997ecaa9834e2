/*
 * Drives the real window through Qt Test and checks its start state, control layout, keyboard
 * handling, error boxes and exit code. Qt Test runs the private slots in declared order, and a
 * slot whose name ends in _data fills the rows that the slot of the same name then fetches, one
 * run per row. Tests that look at controls hold their own window from shownWindow() and find
 * controls by object name with child(). Where message boxes matter, a ModalCatcher is created
 * before the action and its boxes are read afterwards. The last two tests pass a window factory to
 * runMainWindow() and check the code it returns.
 */
#include "guitest.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>

#include <stdexcept>

namespace {

// An object whose event handler fails, as a handler of the program might.
class FailingObject : public QObject {
public:
    explicit FailingObject(std::string message) : message_(std::move(message)) {}
    bool event(QEvent *e) override
    {
        // Just QEvent::User throws; other events take the normal QObject path, so the failure
        // comes exactly when the test sends that event.
        if (e->type() == QEvent::User)
            throw std::runtime_error(message_);
        return QObject::event(e);
    }

private:
    std::string message_;
};

} // namespace

class WindowTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void startState();
    void layout_data();
    void layout();
    void tabCyclesThroughTheControls();
    void memoWrapsWithoutScrollBars();
    void enterStartsNoCommand();
    void resizeKeepsControlsInPlace();
    void centredOnTheDesktop();
    void errorBoxText_data();
    void errorBoxText();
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
    // Focus arrives through the event loop after the window is shown, so this polls instead of
    // comparing once.
    QTRY_COMPARE(QApplication::focusWidget(), pages->tabBar());
    QVERIFY(window->windowTitle().startsWith(QStringLiteral("快递单号生成器——")));
    QVERIFY(window->windowTitle().endsWith(QStringLiteral(WAYBILL_GROUP_NUMBER_FOR_TESTS)));
    QVERIFY(child<QLabel>(window.get(), "Label4")->text().endsWith(QStringLiteral("详情请留意QQ群" WAYBILL_GROUP_NUMBER_FOR_TESTS)));
    QCOMPARE(window->size(), QSize(571, 406));
    QCOMPARE(window->font().pointSize(), 8);
}

void WindowTest::layout_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("autoSized");

    // The control's object name also names the test row, so a failure report points at the
    // control. The texts are UTF-8 literals, hence fromUtf8.
    const auto row = [](const char *name, int x, int y, int w, int h, const char *text, bool autoSized) {
        QTest::newRow(name) << QByteArray(name) << QRect(x, y, w, h) << QString::fromUtf8(text) << autoSized;
    };
    row("Label1", 16, 40, 36, 13, "单号：", true);
    row("Edit2", 56, 32, 121, 21, "107346300968", false);
    row("Label2", 16, 72, 36, 13, "数量：", true);
    row("Edit1", 56, 64, 121, 21, "", false);
    row("Button1", 72, 120, 75, 25, "顺丰", false);
    row("Button2", 72, 151, 75, 25, "其他", false);
    row("Button3", 72, 198, 75, 25, "导出", false);
    row("Memo1", 199, 32, 226, 241, "", false);
    row("Label13", 448, 80, 60, 13, "其他示例：", true);
    row("Label5", 448, 99, 48, 13, "天天快递", true);
    row("Label6", 448, 118, 84, 13, "00001120244850", true);
    row("Label7", 448, 137, 48, 13, "圆通快递", true);
    row("Label8", 448, 156, 60, 13, "1771381015", true);
    row("Label9", 448, 175, 48, 13, "韵达快递", true);
    row("Label10", 448, 194, 78, 13, "1900137227593", true);
    row("Label11", 448, 213, 48, 13, "中通快递", true);
    row("Label12", 448, 232, 72, 13, "717008790390", true);
    row("Label3", 72, 296, 401, 57,
        "使用说明：找一张手头已有的单号输入，填写想生成单号的数量然后生成。再进行查询单号看单号是否可用。", true);
}

void WindowTest::layout()
{
    QFETCH(QByteArray, name);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    QFETCH(bool, autoSized);

    auto window = shownWindow();
    QWidget *control = child<QWidget>(window.get(), name.constData());
    // pos() is relative to the parent, so the expected coordinates hold only while the control
    // sits directly on this page.
    QCOMPARE(control->parentWidget()->objectName(), QStringLiteral("TabSheet1"));
    QCOMPARE(control->pos(), geometry.topLeft());
    // An auto-sized label takes its size from the font, which differs between machines, so the
    // width and height in its row are not compared. For a wrapping label the width is still
    // checked below, as the font changes its height but not its width.
    if (!autoSized)
        QCOMPARE(control->size(), geometry.size());
    if (auto *label = qobject_cast<QLabel *>(control)) {
        QCOMPARE(label->text(), text);
        // Sized to its text: nothing of it is cut off.
        QVERIFY(label->width() >= label->sizeHint().width() || label->wordWrap());
        if (label->wordWrap())
            QCOMPARE(label->width(), geometry.width());
    } else if (auto *edit = qobject_cast<QLineEdit *>(control)) {
        QCOMPARE(edit->text(), text);
    } else if (auto *button = qobject_cast<QPushButton *>(control)) {
        QCOMPARE(button->text(), text);
        // A default or auto-default button could be pressed by Enter from another control;
        // enterStartsNoCommand() checks the same rule from the keyboard side.
        QVERIFY(!button->isDefault());
        QVERIFY(!button->autoDefault());
    }
}

void WindowTest::tabCyclesThroughTheControls()
{
    auto window = shownWindow();
    auto *pages = child<QTabWidget>(window.get(), "PageControl1");
    QTRY_COMPARE(QApplication::focusWidget(), pages->tabBar());
    const QStringList expected{"Edit2", "Edit1", "Button1", "Button2", "Button3", "Memo1"};
    for (const QString &name : expected) {
        // The key goes to whichever widget has the focus now, so each step starts where the one
        // before it ended. A control that swallows Tab or is out of order fails at its own name.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget()->objectName(), name);
    }
    // From the memo, the last control, Tab must wrap round to the tab bar, which closes the cycle.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), pages->tabBar());
    // Entered with the keyboard, an edit box selects its whole text.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(child<QLineEdit>(window.get(), "Edit2")->selectedText(), QStringLiteral("107346300968"));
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
    // Tab must leave the memo and not be typed into it, so the text is compared again after the
    // focus has moved.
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
    // With a quantity typed and the start number already filled in, a button set off by Enter
    // would put numbers in the memo. An empty quantity would give the check below less to catch.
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
    // The tab widget must grow to fill the window, while the memo keeps the place and size
    // recorded before the resize.
    QTRY_COMPARE(pages->size(), QSize(900, 700));
    QCOMPARE(memo->geometry(), memoBefore);
}

void WindowTest::centredOnTheDesktop()
{
    auto window = shownWindow();
    const QRect desktop = window->screen()->virtualGeometry();
    const QRect frame = window->frameGeometry();
    // Each half is rounded down on its own: a desktop 1920 wide at 0 and a frame of 571 give 960 -
    // 285 = 675, where halving the difference would give 674. The max keeps a frame larger than
    // the desktop from starting left of its edge.
    QCOMPARE(frame.left(), std::max(desktop.left(), desktop.left() + desktop.width() / 2 - frame.width() / 2));
    QCOMPARE(frame.top(), std::max(desktop.top(), desktop.top() + desktop.height() / 2 - frame.height() / 2));
}

void WindowTest::errorBoxText_data()
{
    // The rows fit one comparison: a period is added when the last character sorts after '.'.
    // Letters, '/' and Chinese characters do, while ')', '-' and '.' itself do not. Empty text has
    // no last character and gains nothing.
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("ends in a letter") << "Stream write error" << "Stream write error.";
    QTest::newRow("ends in a period") << "Done." << "Done.";
    QTest::newRow("ends in a parenthesis") << "failed (5)" << "failed (5)";
    QTest::newRow("ends in a slash") << "path/" << "path/.";
    QTest::newRow("ends in a hyphen") << "a-" << "a-";
    QTest::newRow("ends in Chinese") << "失败" << "失败.";
    QTest::newRow("empty stays empty") << "" << "";
}

void WindowTest::errorBoxText()
{
    QFETCH(QString, message);
    QFETCH(QString, shown);
    // The leading :: is needed because this slot has the same name and would hide the free
    // function.
    QCOMPARE(::errorBoxText(message), shown);
}

void WindowTest::failureEscapingAHandlerShowsTheErrorBoxAndGoesOn()
{
    // Both boxes open inside the two calls below, so the catcher has to exist first. The test gets
    // past each call only if the exception is stopped before it reaches this function.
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
    // One number follows the preset 107346300968: the first eleven digits go up by one, to
    // 10734630097, and the last digit goes from 8 to 7.
    QCOMPARE(child<QPlainTextEdit>(window.get(), "Memo1")->toPlainText(), QStringLiteral("107346300977\n"));
}

void WindowTest::failingWindowEndsWithTheFatalBox()
{
    ModalCatcher catcher;
    // The return type is spelt out because a lambda that just throws would be deduced to return
    // void and would not fit as a window factory.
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
    // Shared by the timer callback and the factory below. It is a plain observer: the window
    // belongs to the unique_ptr that the factory returns.
    TForm1 *made = nullptr;
    // Queued before runMainWindow(), which does not return until the window is closed. The
    // callback runs once events are processed and then waits until the factory has set the pointer
    // and the window is visible.
    QTimer::singleShot(0, [&made, duringARun] {
        QTRY_VERIFY(made && made->isVisible());
        if (duringARun) {
            // Large enough that the run is still going when close() is called; isRunning()
            // confirms it before the window is closed.
            made->findChild<QLineEdit *>("Edit1")->setText("5000000");
            made->Button1Click(nullptr);
            QVERIFY(made->isRunning());
        }
        made->close();
    });
    const int code = runMainWindow([&made] {
        auto window = std::make_unique<TForm1>();
        made = window.get();
        return window;
    });
    QCOMPARE(code, 0);
}

// The class with Q_OBJECT is declared in this .cpp file, so its generated meta-object code has to
// be included here. Qt Test finds the slots through it.
WAYBILL_GUI_TEST_MAIN(WindowTest)
#include "window_test.moc"
