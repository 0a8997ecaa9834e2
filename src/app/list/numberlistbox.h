#pragma once

#include <QElapsedTimer>
#include <QPlainTextEdit>

#include <functional>
#include <memory>

class QMenu;
class QMimeData;

// The edit box of the number list (Memo1), made for lists of millions of lines:
// - Copy, cut and drag hand on the plain text of the selection, read at once
//   and character for character (only the document's line separators become
//   line breaks), instead of a rich-text copy of that part of the document
//   (seconds per million lines). The X11 primary selection, which Qt sets on
//   every change of the selection, gets the same text read only when asked.
// - It shows another document without laying all of that document out again,
//   and draws it at once.
// - Every change of its text passes one function (see setEditor).
// - While read-only (a run fills it) it looks it; Ctrl with the wheel never
//   zooms it.
// - Lines wrap where the Unicode line-break rules allow; a list holding a
//   line with more than kLongestWordWrapped characters without such a place
//   wraps anywhere instead.
class NumberMemo : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit NumberMemo(QWidget *parent = nullptr);
    ~NumberMemo() override;

    // A new, empty document this box can show with showDocument().
    QTextDocument *newDocument();
    // Shows `document`, made by newDocument(). Unlike setDocument(), this
    // costs no more for a long list than for a short one.
    void showDocument(QTextDocument *document);

    // Laying out a run without a break opportunity costs time quadratic in
    // its length (seconds for 200 000 characters): a list with a longer run
    // wraps anywhere.
    static constexpr int kLongestWordWrapped = 4096;

    // What Qt hands on for the selection: the text read now for a copy, a cut
    // or a drag; primarySelectionData() for the primary selection.
    QMimeData *createMimeDataFromSelection() const override;
    // The selection's text, read when another program or a middle-click asks
    // for it, and only while this box shows the same document unchanged since
    // (otherwise it holds nothing, never a text the list no longer has).
    QMimeData *primarySelectionData() const;

    // Every change of the text, whatever its source (keys, an input method,
    // paste, drop, middle-click, the context menu, an accessibility client),
    // goes to `editor`: [from, to) is to become `text`, and `apply` makes the
    // change as the box would; without one the box applies it itself.
    using Editor = std::function<void(int from, int to, const QString &text, const std::function<void()> &apply)>;
    void setEditor(Editor editor) { editor_ = std::move(editor); }
    // Replaces [from, to) with `text` through the editor.
    void replaceRange(int from, int to, const QString &text);
    // Moves the selected text to `position` (a drag within the box) as one
    // change through the editor of the span between them; a position within
    // the selection moves nothing.
    void moveSelection(int position);

    // Called before a selection's text is read; a test makes the read fail
    // with it.
    static void setReadHook(std::function<void()> hook);

Q_SIGNALS:
    // The context menu is about to show; its actions may still be changed.
    void menuAboutToShow(QMenu *menu);

protected:
    void changeEvent(QEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void insertFromMimeData(const QMimeData *source) override;
    void dropEvent(QDropEvent *event) override;
    // Qt sets the primary selection from within these (after a key that
    // changes the selection, a mouse selection, a double click).
    void keyPressEvent(QKeyEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    // A press on the selection is held back: moved far enough it starts this
    // box's own drag, let go it is handed to Qt as the click it was.
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    void dragSelection();
    void edit(int from, int to, const QString &text, const std::function<void()> &apply);
    void editSelection(const QString &text, const std::function<void()> &apply);
    void layOutAtViewportWidth(QTextDocument *document);
    // Switches `document` to wrapping anywhere once text from `from` to `to`
    // brings a run too long to wrap by the line-break rules.
    void watchLongRuns(QTextDocument *document);
    void checkLongRuns(QTextDocument *document, int from, int to);
    void wrapAnywhere(QTextDocument *document);

    // Never shown; lays documents out on this box's behalf (see showDocument).
    QPlainTextEdit *layoutOwner_ = nullptr;
    QTextDocument *ownerIdle_ = nullptr;
    // Shown for a moment while this box changes its wrap mode, which applies
    // to the document it shows.
    QTextDocument *wrapSwitch_ = nullptr;
    Editor editor_;
    // Set while Qt may be taking the selection for the primary selection
    // only: never while it copies, cuts or drags.
    bool forPrimary_ = false;
    // The press on the selection that may start a drag, and where and when
    // the last double click was (a press there soon after is a triple click).
    std::unique_ptr<QMouseEvent> heldPress_;
    QPoint doubleClickAt_;
    QElapsedTimer sinceDoubleClick_;
};
