// The export writer on Windows.
//
// The same rule as elsewhere:
// - A new name, or a file with one link, gets a new file written beside it
//   under a short temporary name; a new name gets it by a rename once it is
//   complete, an old file is replaced by ReplaceFileW. The new file is given
//   the old one's attributes, creation time and access rights before that,
//   and must have its owner: a file of another owner is written in place.
//   After the replace the access rights are checked (ReplaceFileW may drop
//   them without a word) and given again, or the old file comes back. Until
//   then the old file stays open with read sharing only, so no other
//   program changes it unseen. ReplaceFileW moves the old file to a backup
//   name of ours first: if it fails part-way, the old file is put back under
//   its name from there, and where that fails the message names the backup.
// - A file with several hard links, another owner, access rights a new file
//   cannot take, or a folder that lets us write it but not create a file
//   beside it, is written in place: its old contents are copied first to a
//   named backup (hidden, beside it or in the user's temporary folder), on
//   disk before the first byte of the file changes, and put back on any
//   failure; the backup goes once the new contents are on disk.
// - Whatever an export makes beside the file (the backup, the temporary, the
//   name the old file takes in a replace) is named first in a note in the
//   program's cache folder (%LOCALAPPDATA%\waybillgen), on disk before the
//   file exists. After a crash, the next export to that name or the next
//   start (recoverInterruptedExports) reads the note: the old contents go
//   back where the file is as the export left it, and are kept under a
//   visible name the user is told where it was changed since; temporaries go.
// Names are followed to the file they finally stand for (symbolic links and
// junctions), so a link stays a link, and handled in their long form (\\?\),
// so a folder near MAX_PATH works.
#include "exportfile.h"

#include "exception.h"
#include "exportfile_impl.h"

#include <windows.h>

#include <aclapi.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace core {

// The old contents of a file written in place, and its times, to put back.
struct ExportFile::Impl::Saved {
    HANDLE copy = INVALID_HANDLE_VALUE;
    std::filesystem::path path; // a hidden file beside the target or in the user's temporary folder
    std::uint64_t size = 0;
    FILETIME created{}, accessed{}, modified{};
    ~Saved();
};

// What only this system's writer keeps.
struct ExportFile::Impl::Own {
    HANDLE old = INVALID_HANDLE_VALUE; // the old file, held with read sharing only until it is replaced
    // The note in the cache folder naming the file and what this export made
    // beside it, held open without sharing while the export runs, so that a
    // recovery started meanwhile leaves it alone (see recoverFrom()).
    HANDLE note = INVALID_HANDLE_VALUE;
    std::filesystem::path noteName;
    std::filesystem::path spare; // the name ReplaceFileW gives the old file on its way out
    // The old file's owner and access rights (a self-relative descriptor),
    // which the new file carries; empty where the file system keeps none.
    std::vector<unsigned char> security;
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

// `call` is Open for the files the export writes, Status for a look at what a name stands for.
HANDLE sysCreate(const std::filesystem::path &path, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                 FileCall call = FileCall::Open)
{
    if (faulted(call))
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

bool seekTo(HANDLE h, std::uint64_t at)
{
    LARGE_INTEGER to;
    to.QuadPart = LONGLONG(at);
    return ::SetFilePointerEx(h, to, nullptr, FILE_BEGIN);
}

bool sysSeek(HANDLE h, std::uint64_t at) { return !faulted(FileCall::Status) && seekTo(h, at); }

bool sysTruncateAt(HANDLE h, std::uint64_t size)
{
    return !faulted(FileCall::Truncate) && seekTo(h, size) && ::SetEndOfFile(h);
}

bool sysBasicInfo(HANDLE h, FILE_BASIC_INFO &basic)
{
    return !faulted(FileCall::Mode) && ::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
}

bool sysFileInfo(HANDLE h, BY_HANDLE_FILE_INFORMATION &info, bool &disk)
{
    if (faulted(FileCall::Status))
        return false;
    disk = ::GetFileType(h) == FILE_TYPE_DISK;
    return ::GetFileInformationByHandle(h, &info);
}

bool sysSizeAndTimes(HANDLE h, std::uint64_t &size, FILETIME &created, FILETIME &accessed, FILETIME &modified)
{
    LARGE_INTEGER bytes{};
    if (faulted(FileCall::Status) || !::GetFileSizeEx(h, &bytes) || !::GetFileTime(h, &created, &accessed, &modified))
        return false;
    size = std::uint64_t(bytes.QuadPart);
    return true;
}

bool sysTimes(HANDLE h, const FILETIME &created, const FILETIME &accessed, const FILETIME &modified)
{
    return !faulted(FileCall::Times) && ::SetFileTime(h, &created, &accessed, &modified);
}

DWORD sysAttributes(const std::filesystem::path &path)
{
    return faulted(FileCall::Status) ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(path.c_str());
}

// The reparse data of a link; false for a file that is none (or cannot be read).
bool sysReparseData(HANDLE h, std::vector<unsigned char> &data, DWORD &got)
{
    return !faulted(FileCall::Status)
        && ::DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(), DWORD(data.size()), &got, nullptr);
}

DWORD sysFinalPath(HANDLE h, std::vector<wchar_t> &buffer)
{
    if (faulted(FileCall::Status))
        return 0;
    return ::GetFinalPathNameByHandleW(h, buffer.data(), DWORD(buffer.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
}

DWORD sysTempPath(std::vector<wchar_t> &buffer)
{
    return faulted(FileCall::Folder) ? 0 : ::GetTempPathW(DWORD(buffer.size()), buffer.data());
}

// Keeps the security descriptor a Get*SecurityInfo call returned (or its error).
bool keepDescriptor(DWORD error, PSECURITY_DESCRIPTOR sd, std::vector<unsigned char> &descriptor)
{
    if (error != ERROR_SUCCESS) {
        ::SetLastError(error);
        return false;
    }
    const auto *bytes = static_cast<const unsigned char *>(sd);
    descriptor.assign(bytes, bytes + ::GetSecurityDescriptorLength(sd));
    ::LocalFree(sd);
    return true;
}

// The owner and access rights of an open file, as a self-relative descriptor.
bool sysSecurity(HANDLE h, std::vector<unsigned char> &descriptor)
{
    if (faulted(FileCall::Owner))
        return false;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD error = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                          nullptr, nullptr, nullptr, nullptr, &sd);
    return keepDescriptor(error, sd, descriptor);
}

// The same for a file by name (the new file once it has the old one's name).
bool sysSecurityOf(const std::filesystem::path &path, std::vector<unsigned char> &descriptor)
{
    if (faulted(FileCall::Attributes))
        return false;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD error = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                                nullptr, nullptr, nullptr, nullptr, &sd);
    return keepDescriptor(error, sd, descriptor);
}

// Gives a file the access rights (DACL) of `descriptor`, inherited entries as they are.
bool sysSetAccess(HANDLE h, const std::filesystem::path &path, const std::vector<unsigned char> &descriptor)
{
    if (faulted(FileCall::Attributes))
        return false;
    const auto sd = const_cast<unsigned char *>(descriptor.data());
    PACL dacl = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !::GetSecurityDescriptorControl(sd, &control, &revision))
        return false;
    const SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION
        | ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
    const DWORD error = h != INVALID_HANDLE_VALUE
        ? ::SetSecurityInfo(h, SE_FILE_OBJECT, what, nullptr, nullptr, present ? dacl : nullptr, nullptr)
        : ::SetNamedSecurityInfoW(const_cast<wchar_t *>(path.c_str()), SE_FILE_OBJECT, what, nullptr, nullptr,
                                  present ? dacl : nullptr, nullptr);
    ::SetLastError(error);
    return error == ERROR_SUCCESS;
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
    if (const int error = injectedFault(FileCall::Rename)) {
        // A failure part-way leaves the files as the system would: the old
        // file already under the backup name.
        if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2)
            ::MoveFileExW(target.c_str(), backup.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        ::SetLastError(DWORD(error));
        return false;
    }
    return ::ReplaceFileW(target.c_str(), temp.c_str(), backup.c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr);
}

bool sysDelete(const std::filesystem::path &path)
{
    return !faulted(FileCall::Unlink) && ::DeleteFileW(path.c_str());
}

// Marks a file for removal once the last program holding it lets it go.
bool sysDeleteOnClose(const std::filesystem::path &path)
{
    if (faulted(FileCall::Unlink))
        return false;
    const HANDLE h = ::CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    return h != INVALID_HANDLE_VALUE && ::CloseHandle(h);
}

// --- Helpers. --------------------------------------------------------------

HANDLE handleOf(const ExportFile::Impl &impl) { return reinterpret_cast<HANDLE>(impl.handle); }

[[noreturn]] void cannotCreate(const ExportFile::Impl &impl, DWORD code)
{
    throwCannotCreate(impl.displayPath, systemErrorText(static_cast<int>(code)));
}

// Whether a file may be under `path`: only a name known to be free is not.
bool mayExist(const std::filesystem::path &path)
{
    if (sysAttributes(path) != INVALID_FILE_ATTRIBUTES)
        return true;
    const DWORD error = ::GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

// Removes a temporary or a backup of ours. Another program that opens a new
// file at once (a virus scanner, an indexer) can make a delete fail; the file
// is then marked to go once that program lets it go.
// True once it is gone or marked to go.
bool removeFile(const std::filesystem::path &path)
{
    if (sysDelete(path) || ::GetLastError() == ERROR_FILE_NOT_FOUND)
        return true;
    return sysDeleteOnClose(path);
}

// A name as the user writes it, without the long form's \\?\ prefix.
std::u16string shownName(const std::filesystem::path &path)
{
    std::wstring text = path.wstring();
    if (text.rfind(L"\\\\?\\UNC\\", 0) == 0)
        text = L"\\\\" + text.substr(8);
    else if (text.rfind(L"\\\\?\\", 0) == 0)
        text = text.substr(4);
    return std::u16string(text.begin(), text.end());
}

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
    const DWORD n = sysFinalPath(h, buffer);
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
        const HANDLE h = sysCreate(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, FileCall::Status);
        if (h == INVALID_HANDLE_VALUE)
            return path;
        std::vector<unsigned char> data(16 * 1024);
        DWORD got = 0;
        const bool read = sysReparseData(h, data, got);
        sysClose(h);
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

// --- The note in the cache folder. -------------------------------------------
//
// An export that makes a file beside the target (a backup of the old
// contents, a temporary) first names it in a note in the cache folder, on
// disk before the file exists; the note goes once nothing of the export is
// left to undo. After a crash, recoverFrom() reads the note and puts things
// right. The note's first character is its state:
constexpr wchar_t kCopying = L'c';   // the backup is being written; the file has not changed
constexpr wchar_t kHeld = L'h';      // the backup holds the only good copy of the old contents
constexpr wchar_t kVoid = L'v';      // the file has its new contents on disk; the backup is not needed
constexpr wchar_t kReplacing = L'r'; // a new file under a temporary name, on its way to the name
// A file may have been written this long after the backup's last-write time
// and still be as the export left it: the backup is touched after every write
// into the file, and a kill between the two leaves the file a moment later.
constexpr std::uint64_t kWriteMargin = 2 * 10000000ull; // 2 s in 100 ns units

struct Note {
    wchar_t state = 0;
    std::filesystem::path target;
    std::filesystem::path copy;  // the backup (kCopying, kHeld, kVoid) or the temporary (kReplacing)
    std::filesystem::path spare; // the name the old file takes in a replace (kReplacing)
    std::uint64_t size = 0;      // the old contents' size and times
    FILETIME created{}, accessed{}, modified{};
};

bool sysMakeFolder(const std::filesystem::path &path)
{
    return !faulted(FileCall::Folder) && ::CreateDirectoryW(path.c_str(), nullptr);
}

bool sysSetAttributes(const std::filesystem::path &path, DWORD attributes)
{
    return !faulted(FileCall::Mode) && ::SetFileAttributesW(path.c_str(), attributes);
}

// Moves the backup's last-write time on to now (see kWriteMargin).
bool sysTouch(HANDLE h)
{
    if (faulted(FileCall::Times))
        return false;
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    return ::SetFileTime(h, nullptr, nullptr, &now);
}

// The notes in the cache folder.
std::vector<std::filesystem::path> sysListNotes(const std::filesystem::path &cache)
{
    std::vector<std::filesystem::path> found;
    if (faulted(FileCall::Folder))
        return found;
    WIN32_FIND_DATAW data;
    const HANDLE h = ::FindFirstFileW((cache / L"pending-*").c_str(), &data);
    if (h == INVALID_HANDLE_VALUE)
        return found;
    do {
        if (std::wstring_view(data.cFileName).rfind(L"pending-", 0) == 0)
            found.push_back(cache / data.cFileName);
    } while (::FindNextFileW(h, &data));
    ::FindClose(h);
    return found;
}

// The program's cache folder (%LOCALAPPDATA%\waybillgen, else in the user's
// temporary folder), made when missing and `make` is set; empty when there is none.
std::filesystem::path cacheFolder(bool make)
{
    std::vector<wchar_t> buffer(32768);
    DWORD n = ::GetEnvironmentVariableW(L"LOCALAPPDATA", buffer.data(), DWORD(buffer.size()));
    if (n == 0 || n >= buffer.size()) {
        n = sysTempPath(buffer);
        if (n == 0 || n >= buffer.size())
            return {};
    }
    const std::filesystem::path folder = longForm(std::filesystem::path(std::wstring(buffer.data(), n)) / L"waybillgen");
    const DWORD attributes = sysAttributes(folder);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return folder;
    if (!make || (!sysMakeFolder(folder) && ::GetLastError() != ERROR_ALREADY_EXISTS))
        return {};
    return folder;
}

// The note's name for `target`: one per file, whatever the case of its name.
std::filesystem::path noteName(const std::filesystem::path &cache, const std::filesystem::path &target)
{
    std::wstring key = target.wstring();
    if (!key.empty())
        ::CharUpperBuffW(key.data(), DWORD(key.size()));
    std::uint64_t hash = 0xcbf29ce484222325ull; // FNV-1a
    for (const wchar_t c : key)
        hash = (hash ^ std::uint64_t(c)) * 0x100000001b3ull;
    std::wstring hex;
    for (int i = 0; i < 16; ++i, hash >>= 4)
        hex.insert(hex.begin(), L"0123456789abcdef"[hash & 15]);
    return cache / (L"pending-" + hex);
}

std::uint64_t ticksOf(const FILETIME &t) { return (std::uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

FILETIME fileTimeOf(std::uint64_t ticks)
{
    FILETIME t;
    t.dwLowDateTime = DWORD(ticks);
    t.dwHighDateTime = DWORD(ticks >> 32);
    return t;
}

// Writes the whole note through `h` (held by the export), on disk when it returns true.
bool writeNote(HANDLE h, const Note &note)
{
    std::wstring text(1, note.state);
    for (const std::wstring &line : {note.target.wstring(), note.copy.wstring(), note.spare.wstring(),
                                     std::to_wstring(note.size), std::to_wstring(ticksOf(note.created)),
                                     std::to_wstring(ticksOf(note.accessed)), std::to_wstring(ticksOf(note.modified))})
        text += L'\n' + line;
    text += L'\n';
    return sysTruncateAt(h, 0) && sysWriteAll(h, reinterpret_cast<const char *>(text.data()), text.size() * sizeof(wchar_t))
        && sysSync(h);
}

// Changes only the note's state, a write too small to be cut in half.
bool setNoteState(HANDLE h, wchar_t state)
{
    return sysSeek(h, 0) && sysWriteAll(h, reinterpret_cast<const char *>(&state), sizeof state) && sysSync(h);
}

// Lets the note go without removing it: the next recovery reads it.
void releaseNote(ExportFile::Impl::Own &system)
{
    if (system.note != INVALID_HANDLE_VALUE) {
        sysClose(system.note);
        system.note = INVALID_HANDLE_VALUE;
    }
    system.noteName.clear();
}

// Closes the note and removes it: nothing of the export is left to recover.
void dropNote(ExportFile::Impl::Own &own)
{
    if (own.note != INVALID_HANDLE_VALUE) {
        sysClose(own.note);
        own.note = INVALID_HANDLE_VALUE;
    }
    if (!own.noteName.empty()) {
        removeFile(own.noteName);
        own.noteName.clear();
    }
}

// Opens the note for `target` for this export, without sharing; false where
// there is no cache folder or the note cannot be made.
bool openNote(ExportFile::Impl::Own &system, const std::filesystem::path &target)
{
    releaseNote(system);
    const std::filesystem::path cache = cacheFolder(true);
    if (cache.empty()) {
        if (::GetLastError() == ERROR_SUCCESS)
            ::SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    system.noteName = noteName(cache, target);
    system.note = sysCreate(system.noteName, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, FileCall::Note);
    if (system.note == INVALID_HANDLE_VALUE) {
        system.noteName.clear();
        return false;
    }
    return true;
}

// Reads a note: 0, ERROR_INVALID_DATA for a note cut short while it was
// written (it named nothing that exists yet), or the error opening it.
DWORD readNote(const std::filesystem::path &name, Note &note)
{
    const HANDLE h = sysCreate(name, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, FileCall::Note);
    if (h == INVALID_HANDLE_VALUE)
        return ::GetLastError();
    std::string bytes;
    std::vector<char> buffer(64 * 1024);
    DWORD got = 0;
    bool read = true;
    while (bytes.size() < (1u << 20) && (read = sysRead(h, buffer.data(), DWORD(buffer.size()), got)) && got > 0)
        bytes.append(buffer.data(), got);
    const DWORD error = read ? 0 : ::GetLastError();
    sysClose(h);
    if (error != 0)
        return error;
    std::vector<std::wstring> lines(1);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const wchar_t c = wchar_t(std::uint8_t(bytes[i]) | (std::uint8_t(bytes[i + 1]) << 8));
        if (c == L'\n')
            lines.emplace_back();
        else
            lines.back() += c;
    }
    if (lines.size() != 9 || !lines.back().empty() || lines[0].size() != 1 || lines[1].empty())
        return ERROR_INVALID_DATA;
    try {
        note.state = lines[0][0];
        note.target = lines[1];
        note.copy = lines[2];
        note.spare = lines[3];
        note.size = std::stoull(lines[4]);
        note.created = fileTimeOf(std::stoull(lines[5]));
        note.accessed = fileTimeOf(std::stoull(lines[6]));
        note.modified = fileTimeOf(std::stoull(lines[7]));
    } catch (const std::exception &) {
        return ERROR_INVALID_DATA;
    }
    return 0;
}

// A new file with a short temporary name in `dir`, named in the export's
// note (`note`, its copy set here) before it exists, so that a crash never
// leaves a file nobody knows of. Without a note, just the file.
HANDLE createNoted(ExportFile::Impl::Own &system, Note note, const std::filesystem::path &dir, DWORD access,
                   DWORD flags, std::filesystem::path &name)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path candidate = dir / temporaryName("~wbg");
        note.copy = candidate;
        if (system.note != INVALID_HANDLE_VALUE && !writeNote(system.note, note))
            return INVALID_HANDLE_VALUE;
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

// A file system that keeps no owners or access rights (FAT, some shares).
bool noSecurityHere(DWORD error)
{
    return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION || error == ERROR_CALL_NOT_IMPLEMENTED;
}

// Whether two descriptors name the same owner.
bool sameOwner(const std::vector<unsigned char> &a, const std::vector<unsigned char> &b)
{
    PSID ownerA = nullptr, ownerB = nullptr;
    BOOL defaulted = FALSE;
    ::GetSecurityDescriptorOwner(const_cast<unsigned char *>(a.data()), &ownerA, &defaulted);
    ::GetSecurityDescriptorOwner(const_cast<unsigned char *>(b.data()), &ownerB, &defaulted);
    if (!ownerA || !ownerB)
        return ownerA == ownerB;
    return ::EqualSid(ownerA, ownerB);
}

// Whether two descriptors grant the same access: the same entries, in the
// same order, inherited or protected alike.
bool sameAccess(const std::vector<unsigned char> &a, const std::vector<unsigned char> &b)
{
    const auto sdA = const_cast<unsigned char *>(a.data()), sdB = const_cast<unsigned char *>(b.data());
    PACL aclA = nullptr, aclB = nullptr;
    BOOL presentA = FALSE, presentB = FALSE, defaulted = FALSE;
    SECURITY_DESCRIPTOR_CONTROL controlA = 0, controlB = 0;
    DWORD revision = 0;
    if (!::GetSecurityDescriptorDacl(sdA, &presentA, &aclA, &defaulted) || !::GetSecurityDescriptorDacl(sdB, &presentB, &aclB, &defaulted)
        || !::GetSecurityDescriptorControl(sdA, &controlA, &revision) || !::GetSecurityDescriptorControl(sdB, &controlB, &revision))
        return false;
    if ((controlA & SE_DACL_PROTECTED) != (controlB & SE_DACL_PROTECTED))
        return false;
    if (!presentA || !aclA || !presentB || !aclB) // no DACL: everyone may do everything
        return (presentA && aclA) == (presentB && aclB);
    if (aclA->AceCount != aclB->AceCount)
        return false;
    for (WORD i = 0; i < aclA->AceCount; ++i) {
        void *aceA = nullptr, *aceB = nullptr;
        if (!::GetAce(aclA, i, &aceA) || !::GetAce(aclB, i, &aceB))
            return false;
        const WORD size = static_cast<ACE_HEADER *>(aceA)->AceSize;
        if (size != static_cast<ACE_HEADER *>(aceB)->AceSize || std::memcmp(aceA, aceB, size) != 0)
            return false;
    }
    return true;
}

// Whether the new file `h` carries the old file's owner and access rights
// (`old`), given the latter where it lacked them; false where it cannot.
bool takesIdentity(HANDLE h, const std::filesystem::path &name, const std::vector<unsigned char> &old)
{
    std::vector<unsigned char> made;
    if (!sysSecurity(h, made) || !sameOwner(made, old))
        return false; // a file of another owner is written in place, which keeps it
    if (sameAccess(made, old))
        return true;
    return sysSetAccess(h, name, old) && sysSecurity(h, made) && sameAccess(made, old);
}

// Copies the old contents of `h` to a backup named in the export's note, on
// disk before the note says it holds them; 0, or the error that prevented it.
DWORD saveContents(HANDLE h, const std::filesystem::path &target, ExportFile::Impl::Saved &saved,
                   ExportFile::Impl::Own &system)
{
    if (!sysSizeAndTimes(h, saved.size, saved.created, saved.accessed, saved.modified))
        return ::GetLastError();
    // Without a note nothing would find the backup after a crash: refused.
    if (!openNote(system, target))
        return ::GetLastError();
    Note note;
    note.state = kCopying;
    note.target = target;
    note.size = saved.size;
    note.created = saved.created;
    note.accessed = saved.accessed;
    note.modified = saved.modified;
    // A named file beside the target, else in the user's temporary folder.
    const DWORD flags = FILE_ATTRIBUTE_HIDDEN;
    const DWORD access = GENERIC_READ | GENERIC_WRITE | DELETE;
    std::filesystem::path &name = saved.path;
    saved.copy = createNoted(system, note, folderOf(target), access, flags, name);
    if (saved.copy == INVALID_HANDLE_VALUE) {
        std::vector<wchar_t> temp(MAX_PATH + 1);
        const DWORD n = sysTempPath(temp);
        if (n == 0 || n > MAX_PATH)
            return ::GetLastError();
        saved.copy = createNoted(system, note, longForm(std::wstring(temp.data(), n)), access, flags, name);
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
    return sysSync(saved.copy) && setNoteState(system.note, kHeld) && sysSeek(h, 0) ? 0 : ::GetLastError();
}

// Puts the saved contents back into `h`; false when that failed too. The
// backup is touched after each write, so that a restore cut short is
// finished by the next recovery rather than taken for someone's edit.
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
        if (!sysWriteAll(h, buffer.data(), got) || !sysTouch(saved.copy))
            return false;
    }
    const bool whole = sysTruncateAt(h, saved.size) && sysTouch(saved.copy) && sysSync(h);
    sysTimes(h, saved.created, saved.accessed, saved.modified); // the contents count; the times are a courtesy
    return whole;
}

// The backup is no longer needed (the file holds its old contents, or its
// new ones on disk: `replaced`): closed and removed, and the note with it.
// A backup that cannot be removed stays in the note for the next recovery,
// marked void where it must not come back; false then.
bool dropSaved(ExportFile::Impl &impl, bool replaced = false)
{
    if (!impl.saved)
        return true;
    const bool voided = !replaced || (impl.own->note != INVALID_HANDLE_VALUE && setNoteState(impl.own->note, kVoid));
    const std::filesystem::path path = impl.saved->path;
    impl.saved.reset();
    const bool removed = path.empty() || removeFile(path);
    if (removed || !voided)
        dropNote(*impl.own);
    return removed;
}

// --- Recovery after a crash. ------------------------------------------------

// The outcome of looking at what an interrupted export left.

// Removes a file an export made beside the target, unless that export still
// holds it (it opens its files without sharing); false then.
bool removeIfIdle(const std::filesystem::path &path)
{
    if (path.empty())
        return true;
    const HANDLE h = sysCreate(path, DELETE, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (h == INVALID_HANDLE_VALUE)
        return ::GetLastError() != ERROR_SHARING_VIOLATION;
    sysClose(h);
    removeFile(path);
    return true;
}

// A visible name for a backup that stays, beside where it is.
std::filesystem::path keepUnderName(const std::filesystem::path &target, const std::filesystem::path &backup)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path name = folderOf(backup) / (target.filename().wstring() + L"." + std::filesystem::path(temporaryName("wbgsave-")).wstring());
        if (sysMove(backup, name, MOVEFILE_WRITE_THROUGH)) {
            sysSetAttributes(name, FILE_ATTRIBUTE_NORMAL);
            return name;
        }
        if (::GetLastError() != ERROR_ALREADY_EXISTS && ::GetLastError() != ERROR_FILE_EXISTS)
            break;
    }
    return backup;
}

// Puts back the old contents a held backup keeps, where the file is still as
// the export left it; keeps the backup under a visible name where it was
// changed since.
Recovered putBackHeld(const std::filesystem::path &noteFile, const Note &note)
{
    ExportFile::Impl::Saved saved;
    saved.copy = sysCreate(note.copy, GENERIC_READ | GENERIC_WRITE | DELETE, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (saved.copy == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            removeFile(noteFile); // gone: removed after the export ended, before its note
            return {};
        }
        return {error == ERROR_SHARING_VIOLATION ? Recovered::Busy : Recovered::Failed, note.copy, int(error)};
    }
    saved.path = note.copy;
    saved.size = note.size;
    saved.created = note.created;
    saved.accessed = note.accessed;
    saved.modified = note.modified;
    std::uint64_t size = 0;
    FILETIME c{}, a{}, backupWritten{};
    if (!sysSizeAndTimes(saved.copy, size, c, a, backupWritten))
        return {Recovered::Failed, note.copy, int(::GetLastError())};
    const HANDLE h = sysCreate(note.target, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    DWORD error = h == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
    bool changed = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || size != note.size;
    if (h != INVALID_HANDLE_VALUE) {
        std::uint64_t now = 0;
        FILETIME tc{}, ta{}, written{};
        if (!sysSizeAndTimes(h, now, tc, ta, written))
            error = ::GetLastError();
        else
            changed = changed || ticksOf(written) > ticksOf(backupWritten) + kWriteMargin;
    }
    if (changed) {
        if (h != INVALID_HANDLE_VALUE)
            sysClose(h);
        sysClose(saved.copy);
        saved.copy = INVALID_HANDLE_VALUE;
        const std::filesystem::path kept = keepUnderName(note.target, note.copy);
        removeFile(noteFile);
        return {Recovered::Kept, kept, 0};
    }
    if (error != 0) {
        if (h != INVALID_HANDLE_VALUE)
            sysClose(h);
        return {Recovered::Failed, note.copy, int(error)};
    }
    const bool back = restoreContents(h, saved);
    error = ::GetLastError();
    sysClose(h);
    if (!back)
        return {Recovered::Failed, note.copy, int(error ? error : DWORD(ERROR_WRITE_FAULT))};
    sysClose(saved.copy);
    saved.copy = INVALID_HANDLE_VALUE;
    removeFile(note.copy);
    removeFile(noteFile);
    return {Recovered::PutBack, {}, 0};
}

// Settles what the export of the note `noteFile` left when it was cut short.
Recovered recoverFrom(const std::filesystem::path &noteFile)
{
    Note note;
    if (const DWORD error = readNote(noteFile, note)) {
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return {};
        if (error == ERROR_SHARING_VIOLATION)
            return {Recovered::Busy, {}, int(error)}; // an export is writing now
        if (error == ERROR_INVALID_DATA) {
            removeFile(noteFile); // cut short while written: it named nothing there is yet
            return {};
        }
        return {Recovered::Failed, {}, int(error)};
    }
    switch (note.state) {
    case kHeld:
        return putBackHeld(noteFile, note);
    case kReplacing: {
        if (!removeIfIdle(note.copy))
            return {Recovered::Busy, {}, ERROR_SHARING_VIOLATION};
        Recovered result;
        // A replace cut short after the old file took the spare name and
        // before the new one took its own: the old file goes back.
        if (!note.spare.empty() && sysAttributes(note.spare) != INVALID_FILE_ATTRIBUTES) {
            if (mayExist(note.target))
                removeFile(note.spare);
            else if (sysMove(note.spare, note.target, MOVEFILE_WRITE_THROUGH))
                result.what = Recovered::PutBack;
            else
                return {Recovered::Failed, note.spare, int(::GetLastError())};
        }
        removeFile(noteFile);
        return result;
    }
    default: // copying (the file unchanged) or void (its new contents on disk): the backup goes
        if (!removeIfIdle(note.copy))
            return {Recovered::Busy, {}, ERROR_SHARING_VIOLATION};
        removeFile(noteFile);
        return {};
    }
}


} // namespace

ExportFile::Impl::Saved::~Saved()
{
    if (copy != INVALID_HANDLE_VALUE)
        sysClose(copy);
}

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
    own = std::make_shared<Own>();
    // What an earlier export to this file left when it was cut short is
    // settled first; the export goes on over the file as it is then.
    const std::filesystem::path cache = cacheFolder(false);
    const auto settle = [&](const std::filesystem::path &name) {
        if (cache.empty())
            return;
        const Recovered found = recoverFrom(noteName(cache, name));
        if (found.what == Recovered::Busy)
            cannotCreate(*this, ERROR_SHARING_VIOLATION);
        if (found.what == Recovered::Failed && found.backup.empty())
            cannotCreate(*this, DWORD(found.error));
        if (found.what == Recovered::Failed)
            throwCannotCreate(displayPath, recoveryText(found, displayPath, shownName(found.backup)));
        if (const std::u16string text = recoveryText(found, displayPath, shownName(found.backup)); !text.empty())
            note += (note.empty() ? u"" : u"\n") + text;
    };
    settle(target);
    const std::filesystem::path named = target;
    Note noted;
    noted.state = kReplacing;
    // The probe follows links to the file itself.
    const HANDLE probe = sysCreate(target, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, FileCall::Status);
    if (probe == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_NOT_FOUND)
            cannotCreate(*this, error);
        // A new file, made under a temporary name: the name appears only
        // with the complete file.
        std::filesystem::path name;
        openNote(*own, target); // without one, a crash may leave the temporary behind
        noted.target = target;
        const HANDLE h = createNoted(*own, noted, folderOf(target), GENERIC_WRITE | DELETE, FILE_ATTRIBUTE_NORMAL, name);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD error = ::GetLastError();
            dropNote(*own);
            cannotCreate(*this, error);
        }
        handle = reinterpret_cast<std::intptr_t>(h);
        temp = name;
        created = true;
        return;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    bool disk = false;
    const bool known = sysFileInfo(probe, info, disk);
    if (!known) {
        const DWORD error = ::GetLastError();
        sysClose(probe);
        cannotCreate(*this, error);
    }
    if (disk)
        target = finalPath(probe, target);
    sysClose(probe);
    if (!cache.empty() && noteName(cache, target) != noteName(cache, named))
        settle(target);
    // A folder is no file; a file marked read-only is refused.
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY))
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
    const DWORD nameAttributes = sysAttributes(target);
    const bool link = nameAttributes == INVALID_FILE_ATTRIBUTES || (nameAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    // The owner and access rights the new file must carry; where they cannot
    // be read, the file is written in place, which keeps them.
    bool secured = sysSecurity(h, own->security);
    if (!secured && noSecurityHere(::GetLastError())) {
        own->security.clear();
        secured = true;
    }
    if (info.nNumberOfLinks == 1 && !link && secured) {
        std::filesystem::path name;
        // The name the old file takes on its way out, chosen now so that the
        // note names it before it exists.
        for (int attempt = 0; attempt < 100 && (own->spare.empty() || mayExist(own->spare)); ++attempt)
            own->spare = folderOf(target) / temporaryName("~wbg");
        openNote(*own, target); // without one, a crash may leave the temporary behind
        noted.target = target;
        noted.spare = own->spare;
        const HANDLE t = createNoted(*own, noted, folderOf(target), GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC,
                                     FILE_ATTRIBUTE_NORMAL, name);
        DWORD error = t == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
        if (t != INVALID_HANDLE_VALUE) {
            // The new file takes the old one's attributes, creation time,
            // owner and access rights itself: not every ReplaceFileW carries
            // them over (Wine's does not), and one that cannot merge them
            // would drop them without a word.
            FILE_BASIC_INFO basic{};
            basic.CreationTime.LowPart = info.ftCreationTime.dwLowDateTime;
            basic.CreationTime.HighPart = LONG(info.ftCreationTime.dwHighDateTime);
            basic.FileAttributes = info.dwFileAttributes
                & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
            if (basic.FileAttributes == 0)
                basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
            const bool identity = own->security.empty() || takesIdentity(t, name, own->security);
            if (identity && sysBasicInfo(t, basic)) {
                own->old = h;
                handle = reinterpret_cast<std::intptr_t>(t);
                temp = name;
                return;
            }
            // Another owner or access rights the new file cannot take: in place.
            error = identity ? ::GetLastError() : DWORD(ERROR_ACCESS_DENIED);
            sysClose(t);
            removeFile(name);
        }
        dropNote(*own);
        own->spare.clear();
        if (!identityReason(error)) {
            sysClose(h);
            cannotCreate(*this, error);
        }
    }

    // In place: the old contents go aside before the first byte is written.
    inPlace = true;
    handle = reinterpret_cast<std::intptr_t>(h);
    saved = std::make_unique<Saved>();
    if (const DWORD error = saveContents(h, target, *saved, *own)) {
        dropSaved(*this);
        handle = -1;
        sysClose(h);
        cannotCreate(*this, error);
    }
}

std::vector<std::u16string> recoverInterruptedExports()
{
    std::vector<std::u16string> lines;
    const std::filesystem::path cache = cacheFolder(false);
    if (cache.empty())
        return lines;
    for (const std::filesystem::path &noteFile : sysListNotes(cache)) {
        Note note; // for the name of the file, as the user knows it
        readNote(noteFile, note);
        const Recovered found = recoverFrom(noteFile);
        if (found.what == Recovered::Failed && found.backup.empty())
            continue; // nothing known yet: the next export to that name or the next start tries again
        if (std::u16string text = recoveryText(found, shownName(note.target), shownName(found.backup)); !text.empty())
            lines.push_back(std::move(text));
    }
    return lines;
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
    if (saved && handle != -1 && !restoreContents(handleOf(*this), *saved)) {
        // The old contents stay in their copy, which the message names.
        const std::u16string where = shownName(saved->path);
        saved.reset();
        releaseNote(*own); // it stays, for the next start to try again
        throw Exception(u"Stream write error\n" + keptAtText(where));
    }
    dropSaved(*this);
    if (handle != -1) {
        sysClose(handleOf(*this));
        handle = -1;
    }
    if (own->old != INVALID_HANDLE_VALUE) {
        sysClose(own->old);
        own->old = INVALID_HANDLE_VALUE;
    }
    if (!temp.empty()) {
        removeFile(temp);
        temp.clear();
    }
    dropNote(*own);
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
    if (own && own->old != INVALID_HANDLE_VALUE)
        sysClose(own->old);
    if (!committed && !temp.empty())
        removeFile(temp);
    if (own)
        releaseNote(*own);
}

void ExportFile::Impl::write(const char *data, std::size_t size)
{
    if (abandoned || committed)
        throwStreamWriteError();
    // The backup is touched after each write (see kWriteMargin).
    if (!sysWriteAll(handleOf(*this), data, size) || (saved && !sysTouch(saved->copy))) {
        const DWORD error = ::GetLastError();
        abandon(); // raises, naming where the old contents are, when they cannot be put back
        throwStreamWriteError(int(error));
    }
    written += size;
}

namespace {

// Puts the old file back under its name from `backup`; raises, naming
// `backup`, where that fails and the old file is there.
void putBackFromBackup(const ExportFile::Impl &impl, const std::filesystem::path &backup, DWORD flags,
                       const std::u16string &failure)
{
    if (sysMove(backup, impl.target, flags | MOVEFILE_WRITE_THROUGH))
        return;
    if (::GetLastError() == ERROR_FILE_NOT_FOUND && sysAttributes(backup) == INVALID_FILE_ATTRIBUTES)
        return; // nothing was moved there
    throw Exception(failure + u"\n" + keptAtText(shownName(backup)));
}

} // namespace

void ExportFile::Impl::commit()
{
    const HANDLE h = handleOf(*this);
    if ((saved && !sysTruncateAt(h, written)) || !sysSync(h)) {
        const DWORD error = ::GetLastError();
        abandon(); // raises, naming where the old contents are, when they cannot be put back
        throwStreamWriteError(int(error));
    }
    if (saved) {
        committed = true; // on disk: the copy is no longer needed
        handle = -1;
        dropSaved(*this, true);
        sysClose(h);
        return;
    }
    handle = -1;
    if (!sysClose(h))
        throwStreamWriteError(); // the destructor removes the temporary
    if (created) {
        if (!sysMove(temp, target, MOVEFILE_WRITE_THROUGH)) // fails if the name was taken meanwhile
            cannotCreate(*this, ::GetLastError());
        temp.clear();
        committed = true;
        dropNote(*own);
        return;
    }
    // ReplaceFileW opens the old file itself: ours is let go only now.
    sysClose(own->old);
    own->old = INVALID_HANDLE_VALUE;
    const std::filesystem::path backup = own->spare;
    bool replaced = sysReplace(target, temp, backup);
    DWORD error = replaced ? 0 : ::GetLastError();
    if (!replaced && noSecurityHere(error)) {
        // A file system without ReplaceFileW: a rename over the old file,
        // which the new one's own owner and access rights allow.
        replaced = sysMove(temp, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        error = replaced ? 0 : ::GetLastError();
    }
    if (!replaced) {
        // Failed part-way (ERROR_UNABLE_TO_MOVE_REPLACEMENT_2): the old file
        // is under the backup name, and goes back under its own. The
        // destructor removes the temporary.
        const std::u16string failure = u"Cannot create file \"" + displayPath + u"\". ";
        std::u16string reason = systemErrorText(int(error));
        while (!reason.empty() && std::u16string_view(u" \t\r\n.").find(reason.back()) != std::u16string_view::npos)
            reason.pop_back();
        if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 || !mayExist(target))
            putBackFromBackup(*this, backup, 0, failure + reason);
        cannotCreate(*this, error);
    }
    temp.clear(); // the new file has the name now
    // ReplaceFileW may have dropped the old file's access rights where it
    // could not merge them (REPLACEFILE_IGNORE_MERGE_ERRORS): they are given
    // again, and where they cannot be, the old file comes back from the backup.
    if (!own->security.empty()) {
        std::vector<unsigned char> now;
        bool kept = sysSecurityOf(target, now) && sameAccess(now, own->security);
        if (!kept) {
            ::SetLastError(ERROR_SUCCESS); // a system that takes the rights but keeps others has no reason to give
            kept = sysSetAccess(INVALID_HANDLE_VALUE, target, own->security) && sysSecurityOf(target, now)
                && sameAccess(now, own->security);
        }
        if (!kept) {
            const DWORD reason = ::GetLastError();
            putBackFromBackup(*this, backup, MOVEFILE_REPLACE_EXISTING, u"Stream write error");
            throwStreamWriteError(int(reason));
        }
    }
    committed = true;
    // A spare that cannot be removed stays in the note: the next recovery removes it.
    if (removeFile(backup))
        dropNote(*own);
    else
        releaseNote(*own);
}

} // namespace core
