#pragma once

// What the tests ask of the system's side of the program's windows; one file
// per platform (nativeui_posix.cpp, nativeui_win.cpp).

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

class QFileDialog;
class QWidget;

// What is wrong with the caption bar the system gives `window` (a minimise
// or maximise button, another caption); empty when nothing is or when the
// system does not tell.
QString captionBarProblem(QWidget &window);

// The width of `window` with its frame as the system draws it, in the
// window's pixels: on Windows its window rectangle (Qt's frame geometry comes
// out narrower than the window itself under Wine), elsewhere the frame
// geometry.
int outerWidth(QWidget &window);

// The titles of this program's windows that have a button on the taskbar.
// Windows: the visible windows that no other window owns (or that ask for a
// button), not tool windows. Elsewhere: the visible top-level windows, which
// the window manager lists by their titles.
QStringList taskbarEntries();

// The clipboard's text as the system holds it (on Windows with its CR LF).
QString clipboardText();

// Answers the save dialog as a user does: shows the dialog the program
// built, the system's own where there is one, types `typed` into its name box
// when given, and presses Save (`save`) or Cancel. Returns what exec() returns.
int answerFileDialog(QFileDialog &dialog, bool save, const QString &typed = {});

// The scale factor a child test process starts with: `variable` set to
// `value` in its environment, or, for Windows' LogPixels, in the registry
// until this object ends.
class ScopedScale {
public:
    ScopedScale(QProcessEnvironment &env, const QString &variable, const QString &value);
    ~ScopedScale();
    ScopedScale(const ScopedScale &) = delete;
    ScopedScale &operator=(const ScopedScale &) = delete;

private:
    bool restore_ = false;
    bool existed_ = false;
    unsigned long saved_ = 0;
};
