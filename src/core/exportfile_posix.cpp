// The export writer on POSIX systems.
//
// How the new contents reach the name, the rule careful editors follow:
// - Replace, when nothing but the contents would change: the target is a
//   regular file with one link, and a file made beside it can take its owner,
//   group, mode and extended attributes (ACLs included). The bytes go to that
//   new file, are flushed to disk, and a rename puts it in place, so a failure
//   or an abandoned export leaves the old file exactly as it was.
// - In place otherwise (truncate and rewrite the file itself), because a
//   replace would change what the name stands for: other hard links would keep
//   the old contents, another user's file would become ours, a FIFO or device
//   would become a regular file, or the folder lets us write the file but not
//   create one beside it.
// - A name that does not exist yet is created; if the export fails the file
//   is removed again, so no partial file is left.
// Symbolic links are followed to the file they name, so a link stays a link
// and its target is written by the same rule.
#include "exportfile.h"

#include "exception.h"
#include "exportfile_impl.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace core {

namespace {

// strerror_r comes in a GNU and an XSI flavour.
[[maybe_unused]] const char *messageOf(int result, const char *buffer) { return result == 0 ? buffer : "Unknown error"; }
[[maybe_unused]] const char *messageOf(const char *result, const char *) { return result; }

[[noreturn]] void cannotCreate(const ExportFile::Impl &impl, int code)
{
    throwCannotCreate(impl.displayPath, systemErrorText(code));
}

int fdOf(const ExportFile::Impl &impl) { return static_cast<int>(impl.handle); }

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

// Copies every extended attribute (ACLs are among them); false when any
// cannot be copied.
bool copyAttributes(const char *from, int to)
{
    const ssize_t size = ::listxattr(from, nullptr, 0);
    if (size < 0)
        return errno == ENOTSUP;
    if (size == 0)
        return true;
    std::vector<char> names(static_cast<std::size_t>(size));
    const ssize_t got = ::listxattr(from, names.data(), names.size());
    if (got < 0)
        return false;
    std::vector<char> value;
    for (const char *name = names.data(); name < names.data() + got; name += std::strlen(name) + 1) {
        const ssize_t length = ::getxattr(from, name, nullptr, 0);
        if (length < 0)
            return false;
        value.resize(static_cast<std::size_t>(length));
        if (::getxattr(from, name, value.data(), value.size()) != length
            || ::fsetxattr(to, name, value.data(), value.size(), 0) != 0)
            return false;
    }
    return true;
}

// A file beside `target` that can stand in for it, or -1.
int makeReplacement(const std::filesystem::path &target, const struct stat &st, std::filesystem::path &temp)
{
    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
    std::string name = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    // Owner first: a change of owner clears the set-id bits that the mode restores.
    const bool same = (st.st_uid == ::geteuid() && st.st_gid == ::getegid())
        || ::fchown(fd, st.st_uid, st.st_gid) == 0;
    if (same && ::fchmod(fd, st.st_mode & 07777) == 0 && copyAttributes(target.c_str(), fd)) {
        temp = name;
        return fd;
    }
    ::close(fd);
    ::unlink(name.c_str());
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
    : displayPath(std::move(display)), target(followLinks(path))
{
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
        if (errno != ENOENT)
            cannotCreate(*this, errno);
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd < 0)
            cannotCreate(*this, errno);
        handle = fd;
        created = true;
        return;
    }
    // A folder is no file; a file marked read-only is refused even to a user
    // who could write it anyway.
    if (S_ISDIR(st.st_mode))
        cannotCreate(*this, EISDIR);
    if (S_ISREG(st.st_mode) && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        cannotCreate(*this, EACCES);
    if (::access(target.c_str(), W_OK) != 0)
        cannotCreate(*this, errno);

    if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
        const int fd = makeReplacement(target, st, temp);
        if (fd >= 0) {
            handle = fd;
            return;
        }
    }

    inPlace = true;
    const bool regular = S_ISREG(st.st_mode);
    // A FIFO nobody reads from would block the open: it fails at once instead.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | (regular ? 0 : O_NONBLOCK));
    if (fd < 0)
        cannotCreate(*this, errno);
    handle = fd;
    if (!regular) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    } else if (::ftruncate(fd, 0) != 0) {
        const int error = errno;
        ::close(fd);
        handle = -1;
        cannotCreate(*this, error);
    }
}

ExportFile::Impl::~Impl()
{
    if (handle >= 0)
        ::close(fdOf(*this));
    if (!committed) {
        if (!temp.empty())
            ::unlink(temp.c_str());
        else if (created)
            ::unlink(target.c_str());
    }
}

void ExportFile::Impl::write(const char *data, std::size_t size)
{
    NoSigpipe guard;
    while (size > 0) {
        const ssize_t n = ::write(fdOf(*this), data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throwStreamWriteError();
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void ExportFile::Impl::commit()
{
    const int fd = fdOf(*this);
    // Every byte on disk before the name points at it; some files (pipes,
    // devices, some file systems) cannot be synced, which is no failure.
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP)
        throwStreamWriteError();
    handle = -1;
    if (::close(fd) != 0 && errno != EINTR)
        throwStreamWriteError();
    if (!temp.empty()) {
        if (::rename(temp.c_str(), target.c_str()) != 0)
            cannotCreate(*this, errno); // the destructor removes the temporary
        temp.clear();
        // The rename itself on disk too; a folder that cannot be synced is no failure.
        const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
        const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
    }
    committed = true;
}

} // namespace core
