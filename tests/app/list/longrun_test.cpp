/*
 * Drives the application's main window through its widgets to check generating runs that are too
 * long for one pass of the event loop. A run does its first slice within the button click and the
 * rest from the event loop, so the tests look at the window right after the click, while slices go
 * on, and after the end or a cancel. What the list then holds is compared with the same rule run
 * directly into a text sink. Later tests follow the history of replaced lists, the order of the
 * checks before a run, a failure between slices, and the status note. Window, message box catcher
 * and memory probe are set up anew for each data row.
 */
#include "guitest.h"

#include "platform/memorybudget.h"
#include "list/listhistory.h"
#include "rules.h"
#include "qtext.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QLocale>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTimer>

#include <new>

namespace {

// Lets the event loop run one whole pass: every zero-interval timer (the
// slices of a run) has fired once.
void waitOnePass()
{
    // QTRY_VERIFY handles events until the timer has set the flag. When it times out it returns
    // from this helper only, so the calling test goes on to its next statement although it is
    // already marked as failed.
    bool passed = false;
    QTimer::singleShot(0, [&passed] { passed = true; });
    QTRY_VERIFY(passed);
}

// Gives the expected text without a window or slices: the rule writes its whole output into a sink
// in one call. Tests compare the list with all of it, or check that a partly filled list is its
// beginning.
QString ruleText(core::Rule rule, const QString &start, int quantity)
{
    core::TextSink sink;
    core::runRule(rule, toU16(start), quantity, sink);
    return toQString(sink.text());
}

} // namespace

// QtTest calls init() and cleanup() around each data row, so rows share no window, undo history or
// caught message boxes. A function named like a test with _data at the end fills the table that
// the test then reads through QFETCH.
class LongRunTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        // Runs of millions of numbers start whatever memory the machine has free.
        memorybudget::setProbe([] { return std::uint64_t{1} << 40; });
        window = shownWindow();
        catcher = std::make_unique<ModalCatcher>();
    }
    // This also runs after a row that failed half way, so whatever a test put in place of the
    // usual probe is gone before the next one. The catcher goes before the window, the reverse of
    // the order in init().
    void cleanup()
    {
        catcher.reset();
        window.reset();
        memorybudget::setProbe({});
    }

    void longRunGivesTheRuleOutputExactly_data();
    void longRunGivesTheRuleOutputExactly();
    void escapeCancelsKeepingCompleteLines();
    void progressShowsAndTheStopButtonCancels();
    void nothingInterleavesWithARun();
    void undoBringsBackThePreviousList_data();
    void undoBringsBackThePreviousList();
    void undoGoesBackThroughEveryList();
    void startNumberIsCheckedBeforeMemory_data();
    void startNumberIsCheckedBeforeMemory();
    void failureInALaterSliceStopsTheRunOnce();
    void runStatusGoesWhenTheListChanges_data();
    void runStatusGoesWhenTheListChanges();
    void runShowsTheListReadOnly();
    void undoMenuAgreesWithTheKeys_data();
    void undoMenuAgreesWithTheKeys();

private:
    // Both values are text, so invalid input such as "abc" can be entered too. The order of the
    // arguments is start number, then quantity, while the fields are Edit2 and Edit1. The call
    // returns after the first slice: a short list is complete by then, a long one is still running
    // and needs waitForEnd() or a cancel.
    void start(const char *button, const QString &number, const QString &quantity)
    {
        child<QLineEdit>(window.get(), "Edit2")->setText(number);
        child<QLineEdit>(window.get(), "Edit1")->setText(quantity);
        QTest::mouseClick(child<QPushButton>(window.get(), button), Qt::LeftButton);
    }
    QPlainTextEdit *memo() const { return child<QPlainTextEdit>(window.get(), "Memo1"); }
    // Returns at once if the run is already over. The limit is 120 000 ms, and passing it leaves
    // this helper only, not the test that called it.
    void waitForEnd()
    {
        QTRY_VERIFY_WITH_TIMEOUT(!window->isRunning(), 120000);
    }
    // The list's context menu, open.
    QMenu *openMenu()
    {
        // findChild() below returns the first menu it meets, so a closed one that still waits for
        // its deletion could be taken for the new one. The price is that a second call frees the
        // menu and actions returned by the first; pointers to them must not be used afterwards.
        qDeleteAll(memo()->findChildren<QMenu *>()); // closed ones go later
        QWidget *viewport = memo()->viewport();
        // The event carries the same point twice, in the viewport's coordinates and in those of
        // the screen. If it opens no menu the function returns null, which callers check.
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), viewport->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(viewport, &event);
        return memo()->findChild<QMenu *>();
    }

    // Members are destroyed in reverse order, so the catcher goes before the window here as it
    // does in cleanup().
    std::unique_ptr<TForm1> window;
    std::unique_ptr<ModalCatcher> catcher;
};

void LongRunTest::longRunGivesTheRuleOutputExactly_data()
{
    // The rule is stored as an int and cast back in the test. It has to belong to the button of
    // the same row, because the expected text is made from the rule and the actual one from the
    // click.
    QTest::addColumn<QByteArray>("button");
    QTest::addColumn<int>("rule");
    QTest::addColumn<QString>("number");
    QTest::addColumn<int>("quantity");
    QTest::newRow("sf") << QByteArray("Button1") << int(core::Rule::SfExpress) << "107346300968" << 200000;
    QTest::newRow("other") << QByteArray("Button2") << int(core::Rule::OtherCouriers) << "00001120244850" << 150000;
    // Numbers of 200 000 characters: the list is filled a few numbers at a time.
    QTest::newRow("other, very long number") << QByteArray("Button2") << int(core::Rule::OtherCouriers)
                                             << QString(199999, u'1') + u'0' << 200;
}

void LongRunTest::longRunGivesTheRuleOutputExactly()
{
    QFETCH(QByteArray, button);
    QFETCH(int, rule);
    QFETCH(QString, number);
    QFETCH(int, quantity);

    QSignalSpy finished(window.get(), &TForm1::runFinished);
    start(button.constData(), number, QString::number(quantity));
    QVERIFY(window->isRunning()); // more than one slice: the rest comes from the event loop
    waitForEnd();
    // One signal for the whole run, not one for each slice. Its argument is false for a run that
    // reached its end by itself.
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(0).toBool(), false);
    QCOMPARE(memo()->toPlainText(), ruleText(core::Rule(rule), number, quantity));
    QVERIFY(catcher->boxes.empty());
    QVERIFY(!memo()->isReadOnly());
}

void LongRunTest::escapeCancelsKeepingCompleteLines()
{
    start("Button1", "107346300968", "1000000");
    QVERIFY(window->isRunning());
    auto *edit1 = child<QLineEdit>(window.get(), "Edit1");
    // The key goes to an input field, not to the list: Esc has to stop the run wherever in the
    // window the focus is. The check right after it shows that the cancel takes effect within the
    // key press, without another pass of the event loop.
    edit1->setFocus();
    QTest::keyClick(edit1, Qt::Key_Escape);
    QVERIFY(!window->isRunning());

    const QString kept = memo()->toPlainText();
    QVERIFY(!kept.isEmpty());
    QVERIFY(kept.endsWith(u'\n'));
    // Three facts together prove a clean stop between lines: the text ends in a line break, it is
    // shorter than the full output, so numbers were still to come, and it is a prefix of that
    // output, so none was lost or changed.
    const QString whole = ruleText(core::Rule::SfExpress, "107346300968", 1000000);
    QVERIFY(kept.size() < whole.size());
    QVERIFY(whole.startsWith(kept));
    QVERIFY(catcher->boxes.empty());
    auto *status = child<QLabel>(window.get(), "RunStatus");
    QVERIFY(status->isVisible());
    QVERIFY(status->text().startsWith(QStringLiteral("已停止")));
    // Esc outside a run does nothing, and the list can be edited again.
    QTest::keyClick(edit1, Qt::Key_Escape);
    QCOMPARE(memo()->toPlainText(), kept);
    QVERIFY(!memo()->isReadOnly());
}

void LongRunTest::progressShowsAndTheStopButtonCancels()
{
    start("Button2", "717008790390", "3000000");
    auto *progress = child<QProgressBar>(window.get(), "RunProgress");
    auto *stop = child<QPushButton>(window.get(), "CancelRun");
    // The bar need not be there when the click returns, so this waits through further slices. The
    // quantity is large enough for the run to be still going when the bar has been seen and its
    // value has moved.
    QTRY_VERIFY(progress->isVisible());
    QVERIFY(stop->isVisible());
    // The total in the bar's text is one more than the quantity entered: 3 000 000 with Button2
    // gives 3 000 001.
    QTRY_VERIFY(progress->value() > 0);
    // Counts are written as the user's locale writes numbers.
    QVERIFY2(progress->text().endsWith(QStringLiteral(" / ") + QLocale().toString(3000001)),
             qPrintable(progress->text()));
    QTest::mouseClick(stop, Qt::LeftButton);
    QVERIFY(!window->isRunning());
    QVERIFY(!progress->isVisible());
    QVERIFY(!stop->isVisible());
}

void LongRunTest::nothingInterleavesWithARun()
{
    start("Button1", "107346300968", "1000000");
    QVERIFY(window->isRunning());
    // The name is passed as the message, so a failure says which button was still enabled.
    for (const char *name : {"Button1", "Button2", "Button3"})
        QVERIFY2(!child<QPushButton>(window.get(), name)->isEnabled(), name);
    QVERIFY(memo()->isReadOnly());

    // Even a command reaching the window directly starts nothing.
    const int before = memo()->document()->blockCount();
    // Calling the slot bypasses the disabled button. With a quantity of 1, a generate that did
    // start would leave a short list made by the other rule, so the smaller block count or the
    // different first line would show it. The count may have grown meanwhile, hence >= and not
    // equality.
    child<QLineEdit>(window.get(), "Edit1")->setText("1");
    window->Button2Click(nullptr);
    QVERIFY(window->isRunning());
    QVERIFY(memo()->document()->blockCount() >= before);
    QVERIFY(memo()->toPlainText().startsWith(QStringLiteral("107346300977\n")));
    QVERIFY(catcher->boxes.empty());

    window->cancelRun();
    for (const char *name : {"Button1", "Button2", "Button3"})
        QVERIFY2(child<QPushButton>(window.get(), name)->isEnabled(), name);
}

void LongRunTest::undoBringsBackThePreviousList_data()
{
    QTest::addColumn<QString>("quantity");
    QTest::addColumn<QString>("after");
    // The start number itself is not in this rule's list: from 107346300968 the first two numbers
    // are 107346300977 and 107346300986, each 9 higher. The other two rows leave an empty list,
    // and the replaced text must come back from that as well.
    QTest::newRow("after a generate") << "2" << "107346300977\n107346300986\n";
    QTest::newRow("after a failed conversion") << "abc" << "";
    QTest::newRow("after an empty run") << "0" << "";
}

void LongRunTest::undoBringsBackThePreviousList()
{
    QFETCH(QString, quantity);
    QFETCH(QString, after);

    memo()->setFocus();
    QTest::keyClicks(memo(), QStringLiteral("hand typed"));
    // No wait is needed before the comparison: two numbers, none, or a refused quantity are all
    // dealt with before the click returns.
    start("Button1", "107346300968", quantity);
    QCOMPARE(memo()->toPlainText(), after);

    memo()->setFocus();
    QTest::keyClick(memo(), Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(memo()->toPlainText(), QStringLiteral("hand typed"));
    // The user's own undo history of that list still works.
    QTest::keyClick(memo(), Qt::Key_Z, Qt::ControlModifier);
    // Only a difference is checked, because how many typed characters one undo step covers is up
    // to the edit box.
    QVERIFY(memo()->toPlainText() != QStringLiteral("hand typed"));
    QTest::keyClick(memo(), Qt::Key_Y, Qt::ControlModifier);
    QCOMPARE(memo()->toPlainText(), QStringLiteral("hand typed"));
    // Redo beyond that brings the generated list back.
    QTest::keyClick(memo(), Qt::Key_Y, Qt::ControlModifier);
    QCOMPARE(memo()->toPlainText(), after);
}

void LongRunTest::undoGoesBackThroughEveryList()
{
    // Generates and a whole-list edit each keep the list they replaced:
    // Ctrl+Z goes back through all of them, redo forward until an edit.
    start("Button1", "107346300968", "300000");
    waitForEnd();
    const QString first = memo()->toPlainText();
    start("Button2", "717008790390", "300000");
    waitForEnd();
    const QString second = memo()->toPlainText();
    start("Button1", "107346300968", "2");
    const QString third = QStringLiteral("107346300977\n107346300986\n");
    QCOMPARE(memo()->toPlainText(), third);
    memo()->setFocus();
    QTest::keySequence(memo(), QKeySequence::SelectAll);
    QTest::keyClick(memo(), Qt::Key_Delete);
    QCOMPARE(memo()->toPlainText(), QString());
    // From the emptied list the steps lead to third, second, first and the empty list the window
    // began with. The fifth undo finds nothing older and has to leave the list as it is.
    for (const QString &back : {third, second, first, QString(), QString()}) {
        QTest::keySequence(memo(), QKeySequence::Undo);
        QCOMPARE(memo()->toPlainText(), back);
    }
    QTest::keySequence(memo(), QKeySequence::Redo);
    QCOMPARE(memo()->toPlainText(), first);
    QTest::keySequence(memo(), QKeySequence::Redo);
    QCOMPARE(memo()->toPlainText(), second);
    // An edit drops what redo would have brought back.
    QTest::keyClick(memo(), Qt::Key_End, Qt::ControlModifier);
    QTest::keyClicks(memo(), QStringLiteral("x"));
    QTest::keySequence(memo(), QKeySequence::Redo);
    QCOMPARE(memo()->toPlainText(), second + u'x');
    // The first undo takes back the typed character within the list, the next one crosses to the
    // list before it. Editing a restored list must not cut it off from its older neighbours.
    QTest::keySequence(memo(), QKeySequence::Undo);
    QCOMPARE(memo()->toPlainText(), second);
    QTest::keySequence(memo(), QKeySequence::Undo);
    QCOMPARE(memo()->toPlainText(), first);
}

void LongRunTest::startNumberIsCheckedBeforeMemory_data()
{
    QTest::addColumn<QByteArray>("button");
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("quantity");
    QTest::addColumn<QString>("failure"); // the rule's message; empty: refused for memory
    const QString badA = QStringLiteral("''A'' is not a valid integer value");
    const QString badX = QStringLiteral("''X'' is not a valid integer value");
    // With 2147483647, the largest int, the memory check has to refuse any valid start number. The
    // rows that pair it with a bad number expect the rule's message instead, which proves that the
    // number is looked at first. The last row asks for -1: even with no numbers to make, the bad
    // start number is reported.
    QTest::newRow("sf, too many") << QByteArray("Button1") << "107346300968" << "2147483647" << QString();
    QTest::newRow("sf, too many from a bad number") << QByteArray("Button1") << "10734630096A" << "2147483647" << badA;
    QTest::newRow("sf, a few from a bad number") << QByteArray("Button1") << "10734630096A" << "3" << badA;
    QTest::newRow("other, too many") << QByteArray("Button2") << "717008790390" << "2147483647" << QString();
    QTest::newRow("other, too many from a bad number") << QByteArray("Button2") << "71700879039X" << "2147483647"
                                                       << badX;
    QTest::newRow("other, none from a bad number") << QByteArray("Button2") << "71700879039X" << "-1" << badX;
}

void LongRunTest::startNumberIsCheckedBeforeMemory()
{
    QFETCH(QByteArray, button);
    QFETCH(QString, number);
    QFETCH(QString, quantity);
    QFETCH(QString, failure);

    // 1024 << 20 is 1 073 741 824 bytes, and the limit is half of that, 512 MB. The largest
    // quantity at 13 characters a line comes to almost 28 000 million characters, so the refusal
    // does not depend on the exact estimate.
    constexpr std::uint64_t kAvailableMb = 1024;
    memorybudget::setProbe([] { return kAvailableMb << 20; });
    memo()->setPlainText(QStringLiteral("keep me"));
    QSignalSpy finished(window.get(), &TForm1::runFinished);
    QSignalSpy failed(window.get(), &TForm1::runFailed);
    start(button.constData(), number, quantity);

    QVERIFY(!window->isRunning());
    QCOMPARE(catcher->boxes.size(), std::size_t{1});
    QCOMPARE(catcher->boxes[0].title, QStringLiteral("Oronel提醒您："));
    QCOMPARE(finished.count(), 0); // nothing was made, so no run finished
    if (!failure.isEmpty()) {
        // The rule's own failure: the list is emptied, as for any quantity.
        QCOMPARE(catcher->boxes[0].text, failure);
        QCOMPARE(memo()->toPlainText(), QString());
        QCOMPARE(failed.count(), 1);
        return;
    }
    // Refused before anything changes, saying what it compared: the memory
    // needed, more than the limit it names, half of what it found available.
    QCOMPARE(memo()->toPlainText(), QStringLiteral("keep me"));
    QCOMPARE(failed.count(), 0);
    const QString text = catcher->boxes[0].text;
    QVERIFY2(text.startsWith(QStringLiteral("数量太大")), qPrintable(text));
    QVERIFY2(text.endsWith(QStringLiteral("请减小数量后再生成，列表未作改动。")), qPrintable(text));
    const QLocale locale;
    QList<quint64> figures;
    // The figures are written with the locale's digit grouping, so the group separator joins the
    // character class, escaped because it may be special there. With a comma, "1,024 MB" is
    // captured as "1,024" and the same locale reads it back as 1024.
    const QString digits = QStringLiteral("[0-9%1]+").arg(QRegularExpression::escape(locale.groupSeparator()));
    for (const QRegularExpressionMatch &m : QRegularExpression(QStringLiteral("(%1) MB").arg(digits)).globalMatch(text))
        figures << locale.toULongLong(m.captured(1));
    QCOMPARE(figures.size(), 3); // needed, limit, available
    QCOMPARE(figures[2], kAvailableMb);
    QCOMPARE(figures[1], kAvailableMb / 2);
    QVERIFY(figures[0] > figures[1]);
}

void LongRunTest::failureInALaterSliceStopsTheRunOnce()
{
    // Every slice after the first fails, as an allocation might.
    auto *list = window->findChild<NumberList *>();
    QVERIFY(list);
    int slices = 0;
    // The hook counts slices and lets only the first pass. The second throws and must end the run,
    // so the count stays at 2; a run that rescheduled itself would reach 3 during the extra pass
    // of the event loop below.
    list->setSliceHook([&slices] {
        if (++slices > 1)
            throw std::bad_alloc();
    });
    QSignalSpy finished(window.get(), &TForm1::runFinished);
    QSignalSpy failed(window.get(), &TForm1::runFailed);
    start("Button1", "107346300968", "1000000");
    QVERIFY(window->isRunning());
    QTRY_VERIFY(!window->isRunning());
    waitOnePass(); // a run that went on would fail again meanwhile
    // The hook refers to the local counter and would also make later slices throw. It has to go
    // before the generate at the end of this test and before the counter does.
    list->setSliceHook({});

    QCOMPARE(catcher->boxes.size(), std::size_t{1});
    QCOMPARE(catcher->boxes[0].icon, QMessageBox::Critical);
    QCOMPARE(catcher->boxes[0].text, errorBoxText(QString::fromUtf8(std::bad_alloc().what())));
    QCOMPARE(failed.count(), 1);
    QCOMPARE(finished.count(), 0);
    QCOMPARE(slices, 2);
    // The numbers made before stay, and the window takes commands again.
    const QString kept = memo()->toPlainText();
    QVERIFY(!kept.isEmpty());
    QVERIFY(ruleText(core::Rule::SfExpress, "107346300968", 1000000).startsWith(kept));
    QVERIFY(!memo()->isReadOnly());
    QVERIFY(child<QPushButton>(window.get(), "Button1")->isEnabled());
    start("Button1", "107346300968", "1");
    QCOMPARE(memo()->toPlainText(), QStringLiteral("107346300977\n"));
}

void LongRunTest::runStatusGoesWhenTheListChanges_data()
{
    QTest::addColumn<bool>("stopped");
    // The column holds either a quantity to generate with ("abc", "2") or the name of a key action
    // ("edit", "undo"); the test tells them apart by comparing the text.
    QTest::addColumn<QString>("change");
    QTest::newRow("stopped, failed generate") << true << "abc";
    QTest::newRow("stopped, generate") << true << "2";
    QTest::newRow("stopped, hand edit") << true << "edit";
    QTest::newRow("stopped, Ctrl+Z") << true << "undo";
    QTest::newRow("finished, failed generate") << false << "abc";
}

void LongRunTest::runStatusGoesWhenTheListChanges()
{
    QFETCH(bool, stopped);
    QFETCH(QString, change);

    auto *status = child<QLabel>(window.get(), "RunStatus");
    // A finished run leaves its note only when it showed its progress.
    int slices = 0;
    {
        // The returned object is kept for the length of the run and released at the end of the
        // block. The counter is declared outside so that it outlives it.
        const auto hook = progressShownBySecondSlice(*window, slices);
        start("Button1", "107346300968", "500000");
        QVERIFY(window->isRunning());
        if (stopped) {
            QTest::keyClick(child<QLineEdit>(window.get(), "Edit1"), Qt::Key_Escape);
        } else {
            waitForEnd();
            QVERIFY(slices >= 2);
        }
    }
    QVERIFY(status->isVisible());
    QVERIFY(status->text().startsWith(stopped ? QStringLiteral("已停止") : QStringLiteral("已完成")));
    // It fits where it is, on one line, whatever the count.
    const QStringList faults = layoutFaults(child<QWidget>(window.get(), "TabSheet1"));
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u'\n')));
    // The pattern takes a number together with the separators inside it, so "500,000" is replaced
    // as one piece. The replacement is 2147483648, one more than the largest quantity. text()
    // returns a copy, so the label itself keeps its note.
    const QString largest = status->text().replace(QRegularExpression(QStringLiteral("\\d\\S*\\d|\\d")),
                                                    QLocale().toString(2147483648ULL));
    QVERIFY2(status->fontMetrics().horizontalAdvance(largest) <= status->contentsRect().width(), qPrintable(largest));

    // What leaves the list alone leaves the note.
    child<QLineEdit>(window.get(), "Edit1")->setText(QStringLiteral("7"));
    QVERIFY(status->isVisible());

    if (change == QStringLiteral("edit")) {
        memo()->setFocus();
        QTest::keyClicks(memo(), QStringLiteral("x"));
    } else if (change == QStringLiteral("undo")) {
        memo()->setFocus();
        QTest::keyClick(memo(), Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(memo()->toPlainText(), QString());
    } else {
        // The failed generate counts as a change too: it empties the list, so a note about the
        // earlier run would no longer describe what is shown.
        start("Button1", "107346300968", change);
    }
    QVERIFY(!status->isVisible());
}

void LongRunTest::runShowsTheListReadOnly()
{
    memo()->setFocus();
    QTest::keyClicks(memo(), QStringLiteral("mine"));
    // The role is read before the run, since it changes with the read-only state, and is compared
    // again after the cancel. The two colours must also differ, or the change of role would not be
    // visible.
    const QPalette::ColorRole editable = memo()->viewport()->backgroundRole();
    start("Button1", "107346300968", "3000000");
    QVERIFY(window->isRunning());
    // Typing is refused, and the box looks it: the background of a box that
    // takes no typing.
    QVERIFY(memo()->isReadOnly());
    QCOMPARE(memo()->viewport()->backgroundRole(), QPalette::Window);
    QVERIFY(memo()->palette().color(QPalette::Window) != memo()->palette().color(editable));
    memo()->setFocus();
    // The lists hold digits and line breaks only, so an "x" can come from nowhere but the
    // keyboard. The character count may grow between the two checks because the run goes on
    // adding, but it must not shrink.
    const int before = memo()->document()->characterCount();
    QTest::keyClicks(memo(), QStringLiteral("x"));
    QVERIFY(!memo()->toPlainText().contains(u'x'));
    QVERIFY(memo()->document()->characterCount() >= before);
    window->cancelRun();
    QVERIFY(!memo()->isReadOnly());
    QCOMPARE(memo()->viewport()->backgroundRole(), editable);
}

void LongRunTest::undoMenuAgreesWithTheKeys_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("undo");   // 撤销 enabled, and Ctrl+Z does something
    QTest::addColumn<QString>("after"); // the list after either
    QTest::addColumn<bool>("redo");   // then 重做 enabled
    QTest::newRow("nothing done") << "fresh" << false << "" << false;
    QTest::newRow("hand edit") << "typed" << true << "x" << true;
    QTest::newRow("after a generate") << "generated" << true << "mine" << true;
    // For a run still going on, undo does two things: it ends the run and brings back the list
    // from before it. The part generated so far can then be redone.
    QTest::newRow("during a run") << "running" << true << "mine" << true;
    QTest::newRow("after a cancelled run") << "cancelled" << true << "mine" << true;
}

void LongRunTest::undoMenuAgreesWithTheKeys()
{
    QFETCH(QString, state);
    QFETCH(bool, undo);
    QFETCH(QString, after);
    QFETCH(bool, redo);

    // The same steps twice: once undone with Ctrl+Z, once with the menu.
    for (const bool byMenu : {false, true}) {
        // Each round gets its own window, so what the first one undid cannot influence the state
        // of the menu in the second.
        window = shownWindow();
        memo()->setFocus();
        if (state != QStringLiteral("fresh"))
            QTest::keyClicks(memo(), state == QStringLiteral("typed") ? QStringLiteral("x") : QStringLiteral("mine"));
        // Clearing the stacks makes the typed "x" permanent, and the Backspace after it becomes
        // the one step that can be undone. Undo therefore gives "x", not an empty list.
        if (state == QStringLiteral("typed")) {
            // One edit: the box's own history holds it.
            memo()->document()->clearUndoRedoStacks();
            QTest::keyClick(memo(), Qt::Key_Backspace);
        } else if (state != QStringLiteral("fresh")) {
            start("Button1", "107346300968", state == QStringLiteral("generated") ? "3" : "3000000");
            if (state == QStringLiteral("cancelled"))
                window->cancelRun();
            if (state == QStringLiteral("generated"))
                waitForEnd();
            QCOMPARE(window->isRunning(), state == QStringLiteral("running"));
            memo()->setFocus();
        }
        const QString before = memo()->toPlainText();
        QMenu *menu = openMenu();
        QVERIFY(menu);
        auto *undoAction = menu->findChild<QAction *>(QStringLiteral("edit-undo"));
        // A missing action and a disabled one both count as not available. The menu is opened in
        // the round with the keys as well, so what it offers is compared with what Ctrl+Z then
        // really does.
        QCOMPARE(undoAction && undoAction->isEnabled(), undo);
        if (byMenu) {
            if (undoAction)
                undoAction->trigger();
            menu->close();
        } else {
            menu->close();
            QTest::keyClick(memo(), Qt::Key_Z, Qt::ControlModifier);
        }
        // This matters for the row "running": no cancel was asked for, yet the undo must have
        // ended the run.
        QVERIFY(!window->isRunning());
        QCOMPARE(memo()->toPlainText(), undo ? after : before);
        menu = openMenu();
        QVERIFY(menu);
        auto *redoAction = menu->findChild<QAction *>(QStringLiteral("edit-redo"));
        QCOMPARE(redoAction && redoAction->isEnabled(), redo);
        menu->close();
    }
}

// The test class with Q_OBJECT is defined in this source file, so the code moc makes for it is
// included at the end, after the class it refers to.
WAYBILL_GUI_TEST_MAIN(LongRunTest)
#include "longrun_test.moc"
