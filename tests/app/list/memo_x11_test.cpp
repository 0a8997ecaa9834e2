// What the number list's box hands on reaches other programs through the X11
// clipboard and primary selection, long lists included. Runs on X (under
// xvfb-run); another process reads the clipboard as any program would. A drag
// within the list is a real X11 drag and drop.
//   memo_x11_test --print clipboard|primary   (the reading program)
#include "guitest.h"

#include "list/numberlistbox.h"
#include "platform/memorybudget.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QTimer>

#include <cstdio>
#include <cstring>

namespace {

// The reading program: writes the text it gets, as UTF-8, to its output.
int printClipboard(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    const bool primary = std::strcmp(argv[2], "primary") == 0;
    const QByteArray text = QGuiApplication::clipboard()->text(primary ? QClipboard::Selection : QClipboard::Clipboard).toUtf8();
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    return 0;
}

} // namespace

class MemoX11Test : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QVERIFY(QGuiApplication::clipboard()->supportsSelection()); }
    void init()
    {
        memorybudget::setProbe([] { return std::uint64_t{1} << 40; });
        window = shownWindow();
        catcher = std::make_unique<ModalCatcher>();
    }
    void cleanup()
    {
        catcher.reset();
        window.reset();
        memorybudget::setProbe({});
    }

    void anotherProgramGetsTheText_data();
    void anotherProgramGetsTheText();
    void middleClickPastesTheSelection_data();
    void middleClickPastesTheSelection();
    void dragWithinTheListMovesTheText_data();
    void dragWithinTheListMovesTheText();
    void dragOutOfTheListMovesTheText_data();
    void dragOutOfTheListMovesTheText();

private:
    QPlainTextEdit *memo() const { return child<QPlainTextEdit>(window.get(), "Memo1"); }
    void generate(int quantity)
    {
        child<QLineEdit>(window.get(), "Edit1")->setText(QString::number(quantity));
        QTest::mouseClick(child<QPushButton>(window.get(), "Button1"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!window->isRunning(), 60000);
        memo()->setFocus();
    }
    // A real drag from the list to `drop` in `target`.
    void drag(QPoint grab, QWidget *target, QPoint drop) { realDrag(memo()->viewport(), grab, target, drop); }
    // A point on the first character of the list.
    QPoint onFirstCharacter() const { return memo()->cursorRect(QTextCursor(memo()->document())).center() + QPoint(8, 0); }
    // What another program reads from the clipboard or the primary selection;
    // this one answers it meanwhile.
    QString readElsewhere(const char *which)
    {
        QProcess reader;
        reader.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--print"), QString::fromLatin1(which)});
        if (!reader.waitForStarted())
            return QStringLiteral("(reader did not start)");
        QByteArray out;
        QElapsedTimer clock;
        clock.start();
        while (reader.state() != QProcess::NotRunning && clock.elapsed() < 60000) {
            QTest::qWait(10);
            out += reader.readAllStandardOutput();
        }
        out += reader.readAllStandardOutput();
        return QString::fromUtf8(out);
    }

    std::unique_ptr<TForm1> window;
    std::unique_ptr<ModalCatcher> catcher;
};

void MemoX11Test::anotherProgramGetsTheText_data()
{
    QTest::addColumn<int>("quantity");
    QTest::addColumn<QByteArray>("which");
    // A long list goes across in pieces (the X11 INCR transfer).
    QTest::newRow("short list, clipboard") << 3 << QByteArray("clipboard");
    QTest::newRow("long list, clipboard") << 50000 << QByteArray("clipboard");
    QTest::newRow("short list, primary selection") << 3 << QByteArray("primary");
    QTest::newRow("long list, primary selection") << 50000 << QByteArray("primary");
}

void MemoX11Test::anotherProgramGetsTheText()
{
    QFETCH(int, quantity);
    QFETCH(QByteArray, which);

    generate(quantity);
    const QString list = memo()->toPlainText();
    int reads = 0;
    NumberMemo::setReadHook([&] { ++reads; });
    const auto noHook = qScopeGuard([] { NumberMemo::setReadHook({}); });
    QTest::keySequence(memo(), QKeySequence(QKeySequence::SelectAll));
    // Selecting reads nothing; Ctrl+C reads the text at once, the primary
    // selection when another program asks for it.
    QCOMPARE(reads, 0);
    if (which == "clipboard") {
        QTest::keySequence(memo(), QKeySequence(QKeySequence::Copy));
        QCOMPARE(reads, 1);
    }
    QCOMPARE(readElsewhere(which.constData()), list);
    QCOMPARE(reads, 1);
}

void MemoX11Test::middleClickPastesTheSelection_data()
{
    QTest::addColumn<QString>("then");
    QTest::addColumn<bool>("kept"); // whether the selected text is pasted
    QTest::newRow("as selected") << "" << true;
    QTest::newRow("after a click elsewhere in the list") << "click" << true;
    // Nothing rather than a text the list no longer holds.
    QTest::newRow("after typing over it") << "type" << false;
    QTest::newRow("after a part of it typed over") << "type part" << false;
}

void MemoX11Test::middleClickPastesTheSelection()
{
    QFETCH(QString, then);
    QFETCH(bool, kept);

    generate(20000);
    const QString list = memo()->toPlainText();
    QTest::keySequence(memo(), QKeySequence(QKeySequence::SelectAll));
    if (then == QStringLiteral("click")) {
        QTest::mouseClick(memo()->viewport(), Qt::LeftButton, {}, QPoint(5, 5));
        QVERIFY(!memo()->textCursor().hasSelection());
    } else if (then == QStringLiteral("type")) {
        QTest::keyClicks(memo(), QStringLiteral("x"));
        QCOMPARE(memo()->toPlainText(), QStringLiteral("x"));
    } else if (then == QStringLiteral("type part")) {
        QTest::keySequence(memo(), QKeySequence(QKeySequence::MoveToStartOfDocument));
        QTest::keySequence(memo(), QKeySequence(QKeySequence::SelectEndOfLine));
        QTest::keyClicks(memo(), QStringLiteral("x"));
        QVERIFY(memo()->toPlainText().startsWith(QStringLiteral("x\n")));
    }
    QPlainTextEdit elsewhere;
    elsewhere.show();
    QVERIFY(QTest::qWaitForWindowExposed(&elsewhere));
    QTest::mouseClick(elsewhere.viewport(), Qt::MiddleButton, {}, QPoint(5, 5));
    QCOMPARE(elsewhere.toPlainText(), kept ? list : QString());
}

void MemoX11Test::dragWithinTheListMovesTheText_data()
{
    QTest::addColumn<bool>("toEnd"); // where the first line is dropped
    QTest::newRow("into the third line") << false;
    // A change of the whole list: a new list, the old one kept whole.
    QTest::newRow("after the last line, over the whole list") << true;
}

void MemoX11Test::dragWithinTheListMovesTheText()
{
    QFETCH(bool, toEnd);

    generate(3);
    const QString list = memo()->toPlainText();
    const int line = int(list.indexOf(u'\n')) + 1; // the first line with its line break
    const int at = toEnd ? int(list.size()) : 2 * line + 4;
    const QTextDocument *const generated = memo()->document();
    QTextCursor first = memo()->textCursor();
    first.setPosition(0);
    first.setPosition(line, QTextCursor::KeepAnchor);
    memo()->setTextCursor(first);
    QTextCursor target(memo()->document());
    target.setPosition(at);
    const QPoint drop = memo()->cursorRect(target).center();
    const int position = memo()->cursorForPosition(drop).position();
    QCOMPARE(position, at);
    const QString moved = list.mid(line, position - line) + list.left(line) + list.mid(position);

    drag(onFirstCharacter(), memo()->viewport(), drop);
    QTRY_COMPARE(memo()->toPlainText(), moved);
    QCOMPARE(memo()->document() != generated, toEnd);
    // One Ctrl+Z takes the whole move back.
    QTest::keySequence(memo(), QKeySequence(QKeySequence::Undo));
    QCOMPARE(memo()->toPlainText(), list);
    QCOMPARE(memo()->document(), generated);
    QVERIFY(catcher->boxes.empty());
}

void MemoX11Test::dragOutOfTheListMovesTheText_data()
{
    QTest::addColumn<bool>("whole"); // the whole list selected, else its first line
    QTest::addColumn<QString>("state"); // "", "run" (a run fills the list) or "read-only"
    QTest::addColumn<bool>("moved"); // whether the list gives the text up
    QTest::newRow("a part of the list") << false << "" << true;
    // A change of the whole list: a new empty list, the old one kept whole.
    QTest::newRow("the whole list") << true << "" << true;
    // The other window gets a copy; the list keeps its text.
    QTest::newRow("while a run fills the list") << false << "run" << false;
    QTest::newRow("the whole list, read-only") << true << "read-only" << false;
}

void MemoX11Test::dragOutOfTheListMovesTheText()
{
    QFETCH(bool, whole);
    QFETCH(QString, state);
    QFETCH(bool, moved);

    if (state == QStringLiteral("run")) {
        child<QLineEdit>(window.get(), "Edit1")->setText(QStringLiteral("1000000"));
        QTest::mouseClick(child<QPushButton>(window.get(), "Button1"), Qt::LeftButton);
        QVERIFY(window->isRunning());
    } else {
        generate(3);
        memo()->setReadOnly(state == QStringLiteral("read-only"));
    }
    const auto cancel = qScopeGuard([this] { window->cancelRun(); });
    QCOMPARE(memo()->isReadOnly(), !moved);
    const QTextDocument *const list = memo()->document();
    const QString before = memo()->toPlainText();
    QTextCursor selection = memo()->textCursor();
    selection.setPosition(0);
    selection.movePosition(whole ? QTextCursor::End : QTextCursor::NextBlock, QTextCursor::KeepAnchor);
    memo()->setTextCursor(selection);
    const QString dragged = selection.selectedText().replace(QChar::ParagraphSeparator, u'\n');
    QVERIFY(!dragged.isEmpty());
    // Another window of the program, away from the list's first line.
    QPlainTextEdit elsewhere;
    elsewhere.setWindowFlags(Qt::FramelessWindowHint);
    elsewhere.setGeometry(QRect(memo()->mapToGlobal(memo()->rect().center()), QSize(200, 80)));
    elsewhere.show();
    QVERIFY(QTest::qWaitForWindowExposed(&elsewhere));

    drag(onFirstCharacter(), elsewhere.viewport(), elsewhere.viewport()->rect().center());
    QTRY_COMPARE(elsewhere.toPlainText(), dragged);
    if (!moved) {
        QVERIFY(memo()->toPlainText().startsWith(before));
        QCOMPARE(memo()->document(), list);
        QVERIFY(catcher->boxes.empty());
        return;
    }
    QCOMPARE(memo()->toPlainText(), before.mid(dragged.size()));
    QCOMPARE(memo()->document() != list, whole);
    // One Ctrl+Z brings the text back: into the same list, or the old list
    // itself in place of the new empty one.
    QTest::keySequence(memo(), QKeySequence(QKeySequence::Undo));
    QCOMPARE(memo()->toPlainText(), before);
    QCOMPARE(memo()->document(), list);
    QVERIFY(catcher->boxes.empty());
}

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--print") == 0)
        return printClipboard(argc, argv);
    Application app(argc, argv);
    modal::setHook(unexpectedDialog);
    MemoX11Test test;
    return QTest::qExec(&test, argc, argv);
}

#include "memo_x11_test.moc"
