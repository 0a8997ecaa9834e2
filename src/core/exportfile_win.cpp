// The export writer on Windows.
//
// The same rule as elsewhere:
// - A new name, or a file with one link, gets a new file written beside it
//   under a short temporary name; a new name gets it by a rename once it is
//   complete, an old file is replaced by ReplaceFileW (which keeps the old
//   file's security, attributes and creation time). Until then the old file
//   stays open with read sharing only, so no other program changes it unseen.
//   ReplaceFileW moves the old file to a backup name of ours first: if it
//   fails part-way, the old file is put back under its name from there.
// - A file with several hard links, or one whose folder lets us write it but
//   not create a file beside it, is written in place: its old contents are
//   copied aside first (a file the system removes when it is closed, beside
//   it or in the user's temporary folder) and put back on any failure.
// Names are followed to the file they finally stand for (symbolic links and
// junctions), so a link stays a link, and handled in their long form (\\?\),
// so a folder near MAX_PATH works.
#include "exportfile.h"

#include "exception.h"
#include "exportfile_impl.h"

#include <windows.h>

#include <aclapi.h>

#include <algorithm>
#include <string>
#include <vector>

namespace core {

// The old contents of a file written in place, and its times, to put back.
struct ExportFile::Impl::Saved {
    HANDLE copy = INVALID_HANDLE_VALUE; // removed by the system when closed
    std::uint64_t size = 0;
    FILETIME created{}, accessed{}, modified{};
    ~Saved()
    {
        if (copy != INVALID_HANDLE_VALUE)
            ::CloseHandle(copy);
    }
};

namespace {

// --- The system calls, each through the test hook. -------------------------

bool faulted(FileCall call)
{
    if (const int error = injectedFault(call)) {
        ::SetLastError(DWORD(error));
        return true;
    }
    return false;
}

HANDLE sysCreate(const std::filesystem::path &path, DWORD access, DWORD share, DWORD disposition, DWORD flags)
{
    if (faulted(FileCall::Open))
        return INVALID_HANDLE_VALUE;
    return ::CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
}

bool sysWriteAll(HANDLE h, const char *data, std::size_t size)
{
    while (size > 0) {
        if (faulted(FileCall::Write))
            return false;
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(h, data, piece, &written, nullptr) || written == 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}

bool sysRead(HANDLE h, char *buffer, DWORD size, DWORD &got)
{
    return !faulted(FileCall::Read) && ::ReadFile(h, buffer, size, &got, nullptr);
}

bool sysSync(HANDLE h)
{
    return !faulted(FileCall::Sync) && (::GetFileType(h) != FILE_TYPE_DISK || ::FlushFileBuffers(h));
}

bool sysSeek(HANDLE h, std::uint64_t at)
{
    LARGE_INTEGER to;
    to.QuadPart = LONGLONG(at);
    return ::SetFilePointerEx(h, to, nullptr, FILE_BEGIN);
}

bool sysTruncateAt(HANDLE h, std::uint64_t size)
{
    return !faulted(FileCall::Truncate) && sysSeek(h, size) && ::SetEndOfFile(h);
}

bool sysBasicInfo(HANDLE h, FILE_BASIC_INFO &basic)
{
    return !faulted(FileCall::Mode) && ::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
}

bool sysClose(HANDLE h)
{
    if (faulted(FileCall::Close)) {
        const DWORD error = ::GetLastError();
        ::CloseHandle(h);
        ::SetLastError(error);
        return false;
    }
    return ::CloseHandle(h);
}

bool sysMove(const std::filesystem::path &from, const std::filesystem::path &to, DWORD flags)
{
    return !faulted(FileCall::Rename) && ::MoveFileExW(from.c_str(), to.c_str(), flags);
}

bool sysReplace(const std::filesystem::path &target, const std::filesystem::path &temp, const std::filesystem::path &backup)
{
    return !faulted(FileCall::Rename)
        && ::ReplaceFileW(target.c_str(), temp.c_str(), backup.c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr);
}

bool sysDelete(const std::filesystem::path &path)
{
    return !faulted(FileCall::Unlink) && ::DeleteFileW(path.c_str());
}

// --- Helpers. --------------------------------------------------------------

HANDLE handleOf(const ExportFile::Impl &impl) { return reinterpret_cast<HANDLE>(impl.handle); }

[[noreturn]] void cannotCreate(const ExportFile::Impl &impl, DWORD code)
{
    throwCannotCreate(impl.displayPath, systemErrorText(static_cast<int>(code)));
}

bool present(const std::filesystem::path &path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The long form of a name (\\?\C:\..., \\?\UNC\server\...), which no MAX_PATH limits.
std::filesystem::path longForm(const std::filesystem::path &path)
{
    std::wstring text = path.wstring();
    if (text.rfind(L"\\\\?\\", 0) == 0)
        return path;
    std::error_code ec;
    const std::filesystem::path whole = std::filesystem::absolute(path, ec);
    if (ec)
        return path;
    text = whole.lexically_normal().wstring();
    std::replace(text.begin(), text.end(), L'/', L'\\');
    if (text.rfind(L"\\\\", 0) == 0)
        return L"\\\\?\\UNC\\" + text.substr(2);
    return L"\\\\?\\" + text;
}

// The file an open handle finally stands for, links followed, in long form.
std::filesystem::path finalPath(HANDLE h, const std::filesystem::path &fallback)
{
    std::vector<wchar_t> buffer(32768);
    const DWORD n = ::GetFinalPathNameByHandleW(h, buffer.data(), DWORD(buffer.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n >= buffer.size())
        return longForm(fallback);
    return std::filesystem::path(std::wstring(buffer.data(), n));
}

std::filesystem::path folderOf(const std::filesystem::path &path) { return path.parent_path(); }

// The file a name stands for, following symbolic links one by one from their
// own data, so that a link to a file not yet made names that file (and on
// systems that would not follow them for us, such as Wine).
std::filesystem::path followLinks(std::filesystem::path path)
{
    constexpr DWORD kSymlink = 0xA000000C; // IO_REPARSE_TAG_SYMLINK
    for (int depth = 0; depth < 40; ++depth) {
        const HANDLE h = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return path;
        std::vector<unsigned char> data(16 * 1024);
        DWORD got = 0;
        const bool read = ::DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(), DWORD(data.size()), &got, nullptr);
        ::CloseHandle(h);
        if (!read || got < 20)
            return path; // no link
        auto u16 = [&](std::size_t at) { return DWORD(data[at] | (data[at + 1] << 8)); };
        auto u32 = [&](std::size_t at) { return u16(at) | (u16(at + 2) << 16); };
        if (u32(0) != kSymlink)
            return path;
        // Substitute name, then print name (offsets in bytes from PathBuffer at 20).
        const DWORD substituteAt = u16(8), substituteLength = u16(10), printAt = u16(12), printLength = u16(14);
        const bool relative = u32(16) & 1;
        auto text = [&](DWORD at, DWORD length) {
            if (20 + at + length > got)
                return std::wstring();
            return std::wstring(reinterpret_cast<const wchar_t *>(data.data() + 20 + at), length / 2);
        };
        std::wstring next = text(printAt, printLength);
        if (next.empty()) {
            next = text(substituteAt, substituteLength);
            if (next.rfind(L"\\??\\", 0) == 0)
                next = next.substr(4);
        }
        if (next.empty())
            return path;
        std::filesystem::path from = std::filesystem::path(next);
        if (relative) {
            // Joined to the link's folder in its short form, so ".." is resolved.
            std::wstring folder = path.parent_path().wstring();
            if (folder.rfind(L"\\\\?\\", 0) == 0 && folder.rfind(L"\\\\?\\UNC\\", 0) != 0)
                folder = folder.substr(4);
            from = std::filesystem::path(folder) / next;
        }
        path = longForm(from);
    }
    return path; // a loop: opening it reports it
}

// A new file with a short temporary name in `dir`.
HANDLE createTemporary(const std::filesystem::path &dir, DWORD access, DWORD flags, std::filesystem::path &name)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path candidate = dir / temporaryName("~wbg");
        const HANDLE h = sysCreate(candidate, access, 0, CREATE_NEW, flags);
        if (h != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_FILE_EXISTS) {
            if (h != INVALID_HANDLE_VALUE)
                name = candidate;
            return h;
        }
    }
    return INVALID_HANDLE_VALUE;
}

// Failures that say a new file cannot be made where the old one is (the
// folder closed to new files), as opposed to a lack of space or handles.
bool identityReason(DWORD error)
{
    return error == ERROR_ACCESS_DENIED;
}

// Copies the old contents of `h` aside; 0, or the error that prevented it.
DWORD saveContents(HANDLE h, const std::filesystem::path &target, ExportFile::Impl::Saved &saved)
{
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(h, &size) || !::GetFileTime(h, &saved.created, &saved.accessed, &saved.modified))
        return ::GetLastError();
    saved.size = std::uint64_t(size.QuadPart);
    const DWORD flags = FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE;
    std::filesystem::path name;
    saved.copy = createTemporary(folderOf(target), GENERIC_READ | GENERIC_WRITE | DELETE, flags, name);
    if (saved.copy == INVALID_HANDLE_VALUE) {
        wchar_t temp[MAX_PATH + 1] = {};
        const DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
        if (n == 0 || n > MAX_PATH)
            return ::GetLastError();
        saved.copy = createTemporary(longForm(temp), GENERIC_READ | GENERIC_WRITE | DELETE, flags, name);
        if (saved.copy == INVALID_HANDLE_VALUE)
            return ::GetLastError();
    }
    std::vector<char> buffer(std::size_t(1) << 20);
    std::uint64_t at = 0;
    for (;;) {
        DWORD got = 0;
        if (!sysRead(h, buffer.data(), DWORD(buffer.size()), got))
            return ::GetLastError();
        if (got == 0)
            break;
        if (!sysWriteAll(saved.copy, buffer.data(), got))
            return ::GetLastError();
        at += got;
    }
    if (at != saved.size)
        return ERROR_READ_FAULT; // changed meanwhile
    return sysSeek(h, 0) ? 0 : ::GetLastError();
}

// Puts the saved contents back into `h`; false when that failed too.
bool restoreContents(HANDLE h, const ExportFile::Impl::Saved &saved)
{
    if (!sysSeek(h, 0) || !sysSeek(saved.copy, 0))
        return false;
    std::vector<char> buffer(std::size_t(1) << 20);
    for (;;) {
        DWORD got = 0;
        if (!sysRead(saved.copy, buffer.data(), DWORD(buffer.size()), got))
            return false;
        if (got == 0)
            break;
        if (!sysWriteAll(h, buffer.data(), got))
            return false;
    }
    const bool whole = sysTruncateAt(h, saved.size) && sysSync(h);
    if (!faulted(FileCall::Times))
        ::SetFileTime(h, &saved.created, &saved.accessed, &saved.modified);
    return whole;
}

// Gives `to` the access rights (DACL) of `from`, inherited entries as they are.
bool copyAccessRights(const std::filesystem::path &from, const std::filesystem::path &to)
{
    if (faulted(FileCall::Attributes))
        return false;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD error = ::GetNamedSecurityInfoW(from.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                          &dacl, nullptr, &descriptor);
    if (error == ERROR_SUCCESS) {
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        ::GetSecurityDescriptorControl(descriptor, &control, &revision);
        const SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION
            | ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
        error = ::SetNamedSecurityInfoW(const_cast<wchar_t *>(to.c_str()), SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
        ::LocalFree(descriptor);
    }
    ::SetLastError(error);
    return error == ERROR_SUCCESS;
}

} // namespace

std::u16string systemErrorText(int code)
{
    wchar_t *buffer = nullptr;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    std::u16string text;
    if (n > 0 && buffer)
        text.assign(reinterpret_cast<const char16_t *>(buffer), n);
    else
        text = u"Error " + [code] { const std::string s = std::to_string(code); return std::u16string(s.begin(), s.end()); }();
    if (buffer)
        ::LocalFree(buffer);
    return text;
}

ExportFile::Impl::Impl(const std::filesystem::path &path, std::u16string display)
    : displayPath(std::move(display)), target(followLinks(longForm(path)))
{
    // The probe follows links to the file itself.
    const HANDLE probe = ::CreateFileW(target.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_NOT_FOUND)
            cannotCreate(*this, error);
        // A new file, made under a temporary name: the name appears only
        // with the complete file.
        std::filesystem::path name;
        const HANDLE h = createTemporary(folderOf(target), GENERIC_WRITE | DELETE, FILE_ATTRIBUTE_NORMAL, name);
        if (h == INVALID_HANDLE_VALUE)
            cannotCreate(*this, ::GetLastError());
        handle = reinterpret_cast<std::intptr_t>(h);
        temp = name;
        created = true;
        return;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = ::GetFileInformationByHandle(probe, &info);
    const bool disk = ::GetFileType(probe) == FILE_TYPE_DISK;
    if (disk)
        target = finalPath(probe, target);
    ::CloseHandle(probe);
    // A folder is no file; a file marked read-only is refused.
    if (known && (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)))
        cannotCreate(*this, ERROR_ACCESS_DENIED);

    // The file itself is opened for writing with read sharing only, either
    // way, and kept so until it is replaced: a file another program holds
    // open is refused with the system's reason before anything is written,
    // and no other program writes it meanwhile.
    const HANDLE h = sysCreate(target, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (h == INVALID_HANDLE_VALUE)
        cannotCreate(*this, ::GetLastError());

    if (!disk) { // a device or a pipe: written as it is
        inPlace = true;
        handle = reinterpret_cast<std::intptr_t>(h);
        return;
    }
    // A name still a link after following it (a system that does not resolve
    // it for us) is written through, in place, so that it stays a link.
    const DWORD nameAttributes = ::GetFileAttributesW(target.c_str());
    const bool link = nameAttributes != INVALID_FILE_ATTRIBUTES && (nameAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    if (known && info.nNumberOfLinks == 1 && !link) {
        std::filesystem::path name;
        const HANDLE t = createTemporary(folderOf(target), GENERIC_WRITE | DELETE, FILE_ATTRIBUTE_NORMAL, name);
        DWORD error = t == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
        if (t != INVALID_HANDLE_VALUE) {
            // The new file takes the old one's attributes and creation time
            // itself: not every ReplaceFileW carries them over (Wine's does not).
            FILE_BASIC_INFO basic{};
            basic.CreationTime.LowPart = info.ftCreationTime.dwLowDateTime;
            basic.CreationTime.HighPart = LONG(info.ftCreationTime.dwHighDateTime);
            basic.FileAttributes = info.dwFileAttributes
                & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
            if (basic.FileAttributes == 0)
                basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
            if (sysBasicInfo(t, basic)) {
                old = reinterpret_cast<std::intptr_t>(h);
                handle = reinterpret_cast<std::intptr_t>(t);
                temp = name;
                return;
            }
            error = ::GetLastError();
            sysClose(t);
            sysDelete(name);
        }
        if (!identityReason(error)) {
            ::CloseHandle(h);
            cannotCreate(*this, error);
        }
    }

    // In place: the old contents go aside before the first byte is written.
    inPlace = true;
    handle = reinterpret_cast<std::intptr_t>(h);
    saved = std::make_unique<Saved>();
    if (const DWORD error = saveContents(h, target, *saved)) {
        saved.reset();
        handle = -1;
        ::CloseHandle(h);
        cannotCreate(*this, error);
    }
}

std::vector<std::u16string> recoverInterruptedExports()
{
    return {};
}

void ExportFile::Impl::interrupt() noexcept
{
    interrupted = true;
}

void ExportFile::Impl::abandon()
{
    if (committed || abandoned)
        return;
    abandoned = true;
    if (saved && handle != -1 && !restoreContents(handleOf(*this), *saved))
        throwStreamWriteError();
    saved.reset();
    if (handle != -1) {
        sysClose(handleOf(*this));
        handle = -1;
    }
    if (old != -1) {
        ::CloseHandle(reinterpret_cast<HANDLE>(old));
        old = -1;
    }
    if (!temp.empty()) {
        sysDelete(temp);
        temp.clear();
    }
}

ExportFile::Impl::~Impl()
{
    if (!committed && !abandoned) {
        try {
            abandon();
        } catch (const Exception &) {
        }
    }
    saved.reset();
    if (handle != -1)
        sysClose(handleOf(*this));
    if (old != -1)
        ::CloseHandle(reinterpret_cast<HANDLE>(old));
    if (!committed && !temp.empty())
        sysDelete(temp);
}

void ExportFile::Impl::write(const char *data, std::size_t size)
{
    if (!sysWriteAll(handleOf(*this), data, size))
        throwStreamWriteError();
    written += size;
}

void ExportFile::Impl::commit()
{
    const HANDLE h = handleOf(*this);
    if ((saved && !sysTruncateAt(h, written)) || !sysSync(h))
        throwStreamWriteError();
    if (saved) {
        committed = true; // on disk: the copy is no longer needed
        handle = -1;
        saved.reset();
        sysClose(h);
        return;
    }
    handle = -1;
    if (!sysClose(h))
        throwStreamWriteError(); // the destructor removes the temporary
    if (created) {
        if (!sysMove(temp, target, MOVEFILE_WRITE_THROUGH)) // fails if the name was taken meanwhile
            cannotCreate(*this, ::GetLastError());
    } else {
        // ReplaceFileW opens the old file itself: ours is let go only now.
        ::CloseHandle(reinterpret_cast<HANDLE>(old));
        old = -1;
        std::filesystem::path backup;
        for (int attempt = 0; attempt < 100 && (backup.empty() || present(backup)); ++attempt)
            backup = folderOf(target) / temporaryName("~wbg");
        bool replaced = sysReplace(target, temp, backup);
        DWORD error = replaced ? 0 : ::GetLastError();
        if (!replaced && (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION || error == ERROR_CALL_NOT_IMPLEMENTED)) {
            // A file system without ReplaceFileW: a rename over the old file,
            // the new file given the old one's access rights first.
            replaced = copyAccessRights(target, temp) && sysMove(temp, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
            error = replaced ? 0 : ::GetLastError();
        }
        if (!replaced) {
            // Failed part-way (1177): the old file is under the backup name;
            // it goes back under its own.
            if (!present(target) && present(backup))
                ::MoveFileExW(backup.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH);
            cannotCreate(*this, error); // the destructor removes the temporary
        }
        if (!sysDelete(backup))
            ::DeleteFileW(backup.c_str()); // once more; nothing else can be done
    }
    temp.clear();
    committed = true;
}

} // namespace core
