#pragma once
// The kinds of file an export can be aimed at, and what must be true of each
// afterwards: shared by the writer's fault table and the command line's
// interrupt table. An export either leaves the old file byte for byte and
// with its identity (inode, links, owner, group, mode, attributes, a link
// still a link), or the new contents in place with that identity; and no
// temporary or copy of the old contents anywhere.
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace exporttest {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;  // nobody
constexpr gid_t kOtherGroup = 65534; // nogroup

inline std::string readFile(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const fs::path &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// A scratch folder for tests: under the build tree (a disk file system, with
// extended attributes and ACLs), never a hard-coded /tmp.
inline fs::path makeScratch(const char *what)
{
    const fs::path base = fs::path(WAYBILL_TEST_SCRATCH);
    fs::create_directories(base);
    std::string pattern = (base / (std::string(what) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return {};
    fs::permissions(pattern, fs::perms(0755));
    return pattern;
}

inline void removeScratch(const fs::path &dir)
{
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(dir, ec)) // a file bound over another
        ::umount2(entry.path().c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
        if (!it->is_symlink())
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir, ec);
}

const std::string kOld = "old contents, a line\r\nand another, longer than the new ones........\r\n";

// One kind of target, made in `dir`: returns the name the export is given.
struct Target {
    const char *name;
    bool needsRoot;               // makes files of another user, or acts as one
    std::optional<uid_t> exporter; // runs the export as this user (and kOtherGroup)
    std::function<fs::path(const fs::path &dir)> make;
    // Why this machine cannot make this kind here (empty when it can).
    std::function<std::string(const fs::path &dir)> unavailable = {};
    // Sets up the exporting process (its descriptors, its view of the system), as root.
    std::function<void(const fs::path &dir)> inChild = {};
    // The file the export ends up in, where the name given is not it; and
    // whether the new bytes go after the old ones (the caller's descriptor).
    const char *file = nullptr;
    bool appends = false;

    fs::path judged(const fs::path &dir, const fs::path &name) const { return file ? dir / file : name; }
};

// Sets the attribute flags (chattr) of a file; false where the file system has none.
inline bool setInodeFlags(const fs::path &path, int add)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    const bool set = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0
        && (flags |= add, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (fd >= 0)
        ::close(fd);
    return set;
}

// An access ACL (user::rw-, user:nobody:r--, group::r--, mask::r--, other::---)
// in the form the system keeps it in its extended attribute.
inline std::string accessAcl()
{
    struct Entry {
        std::uint16_t tag, perm;
        std::uint32_t id;
    };
    const std::uint32_t version = 2;
    const Entry entries[] = {{0x01, 6, ~0u}, {0x02, 4, kOtherUser}, {0x04, 4, ~0u}, {0x10, 4, ~0u}, {0x20, 0, ~0u}};
    std::string acl(reinterpret_cast<const char *>(&version), sizeof version);
    acl.append(reinterpret_cast<const char *>(entries), sizeof entries);
    return acl;
}

inline void PrintTo(const Target &target, std::ostream *os) { *os << target.name; }

inline const std::vector<Target> &targets()
{
    static const std::vector<Target> all = {
        {"new_name", false, std::nullopt, [](const fs::path &d) { return d / "new.txt"; }},
        {"plain_replace", false, std::nullopt,
         [](const fs::path &d) {
             writeFile(d / "a.txt", kOld);
             ::chmod((d / "a.txt").c_str(), 0640);
             return d / "a.txt";
         }},
        {"second_hard_link", false, std::nullopt,
         [](const fs::path &d) {
             writeFile(d / "a.txt", kOld);
             fs::create_hard_link(d / "a.txt", d / "b.txt");
             return d / "a.txt";
         }},
        // Root exporting over an ordinary user's file: a replace that takes its owner.
        {"another_users_file", true, std::nullopt,
         [](const fs::path &d) {
             writeFile(d / "a.txt", kOld);
             [[maybe_unused]] int r = ::chown((d / "a.txt").c_str(), kOtherUser, kOtherGroup);
             return d / "a.txt";
         }},
        // An ordinary user writing root's file that everyone may write: in place.
        {"another_users_file_in_place", true, kOtherUser,
         [](const fs::path &d) {
             fs::permissions(d, fs::perms(0777));
             writeFile(d / "a.txt", kOld);
             ::chmod((d / "a.txt").c_str(), 0666);
             return d / "a.txt";
         }},
        // A folder closed to new files: in place, the old contents kept in the cache folder.
        {"folder_closed_to_new_files", true, kOtherUser,
         [](const fs::path &d) {
             writeFile(d / "a.txt", kOld);
             [[maybe_unused]] int r = ::chown((d / "a.txt").c_str(), kOtherUser, kOtherGroup);
             return d / "a.txt";
         }},
        {"symbolic_link", false, std::nullopt,
         [](const fs::path &d) {
             fs::create_directory(d / "real");
             writeFile(d / "real" / "t.txt", kOld);
             fs::create_symlink("real/t.txt", d / "link.txt");
             return d / "link.txt";
         }},
        {"fifo", false, std::nullopt,
         [](const fs::path &d) {
             ::mkfifo((d / "fifo").c_str(), 0644);
             return d / "fifo";
         }},
        // A setgid folder of another group: the file keeps root's group.
        {"setgid_folder", true, std::nullopt,
         [](const fs::path &d) {
             fs::create_directory(d / "shared");
             [[maybe_unused]] int r = ::chown((d / "shared").c_str(), 0, kOtherGroup);
             ::chmod((d / "shared").c_str(), 02775);
             writeFile(d / "shared" / "a.txt", kOld);
             r = ::chown((d / "shared" / "a.txt").c_str(), 0, 0);
             ::chmod((d / "shared" / "a.txt").c_str(), 0640);
             return d / "shared" / "a.txt";
         }},
        // An ACL and an extended attribute of the user's own.
        {"acl_and_attributes", false, std::nullopt,
         [](const fs::path &d) {
             writeFile(d / "a.txt", kOld);
             const std::string acl = accessAcl();
             [[maybe_unused]] int r = ::setxattr((d / "a.txt").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0);
             r = ::setxattr((d / "a.txt").c_str(), "user.origin", "kept", 4, 0);
             return d / "a.txt";
         },
         [](const fs::path &d) -> std::string {
             writeFile(d / "probe", "");
             const std::string acl = accessAcl();
             if (::setxattr((d / "probe").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0
                 || ::setxattr((d / "probe").c_str(), "user.origin", "kept", 4, 0) != 0)
                 return std::string("this file system keeps no ACL or extended attribute: ") + std::strerror(errno);
             return "";
         }},
        // A link to a file not there yet: the file is made, the link stays.
        {"dangling_link", false, std::nullopt,
         [](const fs::path &d) {
             fs::create_directory(d / "real");
             fs::create_symlink("real/made.txt", d / "link.txt");
             return d / "link.txt";
         }},
        // chattr +A: a flag only this inode has.
        {"inode_flags", false, std::nullopt,
         [](const fs::path &d) {
             writeFile(d / "a.txt", kOld);
             setInodeFlags(d / "a.txt", FS_NOATIME_FL);
             return d / "a.txt";
         },
         [](const fs::path &d) -> std::string {
             writeFile(d / "probe", "");
             return setInodeFlags(d / "probe", FS_NOATIME_FL) ? "" : "this file system has no attribute flags";
         }},
        // A file mounted over another name (mount --bind).
        {"bind_mounted_file", true, std::nullopt,
         [](const fs::path &d) {
             fs::create_directory(d / "store");
             writeFile(d / "store" / "a.txt", kOld);
             writeFile(d / "a.txt", "");
             [[maybe_unused]] int r = ::mount((d / "store" / "a.txt").c_str(), (d / "a.txt").c_str(), nullptr, MS_BIND, nullptr);
             return d / "a.txt";
         },
         [](const fs::path &d) -> std::string {
             writeFile(d / "probe", "");
             if (::mount((d / "probe").c_str(), (d / "probe").c_str(), nullptr, MS_BIND, nullptr) != 0)
                 return std::string("cannot bind-mount a file here: ") + std::strerror(errno);
             ::umount2((d / "probe").c_str(), MNT_DETACH);
             return "";
         }},
        // /dev/stdout onto a file the caller opened for appending (a shell's >>).
        {"stdout_appending", false, std::nullopt,
         [](const fs::path &d) {
             writeFile(d / "log.txt", kOld);
             return fs::path("/dev/stdout");
         },
         {},
         [](const fs::path &d) {
             const int fd = ::open((d / "log.txt").c_str(), O_WRONLY | O_APPEND);
             ::dup2(fd, 1);
             ::close(fd);
         },
         "log.txt", true},
        // A machine without /proc (a container, a chroot): an empty /proc in
        // a mount namespace of the exporting process's own.
        {"without_proc", true, std::nullopt,
         [](const fs::path &d) {
             writeFile(d / "a.txt", kOld);
             return d / "a.txt";
         },
         [](const fs::path &) -> std::string {
             const pid_t pid = ::fork();
             if (pid == 0)
                 std::_Exit(::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
                                    && ::mount("none", "/proc", "tmpfs", 0, nullptr) == 0
                                ? 0
                                : 1);
             int status = 0;
             ::waitpid(pid, &status, 0);
             return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "cannot make a mount namespace with an empty /proc";
         },
         [](const fs::path &) {
             if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
                 || ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
                 std::_Exit(4);
         }},
    };
    return all;
}

// Why `target` cannot be tried on this machine, or empty.
inline std::string unavailable(const Target &target)
{
    if (target.needsRoot && ::geteuid() != 0)
        return "files of another user, mounts and namespaces need root";
    if (!target.unavailable)
        return "";
    const fs::path dir = makeScratch("probe");
    const std::string why = target.unavailable(dir);
    removeScratch(dir);
    return why;
}

// What the name stands for: the kind of name, and the file's bytes and identity.
struct Snapshot {
    bool exists = false;
    bool link = false;
    bool fifo = false;
    std::string bytes;
    ino_t inode = 0;
    nlink_t links = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
    std::string attributes; // names and values of the extended attributes
    int flags = 0;          // attribute flags (chattr)
    timespec mtime{};
    // Set by the tables: the old file's times are put back after a failure
    // (not where the exporter is not its owner), and the new bytes go after
    // the old ones (the caller's descriptor).
    bool timesKept = false;
    bool appends = false;
};

inline std::string attributesOf(const fs::path &path)
{
    std::vector<char> names(65536);
    const ssize_t n = ::listxattr(path.c_str(), names.data(), names.size());
    if (n <= 0)
        return "";
    std::vector<std::string> list;
    for (const char *name = names.data(); name < names.data() + n; name += std::strlen(name) + 1) {
        std::vector<char> value(65536);
        const ssize_t v = ::getxattr(path.c_str(), name, value.data(), value.size());
        list.push_back(std::string(name) + "=" + std::string(value.data(), std::size_t(std::max<ssize_t>(v, 0))));
    }
    std::sort(list.begin(), list.end());
    std::string joined;
    for (const std::string &item : list)
        joined += item + ";";
    return joined;
}

inline Snapshot snapshot(const fs::path &name)
{
    Snapshot s;
    struct stat st {};
    s.link = fs::is_symlink(name);
    if (::stat(name.c_str(), &st) != 0)
        return s;
    s.exists = true;
    s.fifo = S_ISFIFO(st.st_mode);
    if (!s.fifo)
        s.bytes = readFile(name);
    s.inode = st.st_ino;
    s.links = st.st_nlink;
    s.uid = st.st_uid;
    s.gid = st.st_gid;
    s.mode = st.st_mode & 07777;
    s.mtime = st.st_mtim;
    if (!s.fifo) {
        s.attributes = attributesOf(name);
        if (const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); fd >= 0) {
            if (::ioctl(fd, FS_IOC_GETFLAGS, &s.flags) != 0)
                s.flags = 0;
            ::close(fd);
        }
    }
    return s;
}

// What the file a target's export ends up in is before the export.
inline Snapshot snapshotBefore(const Target &target, const fs::path &file)
{
    Snapshot s = snapshot(file);
    s.timesKept = !target.appends && (!target.exporter || *target.exporter == s.uid);
    s.appends = target.appends;
    return s;
}

// The name a new file made for `name` has under `dir` (a link followed).
inline std::string createdName(const fs::path &dir, const fs::path &name)
{
    return fs::weakly_canonical(name).lexically_relative(fs::weakly_canonical(dir)).string();
}

// Every name under `dir`, to see a temporary or a copy left behind.
inline std::vector<std::string> listing(const fs::path &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::recursive_directory_iterator(dir))
        names.push_back(entry.path().lexically_relative(dir).string()); // a link by its own name
    std::sort(names.begin(), names.end());
    return names;
}

inline std::string joined(const std::vector<std::string> &names)
{
    std::string out;
    for (const std::string &name : names)
        out += (out.empty() ? "" : " ") + name;
    return out;
}

// What is wrong after an export that succeeded or failed; "" when nothing is.
// For a FIFO, `received` is what its reader got.
inline std::string judge(const Snapshot &before, const Snapshot &after, bool succeeded, const std::string &newBytes,
                         const std::string &received = "")
{
    std::ostringstream problems;
    if (after.link != before.link)
        problems << "the name is no longer what it was (link: " << before.link << " -> " << after.link << "); ";
    if (after.fifo != before.fifo)
        problems << "the FIFO is no longer a FIFO; ";
    if (!before.exists) {
        if (succeeded && (!after.exists || after.bytes != newBytes))
            problems << "the new file is missing or incomplete (" << after.bytes.size() << " bytes); ";
        if (!succeeded && after.exists)
            problems << "a failed export left a file of " << after.bytes.size() << " bytes; ";
        return problems.str();
    }
    if (!after.exists)
        return problems.str() + "the file is gone; ";
    if (before.fifo) {
        if (succeeded && received != newBytes)
            problems << "the reader got " << received.size() << " bytes, not the " << newBytes.size() << " new ones; ";
        return problems.str();
    }
    if (before.appends) {
        // What came before stays; after it, the new bytes, or the start of them.
        const std::string added = after.bytes.size() >= before.bytes.size() ? after.bytes.substr(before.bytes.size()) : "";
        if (after.bytes.compare(0, before.bytes.size(), before.bytes) != 0)
            problems << "what the file held before changed; ";
        else if (succeeded ? added != newBytes : newBytes.compare(0, added.size(), added) != 0)
            problems << "the bytes appended (" << added.size() << ") are not the new ones; ";
        if (after.inode != before.inode)
            problems << "the file was replaced; ";
    } else {
        if (succeeded && after.bytes != newBytes)
            problems << "the new contents are incomplete (" << after.bytes.size() << " bytes); ";
        if (!succeeded && after.bytes != before.bytes)
            problems << "the old contents changed (" << after.bytes.size() << " bytes now); ";
        if (!succeeded && after.inode != before.inode)
            problems << "a failed export replaced the file; ";
    }
    if (after.flags != before.flags)
        problems << "attribute flags " << std::hex << before.flags << " -> " << after.flags << std::dec << "; ";
    if (!succeeded && before.timesKept
        && (after.mtime.tv_sec != before.mtime.tv_sec || after.mtime.tv_nsec != before.mtime.tv_nsec))
        problems << "the modification time changed; ";
    if (after.links != before.links)
        problems << "links " << before.links << " -> " << after.links << "; ";
    if (after.uid != before.uid || after.gid != before.gid)
        problems << "owner " << before.uid << ":" << before.gid << " -> " << after.uid << ":" << after.gid << "; ";
    if (after.mode != before.mode)
        problems << "mode " << std::oct << before.mode << " -> " << after.mode << std::dec << "; ";
    if (after.attributes != before.attributes)
        problems << "attributes changed; ";
    return problems.str();
}

// Runs `body` in a child process, as `exporter` when given, with its cache
// folder in `cache`; returns what the child wrote to the descriptor it is
// given, and its status in `status`.
inline std::string inChild(std::optional<uid_t> exporter, const fs::path &cache, const std::function<void(int out)> &body,
                           int &status, const std::function<void(pid_t)> &whileRunning = {})
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        if (exporter && (::setgid(kOtherGroup) != 0 || ::setuid(*exporter) != 0))
            std::_Exit(3);
        body(fds[1]);
        std::_Exit(0);
    }
    ::close(fds[1]);
    if (whileRunning)
        whileRunning(pid);
    std::string result;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            result.append(buffer, std::size_t(n));
    ::close(fds[0]);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return result;
}

// Reads a FIFO (opened for reading without blocking) until the child `pid`
// has ended and no writer is left; returns the bytes.
inline std::string drainFifo(int fd, pid_t pid)
{
    std::string bytes;
    bool ended = false;
    for (;;) {
        char buffer[65536];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            bytes.append(buffer, std::size_t(n));
            continue;
        }
        if (ended)
            return bytes;
        // Nothing to read: the writer has not opened it yet, waits, or has ended.
        siginfo_t info{};
        ended = ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
        if (!ended) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5) > 0 && !(p.revents & POLLIN))
                ::usleep(1000); // no writer yet or any more: poll would not wait
        }
    }
}

// Sets a folder up for a kind: the cache folder the exporting user owns.
inline fs::path makeCache(const fs::path &dir, std::optional<uid_t> exporter)
{
    const fs::path cache = dir / "cache";
    fs::create_directories(cache / "waybillgen");
    if (exporter) {
        [[maybe_unused]] int r = ::chown(cache.c_str(), *exporter, kOtherGroup);
        r = ::chown((cache / "waybillgen").c_str(), *exporter, kOtherGroup);
    }
    return cache;
}

} // namespace exporttest
