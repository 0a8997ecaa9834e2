// The export writer on POSIX systems.
//
// How the new contents reach the name, the rule careful editors follow:
// - A new name, or a regular file with one link whose owner, group, mode and
//   extended attributes (ACLs included) a file made beside it can take: the
//   bytes go to a temporary with a short name beside it, are flushed to disk,
//   and a rename puts it in place. A failure or an abandoned export leaves
//   the old file exactly as it was, and never a partial file under the name.
//   When the temporary cannot be made for any other reason than those (no
//   space, no inode, a quota, too many open files), the export fails.
// - In place, because a replace would change what the name stands for: other
//   hard links would keep the old contents, another user's file would become
//   ours, or the folder lets us write the file but not create one beside it.
//   The old contents are copied aside first (an unnamed file beside it, or in
//   the user's cache folder), the new bytes overwrite the file, and any failure
//   or abandon puts the copy back. Where no copy can be made, the export is
//   refused rather than risk the file.
// - A target that is no regular file (FIFO, device, the pipe behind
//   /dev/stdout) is opened as it is and written; there is nothing to undo.
// Symbolic links to regular files are followed to the file they name, so a
// link stays a link and its target is written by the same rule.
#include "exportfile.h"

#include "exception.h"
#include "exportfile_impl.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace core {

// The old contents of a file written in place, and its times, to put back.
struct ExportFile::Impl::Saved {
    int copy = -1; // an unnamed file (removed by the system when closed)
    off_t size = 0;
    timespec times[2]{};
    ~Saved()
    {
        if (copy >= 0)
            ::close(copy);
    }
};

namespace {

// --- The system calls, each through the test hook. -------------------------

// The call fails with the injected error: errno set, -1 returned.
bool faulted(FileCall call)
{
    if (const int error = injectedFault(call)) {
        errno = error;
        return true;
    }
    return false;
}

int sysOpen(const char *path, int flags, mode_t mode = 0)
{
    if (faulted(FileCall::Open))
        return -1;
    int fd;
    do
        fd = ::open(path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

ssize_t sysRead(int fd, void *buffer, std::size_t size, off_t offset)
{
    if (faulted(FileCall::Read))
        return -1;
    ssize_t n;
    do
        n = ::pread(fd, buffer, size, offset);
    while (n < 0 && errno == EINTR);
    return n;
}

// All of `size` bytes, at `offset` or (-1) at the file's position; false on failure.
bool sysWriteAll(int fd, const char *data, std::size_t size, off_t offset = -1)
{
    while (size > 0) {
        if (faulted(FileCall::Write))
            return false;
        const ssize_t n = offset < 0 ? ::write(fd, data, size) : ::pwrite(fd, data, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= std::size_t(n);
        if (offset >= 0)
            offset += n;
    }
    return true;
}

// Some files (pipes, devices, some file systems) cannot be synced, which is no failure.
bool sysSync(int fd)
{
    if (faulted(FileCall::Sync))
        return false;
    return ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS || errno == ENOTSUP;
}

bool sysTruncate(int fd, off_t size) { return !faulted(FileCall::Truncate) && ::ftruncate(fd, size) == 0; }
bool sysOwner(int fd, uid_t uid, gid_t gid) { return !faulted(FileCall::Owner) && ::fchown(fd, uid, gid) == 0; }
bool sysMode(int fd, mode_t mode) { return !faulted(FileCall::Mode) && ::fchmod(fd, mode) == 0; }
// Gives the file `fd`, made without a name, the name `to`; fails if `to` exists.
bool sysLink(int fd, const char *to)
{
    if (faulted(FileCall::Link))
        return false;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to, AT_SYMLINK_FOLLOW) == 0;
}

bool sysUnlink(const char *path) { return !faulted(FileCall::Unlink) && ::unlink(path) == 0; }
bool sysTimes(int fd, const timespec times[2]) { return !faulted(FileCall::Times) && ::futimens(fd, times) == 0; }

// A close that fails has still released the descriptor (Linux, and POSIX
// leaves it unspecified): it is never retried.
bool sysClose(int fd)
{
    if (faulted(FileCall::Close)) {
        ::close(fd);
        return false;
    }
    return ::close(fd) == 0 || errno == EINTR;
}

// Renames without replacing a file that appeared meanwhile, where the system can.
bool sysRename(const char *from, const char *to, bool replace)
{
    if (faulted(FileCall::Rename))
        return false;
    if (!replace) {
        if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
            return true;
        if (errno != EINVAL && errno != ENOSYS)
            return false;
    }
    return ::rename(from, to) == 0;
}

// --- Helpers. --------------------------------------------------------------

// strerror_r comes in a GNU and an XSI flavour.
[[maybe_unused]] const char *messageOf(int result, const char *buffer) { return result == 0 ? buffer : "Unknown error"; }
[[maybe_unused]] const char *messageOf(const char *result, const char *) { return result; }

[[noreturn]] void cannotCreate(const ExportFile::Impl &impl, int code)
{
    throwCannotCreate(impl.displayPath, systemErrorText(code));
}

int fdOf(const ExportFile::Impl &impl) { return static_cast<int>(impl.handle); }

std::filesystem::path folderOf(const std::filesystem::path &path)
{
    return path.has_parent_path() ? path.parent_path() : ".";
}

// Failures that say a new file cannot be what the old one is (not ours to
// make, own or mark), as opposed to a lack of space, inodes or descriptors.
bool identityReason(int error)
{
    return error == EPERM || error == EACCES || error == ENOTSUP || error == EOPNOTSUPP;
}

// The file a name finally stands for, following symbolic links one by one so
// that a link to a file not yet made names that file.
std::filesystem::path followLinks(std::filesystem::path path)
{
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return path;
        std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
        if (n < 0)
            return path;
        link.resize(static_cast<std::size_t>(n));
        const std::filesystem::path next(link);
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return path; // a loop: opening it reports it
}

// A new file with a short temporary name in `dir`; -1 with errno on failure.
int createTemporary(const std::filesystem::path &dir, mode_t mode, std::filesystem::path &name, int access = O_WRONLY)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path candidate = dir / temporaryName(".wbg");
        const int fd = sysOpen(candidate.c_str(), access | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
        if (fd >= 0 || errno != EEXIST) {
            if (fd >= 0)
                name = candidate;
            return fd;
        }
    }
    return -1;
}

std::vector<std::string> attributeNames(ssize_t size, const std::vector<char> &list)
{
    std::vector<std::string> names;
    for (const char *name = list.data(); name < list.data() + size; name += std::strlen(name) + 1)
        names.emplace_back(name);
    return names;
}

// The names of a file's extended attributes; false with errno on failure. A
// file system without them has none.
bool listAttributes(const char *path, int fd, std::vector<std::string> &names)
{
    names.clear();
    if (faulted(FileCall::Attributes))
        return false;
    for (;;) {
        const ssize_t size = path ? ::listxattr(path, nullptr, 0) : ::flistxattr(fd, nullptr, 0);
        if (size < 0)
            return errno == ENOTSUP;
        std::vector<char> list(std::size_t(size) + 1);
        const ssize_t got = path ? ::listxattr(path, list.data(), list.size()) : ::flistxattr(fd, list.data(), list.size());
        if (got < 0 && errno == ERANGE)
            continue; // grew meanwhile
        if (got < 0)
            return false;
        names = attributeNames(got, list);
        return true;
    }
}

// Gives the new file exactly the old file's extended attributes (ACLs are
// among them): what the folder handed down (a default ACL) and the old file
// lacks is removed, what the old file has is copied. 0, or the error.
int matchAttributes(const char *from, int to)
{
    std::vector<std::string> old, made;
    if (!listAttributes(from, -1, old) || !listAttributes(nullptr, to, made))
        return errno;
    for (const std::string &name : made) {
        if (std::find(old.begin(), old.end(), name) != old.end())
            continue;
        if (faulted(FileCall::Attributes) || ::fremovexattr(to, name.c_str()) != 0)
            return errno;
    }
    std::vector<char> value;
    for (const std::string &name : old) {
        if (faulted(FileCall::Attributes))
            return errno;
        const ssize_t length = ::getxattr(from, name.c_str(), nullptr, 0);
        if (length < 0)
            return errno;
        value.resize(std::size_t(length) + 1);
        const ssize_t got = ::getxattr(from, name.c_str(), value.data(), value.size());
        if (got < 0)
            return errno;
        if (faulted(FileCall::Attributes) || ::fsetxattr(to, name.c_str(), value.data(), std::size_t(got), 0) != 0)
            return errno;
    }
    return 0;
}

// The user's cache folder for the program, made when missing; empty when there is none.
std::filesystem::path cacheFolder()
{
    std::filesystem::path base;
    if (const char *xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/')
        base = xdg;
    else if (const char *home = std::getenv("HOME"); home && *home == '/')
        base = std::filesystem::path(home) / ".cache";
    else
        return {};
    std::error_code ec;
    std::filesystem::create_directories(base / "waybillgen", ec);
    if (!std::filesystem::is_directory(base / "waybillgen", ec))
        return {};
    return base / "waybillgen";
}

// A new file in `dir` that no name reaches until it is given one (O_TMPFILE),
// so that neither an abandoned export nor a crash leaves anything behind; on a
// file system without such files, one with a short temporary name, set in
// `name`. -1 with errno on failure.
int createNewFile(const std::filesystem::path &dir, mode_t mode, int access, std::filesystem::path &name)
{
    const int fd = sysOpen(dir.c_str(), O_TMPFILE | access | O_CLOEXEC, mode);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT))
        return fd;
    return createTemporary(dir, mode, name, access);
}

// A file for the copy of the old contents in `dir` that no name reaches.
int createUnnamed(const std::filesystem::path &dir)
{
    std::filesystem::path name;
    const int fd = createNewFile(dir, 0600, O_RDWR, name);
    if (fd >= 0 && !name.empty() && !sysUnlink(name.c_str())) {
        const int error = errno;
        sysClose(fd);
        ::unlink(name.c_str()); // once more; nothing else can be done
        errno = error;
        return -1;
    }
    return fd;
}

// Copies the old contents of `fd` aside; 0, or the error that prevented it.
int saveContents(int fd, const std::filesystem::path &target, ExportFile::Impl::Saved &saved)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return errno;
    saved.size = st.st_size;
    saved.times[0] = st.st_atim;
    saved.times[1] = st.st_mtim;
    saved.copy = createUnnamed(folderOf(target));
    if (saved.copy < 0) {
        const int besideError = errno;
        const std::filesystem::path cache = cacheFolder();
        if (cache.empty())
            return besideError;
        if ((saved.copy = createUnnamed(cache)) < 0)
            return errno;
    }
    std::vector<char> buffer(std::size_t(1) << 20);
    for (off_t at = 0;;) {
        const ssize_t n = sysRead(fd, buffer.data(), buffer.size(), at);
        if (n < 0)
            return errno;
        if (n == 0)
            return at == saved.size ? 0 : EIO; // changed by someone else meanwhile
        if (!sysWriteAll(saved.copy, buffer.data(), std::size_t(n), at))
            return errno ? errno : EIO;
        at += n;
    }
}

// Puts the saved contents back into `fd`; false when that failed too.
bool restoreContents(int fd, const ExportFile::Impl::Saved &saved)
{
    std::vector<char> buffer(std::size_t(1) << 20);
    for (off_t at = 0; at < saved.size;) {
        const ssize_t n = sysRead(saved.copy, buffer.data(), buffer.size(), at);
        if (n <= 0 || !sysWriteAll(fd, buffer.data(), std::size_t(n), at))
            return false;
        at += n;
    }
    const bool whole = sysTruncate(fd, saved.size) && sysSync(fd);
    sysTimes(fd, saved.times);
    return whole;
}

// Writing to a FIFO whose reader has gone raises SIGPIPE, which would end the
// program; it is held back for the write and then dropped, leaving EPIPE.
class NoSigpipe {
public:
    NoSigpipe()
    {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &old_);
    }
    ~NoSigpipe()
    {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        sigset_t pending;
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) && !sigismember(&old_, SIGPIPE)) {
            const timespec none{0, 0};
            sigtimedwait(&pipe, nullptr, &none);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t old_;
};

} // namespace

std::u16string systemErrorText(int code)
{
    char buffer[256] = {};
    const std::string text = messageOf(::strerror_r(code, buffer, sizeof buffer), buffer);
    if (auto decoded = decode(text, CodePage::active()))
        return *decoded;
    return std::u16string(text.begin(), text.end());
}

ExportFile::Impl::Impl(const std::filesystem::path &path, std::u16string display)
    : displayPath(std::move(display)), target(path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            cannotCreate(*this, errno);
        // A new file (or the missing target of a link), made under a
        // temporary name: the name appears only with the complete file.
        target = followLinks(path);
        std::filesystem::path name;
        const int fd = createNewFile(folderOf(target), 0666, O_WRONLY, name);
        if (fd < 0)
            cannotCreate(*this, errno);
        handle = fd;
        temp = name;
        nameless = name.empty();
        created = true;
        return;
    }
    // A folder is no file; a file marked read-only is refused even to a user
    // who could write it anyway.
    if (S_ISDIR(st.st_mode))
        cannotCreate(*this, EISDIR);
    if (S_ISREG(st.st_mode) && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        cannotCreate(*this, EACCES);
    if (::access(path.c_str(), W_OK) != 0)
        cannotCreate(*this, errno);

    if (!S_ISREG(st.st_mode)) {
        // Opened by the name as given: /dev/stdout or /proc/self/fd/N name a
        // pipe through a link that is no path. A FIFO nobody reads from would
        // block the open: it fails at once instead.
        inPlace = true;
        const int fd = sysOpen(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0)
            cannotCreate(*this, errno);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        handle = fd;
        return;
    }
    target = followLinks(path);

    if (st.st_nlink == 1) {
        std::filesystem::path name;
        const int fd = createNewFile(folderOf(target), 0600, O_WRONLY, name);
        int error = fd < 0 ? errno : 0;
        if (fd >= 0) {
            temp = name;
            nameless = name.empty();
            handle = fd;
            // The new file's real owner and group (a setgid folder hands down
            // its own), set to the old file's where they differ; owner first,
            // as a change of owner clears the set-id bits the mode restores.
            struct stat made {};
            if (::fstat(fd, &made) != 0)
                error = errno;
            else if ((made.st_uid != st.st_uid || made.st_gid != st.st_gid)
                     && !sysOwner(fd, made.st_uid != st.st_uid ? st.st_uid : uid_t(-1),
                                  made.st_gid != st.st_gid ? st.st_gid : gid_t(-1)))
                error = errno;
            else if ((error = matchAttributes(target.c_str(), fd)) == 0 && !sysMode(fd, st.st_mode & 07777))
                error = errno;
            if (error == 0)
                return;
            handle = -1;
            nameless = false;
            sysClose(fd);
            if (!temp.empty())
                sysUnlink(temp.c_str());
            temp.clear();
        }
        if (!identityReason(error))
            cannotCreate(*this, error);
    }

    // In place: the old contents go aside before the first byte is written.
    inPlace = true;
    const int fd = sysOpen(target.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        cannotCreate(*this, errno);
    handle = fd;
    saved = std::make_unique<Saved>();
    if (const int error = saveContents(fd, target, *saved)) {
        saved.reset();
        handle = -1;
        sysClose(fd);
        cannotCreate(*this, error);
    }
}

ExportFile::Impl::~Impl()
{
    if (!committed && saved && handle >= 0)
        restoreContents(fdOf(*this), *saved);
    saved.reset();
    if (handle >= 0)
        sysClose(fdOf(*this));
    if (!committed && !temp.empty())
        sysUnlink(temp.c_str());
}

void ExportFile::Impl::write(const char *data, std::size_t size)
{
    NoSigpipe guard;
    if (!sysWriteAll(fdOf(*this), data, size))
        throwStreamWriteError();
    written += size;
}

void ExportFile::Impl::commit()
{
    const int fd = fdOf(*this);
    // Every byte on disk before the name points at it, or before the copy of
    // the old contents goes.
    if ((saved && !sysTruncate(fd, off_t(written))) || !sysSync(fd))
        throwStreamWriteError();
    if (saved) {
        committed = true; // synced: the copy is no longer needed
        handle = -1;
        saved.reset();
        sysClose(fd);
        return;
    }
    if (nameless) {
        // The complete file takes a name: the chosen one for a new file (which
        // fails if a file of that name appeared meanwhile), else a temporary
        // one, to be renamed over the old file.
        std::filesystem::path name = target;
        bool linked = false;
        for (int attempt = 0; !linked && attempt < 100; ++attempt) {
            if (!created)
                name = folderOf(target) / temporaryName(".wbg");
            linked = sysLink(fd, name.c_str());
            if (!linked && (created || errno != EEXIST))
                cannotCreate(*this, errno); // the destructor closes the file, which goes with it
        }
        if (!linked)
            cannotCreate(*this, EEXIST);
        nameless = false;
        if (created)
            committed = true;
        else
            temp = name;
        // Synced: a failing close tells nothing more.
        handle = -1;
        sysClose(fd);
    } else {
        handle = -1;
        if (!sysClose(fd))
            throwStreamWriteError(); // the destructor removes the temporary
    }
    if (!temp.empty()) {
        if (!sysRename(temp.c_str(), target.c_str(), !created))
            cannotCreate(*this, errno);
        temp.clear();
    }
    committed = true;
    // The new name on disk too; a folder that cannot be synced is no failure.
    const int dfd = ::open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

} // namespace core
