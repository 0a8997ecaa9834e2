// The number list's box with long lists: what copy, cut and the selection
// hand on, and Ctrl+Z of a replaced list.
#include "guitest.h"

#include "codepage.h"
#include "export/export.h"
#include "platform/memorybudget.h"
#include "list/listhistory.h"
#include "list/numberlistbox.h"

#include <QAccessible>
#include <QClipboard>
#include <QFile>
#include <QMessageBox>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextDocumentLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyleHints>
#include <QTextBlock>
#include <QTextLayout>

namespace {

// Long enough that a whole selection is read from the document's raw text.
constexpr int kLongList = 20000;

// What `memo` shows once every pixel of it has been painted anew.
QImage repainted(QPlainTextEdit *memo)
{
    // The frame and the viewport are separate widgets and both are painted. repaint() works at
    // once, where update() would only queue the work, so the picture taken next holds nothing left
    // over from before.
    memo->repaint();
    memo->viewport()->repaint();
    return drawn(memo);
}

// The bytes the export writes for a list of `text`.
std::string exportedBytes(QString text)
{
    // The text is taken by value because it is changed here: the export ends lines with CR LF,
    // while the list has a single line feed. The bytes depend on the active code page, so the
    // expectation uses the same one.
    text.replace(u'\n', QStringLiteral("\r\n"));
    return core::exportBytes(text.toStdU16String(), core::CodePage::active());
}

// The list's characters as copy and export take them: the document's line
// separators are line breaks, everything else (a no-break space included)
// is itself.
QString listOf(const QPlainTextEdit *memo)
{
    // toPlainText() would turn a no-break space into an ordinary one, which is why the raw text is
    // used. Characters are exchanged one for one, so an index into the result is also a position
    // in the document; several tests rely on that when they cut pieces out of it.
    QString text = memo->document()->toRawText();
    // characterCount() includes the paragraph mark that closes every document. For a document
    // holding "ab" it is 3, and two characters are kept.
    text.truncate(memo->document()->characterCount() - 1); // no closing paragraph mark
    for (QChar &c : text)
        if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator)
            c = u'\n';
    return text;
}

QString clipboardText()
{
    return QGuiApplication::clipboard()->text();
}

// How each block of the shown list is broken into lines, and whether every
// line fits the box.
QList<int> linesPerBlock(QPlainTextEdit *memo)
{
    // The result has one entry for each block. A line wider than the viewport makes the whole
    // result the single value -1, so callers look for -1 before they trust the counts.
    QList<int> lines;
    auto *layout = qobject_cast<QPlainTextDocumentLayout *>(memo->document()->documentLayout());
    for (QTextBlock block = memo->document()->begin(); block.isValid(); block = block.next()) {
        // The plain text layout breaks a block into lines only when it is needed. Without this
        // call, blocks that were not yet shown could report no lines at all.
        layout->ensureBlockLayout(block);
        const QTextLayout *text = block.layout();
        for (int i = 0; i < text->lineCount(); ++i)
            if (text->lineAt(i).naturalTextWidth() > memo->viewport()->width())
                return {-1};
        lines << text->lineCount();
    }
    return lines;
}

// Whether every line the first block wraps into starts after a space.
bool firstLineWrapsAtSpaces(QPlainTextEdit *memo)
{
    const QTextBlock block = memo->document()->firstBlock();
    qobject_cast<QPlainTextDocumentLayout *>(memo->document()->documentLayout())->ensureBlockLayout(block);
    const QTextLayout *layout = block.layout();
    if (layout->lineCount() < 2)
        return false; // nothing to tell
    // The loop starts at the second line because nothing was broken before the first. textStart()
    // counts from the beginning of the block, so the character before it is the last one of the
    // previous line. A block that fits on one line was answered with false above, so a test that
    // expects wrapping at spaces cannot pass by accident.
    for (int i = 1; i < layout->lineCount(); ++i)
        if (block.text().at(layout->lineAt(i).textStart() - 1) != u' ')
            return false;
    return true;
}

} // namespace

// Each data row has its own window and works on the box named Memo1. Lists come from the buttons,
// the clipboard or direct calls, and the checks read the document, the clipboard, the line layout
// or the painted picture. The read hook of NumberMemo is static and outlives a window, so tests
// that set it have to take it back themselves.
class MemoTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // A steady caret: what is drawn does not depend on when it is looked at.
        QGuiApplication::styleHints()->setCursorFlashTime(0);
    }
    // The clipboard belongs to the whole process, so text copied in one row would still be there
    // in the next. The focus goes to the list last, ready for the keys the tests send.
    void init()
    {
        memorybudget::setProbe([] { return std::uint64_t{1} << 40; });
        window = shownWindow();
        catcher = std::make_unique<ModalCatcher>();
        QGuiApplication::clipboard()->clear();
        memo()->setFocus();
    }
    void cleanup()
    {
        catcher.reset();
        window.reset();
        memorybudget::setProbe({});
    }

    void copyHandsOnThePlainText_data();
    void copyHandsOnThePlainText();
    void copiedTextStaysWhatWasCopied_data();
    void copiedTextStaysWhatWasCopied();
    void wholeListEditIsUndoneInOneStep_data();
    void wholeListEditIsUndoneInOneStep();
    void failedReadKeepsTheList_data();
    void failedReadKeepsTheList();
    void copyDuringARunIsWhatWasSelected();
    void cutTakesTheTextAway();
    void primarySelectionIsReadWhenAsked_data();
    void primarySelectionIsReadWhenAsked();
    void undoShowsTheReplacedListWrappedToTheBox_data();
    void undoShowsTheReplacedListWrappedToTheBox();
    void swappedListIsDrawnAtOnce_data();
    void swappedListIsDrawnAtOnce();
    void linesWrapAtSpaces_data();
    void linesWrapAtSpaces();
    void longNumbersOfARunWrapAnywhere();
    void longInsertionIsARunUndoneWhole_data();
    void longInsertionIsARunUndoneWhole();
    void longInsertionBeyondMemoryIsRefused();
    void pasteOfNothingLeavesTheList_data();
    void pasteOfNothingLeavesTheList();
    void accessibleClientEditsLikeAKey();
    void accessibleClientCannotEditDuringARun();
    void moveWithinTheListIsOneChange_data();
    void moveWithinTheListIsOneChange();
    void moveWithinTheListIsRefusedWhileReadOnly_data();
    void moveWithinTheListIsRefusedWhileReadOnly();
    void clickOnTheSelectionIsAClick_data();
    void clickOnTheSelectionIsAClick();

private:
    NumberMemo *memo() const { return child<NumberMemo>(window.get(), "Memo1"); }
    // Waits for the end of the run, unlike a plain click, and then gives the focus back to the
    // list so that key presses can follow directly. The limit is 60 000 ms, and exceeding it
    // returns from this helper only, leaving the calling test to go on.
    void generate(const char *button, const QString &number, int quantity)
    {
        child<QLineEdit>(window.get(), "Edit2")->setText(number);
        child<QLineEdit>(window.get(), "Edit1")->setText(QString::number(quantity));
        QTest::mouseClick(child<QPushButton>(window.get(), button), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!window->isRunning(), 60000);
        memo()->setFocus();
    }
    // A standard key stands for the binding of the platform the test runs on, so the tests do not
    // spell out the shortcuts.
    void press(QKeySequence::StandardKey key) { QTest::keySequence(memo(), QKeySequence(key)); }
    // Qt owns the interface it returns here; it must not be deleted.
    QAccessibleInterface *accessible() const { return QAccessible::queryAccessibleInterface(memo()); }
    QAccessibleEditableTextInterface *editable() const { return accessible()->editableTextInterface(); }
    // from becomes the anchor and to the caret. Both are positions in the document, where a line
    // end counts as one character: in a list of 12-digit numbers, line n, counted from 0, begins
    // at 13 * n.
    void select(int from, int to)
    {
        QTextCursor cursor = memo()->textCursor();
        cursor.setPosition(from);
        cursor.setPosition(to, QTextCursor::KeepAnchor);
        memo()->setTextCursor(cursor);
    }

    std::unique_ptr<TForm1> window;
    std::unique_ptr<ModalCatcher> catcher;
};

void MemoTest::copyHandsOnThePlainText_data()
{
    QTest::addColumn<int>("quantity");
    QTest::addColumn<QString>("extra"); // typed at the end of the list
    QTest::addColumn<int>("from");      // selected blocks; -1: Ctrl+A
    QTest::addColumn<int>("to");

    // Only a negative from means Ctrl+A. With a from of 0 or more, a to of -1 stands for the end
    // of the document, so the row with from 0 selects the same text as Ctrl+A but through a
    // cursor.
    QTest::newRow("short list") << 3 << QString() << -1 << -1;
    QTest::newRow("long list") << kLongList << QString() << -1 << -1;
    // Most of a list is read from the document's whole text, a small part of
    // it through a selection.
    QTest::newRow("long list, most of it") << kLongList << QString() << 1000 << 15000;
    QTest::newRow("long list, a few lines") << kLongList << QString() << 100 << 110;
    // 7 000 of 100 000 lines are 7 %, against 70 % for 14 000 of 20 000 above: a piece of many
    // lines that is still a small share of its list.
    QTest::newRow("longer list, a small part") << 5 * kLongList << QString() << 1000 << 8000;
    // The list's own characters: a no-break space and a tab stay, a line
    // separator (Shift+Enter) is a line break, as in the export.
    QTest::newRow("long list, special characters")
        << kLongList << QStringLiteral("a\u00a0b\u2028c\td") << 0 << -1;
    QTest::newRow("short list, special characters, a part")
        << 3 << QStringLiteral("a\u00a0b\u2028c\td") << 1 << -1;
}

void MemoTest::copyHandsOnThePlainText()
{
    QFETCH(int, quantity);
    QFETCH(QString, extra);
    QFETCH(int, from);
    QFETCH(int, to);

    generate("Button1", QStringLiteral("107346300968"), quantity);
    if (!extra.isEmpty()) {
        // A cursor of its own changes the document directly and puts in the line separator and the
        // tab as characters, without going through key handling or moving the caret of the box.
        QTextCursor end(memo()->document());
        end.movePosition(QTextCursor::End);
        end.insertText(extra);
    }
    const QString list = listOf(memo());
    // Checks the expectation itself before it is used: the separator must have become a line
    // break, while the no-break space and the tab are still there.
    if (!extra.isEmpty())
        QVERIFY(list.endsWith(QString(extra).replace(QChar::LineSeparator, u'\n')));
    QString expected = list;
    if (from < 0) {
        press(QKeySequence::SelectAll);
    } else {
        const QTextDocument *doc = memo()->document();
        // Block numbers are turned into positions: with 13 characters a line, block 1000 begins at
        // 13 000. The end is the start of block to, so that line is not part of the selection.
        const int start = doc->findBlockByNumber(from).position();
        const int end = to < 0 ? doc->characterCount() - 1 : doc->findBlockByNumber(to).position();
        QTextCursor cursor(memo()->document());
        cursor.setPosition(start);
        cursor.setPosition(end, QTextCursor::KeepAnchor);
        memo()->setTextCursor(cursor);
        // The same positions serve as indices into the text, because listOf() exchanges characters
        // without adding or dropping any.
        expected = list.mid(start, end - start);
    }
    press(QKeySequence::Copy);

    QCOMPARE(clipboardText(), expected);
    // Plain text only: the list holds nothing else.
    QCOMPARE(QGuiApplication::clipboard()->mimeData()->formats(), QStringList{QStringLiteral("text/plain")});
    QCOMPARE(listOf(memo()), list);
    // What was copied is what the export writes, before encoding.
    QCOMPARE(exporting::listText(*memo()->document()), QString(list).replace(u'\n', QStringLiteral("\r\n")));
    QVERIFY(catcher->boxes.empty());
}

// What comes right after a copy; each row names one, so that a misspelt
// row cannot run another case.
enum class AfterCopy { Type, Delete, Preedit, Commit, Paste, Drop, DragOut, Undo, UndoGenerate, Generate, GenerateTwice, Append, Export };
// QFETCH needs the enumeration as a metatype, and the macro has to stand at namespace scope, so
// the type is declared outside the test class.
Q_DECLARE_METATYPE(AfterCopy)

void MemoTest::copiedTextStaysWhatWasCopied_data()
{
    QTest::addColumn<AfterCopy>("then");
    QTest::newRow("typing over it") << AfterCopy::Type;
    QTest::newRow("deleting it") << AfterCopy::Delete;
    QTest::newRow("an input method's pre-edit over it") << AfterCopy::Preedit;
    QTest::newRow("an input method's commit over it") << AfterCopy::Commit;
    QTest::newRow("pasting over it") << AfterCopy::Paste;
    QTest::newRow("a drop on it") << AfterCopy::Drop;
    QTest::newRow("dragging it out, moving it") << AfterCopy::DragOut;
    QTest::newRow("undoing a hand edit") << AfterCopy::Undo;
    QTest::newRow("undoing the generate") << AfterCopy::UndoGenerate;
    QTest::newRow("a new list") << AfterCopy::Generate;
    QTest::newRow("two new lists, the copied one freed") << AfterCopy::GenerateTwice;
    QTest::newRow("a rule adding to the list") << AfterCopy::Append;
    QTest::newRow("an export starting") << AfterCopy::Export;
}

void MemoTest::copiedTextStaysWhatWasCopied()
{
    QFETCH(AfterCopy, then);

    // 200 000 lines are asked for, ten times the length at which a whole selection counts as long.
    // The text is noted before and after the extra character that the row for undoing a hand edit
    // types, since undo returns to the first and the clipboard must keep the second.
    generate("Button2", QStringLiteral("717008790390"), 10 * kLongList);
    const QString generated = memo()->toPlainText();
    if (then == AfterCopy::Undo)
        QTest::keyClicks(memo(), QStringLiteral("1"));
    const QString copied = memo()->toPlainText();
    // The cases below change or replace the list without looking at the clipboard first, apart
    // from the paste. The comparison after the switch then shows that the copy no longer depends
    // on the list it was taken from.
    press(QKeySequence::SelectAll);
    press(QKeySequence::Copy);
    // Right away, before anyone has read the clipboard.
    switch (then) {
    case AfterCopy::Type:
        QTest::keyClicks(memo(), QStringLiteral("x"));
        QCOMPARE(memo()->toPlainText(), QStringLiteral("x"));
        break;
    case AfterCopy::Delete:
        QTest::keyClick(memo(), Qt::Key_Delete);
        QCOMPARE(memo()->toPlainText(), QString());
        break;
    case AfterCopy::Preedit:
    case AfterCopy::Commit: {
        // A pre-edit text replaces the selection but is not yet part of the document, so the list
        // reads as empty while "ni" is being composed. A commit puts its character into the
        // document.
        const bool commit = then == AfterCopy::Commit;
        QInputMethodEvent event(commit ? QString() : QStringLiteral("ni"), {});
        if (commit)
            event.setCommitString(QStringLiteral("你"));
        QApplication::sendEvent(memo(), &event);
        QCOMPARE(memo()->toPlainText(), commit ? QStringLiteral("你") : QString());
        break;
    }
    case AfterCopy::Paste:
        press(QKeySequence::Paste); // over the whole list: filled like a run
        QTRY_VERIFY(!window->isRunning());
        QCOMPARE(memo()->toPlainText(), copied);
        break;
    case AfterCopy::Drop: {
        // The data lives on the stack and outlasts both events. The enter event comes first, as in
        // a real drag. Only the presence of the text is checked, not its place, because this case
        // is about the clipboard.
        QMimeData dropped;
        dropped.setText(QStringLiteral("dropped"));
        const QPoint at(5, 5);
        QDragEnterEvent enter(at, Qt::CopyAction, &dropped, Qt::LeftButton, {});
        QApplication::sendEvent(memo()->viewport(), &enter);
        QDropEvent drop(at, Qt::CopyAction, &dropped, Qt::LeftButton, {});
        QApplication::sendEvent(memo()->viewport(), &drop);
        QVERIFY(memo()->toPlainText().contains(QStringLiteral("dropped")));
        break;
    }
    case AfterCopy::DragOut: {
        // What a drag does: with the button held it hands on the selection,
        // and once another program took it as a move, removes it through the
        // one way every change takes; that program may read it only then.
        QTest::mousePress(memo()->viewport(), Qt::LeftButton, {}, QPoint(5, 5));
        // The caller owns the returned data. It is read only after the selection has been removed,
        // and must still give the whole text although the list is empty by then.
        std::unique_ptr<QMimeData> dragged(memo()->createMimeDataFromSelection());
        memo()->replaceRange(memo()->textCursor().selectionStart(), memo()->textCursor().selectionEnd(), QString());
        QTest::mouseRelease(memo()->viewport(), Qt::LeftButton, {}, QPoint(5, 5));
        QCOMPARE(memo()->toPlainText(), QString());
        QCOMPARE(dragged->text(), copied);
        break;
    }
    case AfterCopy::Undo:
        press(QKeySequence::Undo);
        QCOMPARE(memo()->toPlainText(), generated);
        break;
    case AfterCopy::UndoGenerate:
        press(QKeySequence::Undo);
        QCOMPARE(memo()->toPlainText(), QString());
        break;
    case AfterCopy::Append:
        // This call adds to the list instead of replacing it: the two new numbers follow the
        // copied text, which has to stay unchanged in front of them.
        window->calcutedanhao(QStringLiteral("107346300968"), 2);
        QTRY_VERIFY(!window->isRunning());
        QCOMPARE(memo()->toPlainText(), copied + QStringLiteral("107346300977\n107346300986\n"));
        break;
    case AfterCopy::Export: {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("list.txt"));
        // The answer to the save dialog is arranged before the click, because the dialog opens in
        // the course of it.
        answerSaveDialogWith(*catcher, path);
        QSignalSpy exported(window.get(), &TForm1::exportFinished);
        QTest::mouseClick(child<QPushButton>(window.get(), "Button3"), Qt::LeftButton);
        QTRY_COMPARE(exported.count(), 1);
        QCOMPARE(exported.at(0).at(0).toBool(), true);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The file is compared byte by byte with the copied text as encoded for export, so this
        // case checks both the file and, after the switch, that exporting did not disturb the
        // clipboard.
        QVERIFY(file.readAll().toStdString() == exportedBytes(copied));
        break;
    }
    case AfterCopy::Generate:
    case AfterCopy::GenerateTwice:
        // After one generate the copied list is the one just replaced; a second generate puts
        // another list between it and the one shown. The clipboard must give the copied text in
        // both situations.
        generate("Button1", QStringLiteral("107346300968"), 2);
        if (then == AfterCopy::GenerateTwice)
            generate("Button1", QStringLiteral("107346300968"), 1);
        break;
    }
    QCOMPARE(clipboardText(), copied);
    QVERIFY(catcher->boxes.empty());
}

// An edit of the whole selected list; each row names one, so that a
// misspelt row cannot run another case.
enum class WholeListEdit { Delete, Backspace, Cut, Type, Enter, Commit, Paste, Menu, SetText, DeleteText };
Q_DECLARE_METATYPE(WholeListEdit)

void MemoTest::wholeListEditIsUndoneInOneStep_data()
{
    // An action name is given for the menu rows only; the other rows leave it empty.
    QTest::addColumn<WholeListEdit>("edit");
    QTest::addColumn<QString>("action"); // the context menu's action, for Menu
    QTest::addColumn<QString>("after"); // empty: the pasted text
    QTest::newRow("Delete") << WholeListEdit::Delete << QString() << "";
    QTest::newRow("Backspace") << WholeListEdit::Backspace << QString() << "";
    QTest::newRow("Ctrl+X") << WholeListEdit::Cut << QString() << "";
    QTest::newRow("typing a letter") << WholeListEdit::Type << QString() << "x";
    QTest::newRow("Enter") << WholeListEdit::Enter << QString() << "\n";
    QTest::newRow("an input method's commit") << WholeListEdit::Commit << QString() << QStringLiteral("你");
    QTest::newRow("pasting many lines") << WholeListEdit::Paste << QString() << QString();
    // The context menu's actions do what their keys do.
    QTest::newRow("menu's cut") << WholeListEdit::Menu << "edit-cut" << "";
    QTest::newRow("menu's delete") << WholeListEdit::Menu << "edit-delete" << "";
    QTest::newRow("menu's paste") << WholeListEdit::Menu << "edit-paste" << QString();
    // An accessibility client's edits (AT-SPI, UI Automation's set-value).
    QTest::newRow("accessible setText") << WholeListEdit::SetText << QString() << "x";
    QTest::newRow("accessible deleteText") << WholeListEdit::DeleteText << QString() << "";
}

void MemoTest::wholeListEditIsUndoneInOneStep()
{
    QFETCH(WholeListEdit, edit);
    QFETCH(QString, action);
    QFETCH(QString, after);
    // Key and menu variants are folded into two flags, so both get the same extra checks. The
    // paste flag, and not an empty after, decides whether the pasted text is expected: for the
    // deleting rows an empty after really means an empty list.
    const bool paste = edit == WholeListEdit::Paste || action == QStringLiteral("edit-paste");
    const bool cut = edit == WholeListEdit::Cut || action == QStringLiteral("edit-cut");

    generate("Button2", QStringLiteral("717008790390"), 10 * kLongList);
    const QString list = memo()->toPlainText();
    QString pasted;
    // Builds 60 000 lines, enough for the paste to need several slices. The clipboard gets them in
    // every row, so in the cut rows its old content differs from the list, and finding the list
    // there proves that the cut wrote it.
    for (int i = 0; i < 3 * kLongList; ++i)
        pasted += QString::number(107346300968LL + i) + u'\n';
    QGuiApplication::clipboard()->setText(pasted);
    if (paste)
        after = pasted;
    // The counter and the object that goes with it live until the end of the test, because the
    // slices of a paste run from the event loop long after the key press has returned.
    int slices = 0;
    // A long paste is filled like a run and shows its progress.
    const auto noHook = progressShownBySecondSlice(*window, slices);

    press(QKeySequence::SelectAll);
    switch (edit) {
    case WholeListEdit::Delete:
        QTest::keyClick(memo(), Qt::Key_Delete);
        break;
    case WholeListEdit::Backspace:
        QTest::keyClick(memo(), Qt::Key_Backspace);
        break;
    case WholeListEdit::Cut:
        press(QKeySequence::Cut);
        break;
    case WholeListEdit::Type:
        QTest::keyClick(memo(), Qt::Key_X);
        break;
    case WholeListEdit::Enter:
        QTest::keyClick(memo(), Qt::Key_Return);
        break;
    case WholeListEdit::Commit: {
        QInputMethodEvent event;
        event.setCommitString(QStringLiteral("你"));
        QApplication::sendEvent(memo(), &event);
        break;
    }
    case WholeListEdit::Paste:
        press(QKeySequence::Paste);
        break;
    case WholeListEdit::Menu: {
        QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, QPoint(10, 10), memo()->mapToGlobal(QPoint(10, 10)));
        QApplication::sendEvent(memo()->viewport(), &menuEvent);
        auto *menu = memo()->findChild<QMenu *>();
        QVERIFY(menu);
        auto *menuAction = menu->findChild<QAction *>(action);
        QVERIFY2(menuAction && menuAction->isEnabled(), qPrintable(action));
        // Closing the menu does not delete it on the spot, so its action can still be triggered on
        // the next line.
        menu->close();
        menuAction->trigger();
        break;
    }
    // The two accessible edits name their range themselves, the whole value or 0 up to the
    // character count, and so do not depend on the selection made above.
    case WholeListEdit::SetText:
        accessible()->setText(QAccessible::Value, after);
        break;
    case WholeListEdit::DeleteText:
        editable()->deleteText(0, accessible()->textInterface()->characterCount());
        break;
    }
    if (paste) {
        // Checked before any event is handled: the paste must have become a run at once, with the
        // list closed to other edits. The other kinds of edit are complete by now and are not
        // waited for.
        QVERIFY(window->isRunning());
        QVERIFY(memo()->isReadOnly());
        QTRY_VERIFY_WITH_TIMEOUT(!window->isRunning(), 60000);
        QVERIFY(slices >= 2);
    }
    QCOMPARE(memo()->toPlainText(), after);
    if (cut)
        QCOMPARE(clipboardText(), list);
    // One Ctrl+Z gives the whole list back, redo the edit, and again.
    for (int round = 0; round < 2; ++round) {
        // The second round shows that undo and redo only move between the two states. If either
        // dropped a step or added one, the texts would no longer match the second time.
        press(QKeySequence::Undo);
        QCOMPARE(memo()->toPlainText(), list);
        press(QKeySequence::Redo);
        QCOMPARE(memo()->toPlainText(), after);
    }
    QVERIFY(!memo()->isReadOnly());
    QVERIFY(catcher->boxes.empty());
}

void MemoTest::failedReadKeepsTheList_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("copy") << "copy";
    QTest::newRow("drag") << "drag";
    QTest::newRow("primary selection") << "primary";
}

void MemoTest::failedReadKeepsTheList()
{
    QFETCH(QString, how);

    generate("Button1", QStringLiteral("107346300968"), kLongList);
    const QString list = memo()->toPlainText();
    // The list is generated first, with the hook not yet in place, so that what fails is the
    // reading of it.
    NumberMemo::setReadHook([] { throw std::bad_alloc(); });
    // The guard also runs when a failed check returns early. Without it the static hook would go
    // on throwing in later tests.
    const auto noHook = qScopeGuard([] { NumberMemo::setReadHook({}); });
    press(QKeySequence::SelectAll);
    QString handedOn;
    if (how == QStringLiteral("copy")) {
        press(QKeySequence::Copy);
        handedOn = clipboardText();
    } else {
        // Both functions give the caller an object to own, so one pointer serves for the two
        // cases. Asking it for its text must give an empty string here, not throw.
        std::unique_ptr<QMimeData> selection(how == QStringLiteral("drag") ? memo()->createMimeDataFromSelection()
                                                                          : memo()->primarySelectionData());
        handedOn = selection->text();
    }
    // Nothing rather than a part, one report, and the list as it was.
    QCOMPARE(handedOn, QString());
    // The message box may come up only from the event loop, so its arrival is waited for.
    QTRY_COMPARE(catcher->boxes.size(), std::size_t{1});
    QCOMPARE(catcher->boxes[0].icon, QMessageBox::Critical);
    QCOMPARE(memo()->toPlainText(), list);
    QVERIFY(!memo()->isReadOnly());
    // The next copy, with memory to spare, is whole.
    NumberMemo::setReadHook({});
    // The list is still selected from before the failure, so copying again needs no new selection;
    // this also shows that the failed read left the selection alone.
    press(QKeySequence::Copy);
    QCOMPARE(clipboardText(), list);
}

void MemoTest::copyDuringARunIsWhatWasSelected()
{
    // The run adds to the list while the copy is read, and neither spoils
    // the other.
    child<QLineEdit>(window.get(), "Edit2")->setText(QStringLiteral("107346300968"));
    child<QLineEdit>(window.get(), "Edit1")->setText(QStringLiteral("300000"));
    QTest::mouseClick(child<QPushButton>(window.get(), "Button1"), Qt::LeftButton);
    // Waits until the list is past kLongList blocks, so the selection counts as long, while the
    // 300 000 numbers asked for keep the run going.
    QTRY_VERIFY(memo()->document()->blockCount() > kLongList);
    QVERIFY(window->isRunning());
    memo()->setFocus();
    press(QKeySequence::SelectAll);
    // The cursor gives line ends as paragraph separators, hence the replacement. The text is noted
    // before the copy, and the clipboard is read only after the run has ended, so numbers added in
    // between must not appear in it.
    const QString selected = memo()->textCursor().selectedText().replace(QChar::ParagraphSeparator, u'\n');
    press(QKeySequence::Copy);
    QTRY_VERIFY_WITH_TIMEOUT(!window->isRunning(), 60000);

    QCOMPARE(clipboardText(), selected);
    // The finished list must equal the rule's direct output, which shows that the copy cost the
    // run no numbers. The selected text must be the beginning of that output.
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
    // The list is empty before the clipboard is read, so the cut text must not depend on the
    // document still holding it.
    QCOMPARE(memo()->toPlainText(), QString());
    QCOMPARE(clipboardText(), list);
    press(QKeySequence::Undo);
    QCOMPARE(memo()->toPlainText(), list);
}

void MemoTest::primarySelectionIsReadWhenAsked_data()
{
    QTest::addColumn<QString>("then");
    QTest::addColumn<bool>("kept"); // whether it still hands on what was selected
    QTest::newRow("nothing") << "" << true;
    // Giving up the selection leaves the characters as they are, so the text can still be read
    // later. The rows that expect nothing all change the list itself.
    QTest::newRow("the selection cleared") << "deselect" << true;
    QTest::newRow("typing over a part") << "type" << false;
    QTest::newRow("deleting the whole list") << "delete" << false;
    QTest::newRow("a rule adding to the list") << "append" << false;
    QTest::newRow("a new list") << "generate" << false;
}

void MemoTest::primarySelectionIsReadWhenAsked()
{
    // What the X11 primary selection gets on every change of the selection
    // (the offscreen platform has none to put it on).
    QFETCH(QString, then);
    QFETCH(bool, kept);

    generate("Button1", QStringLiteral("107346300968"), kLongList);
    const QString list = memo()->toPlainText();
    int reads = 0;
    NumberMemo::setReadHook([&] { ++reads; });
    // Declared after the counter and therefore destroyed before it, so the hook never outlives the
    // variable it counts in.
    const auto noHook = qScopeGuard([] { NumberMemo::setReadHook({}); });
    QTextCursor cursor(memo()->document());
    // Leaves out the first ten lines and the last ten: the selection runs from position 130 to 259
    // 870 and covers 19 980 lines of 13 characters.
    cursor.setPosition(memo()->document()->findBlockByNumber(10).position());
    cursor.setPosition(memo()->document()->findBlockByNumber(kLongList - 10).position(), QTextCursor::KeepAnchor);
    memo()->setTextCursor(cursor);
    const int start = cursor.selectionStart();
    const int end = cursor.selectionEnd();
    const QString selected = list.mid(start, end - start);
    std::unique_ptr<QMimeData> primary(memo()->primarySelectionData());
    QCOMPARE(reads, 0); // made without reading the list

    if (then == QStringLiteral("deselect")) {
        press(QKeySequence::MoveToStartOfDocument);
    } else if (then == QStringLiteral("type")) {
        QTest::keyClicks(memo(), QStringLiteral("x"));
        QCOMPARE(memo()->toPlainText(), list.left(start) + u'x' + list.mid(end));
    } else if (then == QStringLiteral("delete")) {
        press(QKeySequence::SelectAll);
        QTest::keyClick(memo(), Qt::Key_Delete);
        QCOMPARE(memo()->toPlainText(), QString());
    } else if (then == QStringLiteral("append")) {
        window->calcutedanhao(QStringLiteral("107346300968"), 2);
        QTRY_VERIFY(!window->isRunning());
    } else if (then == QStringLiteral("generate")) {
        generate("Button1", QStringLiteral("107346300968"), 2);
    }

    // The format is offered in both cases and asking for it reads nothing: for a changed list the
    // count of reads is still 0 at the end.
    QCOMPARE(primary->formats(), QStringList{QStringLiteral("text/plain")});
    if (kept) {
        QCOMPARE(primary->text(), selected);
        // Asking a second time must give the same text from the first read, which is why the count
        // below is 1 and not 2.
        QCOMPARE(primary->text(), selected);
        QCOMPARE(reads, 1); // read once, when asked
    } else {
        // Nothing rather than a text the list no longer holds.
        QVERIFY(primary->text().isNull());
        QCOMPARE(reads, 0);
    }
    QVERIFY(catcher->boxes.empty());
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
    // Notes how the long numbers wrap before they are replaced. More than one line is required, or
    // the later comparisons would prove nothing about wrapping.
    const QList<int> before = linesPerBlock(memo());
    QVERIFY(before.first() > 1);
    generate("Button1", QStringLiteral("107346300968"), kLongList);
    const QString generated = memo()->toPlainText();

    // The width changes while the other list is shown, so the layout of the long numbers still
    // belongs to the old width. Undo has to break them anew for the box as it is now.
    memo()->resize(memo()->width() + widen, memo()->height());
    press(QKeySequence::Undo);
    QCOMPARE(memo()->toPlainText(), longNumbers);
    const QList<int> after = linesPerBlock(memo());
    QVERIFY(!after.contains(-1)); // no line wider than the box
    // With the same width each block must have as many lines as before. A box 60 pixels narrower
    // needs more lines for 300 digits, a wider one fewer.
    if (widen == 0)
        QCOMPARE(after, before);
    else
        QVERIFY(widen < 0 ? after.first() > before.first() : after.first() < before.first());

    press(QKeySequence::Redo);
    QCOMPARE(memo()->toPlainText(), generated);
    // Goes round once more without a change of width: the wrapping reached after the first undo
    // must come back exactly.
    press(QKeySequence::Undo);
    QCOMPARE(linesPerBlock(memo()), after);
}

void MemoTest::swappedListIsDrawnAtOnce_data()
{
    QTest::addColumn<QByteArray>("button");
    QTest::addColumn<QString>("number");
    QTest::addColumn<int>("quantity");
    QTest::addColumn<bool>("cancel"); // Esc right after the start
    QTest::addColumn<bool>("redo");   // then redo the Ctrl+Z
    // Each of the three ways to make a list is checked once for undo alone and once for undo
    // followed by redo, six rows in all.
    for (const bool redo : {false, true}) {
        const char *key = redo ? "redo" : "Ctrl+Z";
        QTest::addRow("sf, %s", key) << QByteArray("Button1") << "107346300968" << 3 << false << redo;
        QTest::addRow("other, %s", key) << QByteArray("Button2") << "717008790390" << 3 << false << redo;
        QTest::addRow("cancelled run, %s", key) << QByteArray("Button1") << "107346300968" << 1000000 << true << redo;
    }
}

void MemoTest::swappedListIsDrawnAtOnce()
{
    QFETCH(QByteArray, button);
    QFETCH(QString, number);
    QFETCH(int, quantity);
    QFETCH(bool, cancel);
    QFETCH(bool, redo);

    // This text is the list that undo returns to. It is typed by hand, so it is short and differs
    // clearly from the numbers when painted.
    QTest::keyClicks(memo(), QStringLiteral("my notes"));
    child<QLineEdit>(window.get(), "Edit2")->setText(number);
    child<QLineEdit>(window.get(), "Edit1")->setText(QString::number(quantity));
    QTest::mouseClick(child<QPushButton>(window.get(), button.constData()), Qt::LeftButton);
    if (cancel) {
        QVERIFY(window->isRunning());
        QTest::keyClick(child<QLineEdit>(window.get(), "Edit1"), Qt::Key_Escape);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!window->isRunning(), 60000);
    const QString generated = memo()->toPlainText();
    // The click puts a caret into the generated list and gives the box the focus. The swap then
    // has to deal with a caret that belongs to the document going away.
    QTest::mouseClick(memo()->viewport(), Qt::LeftButton, {}, QPoint(40, 5));
    QVERIFY(memo()->hasFocus());

    press(QKeySequence::Undo);
    QCOMPARE(memo()->toPlainText(), QStringLiteral("my notes"));
    if (redo) {
        // The order matters: the picture is taken as the undo left the box, and only then is
        // everything painted again for comparison. Painting first would cover up an area that the
        // swap had left out of date.
        const QImage shown = drawn(memo());
        QCOMPARE(shown, repainted(memo()));
        press(QKeySequence::Redo);
        QCOMPARE(memo()->toPlainText(), generated);
    }
    // The box shows the document it holds, from its first line, and the caret
    // stands in it.
    const QImage shown = drawn(memo());
    QCOMPARE(memo()->cursorForPosition(QPoint(0, 0)).blockNumber(), 0);
    // Positions in a document run from 0 to characterCount() - 1. A caret kept from a longer list
    // could lie beyond that.
    QVERIFY(memo()->textCursor().position() < memo()->document()->characterCount());
    QCOMPARE(shown, repainted(memo()));
}

void MemoTest::linesWrapAtSpaces_data()
{
    QTest::addColumn<QString>("below"); // a second line under numbers with spaces
    QTest::addColumn<bool>("atSpaces");
    // The rows lie on both sides of the limit: a word of exactly this length still wraps at
    // spaces, one character more does not. In the row with the no-break space, two halves and the
    // joining character form a single word; with an even limit that is one character too many.
    const int longest = NumberMemo::kLongestWordWrapped;
    QTest::newRow("nothing") << QString() << true;
    QTest::newRow("a long number") << QString(longest, u'7') << true;
    QTest::newRow("long numbers with a space") << QString(longest, u'7') + u' ' + QString(longest, u'7') << true;
    // Too long to lay out at spaces in time: the list wraps anywhere.
    QTest::newRow("a longer number") << QString(longest + 1, u'7') << false;
    // Where a line may break is the Unicode line-break rules' call: a
    // no-break space joins, ideographs may break between any two.
    QTest::newRow("numbers joined by no-break spaces")
        << QString(longest / 2, u'7') + QChar::Nbsp + QString(longest / 2, u'7') << false;
    // Twice as many characters as the limit and no space among them, yet the list still wraps at
    // spaces, because what counts is the distance between possible breaks and not the length of
    // the line.
    QTest::newRow("ideographs") << QStringLiteral("单号").repeated(longest) << true;
    // Enough lines to be filled like a run.
    QTest::newRow("a longer number after many lines")
        << QStringLiteral("107346300977\n").repeated(1500) + QString(longest + 1, u'7') << false;
    QTest::newRow("long numbers with a space after many lines")
        << QStringLiteral("107346300977\n").repeated(1500) + QString(longest, u'7') + u' ' + QString(longest, u'7') << true;
}

void MemoTest::linesWrapAtSpaces()
{
    QFETCH(QString, below);
    QFETCH(bool, atSpaces);

    QStringList numbers;
    // Forty numbers of 12 digits joined by 39 spaces give a first line of 519 characters, too long
    // for the box, so it shows which way of wrapping is in force.
    for (int i = 0; i < 40; ++i)
        numbers << QString::number(107346300968LL + 9 * i);
    const QString line = numbers.join(u' ');
    const QString text = below.isEmpty() ? line : line + u'\n' + below;
    QGuiApplication::clipboard()->setText(text);
    press(QKeySequence::Paste);
    // Covers both kinds of paste: a short one is done already, while one after 1 500 lines is a
    // run that ends in the event loop.
    QTRY_VERIFY(!window->isRunning());
    QCOMPARE(listOf(memo()), text);
    // The long word stands below, but the first line is examined: the way of wrapping applies to
    // the whole list, so one word that is too long changes how the other lines break as well.
    QCOMPARE(firstLineWrapsAtSpaces(memo()), atSpaces);
    QVERIFY(!linesPerBlock(memo()).contains(-1));

    // A new list wraps at spaces again; Ctrl+Z brings back the old one as it was.
    QGuiApplication::clipboard()->setText(line);
    // Replaces everything by the first line alone. The long word is gone with the old list, so
    // wrapping at spaces has to return.
    press(QKeySequence::SelectAll);
    press(QKeySequence::Paste);
    QTRY_VERIFY(!window->isRunning());
    QCOMPARE(memo()->toPlainText(), line);
    QVERIFY(firstLineWrapsAtSpaces(memo()));
    press(QKeySequence::Undo);
    QCOMPARE(listOf(memo()), text);
    // The way of wrapping belongs to the list and comes back with it: undo must not leave the old
    // text with the mode of the new one, and the redo below must not do the reverse.
    QCOMPARE(firstLineWrapsAtSpaces(memo()), atSpaces);
    QVERIFY(!linesPerBlock(memo()).contains(-1));
    press(QKeySequence::Redo);
    QCOMPARE(memo()->toPlainText(), line);
    QVERIFY(firstLineWrapsAtSpaces(memo()));
}

void MemoTest::longNumbersOfARunWrapAnywhere()
{
    // The appended 0 makes each number one character longer than the limit. Here a button makes
    // the numbers, so this checks the choice of mode in a generating run rather than in a paste.
    generate("Button2", QString(NumberMemo::kLongestWordWrapped, u'7') + u'0', 2);
    const QString longNumbers = memo()->toPlainText();
    QCOMPARE(memo()->wordWrapMode(), QTextOption::WrapAnywhere);
    QVERIFY(!linesPerBlock(memo()).contains(-1));
    generate("Button1", QStringLiteral("107346300968"), 3);
    QCOMPARE(memo()->wordWrapMode(), QTextOption::WrapAtWordBoundaryOrAnywhere);
    press(QKeySequence::Undo);
    QCOMPARE(memo()->toPlainText(), longNumbers);
    QCOMPARE(memo()->wordWrapMode(), QTextOption::WrapAnywhere);
}

void MemoTest::longInsertionIsARunUndoneWhole_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("lineEnd");
    // The list has 13 characters a line, so 13 is the start of the second line and 26 that of the
    // third. From 15 to 18 lies within the second line, 0 to 30 takes two lines and four
    // characters of the next, and -1 for from means the list's end too.
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to"); // -1: the list's end
    QTest::newRow("Ctrl+V at a caret") << "key" << "\n" << 13 << 13;
    QTest::newRow("Ctrl+V over a part, CR LF") << "key" << "\r\n" << 13 << 26;
    QTest::newRow("Ctrl+V at a caret, CR only") << "key" << "\r" << 13 << 13;
    QTest::newRow("Ctrl+V at a caret, U+2029") << "key" << "\u2029" << 13 << 13;
    QTest::newRow("the menu's paste at a caret") << "menu" << "\n" << 13 << 13;
    QTest::newRow("a drop") << "drop" << "\r\n" << 13 << 13;
    QTest::newRow("an input method's commit at a caret") << "commit" << "\n" << 13 << 13;
    QTest::newRow("accessible insertText at a caret") << "accessible" << "\r\n" << 13 << 13;
    QTest::newRow("accessible replaceText over a part") << "accessible" << "\n" << 13 << 26;
    // The list's characters before and after the text are read as the run
    // goes: either side may be empty, or end within a line.
    QTest::newRow("Ctrl+V at the start") << "key" << "\n" << 0 << 0;
    QTest::newRow("Ctrl+V at the end, CR only") << "key" << "\r" << -1 << -1;
    QTest::newRow("Ctrl+V over the first lines and a part") << "key" << "\r\n" << 0 << 30;
    QTest::newRow("Ctrl+V over a part to the end") << "key" << "\n" << 20 << -1;
    QTest::newRow("Ctrl+V within a line") << "key" << "\n" << 15 << 18;
}

void MemoTest::longInsertionIsARunUndoneWhole()
{
    QFETCH(QString, how);
    QFETCH(QString, lineEnd);
    QFETCH(int, from);
    QFETCH(int, to);

    generate("Button2", QStringLiteral("717008790390"), 3);
    // Puts a no-break space into the list, which must survive as itself in the part around the
    // insertion. The expected text is taken afterwards, with these characters in it.
    QTest::keyClicks(memo(), QStringLiteral("a\u00a0b"));
    const QString list = listOf(memo());
    if (from < 0)
        from = int(list.size());
    if (to < 0)
        to = int(list.size());
    QString inserted;
    // Every line gets the row's line end, the last one too, so text that stood behind the caret
    // begins a new line after the insertion.
    for (int i = 0; i < kLongList; ++i)
        inserted += QString::number(107346300968LL + i) + lineEnd;
    int slices = 0;
    const auto noHook = progressShownBySecondSlice(*window, slices);

    QTextCursor cursor = memo()->textCursor();
    cursor.setPosition(from);
    cursor.setPosition(to, QTextCursor::KeepAnchor);
    memo()->setTextCursor(cursor);
    if (how == QStringLiteral("drop")) {
        QMimeData dropped;
        dropped.setText(inserted);
        // A drop goes where the mouse is, not where the caret is, so the middle of the caret's
        // rectangle is used to reach the same position. The rectangle is in the coordinates of the
        // viewport, which gets the events.
        const QPoint at = memo()->cursorRect(cursor).center();
        QDragEnterEvent enter(at, Qt::CopyAction, &dropped, Qt::LeftButton, {});
        QApplication::sendEvent(memo()->viewport(), &enter);
        QDropEvent drop(at, Qt::CopyAction, &dropped, Qt::LeftButton, {});
        QApplication::sendEvent(memo()->viewport(), &drop);
    } else if (how == QStringLiteral("commit")) {
        QInputMethodEvent commit;
        commit.setCommitString(inserted);
        QApplication::sendEvent(memo(), &commit);
    } else if (how == QStringLiteral("accessible")) {
        // One call serves both rows: with from equal to to it replaces nothing and is a plain
        // insertion.
        editable()->replaceText(from, to, inserted);
    } else {
        QGuiApplication::clipboard()->setText(inserted);
        if (how == QStringLiteral("menu")) {
            QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, QPoint(10, 10), memo()->mapToGlobal(QPoint(10, 10)));
            QApplication::sendEvent(memo()->viewport(), &menuEvent);
            auto *menu = memo()->findChild<QMenu *>();
            QVERIFY(menu);
            auto *action = menu->findChild<QAction *>(QStringLiteral("edit-paste"));
            QVERIFY(action);
            menu->close();
            action->trigger();
        } else {
            press(QKeySequence::Paste);
        }
    }
    // A run: the list takes no edits until it is filled, in slices.
    QVERIFY(window->isRunning());
    QVERIFY(memo()->isReadOnly());
    QTRY_VERIFY_WITH_TIMEOUT(!window->isRunning(), 60000);
    QVERIFY(slices >= 2);
    QVERIFY(!memo()->isReadOnly());

    // As the box's own paste makes it, line for line.
    const QString asLines = QString(inserted).replace(lineEnd, QStringLiteral("\n"));
    // In the document each line end is one character, whatever the text had. With CR LF the 20 000
    // lines have 280 000 characters before and 260 000 after, so the caret's position below is
    // counted with the converted text.
    const QString expected = list.left(from) + asLines + list.mid(to);
    QCOMPARE(listOf(memo()), expected);
    // A text with n line breaks has n + 1 blocks. The check would notice a line end taken twice,
    // as with CR and LF counted separately.
    QCOMPARE(memo()->document()->blockCount(), int(expected.count(u'\n')) + 1);
    QCOMPARE(memo()->textCursor().position(), from + int(asLines.size()));
    // Its progress counted the lines of the new list, the last one with or
    // without a line end.
    const QString lines = QLocale().toString(expected.count(u'\n') + (expected.endsWith(u'\n') ? 0 : 1));
    // A last line without a line end is counted too: "a\nb" is two lines, "a\n" is one. At the end
    // of the run the bar must show the same number on both sides, written as the locale writes it.
    QCOMPARE(child<QProgressBar>(window.get(), "RunProgress")->format(), lines + " / " + lines);
    // One Ctrl+Z takes it out whole, redo puts it back.
    press(QKeySequence::Undo);
    QCOMPARE(listOf(memo()), list);
    press(QKeySequence::Redo);
    QCOMPARE(listOf(memo()), expected);
    QVERIFY(catcher->boxes.empty());
}

void MemoTest::longInsertionBeyondMemoryIsRefused()
{
    generate("Button1", QStringLiteral("107346300968"), 3);
    const QString list = listOf(memo());
    // The three numbers are generated while the large probe from init() is still in place; only
    // the paste of 20 000 lines is to meet the small one.
    QGuiApplication::clipboard()->setText(QStringLiteral("717008790401\n").repeated(kLongList));
    // Too little memory for the list with the text in it: a message, and
    // the list as it was.
    memorybudget::setProbe([] { return std::uint64_t{1} << 20; });
    // The refusal comes within the key press: no run has started when it returns, and the message
    // is already there. The small probe is taken back by cleanup().
    press(QKeySequence::Paste);
    QVERIFY(!window->isRunning());
    QCOMPARE(catcher->boxes.size(), std::size_t{1});
    QVERIFY(catcher->boxes[0].text.contains(QStringLiteral("列表未作改动")));
    QCOMPARE(listOf(memo()), list);
    QVERIFY(!memo()->isReadOnly());
}

void MemoTest::pasteOfNothingLeavesTheList_data()
{
    QTest::addColumn<int>("clipboard"); // 0 emptied, 1 data without a format, 2 a picture
    QTest::addColumn<bool>("wholeSelected");
    // The index of the name is the value of the column, so a kind added here needs its number
    // handled in the test as well. Each kind is tried with a caret and with the whole list
    // selected.
    const char *kinds[] = {"emptied clipboard", "data without a format", "a picture"};
    for (int kind = 0; kind < 3; ++kind) {
        QTest::addRow("%s, caret", kinds[kind]) << kind << false;
        QTest::addRow("%s, whole list selected", kinds[kind]) << kind << true;
    }
}

void MemoTest::pasteOfNothingLeavesTheList()
{
    QFETCH(int, clipboard);
    QFETCH(bool, wholeSelected);

    const QString list = QStringLiteral("107346300977\n107346300986");
    QTest::keyClicks(memo(), QStringLiteral("107346300977"));
    QTest::keyClick(memo(), Qt::Key_Return);
    QTest::keyClicks(memo(), QStringLiteral("107346300986"));
    // With everything selected the danger is greater: an ordinary paste removes the selection
    // first, and with nothing to insert the list would be lost.
    if (wholeSelected)
        press(QKeySequence::SelectAll);
    if (clipboard == 0) {
        QGuiApplication::clipboard()->clear();
    } else {
        // The clipboard takes ownership of the data, so it is created with new and not deleted
        // here. For kind 1 it stays without any format.
        auto *data = new QMimeData;
        if (clipboard == 2) {
            QImage picture(4, 4, QImage::Format_RGB32);
            picture.fill(Qt::red);
            data->setImageData(picture);
        }
        QGuiApplication::clipboard()->setMimeData(data);
    }
    press(QKeySequence::Paste);
    QTRY_VERIFY(!window->isRunning());
    QCOMPARE(memo()->toPlainText(), list);
    // A drop of the same is nothing to insert either.
    QMimeData nothing;
    // The empty data is dropped without an enter event before it, so the drop itself must cope
    // with having no text.
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &nothing, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(memo()->viewport(), &drop);
    QCOMPARE(memo()->toPlainText(), list);
    QVERIFY(catcher->boxes.empty());
}

void MemoTest::accessibleClientEditsLikeAKey()
{
    QTest::keyClicks(memo(), QStringLiteral("107346300977"));
    QTest::keyClick(memo(), Qt::Key_Return);
    QTest::keyClicks(memo(), QStringLiteral("1073\u00a046300986"));
    QAccessibleInterface *box = accessible();
    QVERIFY(box && box->textInterface() && box->editableTextInterface());
    QCOMPARE(box->role(), QAccessible::EditableText);
    QVERIFY(box->state().editable && box->state().multiLine);
    // The client reads the list's characters, a no-break space included.
    QCOMPARE(box->text(QAccessible::Value), QStringLiteral("107346300977\n1073\u00a046300986"));
    // The end of the range is not included: the first line takes positions 0 to 11 and its line
    // end 12, so 13 to 17 are the first four characters of the second line.
    QCOMPARE(box->textInterface()->text(13, 17), QStringLiteral("1073"));
    // A few characters are an edit of the box's own, undone like typing.
    const QString list = listOf(memo());
    // Removes the first four digits, and one undo must bring them back in one go. The same is then
    // done with a replacement of four characters in the second line.
    editable()->deleteText(0, 4);
    QCOMPARE(listOf(memo()), list.mid(4));
    press(QKeySequence::Undo);
    QCOMPARE(listOf(memo()), list);
    editable()->replaceText(13, 17, QStringLiteral("9999"));
    QCOMPARE(listOf(memo()), QStringLiteral("107346300977\n9999\u00a046300986"));
    press(QKeySequence::Undo);
    QCOMPARE(listOf(memo()), list);
    // Its caret and selection are the box's.
    box->textInterface()->setSelection(0, 2, 5);
    // In 107346300977 the characters at 2, 3 and 4 are 7, 3 and 4; position 5 is the end and is
    // not selected. The client must then read back the same two positions.
    QCOMPARE(memo()->textCursor().selectedText(), QStringLiteral("734"));
    int start = -1, end = -1;
    box->textInterface()->selection(0, &start, &end);
    QCOMPARE(std::pair(start, end), std::pair(2, 5));
    QVERIFY(catcher->boxes.empty());
}

void MemoTest::accessibleClientCannotEditDuringARun()
{
    child<QLineEdit>(window.get(), "Edit2")->setText(QStringLiteral("107346300968"));
    child<QLineEdit>(window.get(), "Edit1")->setText(QStringLiteral("1000000"));
    QTest::mouseClick(child<QPushButton>(window.get(), "Button1"), Qt::LeftButton);
    QVERIFY(window->isRunning());
    QVERIFY(accessible()->state().readOnly && !accessible()->state().editable);
    // The run goes on only from the event loop, and the calls below do not enter it. The list must
    // therefore be exactly the same after them, not just begin the same way.
    const QString before = listOf(memo());
    editable()->deleteText(0, 13);
    editable()->insertText(0, QStringLiteral("x"));
    // A replacement of 2 000 lines, so that an edit long enough to be filled in slices is refused
    // as well as one of a few characters.
    editable()->replaceText(0, 5, QStringLiteral("y\n").repeated(2000));
    accessible()->setText(QAccessible::Value, QStringLiteral("z"));
    QCOMPARE(listOf(memo()), before);
    window->cancelRun();
    // After the cancel the list still begins with the earlier text: the refused edits were not
    // kept back and carried out once the box could be edited again.
    QVERIFY(listOf(memo()).startsWith(before));
    QVERIFY(catcher->boxes.empty());
}

void MemoTest::moveWithinTheListIsOneChange_data()
{
    QString many;
    for (int i = 0; i < 3000; ++i)
        many += QString::number(107346300968LL + i) + u'\n';
    QTest::addColumn<QString>("list");
    QTest::addColumn<int>("from"); // the selection dragged
    QTest::addColumn<int>("to");
    QTest::addColumn<int>("position"); // where it is dropped
    QTest::addColumn<QString>("after");
    // The drop position is counted in the list before the move. Here "111" and its line end leave
    // positions 0 to 4 and go to 8, the start of "333", which gives 222, 111, 333. A position
    // inside the dragged part or at its edge changes nothing, as two rows below show.
    QTest::newRow("a line down") << "111\n222\n333" << 0 << 4 << 8 << "222\n111\n333";
    QTest::newRow("a part of a line up") << "111\n222\n333" << 9 << 11 << 1 << "13311\n222\n3";
    QTest::newRow("to the end, over the whole list") << "111\n222\n333" << 0 << 4 << 11 << "222\n333111\n";
    QTest::newRow("a no-break space and a line separator stay") << QStringLiteral("1\u00a02\n3\u20284") << 0 << 3 << 7
                                                                << QStringLiteral("\n3\u202841\u00a02");
    QTest::newRow("onto itself") << "111\n222\n333" << 4 << 8 << 6 << "111\n222\n333";
    QTest::newRow("onto its end") << "111\n222\n333" << 4 << 8 << 8 << "111\n222\n333";
    // Past so many lines the move is filled like a run, undone whole.
    QTest::newRow("a line past many lines")
        << many + "end" << 0 << 13 << int(many.size()) << many.mid(13) + many.left(13) + "end";
}

void MemoTest::moveWithinTheListIsOneChange()
{
    QFETCH(QString, list);
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(int, position);
    QFETCH(QString, after);

    // Loads the row's list through the box itself: the one typed character is then replaced by the
    // whole text. The list with many lines may turn this into a run, hence the wait.
    QTest::keyClicks(memo(), QStringLiteral("x"));
    memo()->replaceRange(0, 1, list);
    QTRY_VERIFY_WITH_TIMEOUT(!window->isRunning(), 60000);
    // listOf() shows a line separator as a line break, so the expected text is converted the same
    // way. The checks after the move use the raw characters instead, where the two stay distinct.
    QCOMPARE(listOf(memo()), QString(list).replace(u'\u2028', u'\n'));
    // The document's characters, each line ending in a paragraph mark.
    const auto characters = [this] { return memo()->document()->toRawText(); };
    const QString moved = QString(after).replace(u'\n', QChar::ParagraphSeparator);
    const QString before = characters();
    // Counted after the list has been loaded, so that only a step added by the move itself would
    // change the number.
    const int steps = memo()->document()->availableUndoSteps();
    select(from, to);
    memo()->moveSelection(position);
    QTRY_VERIFY_WITH_TIMEOUT(!window->isRunning(), 60000);
    QCOMPARE(characters(), moved);
    if (after == list) {
        // A move that changes nothing must not leave an empty step behind, or the next Ctrl+Z
        // would seem to do nothing.
        QCOMPARE(memo()->document()->availableUndoSteps(), steps); // nothing to undo
    } else {
        // One Ctrl+Z takes the whole move back, the characters as they were.
        press(QKeySequence::Undo);
        QCOMPARE(characters(), before);
        press(QKeySequence::Redo);
        QCOMPARE(characters(), moved);
    }
    QVERIFY(!memo()->isReadOnly());
    QVERIFY(catcher->boxes.empty());
}

void MemoTest::moveWithinTheListIsRefusedWhileReadOnly_data()
{
    QTest::addColumn<bool>("running"); // a run fills the list; else read-only alone
    QTest::newRow("during a run") << true;
    QTest::newRow("read-only") << false;
}

void MemoTest::moveWithinTheListIsRefusedWhileReadOnly()
{
    QFETCH(bool, running);
    if (running) {
        child<QLineEdit>(window.get(), "Edit2")->setText(QStringLiteral("107346300968"));
        child<QLineEdit>(window.get(), "Edit1")->setText(QStringLiteral("1000000"));
        QTest::mouseClick(child<QPushButton>(window.get(), "Button1"), Qt::LeftButton);
        QVERIFY(window->isRunning());
    } else {
        generate("Button1", QStringLiteral("107346300968"), 3);
        // Sets the property alone, with no run going on: the refusal must follow from the box
        // being read-only, not only from the window being busy.
        memo()->setReadOnly(true);
    }
    QVERIFY(memo()->isReadOnly());
    // Selects the first line and tries to move it behind the second one, a move that would visibly
    // change the order of the numbers if it were carried out.
    select(0, 13);
    const QString before = listOf(memo());
    memo()->moveSelection(26);
    QCOMPARE(listOf(memo()), before);
    if (running) {
        window->cancelRun();
        // The run may have added numbers after the refused move, so only the beginning is
        // compared.
        QVERIFY(listOf(memo()).startsWith(before));
    }
    QVERIFY(catcher->boxes.empty());
}

void MemoTest::clickOnTheSelectionIsAClick_data()
{
    // "111 222\n333 444\n555", the first line selected; a press on it is held
    // back for a drag, and is then a click as the edit box makes it.
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("at"); // where the button is pressed and let go
    QTest::addColumn<int>("anchor"); // the selection after it
    QTest::addColumn<int>("position");
    QTest::newRow("a click: the caret there, no selection") << "click" << 2 << 2 << 2;
    QTest::newRow("moved less than a drag: a click") << "short move" << 5 << 5 << 5;
    // The anchor stays at 0, where the selection of the first line began, and only its end moves
    // to the place of the click.
    QTest::newRow("Shift: the selection ends there") << "shift" << 3 << 0 << 3;
    QTest::newRow("Ctrl: a click") << "ctrl" << 3 << 3 << 3;
    // The third click of a triple click, on the word a double click selected.
    QTest::newRow("a triple click: the line") << "triple" << 9 << 8 << 16;
    // The second line takes positions 8 to 14, with its line end at 15, so a triple click on it
    // selects 8 to 16. Dragging down to the last line extends this to the end of the text at 19.
    QTest::newRow("a triple click moved down a line: both lines") << "triple, down" << 9 << 8 << 19;
}

void MemoTest::clickOnTheSelectionIsAClick()
{
    QFETCH(QString, how);
    QFETCH(int, at);
    QFETCH(int, anchor);
    QFETCH(int, position);

    QTest::keyClicks(memo(), QStringLiteral("x"));
    memo()->replaceRange(0, 1, QStringLiteral("111 222\n333 444\n555"));
    QTextCursor caret(memo()->document());
    caret.setPosition(at);
    const QPoint point = memo()->cursorRect(caret).center();
    // Checks the premise of the test: the point worked out from the caret's rectangle must lead
    // back to the same position, or the expected positions would mean nothing.
    QCOMPARE(memo()->cursorForPosition(point).position(), at);
    select(0, 7);
    QWidget *viewport = memo()->viewport();
    if (how.startsWith(QStringLiteral("triple"))) {
        // Selects the word under the point, which replaces the selection of the first line. The
        // press that follows then falls on a selection again and is the third click.
        QTest::mouseDClick(viewport, Qt::LeftButton, {}, point);
        QCOMPARE(memo()->textCursor().selectedText(), QStringLiteral("333"));
    }
    const Qt::KeyboardModifiers modifiers = how == QStringLiteral("shift") ? Qt::ShiftModifier
                                            : how == QStringLiteral("ctrl") ? Qt::ControlModifier
                                                                             : Qt::NoModifier;
    QTest::mousePress(viewport, Qt::LeftButton, modifiers, point);
    // Half the distance at which a drag begins, so the movement has to count as part of a click.
    if (how == QStringLiteral("short move"))
        QTest::mouseMove(viewport, point + QPoint(QApplication::startDragDistance() / 2, 0));
    QPoint release = point;
    if (how == QStringLiteral("triple, down")) {
        // Position 17 lies in the last line, "555", behind its first digit. Releasing there
        // selects whole lines, which is why the expected end is 19 and not 17.
        caret.setPosition(17);
        release = memo()->cursorRect(caret).center();
        QTest::mouseMove(viewport, release);
    }
    QTest::mouseRelease(viewport, Qt::LeftButton, modifiers, release);
    QCOMPARE(memo()->textCursor().anchor(), anchor);
    QCOMPARE(memo()->textCursor().position(), position);
    // The unchanged text shows that a press on the selection did not end as a move of the selected
    // characters.
    QCOMPARE(listOf(memo()), QStringLiteral("111 222\n333 444\n555"));
    QVERIFY(catcher->boxes.empty());
}

WAYBILL_GUI_TEST_MAIN(MemoTest)
#include "memo_test.moc"
