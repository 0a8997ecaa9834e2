#include "listhistory.h"

#include "numberlistbox.h"
#include "platform/boxes.h"
#include "platform/memorybudget.h"

#include <QAction>
#include <QCoreApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLocale>
#include <QMenu>
#include <QTextBlock>
#include <QTextDocument>

#include <algorithm>
#include <stdexcept>

namespace {

// An insertion of this many lines or characters or more is filled like a run.
constexpr qsizetype kManyLines = 1000;
constexpr qsizetype kManyChars = 1 << 16;

// Characters the box's own insertion makes a new line of: LF, CR (CR LF
// as one), U+2029 and the frame marks.
constexpr bool endsLine(char16_t c)
{
    return c == u'\n' || c == u'\r' || c == 0x2029 || c == 0xfdd0 || c == 0xfdd1;
}

// The lines of `text` as the box's insertion counts them, in one pass.
struct TextLines {
    qsizetype ends = 0; // line ends
    qsizetype crlf = 0; // of which CR LF pairs
    bool endsInLineEnd = false;
};

TextLines linesOf(QStringView text)
{
    // A CR LF is two line-end characters and one pair, so one pass counts
    // both (10 ms for 13 million characters).
    const char16_t *in = text.utf16();
    const char16_t *const end = in + text.size();
    qsizetype ends = 0;
    qsizetype crlf = 0;
    for (; in != end; ++in) {
        ends += endsLine(*in) ? 1 : 0;
        crlf += *in == u'\r' && in + 1 != end && in[1] == u'\n' ? 1 : 0;
    }
    TextLines lines;
    lines.ends = ends - crlf;
    lines.crlf = crlf;
    lines.endsInLineEnd = !text.isEmpty() && endsLine(text.back().unicode());
    return lines;
}

QString megabytes(std::uint64_t bytes)
{
    return QLocale().toString(qulonglong(bytes / (1024 * 1024)));
}

// A chunk never holds more than this many characters, however long the
// numbers a run makes.
constexpr quint64 kMaxChunkChars = 1 << 20;

quint64 chunkLimit(const ListSource &run)
{
    return std::max<quint64>(1, kMaxChunkChars / (run.lineLength() + 1));
}

// Collects lines as the list's text: each line followed by a line break.
class BatchSink final : public core::LineSink {
public:
    explicit BatchSink(QString &out) : out_(out) {}
    void line(std::u16string_view text) override
    {
        out_.append(QStringView(text.data(), static_cast<qsizetype>(text.size())));
        out_.append(u'\n');
    }

private:
    QString &out_;
};

// The numbers of a rule.
class RuleSource final : public ListSource {
public:
    explicit RuleSource(core::NumberRun run) : run_(std::move(run)) {}
    void produce(QString &out, quint64 lines) override
    {
        BatchSink sink(out);
        run_.produce(sink, lines);
    }
    quint64 made() const override { return run_.made(); }
    quint64 total() const override { return run_.total(); }
    bool finished() const override { return run_.finished(); }
    quint64 lineLength() const override { return run_.currentLength(); }

private:
    core::NumberRun run_;
};

// A text, cut after line ends so that a CR LF stays whole, each line end
// becoming the LF the box's insertion makes of it: only the part in hand is
// read, so a long text costs nothing before its run starts but counting its
// lines.
class TextPart {
public:
    TextPart() = default;
    explicit TextPart(QString text)
        : text_(std::move(text)), lines_(linesOf(text_)), length_(text_.size() - lines_.crlf)
    {
    }

    qsizetype lineEnds() const { return lines_.ends; }
    bool endsInLineEnd() const { return lines_.endsInLineEnd; }
    // Characters it gives, line ends as LF.
    qsizetype length() const { return length_; }
    bool finished() const { return at_ == text_.size(); }

    // Appends the text up to its `lines`th line end to `out`; returns the
    // line ends appended.
    quint64 produce(QString &out, quint64 lines)
    {
        const char16_t *const begin = reinterpret_cast<const char16_t *>(text_.utf16());
        const char16_t *const end = begin + text_.size();
        const char16_t *in = begin + at_;
        quint64 made = 0;
        bool lineFeedsOnly = true;
        while (in != end && made < lines) {
            const char16_t c = *in++;
            if (!endsLine(c))
                continue;
            ++made;
            if (c == u'\n')
                continue;
            lineFeedsOnly = false;
            if (c == u'\r' && in != end && *in == u'\n')
                ++in;
        }
        const qsizetype start = out.size();
        out.append(QStringView(begin + at_, in));
        if (!lineFeedsOnly) {
            char16_t *const first = reinterpret_cast<char16_t *>(out.data()) + start;
            char16_t *const last = first + (in - (begin + at_));
            char16_t *o = first;
            for (const char16_t *i = first; i != last; ++i) {
                if (!endsLine(*i)) {
                    *o++ = *i;
                    continue;
                }
                if (*i == u'\r' && i + 1 != last && i[1] == u'\n')
                    ++i;
                *o++ = u'\n';
            }
            out.truncate(start + (o - first));
        }
        at_ = in - begin;
        if (finished()) {
            text_ = QString(); // its memory goes as soon as it is in the list
            at_ = 0;
        }
        return made;
    }

private:
    QString text_;
    TextLines lines_;
    qsizetype length_ = 0;
    qsizetype at_ = 0;
};

// Characters [from, to) of a list, read a block at a time as they are asked
// for, each block's end as LF.
class ListPart {
public:
    ListPart() = default;
    ListPart(const QTextDocument *list, int from, int to)
        : list_(list), block_(list->findBlock(from)), blockStart_(block_.position()), at_(from), to_(to),
          length_(to - from)
    {
        lineEnds_ = from < to ? list->findBlock(to).blockNumber() - block_.blockNumber() : 0;
    }

    qsizetype lineEnds() const { return lineEnds_; }
    qsizetype length() const { return length_; }
    bool finished() const { return at_ >= to_; }

    // Appends the part up to its `lines`th line end to `out`; returns the
    // line ends appended.
    quint64 produce(QString &out, quint64 lines)
    {
        if (!list_)
            throw std::runtime_error("the list being read is gone");
        quint64 made = 0;
        while (made < lines && at_ < to_) {
            // (A block's position is a look-up in the document: it is counted here.)
            const int lineEnd = blockStart_ + block_.length() - 1;
            const QString text = block_.text();
            out.append(QStringView(text).sliced(at_ - blockStart_, std::min(lineEnd, to_) - at_));
            if (to_ > lineEnd) {
                out.append(u'\n');
                at_ = lineEnd + 1;
                block_ = block_.next();
                blockStart_ = at_;
                ++made;
            } else {
                at_ = to_;
            }
        }
        return made;
    }

private:
    QPointer<const QTextDocument> list_;
    QTextBlock block_;
    int blockStart_ = 0;
    int at_ = 0;
    int to_ = 0;
    qsizetype length_ = 0;
    qsizetype lineEnds_ = 0;
};

// A text put in place of [from, to) of a list, or a text alone: the list's
// characters before and after it are read from the list as the run goes,
// never all at once, and the list itself is left as it is (it is kept for
// Ctrl+Z and must not change until the run ends).
class InsertionSource final : public ListSource {
public:
    explicit InsertionSource(QString text) : text_(std::move(text))
    {
        total_ = quint64(text_.lineEnds()) + (text_.length() > 0 && !text_.endsInLineEnd() ? 1 : 0);
    }
    InsertionSource(const QTextDocument *list, int from, int to, QString text)
        : head_(list, 0, from), text_(std::move(text)), tail_(list, to, list->characterCount() - 1)
    {
        // The last line counts once it has a character, line end or not.
        const QChar lineEnd = QChar::ParagraphSeparator;
        const bool endsInLineEnd = tail_.length() > 0 ? list->characterAt(list->characterCount() - 2) == lineEnd
                                   : text_.length() > 0 ? text_.endsInLineEnd()
                                   : from > 0 && list->characterAt(from - 1) == lineEnd;
        total_ = quint64(head_.lineEnds() + text_.lineEnds() + tail_.lineEnds());
        if (length() > 0 && !endsInLineEnd)
            ++total_;
    }
    void produce(QString &out, quint64 lines) override
    {
        quint64 made = 0;
        if (!head_.finished())
            made += head_.produce(out, lines);
        if (head_.finished() && !text_.finished() && made < lines)
            made += text_.produce(out, lines - made);
        if (head_.finished() && text_.finished() && !tail_.finished() && made < lines)
            made += tail_.produce(out, lines - made);
        made_ += made;
        if (finished())
            made_ = total_; // the last line, with or without a line end
    }
    quint64 made() const override { return made_; }
    quint64 total() const override { return total_; }
    bool finished() const override { return head_.finished() && text_.finished() && tail_.finished(); }
    quint64 lineLength() const override { return total_ ? quint64(length()) / total_ : 0; }
    // Characters of the list it makes, before any is made.
    qsizetype length() const { return head_.length() + text_.length() + tail_.length(); }
    // Where the inserted text ends in that list.
    qsizetype textEnd() const { return head_.length() + text_.length(); }

private:
    ListPart head_;
    TextPart text_;
    ListPart tail_;
    quint64 made_ = 0;
    quint64 total_ = 0;
};

} // namespace

NumberList::NumberList(NumberMemo *memo)
    : QObject(memo), memo_(memo)
{
    timer_.setInterval(0);
    connect(&timer_, &QTimer::timeout, this, &NumberList::nextSlice);
    // Lists are the memo's documents, so a replaced list can be kept.
    show(newList());
    memo_->installEventFilter(this);
    connect(memo_, &NumberMemo::menuAboutToShow, this, &NumberList::fixMenu);
    memo_->setEditor([this](int from, int to, const QString &text, const std::function<void()> &apply) {
        change(from, to, text, apply);
    });
}

NumberList::~NumberList()
{
    // Lists handed to the disposer are freed before it ends.
    disposer_.quit();
    disposer_.wait();
}

void NumberList::dispose(QTextDocument *list)
{
    // A document is used by one thread at a time; once no view shows it and
    // nothing here points to it, the disposer's thread may free it.
    if (!disposer_.isRunning()) {
        disposer_.setObjectName(QStringLiteral("list disposer"));
        disposer_.start(QThread::LowPriority);
    }
    list->setParent(nullptr);
    list->moveToThread(&disposer_);
    list->deleteLater();
}

void NumberList::clearKeepingPrevious()
{
    cancel();
    QTextDocument *replaced = memo_->document();
    show(newList());
    // Every earlier list is kept, as an edit's history keeps every step; a
    // new list is a new edit, after which nothing is left to redo.
    earlier_.emplace_back(replaced);
    dropLater();
}

QTextDocument *NumberList::newList()
{
    QTextDocument *list = memo_->newDocument();
    // Any change of the list shown but a step of its history (an edit, a
    // run adding to it) drops the lists redo would bring back.
    connect(list, &QTextDocument::contentsChange, this, [this, list] {
        if (!stepping_ && list == memo_->document())
            dropLater();
    });
    return list;
}

void NumberList::show(QTextDocument *list)
{
    memo_->showDocument(list);
}

void NumberList::dropLater()
{
    for (const QPointer<QTextDocument> &list : later_)
        if (list)
            dispose(list);
    later_.clear();
}

void NumberList::fill(core::NumberRun run)
{
    cancel();
    generating_ = true;
    fillFrom(std::make_unique<RuleSource>(std::move(run)));
}

void NumberList::change(int from, int to, const QString &text, const std::function<void()> &apply)
{
    if (running() || memo_->isReadOnly())
        return; // nothing goes into a list being filled
    const int length = memo_->document()->characterCount() - 1;
    from = std::clamp(from, 0, length);
    to = std::clamp(to, from, length);
    const bool whole = length > 0 && from == 0 && to == length;
    const bool many = text.size() >= kManyChars || text.count(u'\n') + text.count(u'\r') >= kManyLines;
    if (many) {
        insertAsRun(from, to, text, whole);
    } else if (whole) {
        // What the edit would do over the whole list, done to a new empty
        // list in its place: the old list stays whole, and one Ctrl+Z brings
        // it back, as after a generate.
        clearKeepingPrevious();
        apply();
        memo_->document()->clearUndoRedoStacks();
    } else {
        apply(); // a few characters: the box's own edit, in its undo history
    }
}

void NumberList::insertAsRun(int from, int to, const QString &text, bool whole)
{
    // Into the list at the caret or over a part of it: a new list made of the
    // list's characters before it, the text and the list's characters after
    // it, read as the run goes; the old list is kept whole for Ctrl+Z.
    QTextDocument *list = memo_->document();
    auto source = whole || list->isEmpty() ? std::make_unique<InsertionSource>(text)
                                           : std::make_unique<InsertionSource>(list, from, to, text);
    // The same check of memory as before a generate.
    const std::uint64_t needed
        = std::uint64_t(source->length()) * 2 + (source->total() + 1) * memorybudget::kBytesPerLine;
    const std::uint64_t available = memorybudget::availableBytes();
    if (!memorybudget::fits(needed, available)) {
        ShowMessage(QStringLiteral("文本太长：放入列表约需 %1 MB 内存，超过了可用的 %2 MB"
                                   "（本机目前可用内存约 %3 MB 的一半）。列表未作改动。")
                        .arg(megabytes(needed), megabytes(memorybudget::limit(available)), megabytes(available)));
        return;
    }
    caretAfterRun_ = source->textEnd();
    clearKeepingPrevious();
    generating_ = false;
    fillFrom(std::move(source));
}

void NumberList::fillFrom(std::unique_ptr<ListSource> source)
{
    cancel();
    run_ = std::move(source);
    QTextDocument *doc = memo_->document();
    doc->setUndoRedoEnabled(false); // a run is not a hand edit
    memo_->setReadOnly(true);
    end_ = QTextCursor(doc);
    end_.movePosition(QTextCursor::End);
    chunk_ = std::min<quint64>(1024, chunkLimit(*run_));
    try {
        slice();
    } catch (...) {
        run_.reset();
        stopRun();
        throw;
    }
    if (run_) {
        timer_.start();
        Q_EMIT started();
    }
}

void NumberList::nextSlice()
{
    // A failure here must not escape into the event loop: the timer would
    // go on firing while the error box is up, and each slice fail again.
    try {
        slice();
    } catch (...) {
        const quint64 made = run_ ? run_->made() : 0;
        run_.reset();
        stopRun();
        Q_EMIT failed(std::current_exception(), made);
    }
}

void NumberList::slice()
{
    if (sliceHook_)
        sliceHook_();
    QElapsedTimer clock;
    clock.start();
    do {
        QElapsedTimer chunkClock;
        chunkClock.start();
        batch_.clear();
        run_->produce(batch_, chunk_);
        if (!batch_.isEmpty())
            end_.insertText(batch_);
        // Aim for chunks of about a quarter of the budget.
        const qint64 spent = std::max<qint64>(chunkClock.nsecsElapsed(), 1);
        const double perNumber = double(spent) / double(chunk_);
        chunk_ = std::clamp<quint64>(quint64(kSliceBudgetMs * 250000.0 / perNumber), 1, 1 << 16);
        chunk_ = std::min(chunk_, chunkLimit(*run_));
    } while (!run_->finished() && clock.elapsed() < kSliceBudgetMs);

    if (batch_.capacity() > (1 << 20))
        batch_ = QString(); // a run of very long numbers leaves no big buffer behind
    Q_EMIT progress(run_->made(), run_->total());
    if (run_->finished()) {
        const quint64 made = run_->made();
        run_.reset();
        stopRun();
        Q_EMIT finished(false, made);
    }
}

void NumberList::cancel()
{
    if (!run_)
        return;
    const quint64 made = run_->made();
    run_.reset();
    stopRun();
    Q_EMIT finished(true, made);
}

void NumberList::stopRun()
{
    timer_.stop();
    memo_->document()->setUndoRedoEnabled(true);
    memo_->setReadOnly(false);
    end_ = QTextCursor();
    if (caretAfterRun_ >= 0) {
        // The caret ends after the inserted text, as after the box's own paste.
        QTextCursor caret(memo_->document());
        caret.setPosition(int(std::min<qsizetype>(caretAfterRun_, memo_->document()->characterCount() - 1)));
        memo_->setTextCursor(caret);
        caretAfterRun_ = -1;
    }
}

bool NumberList::canRestorePrevious() const
{
    // A read-only list (a run fills it) does not change either.
    return !running() && !memo_->isReadOnly() && !earlier_.empty() && !memo_->document()->isUndoAvailable();
}

bool NumberList::canRestoreReplaced() const
{
    return !running() && !memo_->isReadOnly() && !later_.empty() && !memo_->document()->isRedoAvailable();
}

bool NumberList::restorePrevious()
{
    if (!canRestorePrevious())
        return false;
    later_.emplace_back(memo_->document());
    show(earlier_.back());
    earlier_.pop_back();
    return true;
}

bool NumberList::restoreReplaced()
{
    if (!canRestoreReplaced())
        return false;
    earlier_.emplace_back(memo_->document());
    show(later_.back());
    later_.pop_back();
    return true;
}

bool NumberList::canUndo() const
{
    if (running())
        return !earlier_.empty();
    return !memo_->isReadOnly() && (memo_->document()->isUndoAvailable() || canRestorePrevious());
}

bool NumberList::canRedo() const
{
    return !running() && !memo_->isReadOnly() && (memo_->document()->isRedoAvailable() || canRestoreReplaced());
}

void NumberList::undo()
{
    if (!canUndo())
        return;
    cancel();
    if (restorePrevious())
        return;
    stepping_ = true;
    memo_->undo();
    stepping_ = false;
}

void NumberList::redo()
{
    if (!canRedo())
        return;
    if (restoreReplaced())
        return;
    stepping_ = true;
    memo_->redo();
    stepping_ = false;
}

void NumberList::fixMenu(QMenu *menu)
{
    // The box's own menu knows only the document's history, and a read-only
    // box (a run) offers no undo at all: the menu does what the keys do.
    const auto place = [&](const char *name, bool enabled, void (NumberList::*act)()) {
        auto *action = menu->findChild<QAction *>(QLatin1String(name));
        if (!action && enabled) {
            // Only Ctrl+Z can apply to a read-only box (stopping a run).
            action = new QAction(QCoreApplication::translate("QWidgetTextControl", "&Undo") + u'\t'
                                     + QKeySequence(QKeySequence::Undo).toString(QKeySequence::NativeText),
                                 menu);
            action->setObjectName(QLatin1String(name));
            QAction *first = menu->actions().value(0);
            menu->insertAction(first, action);
            menu->insertSeparator(first);
        }
        if (!action)
            return;
        action->disconnect();
        action->setEnabled(enabled);
        connect(action, &QAction::triggered, this, act);
    };
    place("edit-undo", canUndo(), &NumberList::undo);
    place("edit-redo", canRedo(), &NumberList::redo);
}

bool NumberList::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == memo_ && (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress)) {
        auto *key = static_cast<QKeyEvent *>(event);
        const bool undoKey = key->matches(QKeySequence::Undo);
        const bool redoKey = key->matches(QKeySequence::Redo);
        // Every step back and forth goes through here, the list's own edits
        // included, so that a step is told from an edit.
        if (undoKey || redoKey) {
            if (event->type() == QEvent::KeyPress) {
                if (undoKey)
                    undo();
                else
                    redo();
            }
            event->accept();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}
