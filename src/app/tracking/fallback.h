#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <functional>

class QLabel;
class QProcessEnvironment;
class QTextBrowser;

// What the tracking tab does when the web engine cannot run or its page
// fails, all in one place: when that is (a build without the engine, a module
// that is missing or does not load, root with the engine's sandbox on; a load
// that fails or a page whose process ends), the note it shows then, and the
// panel that takes the page's place.
namespace tracking {

// The notes shown instead of the page.
QString engineMissingNote();
QString sandboxNote();
// The page is on its way: shown from the first moment of every load until
// the page is there or has failed.
QString loadingNote();
// The page could not be loaded (no network, the site unreachable).
QString loadFailedNote();
// The engine's process that drew the page crashed or was killed.
QString pageEndedNote();

// Why the engine may not be started in this process, as the note the tab
// shows, decided before anything of the engine is loaded; empty when it may.
// A module that is there but fails to load is told by the loader.
QString refusal();

// Whether the process runs with root's rights.
bool runningAsRoot();

// Whether the user switched the engine's sandbox off, read the way the
// engine reads it: QTWEBENGINE_DISABLE_SANDBOX present (any value), or
// --no-sandbox among the Chromium flags, which come from
// QTWEBENGINE_CHROMIUM_FLAGS when present, else from the program's
// arguments after --webEngineArgs.
bool sandboxSwitchedOff(const QProcessEnvironment &environment, const QStringList &arguments);

// The address as the tab shows it: a break may follow only "/", "?", "&" or
// "=", never fall inside a key, a value or a %-escape. The marks that allow
// it are zero-width spaces, which copying the address leaves out.
QString wrappableAddress(const QString &address);

// What the tab shows instead of the page: a short note, the tracking address
// as a link, and a button "在浏览器中打开". The link and the button open the
// address in the user's browser; nothing opens without a click, and a
// failure to open shows a line, not a box. Tab reaches the link and the
// button, each showing the focus; Enter or Space on either opens the address.
class FallbackPanel : public QWidget {
    Q_OBJECT
public:
    FallbackPanel(const QString &note, QWidget *parent);

    // A panel laid over `view`, whose whole area it covers while shown; the
    // view, under it, takes no keyboard focus meanwhile (named
    // "TrackingFallback"; the view keeps its name).
    static FallbackPanel *covering(QWidget *view);

    void setNote(const QString &note);
    // The address the link shows and the link and the button open.
    void setAddress(const QUrl &url);
    // A new attempt at the page: what the last attempt to open the browser
    // said goes with it.
    void newAttempt();

protected:
    bool event(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void open();
    void fitLinkHeight();
    // The covered view takes the keyboard focus only while nothing covers it.
    void setViewFocusable(bool focusable);

    QUrl url_;
    QLabel *note_ = nullptr;
    QTextBrowser *link_ = nullptr;
    QLabel *failed_ = nullptr;
    QWidget *covered_ = nullptr;
};

namespace testing {
// Opens addresses with `open` instead of the system's browser (false: the
// system could not open it); none restores QDesktopServices::openUrl.
void setOpener(std::function<bool(const QUrl &)> open);
} // namespace testing

} // namespace tracking
