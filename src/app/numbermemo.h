#pragma once

#include <QPlainTextEdit>
#include <QPointer>

#include <vector>

class QMimeData;
class ListText;

// The edit box of the number list (Memo1), made for lists of millions of lines:
// - Copy, cut, drag and the X11 primary selection hand on the plain text of
//   the selection, which is all the list holds, instead of a rich-text copy of
//   that part of the document (building one takes seconds per million lines).
//   A large selection is read from the document only when it is asked for,
//   or, after Ctrl+C, on a thread of its own; before anything changes the
//   document, the text still owed is read at once, so what was copied is
//   what is pasted.
// - It shows another document without laying all of that document out again.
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

    QMimeData *createMimeDataFromSelection() const override;

Q_SIGNALS:
    // The text of the last copy has been read whole.
    void copyFinished();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void insertFromMimeData(const QMimeData *source) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void layOutAtViewportWidth(QTextDocument *document);
    void clipboardChanged();

    // Never shown; lays documents out on this box's behalf (see showDocument).
    QPlainTextEdit *layoutOwner_ = nullptr;
    QTextDocument *ownerIdle_ = nullptr;
    // Selections handed out whose text may still be owed.
    mutable std::vector<QPointer<ListText>> handedOut_;
    // While set, every selection handed out is read at once: the caller
    // removes the selected text right after (cut, moving drag, menu actions).
    int readAtOnce_ = 0;
    QPointer<ListText> copying_;
};
