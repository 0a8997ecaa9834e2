// The number list's box with long lists: what copy, cut and the selection
// hand on, and Ctrl+Z of a replaced list.
#include "guitest.h"

#include "memorybudget.h"
#include "numbermemo.h"

#include <QClipboard>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextDocumentLayout>
#include <QPushButton>
#include <QTextBlock>
#include <QTextLayout>

namespace {

// More than NumberMemo::kReadAtOnceChars, so the text is read when asked for.
constexpr int kLongList = 20000;

// Asked within the same process, so a copy whose text is still unread has to deliver it during
// this call.
QString clipboardText()
{
    return QGuiApplication::clipboard()->text();
}

// How each block of the shown list is broken into lines, and whether every
// line fits the box.
QList<int> linesPerBlock(QPlainTextEdit *memo)
{
    // One entry per block, in document order, so a caller can compare a single block before and
    // after a change. A line wider than the viewport replaces the whole result with a lone -1, a
    // value no line count can have.
    QList<int> lines;
    auto *layout = qobject_cast<QPlainTextDocumentLayout *>(memo->document()->documentLayout());
    for (QTextBlock block = memo->document()->begin(); block.isValid(); block = block.next()) {
        // The layout breaks blocks into lines lazily; without this, a block that was never painted
        // could report no lines and slip past the width check.
        layout->ensureBlockLayout(block);
        const QTextLayout *text = block.layout();
        for (int i = 0; i < text->lineCount(); ++i)
            if (text->lineAt(i).naturalTextWidth() > memo->viewport()->width())
                return {-1};
        lines << text->lineCount();
    }
    return lines;
}

} // namespace

// Qt Test calls init() and cleanup() around every data row, so each row starts with its own window
// and list, and undo steps never carry over from one row to the next.
class MemoTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        // A fixed, very large figure (2 to the power 40) stands in for the real reading, so the
        // outcome does not depend on the memory of the machine running the tests.
        memorybudget::setProbe([] { return std::uint64_t{1} << 40; });
        window = shownWindow();
        catcher = std::make_unique<ModalCatcher>();
        // The clipboard outlives the window. Text left by an earlier row could otherwise satisfy
        // the comparison in a later one that copies the same list.
        QGuiApplication::clipboard()->clear();
        memo()->setFocus();
    }
    void cleanup()
    {
        // Taken down in the reverse order of init(). The probe is global, so it is reset here
        // rather than left to the next test.
        catcher.reset();
        window.reset();
        memorybudget::setProbe({});
    }

    void copyHandsOnThePlainText_data();
    void copyHandsOnThePlainText();
    void copiedTextStaysWhatWasCopied_data();
    void copiedTextStaysWhatWasCopied();
    void copyDuringARunIsWhatWasSelected();
    void cutTakesTheTextAway();
    void selectionHandedOutStaysWhatWasSelected();
    void undoShowsTheReplacedListWrappedToTheBox_data();
    void undoShowsTheReplacedListWrappedToTheBox();

private:
    NumberMemo *memo() const { return child<NumberMemo>(window.get(), "Memo1"); }
    // Goes through the window as a user would: fills both fields, clicks the button and keeps the
    // event loop turning until the run has ended, for at most a minute. Focus then returns to the
    // list, since the tests go on with key presses.
    void generate(const char *button, const QString &number, int quantity)
    {
        child<QLineEdit>(window.get(), "Edit2")->setText(number);
        child<QLineEdit>(window.get(), "Edit1")->setText(QString::number(quantity));
        QTest::mouseClick(child<QPushButton>(window.get(), button), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!window->isRunning(), 60000);
        memo()->setFocus();
    }
    void press(QKeySequence::StandardKey key) { QTest::keySequence(memo(), QKeySequence(key)); }

    std::unique_ptr<TForm1> window;
    std::unique_ptr<ModalCatcher> catcher;
};

void MemoTest::copyHandsOnThePlainText_data()
{
    QTest::addColumn<int>("quantity");
    QTest::addColumn<QString>("extra"); // typed at the end of the list
    QTest::addColumn<int>("from");      // selected blocks; -1: Ctrl+A
    // The block at which the selection stops, itself left out: 100 to 110 takes ten lines, the
    // last with its line break. With a start given, -1 means the end of the document.
    QTest::addColumn<int>("to");
    // True lets the event loop run until the copy is no longer pending; false asks the clipboard
    // straight after Ctrl+C, before that has happened.
    QTest::addColumn<bool>("waitForReader");

    QTest::newRow("short list") << 3 << QString() << -1 << -1 << false;
    QTest::newRow("long list, asked for at once") << kLongList << QString() << -1 << -1 << false;
    QTest::newRow("long list, read on its own") << kLongList << QString() << -1 << -1 << true;
    QTest::newRow("long list, a part") << kLongList << QString() << 1000 << 15000 << true;
    QTest::newRow("long list, a few lines") << kLongList << QString() << 100 << 110 << false;
    // Parts of a list much longer still: read from the document's whole text
    // or, asked for at once, on their own.
    QTest::newRow("longer list, a part, read on its own") << 5 * kLongList << QString() << 1000 << 8000 << true;
    QTest::newRow("longer list, a part, asked for at once") << 5 * kLongList << QString() << 1000 << 8000 << false;
    // A no-break space and a line separator become what toPlainText() makes of them.
    QTest::newRow("long list, special characters")
        << kLongList << QStringLiteral("a\u00a0b\u2028c") << 0 << -1 << true;
}

void MemoTest::copyHandsOnThePlainText()
{
    QFETCH(int, quantity);
    QFETCH(QString, extra);
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(bool, waitForReader);

    generate("Button1", QStringLiteral("107346300968"), quantity);
    if (!extra.isEmpty()) {
        QTextCursor end(memo()->document());
        end.movePosition(QTextCursor::End);
        end.insertText(extra);
    }
    // Taken after the extra text went in, so the expected text has the same replacements as the
    // list's own plain text.
    const QString list = memo()->toPlainText();
    QString expected = list;
    if (from < 0) {
        press(QKeySequence::SelectAll);
    } else {
        const QTextDocument *doc = memo()->document();
        const int start = doc->findBlockByNumber(from).position();
        // characterCount() includes the final paragraph separator, which no cursor can move past:
        // a document holding "abc" counts 4 characters and its last position is 3.
        const int end = to < 0 ? doc->characterCount() - 1 : doc->findBlockByNumber(to).position();
        QTextCursor cursor(memo()->document());
        cursor.setPosition(start);
        cursor.setPosition(end, QTextCursor::KeepAnchor);
        memo()->setTextCursor(cursor);
        // Cursor positions serve as string indexes because toPlainText() swaps characters one for
        // one: a block break becomes a single line feed, a no-break space a single space.
        expected = list.mid(start, end - start);
    }
    press(QKeySequence::Copy);
    if (waitForReader)
        QTRY_VERIFY(!memo()->copyPending());

    QCOMPARE(clipboardText(), expected);
    // Plain text only: the list holds nothing else.
    QCOMPARE(QGuiApplication::clipboard()->mimeData()->formats(), QStringList{QStringLiteral("text/plain")});
    // Reading the text for the clipboard must leave the list itself unchanged.
    QCOMPARE(memo()->toPlainText(), list);
    QVERIFY(catcher->boxes.empty());
}

void MemoTest::copiedTextStaysWhatWasCopied_data()
{
    QTest::addColumn<QString>("then");
    QTest::newRow("typing over it") << "type";
    QTest::newRow("deleting it") << "delete";
    QTest::newRow("pasting over it") << "paste";
    QTest::newRow("undoing a hand edit") << "undo";
    QTest::newRow("a new list") << "generate";
    QTest::newRow("two new lists, the copied one freed") << "generate twice";
}

void MemoTest::copiedTextStaysWhatWasCopied()
{
    QFETCH(QString, then);

    generate("Button2", QStringLiteral("717008790390"), kLongList);
    // Kept apart from the copied text because the "undo" row types a digit first: there the copy
    // holds the edited list, while Ctrl+Z brings back this one.
    const QString generated = memo()->toPlainText();
    if (then == QStringLiteral("undo"))
        QTest::keyClicks(memo(), QStringLiteral("1"));
    const QString copied = memo()->toPlainText();
    press(QKeySequence::SelectAll);
    press(QKeySequence::Copy);
    // Right away, before the text has been read.
    if (then == QStringLiteral("type")) {
        QTest::keyClicks(memo(), QStringLiteral("x"));
        QCOMPARE(memo()->toPlainText(), QStringLiteral("x"));
    } else if (then == QStringLiteral("delete")) {
        QTest::keyClick(memo(), Qt::Key_Delete);
        QCOMPARE(memo()->toPlainText(), QString());
    } else if (then == QStringLiteral("paste")) {
        // The paste replaces the very text it asks for, so that text has to be read in full before
        // the selection is removed.
        press(QKeySequence::Paste);
        QCOMPARE(memo()->toPlainText(), copied);
    } else if (then == QStringLiteral("undo")) {
        press(QKeySequence::Undo);
        QCOMPARE(memo()->toPlainText(), generated);
    } else {
        // A single new list leaves the copied one within reach of Ctrl+Z; the second run in the
        // last row is what pushes it out.
        generate("Button1", QStringLiteral("107346300968"), 2);
        if (then == QStringLiteral("generate twice"))
            generate("Button1", QStringLiteral("107346300968"), 1);
    }
    // Compared last, once the list has changed, so a copy that merely pointed at the current list
    // would fail here.
    QCOMPARE(clipboardText(), copied);
}

void MemoTest::copyDuringARunIsWhatWasSelected()
{
    // The run adds to the list while the copy is read, and neither spoils
    // the other.
    child<QLineEdit>(window.get(), "Edit2")->setText(QStringLiteral("107346300968"));
    child<QLineEdit>(window.get(), "Edit1")->setText(QStringLiteral("300000"));
    QTest::mouseClick(child<QPushButton>(window.get(), "Button1"), Qt::LeftButton);
    // Waits until the list is too long to be read at once. The next check makes sure the run is
    // still adding lines; had it finished, the test would show nothing about the two overlapping.
    QTRY_VERIFY(memo()->document()->characterCount() > NumberMemo::kReadAtOnceChars);
    QVERIFY(window->isRunning());
    memo()->setFocus();
    press(QKeySequence::SelectAll);
    // selectedText() marks block breaks with U+2029, whereas the clipboard text has line feeds.
    const QString selected = memo()->textCursor().selectedText().replace(QChar::ParagraphSeparator, u'\n');
    press(QKeySequence::Copy);
    QTRY_VERIFY_WITH_TIMEOUT(!window->isRunning(), 60000);

    QCOMPARE(clipboardText(), selected);
    // The same rule run directly, without the window, gives the complete list to compare with.
    // What was selected must be its beginning, as the run adds at the end.
    core::TextSink whole;
    core::runRule(core::Rule::SfExpress, u"107346300968", 300000, whole);
    QCOMPARE(memo()->toPlainText(), QString::fromStdU16String(whole.text()));
    QVERIFY(whole.text().starts_with(selected.toStdU16String()));
}

void MemoTest::cutTakesTheTextAway()
{
    generate("Button1", QStringLiteral("107346300968"), kLongList);
    const QString list = memo()->toPlainText();
    press(QKeySequence::SelectAll);
    press(QKeySequence::Cut);
    QCOMPARE(memo()->toPlainText(), QString());
    QCOMPARE(clipboardText(), list);
    // Cutting everything has to remain one undoable step, even though the clipboard was given the
    // text as well.
    press(QKeySequence::Undo);
    QCOMPARE(memo()->toPlainText(), list);
}

void MemoTest::selectionHandedOutStaysWhatWasSelected()
{
    // What the X11 primary selection gets on every selection (the offscreen
    // platform has no primary selection to put it on).
    generate("Button1", QStringLiteral("107346300968"), kLongList);
    const QString list = memo()->toPlainText();
    press(QKeySequence::SelectAll);
    // The caller owns the returned data. Its text is asked for only after the list has been typed
    // over, which is the case being tested.
    std::unique_ptr<QMimeData> selection(memo()->createMimeDataFromSelection());
    QTest::keyClicks(memo(), QStringLiteral("typed over"));
    QCOMPARE(memo()->toPlainText(), QStringLiteral("typed over"));
    QCOMPARE(selection->formats(), QStringList{QStringLiteral("text/plain")});
    QCOMPARE(selection->text(), list);
}

void MemoTest::undoShowsTheReplacedListWrappedToTheBox_data()
{
    QTest::addColumn<int>("widen"); // the box's width changes meanwhile by this
    QTest::newRow("same box") << 0;
    QTest::newRow("narrower box") << -60;
    QTest::newRow("wider box") << 60;
}

void MemoTest::undoShowsTheReplacedListWrappedToTheBox()
{
    QFETCH(int, widen);

    // Numbers of 300 digits wrap over several lines of the box.
    generate("Button2", QString(299, u'7') + u'0', 5);
    const QString longNumbers = memo()->toPlainText();
    const QList<int> before = linesPerBlock(memo());
    // Without wrapped lines the comparisons of line counts below would prove nothing.
    QVERIFY(before.first() > 1);
    generate("Button1", QStringLiteral("107346300968"), kLongList);
    const QString generated = memo()->toPlainText();

    // The box changes width while the long numbers are out of sight, so the line breaks they had
    // before no longer fit when Ctrl+Z brings them back.
    memo()->resize(memo()->width() + widen, memo()->height());
    press(QKeySequence::Undo);
    QCOMPARE(memo()->toPlainText(), longNumbers);
    const QList<int> after = linesPerBlock(memo());
    QVERIFY(!after.contains(-1)); // no line wider than the box
    if (widen == 0)
        QCOMPARE(after, before);
    else
        QVERIFY(widen < 0 ? after.first() > before.first() : after.first() < before.first());

    // Going forward and back again at an unchanged width must give the same line breaks as the
    // first undo.
    press(QKeySequence::Redo);
    QCOMPARE(memo()->toPlainText(), generated);
    press(QKeySequence::Undo);
    QCOMPARE(linesPerBlock(memo()), after);
}

WAYBILL_GUI_TEST_MAIN(MemoTest)
#include "memo_test.moc"
