#include "numberlistbox.h"

#include "application.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextDocumentLayout>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <mutex>

namespace {

const QString kPlainText = QStringLiteral("text/plain");

// The viewport width a document was last laid out at for this box.
const char kLaidOutWidth[] = "laidOutWidth";
// Set on a document that holds a run too long to wrap at spaces.
const char kWrapsAnywhere[] = "wrapsAnywhere";

QTextOption::WrapMode wrapModeOf(const QTextDocument *document)
{
    return document->property(kWrapsAnywhere).toBool() ? QTextOption::WrapAnywhere
                                                      : QTextOption::WrapAtWordBoundaryOrAnywhere;
}

// Whether `text`, after a run of `run` characters without a place to wrap
// at, has more than `longest` such characters in a row; `run` becomes the
// run `text` ends in.
bool hasLongRun(QStringView text, int longest, int &run)
{
    bool found = false;
    for (const QChar c : text) {
        run = c.isSpace() ? 0 : run + 1;
        found = found || run > longest;
    }
    return found;
}

// Paragraph and line separators (and frame marks) become line breaks,
// no-break spaces plain spaces, as in QTextDocument::toPlainText().
void toPlainText(QString &text)
{
    for (QChar &c : text) {
        switch (c.unicode()) {
        case 0xfdd0: // beginning of a frame
        case 0xfdd1: // end of a frame
        case QChar::ParagraphSeparator:
        case QChar::LineSeparator:
            c = u'\n';
            break;
        case QChar::Nbsp:
            c = u' ';
            break;
        default:
            break;
        }
    }
}

std::mutex readHookMutex;
std::function<void()> readHook;

void callReadHook()
{
    std::function<void()> hook;
    {
        const std::lock_guard lock(readHookMutex);
        hook = readHook;
    }
    if (hook)
        hook();
}

// The plain text of [from, to) read from the document's whole raw text, which
// Qt copies a run of characters at a time (3 ns a character). Safe on another
// thread while nothing changes the document.
QString rangeOfRawText(const QTextDocument &document, int from, int to)
{
    QString text = document.toRawText();
    if (from != 0 || to != text.size())
        text = text.mid(from, to - from);
    toPlainText(text);
    return text;
}

// The plain text of [from, to), on the document's own thread. A selection
// (36 ns a character: Qt looks each piece of the range up anew) is cheaper
// than the whole raw text only for a small part of a document.
QString plainTextOf(QTextDocument &document, int from, int to)
{
    if (qint64(to - from) * 8 > document.characterCount())
        return rangeOfRawText(document, from, to);
    QTextCursor cursor(&document);
    cursor.setPosition(from);
    cursor.setPosition(to, QTextCursor::KeepAnchor);
    QString text = cursor.selectedText();
    toPlainText(text);
    return text;
}

// Keys after which the text of the list is what it was.
bool leavesTextAlone(const QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Meta:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
    case Qt::Key_ScrollLock:
    case Qt::Key_Escape:
        return true;
    default:
        break;
    }
    static const QKeySequence::StandardKey kMovesAndCopies[] = {
        QKeySequence::Copy, QKeySequence::SelectAll, QKeySequence::Deselect,
        QKeySequence::MoveToNextChar, QKeySequence::MoveToPreviousChar,
        QKeySequence::MoveToNextWord, QKeySequence::MoveToPreviousWord,
        QKeySequence::MoveToNextLine, QKeySequence::MoveToPreviousLine,
        QKeySequence::MoveToNextPage, QKeySequence::MoveToPreviousPage,
        QKeySequence::MoveToStartOfLine, QKeySequence::MoveToEndOfLine,
        QKeySequence::MoveToStartOfBlock, QKeySequence::MoveToEndOfBlock,
        QKeySequence::MoveToStartOfDocument, QKeySequence::MoveToEndOfDocument,
        QKeySequence::SelectNextChar, QKeySequence::SelectPreviousChar,
        QKeySequence::SelectNextWord, QKeySequence::SelectPreviousWord,
        QKeySequence::SelectNextLine, QKeySequence::SelectPreviousLine,
        QKeySequence::SelectNextPage, QKeySequence::SelectPreviousPage,
        QKeySequence::SelectStartOfLine, QKeySequence::SelectEndOfLine,
        QKeySequence::SelectStartOfBlock, QKeySequence::SelectEndOfBlock,
        QKeySequence::SelectStartOfDocument, QKeySequence::SelectEndOfDocument,
    };
    return std::any_of(std::begin(kMovesAndCopies), std::end(kMovesAndCopies),
                       [event](QKeySequence::StandardKey key) { return event->matches(key); });
}

// Input after which the text of the list may have changed: what a selection
// handed out still owes must be read before it is handled.
bool mayChangeText(const QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
        return !leavesTextAlone(static_cast<const QKeyEvent *>(event));
    case QEvent::InputMethod: // a pre-edit replaces the selection at once
    case QEvent::Drop:
    case QEvent::ContextMenu: // its actions cut, delete, paste and undo
        return true;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick: // the middle button pastes the X11 selection
        return static_cast<const QMouseEvent *>(event)->button() == Qt::MiddleButton;
    default:
        return false;
    }
}

class ReadAtOnce {
public:
    explicit ReadAtOnce(int &depth) : depth_(depth) { ++depth_; }
    ~ReadAtOnce() { --depth_; }
    ReadAtOnce(const ReadAtOnce &) = delete;
    ReadAtOnce &operator=(const ReadAtOnce &) = delete;

private:
    int &depth_;
};

} // namespace

// The plain text of a range of a list document, as the clipboard or the
// primary selection hands it on. It is read from the document when first
// asked for, or on a thread of its own; the box has it read whole before the
// document changes (NumberMemo::settleSelections) and adds nothing to a list
// while it is being read there (NumberMemo::isReading).
class ListText final : public QMimeData {
public:
    // `failed` learns of a read that failed (short of memory): the text
    // handed on is then empty, and the list stays as it is.
    ListText(QTextDocument *document, int from, int to, std::function<void(std::exception_ptr)> failed)
        : document_(document), from_(from), to_(to), failed_(std::move(failed))
    {
        // A list being made grows only at its end, which leaves the range as
        // it is. Any other change before the text is read would lose it;
        // then nothing is handed on rather than the wrong text.
        watch_ = connect(document, &QTextDocument::contentsChange, this, [this](int position, int, int) {
            if (position < to_)
                lose();
        });
    }
    ~ListText() override
    {
        if (reader_) {
            reader_->wait();
            delete reader_;
        }
    }

    const QTextDocument *document() const { return document_; }
    bool complete() const { return done_; }
    bool reading() const { return reader_ != nullptr; }

    // Reads the text on a thread of its own; `whenRead` follows on this one.
    void startReading(std::function<void()> whenRead)
    {
        if (done_ || reader_)
            return;
        whenRead_ = std::move(whenRead);
        const QTextDocument *document = document_;
        reader_ = QThread::create([this, document] {
            try {
                callReadHook();
                text_ = rangeOfRawText(*document, from_, to_);
            } catch (...) {
                text_ = QString();
                failure_ = std::current_exception();
            }
        });
        reader_->setObjectName(QStringLiteral("copy reader"));
        connect(reader_, &QThread::finished, this, [this] {
            finish();
            if (whenRead_)
                whenRead_();
        });
        reader_->start();
    }

    // Has the text whole: waits for the reader, or reads it here.
    void finish()
    {
        if (reader_) {
            reader_->wait();
            delete reader_;
            reader_ = nullptr;
        } else if (!done_) {
            try {
                callReadHook();
                text_ = document_ ? plainTextOf(*document_, from_, to_) : QString();
            } catch (...) {
                text_ = QString();
                failure_ = std::current_exception();
            }
        }
        letGo();
        if (failure_ && failed_)
            failed_(std::exchange(failure_, nullptr));
    }

    QStringList formats() const override { return {kPlainText}; }
    bool hasFormat(const QString &mimeType) const override { return mimeType == kPlainText; }

protected:
    QVariant retrieveData(const QString &mimeType, QMetaType) const override
    {
        if (mimeType != kPlainText)
            return {};
        const_cast<ListText *>(this)->finish();
        return text_;
    }

private:
    void lose()
    {
        if (reader_)
            return; // nothing changes a list while it is read (see above)
        text_ = QString();
        letGo();
    }
    // Once the text is read, the document may go, on any thread.
    void letGo()
    {
        done_ = true;
        disconnect(watch_);
        document_.clear();
    }

    QPointer<QTextDocument> document_;
    QMetaObject::Connection watch_;
    const int from_;
    const int to_;
    QThread *reader_ = nullptr;
    std::function<void()> whenRead_;
    std::function<void(std::exception_ptr)> failed_;
    std::exception_ptr failure_;
    QString text_;
    bool done_ = false;
};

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

    connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, &NumberMemo::clipboardChanged);
}

NumberMemo::~NumberMemo()
{
    // The clipboard outlives the window: what it was given is read now.
    settleSelections();
}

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
    if (document == appendingTo_ || wrapModeOf(document) == QTextOption::WrapAnywhere)
        return;
    // Most lines are far shorter than a long run: only long ones are read.
    const QTextBlock last = document->findBlock(std::max(from, to - 1));
    for (QTextBlock block = document->findBlock(from); block.isValid(); block = block.next()) {
        int run = 0;
        if (block.length() > kLongestWordWrapped && hasLongRun(block.text(), kLongestWordWrapped, run)) {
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

void NumberMemo::beginAppending(QTextDocument *document)
{
    appendingTo_ = document;
    appendedRun_ = 0;
    const QString lastLine = document->lastBlock().text();
    int run = 0;
    if (hasLongRun(lastLine, kLongestWordWrapped, run) && wrapModeOf(document) != QTextOption::WrapAnywhere)
        wrapAnywhere(document);
    appendedRun_ = run;
}

void NumberMemo::appending(QStringView text)
{
    if (hasLongRun(text, kLongestWordWrapped, appendedRun_) && appendingTo_
        && wrapModeOf(appendingTo_) != QTextOption::WrapAnywhere)
        wrapAnywhere(appendingTo_);
}

void NumberMemo::endAppending()
{
    appendingTo_ = nullptr;
}

void NumberMemo::resizeEvent(QResizeEvent *event)
{
    if (document()->property(kLaidOutWidth) != QVariant(viewport()->width()))
        layOutAtViewportWidth(document());
    QPlainTextEdit::resizeEvent(event);
}

void NumberMemo::insertFromMimeData(const QMimeData *source)
{
    // Qt 6.4 reads the first of the data's formats without asking whether it
    // has one: a paste from an emptied clipboard (so Windows gives it) or of
    // data without a format would crash. There is nothing to insert anyway.
    if (!source || source->formats().isEmpty())
        return;
    QPlainTextEdit::insertFromMimeData(source);
}

QMimeData *NumberMemo::createMimeDataFromSelection() const
{
    const QTextCursor cursor = textCursor();
    const int from = cursor.selectionStart();
    const int to = cursor.selectionEnd();
    // Read at once what may be removed right after: the context menu's
    // actions (cut, delete), keys that cut, and a drag, which starts with a
    // button held and may move the text out.
    if (to - from <= kReadAtOnceChars || readAtOnce_ > 0 || findChild<QMenu *>()
        || QGuiApplication::mouseButtons() != Qt::NoButton) {
        auto *data = new QMimeData;
        data->setText(plainTextOf(*document(), from, to));
        return data;
    }
    auto *text = new ListText(document(), from, to, [box = QPointer<NumberMemo>(const_cast<NumberMemo *>(this))](
                                                         std::exception_ptr failure) {
        if (box)
            box->readFailed(failure);
    });
    std::erase_if(handedOut_, [](const QPointer<ListText> &p) { return p.isNull(); });
    handedOut_.emplace_back(text);
    return text;
}

bool NumberMemo::copyPending() const
{
    return copying_ && !copying_->complete();
}

bool NumberMemo::isReading(const QTextDocument *document) const
{
    return std::any_of(handedOut_.begin(), handedOut_.end(), [document](const QPointer<ListText> &text) {
        return text && text->reading() && text->document() == document;
    });
}

void NumberMemo::settleSelections()
{
    for (const QPointer<ListText> &text : handedOut_)
        if (text)
            text->finish();
}

void NumberMemo::settleSelections(const QTextDocument *document)
{
    for (const QPointer<ListText> &text : handedOut_)
        if (text && text->document() == document)
            text->finish();
}

void NumberMemo::clipboardChanged()
{
    // Text copied from here is read on a thread of its own from now on, so
    // that it is whole soon without holding the window.
    const QMimeData *data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    for (const QPointer<ListText> &text : handedOut_) {
        if (text && text.data() == data && !text->complete()) {
            copying_ = text;
            // The clipboard may outlive this box.
            text->startReading([box = QPointer<NumberMemo>(this)] {
                if (box)
                    Q_EMIT box->copyFinished();
            });
            return;
        }
    }
}

void NumberMemo::readFailed(std::exception_ptr failure)
{
    // Reported once the event in hand is done: the read may have been asked
    // for from inside the clipboard or an input event.
    QTimer::singleShot(0, this, [failure] { guarded([&] { std::rethrow_exception(failure); }); });
}

void NumberMemo::setReadHook(std::function<void()> hook)
{
    const std::lock_guard lock(readHookMutex);
    readHook = std::move(hook);
}

template <class Deliver>
bool NumberMemo::gated(QEvent *event, Deliver deliver)
{
    // A press on the selection may start a drag that moves it out: the text
    // is removed once another program has taken it.
    const auto startsDrag = [this](const QEvent *e) {
        if (e->type() != QEvent::MouseButtonPress)
            return false;
        const auto *mouse = static_cast<const QMouseEvent *>(e);
        const QTextCursor selection = textCursor();
        if (mouse->button() != Qt::LeftButton || !selection.hasSelection())
            return false;
        const int at = cursorForPosition(mouse->position().toPoint()).position();
        return at >= selection.selectionStart() && at <= selection.selectionEnd();
    };
    if (!mayChangeText(event) && !startsDrag(event))
        return deliver();
    // Only the list shown can change; a list kept for Ctrl+Z is settled
    // before it goes (NumberList::dispose).
    settleSelections(document());
    // A selection handed out while the event is handled (a cut) may be
    // removed right after.
    ReadAtOnce change(readAtOnce_);
    return deliver();
}

bool NumberMemo::event(QEvent *event)
{
    return gated(event, [&] { return QPlainTextEdit::event(event); });
}

bool NumberMemo::viewportEvent(QEvent *event)
{
    return gated(event, [&] { return QPlainTextEdit::viewportEvent(event); });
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
    Q_EMIT menuAboutToShow(menu);
    menu->popup(event->globalPos());
}
