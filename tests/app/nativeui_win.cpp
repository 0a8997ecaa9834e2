/*
 * Puts the tests' questions to Win32 instead of Qt. Windows are found by enumeration callbacks,
 * which hand their results back through the LPARAM. The file dialog blocks the calling thread in
 * exec(), so a second thread finds the window, fills its name box and posts the button's command.
 * A scale kept in the registry is saved on construction and put back on destruction.
 */
#include "nativeui.h"

#include <QFileDialog>
#include <QGuiApplication>
#include <QWidget>

#include <windows.h>
#include <dlgs.h>

#include <atomic>
#include <chrono>
#include <thread>

QString captionBarProblem(QWidget &window)
{
    const HWND hwnd = reinterpret_cast<HWND>(window.winId());
    const LONG_PTR style = ::GetWindowLongPtrW(hwnd, GWL_STYLE);
    QStringList problems;
    if (style & WS_MINIMIZEBOX)
        problems << QStringLiteral("the caption bar has a minimise button");
    if (style & WS_MAXIMIZEBOX)
        problems << QStringLiteral("the caption bar has a maximise button");
    wchar_t caption[256] = {};
    ::GetWindowTextW(hwnd, caption, 256);
    if (QString::fromWCharArray(caption) != window.windowTitle())
        problems << QStringLiteral("the caption reads \"%1\"").arg(QString::fromWCharArray(caption));
    return problems.join(QStringLiteral("; "));
}

int outerWidth(QWidget &window)
{
    RECT rect{};
    if (!::GetWindowRect(reinterpret_cast<HWND>(window.winId()), &rect))
        return window.frameGeometry().width();
    // GetWindowRect counts device pixels: 1200 of them at a ratio of 1.5 give 800.
    return int((rect.right - rect.left) / window.devicePixelRatioF());
}

namespace {

BOOL CALLBACK collectTaskbarEntry(HWND hwnd, LPARAM param)
{
    DWORD process = 0;
    ::GetWindowThreadProcessId(hwnd, &process);
    if (process != ::GetCurrentProcessId() || !::IsWindowVisible(hwnd))
        return TRUE;
    const LONG_PTR exStyle = ::GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
    // WS_EX_APPWINDOW alone is enough, even for an owned window; without it the window must have
    // no owner and not be a tool window.
    const bool button = (exStyle & WS_EX_APPWINDOW) || (!::GetWindow(hwnd, GW_OWNER) && !(exStyle & WS_EX_TOOLWINDOW));
    if (button) {
        wchar_t title[512] = {};
        ::GetWindowTextW(hwnd, title, 512);
        reinterpret_cast<QStringList *>(param)->append(QString::fromWCharArray(title));
    }
    // TRUE keeps the enumeration going, so one entry does not end the list.
    return TRUE;
}

} // namespace

QStringList taskbarEntries()
{
    QStringList titles;
    ::EnumWindows(collectTaskbarEntry, reinterpret_cast<LPARAM>(&titles));
    return titles;
}

QString clipboardText()
{
    QString text;
    // The failure comes back as text, so a comparison in a test shows the reason instead of an
    // empty string.
    if (!::OpenClipboard(nullptr))
        return QStringLiteral("(the clipboard cannot be opened)");
    // The handle stays the clipboard's own: it is locked and unlocked but not freed, and the text
    // is copied out before the unlock. Without Unicode text the result is empty.
    if (HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
        if (const auto *chars = static_cast<const wchar_t *>(::GlobalLock(data))) {
            text = QString::fromWCharArray(chars);
            ::GlobalUnlock(data);
        }
    }
    ::CloseClipboard();
    return text;
}

namespace {

// Passed through the LPARAM: `process` goes in, `found` comes out and stays null when no window
// matches.
struct Search {
    DWORD process = 0;
    HWND found = nullptr;
};

// A visible dialog window of this process: the save dialog, once it is up.
BOOL CALLBACK findDialog(HWND hwnd, LPARAM param)
{
    auto *search = reinterpret_cast<Search *>(param);
    DWORD process = 0;
    ::GetWindowThreadProcessId(hwnd, &process);
    wchar_t name[16] = {};
    ::GetClassNameW(hwnd, name, 16);
    if (process == search->process && ::IsWindowVisible(hwnd) && wcscmp(name, L"#32770") == 0) {
        search->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

// EnumChildWindows also visits children of children, so an edit nested inside a combo box is
// reached. FALSE stops at the first visible one.
BOOL CALLBACK findEdit(HWND hwnd, LPARAM param)
{
    auto *found = reinterpret_cast<HWND *>(param);
    wchar_t name[16] = {};
    ::GetClassNameW(hwnd, name, 16);
    if (wcscmp(name, L"Edit") == 0 && ::IsWindowVisible(hwnd)) {
        *found = hwnd;
        return FALSE;
    }
    return TRUE;
}

// The name box: the edit inside the file-name combo box, or the edit of that id.
HWND nameBox(HWND dialog)
{
    HWND edit = nullptr;
    for (int id : {cmb13, edt1})
        if (HWND item = ::GetDlgItem(dialog, id)) {
            wchar_t name[16] = {};
            ::GetClassNameW(item, name, 16);
            if (wcscmp(name, L"Edit") == 0)
                return item;
            ::EnumChildWindows(item, findEdit, reinterpret_cast<LPARAM>(&edit));
            if (edit)
                return edit;
        }
    ::EnumChildWindows(dialog, findEdit, reinterpret_cast<LPARAM>(&edit));
    // Null when the dialog has no visible edit yet; the caller then tries again.
    return edit;
}

} // namespace

int answerFileDialog(QFileDialog &dialog, bool save, const QString &typed)
{
    // The system's dialog runs its own loop on this thread: another thread
    // waits for its window and presses the button, as a user would.
    std::atomic<bool> ended{false};
    const std::wstring name = typed.toStdWString();
    std::thread user([&ended, save, name] {
        Search search{::GetCurrentProcessId(), nullptr};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            // Cleared each round, so a window found earlier but gone since is not used again.
            search.found = nullptr;
            ::EnumWindows(findDialog, reinterpret_cast<LPARAM>(&search));
            // The dialog can be visible before its name box is, so both are looked up afresh every
            // 50 ms.
            const HWND box = search.found ? nameBox(search.found) : nullptr;
            if (box) {
                // SendMessageW returns only once the text is set, so the name is in place before
                // the button's command is posted. Posting does not wait for the dialog to close.
                if (!name.empty())
                    ::SendMessageW(box, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(name.c_str()));
                ::PostMessageW(search.found, WM_COMMAND, MAKEWPARAM(save ? IDOK : IDCANCEL, BN_CLICKED), 0);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const int result = dialog.exec();
    // Set before join(): if the dialog ended without being found, the thread would otherwise
    // search until its 60 seconds are up. The join also keeps `ended`, which the thread holds by
    // reference, alive long enough.
    ended = true;
    user.join();
    return result;
}

ScopedScale::ScopedScale(QProcessEnvironment &env, const QString &variable, const QString &value)
{
    // Any other variable goes into the child's environment only; `restore_` stays false and the
    // destructor does nothing.
    if (variable != QStringLiteral("LogPixels")) {
        env.insert(variable, value);
        return;
    }
    HKEY key = nullptr;
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr,
                          &key, nullptr) != ERROR_SUCCESS)
        return;
    DWORD old = 0, size = sizeof old, type = 0;
    // Decides how the destructor undoes the change: write the old number back, or delete the
    // value.
    existed_ = ::RegQueryValueExW(key, L"LogPixels", nullptr, &type, reinterpret_cast<BYTE *>(&old), &size) == ERROR_SUCCESS
        && type == REG_DWORD;
    saved_ = old;
    const DWORD dpi = value.toULong();
    // True only once the new value is written, so a failed write leaves nothing to restore.
    restore_ = ::RegSetValueExW(key, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&dpi), sizeof dpi)
        == ERROR_SUCCESS;
    ::RegCloseKey(key);
}

ScopedScale::~ScopedScale()
{
    if (!restore_)
        return;
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", 0, KEY_WRITE, &key) != ERROR_SUCCESS)
        return;
    // With an earlier 120 replaced by 144, 120 is written back; with none before, the value is
    // removed again.
    if (existed_) {
        const DWORD old = saved_;
        ::RegSetValueExW(key, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&old), sizeof old);
    } else {
        ::RegDeleteValueW(key, L"LogPixels");
    }
    ::RegCloseKey(key);
}
