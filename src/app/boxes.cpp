/*
 * Builds the program's message, error and fatal boxes. The public functions choose icon, caption
 * and wording, then share one builder that finds a parent window and runs the box through
 * modal::exec. There an installed hook takes the dialog's place on screen and supplies the result.
 */
#include "boxes.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

namespace {

modal::Hook &hook()
{
    // Built on first call, so setHook works even during static initialization; it starts empty,
    // which makes exec show dialogs.
    static modal::Hook instance;
    return instance;
}

QWidget *boxParent()
{
    // Null while no window of the program is active; then the first visible parentless window
    // serves, or none at all.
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
    QMessageBox box(icon, title, text, QMessageBox::Ok, boxParent());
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
    // "Disk full" ends in l (108) and gains a full stop; "Done!" ends in code 33 and stays. The
    // empty check must precede back().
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
