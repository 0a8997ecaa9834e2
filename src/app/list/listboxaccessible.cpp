/*
 * Presents the list box to accessibility clients as one editable multi-line text. A factory
 * function builds the adapter, which keeps no text of its own: each query is answered from the
 * box's current document, so it also holds after another document is swapped in. Offsets are
 * document positions, and the closing paragraph mark is left out of the length. Caret and
 * selection requests share one clamping helper, while edits are handed to the box's replaceRange()
 * instead of touching the document.
 */
#include "listboxaccessible.h"

#include "numberlistbox.h"

#include <QAccessibleWidget>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>

#include <algorithm>

namespace {

class ListBoxAccessible final : public QAccessibleWidget,
                                public QAccessibleTextInterface,
                                public QAccessibleEditableTextInterface {
public:
    explicit ListBoxAccessible(NumberMemo *box) : QAccessibleWidget(box, QAccessible::EditableText) {}

    // Each cast picks its base class before the pointer becomes void*: with several bases their
    // addresses differ, and the caller casts straight back to the interface it asked for.
    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface *>(this);
        if (type == QAccessible::EditableTextInterface)
            return static_cast<QAccessibleEditableTextInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.multiLine = true;
        // Read anew on each query, because the box is read-only while a run fills it and editable
        // again afterwards.
        state.readOnly = box()->isReadOnly();
        state.editable = !state.readOnly;
        state.selectableText = true;
        return state;
    }

    QString text(QAccessible::Text t) const override
    {
        return t == QAccessible::Value ? text(0, characterCount()) : QAccessibleWidget::text(t);
    }
    void setText(QAccessible::Text t, const QString &text) override
    {
        // Setting the value replaces the whole list; the other text kinds stay with the base
        // class.
        if (t == QAccessible::Value)
            box()->replaceRange(0, characterCount(), text);
        else
            QAccessibleWidget::setText(t, text);
    }

    // The text.
    QString text(int startOffset, int endOffset) const override
    {
        QString text = box()->document()->toRawText();
        text.truncate(characterCount());
        text = text.mid(startOffset, std::max(0, endOffset - startOffset));
        // One character is swapped for one, so offsets into the result still match document
        // positions.
        for (QChar &c : text)
            if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator)
                c = u'\n';
        return text;
    }
    // Qt counts the closing paragraph mark: an empty document has 1 character and gives 0 here,
    // "12" and "34" on two lines give 5.
    int characterCount() const override { return std::max(0, box()->document()->characterCount() - 1); }
    QString attributes(int offset, int *startOffset, int *endOffset) const override
    {
        *startOffset = *endOffset = offset; // plain text: no attributes
        return QString();
    }

    // Caret and selection.
    int cursorPosition() const override { return box()->textCursor().position(); }
    void setCursorPosition(int position) override { select(position, position); }
    int selectionCount() const override { return box()->textCursor().hasSelection() ? 1 : 0; }
    void selection(int selectionIndex, int *startOffset, int *endOffset) const override
    {
        // Any index but 0, or no selection, yields the empty range 0, 0.
        const QTextCursor cursor = box()->textCursor();
        const bool has = selectionIndex == 0 && cursor.hasSelection();
        *startOffset = has ? cursor.selectionStart() : 0;
        *endOffset = has ? cursor.selectionEnd() : 0;
    }
    // The box has a single selection, so adding one replaces the current one.
    void addSelection(int startOffset, int endOffset) override { select(startOffset, endOffset); }
    void setSelection(int, int startOffset, int endOffset) override { select(startOffset, endOffset); }
    void removeSelection(int) override { select(cursorPosition(), cursorPosition()); }

    // Where the characters are drawn.
    QRect characterRect(int offset) const override
    {
        QTextCursor cursor(box()->document());
        cursor.setPosition(std::clamp(offset, 0, characterCount()));
        QRect rect = box()->cursorRect(cursor);
        const QString c = text(offset, offset + 1);
        // At the end of the text there is no character to measure, so the rectangle is 1 pixel
        // wide, like a caret.
        rect.setWidth(c.isEmpty() ? 1 : box()->fontMetrics().horizontalAdvance(c));
        return QRect(box()->viewport()->mapToGlobal(rect.topLeft()), rect.size());
    }
    int offsetAtPoint(const QPoint &point) const override
    {
        const QPoint at = box()->viewport()->mapFromGlobal(point);
        // A point outside the visible text area gives -1, not the nearest character.
        return box()->viewport()->rect().contains(at) ? box()->cursorForPosition(at).position() : -1;
    }
    void scrollToSubstring(int startIndex, int endIndex) override { select(startIndex, endIndex); }

    // Edits, through the box's one way in.
    void deleteText(int startOffset, int endOffset) override { box()->replaceRange(startOffset, endOffset, QString()); }
    void insertText(int offset, const QString &text) override { box()->replaceRange(offset, offset, text); }
    void replaceText(int startOffset, int endOffset, const QString &text) override
    {
        box()->replaceRange(startOffset, endOffset, text);
    }

private:
    NumberMemo *box() const { return static_cast<NumberMemo *>(widget()); }
    void select(int anchor, int position)
    {
        // Clamping keeps stale client offsets within the text: with 5 characters, select(3, 99)
        // selects 3 to 5. Equal ends just place the caret.
        const int length = characterCount();
        QTextCursor cursor(box()->document());
        cursor.setPosition(std::clamp(anchor, 0, length));
        cursor.setPosition(std::clamp(position, 0, length), QTextCursor::KeepAnchor);
        box()->setTextCursor(cursor);
    }
};

} // namespace

QAccessibleInterface *listBoxAccessible(const QString &className, QObject *object)
{
    // The name comes from the meta-object, and the widget check precedes the static_cast. For
    // other classes the null result leaves the choice to Qt.
    if (className == QLatin1String(NumberMemo::staticMetaObject.className()) && object->isWidgetType())
        return new ListBoxAccessible(static_cast<NumberMemo *>(object));
    return nullptr;
}
