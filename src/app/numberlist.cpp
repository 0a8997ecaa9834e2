#include "numberlist.h"

#include "numbermemo.h"

#include <QAction>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QTextDocument>

#include <algorithm>

namespace {

// A chunk never holds more than this many characters, however long the
// numbers a run makes.
constexpr quint64 kMaxChunkChars = 1 << 20;

quint64 chunkLimit(const core::NumberRun &run)
{
    return std::max<quint64>(1, kMaxChunkChars / (run.currentLength() + 1));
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

} // namespace

NumberList::NumberList(NumberMemo *memo)
    : QObject(memo), memo_(memo)
{
    timer_.setInterval(0);
    connect(&timer_, &QTimer::timeout, this, &NumberList::nextSlice);
    // Lists are the memo's documents, so a replaced list can be kept.
    memo_->showDocument(memo_->newDocument());
    memo_->installEventFilter(this);
    connect(memo_, &NumberMemo::menuAboutToShow, this, &NumberList::fixMenu);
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
    // nothing here points to it, the disposer's thread may free it. What the
    // clipboard still owes of it is read first.
    memo_->settleSelections(list);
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
    memo_->showDocument(memo_->newDocument());
    // Only one earlier list is kept; the one before it goes.
    QTextDocument *oldest = other_ != replaced ? other_.data() : nullptr;
    other_ = replaced;
    if (oldest)
        dispose(oldest);
    showingPrevious_ = false;
}

void NumberList::fill(core::NumberRun run)
{
    cancel();
    run_ = std::make_unique<core::NumberRun>(std::move(run));
    QTextDocument *doc = memo_->document();
    // Nothing is added to a list while a copy reads it on another thread.
    if (memo_->isReading(doc))
        memo_->settleSelections(doc);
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
    if (run_)
        timer_.start();
}

void NumberList::nextSlice()
{
    // Nothing is added to a list while a copy reads it on another thread.
    if (memo_->isReading(memo_->document()))
        return;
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
    BatchSink sink(batch_);
    do {
        QElapsedTimer chunkClock;
        chunkClock.start();
        batch_.clear();
        run_->produce(sink, chunk_);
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
}

void NumberList::swapDocuments()
{
    QTextDocument *shown = memo_->document();
    memo_->showDocument(other_);
    other_ = shown;
    showingPrevious_ = !showingPrevious_;
}

bool NumberList::canRestorePrevious() const
{
    // A read-only list (an export is reading it) does not change either.
    return !running() && !memo_->isReadOnly() && !showingPrevious_ && other_ && !memo_->document()->isUndoAvailable();
}

bool NumberList::canRestoreReplaced() const
{
    return !running() && !memo_->isReadOnly() && showingPrevious_ && other_ && !memo_->document()->isRedoAvailable();
}

bool NumberList::restorePrevious()
{
    if (!canRestorePrevious())
        return false;
    swapDocuments();
    return true;
}

bool NumberList::restoreReplaced()
{
    if (!canRestoreReplaced())
        return false;
    swapDocuments();
    return true;
}

bool NumberList::canUndo() const
{
    if (running())
        return other_ != nullptr && !showingPrevious_;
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
    if (!restorePrevious())
        memo_->undo();
}

void NumberList::redo()
{
    if (!canRedo())
        return;
    if (!restoreReplaced())
        memo_->redo();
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
        // The memo's own history is its text control's; the rest is here.
        const bool ours = undoKey ? running() || canRestorePrevious() : redoKey && canRestoreReplaced();
        if (ours) {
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
