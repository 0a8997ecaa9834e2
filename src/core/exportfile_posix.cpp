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
//   The old contents go to a named backup first (".NAME.wbgsave" beside it,
//   or in the user's cache folder), on disk with its folder before the first
//   byte of the file changes; any failure or abandon puts them back, and
//   the backup goes only once the new contents are on disk. A note in the
//   cache folder names the file, so that after a crash the next start, or
//   the next export to that name, puts the old contents back (the way a
//   database rolls back its journal). Where no backup can be made, the export
//   is refused rather than risk the file.
// - /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N are descriptors
//   the caller opened: written through, at their position (an append goes on
//   appending, a redirected file keeps what came before).
// - A target that is no regular file (FIFO, device) is opened as it is and
//   written; there is nothing to undo.
//
// The backup's mode tells its state, so that a crash at any moment is read
// right: 0200 while it is being written or once the new contents are on disk
// (nothing to put back), 0600 while it holds the only good copy. Its change
// time is moved on after every write into the file, so that a file changed by
// someone else after a crash (a later change time) is left alone and the
// backup kept under a name the user is told.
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
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <pthread.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace core {

// The backup of a file written in place: its old contents and times.
struct ExportFile::Impl::Saved {
    int copy = -1;               // the backup, locked while this export uses it
    std::filesystem::path path;  // its name
    std::filesystem::path note;  // the note in the cache folder naming the file, if made
    off_t size = 0;
    timespec times[2]{};
    bool leftBehind = false;     // a backup that failed could not be removed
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

// All of `size` bytes, at `offset` or (-1) at the file's position; false on
// failure. A descriptor without blocking waits for room or for `wake`, which
// ends the wait with ECANCELED.
bool sysWriteAll(int fd, const char *data, std::size_t size, off_t offset = -1, int wake = -1)
{
    while (size > 0) {
        if (faulted(FileCall::Write))
            return false;
        const ssize_t n = offset < 0 ? ::write(fd, data, size) : ::pwrite(fd, data, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wake >= 0) {
            pollfd waits[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0 && errno != EINTR)
                return false;
            if (waits[1].revents & POLLIN) {
                errno = ECANCELED;
                return false;
            }
            continue;
        }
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
bool sysStat(const char *path, struct stat &st) { return !faulted(FileCall::Status) && ::stat(path, &st) == 0; }
bool sysLstat(const char *path, struct stat &st) { return !faulted(FileCall::Status) && ::lstat(path, &st) == 0; }
bool sysFstat(int fd, struct stat &st) { return !faulted(FileCall::Status) && ::fstat(fd, &st) == 0; }
bool sysAccess(const char *path, int how) { return !faulted(FileCall::Status) && ::access(path, how) == 0; }
int sysGetFlags(int fd) { return faulted(FileCall::Status) ? -1 : ::fcntl(fd, F_GETFL); }
bool sysSetFlags(int fd, int flags) { return !faulted(FileCall::Status) && ::fcntl(fd, F_SETFL, flags) == 0; }
ssize_t sysReadlink(const char *path, char *buffer, std::size_t size)
{
    return faulted(FileCall::Status) ? -1 : ::readlink(path, buffer, size);
}
// Another export holding the lock is writing that file now.
bool sysLock(int fd)
{
    if (faulted(FileCall::Lock))
        return false;
    int r;
    do
        r = ::flock(fd, LOCK_EX | LOCK_NB);
    while (r != 0 && errno == EINTR);
    return r == 0;
}
bool sysMkdir(const char *path) { return !faulted(FileCall::Folder) && (::mkdir(path, 0700) == 0 || errno == EEXIST); }
bool sysSymlink(const char *text, const char *path) { return !faulted(FileCall::Note) && ::symlink(text, path) == 0; }
int sysDup(int fd) { return faulted(FileCall::Open) ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

// A folder's entries on disk: a name made, renamed or removed survives a
// power cut. A folder that cannot be synced (some file systems) is no failure.
bool sysSyncFolder(const std::filesystem::path &dir)
{
    if (faulted(FileCall::Folder))
        return false;
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return false;
    const bool synced = ::fsync(dfd) == 0 || errno == EINVAL || errno == EROFS || errno == ENOTSUP;
    const int error = errno;
    ::close(dfd);
    errno = error;
    return synced;
}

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

// A file name in the system's bytes, as the user reads it.
std::u16string fromSystem(const std::string &bytes)
{
    if (auto decoded = decode(bytes, CodePage::active()))
        return *decoded;
    return std::u16string(bytes.begin(), bytes.end());
}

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
// that a link to a file not yet made names that file. Empty, with errno set,
// when a link cannot be read.
std::filesystem::path followLinks(std::filesystem::path path)
{
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st {};
        if (!sysLstat(path.c_str(), st))
            return errno == ENOENT ? path : std::filesystem::path();
        if (!S_ISLNK(st.st_mode))
            return path;
        std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = sysReadlink(path.c_str(), link.data(), link.size());
        if (n < 0)
            return {};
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
        if (faulted(FileCall::Attributes))
            return false;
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
        if (faulted(FileCall::Attributes))
            return errno;
        const ssize_t got = ::getxattr(from, name.c_str(), value.data(), value.size());
        if (got < 0)
            return errno;
        if (faulted(FileCall::Attributes) || ::fsetxattr(to, name.c_str(), value.data(), std::size_t(got), 0) != 0)
            return errno;
    }
    return 0;
}

// The user's cache folder for the program, made when missing and `make` is
// set; empty when there is none.
std::filesystem::path cacheFolder(bool make)
{
    std::filesystem::path base;
    if (const char *xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/')
        base = xdg;
    else if (const char *home = std::getenv("HOME"); home && *home == '/')
        base = std::filesystem::path(home) / ".cache";
    else
        return {};
    struct stat st {};
    if (sysStat((base / "waybillgen").c_str(), st) && S_ISDIR(st.st_mode))
        return base / "waybillgen";
    if (!make)
        return {};
    // Each missing folder made in turn (~/.cache may not exist yet).
    std::filesystem::path made;
    for (const auto &part : base / "waybillgen") {
        made /= part;
        if (made != "/" && !sysMkdir(made.c_str()))
            return {};
    }
    if (!sysStat(made.c_str(), st) || !S_ISDIR(st.st_mode))
        return {};
    return made;
}

// A new file in `dir` that no name reaches until it is given one (O_TMPFILE),
// so that neither an abandoned export nor a crash leaves anything behind; on a
// file system without such files, one with a short temporary name, set in
// `name`. -1 with errno on failure.
int createNewFile(const std::filesystem::path &dir, mode_t mode, int access, std::filesystem::path &name)
{
    // A file without a name gets one through /proc/self/fd: without /proc
    // (a container, a chroot), a short temporary name from the start.
    if (!sysAccess("/proc/self/fd", X_OK))
        return createTemporary(dir, mode, name, access);
    const int fd = sysOpen(dir.c_str(), O_TMPFILE | access | O_CLOEXEC, mode);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT))
        return fd;
    return createTemporary(dir, mode, name, access);
}

// Whether a replace would lose what only this inode has: attribute flags
// (chattr: no-atime, no-dump, append-only...) a new file does not take, or a
// file mounted over its name (a bind mount cannot be renamed over).
bool keepsInode(const std::filesystem::path &target, const struct stat &)
{
    const int fd = sysOpen(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false; // the replace path reports it
    int flags = 0;
    const bool flagged = !faulted(FileCall::Status) && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0
        && (flags & (FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_APPEND_FL | FS_NODUMP_FL
                     | FS_NOATIME_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_NOCOW_FL | FS_PROJINHERIT_FL
                     | FS_NOCOMP_FL | FS_DIRSYNC_FL)) != 0;
    sysClose(fd);
    if (flagged)
        return true;
    struct statx file {}, folder {};
    return !faulted(FileCall::Status) && ::statx(AT_FDCWD, target.c_str(), 0, STATX_MNT_ID, &file) == 0
        && ::statx(AT_FDCWD, folderOf(target).c_str(), 0, STATX_MNT_ID, &folder) == 0
        && (file.stx_mask & folder.stx_mask & STATX_MNT_ID) && file.stx_mnt_id != folder.stx_mnt_id;
}

// --- The backup of a file written in place. --------------------------------

// The backup's mode while it holds the only good copy of the old contents;
// any other mode means there is nothing to put back.
constexpr mode_t kBackupHeld = 0600;
constexpr mode_t kBackupVoid = 0200;
// Seconds a file may be younger than its backup's change time and still be as
// the export left it (see recover()).
constexpr int kWriteMargin = 2;

std::string hexOf(std::uint64_t value)
{
    std::string text;
    for (int i = 0; i < 16; ++i, value >>= 4)
        text.insert(text.begin(), "0123456789abcdef"[value & 15]);
    return text;
}

// Where the backup of `target` is (either place) and the note that names it.
struct BackupNames {
    std::filesystem::path beside;
    std::filesystem::path cached; // empty without a cache folder
    std::filesystem::path note;   // empty without a cache folder
};

BackupNames backupNames(const std::filesystem::path &target, const std::filesystem::path &cache)
{
    BackupNames names;
    names.beside = folderOf(target) / ("." + target.filename().string() + ".wbgsave");
    if (!cache.empty()) {
        std::uint64_t hash = 0xcbf29ce484222325ull; // FNV-1a of the whole path
        for (const unsigned char c : target.native())
            hash = (hash ^ c) * 0x100000001b3ull;
        names.cached = cache / ("backup-" + hexOf(hash));
        names.note = cache / ("pending-" + hexOf(hash));
    }
    return names;
}

// The name a replacement takes on its way to the file's name.
std::filesystem::path newName(const std::filesystem::path &target)
{
    return folderOf(target) / ("." + target.filename().string() + ".wbgnew");
}

// Removes a replacement an export cut short left under its temporary name,
// unless an export still holds it. 0, or EWOULDBLOCK when one does.
int removeStaleNew(const std::filesystem::path &target)
{
    const std::filesystem::path name = newName(target);
    const int fd = sysOpen(name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return 0; // none (or none of ours)
    struct stat st {};
    int error = 0;
    if (!sysLock(fd))
        error = errno;
    else if (sysFstat(fd, st) && S_ISREG(st.st_mode) && sysUnlink(name.c_str()))
        sysSyncFolder(folderOf(name));
    sysClose(fd);
    return error == EWOULDBLOCK ? error : 0;
}

bool notLater(const timespec &a, const timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

// Marks the backup as holding the only good copy; also moves its change time
// past the file's last write (see the top of this file).
bool holdBackup(int copy) { return sysMode(copy, kBackupHeld); }

// Copies the old contents of `fd` to a new backup `name`, on disk with its
// folder; 0, or the error (the backup then removed).
int writeBackup(int fd, const std::filesystem::path &name, ExportFile::Impl::Saved &saved)
{
    const int copy = sysOpen(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, kBackupVoid);
    if (copy < 0)
        return errno;
    int error = 0;
    if (!sysLock(copy))
        error = errno;
    std::vector<char> buffer(std::size_t(1) << 20);
    for (off_t at = 0; error == 0;) {
        const ssize_t n = sysRead(fd, buffer.data(), buffer.size(), at);
        if (n < 0)
            error = errno;
        else if (n == 0 && at != saved.size)
            error = EIO; // changed by someone else meanwhile
        else if (n == 0)
            break;
        else if (!sysWriteAll(copy, buffer.data(), std::size_t(n), at))
            error = errno ? errno : EIO;
        else
            at += n;
    }
    // The old times on the copy too, for a user who has to put it back by hand.
    if (error == 0 && !(sysTimes(copy, saved.times) && sysSync(copy) && holdBackup(copy) && sysSync(copy)
                        && sysSyncFolder(folderOf(name))))
        error = errno ? errno : EIO;
    if (error != 0) {
        sysClose(copy);
        // Holds nothing to put back (not yet marked); one left is removed by
        // the next recovery, which the note leads to.
        if (!sysUnlink(name.c_str()) && !sysUnlink(name.c_str()))
            saved.leftBehind = true;
        return error;
    }
    saved.copy = copy;
    saved.path = name;
    return 0;
}

// Writes a note naming `target` in the cache folder before the backup is
// made, so that the next start finds the backup wherever the crash left it.
// Without a cache folder only the next export to that name finds it.
void writeNote(const BackupNames &names, const std::filesystem::path &target, ExportFile::Impl::Saved &saved)
{
    if (names.note.empty())
        return;
    if (!sysSymlink(target.c_str(), names.note.c_str())) {
        if (errno != EEXIST || !sysUnlink(names.note.c_str()) || !sysSymlink(target.c_str(), names.note.c_str()))
            return;
    }
    sysSyncFolder(names.note.parent_path());
    saved.note = names.note;
}

// Copies the old contents of `fd` to a backup beside the file or, where the
// folder takes no new file or lacks the room, in the cache folder. 0, or the
// error that prevented it.
int saveContents(int fd, const std::filesystem::path &target, ExportFile::Impl::Saved &saved)
{
    struct stat st {};
    if (!sysFstat(fd, st))
        return errno;
    saved.size = st.st_size;
    saved.times[0] = st.st_atim;
    saved.times[1] = st.st_mtim;
    const BackupNames names = backupNames(target, cacheFolder(true));
    writeNote(names, target, saved);
    int error = writeBackup(fd, names.beside, saved);
    if (error != 0 && !names.cached.empty())
        error = writeBackup(fd, names.cached, saved);
    if (error != 0 && !saved.leftBehind && !saved.note.empty() && sysUnlink(saved.note.c_str()))
        saved.note.clear();
    return error;
}

// Puts the backup's contents and times back into `fd`; true once they are on disk.
bool putBack(int fd, ExportFile::Impl::Saved &saved)
{
    if (!holdBackup(saved.copy))
        return false;
    std::vector<char> buffer(std::size_t(1) << 20);
    for (off_t at = 0; at < saved.size;) {
        const ssize_t n = sysRead(saved.copy, buffer.data(), buffer.size(), at);
        const bool written = n > 0 && sysWriteAll(fd, buffer.data(), std::size_t(n), at);
        // The change time past this write too, so that a restore cut short is
        // finished by the next recovery rather than taken for someone's edit.
        holdBackup(saved.copy);
        if (!written)
            return false;
        at += n;
    }
    // Only the owner may set the times: another user's file keeps today's.
    if (!sysTruncate(fd, saved.size))
        return false;
    sysTimes(fd, saved.times);
    if (!sysSync(fd))
        return false;
    // The change time past these writes: were the backup's removal cut short,
    // the next recovery would put the same contents back again, no harm.
    holdBackup(saved.copy);
    return true;
}

// The backup is no longer needed (the file holds its old or its complete new
// contents, on disk): marked void on disk first, then removed with its note.
// False, with the backup still held, when it could not be marked.
bool dropBackup(ExportFile::Impl::Saved &saved)
{
    if (!sysMode(saved.copy, kBackupVoid) || !sysSync(saved.copy))
        return false;
    // Tried twice; a void backup still left is removed by the next
    // recovery, which the note (kept then) leads to.
    const bool removed = sysUnlink(saved.path.c_str()) || sysUnlink(saved.path.c_str());
    if (removed)
        sysSyncFolder(folderOf(saved.path));
    sysClose(saved.copy);
    saved.copy = -1;
    if (removed && !saved.note.empty() && !sysUnlink(saved.note.c_str()))
        sysUnlink(saved.note.c_str());
    return true;
}

// What the user is told when the old contents could not be put back.
std::u16string keptAt(const std::filesystem::path &backup)
{
    return u"原文件的内容未能放回，保存在“" + fromSystem(backup.string()) + u"”";
}

[[noreturn]] void throwNotPutBack(const std::filesystem::path &backup)
{
    throw Exception(u"Stream write error\n" + keptAt(backup));
}

// The outcome of looking for what an interrupted export left of `target`.
struct Recovered {
    enum { Nothing, PutBack, Kept, Busy, Failed } what = Nothing;
    std::filesystem::path backup; // where the old contents are (Kept, Failed)
    int error = 0;
};

// A visible name for a backup that stays, beside where it is.
std::filesystem::path keptName(const std::filesystem::path &target, const std::filesystem::path &backup)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path name
            = folderOf(backup) / (target.filename().string() + "." + temporaryName("wbgsave-"));
        if (sysRename(backup.c_str(), name.c_str(), false))
            return name;
        if (errno != EEXIST)
            break;
    }
    return backup;
}

// Puts back what an in-place export of `target` cut short left in a backup,
// where the file is still as that export left it; keeps the backup under a
// name where the file was changed since. Backups that hold nothing to put
// back are removed.
Recovered recover(const std::filesystem::path &target, const BackupNames &names)
{
    Recovered result;
    for (const std::filesystem::path &backup : {names.beside, names.cached}) {
        struct stat bs {};
        if (backup.empty() || !sysLstat(backup.c_str(), bs)) {
            if (backup.empty() || errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG)
                continue;
            return {Recovered::Failed, {}, errno}; // nothing known of a backup
        }
        if (!S_ISREG(bs.st_mode))
            continue; // not ours
        const bool held = (bs.st_mode & 07777) == kBackupHeld;
        const int copy = sysOpen(backup.c_str(), (held ? O_RDONLY : O_WRONLY) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
        if (copy < 0)
            return {Recovered::Failed, backup, errno};
        if (!sysLock(copy)) {
            const int error = errno;
            sysClose(copy);
            return {error == EWOULDBLOCK ? Recovered::Busy : Recovered::Failed, backup, error};
        }
        ExportFile::Impl::Saved saved;
        saved.copy = copy;
        saved.path = backup;
        if (!held) {
            sysUnlink(backup.c_str()); // cut short before the file changed, or after the new contents were on disk
            continue;
        }
        struct stat ts {};
        if (!sysFstat(copy, bs))
            return {Recovered::Failed, backup, errno};
        // The backup's change time follows every write of the export: a file
        // written after it was changed by someone else.
        // A kill between a write and the backup's touch leaves the file a
        // moment later than the backup: a margin allows for that; a file
        // changed by someone later is left alone.
        timespec margin = bs.st_ctim;
        margin.tv_sec += kWriteMargin;
        if (!sysStat(target.c_str(), ts) || !S_ISREG(ts.st_mode) || !notLater(ts.st_mtim, margin)) {
            const std::filesystem::path kept = keptName(target, backup);
            if (kept != backup)
                sysSyncFolder(folderOf(kept));
            return {Recovered::Kept, kept, 0};
        }
        saved.size = bs.st_size;
        saved.times[0] = bs.st_atim;
        saved.times[1] = bs.st_mtim;
        const int fd = sysOpen(target.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
            return {Recovered::Failed, backup, errno};
        const bool back = putBack(fd, saved);
        const int error = errno;
        sysClose(fd);
        if (!back)
            return {Recovered::Failed, backup, error ? error : EIO};
        saved.note.clear(); // removed below, once both places are looked at
        dropBackup(saved);
        result = {Recovered::PutBack, {}, 0};
    }
    if (removeStaleNew(target) == EWOULDBLOCK)
        return {Recovered::Busy, {}, EWOULDBLOCK};
    if (!names.note.empty())
        sysUnlink(names.note.c_str());
    return result;
}

// The line telling the user what recovery did about `display`.
std::u16string recoveryText(const Recovered &r, std::u16string_view display)
{
    const std::u16string name = u"“" + std::u16string(display) + u"”";
    switch (r.what) {
    case Recovered::PutBack:
        return u"上次导出到" + name + u"时中断，原内容已放回";
    case Recovered::Kept:
        return u"上次导出到" + name + u"时中断，此后该文件又被改动，未放回原内容；原内容保存在“"
            + fromSystem(r.backup.string()) + u"”";
    case Recovered::Failed:
        return u"上次导出到" + name + u"时中断，" + keptAt(r.backup) + u"（" + systemErrorText(r.error) + u"）";
    case Recovered::Nothing:
    case Recovered::Busy:
        break;
    }
    return {};
}

// Ignoring SIGXFSZ makes a write past the size limit an ordinary failure
// (EFBIG) that is undone, where the signal would end the program half-way.
void ignoreFileSizeSignal()
{
    static const bool once = [] {
        struct sigaction action {};
        if (sigaction(SIGXFSZ, nullptr, &action) == 0 && action.sa_handler == SIG_DFL) {
            action.sa_handler = SIG_IGN;
            sigaction(SIGXFSZ, &action, nullptr);
        }
        return true;
    }();
    (void)once;
}

// The descriptor a name such as /dev/stdout stands for, or -1 for any other name.
int descriptorNamed(const std::filesystem::path &path)
{
    const std::string &name = path.native();
    if (name == "/dev/stdout")
        return 1;
    if (name == "/dev/stderr")
        return 2;
    for (const std::string_view prefix : {std::string_view("/dev/fd/"), std::string_view("/proc/self/fd/")}) {
        if (name.size() <= prefix.size() || name.size() > prefix.size() + 9 || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        int fd = 0;
        for (std::size_t i = prefix.size(); i < name.size(); ++i) {
            if (name[i] < '0' || name[i] > '9')
                return -1;
            fd = fd * 10 + (name[i] - '0');
        }
        return fd;
    }
    return -1;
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
    ignoreFileSizeSignal();
    if (const int caller = descriptorNamed(path); caller >= 0) {
        // The caller's descriptor itself, at its position: a shell's >> keeps
        // appending, and what was written before stays.
        inPlace = true;
        const int flags = sysGetFlags(caller);
        if (flags < 0)
            cannotCreate(*this, errno);
        if ((flags & O_ACCMODE) == O_RDONLY)
            cannotCreate(*this, EBADF);
        const int fd = sysDup(caller);
        if (fd < 0)
            cannotCreate(*this, errno);
        handle = fd;
        return;
    }

    // What an earlier export to this file left when it was cut short is
    // settled first; the export goes on over the file as it is then.
    {
        const std::filesystem::path followed = followLinks(path);
        if (followed.empty())
            cannotCreate(*this, errno);
        std::error_code ec;
        const std::filesystem::path real = std::filesystem::absolute(followed, ec).lexically_normal();
        if (!ec) {
            const Recovered found = recover(real, backupNames(real, cacheFolder(false)));
            if (found.what == Recovered::Busy)
                cannotCreate(*this, EBUSY);
            if (found.what == Recovered::Failed && found.backup.empty())
                cannotCreate(*this, found.error);
            if (found.what == Recovered::Failed)
                throwCannotCreate(displayPath, recoveryText(found, displayPath));
            note = recoveryText(found, displayPath);
        }
    }

    struct stat st {};
    if (!sysStat(path.c_str(), st)) {
        if (errno != ENOENT)
            cannotCreate(*this, errno);
        // A new file (or the missing target of a link), made under a
        // temporary name: the name appears only with the complete file.
        target = followLinks(path);
        if (target.empty())
            cannotCreate(*this, errno);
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
    if (!sysAccess(path.c_str(), W_OK))
        cannotCreate(*this, errno);

    if (!S_ISREG(st.st_mode)) {
        // A FIFO nobody reads from would block the open: it fails at once instead.
        inPlace = true;
        const int fd = sysOpen(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0)
            cannotCreate(*this, errno);
        // Written without blocking, waiting in poll() for room or for
        // interrupt(); without an eventfd, blocking as usual.
        const int woken = faulted(FileCall::Open) ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        const int flags = woken >= 0 ? 0 : sysGetFlags(fd);
        if (woken < 0 && (flags < 0 || !sysSetFlags(fd, flags & ~O_NONBLOCK))) {
            const int error = errno;
            sysClose(fd);
            cannotCreate(*this, error);
        }
        handle = fd;
        wake = woken;
        return;
    }
    target = followLinks(path);
    if (target.empty())
        cannotCreate(*this, errno);
    target = std::filesystem::absolute(target).lexically_normal();
    // The file the links lead to is the one the name opened (a link changed
    // meanwhile would have the wrong file, or the link itself, replaced).
    struct stat found {};
    if (!sysLstat(target.c_str(), found))
        cannotCreate(*this, errno);
    if (found.st_dev != st.st_dev || found.st_ino != st.st_ino)
        cannotCreate(*this, ENOENT);

    if (st.st_nlink == 1 && !keepsInode(target, st)) {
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
            if (!sysFstat(fd, made))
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
            if (!temp.empty() && !sysUnlink(temp.c_str()))
                sysUnlink(temp.c_str());
            temp.clear();
        }
        if (!identityReason(error))
            cannotCreate(*this, error);
    }

    // In place: the old contents go to a backup before the first byte is written.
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
    if (!committed && !abandoned) {
        try {
            abandon();
        } catch (const Exception &) {
            // The backup and its note stay: the next start or export to this
            // name tries again.
        }
    }
    saved.reset();
    if (handle >= 0)
        sysClose(fdOf(*this));
    if (wake >= 0)
        ::close(int(wake));
}

void ExportFile::Impl::interrupt() noexcept
{
    interrupted = true;
    if (wake >= 0)
        ::eventfd_write(int(wake), 1);
}

void ExportFile::Impl::abandon()
{
    if (committed || abandoned)
        return;
    abandoned = true;
    if (saved) {
        const bool back = putBack(fdOf(*this), *saved);
        if (!back || !dropBackup(*saved)) {
            const int error = errno;
            const std::filesystem::path backup = saved->path;
            saved.reset(); // closed, the lock with it; the note stays for the next start
            if (!back)
                throwNotPutBack(backup);
            // The old contents are back; the backup left is removed by the next recovery.
            throwStreamWriteError(error);
        }
        saved.reset();
    }
    if (handle >= 0) {
        sysClose(fdOf(*this));
        handle = -1;
    }
    if (!temp.empty()) {
        if (!sysUnlink(temp.c_str()))
            sysUnlink(temp.c_str());
        temp.clear();
    }
    dropNote();
}

std::vector<std::u16string> recoverInterruptedExports()
{
    ignoreFileSizeSignal();
    std::vector<std::u16string> notes;
    const std::filesystem::path cache = cacheFolder(false);
    if (cache.empty() || faulted(FileCall::Folder))
        return notes;
    std::vector<std::filesystem::path> pending;
    if (DIR *dir = ::opendir(cache.c_str())) {
        while (const dirent *entry = ::readdir(dir))
            if (std::strncmp(entry->d_name, "pending-", 8) == 0)
                pending.push_back(cache / entry->d_name);
        ::closedir(dir);
    }
    for (const std::filesystem::path &note : pending) {
        std::string target(4096, '\0');
        const ssize_t n = sysReadlink(note.c_str(), target.data(), target.size());
        if (n <= 0)
            continue;
        target.resize(std::size_t(n));
        BackupNames names = backupNames(target, cache);
        if (names.note != note)
            continue; // not one of ours
        const Recovered found = recover(target, names);
        if (std::u16string text = recoveryText(found, fromSystem(target)); !text.empty())
            notes.push_back(std::move(text));
    }
    return notes;
}

void ExportFile::Impl::write(const char *data, std::size_t size)
{
    if (abandoned || committed)
        throwStreamWriteError();
    NoSigpipe guard;
    // Written at the file's position: a descriptor the caller gave keeps its own.
    const bool done = !interrupted && sysWriteAll(fdOf(*this), data, size, -1, int(wake))
        && (!saved || holdBackup(saved->copy));
    if (interrupted)
        errno = ECANCELED;
    if (!done) {
        const int error = errno;
        abandon(); // raises when the old contents cannot be put back
        throwStreamWriteError(error);
    }
    written += size;
}

void ExportFile::Impl::commit()
{
    if (abandoned || committed)
        throwStreamWriteError();
    const int fd = fdOf(*this);
    // Every byte on disk before the name points at it, or before the backup
    // of the old contents goes.
    if ((saved && !(sysTruncate(fd, off_t(written)) && holdBackup(saved->copy))) || !sysSync(fd) || interrupted) {
        const int error = interrupted ? ECANCELED : errno;
        abandon();
        throwStreamWriteError(error);
    }
    if (saved) {
        if (!dropBackup(*saved)) {
            const int error = errno;
            abandon();
            throwStreamWriteError(error);
        }
        committed = true;
        saved.reset();
        handle = -1;
        sysClose(fd);
        return;
    }
    if (nameless) {
        // The complete file takes a name: the chosen one for a new file (which
        // fails if a file of that name appeared meanwhile), else a temporary
        // one, to be renamed over the old file.
        // The temporary name is the one recovery looks for (".NAME.wbgnew"),
        // with a note in the cache folder: a crash before the rename leaves
        // nothing the next start or export does not remove. The lock tells
        // recovery this export still owns it.
        std::filesystem::path name = target;
        bool linked = false;
        int error = EEXIST;
        if (!created) {
            if (!sysLock(fd)) {
                error = errno;
                abandon();
                throwStreamWriteError(error);
            }
            const BackupNames names = backupNames(target, cacheFolder(true));
            Saved noted;
            writeNote(names, target, noted);
            pendingNote = noted.note;
        }
        for (int attempt = 0; !linked && attempt < 100; ++attempt) {
            if (!created)
                name = attempt == 0 ? newName(target) : folderOf(target) / temporaryName(".wbg");
            linked = sysLink(fd, name.c_str());
            if (!linked && (created || (errno != EEXIST && errno != ENAMETOOLONG))) {
                error = errno;
                break;
            }
        }
        if (!linked) {
            abandon();
            cannotCreate(*this, error);
        }
        nameless = false;
        if (created)
            committed = true;
        else
            temp = name;
        // Synced: a failing close tells nothing more.
        handle = -1;
        sysClose(fd);
    } else if (temp.empty()) {
        // The caller's descriptor, a FIFO or a device: written through.
        handle = -1;
        const bool closed = sysClose(fd);
        committed = true;
        if (!closed)
            throwStreamWriteError(errno);
        return;
    } else {
        handle = -1;
        if (!sysClose(fd)) {
            const int error = errno;
            abandon();
            throwStreamWriteError(error);
        }
    }
    if (!temp.empty()) {
        if (interrupted) {
            abandon();
            throwStreamWriteError(ECANCELED);
        }
        if (!sysRename(temp.c_str(), target.c_str(), !created)) {
            const int error = errno;
            abandon();
            cannotCreate(*this, error);
        }
        temp.clear();
    }
    committed = true;
    // The new name on disk too; a folder that cannot be synced is no failure.
    sysSyncFolder(folderOf(target));
    dropNote();
}

void ExportFile::Impl::dropNote()
{
    if (!pendingNote.empty() && !sysUnlink(pendingNote.c_str()))
        sysUnlink(pendingNote.c_str());
    pendingNote.clear();
}

} // namespace core
