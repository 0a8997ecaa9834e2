#pragma once

#include <QApplication>
#include <QWidget>

#include <exception>
#include <functional>
#include <memory>

// The application object: sets the title and font, and turns a failure that
// escapes an event handler into the error box, after which the program goes on.
class Application : public QApplication {
    Q_OBJECT
public:
    Application(int &argc, char **argv);

    bool notify(QObject *receiver, QEvent *event) override;

    // Shows the error box for the failure in flight; call from a catch block.
    static void reportCurrentException();
};

// Height of a line of the window's own texts in `font`, the fallback glyphs
// of its Chinese texts included.
int lineHeight(const QFont &font);

// Runs a handler body; a failure it raises goes to the error box rather
// than unwinding through the toolkit's frames.
template <class F>
void guarded(F &&body)
{
    try {
        body();
    } catch (...) {
        Application::reportCurrentException();
    }
}

// Builds the main window with `makeWindow`, shows it and runs the event loop.
// Exit code 0 when the window is closed; 1, after the fatal box, when the
// window cannot be built.
int runMainWindow(const std::function<std::unique_ptr<QWidget>()> &makeWindow);
