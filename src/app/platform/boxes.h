#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class QDialog;
class QWidget;

// The application title: the caption of every message and error box.
QString applicationTitle();

// The message box: application title, the text, no icon, one "OK" button.
void ShowMessage(const QString &text);

// The error box shown for a failure that escapes an event handler.
void showErrorBox(const QString &message);
// Its text: "." is appended when the last character's code is above 46.
QString errorBoxText(const QString &message);

// The box shown when the main window cannot be built; the program then ends.
void showFatalBox(const QString &message);

// A question with the application title as caption and a button for each of
// `answers`; returns the index of the one chosen. The first is the default,
// and Esc or closing the box chooses it too.
int askQuestion(const QString &text, const QStringList &answers);

// What Ctrl+C in a box puts on the clipboard, in the form Windows' own boxes
// use: caption, text and buttons between lines of dashes, lines ended by CR LF.
QString boxClipboardText(const QString &caption, const QString &text, const QStringList &buttons);

// Width in pixels that a title bar needs to show `caption` whole, with the
// icon and buttons the system draws beside it (boxes_win.cpp, boxes_posix.cpp).
int captionBarWidth(const QWidget &window, const QString &caption);

// Every modal dialog of the program runs through here. Tests install a hook
// that receives the fully built dialog instead of it being shown.
namespace modal {
using Hook = std::function<int(QDialog &)>;
void setHook(Hook hook);
int exec(QDialog &dialog);
} // namespace modal
