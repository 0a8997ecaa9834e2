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
#include <QTextDocument>

#include <algorithm>

namespace {

// An insertion of this many lines or characters or more is filled like a run.
constexpr qsizetype kManyLines = 1000;
constexpr qsizetype kManyChars = 1 << 16;

// `text` with every line end the box's own insertion makes a new line of
// (CR LF, CR, LF, U+2029, frame marks) as one LF, so that a run counts and
// cuts lines as the document does.
QString withLineFeeds(const QString &text)
{
    const auto other = [](char16_t c) { return c == u'\r' || c == 0x2029 || c == 0xfdd0 || c == 0xfdd1; };
    const char16_t *in = reinterpret_cast<const char16_t *>(text.utf16());
    const char16_t *const end = in + text.size();
    if (std::none_of(in, end, other))
        return text; // shared, not copied: most texts have LF alone
    QString out(text.size(), Qt::Uninitialized);
    char16_t *o = reinterpret_cast<char16_t *>(out.data());
    char16_t *const start = o;
    for (; in != end; ++in) {
        if (!other(*in)) {
            *o++ = *in;
        } else {
            if (*in == u'\r' && in + 1 != end && in[1] == u'\n')
                ++in;
            *o++ = u'\n';
        }
    }
    out.truncate(o - start);
    return out;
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

// A text, cut after line breaks so that a CR LF stays whole.
class TextSource final : public ListSource {
public:
    explicit TextSource(QString text) : text_(std::move(text))
    {
        total_ = quint64(text_.count(u'\n'));
        if (!text_.isEmpty() && !text_.endsWith(u'\n'))
            ++total_;
    }
    void produce(QString &out, quint64 lines) override
    {
        qsizetype end = at_;
        for (quint64 n = 0; n < lines && end < text_.size(); ++n) {
            const qsizetype lineEnd = text_.indexOf(u'\n', end);
            end = lineEnd < 0 ? text_.size() : lineEnd + 1;
            ++made_;
        }
        out.append(QStringView(text_).sliced(at_, end - at_));
        at_ = end;
        if (finished())
            text_ = QString(); // its memory goes as soon as it is in the list
    }
    quint64 made() const override { return made_; }
    quint64 total() const override { return total_; }
    bool finished() const override { return made_ >= total_; }
    quint64 lineLength() const override { return total_ ? quint64(text_.size()) / total_ : 0; }

private:
    QString text_;
    qsizetype at_ = 0;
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

void NumberList::replaceWith(const QString &text)
{
    clearKeepingPrevious();
    generating_ = false;
    if (!text.isEmpty())
        fillFrom(std::make_unique<TextSource>(text));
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

void NumberList::insertAsRun(int from, int to, const QString &inserted, bool whole)
{
    QString text = withLineFeeds(inserted);
    qsizetype caret = text.size();
    if (!whole && !memo_->document()->isEmpty()) {
        // Into the list at the caret or over a part of it: the list with the
        // text in place, filled as a new list (the old one kept for Ctrl+Z).
        QString list = memo_->document()->toRawText();
        list.truncate(memo_->document()->characterCount() - 1);
        list = withLineFeeds(list);
        caret = from + text.size();
        QString joined;
        joined.reserve(list.size() + text.size());
        joined.append(QStringView(list).left(from));
        joined.append(text);
        joined.append(QStringView(list).mid(to));
        text = std::move(joined);
    }
    // The same check of memory as before a generate.
    const std::uint64_t lines = std::uint64_t(text.count(u'\n')) + 1;
    const std::uint64_t needed = std::uint64_t(text.size()) * 2 + lines * memorybudget::kBytesPerLine;
    const std::uint64_t available = memorybudget::availableBytes();
    if (!memorybudget::fits(needed, available)) {
        ShowMessage(QStringLiteral("文本太长：放入列表约需 %1 MB 内存，超过了可用的 %2 MB"
                                   "（本机目前可用内存约 %3 MB 的一半）。列表未作改动。")
                        .arg(megabytes(needed), megabytes(memorybudget::limit(available)), megabytes(available)));
        return;
    }
    caretAfterRun_ = caret;
    replaceWith(text);
}

void NumberList::fillFrom(std::unique_ptr<ListSource> source)
{
    cancel();
    run_ = std::move(source);
    QTextDocument *doc = memo_->document();
    doc->setUndoRedoEnabled(false); // a run is not a hand edit
    memo_->setReadOnly(true);
    memo_->beginAppending(doc);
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
        if (!batch_.isEmpty()) {
            memo_->appending(batch_);
            end_.insertText(batch_);
        }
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
    memo_->endAppending();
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
