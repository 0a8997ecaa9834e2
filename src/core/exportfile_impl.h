#pragma once

#include "exportfile.h"
#include "filecalls.h"

#include <string>
#include <string_view>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <atomic>
#include <memory>

namespace core {

// Each system's writer (exportfile_posix.cpp, exportfile_win.cpp).
struct ExportFile::Impl {
    Impl(const std::filesystem::path &path, std::u16string displayPath);
    // Without commit() or abandon(): abandon(), a failure left for the next recovery.
    ~Impl();
    void write(const char *data, std::size_t size);
    void commit();
    // Removes the temporary, or puts the old contents back; raises when they
    // cannot be, naming where they are kept.
    void abandon();
    void interrupt() noexcept;

    // What an in-place write keeps to put the old file back (each system's own).
    struct Saved;
    std::u16string displayPath;
    std::filesystem::path target; // the file the name stands for (links followed)
    std::filesystem::path temp;   // the new file's temporary name, while it has one
    std::intptr_t handle = -1;    // descriptor or HANDLE of the file being written
    std::unique_ptr<Saved> saved; // the old contents of a file written in place
    std::uint64_t written = 0;
    bool inPlace = false;
    bool created = false;         // the target did not exist before
    bool committed = false;
    bool abandoned = false;
    std::u16string note;          // what opening did about an export cut short
    std::atomic<bool> interrupted = false;

    // Whatever else one system's writer keeps (defined in its own file). A
    // shared_ptr takes its deleter from the file that makes it, so a system
    // that keeps nothing more need not define it.
    struct Own;
    std::shared_ptr<Own> own;
};

// The export's two failures.
[[noreturn]] void throwCannotCreate(std::u16string_view displayPath, std::u16string reason);
[[noreturn]] void throwStreamWriteError(int code = 0); // errno or GetLastError(), 0 when none

// The line that tells the user where the old contents are kept when they
// could not be put back.
std::u16string keptAtText(std::u16string_view where);

// What recovering an export cut short found and did.
struct Recovered {
    enum { Nothing, PutBack, Kept, Busy, Failed } what = Nothing;
    std::filesystem::path backup; // where the old contents are (Kept, Failed)
    int error = 0;                // errno or GetLastError()
};

// The line telling the user what recovery did about `display` (empty for
// nothing to say); `backup` is the backup's name as the user is shown it.
std::u16string recoveryText(const Recovered &r, std::u16string_view display, std::u16string_view backup);

// The system's description of an error code, in the user's language.
std::u16string systemErrorText(int code);

// The error the test hook asks `call` to fail with, or 0.
inline int injectedFault(FileCall call)
{
    return fileCallHook ? fileCallHook(call) : 0;
}

// A short name for a temporary file ("~wbg" or ".wbg" and six random letters):
// short, so that a name near the system's limit still leaves room for it.
std::string temporaryName(std::string_view prefix);

} // namespace core
