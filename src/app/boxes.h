#pragma once

#include <QString>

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

// Every modal dialog of the program runs through here. Tests install a hook
// that receives the fully built dialog instead of it being shown.
namespace modal {
using Hook = std::function<int(QDialog &)>;
void setHook(Hook hook);
int exec(QDialog &dialog);
} // namespace modal
