// The export writer on POSIX systems. choose() picks one way to write, and
// each way is a path of its own:
// - Replace (a new name, or a file with one link that is ours, in a folder
//   that takes new files): the bytes go to a short temporary beside it (".wbg"
//   and a hash of the file's path, so a later run knows it), are synced, and
//   a rename puts it in place with the old file's owner, group, mode and
//   extended attributes (ACLs included); where it cannot take them, in place.
// - In place, where a replace would change what the name stands for (other
//   hard links, another user's file, attribute flags, a bind mount, a folder
//   closed to new files): the old contents go to a named backup (".NAME.wbgsave"
//   beside it, or in the cache folder), synced with its folder before the first
//   byte of the file changes, put back on any failure or abandon, and removed
//   only once the new contents are on disk; no backup, no export.
// - Descriptor (/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N): the
//   caller's descriptor, written at its position (an append keeps appending).
// - Stream (a FIFO, a device): written as it is; there is nothing to undo.
// A note in the cache folder names the file while a replace or an in-place
// write is under way, so that after a crash the next start, or the next
// export to that name, removes the temporary or puts the old contents back.
// The backup's mode tells its state: 0200 while it is written or once the new
// contents are on disk (nothing to put back), 0600 while it holds the only
// good copy. Its change time follows every write into the file, so that a file
// someone changed after a crash (later than that) is left alone and the backup
// kept under a name the user is told.
#include "exportfile.h"

#include "exception.h"
#include "exportfile_impl.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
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
    ~Saved();
};

// What only this system's writer keeps.
struct ExportFile::Impl::Own {
    std::filesystem::path note; // the cache folder's note of a replace under way
    int wake = -1;              // an eventfd that wakes a write waiting on a reader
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
            if (faulted(FileCall::Write) || (::poll(waits, 2, -1) < 0 && errno != EINTR))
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
bool syncedOrCannot(int result) { return result == 0 || errno == EINVAL || errno == EROFS || errno == ENOTSUP; }
bool sysSync(int fd) { return !faulted(FileCall::Sync) && syncedOrCannot(::fsync(fd)); }
bool sysTruncate(int fd, off_t size) { return !faulted(FileCall::Truncate) && ::ftruncate(fd, size) == 0; }
bool sysOwner(int fd, uid_t uid, gid_t gid) { return !faulted(FileCall::Owner) && ::fchown(fd, uid, gid) == 0; }
bool sysMode(int fd, mode_t mode) { return !faulted(FileCall::Mode) && ::fchmod(fd, mode) == 0; }
bool sysUnlink(const char *path) { return !faulted(FileCall::Unlink) && ::unlink(path) == 0; }
bool sysTimes(int fd, const timespec times[2]) { return !faulted(FileCall::Times) && ::futimens(fd, times) == 0; }
bool sysStat(const char *path, struct stat &st) { return !faulted(FileCall::Status) && ::stat(path, &st) == 0; }
bool sysLstat(const char *path, struct stat &st) { return !faulted(FileCall::Status) && ::lstat(path, &st) == 0; }
bool sysFstat(int fd, struct stat &st) { return !faulted(FileCall::Status) && ::fstat(fd, &st) == 0; }
bool sysAccess(const char *path, int how) { return !faulted(FileCall::Status) && ::access(path, how) == 0; }
int sysGetFlags(int fd) { return faulted(FileCall::Status) ? -1 : ::fcntl(fd, F_GETFL); }
bool sysMountId(const char *path, std::uint64_t &id)
{
    struct statx st {};
    if (faulted(FileCall::Status) || ::statx(AT_FDCWD, path, 0, STATX_MNT_ID, &st) != 0)
        return false;
    id = (st.stx_mask & STATX_MNT_ID) ? st.stx_mnt_id : 0; // 0: a system that does not say
    return true;
}
bool sysInodeFlags(int fd, int &flags) { return !faulted(FileCall::Status) && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0; }
bool sysCurrentFolder(std::string &path)
{
    path.assign(PATH_MAX, '\0');
    if (faulted(FileCall::Status) || ::getcwd(path.data(), path.size()) == nullptr)
        return false;
    path.resize(std::strlen(path.c_str()));
    return true;
}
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
int sysEventfd() { return faulted(FileCall::Open) ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
void sysWake(int fd)
{
    if (!faulted(FileCall::Write))
        ::eventfd_write(fd, 1);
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

// A folder's entries on disk: a name made, renamed or removed survives a
// power cut. A folder that cannot be synced (some file systems) is no failure.
bool sysSyncFolder(const std::filesystem::path &dir)
{
    const int dfd = sysOpen(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return false;
    const bool synced = !faulted(FileCall::Folder) && syncedOrCannot(::fsync(dfd));
    const int error = errno;
    sysClose(dfd);
    errno = error;
    return synced;
}

// The names in a folder that begin with `prefix`.
std::vector<std::string> sysListFolder(const std::filesystem::path &dir, std::string_view prefix)
{
    std::vector<std::string> names;
    DIR *folder = faulted(FileCall::Open) ? nullptr : ::opendir(dir.c_str());
    if (!folder)
        return names;
    while (!faulted(FileCall::Folder)) {
        const dirent *entry = ::readdir(folder);
        if (!entry)
            break;
        if (std::string_view(entry->d_name).substr(0, prefix.size()) == prefix)
            names.emplace_back(entry->d_name);
    }
    // Read only: a close that fails loses nothing, and releases the folder all the same.
    [[maybe_unused]] const bool closeFailed = faulted(FileCall::Close);
    ::closedir(folder);
    return names;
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

// A file's extended attributes, each call through the hook. A file system
// without them has none.
bool sysListAttributes(const char *path, int fd, std::vector<char> &list, ssize_t &size)
{
    if (faulted(FileCall::Attributes))
        return false;
    size = path ? ::listxattr(path, list.data(), list.size()) : ::flistxattr(fd, list.data(), list.size());
    if (size < 0 && errno == ENOTSUP)
        size = 0;
    return size >= 0;
}
ssize_t sysGetAttribute(const char *path, const char *name, std::vector<char> &value)
{
    return faulted(FileCall::Attributes) ? -1 : ::getxattr(path, name, value.data(), value.size());
}
bool sysSetAttribute(int fd, const char *name, const char *value, std::size_t size)
{
    return !faulted(FileCall::Attributes) && ::fsetxattr(fd, name, value, size, 0) == 0;
}
bool sysRemoveAttribute(int fd, const char *name) { return !faulted(FileCall::Attributes) && ::fremovexattr(fd, name) == 0; }

} // namespace

ExportFile::Impl::Saved::~Saved()
{
    if (copy >= 0)
        sysClose(copy);
}

namespace {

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

// The whole path of `path`; empty, with errno set, when the current folder is unknown.
std::filesystem::path absolutePath(const std::filesystem::path &path)
{
    if (path.is_absolute())
        return path.lexically_normal();
    std::string here;
    if (!sysCurrentFolder(here))
        return {};
    return (std::filesystem::path(here) / path).lexically_normal();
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

// The names of a file's extended attributes; false with errno on failure.
bool listAttributes(const char *path, int fd, std::vector<std::string> &names)
{
    names.clear();
    for (;;) {
        std::vector<char> list;
        ssize_t size = 0;
        if (!sysListAttributes(path, fd, list, size))
            return false;
        list.resize(std::size_t(size) + 1);
        if (!sysListAttributes(path, fd, list, size)) {
            if (errno == ERANGE)
                continue; // grew meanwhile
            return false;
        }
        for (const char *name = list.data(); name < list.data() + size; name += std::strlen(name) + 1)
            names.emplace_back(name);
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
    for (const std::string &name : made)
        if (std::find(old.begin(), old.end(), name) == old.end() && !sysRemoveAttribute(to, name.c_str()))
            return errno;
    for (const std::string &name : old) {
        std::vector<char> value;
        const ssize_t length = sysGetAttribute(from, name.c_str(), value);
        if (length < 0)
            return errno;
        value.resize(std::size_t(length) + 1);
        const ssize_t got = sysGetAttribute(from, name.c_str(), value);
        if (got < 0 || !sysSetAttribute(to, name.c_str(), value.data(), std::size_t(got)))
            return errno;
    }
    return 0;
}

// Gives the new file `fd` the old file's owner, group, extended attributes
// and mode; 0, or the error. Owner first, as a change of owner clears the
// set-id bits the mode restores; a setgid folder hands down its own group.
int takeIdentity(int fd, const std::filesystem::path &old, const struct stat &st)
{
    struct stat made {};
    if (!sysFstat(fd, made))
        return errno;
    if ((made.st_uid != st.st_uid || made.st_gid != st.st_gid)
        && !sysOwner(fd, made.st_uid != st.st_uid ? st.st_uid : uid_t(-1), made.st_gid != st.st_gid ? st.st_gid : gid_t(-1)))
        return errno;
    if (const int error = matchAttributes(old.c_str(), fd))
        return error;
    return sysMode(fd, st.st_mode & 07777) ? 0 : errno;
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

// The attribute flags (chattr) a file has: none where the file system has
// none, -1 when they cannot be read.
int inodeFlags(const std::filesystem::path &path)
{
    int flags = 0;
    const int fd = sysOpen(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    if (!sysInodeFlags(fd, flags))
        flags = errno == ENOTTY ? 0 : -1;
    sysClose(fd);
    return flags;
}

// Flags only this inode has: a new file does not take them.
constexpr int kInodeOnlyFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL
    | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_NOCOW_FL | FS_PROJINHERIT_FL | FS_NOCOMP_FL | FS_DIRSYNC_FL;

// A file mounted over its name (a bind mount), which a rename cannot replace;
// true too when that cannot be told.
bool mountedOver(const std::filesystem::path &target)
{
    std::uint64_t file = 0, folder = 0;
    return !sysMountId(target.c_str(), file) || !sysMountId(folderOf(target).c_str(), folder) || file != folder;
}

// --- The backup of a file written in place. --------------------------------

// The backup's mode while it holds the only good copy of the old contents;
// any other mode means there is nothing to put back.
constexpr mode_t kBackupHeld = 0600;
constexpr mode_t kBackupVoid = 0200;
// Seconds a file may be younger than its backup's change time and still be as
// the export left it (see recover()).
constexpr int kWriteMargin = 2;

// The FNV-1a hash of a whole path, in sixteen hex digits: the same file, the same name.
std::string hashOf(const std::filesystem::path &path)
{
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const unsigned char c : path.native())
        hash = (hash ^ c) * 0x100000001b3ull;
    std::string text;
    for (int i = 0; i < 16; ++i, hash >>= 4)
        text.insert(text.begin(), "0123456789abcdef"[hash & 15]);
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
        names.cached = cache / ("backup-" + hashOf(target));
        names.note = cache / ("pending-" + hashOf(target));
    }
    return names;
}

// The short name a replacement is written under beside `target`: the same
// for the same file, so that a later run finds one an export cut short left.
std::filesystem::path temporaryFor(const std::filesystem::path &target)
{
    return folderOf(target) / (".wbg" + hashOf(target));
}

// Removes a replacement an export cut short left under its temporary name,
// unless an export still holds it. 0, or EWOULDBLOCK when one does.
int removeStaleNew(const std::filesystem::path &target)
{
    const std::filesystem::path name = temporaryFor(target);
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

// Writes a note naming `target` in the cache folder before anything is made
// beside it, so that the next start finds what a crash left wherever it is.
// Without a cache folder only the next export to that name finds it. Returns
// the note, or empty when none could be made.
std::filesystem::path writeNote(const std::filesystem::path &target)
{
    const std::filesystem::path note = backupNames(target, cacheFolder(true)).note;
    if (note.empty())
        return {};
    if (!sysSymlink(target.c_str(), note.c_str())) {
        if (errno != EEXIST || !sysUnlink(note.c_str()) || !sysSymlink(target.c_str(), note.c_str()))
            return {};
    }
    sysSyncFolder(note.parent_path());
    return note;
}

// Removes a note that is no longer needed (tried twice; one left is removed
// by the next recovery).
void dropNote(std::filesystem::path &note)
{
    if (!note.empty() && !sysUnlink(note.c_str()))
        sysUnlink(note.c_str());
    note.clear();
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
    saved.note = writeNote(target);
    const BackupNames names = backupNames(target, cacheFolder(true));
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
    // The times are the old file's too; only the owner may set them, so
    // another user's file keeps today's.
    if (!sysTruncate(fd, saved.size) || (!sysTimes(fd, saved.times) && errno != EPERM) || !sysSync(fd))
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


[[noreturn]] void throwNotPutBack(const std::filesystem::path &backup)
{
    throw Exception(u"Stream write error\n" + keptAtText(fromSystem(backup.string())));
}

// The outcome of looking for what an interrupted export left of `target`.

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
        // The backup's change time follows every write of the export, within
        // a margin (a kill between a write and the touch): a file written
        // later was changed by someone else, and is left alone.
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

// --- How the export is written. --------------------------------------------

enum class Way { Descriptor, Stream, Replace, InPlace };

// Puts right what an earlier export to `impl.target` left when it was cut
// short, before this one looks at the file; raises where that fails.
void settleEarlierExport(ExportFile::Impl &impl)
{
    const Recovered found = recover(impl.target, backupNames(impl.target, cacheFolder(false)));
    if (found.what == Recovered::Busy)
        cannotCreate(impl, EBUSY);
    if (found.what == Recovered::Failed && found.backup.empty())
        cannotCreate(impl, found.error);
    if (found.what == Recovered::Failed)
        throwCannotCreate(impl.displayPath, recoveryText(found, impl.displayPath, fromSystem(found.backup.string())));
    impl.note = recoveryText(found, impl.displayPath, fromSystem(found.backup.string()));
}

// The one place the way of writing is chosen (see the top of this file); a
// refusal raises here, before anything is changed. Sets the target (links
// followed) and what the name stood for in `st`.
Way choose(ExportFile::Impl &impl, const std::filesystem::path &path, struct stat &st)
{
    if (descriptorNamed(path) >= 0)
        return Way::Descriptor;
    impl.target = followLinks(path);
    if (!impl.target.empty())
        impl.target = absolutePath(impl.target);
    if (impl.target.empty())
        cannotCreate(impl, errno);
    settleEarlierExport(impl);

    if (!sysStat(path.c_str(), st)) {
        if (errno != ENOENT)
            cannotCreate(impl, errno);
        impl.created = true; // a new file, or the missing target of a link
        return Way::Replace;
    }
    // A folder is no file; a file marked read-only is refused even to a user
    // who could write it anyway.
    if (S_ISDIR(st.st_mode))
        cannotCreate(impl, EISDIR);
    if (S_ISREG(st.st_mode) && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        cannotCreate(impl, EACCES);
    // A file only ever appended to, or never to change, keeps its contents.
    // Whatever cannot be told about the file is taken to need the inode kept.
    const int flags = S_ISREG(st.st_mode) ? inodeFlags(impl.target) : 0;
    if (flags > 0 && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)))
        throwCannotCreate(impl.displayPath, u"文件设有只可追加或不可更改的属性（chattr +a 或 +i）");
    if (!sysAccess(path.c_str(), W_OK))
        cannotCreate(impl, errno);
    if (!S_ISREG(st.st_mode))
        return Way::Stream;
    // The file the links lead to is the one the name opened (a link changed
    // meanwhile would have the wrong file, or the link itself, replaced).
    struct stat found {};
    if (!sysLstat(impl.target.c_str(), found))
        cannotCreate(impl, errno);
    if (found.st_dev != st.st_dev || found.st_ino != st.st_ino)
        cannotCreate(impl, ENOENT);
    const bool ours = ::geteuid() == 0 || ::geteuid() == st.st_uid;
    if (st.st_nlink != 1 || flags < 0 || (flags & kInodeOnlyFlags) != 0 || !ours || mountedOver(impl.target)
        || !sysAccess(folderOf(impl.target).c_str(), W_OK | X_OK))
        return Way::InPlace;
    return Way::Replace;
}

// The caller's descriptor itself, at its position: a shell's >> keeps
// appending, and what was written before stays.
void openDescriptor(ExportFile::Impl &impl, int caller)
{
    impl.inPlace = true;
    const int flags = sysGetFlags(caller);
    if (flags < 0)
        cannotCreate(impl, errno);
    if ((flags & O_ACCMODE) == O_RDONLY)
        cannotCreate(impl, EBADF);
    const int fd = sysDup(caller);
    if (fd < 0)
        cannotCreate(impl, errno);
    impl.handle = fd;
}

// A FIFO or a device, written without blocking: a write waits in poll() for
// room or for interrupt(). A FIFO nobody reads from fails the open at once.
void openStream(ExportFile::Impl &impl, const std::filesystem::path &path)
{
    impl.inPlace = true;
    const int fd = sysOpen(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        cannotCreate(impl, errno);
    impl.handle = fd;
    impl.own->wake = sysEventfd();
    if (impl.own->wake < 0)
        cannotCreate(impl, errno);
}

// Closes the file and removes the temporary, while it is still locked; one
// that cannot be removed stays in the note, for the next recovery.
void dropTemporary(ExportFile::Impl &impl)
{
    const bool removed = impl.temp.empty() || sysUnlink(impl.temp.c_str()) || sysUnlink(impl.temp.c_str());
    impl.temp.clear();
    if (impl.handle >= 0)
        sysClose(fdOf(impl));
    impl.handle = -1;
    if (removed)
        dropNote(impl.own->note);
}

// The new contents under the temporary name beside the target, with the old
// file's identity, locked so that no other run takes it for one left behind.
// 0, or the error (the temporary then gone).
int openReplace(ExportFile::Impl &impl, const struct stat &st)
{
    impl.own->note = writeNote(impl.target);
    const std::filesystem::path name = temporaryFor(impl.target);
    const int fd = sysOpen(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW,
                           impl.created ? 0666 : 0600);
    if (fd < 0) {
        const int error = errno;
        dropNote(impl.own->note);
        return error;
    }
    impl.handle = fd;
    impl.temp = name;
    int error = sysLock(fd) ? 0 : errno;
    if (error == 0 && !impl.created)
        error = takeIdentity(fd, impl.target, st);
    if (error != 0)
        dropTemporary(impl);
    return error;
}

// In place: the old contents go to a backup before the first byte is written.
void openInPlace(ExportFile::Impl &impl)
{
    impl.inPlace = true;
    const int fd = sysOpen(impl.target.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        cannotCreate(impl, errno);
    impl.handle = fd;
    impl.saved = std::make_unique<ExportFile::Impl::Saved>();
    if (const int error = saveContents(fd, impl.target, *impl.saved)) {
        impl.saved.reset();
        cannotCreate(impl, error);
    }
}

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
    : displayPath(std::move(display)), target(path), own(std::make_shared<Own>())
{
    ignoreFileSizeSignal();
    try {
        struct stat st {};
        switch (choose(*this, path, st)) {
        case Way::Descriptor:
            openDescriptor(*this, descriptorNamed(path));
            break;
        case Way::Stream:
            openStream(*this, path);
            break;
        case Way::Replace:
            if (const int error = openReplace(*this, st); error != 0) {
                // A new file that cannot take the old one's identity: in place.
                if (created || !identityReason(error))
                    cannotCreate(*this, error);
                openInPlace(*this);
            }
            break;
        case Way::InPlace:
            openInPlace(*this);
            break;
        }
    } catch (...) {
        // No destructor runs for an object never made: what was opened is closed here.
        if (handle >= 0)
            sysClose(fdOf(*this));
        if (own->wake >= 0)
            sysClose(own->wake);
        throw;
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
    if (own->wake >= 0)
        sysClose(own->wake);
}

void ExportFile::Impl::interrupt() noexcept
{
    interrupted = true;
    if (own->wake >= 0)
        sysWake(own->wake);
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
    dropTemporary(*this);
}

std::vector<std::u16string> recoverInterruptedExports()
{
    ignoreFileSizeSignal();
    std::vector<std::u16string> notes;
    const std::filesystem::path cache = cacheFolder(false);
    if (cache.empty())
        return notes;
    for (const std::string &entry : sysListFolder(cache, "pending-")) {
        const std::filesystem::path note = cache / entry;
        std::string target(4096, '\0');
        const ssize_t n = sysReadlink(note.c_str(), target.data(), target.size());
        if (n <= 0)
            continue;
        target.resize(std::size_t(n));
        BackupNames names = backupNames(target, cache);
        if (names.note != note)
            continue; // not one of ours
        const Recovered found = recover(target, names);
        if (std::u16string text = recoveryText(found, fromSystem(target), fromSystem(found.backup.string())); !text.empty())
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
    const bool done = !interrupted && sysWriteAll(fdOf(*this), data, size, -1, own->wake)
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
    const bool passThrough = !saved && temp.empty(); // the caller's descriptor, a FIFO or a device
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
        saved.reset();
    } else if (!temp.empty()) {
        // The complete file takes the name; a new name fails if a file of
        // that name appeared meanwhile. Still locked until it has.
        if (!sysRename(temp.c_str(), target.c_str(), !created)) {
            const int error = errno;
            abandon();
            cannotCreate(*this, error);
        }
        temp.clear();
        // The new name on disk too; a folder that cannot be synced is no failure.
        sysSyncFolder(folderOf(target));
        dropNote(own->note);
    }
    committed = true;
    handle = -1;
    // A failing close of a synced file tells nothing more; of the caller's
    // descriptor, a FIFO or a device it may.
    if (!sysClose(fd) && passThrough)
        throwStreamWriteError(errno);
}

} // namespace core
