// Random sequences of what a user does with the window, from a seed, checked
// after every step against a plain model: the list drawn is the list painted
// afresh, the document is the model's text, the clipboard holds what was
// copied, and an exported file holds the list in the export's bytes.
//
// The test command runs a few seeds of a few hundred steps; by hand:
//   WAYBILL_ACTIONS_SEED=7 WAYBILL_ACTIONS_STEPS=5000 actions_test
// A failing sequence prints its seed and steps.
#include "guitest.h"

#include "codepage.h"
#include "export/export.h"
#include "platform/memorybudget.h"
#include "list/numberlistbox.h"
#include "qtext.h"
#include "rules.h"

#include <QAccessible>
#include <QClipboard>
#include <QMimeData>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QSignalSpy>
#include <QStyleHints>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTextDocumentFragment>

#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <vector>

namespace {

// The characters of a box's list as copy and export take them: the
// document's line separators are line breaks, everything else (a no-break
// space, a tab) is itself.
QString listOf(const QPlainTextEdit *box)
{
    QString text = box->document()->toRawText();
    text.truncate(box->document()->characterCount() - 1);
    for (QChar &c : text)
        if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator)
            c = u'\n';
    return text;
}

// What a pasted text becomes in the list: every kind of line end a line break.
QString asListText(QString text)
{
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    for (QChar &c : text)
        if (c == u'\r' || c == QChar::ParagraphSeparator || c == QChar::LineSeparator)
            c = u'\n';
    return text;
}

// Whether a paste of `text` is filled like a run.
bool pastesAsRun(const QString &text)
{
    return text.size() >= (1 << 16) || text.count(u'\n') + text.count(u'\r') >= 1000;
}

QString ruleText(core::Rule rule, const QString &start, int quantity)
{
    core::TextSink sink;
    core::runRule(rule, toU16(start), quantity, sink);
    return toQString(sink.text());
}

// One list with its own undo history. How many Ctrl+Z an edit takes is Qt's
// own: a bare edit box is given the same keys and undoes as a user's would
// (it merges typing and deleting in a row, and an Enter leaves a step that
// changes nothing), while the text after each edit is worked out here.
struct ModelList {
    QString text;
    std::shared_ptr<QPlainTextEdit> box = std::make_shared<QPlainTextEdit>();

    // A list filled without an undo history, as a run fills it.
    static ModelList filled(const QString &text)
    {
        ModelList list{text};
        QTextDocument *document = list.box->document();
        document->setUndoRedoEnabled(false);
        QTextCursor(document).insertText(text);
        document->setUndoRedoEnabled(true);
        return list;
    }
    bool canUndo() const { return box->document()->isUndoAvailable(); }
    bool canRedo() const { return box->document()->isRedoAvailable(); }
    void undo()
    {
        box->undo();
        text = listOf(box.get());
    }
    void redo()
    {
        box->redo();
        text = listOf(box.get());
    }
};

// The window as a user sees it: the list shown, every list replaced before
// it (Ctrl+Z goes back through them), the lists Ctrl+Z left (redo goes
// forward through them until the next edit), and the clipboard.
struct Model {
    ModelList shown;
    std::vector<ModelList> earlier;
    std::vector<ModelList> later;
    QString clipboard;

    void replace(ModelList list)
    {
        earlier.push_back(std::exchange(shown, std::move(list)));
        later.clear();
    }
    void undo()
    {
        if (shown.canUndo()) {
            shown.undo();
        } else if (!earlier.empty()) {
            later.push_back(std::exchange(shown, std::move(earlier.back())));
            earlier.pop_back();
        }
    }
    void redo()
    {
        if (shown.canRedo()) {
            shown.redo();
        } else if (!later.empty()) {
            earlier.push_back(std::exchange(shown, std::move(later.back())));
            later.pop_back();
        }
    }
};

int envInt(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok ? value : fallback;
}

} // namespace

class ActionsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QGuiApplication::styleHints()->setCursorFlashTime(0);
        memorybudget::setProbe([] { return std::uint64_t{1} << 40; });
    }
    void cleanupTestCase() { memorybudget::setProbe({}); }

    void randomStepsKeepTheInvariants_data();
    void randomStepsKeepTheInvariants();

private:
    QPlainTextEdit *memo() const { return child<QPlainTextEdit>(window.get(), "Memo1"); }

    std::unique_ptr<TForm1> window;
};

void ActionsTest::randomStepsKeepTheInvariants_data()
{
    QTest::addColumn<unsigned>("seed");
    QTest::addColumn<int>("steps");
    const int steps = envInt("WAYBILL_ACTIONS_STEPS", 120);
    if (qEnvironmentVariableIsSet("WAYBILL_ACTIONS_SEED")) {
        const unsigned seed = unsigned(envInt("WAYBILL_ACTIONS_SEED", 1));
        QTest::addRow("seed %u", seed) << seed << steps;
        return;
    }
    for (const unsigned seed : {1u, 2u, 3u})
        QTest::addRow("seed %u", seed) << seed << steps;
}

void ActionsTest::randomStepsKeepTheInvariants()
{
    QFETCH(unsigned, seed);
    QFETCH(int, steps);
    window = shownWindow();
    // Esc stops a run in the active window only (on X11 a shown window is
    // not active at once).
    window->activateWindow();
    QTRY_VERIFY(window->isActiveWindow());
    ModalCatcher catcher;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QGuiApplication::clipboard()->clear();
    std::mt19937 random(seed);
    const auto pick = [&](int below) { return int(std::uniform_int_distribution<int>(0, below - 1)(random)); };
    Model model;
    QStringList done;
    // The step under way: named before it acts, so that a failure inside it
    // (its own checks, or the model's) still shows it at the end of the trace.
    int step = 0;
    QString what;
    bool stepDone = true;
    const auto report = qScopeGuard([&] {
        if (!QTest::currentTestFailed())
            return;
        QStringList trace = done;
        if (!stepDone)
            trace << QStringLiteral("%1: %2 -> failed in this step").arg(step).arg(what);
        qWarning("seed %u failed after these steps:\n%s", seed, qPrintable(trace.join(u'\n')));
    });
    auto *edit1 = child<QLineEdit>(window.get(), "Edit1");
    auto *edit2 = child<QLineEdit>(window.get(), "Edit2");
    const auto selection = [&] {
        const QTextCursor c = memo()->textCursor();
        return std::pair{c.selectionStart(), c.selectionEnd()};
    };
    // The model's text with the selection replaced by `with`.
    const auto replaced = [&](const QString &with) {
        const auto [from, to] = selection();
        return QString(model.shown.text).replace(from, to - from, with);
    };
    // An edit of the selection by `key`, which gives the text `to`: one that
    // replaces the whole text replaces the list, as a generate does, with
    // the key's edit of an empty list and no history.
    const auto editSelection = [&](const QString &to, const std::function<void(QPlainTextEdit *)> &key) {
        const auto [from, end] = selection();
        if (from == 0 && end == model.shown.text.size() && end > 0) {
            ModelList list{to};
            key(list.box.get());
            list.box->document()->clearUndoRedoStacks();
            QCOMPARE(listOf(list.box.get()), to);
            model.replace(std::move(list));
            return;
        }
        const QTextCursor c = memo()->textCursor();
        QTextCursor mirrored = model.shown.box->textCursor();
        mirrored.setPosition(c.anchor());
        mirrored.setPosition(c.position(), QTextCursor::KeepAnchor);
        model.shown.box->setTextCursor(mirrored);
        key(model.shown.box.get());
        QCOMPARE(listOf(model.shown.box.get()), to);
        // A change of the list drops what redo would have brought back.
        if (from != end || to != model.shown.text)
            model.later.clear();
        model.shown.text = to;
    };
    const auto click = [](auto key) { return [key](QPlainTextEdit *box) { QTest::keyClick(box, key); }; };
    // An edit of [from, to) that is not the selection's (an accessibility
    // client's): the same as an edit of that range selected.
    const auto editRange = [&](int from, int to, const QString &with) {
        QTextCursor c = memo()->textCursor();
        c.setPosition(from);
        c.setPosition(to, QTextCursor::KeepAnchor);
        const QTextCursor before = memo()->textCursor();
        memo()->setTextCursor(c);
        const QString after = replaced(with);
        if (pastesAsRun(with) && !(from == 0 && to == model.shown.text.size() && to > 0))
            model.replace(ModelList::filled(asListText(after)));
        else if (pastesAsRun(with))
            model.replace(ModelList::filled(asListText(with)));
        else
            editSelection(asListText(after), [with](QPlainTextEdit *box) { box->textCursor().insertText(with); });
        memo()->setTextCursor(before);
    };
    // Opens the list's context menu and triggers `name` when it is enabled.
    const auto fromMenu = [&](const char *name) {
        QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, QPoint(10, 10), memo()->mapToGlobal(QPoint(10, 10)));
        QApplication::sendEvent(memo()->viewport(), &menuEvent);
        auto *menuBox = memo()->findChild<QMenu *>();
        QVERIFY(menuBox);
        auto *action = menuBox->findChild<QAction *>(QLatin1String(name));
        QVERIFY(action);
        menuBox->close();
        if (action->isEnabled())
            action->trigger();
        // The menu gone, the box has the focus back and draws it.
        QTRY_VERIFY(!memo()->findChild<QMenu *>());
        window->activateWindow();
        QTRY_VERIFY(window->isActiveWindow());
        memo()->setFocus();
        QCoreApplication::processEvents();
    };
    // Text other programs put on the clipboard: line ends of every kind, spaces that are not spaces.
    const auto foreignText = [&](int kind) {
        static const QString kinds[] = {
            QStringLiteral("1\r\n2"), QStringLiteral("3\r4\r"), QStringLiteral("5\u00a06"),
            QStringLiteral("7\u20288"), QStringLiteral("9\u2029a"), QStringLiteral("b\tc"),
        };
        if (kind < 6)
            return kinds[kind];
        // Many lines, to be pasted at a caret.
        QString lines;
        for (int i = 0; i < 100000; ++i)
            lines += QString::number(107346300968LL + i) + QStringLiteral("\r\n");
        return lines;
    };

    // A real drag out of the list needs a drag and drop the test can drive:
    // X11's (the offscreen platform's drag drops nothing, Windows' follows the
    // real mouse).
    const bool dragsOut = QGuiApplication::platformName() == QStringLiteral("xcb");
    for (; step < steps; ++step) {
        memo()->setFocus();
        const int action = pick(dragsOut ? 24 : 23);
        what = QStringLiteral("(action %1)").arg(action);
        stepDone = false;
        switch (action) {
        case 0: { // type a character
            const QChar c = QStringLiteral("0123456789abc ")[pick(14)];
            what = QStringLiteral("type '%1'").arg(c);
            const QString to = replaced(QString(c));
            editSelection(to, click(c.toLatin1()));
            QTest::keyClick(memo(), c.toLatin1());
            break;
        }
        case 1: { // Enter
            what = QStringLiteral("Enter");
            const QString to = replaced(QStringLiteral("\n"));
            editSelection(to, click(Qt::Key_Return));
            QTest::keyClick(memo(), Qt::Key_Return);
            break;
        }
        case 2: { // Backspace or Delete
            const bool back = pick(2) == 0;
            what = back ? QStringLiteral("Backspace") : QStringLiteral("Delete");
            auto [from, to] = selection();
            if (from == to) {
                if (back && from > 0)
                    --from;
                else if (!back && to < model.shown.text.size())
                    ++to;
            }
            const QString after = QString(model.shown.text).remove(from, to - from);
            editSelection(after, click(back ? Qt::Key_Backspace : Qt::Key_Delete));
            QTest::keyClick(memo(), back ? Qt::Key_Backspace : Qt::Key_Delete);
            break;
        }
        case 3:
        case 13: { // paste, by key or by the context menu
            const bool menu = action == 13;
            what = menu ? QStringLiteral("menu 粘贴") : QStringLiteral("Ctrl+V");
            const QString to = replaced(asListText(model.clipboard));
            const auto [from, end] = selection();
            const bool whole = from == 0 && end == model.shown.text.size() && end > 0;
            // Nothing to paste leaves the selection; a long text anywhere is
            // a new list filled like a run, with the old list kept whole.
            if (model.clipboard.isEmpty())
                ;
            else if (pastesAsRun(model.clipboard) && !whole)
                model.replace(ModelList::filled(to));
            else
                editSelection(to, [](QPlainTextEdit *box) { QTest::keySequence(box, QKeySequence::Paste); });
            if (menu) {
                QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, QPoint(10, 10), memo()->mapToGlobal(QPoint(10, 10)));
                QApplication::sendEvent(memo()->viewport(), &menuEvent);
                auto *menuBox = memo()->findChild<QMenu *>();
                QVERIFY(menuBox);
                auto *paste = menuBox->findChild<QAction *>(QStringLiteral("edit-paste"));
                QVERIFY(paste);
                menuBox->close();
                if (!model.clipboard.isEmpty())
                    paste->trigger();
                // The menu gone, the box has the focus back and draws it.
                QTRY_VERIFY(!memo()->findChild<QMenu *>());
                window->activateWindow();
                QTRY_VERIFY(window->isActiveWindow());
                memo()->setFocus();
                QCoreApplication::processEvents();
            } else {
                QTest::keySequence(memo(), QKeySequence::Paste);
            }
            QTRY_VERIFY_WITH_TIMEOUT(!window->isRunning(), 60000);
            break;
        }
        case 14: { // text from another program on the clipboard
            const int kind = pick(7);
            model.clipboard = foreignText(kind);
            what = QStringLiteral("clipboard %1").arg(kind);
            QGuiApplication::clipboard()->setText(model.clipboard);
            break;
        }
        case 15: { // an input method: a pre-edit, then its commit
            what = QStringLiteral("input method 你");
            // The pre-edit takes a selection away (over the whole list, a new
            // list); the commit is an edit of what is left.
            const auto preedit = [](QPlainTextEdit *box) {
                QInputMethodEvent event(QStringLiteral("ni"), {});
                QApplication::sendEvent(box, &event);
            };
            const auto commit = [](QPlainTextEdit *box) {
                QInputMethodEvent event;
                event.setCommitString(QStringLiteral("你"));
                QApplication::sendEvent(box, &event);
            };
            if (selection().first != selection().second)
                editSelection(replaced(QString()), preedit);
            preedit(memo());
            QCOMPARE(listOf(memo()), model.shown.text);
            editSelection(replaced(QStringLiteral("你")), commit);
            commit(memo());
            break;
        }
        case 16:
        case 17: { // the context menu's cut or delete
            const bool cut = action == 16;
            what = cut ? QStringLiteral("menu 剪切") : QStringLiteral("menu 删除");
            const auto [from, to] = selection();
            if (from != to) {
                if (cut)
                    model.clipboard = model.shown.text.mid(from, to - from);
                editSelection(replaced(QString()), click(Qt::Key_Delete));
            }
            fromMenu(cut ? "edit-cut" : "edit-delete");
            break;
        }
        case 18: { // a drop of another program's text, where the caret is drawn
            const QString text = foreignText(pick(7));
            what = QStringLiteral("drop of %1 characters").arg(text.size());
            memo()->ensureCursorVisible();
            QCoreApplication::processEvents();
            const QPoint at = memo()->cursorRect().center();
            const int position = memo()->cursorForPosition(at).position();
            QTextCursor c = memo()->textCursor();
            c.setPosition(position);
            memo()->setTextCursor(c);
            if (pastesAsRun(text))
                model.replace(ModelList::filled(replaced(asListText(text))));
            else
                editSelection(replaced(asListText(text)), [&](QPlainTextEdit *box) {
                    // As the box's drop inserts it: the text of the data, in one edit.
                    QTextCursor c = box->textCursor();
                    c.beginEditBlock();
                    c.insertFragment(QTextDocumentFragment::fromPlainText(text));
                    c.endEditBlock();
                });
            QMimeData dropped;
            dropped.setText(text);
            QDragEnterEvent enter(at, Qt::CopyAction, &dropped, Qt::LeftButton, {});
            QApplication::sendEvent(memo()->viewport(), &enter);
            QDropEvent drop(at, Qt::CopyAction, &dropped, Qt::LeftButton, {});
            QApplication::sendEvent(memo()->viewport(), &drop);
            QTRY_VERIFY_WITH_TIMEOUT(!window->isRunning(), 60000);
            break;
        }
        case 19: { // a middle-click, where the system has a primary selection
            what = QStringLiteral("middle-click");
            if (!QGuiApplication::clipboard()->supportsSelection())
                break;
            const QString text = foreignText(pick(6));
            QGuiApplication::clipboard()->setText(text, QClipboard::Selection);
            memo()->ensureCursorVisible();
            QCoreApplication::processEvents();
            const QPoint at = memo()->cursorRect().center();
            QTextCursor c = memo()->textCursor();
            c.setPosition(memo()->cursorForPosition(at).position());
            memo()->setTextCursor(c);
            editSelection(replaced(asListText(text)), [&](QPlainTextEdit *box) {
                box->textCursor().insertFragment(QTextDocumentFragment::fromPlainText(text));
            });
            QTest::mouseClick(memo()->viewport(), Qt::MiddleButton, {}, at);
            break;
        }
        case 20: { // an accessibility client: set the text, delete or insert some
            QAccessibleInterface *box = QAccessible::queryAccessibleInterface(memo());
            QVERIFY(box && box->editableTextInterface());
            const int length = int(model.shown.text.size());
            const int kind = pick(3);
            if (kind == 0) {
                const QString text = foreignText(pick(6));
                what = QStringLiteral("accessible setText");
                editRange(0, length, text);
                box->setText(QAccessible::Value, text);
            } else if (kind == 1) {
                const int from = pick(length + 1);
                const int to = from + pick(length - from + 1);
                what = QStringLiteral("accessible deleteText %1..%2").arg(from).arg(to);
                editRange(from, to, QString());
                box->editableTextInterface()->deleteText(from, to);
            } else {
                const int at = pick(length + 1);
                const QString text = foreignText(pick(7));
                what = QStringLiteral("accessible insertText at %1").arg(at);
                editRange(at, at, text);
                box->editableTextInterface()->insertText(at, text);
            }
            QTRY_VERIFY_WITH_TIMEOUT(!window->isRunning(), 60000);
            break;
        }
        case 21: { // several generates and whole-list replacements, then Ctrl+Z back to the first list
            what = QStringLiteral("generates, replacements, Ctrl+Z back to the first");
            for (int i = 0; i < 3; ++i) {
                const bool sf = pick(2) == 0;
                const int quantity = 1 + pick(4);
                const QString start = sf ? QStringLiteral("107346300968") : QStringLiteral("717008790390");
                edit1->setText(QString::number(quantity));
                edit2->setText(start);
                QTest::mouseClick(child<QPushButton>(window.get(), sf ? "Button1" : "Button2"), Qt::LeftButton);
                QTRY_VERIFY(!window->isRunning());
                model.replace(ModelList::filled(ruleText(sf ? core::Rule::SfExpress : core::Rule::OtherCouriers, start, quantity)));
                memo()->setFocus();
                QTest::keySequence(memo(), QKeySequence::SelectAll);
                editSelection(QStringLiteral("x"), click('x'));
                QTest::keyClick(memo(), 'x');
                QCOMPARE(listOf(memo()), model.shown.text);
            }
            for (int undos = 0; model.shown.canUndo() || !model.earlier.empty(); ++undos) {
                QVERIFY(undos < 1000);
                QTest::keySequence(memo(), QKeySequence::Undo);
                model.undo();
                QCOMPARE(listOf(memo()), model.shown.text);
            }
            // Nothing before the first list: Ctrl+Z changes nothing.
            QTest::keySequence(memo(), QKeySequence::Undo);
            break;
        }
        case 22: { // the selection dragged elsewhere within the list: one change of the span between
            const QString &text = model.shown.text;
            const int length = int(text.size());
            const int from = pick(length + 1);
            const int to = from + pick(length - from + 1);
            const int position = pick(length + 1);
            QTextCursor c = memo()->textCursor();
            c.setPosition(from);
            c.setPosition(to, QTextCursor::KeepAnchor);
            memo()->setTextCursor(c);
            what = QStringLiteral("move %1..%2 to %3").arg(from).arg(to).arg(position);
            if (position < from)
                editRange(position, to, text.mid(from, to - from) + text.mid(position, from - position));
            else if (position > to)
                editRange(from, position, text.mid(to, position - to) + text.mid(from, to - from));
            child<NumberMemo>(window.get(), "Memo1")->moveSelection(position);
            QTRY_VERIFY_WITH_TIMEOUT(!window->isRunning(), 60000);
            break;
        }
        case 23: { // the selection dragged out to another window, a move
            const int length = int(model.shown.text.size());
            const bool whole = pick(4) == 0;
            const int from = whole ? 0 : pick(length + 1);
            const int to = whole ? length : from + pick(length - from + 1);
            what = QStringLiteral("drag %1..%2 out").arg(from).arg(to);
            if (from == to)
                break;
            QTextCursor c = memo()->textCursor();
            c.setPosition(to);
            c.setPosition(from, QTextCursor::KeepAnchor);
            memo()->setTextCursor(c);
            memo()->ensureCursorVisible();
            QCoreApplication::processEvents();
            const QPoint grab = memo()->cursorRect().center();
            const int grabbed = memo()->cursorForPosition(grab).position();
            QVERIFY(grabbed >= from && grabbed <= to);
            // The other window over the half of the list away from the grab.
            const QRect half(0, grab.y() < memo()->viewport()->height() / 2 ? memo()->viewport()->height() / 2 : 0,
                             memo()->viewport()->width(), memo()->viewport()->height() / 2);
            QPlainTextEdit elsewhere;
            elsewhere.setWindowFlags(Qt::FramelessWindowHint);
            elsewhere.setGeometry(QRect(memo()->viewport()->mapToGlobal(half.topLeft()), half.size()));
            elsewhere.show();
            QVERIFY(QTest::qWaitForWindowExposed(&elsewhere));
            const QString dragged = model.shown.text.mid(from, to - from);
            editSelection(replaced(QString()), click(Qt::Key_Delete));
            QWidget *target = elsewhere.viewport();
            const QPoint drop = target->rect().center();
            realDrag(memo()->viewport(), grab, target, drop);
            QTRY_COMPARE(listOf(&elsewhere), dragged);
            elsewhere.close();
            window->activateWindow();
            QTRY_VERIFY(window->isActiveWindow());
            memo()->setFocus();
            break;
        }
        case 4:
        case 5: { // select a range, or all
            const int length = int(model.shown.text.size());
            if (pick(4) == 0) {
                what = QStringLiteral("Ctrl+A");
                QTest::keySequence(memo(), QKeySequence::SelectAll);
            } else {
                const int anchor = pick(length + 1);
                const int position = pick(length + 1);
                what = QStringLiteral("select %1..%2").arg(anchor).arg(position);
                QTextCursor c = memo()->textCursor();
                c.setPosition(anchor);
                c.setPosition(position, QTextCursor::KeepAnchor);
                memo()->setTextCursor(c);
            }
            break;
        }
        case 6: { // copy
            what = QStringLiteral("Ctrl+C");
            const auto [from, to] = selection();
            QTest::keySequence(memo(), QKeySequence::Copy);
            if (from != to)
                model.clipboard = model.shown.text.mid(from, to - from);
            break;
        }
        case 7: { // generate a few numbers, now and then enough to be read later
            const bool sf = pick(2) == 0;
            const int quantity = pick(5) == 0 ? 6000 + pick(2000) : pick(6);
            const QString start = sf ? QStringLiteral("107346300968") : QStringLiteral("717008790390");
            what = QStringLiteral("%1 %2").arg(sf ? QStringLiteral("顺丰") : QStringLiteral("其他")).arg(quantity);
            edit1->setText(QString::number(quantity));
            edit2->setText(start);
            QTest::mouseClick(child<QPushButton>(window.get(), sf ? "Button1" : "Button2"), Qt::LeftButton);
            QTRY_VERIFY(!window->isRunning());
            model.replace(ModelList::filled(ruleText(sf ? core::Rule::SfExpress : core::Rule::OtherCouriers, start, quantity)));
            break;
        }
        case 8: { // a run stopped at once: complete lines of the rule's output
            what = QStringLiteral("顺丰 1000000, Esc");
            edit1->setText(QStringLiteral("1000000"));
            edit2->setText(QStringLiteral("107346300968"));
            QTest::mouseClick(child<QPushButton>(window.get(), "Button1"), Qt::LeftButton);
            QTest::keyClick(edit1, Qt::Key_Escape);
            QVERIFY(!window->isRunning());
            const QString kept = memo()->toPlainText();
            QVERIFY(kept.endsWith(u'\n'));
            QVERIFY(ruleText(core::Rule::SfExpress, QStringLiteral("107346300968"), 1000000).startsWith(kept));
            model.replace(ModelList::filled(kept));
            break;
        }
        case 9:
        case 10: { // Ctrl+Z, redo
            const bool undo = action == 9;
            what = undo ? QStringLiteral("Ctrl+Z") : QStringLiteral("redo");
            QTest::keySequence(memo(), QKeySequence(undo ? QKeySequence::Undo : QKeySequence::Redo));
            if (undo)
                model.undo();
            else
                model.redo();
            break;
        }
        case 11:
        case 12: { // export to a scratch file
            const QString path = dir.filePath(QStringLiteral("list%1.txt").arg(step));
            what = QStringLiteral("导出");
            answerSaveDialogWith(catcher, path);
            QSignalSpy exported(window.get(), &TForm1::exportFinished);
            QTest::mouseClick(child<QPushButton>(window.get(), "Button3"), Qt::LeftButton);
            QTRY_COMPARE(exported.count(), 1);
            catcher.onDialog = nullptr;
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QString text = model.shown.text;
            text.replace(u'\n', QStringLiteral("\r\n"));
            QVERIFY2(file.readAll().toStdString() == core::exportBytes(text.toStdU16String(), core::CodePage::active()),
                     "the file is not the list");
            file.remove();
            break;
        }
        }
        if (QTest::currentTestFailed())
            return;
        const auto [selFrom, selTo] = selection();
        QString shownText = model.shown.text.left(40);
        done << QStringLiteral("%1: %2 -> \"%3\" (selected %4..%5)")
                    .arg(step)
                    .arg(what, shownText.replace(u'\n', QStringLiteral("\\n")))
                    .arg(selFrom)
                    .arg(selTo);
        stepDone = true;

        // The invariants, after every step.
        QVERIFY(catcher.boxes.empty());
        QCOMPARE(listOf(memo()), model.shown.text);
        QCOMPARE(QGuiApplication::clipboard()->text(), model.clipboard);
        QCOMPARE(exporting::listText(*memo()->document()), QString(model.shown.text).replace(u'\n', QStringLiteral("\r\n")));
        const QImage shown = drawn(memo());
        memo()->repaint();
        memo()->viewport()->repaint();
        QCOMPARE(shown, drawn(memo()));
    }
}

WAYBILL_GUI_TEST_MAIN(ActionsTest)
#include "actions_test.moc"
