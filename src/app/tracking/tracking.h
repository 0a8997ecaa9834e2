#pragma once

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>

// The tracking tab. The web engine lives in a module of its own (engine/)
// that is loaded on the first change of tab, so the program starts, and
// stays, as a plain Widgets program until the user asks for the tracking page.
// Where the engine cannot run, the tab shows a short note, the address as a
// link and a button that opens it in the user's own browser: fallback.h says
// when and how.
namespace tracking {

namespace engine {
enum class Outcome;
}
class FallbackPanel;

// The tracking page's address, exactly the bytes the browser is to request.
QByteArray address();

// The same address as a URL, parsed strictly and never re-encoded.
QUrl url();

// The browser of the tracking tab: nothing until the first change of tab.
class Browser {
public:
    Browser() = default;
    ~Browser(); // the engine's view goes first, so that it tells this nothing more
    Browser(const Browser &) = delete;
    Browser &operator=(const Browser &) = delete;

    // Asks the browser to load `url`, filling `tab` on the first call with the
    // engine's view, or with the note where the engine cannot run. Returns
    // at once; opens nothing outside the window.
    void navigate(QWidget *tab, const QUrl &url);

    // What fills the tab (named "WebBrowser1"); null before the first navigate.
    QWidget *widget() const { return widget_; }

private:
    // How the engine's last load ended: a page takes the note away; after
    // a failure the note says so, with the address and the button, until
    // the next load.
    void loadEnded(engine::Outcome outcome);
    // The note, the address and the button over the engine's view.
    FallbackPanel *cover(const QString &note);

    QPointer<QWidget> widget_;
    bool engineView_ = false;
    QUrl url_;
    QPointer<QWidget> cover_;
};

// Seams for tests and benchmarks; the program never calls them.
namespace testing {
// Load the engine module from `path` instead of looking next to the program
// and in its library folder; empty restores the normal lookup.
void setModulePath(const QString &path);
// Called with every engine view right after it is made, before it has
// requested anything.
void setViewHook(std::function<void(QWidget *view)> hook);
} // namespace testing

} // namespace tracking
