#pragma once

#include <QPlainTextEdit>
#include <QPointer>

#include <exception>
#include <functional>
#include <vector>

class QMenu;
class QMimeData;
class ListText;

// The edit box of the number list (Memo1), made for lists of millions of lines:
// - Copy, cut, drag and the X11 primary selection hand on the plain text of
//   the selection, which is all the list holds, instead of a rich-text copy of
//   that part of the document (building one takes seconds per million lines).
//   A large selection is read from the document only when it is asked for,
//   or, after Ctrl+C, on a thread of its own. Every input that can change
//   the text passes one gate (mayChangeText, through event() and
//   viewportEvent()) which first reads what is still owed, so what was
//   copied is what is pasted.
// - It shows another document without laying all of that document out again,
//   and draws it at once.
// - While read-only (a run fills it, an export reads it) it looks it.
// - Lines wrap at a space; a list holding a run of more than
//   kLongestWordWrapped characters without one wraps anywhere instead.
class NumberMemo : public QPlainTextEdit {
    Q_OBJECT
    Q_PROPERTY(bool copyPending READ copyPending)
public:
    explicit NumberMemo(QWidget *parent = nullptr);
    ~NumberMemo() override;

    // A new, empty document this box can show with showDocument().
    QTextDocument *newDocument();
    // Shows `document`, made by newDocument(). Unlike setDocument(), this
    // costs no more for a long list than for a short one.
    void showDocument(QTextDocument *document);

    // Whether the text of the last copy is still being read from the list.
    bool copyPending() const;
    // Whether a copy's text is being read from `document` on another thread;
    // nothing may change the document meanwhile.
    bool isReading(const QTextDocument *document) const;
    // Reads the rest of every selection handed out and not yet read, from any
    // document or from `document` only: before it changes or goes away.
    void settleSelections();
    void settleSelections(const QTextDocument *document);

    // Selections up to this many characters are read at once.
    static constexpr int kReadAtOnceChars = 1 << 16;
    // Laying out a run without spaces costs time quadratic in its length
    // when lines wrap at spaces (seconds for 200 000 characters): a list with
    // a longer run wraps anywhere.
    static constexpr int kLongestWordWrapped = 4096;

    QMimeData *createMimeDataFromSelection() const override;

    // A caller that adds long texts itself at the end of `document` (a run)
    // passes each text to appending() before inserting it; the lines it
    // makes are then not looked through one by one for a run too long to
    // wrap at spaces, which would cost a sixth of the run's time.
    void beginAppending(QTextDocument *document);
    void appending(QStringView text);
    void endAppending();

    // Called on the reading thread before a selection's text is read; a test
    // makes the read slow or fail with it.
    static void setReadHook(std::function<void()> hook);

Q_SIGNALS:
    // The text of the last copy has been read whole.
    void copyFinished();
    // The context menu is about to show; its actions may still be changed.
    void menuAboutToShow(QMenu *menu);

protected:
    bool event(QEvent *event) override;
    bool viewportEvent(QEvent *event) override;
    void changeEvent(QEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void insertFromMimeData(const QMimeData *source) override;

private:
    // Delivers `event` through `deliver`, first settling what is owed when the
    // event may change the text.
    template <class Deliver>
    bool gated(QEvent *event, Deliver deliver);
    void layOutAtViewportWidth(QTextDocument *document);
    // Switches `document` to wrapping anywhere once text from `from` to `to`
    // brings a run too long to wrap at spaces.
    void watchLongRuns(QTextDocument *document);
    void checkLongRuns(QTextDocument *document, int from, int to);
    void wrapAnywhere(QTextDocument *document);
    void clipboardChanged();
    void readFailed(std::exception_ptr failure);

    // Never shown; lays documents out on this box's behalf (see showDocument).
    QPlainTextEdit *layoutOwner_ = nullptr;
    QTextDocument *ownerIdle_ = nullptr;
    // Shown for a moment while this box changes its wrap mode, which applies
    // to the document it shows.
    QTextDocument *wrapSwitch_ = nullptr;
    // The document a caller appends to (beginAppending), and the run of
    // characters without a space its text ends in so far.
    QPointer<QTextDocument> appendingTo_;
    int appendedRun_ = 0;
    // Selections handed out whose text may still be owed.
    mutable std::vector<QPointer<ListText>> handedOut_;
    // While set, every selection handed out is read at once: the caller
    // removes the selected text right after (cut, moving drag, menu actions).
    int readAtOnce_ = 0;
    QPointer<ListText> copying_;
};
