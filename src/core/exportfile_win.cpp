// The export writer on Windows.
//
// The same rule as elsewhere: a file with one link is replaced by a new file
// written beside it (ReplaceFileW keeps the old file's security, attributes
// and creation time), so a failure leaves the old file untouched; a file
// with several hard links, or one whose folder lets us write it but not create
// a file beside it, is truncated and rewritten in place. Links are followed to
// the file they name. A new name is created, and removed again on failure.
#include "exportfile.h"

#include "exception.h"
#include "exportfile_impl.h"

#include <windows.h>

#include <string>

namespace core {

namespace {

HANDLE handleOf(const ExportFile::Impl &impl) { return reinterpret_cast<HANDLE>(impl.handle); }

[[noreturn]] void cannotCreate(const ExportFile::Impl &impl, DWORD code)
{
    throwCannotCreate(impl.displayPath, systemErrorText(static_cast<int>(code)));
}

HANDLE openForWriting(const std::filesystem::path &path, DWORD disposition)
{
    // No sharing: nobody else opens the file until the export is done.
    return ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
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
    : displayPath(std::move(display)), target(path)
{
    const HANDLE probe = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_NOT_FOUND)
            cannotCreate(*this, error);
        const HANDLE h = openForWriting(target, CREATE_NEW);
        if (h == INVALID_HANDLE_VALUE)
            cannotCreate(*this, ::GetLastError());
        handle = reinterpret_cast<std::intptr_t>(h);
        created = true;
        return;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = ::GetFileInformationByHandle(probe, &info);
    const bool disk = ::GetFileType(probe) == FILE_TYPE_DISK;
    if (known && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        wchar_t finalPath[32768];
        const DWORD n = ::GetFinalPathNameByHandleW(probe, finalPath, 32768, FILE_NAME_NORMALIZED);
        if (n > 0 && n < 32768)
            target = std::filesystem::path(std::wstring(finalPath, n));
    }
    ::CloseHandle(probe);
    // A folder is no file; a file marked read-only is refused.
    if (known && (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)))
        cannotCreate(*this, ERROR_ACCESS_DENIED);

    // The file itself is opened for writing, alone, either way: a file that
    // another program holds open is refused with the system's reason before
    // anything is written.
    const HANDLE h = openForWriting(target, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE)
        cannotCreate(*this, ::GetLastError());

    if (known && disk && info.nNumberOfLinks == 1) {
        const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : L".";
        wchar_t name[MAX_PATH + 1] = {};
        if (::GetTempFileNameW(dir.c_str(), L"wbg", 0, name) != 0) {
            const HANDLE t = openForWriting(name, TRUNCATE_EXISTING);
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
                ::SetFileInformationByHandle(t, FileBasicInfo, &basic, sizeof basic);
                ::CloseHandle(h);
                handle = reinterpret_cast<std::intptr_t>(t);
                temp = name;
                return;
            }
            ::DeleteFileW(name);
        }
    }

    inPlace = true;
    handle = reinterpret_cast<std::intptr_t>(h);
    if (disk && !::SetEndOfFile(h)) {
        const DWORD error = ::GetLastError();
        ::CloseHandle(h);
        handle = -1;
        cannotCreate(*this, error);
    }
}

ExportFile::Impl::~Impl()
{
    if (handle != -1)
        ::CloseHandle(handleOf(*this));
    if (!committed) {
        if (!temp.empty())
            ::DeleteFileW(temp.c_str());
        else if (created)
            ::DeleteFileW(target.c_str());
    }
}

void ExportFile::Impl::write(const char *data, std::size_t size)
{
    while (size > 0) {
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(handleOf(*this), data, piece, &written, nullptr) || written == 0)
            throwStreamWriteError();
        data += written;
        size -= written;
    }
}

void ExportFile::Impl::commit()
{
    const HANDLE h = handleOf(*this);
    if (::GetFileType(h) == FILE_TYPE_DISK && !::FlushFileBuffers(h))
        throwStreamWriteError();
    handle = -1;
    if (!::CloseHandle(h))
        throwStreamWriteError();
    if (!temp.empty()) {
        if (!::ReplaceFileW(target.c_str(), temp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)
            && !::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            cannotCreate(*this, ::GetLastError()); // the destructor removes the temporary
        temp.clear();
    }
    committed = true;
}

} // namespace core
