/*
 * Answers the tests through Qt alone: geometry, top-level windows and clipboard are read from Qt's
 * objects, and the file dialog is worked through its own child widgets. Nothing is kept between
 * calls.
 */
#include "nativeui.h"

#include <QClipboard>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <QWindow>

QString captionBarProblem(QWidget &)
{
    return {}; // the window manager draws it, from the window's flags
}

int outerWidth(QWidget &window)
{
    return window.frameGeometry().width();
}

QStringList taskbarEntries()
{
    QStringList titles;
    const auto windows = QGuiApplication::topLevelWindows();
    for (const QWindow *w : windows)
        if (w->isVisible() && !w->transientParent() && w->type() != Qt::ToolTip && w->type() != Qt::Popup)
            titles << w->title();
    return titles;
}

QString clipboardText()
{
    return QGuiApplication::clipboard()->text();
}

int answerFileDialog(QFileDialog &dialog, bool save, const QString &typed)
{
    // Qt's own dialog: answered from the event loop it runs.
    QTimer::singleShot(0, &dialog, [&dialog, save, typed] {
        auto *name = dialog.findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        auto *buttons = dialog.findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
        // Without both widgets there is nothing to press; rejecting makes exec() return instead of
        // waiting for an answer that never comes.
        if (!name || !buttons) {
            dialog.reject();
            return;
        }
        if (!typed.isEmpty())
            name->setText(typed);
        buttons->button(save ? QDialogButtonBox::Save : QDialogButtonBox::Cancel)->click();
    });
    // exec() blocks until the dialog is answered, so the timer has to be set before it.
    return dialog.exec();
}

ScopedScale::ScopedScale(QProcessEnvironment &env, const QString &variable, const QString &value)
{
    env.insert(variable, value);
}

// Nothing to undo: the entry stays in the caller's environment object.
ScopedScale::~ScopedScale() = default;
