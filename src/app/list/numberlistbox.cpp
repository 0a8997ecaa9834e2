#include "numberlistbox.h"

#include "application.h"
#include "listboxaccessible.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QDrag>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextDocumentLayout>
#include <QPointer>
#include <QScopedValueRollback>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

namespace {

// The viewport width a document was last laid out at for this box.
const char kLaidOutWidth[] = "laidOutWidth";
// Set on a document that holds a line with a run too long to wrap by the
// line-break rules.
const char kWrapsAnywhere[] = "wrapsAnywhere";

QTextOption::WrapMode wrapModeOf(const QTextDocument *document)
{
    return document->property(kWrapsAnywhere).toBool() ? QTextOption::WrapAnywhere
                                                      : QTextOption::WrapAtWordBoundaryOrAnywhere;
}

// Whether `text` holds more than `longest` characters in a row with no
// place where the layout may wrap a line: after a space that is not a
// no-break one, or where the Unicode line-break rules allow (between
// ideographs, after a hyphen before a letter). A no-break space joins.
bool hasLongUnbreakable(QStringView text, int longest)
{
    if (text.size() <= longest)
        return false;
    const auto breaksAfter = [](QChar c) {
        return c.isSpace() && c != QChar::Nbsp && c != u'\u2007' && c != u'\u202f';
    };
    QTextBoundaryFinder finder(QTextBoundaryFinder::Line, text);
    qsizetype next = finder.toNextBoundary();
    qsizetype run = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (i == next) {
            run = 0;
            next = finder.toNextBoundary();
        }
        if (breaksAfter(text[i]))
            run = 0; // the space hangs past the line's end
        else if (++run > longest)
            return true;
    }
    return false;
}

// The list's characters as the clipboard and the export take them: the
// document's paragraph and line separators (and frame marks) are line
// breaks; every other character, a no-break space included, stays itself.
void toListText(QString &text)
{
    for (QChar &c : text) {
        switch (c.unicode()) {
        case 0xfdd0: // beginning of a frame
        case 0xfdd1: // end of a frame
        case QChar::ParagraphSeparator:
        case QChar::LineSeparator:
            c = u'\n';
            break;
        default:
            break;
        }
    }
}

std::function<void()> readHook;

// The document's characters of [from, to), paragraph marks included. A
// selection (36 ns a character: Qt looks each piece of the range up anew) is
// cheaper than the document's whole raw text (3 ns a character) only for a
// small part of a document.
QString rawTextOf(const QTextDocument &document, int from, int to)
{
    QString text;
    if (qint64(to - from) * 8 > document.characterCount()) {
        // Cut in place: a copy of a whole list's text would cost as much again.
        text = document.toRawText();
        text.truncate(to);
        text.remove(0, from);
    } else {
        QTextCursor cursor(const_cast<QTextDocument *>(&document));
        cursor.setPosition(from);
        cursor.setPosition(to, QTextCursor::KeepAnchor);
        text = cursor.selectedText();
    }
    return text;
}

// The characters of [from, to) as the clipboard takes them.
QString listTextOf(const QTextDocument &document, int from, int to)
{
    if (readHook)
        readHook();
    QString text = rawTextOf(document, from, to);
    toListText(text);
    return text;
}

// A read that failed (short of memory) hands on nothing, leaves the list as
// it is, and is reported once the event in hand is done.
void reportLater(const QObject *context, std::exception_ptr failure)
{
    QTimer::singleShot(0, context, [failure] { guarded([&] { std::rethrow_exception(failure); }); });
}

const QString kPlainText = QStringLiteral("text/plain");

// The text a key puts in place of the selection; none for a key that does
// not edit. Cut, Backspace, Delete and deleting a word remove the selection
// (or, without one, what they remove next to the caret).
std::optional<QString> typedText(const QKeyEvent *key)
{
    if (key->matches(QKeySequence::Cut) || key->matches(QKeySequence::DeleteEndOfWord)
        || key->matches(QKeySequence::DeleteStartOfWord))
        return QString();
    if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
        return std::nullopt;
    switch (key->key()) {
    case Qt::Key_Delete:
    case Qt::Key_Backspace:
        return QString();
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return QStringLiteral("\n");
    default:
        break;
    }
    const QString text = key->text();
    if (!text.isEmpty() && (text.at(0).isPrint() || text.at(0) == u'\t'))
        return text;
    return std::nullopt;
}

// The selection as the primary selection holds it: Qt sets that on every
// change of the selection (Ctrl+A of millions of lines included), so the text
// is read only when another program or a middle-click asks for it. Qt serves
// those requests on the GUI thread, between events.
class PrimarySelection final : public QMimeData {
public:
    PrimarySelection(const NumberMemo *memo, int from, int to)
        : memo_(memo), document_(memo->document()), revision_(memo->document()->revision()), from_(from), to_(to)
    {
    }

    // Listed even once there is nothing to give: Qt 6.4's text widgets read
    // the first format of data pasted within this program unasked, and
    // crash on data without one (see insertFromMimeData).
    QStringList formats() const override { return {kPlainText}; }
    bool hasFormat(const QString &mimeType) const override { return mimeType == kPlainText; }

protected:
    QVariant retrieveData(const QString &mimeType, QMetaType) const override
    {
        if (!current()) {
            text_ = QString(); // its memory goes
            return {};
        }
        // Every other format gets an invalid QVariant: QMimeData::text() asks
        // for "text/plain;charset=utf-8" first and takes any valid answer, an
        // empty string included, as the text.
        if (mimeType != kPlainText)
            return {};
        if (text_.isNull()) {
            try {
                text_ = listTextOf(*document_, from_, to_);
            } catch (...) {
                reportLater(memo_, std::current_exception());
                return {};
            }
        }
        return text_;
    }

private:
    // Whether [from_, to_) still holds what was selected: the box shows the
    // same document (one it no longer shows may be being freed on another
    // thread, and is not touched) and nothing changed it since.
    bool current() const
    {
        return memo_ && document_ && memo_->document() == document_.data() && document_->revision() == revision_;
    }

    QPointer<const NumberMemo> memo_;
    QPointer<QTextDocument> document_;
    const int revision_;
    const int from_;
    const int to_;
    mutable QString text_; // once read
};

} // namespace

NumberMemo::NumberMemo(QWidget *parent)
    : QPlainTextEdit(parent)
{
    layoutOwner_ = new QPlainTextEdit(this);
    layoutOwner_->setObjectName(QStringLiteral("layoutOwner"));
    layoutOwner_->setFocusPolicy(Qt::NoFocus);
    layoutOwner_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    layoutOwner_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    layoutOwner_->hide();
    ownerIdle_ = new QTextDocument(layoutOwner_);
    ownerIdle_->setDocumentLayout(new QPlainTextDocumentLayout(ownerIdle_));
    layoutOwner_->setDocument(ownerIdle_);
    wrapSwitch_ = new QTextDocument(layoutOwner_);
    wrapSwitch_->setDocumentLayout(new QPlainTextDocumentLayout(wrapSwitch_));

    setWordWrapMode(wrapModeOf(document()));
    watchLongRuns(document());
    // Qt's own interface for an edit box changes its text directly.
    static const bool accessible = (QAccessible::installFactory(listBoxAccessible), true);
    Q_UNUSED(accessible);
}

NumberMemo::~NumberMemo() = default;

QTextDocument *NumberMemo::newDocument()
{
    // Parented to the owner, which never deletes a document it is handed
    // (QPlainTextEdit deletes only documents its own text control made).
    auto *document = new QTextDocument(layoutOwner_);
    document->setDocumentLayout(new QPlainTextDocumentLayout(document));
    document->setDefaultFont(font());
    layOutAtViewportWidth(document);
    watchLongRuns(document);
    return document;
}

void NumberMemo::showDocument(QTextDocument *document)
{
    if (document->property(kLaidOutWidth) != QVariant(viewport()->width()))
        layOutAtViewportWidth(document);
    if (wordWrapMode() != wrapModeOf(document)) {
        // The box applies its wrap mode to the document it shows, which
        // would lay out the outgoing list again, or this one.
        setDocument(wrapSwitch_);
        setWordWrapMode(wrapModeOf(document));
    }
    setDocument(document);
    // Nothing in the document asks for a paint: it was laid out by the owner,
    // not by this box. Without this the box goes on showing the old list.
    viewport()->update();
}

void NumberMemo::layOutAtViewportWidth(QTextDocument *document)
{
    // A QPlainTextEdit lays out a whole document again whenever it shows it
    // while being the document's "main view" (the first view that showed it),
    // making a text layout for every line: 1.4 µs and 300 bytes a line, seconds
    // and gigabytes for a long list brought back by Ctrl+Z. A view that is not
    // the main view and is no wider than the layout just shows the document.
    // The hidden owner is therefore the main view of every list, laying it out
    // at this box's viewport width; it does so again only when that changes.
    layoutOwner_->setLineWrapMode(lineWrapMode());
    layoutOwner_->setWordWrapMode(wrapModeOf(document));
    layoutOwner_->viewport()->resize(viewport()->size());
    layoutOwner_->setDocument(document);
    layoutOwner_->setDocument(ownerIdle_);
    document->setProperty(kLaidOutWidth, viewport()->width());
}

void NumberMemo::watchLongRuns(QTextDocument *document)
{
    // Told before the document lays the changed lines out.
    connect(document, &QTextDocument::contentsChange, this, [this, document](int from, int, int added) {
        checkLongRuns(document, from, from + added);
    });
}

void NumberMemo::checkLongRuns(QTextDocument *document, int from, int to)
{
    if (wrapModeOf(document) == QTextOption::WrapAnywhere)
        return;
    // Most lines are far shorter than a long run: only long ones are read,
    // so a run adding millions of lines costs a look at each line's length.
    const QTextBlock last = document->findBlock(std::max(from, to - 1));
    for (QTextBlock block = document->findBlock(from); block.isValid(); block = block.next()) {
        if (block.length() > kLongestWordWrapped && hasLongUnbreakable(block.text(), kLongestWordWrapped)) {
            wrapAnywhere(document);
            return;
        }
        if (block == last)
            break;
    }
}

void NumberMemo::wrapAnywhere(QTextDocument *document)
{
    document->setProperty(kWrapsAnywhere, true);
    if (document == this->document()) {
        setWordWrapMode(QTextOption::WrapAnywhere);
    } else {
        QTextOption option = document->defaultTextOption();
        option.setWrapMode(QTextOption::WrapAnywhere);
        document->setDefaultTextOption(option);
    }
}

void NumberMemo::resizeEvent(QResizeEvent *event)
{
    if (document()->property(kLaidOutWidth) != QVariant(viewport()->width()))
        layOutAtViewportWidth(document());
    QPlainTextEdit::resizeEvent(event);
}

void NumberMemo::wheelEvent(QWheelEvent *event)
{
    // Ctrl with the wheel would zoom a read-only box; the list keeps its size.
    if (event->modifiers() & Qt::ControlModifier) {
        event->accept();
        return;
    }
    QPlainTextEdit::wheelEvent(event);
}

void NumberMemo::insertFromMimeData(const QMimeData *source)
{
    // Qt 6.4 reads the first of the data's formats without asking whether it
    // has one: a paste from an emptied clipboard (so Windows gives it) or of
    // data without a format would crash. There is nothing to insert anyway.
    if (!source || source->formats().isEmpty() || !source->hasText())
        return;
    editSelection(source->text(), [&] { QPlainTextEdit::insertFromMimeData(source); });
}

void NumberMemo::dropEvent(QDropEvent *event)
{
    // Qt moves text dragged within the box by removing the selection itself,
    // around the editor: the move is made here as one change, and answered as
    // a copy so that the drag removes nothing after it.
    if (event->source() != viewport() || event->dropAction() != Qt::MoveAction || !textCursor().hasSelection()) {
        QPlainTextEdit::dropEvent(event);
        return;
    }
    const int position = cursorForPosition(event->position().toPoint()).position();
    QDragLeaveEvent leave; // takes away the drop's caret mark and scrolling
    QPlainTextEdit::dragLeaveEvent(&leave);
    moveSelection(position);
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void NumberMemo::moveSelection(int position)
{
    const QTextCursor selection = textCursor();
    const int from = selection.selectionStart();
    const int to = selection.selectionEnd();
    if (position >= from && position <= to)
        return;
    // The span from the selection to the position, its parts swapped; the
    // characters stay themselves (block ends as line breaks).
    const auto charactersOf = [this](int start, int end) {
        return rawTextOf(*document(), start, end).replace(QChar::ParagraphSeparator, u'\n');
    };
    const QString moved = charactersOf(from, to);
    const bool before = position < from;
    const int spanFrom = before ? position : from;
    const int spanTo = before ? to : position;
    const QString text = before ? moved + charactersOf(position, from) : charactersOf(to, position) + moved;
    const int caret = before ? position + int(moved.size()) : position; // after the moved text, as Qt leaves it
    edit(spanFrom, spanTo, text, [&] {
        // On the list shown now: a move over the whole list goes into a new
        // empty one.
        const int length = document()->characterCount() - 1;
        QTextCursor cursor(document());
        cursor.beginEditBlock();
        cursor.setPosition(std::min(spanFrom, length));
        cursor.setPosition(std::min(spanTo, length), QTextCursor::KeepAnchor);
        cursor.insertText(text);
        cursor.endEditBlock();
        cursor.setPosition(std::min(caret, document()->characterCount() - 1));
        setTextCursor(cursor);
    });
}

void NumberMemo::edit(int from, int to, const QString &text, const std::function<void()> &apply)
{
    if (isReadOnly())
        return;
    if (editor_)
        editor_(from, to, text, apply);
    else
        apply();
}

void NumberMemo::editSelection(const QString &text, const std::function<void()> &apply)
{
    const QTextCursor cursor = textCursor();
    edit(cursor.selectionStart(), cursor.selectionEnd(), text, apply);
}

void NumberMemo::replaceRange(int from, int to, const QString &text)
{
    edit(from, to, text, [this, from, to, &text] {
        // On the list shown now: after a change of the whole list, a new
        // empty one.
        const int length = document()->characterCount() - 1;
        QTextCursor cursor(document());
        cursor.setPosition(std::min(from, length));
        cursor.setPosition(std::min(to, length), QTextCursor::KeepAnchor);
        cursor.insertText(text);
    });
}

QMimeData *NumberMemo::createMimeDataFromSelection() const
{
    if (forPrimary_)
        return primarySelectionData();
    // Copy, cut and a drag hand on the plain text of the selection, read now:
    // what is copied is what the list held.
    const QTextCursor cursor = textCursor();
    auto *data = new QMimeData;
    try {
        data->setText(listTextOf(*document(), cursor.selectionStart(), cursor.selectionEnd()));
    } catch (...) {
        reportLater(this, std::current_exception());
    }
    return data;
}

QMimeData *NumberMemo::primarySelectionData() const
{
    const QTextCursor cursor = textCursor();
    return new PrimarySelection(this, cursor.selectionStart(), cursor.selectionEnd());
}

void NumberMemo::keyPressEvent(QKeyEvent *event)
{
    // Qt copies for the copy and cut keys; after any other key it may only
    // set the primary selection.
    const bool cuts = event->matches(QKeySequence::Cut);
    const QScopedValueRollback primary(forPrimary_, !cuts && !event->matches(QKeySequence::Copy));
    const std::optional<QString> typed = isReadOnly() ? std::nullopt : typedText(event);
    if (!typed) {
        QPlainTextEdit::keyPressEvent(event); // moves, selects, copies, pastes (insertFromMimeData)
        return;
    }
    if (cuts && textCursor().hasSelection()) {
        // Copied from the list as it is, then removed like a Delete.
        copy();
        editSelection(QString(), [this] {
            QTextCursor cursor = textCursor();
            cursor.removeSelectedText();
            setTextCursor(cursor);
        });
    } else {
        editSelection(*typed, [&] { QPlainTextEdit::keyPressEvent(event); });
    }
    event->accept();
}

void NumberMemo::inputMethodEvent(QInputMethodEvent *event)
{
    // A commit replaces the selection (or the characters the input method
    // names); a pre-edit alone changes no text but removes a selection.
    QTextCursor cursor = textCursor();
    int from = cursor.selectionStart();
    int to = cursor.selectionEnd();
    if (!cursor.hasSelection() && event->replacementLength() > 0) {
        from = cursor.position() + event->replacementStart();
        to = from + event->replacementLength();
    }
    if (from == to && event->commitString().isEmpty())
        QPlainTextEdit::inputMethodEvent(event);
    else
        edit(from, to, event->commitString(), [&] { QPlainTextEdit::inputMethodEvent(event); });
}

void NumberMemo::mousePressEvent(QMouseEvent *event)
{
    // Qt's own drag, started from a press like this one, would remove the
    // text moved out of the box itself, around the editor: the box drags the
    // selection itself (dragSelection). The press is held back where Qt would
    // wait for a drag: left button, not extending the selection with Shift,
    // on the selection, and not the third click after a double click.
    const QPoint at = event->position().toPoint();
    const bool tripleClick = sinceDoubleClick_.isValid()
        && !sinceDoubleClick_.hasExpired(QApplication::doubleClickInterval())
        && (at - doubleClickAt_).manhattanLength() < QApplication::startDragDistance();
    const QTextCursor selection = textCursor();
    const int position = cursorForPosition(at).position();
    if (event->button() == Qt::LeftButton && event->modifiers() != Qt::ShiftModifier && !tripleClick
        && selection.hasSelection() && position >= selection.selectionStart() && position <= selection.selectionEnd()) {
        heldPress_.reset(event->clone());
        return;
    }
    if (tripleClick)
        sinceDoubleClick_.invalidate();
    QPlainTextEdit::mousePressEvent(event);
}

void NumberMemo::mouseMoveEvent(QMouseEvent *event)
{
    if (!(event->buttons() & Qt::LeftButton))
        heldPress_.reset(); // its release never came
    if (!heldPress_) {
        QPlainTextEdit::mouseMoveEvent(event);
    } else if ((event->position() - heldPress_->position()).toPoint().manhattanLength() > QApplication::startDragDistance()) {
        heldPress_.reset();
        dragSelection();
    }
}

void NumberMemo::dragSelection()
{
    // The span as it is now is what a move out removes, and only from this
    // list unchanged since.
    const QTextCursor selection = textCursor();
    const int from = selection.selectionStart();
    const int to = selection.selectionEnd();
    const QPointer<QTextDocument> list = document();
    const int revision = list->revision();
    std::unique_ptr<QMimeData> data(createMimeDataFromSelection());
    if (!data->hasText())
        return; // the read failed (reported): nothing to hand on, nothing to remove
    // From the viewport, as Qt's own drag is, so that dropEvent knows a drag
    // within the box.
    const QPointer<QDrag> drag = new QDrag(viewport());
    drag->setMimeData(data.release());
    const Qt::DropAction action = isReadOnly() ? drag->exec(Qt::CopyAction, Qt::CopyAction)
                                               : drag->exec(Qt::CopyAction | Qt::MoveAction, Qt::MoveAction);
    // A move within the box is made by dropEvent, answered as a copy.
    if (action == Qt::MoveAction && drag && drag->target() != viewport() && document() == list
        && list->revision() == revision)
        replaceRange(from, to, QString());
}

void NumberMemo::mouseReleaseEvent(QMouseEvent *event)
{
    const QScopedValueRollback primary(forPrimary_, true);
    if (heldPress_ && event->button() == Qt::LeftButton) {
        // A click on the selection after all: Qt places the caret where the
        // button is let go and takes the selection away.
        const std::unique_ptr<QMouseEvent> press = std::move(heldPress_);
        QPlainTextEdit::mousePressEvent(press.get());
    }
    QPlainTextEdit::mouseReleaseEvent(event);
}

void NumberMemo::mouseDoubleClickEvent(QMouseEvent *event)
{
    // (A mouse move, which may start a drag, is not among these: the words or
    // lines it adds to a double or triple click's selection are read at once.)
    const QScopedValueRollback primary(forPrimary_, true);
    heldPress_.reset();
    if (event->button() == Qt::LeftButton) {
        doubleClickAt_ = event->position().toPoint();
        sinceDoubleClick_.start();
    }
    QPlainTextEdit::mouseDoubleClickEvent(event);
}

void NumberMemo::setReadHook(std::function<void()> hook)
{
    readHook = std::move(hook);
}

void NumberMemo::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::ReadOnlyChange) {
        // A list that takes no typing looks like it, as a read-only edit box
        // of Windows does.
        viewport()->setBackgroundRole(isReadOnly() ? QPalette::Window : QPalette::Base);
        viewport()->update();
    }
    QPlainTextEdit::changeEvent(event);
}

void NumberMemo::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu *menu = createStandardContextMenu(event->pos());
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // Cut and delete act on the document directly: they do what their keys do.
    const auto asKey = [&](const char *name, QKeyCombination key) {
        if (auto *action = menu->findChild<QAction *>(QLatin1String(name))) {
            action->disconnect();
            connect(action, &QAction::triggered, this, [this, key] {
                QKeyEvent press(QEvent::KeyPress, key.key(), key.keyboardModifiers());
                QCoreApplication::sendEvent(this, &press);
            });
        }
    };
    asKey("edit-cut", QKeySequence::keyBindings(QKeySequence::Cut).value(0)[0]);
    asKey("edit-delete", QKeyCombination(Qt::Key_Delete));
    Q_EMIT menuAboutToShow(menu);
    menu->popup(event->globalPos());
}
