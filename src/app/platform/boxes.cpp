#include "boxes.h"

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>

namespace {

constexpr char16_t kBreakMark = u'\u200b'; // zero-width space

// The text with a chance to wrap after each character of a run too long for
// a line (a pasted quantity of thousands of digits): a label wraps only
// between words, and would otherwise widen the box past the screen.
QString breakable(const QString &text)
{
    constexpr qsizetype kLongRun = 24;
    QString shown;
    shown.reserve(text.size());
    qsizetype at = 0;
    while (at < text.size()) {
        qsizetype end = at;
        while (end < text.size() && !text[end].isSpace())
            ++end;
        const bool longRun = end - at > kLongRun;
        for (; at < end; ++at) {
            shown += text[at];
            if (longRun && at + 1 < end && !text[at].isHighSurrogate())
                shown += QChar(kBreakMark);
        }
        while (at < text.size() && text[at].isSpace())
            shown += text[at++];
    }
    return shown;
}

// A message box as Windows draws its own: a caption bar with the close
// button only, wide enough for the whole caption, and Ctrl+C copying caption,
// text and buttons.
class Box final : public QMessageBox {
public:
    Box(Icon icon, const QString &title, const QString &text, QWidget *parent)
        : QMessageBox(icon, title, text, QMessageBox::Ok, parent,
                      Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                          | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint)
    {
    }

protected:
    void showEvent(QShowEvent *event) override
    {
        // A long text wraps inside the width the box allows itself on the
        // screen; Ctrl+C still copies the text as given.
        if (plainText_.isNull()) {
            plainText_ = text();
            if (auto *label = findChild<QLabel *>(QStringLiteral("qt_msgbox_label"))) {
                label->setText(breakable(plainText_));
                // A text with digits (an entry echoed back) is drawn as the
                // window's edit boxes draw them, whole; see textrendering_win.cpp.
                if (std::any_of(plainText_.begin(), plainText_.end(), [](QChar c) { return c.isDigit(); })) {
                    QFont font = QApplication::font();
                    font.setHintingPreference(QFont::PreferDefaultHinting); // set, so not taken from the box
                    label->setFont(font);
                }
            }
        }
        // Without an icon the text stands where the icon's column would
        // begin, as in the system's own boxes: as far from the left edge as
        // from the right, not behind the indent Qt keeps for the icon.
        auto *grid = qobject_cast<QGridLayout *>(layout());
        auto *label = findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
        if (icon() == NoIcon && grid && label && grid->indexOf(label) >= 0) {
            for (int i = grid->count() - 1; i >= 0; --i) {
                int row = 0, column = 0, rows = 0, columns = 0;
                grid->getItemPosition(i, &row, &column, &rows, &columns);
                if (QSpacerItem *indent = grid->itemAt(i)->spacerItem(); indent && row == 0 && column == 0) {
                    grid->removeItem(indent);
                    delete indent;
                }
            }
            const int columns = grid->columnCount();
            grid->removeWidget(label);
            grid->addWidget(label, 0, 0, 1, columns);
        }
        // The box takes the width of its text; the button row, which spans
        // the box, keeps it from getting narrower than its caption.
        if (auto *row = findChild<QDialogButtonBox *>()) {
            const QMargins margins = layout()->contentsMargins();
            row->setMinimumWidth(captionBarWidth(*this, windowTitle()) - margins.left() - margins.right());
        }
        QMessageBox::showEvent(event);
    }

    void keyPressEvent(QKeyEvent *event) override
    {
        if (event->matches(QKeySequence::Copy)) {
            QStringList buttonTexts;
            const auto shown = buttons();
            for (const QAbstractButton *b : shown)
                buttonTexts << b->text();
            QGuiApplication::clipboard()->setText(
                boxClipboardText(windowTitle(), plainText_.isNull() ? text() : plainText_, buttonTexts));
            return;
        }
        QMessageBox::keyPressEvent(event);
    }

private:
    QString plainText_; // the text as given, once the box has shown it
};

modal::Hook &hook()
{
    static modal::Hook instance;
    return instance;
}

QWidget *boxParent()
{
    QWidget *parent = QApplication::activeWindow();
    if (!parent) {
        const auto windows = QApplication::topLevelWidgets();
        for (QWidget *w : windows)
            if (w->isVisible() && w->isWindow() && !w->parentWidget()) {
                parent = w;
                break;
            }
    }
    return parent;
}

void showBox(QMessageBox::Icon icon, const QString &title, const QString &text)
{
    Box box(icon, title, text, boxParent());
    // "OK" in every language, as the window's boxes have always read.
    box.button(QMessageBox::Ok)->setText(QStringLiteral("OK"));
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    modal::exec(box);
}

} // namespace

QString applicationTitle()
{
    return QStringLiteral("Oronel提醒您：");
}

void ShowMessage(const QString &text)
{
    showBox(QMessageBox::NoIcon, applicationTitle(), text);
}

QString errorBoxText(const QString &message)
{
    if (!message.isEmpty() && message.back().unicode() > u'.')
        return message + u'.';
    return message;
}

void showErrorBox(const QString &message)
{
    showBox(QMessageBox::Critical, applicationTitle(), errorBoxText(message));
}

void showFatalBox(const QString &message)
{
    showBox(QMessageBox::Critical, QStringLiteral("Application Error"), message);
}

int askQuestion(const QString &text, const QStringList &answers)
{
    Box box(QMessageBox::Question, applicationTitle(), text, boxParent());
    box.removeButton(box.button(QMessageBox::Ok));
    box.setTextFormat(Qt::PlainText);
    QList<QAbstractButton *> buttons;
    for (const QString &answer : answers)
        buttons << box.addButton(answer, QMessageBox::AcceptRole);
    if (!buttons.isEmpty()) {
        box.setDefaultButton(static_cast<QPushButton *>(buttons.first()));
        box.setEscapeButton(buttons.first());
    }
    modal::exec(box);
    return int(std::max(qsizetype(0), buttons.indexOf(box.clickedButton())));
}

QString boxClipboardText(const QString &caption, const QString &text, const QStringList &buttons)
{
    const QString rule = QStringLiteral("---------------------------\r\n");
    QString buttonRow;
    for (const QString &b : buttons)
        buttonRow += b + QStringLiteral("   "); // each button followed by three blanks, as Windows has it
    QString copied = rule + caption + QStringLiteral("\r\n") + rule + text + QStringLiteral("\r\n") + rule + buttonRow
        + QStringLiteral("\r\n") + rule;
    // A line break inside the text ends its line the same way.
    for (qsizetype i = 0; i < copied.size(); ++i)
        if (copied[i] == u'\n' && (i == 0 || copied[i - 1] != u'\r'))
            copied.insert(i++, u'\r');
    return copied;
}

namespace modal {

void setHook(Hook h)
{
    hook() = std::move(h);
}

int exec(QDialog &dialog)
{
    if (hook())
        return hook()(dialog);
    return dialog.exec();
}

} // namespace modal
