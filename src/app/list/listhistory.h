#pragma once

#include "rules.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTextCursor>
#include <QThread>
#include <QTimer>

#include <exception>
#include <functional>
#include <memory>
#include <vector>

class NumberMemo;
class QMenu;
class QTextDocument;

// Lines a run appends to the list, a piece at a time: the numbers of a rule,
// or a long text put into the list.
class ListSource {
public:
    virtual ~ListSource() = default;
    // Appends at most `lines` lines to `out`, each ending in a line break
    // (the last line of a text may have none).
    virtual void produce(QString &out, quint64 lines) = 0;
    virtual quint64 made() const = 0;
    virtual quint64 total() const = 0;
    virtual bool finished() const = 0;
    // Characters of the lines to come, about.
    virtual quint64 lineLength() const = 0;
};

// The number list behind Memo1 and its history. A generate replaces the list
// with a fresh document, so the list it replaced stays whole and Ctrl+Z
// brings it back; so does a hand edit that replaces the whole text (typing,
// deleting or pasting over all of it), instead of the document removing and
// inserting millions of lines. Every earlier list is kept, each with its own
// edits' history: Ctrl+Z goes back through all of them, redo forward until
// the next edit. A run fills the list in short slices between which the
// event loop runs, so the window stays alive and the run can be cancelled.
class NumberList : public QObject {
    Q_OBJECT
public:
    explicit NumberList(NumberMemo *memo);
    ~NumberList() override;

    // Empties the list; the list it held is kept for Ctrl+Z.
    void clearKeepingPrevious();

    // Appends the lines of `run`. The first slice runs before this returns,
    // so a failure of the run's first step reaches the caller, and then no
    // run has started: the list is as the failure left it and neither
    // finished() nor failed() follows. Otherwise the rest follows from the
    // event loop, and the memo takes no hand edits meanwhile.
    void fill(core::NumberRun run);

    // Whether the run in flight is a generate (rather than a paste).
    bool generating() const noexcept { return running() && generating_; }

    bool running() const noexcept { return run_ != nullptr; }
    // Stops the run in flight; the lines made so far stay.
    void cancel();

    // Ctrl+Z once the memo has nothing left to undo: shows the list the last
    // replacement replaced. Redo, once the list has nothing left to redo,
    // shows the list Ctrl+Z left. Both report whether they did.
    bool restorePrevious();
    bool restoreReplaced();

    // Ctrl+Z and redo as the keys and the context menu do them: the memo's own
    // undo history first, then the list a generate replaced. Ctrl+Z during a
    // run stops it and brings back the list it replaced.
    bool canUndo() const;
    bool canRedo() const;
    void undo();
    void redo();

    // The one way in of every change of the list's text (keys, an input
    // method, paste, drop, middle-click, an accessibility client): [from, to)
    // becomes `text`, and `apply` makes the change as the box would. Nothing
    // changes a list being filled. A long text becomes a new list filled like
    // a run, with the memory check of a generate; an edit of the whole list
    // is applied to a new empty list, the old one kept whole for Ctrl+Z.
    void change(int from, int to, const QString &text, const std::function<void()> &apply);

    // Time a slice may hold the event loop.
    static constexpr int kSliceBudgetMs = 12;

    // Called at the start of every slice; a test makes a slice fail with it.
    void setSliceHook(std::function<void()> hook) { sliceHook_ = std::move(hook); }

Q_SIGNALS:
    // A run goes on after its first slice, from the event loop.
    void started();
    void progress(quint64 made, quint64 total);
    // A run ended having made all its numbers, or cancelled.
    void finished(bool cancelled, quint64 made);
    // A slice after the first failed: the run stopped there, keeping the
    // numbers made before; `failure` is what the slice threw.
    void failed(std::exception_ptr failure, quint64 made);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void fillFrom(std::unique_ptr<ListSource> source);
    void insertAsRun(int from, int to, const QString &text, bool whole);
    void slice();
    void nextSlice();
    void stopRun();
    bool canRestorePrevious() const;
    bool canRestoreReplaced() const;
    void fixMenu(QMenu *menu);
    QTextDocument *newList();
    void show(QTextDocument *list);
    // Frees the lists redo would bring back.
    void dropLater();
    void dispose(QTextDocument *list);

    NumberMemo *memo_;
    // Lists Ctrl+Z brings back (the last replaced at the back), and lists
    // redo brings back (the last left by Ctrl+Z at the back).
    std::vector<QPointer<QTextDocument>> earlier_;
    std::vector<QPointer<QTextDocument>> later_;
    bool stepping_ = false; // the list's own undo or redo is changing it
    qsizetype caretAfterRun_ = -1; // where an insertion run leaves the caret
    std::unique_ptr<ListSource> run_;
    bool generating_ = false;
    QTextCursor end_;
    QString batch_;
    quint64 chunk_ = 1024; // numbers per insert, tuned as the run goes
    QTimer timer_;
    std::function<void()> sliceHook_;
    // Frees lists that are no longer kept: dropping a list of a million lines
    // takes a fifth of a second, too long to hold the window.
    QThread disposer_;
};
