// The export writer on POSIX: which files are replaced, which are written in
// place, and that either way the name ends up with exactly the new bytes.
#include "exception.h"
#include "exportfile.h"
#include "exporttargets_posix.h"
#include "filecalls.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

using namespace exporttest;

namespace {

std::string readAll(const fs::path &path) { return readFile(path); }
void writeAll(const fs::path &path, const std::string &bytes) { writeFile(path, bytes); }

struct stat statOf(const fs::path &path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

const std::string kNew = "107346300977\r\n107346300986\r\n";

// The writer's notes and backups in the cache folder go to a scratch folder,
// never the user's own.
class ScratchCache : public testing::Environment {
public:
    void SetUp() override
    {
        folder = makeScratch("cache");
        ::setenv("XDG_CACHE_HOME", folder.c_str(), 1);
    }
    void TearDown() override { removeScratch(folder); }
    fs::path folder;
};
ScratchCache *const kScratchCache = static_cast<ScratchCache *>(testing::AddGlobalTestEnvironment(new ScratchCache));

// Exports kNew to `path`, in a child process running as `uid` when given
// (with a cache folder of its own); returns "" on success or the failure's message.
std::string exportAs(const fs::path &path, std::optional<uid_t> uid = std::nullopt)
{
    auto run = [&]() -> std::string {
        try {
            core::ExportFile file(path, path.u16string());
            file.write(kNew);
            file.commit();
            return "";
        } catch (const core::Exception &e) {
            return e.what();
        }
    };
    if (!uid)
        return run();
    const fs::path cache = makeCache(path.parent_path(), uid);
    int status = 0;
    const std::string result = inChild(uid, cache, [&](int out) {
        const std::string message = run();
        [[maybe_unused]] auto n = ::write(out, message.data(), message.size());
    }, status);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child failed to run as the other user";
    fs::remove_all(cache);
    return result;
}

// A default ACL in the kernel's form: user::rw-, user:nobody:rw-, group::r--,
// mask::rw-, other::r--.
const std::string kDefaultAcl = [] {
    std::string acl;
    auto put32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) acl += char((v >> (8 * i)) & 0xFF); };
    auto entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
        put32(std::uint32_t(tag) | (std::uint32_t(perm) << 16));
        put32(id);
    };
    put32(2); // version
    entry(0x01, 6, 0xFFFFFFFF);
    entry(0x02, 6, kOtherUser);
    entry(0x04, 4, 0xFFFFFFFF);
    entry(0x10, 6, 0xFFFFFFFF);
    entry(0x20, 4, 0xFFFFFFFF);
    return acl;
}();

// Set by a case that cannot be made on this machine, with the reason.
std::string skipReason;

class ExportFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        dir = makeScratch("export");
        ASSERT_FALSE(dir.empty());
        skipReason.clear();
    }
    void TearDown() override { removeScratch(dir); }
    static bool root() { return ::geteuid() == 0; }
    fs::path dir;
};

// --- Identity: a table of the kinds of target and what must survive. -------

struct IdentityCase {
    const char *name;
    bool needsRoot;      // acts as a second user
    bool expectInPlace;  // the file keeps its inode
    // Makes the target (and whatever else the case needs); returns the path to export to.
    std::function<fs::path(const fs::path &dir)> make;
    // Checks what must hold after the export besides the new contents.
    std::function<void(const fs::path &dir)> check;
    std::optional<uid_t> exporter = std::nullopt; // runs the export as this user
};

void PrintTo(const IdentityCase &c, std::ostream *os) { *os << c.name; }

class Identity : public ExportFileTest, public testing::WithParamInterface<IdentityCase> {};

TEST_P(Identity, NewContentsAndWhatTheNameStandsForKept)
{
    const IdentityCase &c = GetParam();
    if (c.needsRoot && !root())
        GTEST_SKIP() << "acting as a second user needs root";
    const fs::path path = c.make(dir);
    if (!skipReason.empty())
        GTEST_SKIP() << skipReason;
    const fs::path real = fs::exists(path) ? fs::canonical(path) : path;
    const ino_t before = fs::exists(real) ? statOf(real).st_ino : 0;
    ASSERT_EQ(exportAs(path, c.exporter), "");
    EXPECT_EQ(readAll(path), kNew);
    if (before != 0) {
        EXPECT_EQ(statOf(real).st_ino == before, c.expectInPlace) << "written in place?";
    }
    if (c.check)
        c.check(dir);
    // No temporary is left beside the file.
    for (const auto &entry : fs::directory_iterator(real.parent_path()))
        EXPECT_EQ(entry.path().filename().string().rfind(".", 0), std::string::npos) << entry.path();
}

INSTANTIATE_TEST_SUITE_P(
    Table, Identity,
    testing::Values(
        IdentityCase{"new_file", false, false,
                     [](const fs::path &d) { return d / "new.txt"; },
                     [](const fs::path &d) {
                         const mode_t umask = ::umask(0);
                         ::umask(umask);
                         EXPECT_EQ(statOf(d / "new.txt").st_mode & 0777, 0666 & ~umask);
                     }},
        IdentityCase{"plain_file_is_replaced_with_its_mode", false, false,
                     [](const fs::path &d) {
                         writeAll(d / "a.txt", "old");
                         ::chmod((d / "a.txt").c_str(), 0640);
                         return d / "a.txt";
                     },
                     [](const fs::path &d) { EXPECT_EQ(statOf(d / "a.txt").st_mode & 07777, 0640u); }},
        IdentityCase{"second_hard_link_sees_new_contents", false, true,
                     [](const fs::path &d) {
                         writeAll(d / "a.txt", "old");
                         fs::create_hard_link(d / "a.txt", d / "b.txt");
                         return d / "a.txt";
                     },
                     [](const fs::path &d) { EXPECT_EQ(readAll(d / "b.txt"), kNew); }},
        IdentityCase{"symlink_stays_a_link_to_its_target", false, false,
                     [](const fs::path &d) {
                         fs::create_directory(d / "real");
                         writeAll(d / "real" / "t.txt", "old");
                         fs::create_symlink("real/t.txt", d / "link.txt");
                         return d / "link.txt";
                     },
                     [](const fs::path &d) {
                         EXPECT_TRUE(fs::is_symlink(d / "link.txt"));
                         EXPECT_EQ(readAll(d / "real" / "t.txt"), kNew);
                     }},
        IdentityCase{"dangling_symlink_creates_its_target", false, false,
                     [](const fs::path &d) {
                         fs::create_symlink("made.txt", d / "link.txt");
                         return d / "link.txt";
                     },
                     [](const fs::path &d) {
                         EXPECT_TRUE(fs::is_symlink(d / "link.txt"));
                         EXPECT_EQ(readAll(d / "made.txt"), kNew);
                     }},
        IdentityCase{"extended_attribute_kept", false, false,
                     [](const fs::path &d) {
                         writeAll(d / "a.txt", "old");
                         const char value[] = "kept";
                         if (::setxattr((d / "a.txt").c_str(), "user.waybill", value, 4, 0) != 0)
                             skipReason = "this file system keeps no user attributes: setxattr: "
                                 + std::string(std::strerror(errno));
                         return d / "a.txt";
                     },
                     [](const fs::path &d) {
                         char value[8] = {};
                         EXPECT_EQ(::getxattr((d / "a.txt").c_str(), "user.waybill", value, sizeof value), 4);
                         EXPECT_STREQ(value, "kept");
                     }},
        // The temporary's name is short, so a name near the limit is still replaced.
        IdentityCase{"name_of_250_bytes_is_replaced", false, false,
                     [](const fs::path &d) {
                         const fs::path path = d / (std::string(246, 'n') + ".txt");
                         writeAll(path, "old");
                         return path;
                     },
                     nullptr},
        // A folder's default ACL reaches a new file, but not one that had none.
        IdentityCase{"folder_default_acl_does_not_reach_the_file", false, false,
                     [](const fs::path &d) {
                         writeAll(d / "a.txt", "old");
                         ::chmod((d / "a.txt").c_str(), 0640);
                         if (::setxattr(d.c_str(), "system.posix_acl_default", kDefaultAcl.data(), kDefaultAcl.size(), 0) != 0)
                             skipReason = "this file system keeps no ACLs: setxattr: " + std::string(std::strerror(errno));
                         return d / "a.txt";
                     },
                     [](const fs::path &d) {
                         EXPECT_EQ(::getxattr((d / "a.txt").c_str(), "system.posix_acl_access", nullptr, 0), -1);
                         EXPECT_EQ(statOf(d / "a.txt").st_mode & 07777, 0640u);
                     }},
        // A setgid folder of another group hands its group to new files; the
        // replaced file keeps its own.
        IdentityCase{"setgid_folder_keeps_the_files_group", true, false,
                     [](const fs::path &d) {
                         EXPECT_EQ(::chown(d.c_str(), 0, kOtherGroup), 0);
                         ::chmod(d.c_str(), 02775);
                         writeAll(d / "a.txt", "old");
                         EXPECT_EQ(::chown((d / "a.txt").c_str(), 0, 0), 0);
                         ::chmod((d / "a.txt").c_str(), 0640);
                         return d / "a.txt";
                     },
                     [](const fs::path &d) {
                         EXPECT_EQ(statOf(d / "a.txt").st_gid, 0u);
                         EXPECT_EQ(statOf(d / "a.txt").st_mode & 07777, 0640u);
                     }},
        // Root exporting over an ordinary user's file: the file stays theirs.
        IdentityCase{"other_users_file_keeps_its_owner", true, false,
                     [](const fs::path &d) {
                         writeAll(d / "a.txt", "old");
                         EXPECT_EQ(::chown((d / "a.txt").c_str(), kOtherUser, kOtherGroup), 0);
                         return d / "a.txt";
                     },
                     [](const fs::path &d) {
                         EXPECT_EQ(statOf(d / "a.txt").st_uid, kOtherUser);
                         EXPECT_EQ(statOf(d / "a.txt").st_gid, kOtherGroup);
                     }},
        // An ordinary user writing a file of root's that everyone may write:
        // a replace cannot keep the owner, so the file is written in place.
        IdentityCase{"writable_file_of_another_owner_written_in_place", true, true,
                     [](const fs::path &d) {
                         fs::permissions(d, fs::perms(0777));
                         writeAll(d / "a.txt", "old");
                         ::chmod((d / "a.txt").c_str(), 0666);
                         return d / "a.txt";
                     },
                     [](const fs::path &d) { EXPECT_EQ(statOf(d / "a.txt").st_uid, 0u); },
                     kOtherUser},
        // A shared folder the user may not create files in, holding a file they may write.
        IdentityCase{"writable_file_in_a_folder_closed_to_new_files", true, true,
                     [](const fs::path &d) {
                         writeAll(d / "a.txt", "old");
                         EXPECT_EQ(::chown((d / "a.txt").c_str(), kOtherUser, kOtherGroup), 0);
                         return d / "a.txt";
                     },
                     [](const fs::path &d) { EXPECT_EQ(statOf(d / "a.txt").st_uid, kOtherUser); },
                     kOtherUser}),
    [](const testing::TestParamInfo<IdentityCase> &info) { return std::string(info.param.name); });

// --- Refusals: the old file stays as it was, no file appears. -------------

struct RefusalCase {
    const char *name;
    std::function<fs::path(const fs::path &dir)> make;
    const char *reason; // the system's wording, after the path
    int flags = 0;      // attribute flags (chattr) set on the file, which need root
};

// Sets or clears attribute flags (chattr) on a file; false where that cannot be done.
bool changeInodeFlags(const fs::path &path, int flags, bool set)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int now = 0;
    const bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &now) == 0
        && (now = set ? now | flags : now & ~flags, ::ioctl(fd, FS_IOC_SETFLAGS, &now) == 0);
    if (fd >= 0)
        ::close(fd);
    return done;
}

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class Refusal : public ExportFileTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, CannotCreateAndLeavesEverythingAsItWas)
{
    const RefusalCase &c = GetParam();
    const fs::path path = c.make(dir);
    if (c.flags != 0 && !changeInodeFlags(path, c.flags, true))
        GTEST_SKIP() << "append-only and immutable files need root and a file system with attribute flags";
    const bool existed = fs::exists(path);
    const std::string old = existed && fs::is_regular_file(path) ? readAll(path) : "";
    const std::vector<std::string> names = listing(dir);
    const std::string message = exportAs(path);
    EXPECT_EQ(message, "Cannot create file \"" + path.string() + "\". " + c.reason);
    EXPECT_EQ(fs::exists(path), existed);
    if (existed && fs::is_regular_file(path)) {
        EXPECT_EQ(readAll(path), old);
    }
    EXPECT_EQ(listing(dir), names);
    if (c.flags != 0)
        changeInodeFlags(path, c.flags, false);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Refusal,
    testing::Values(
        RefusalCase{"read_only_file",
                    [](const fs::path &d) {
                        writeAll(d / "ro.txt", "old");
                        ::chmod((d / "ro.txt").c_str(), 0444);
                        return d / "ro.txt";
                    },
                    "Permission denied"},
        RefusalCase{"folder", [](const fs::path &d) { return d; }, "Is a directory"},
        RefusalCase{"missing_folder", [](const fs::path &d) { return d / "no" / "such.txt"; },
                    "No such file or directory"},
        // Nobody reads the FIFO: the export must fail at once rather than wait.
        RefusalCase{"fifo_without_reader",
                    [](const fs::path &d) {
                        EXPECT_EQ(::mkfifo((d / "fifo").c_str(), 0644), 0);
                        return d / "fifo";
                    },
                    "No such device or address"},
        // Before anything is made or written.
        RefusalCase{"append_only_file",
                    [](const fs::path &d) {
                        writeAll(d / "log.txt", "old");
                        return d / "log.txt";
                    },
                    "文件设有只可追加或不可更改的属性（chattr +a 或 +i）", FS_APPEND_FL},
        RefusalCase{"immutable_file",
                    [](const fs::path &d) {
                        writeAll(d / "fixed.txt", "old");
                        return d / "fixed.txt";
                    },
                    "文件设有只可追加或不可更改的属性（chattr +a 或 +i）", FS_IMMUTABLE_FL}),
    [](const testing::TestParamInfo<RefusalCase> &info) { return std::string(info.param.name); });

// --- Other files and failures. ---------------------------------------------

TEST_F(ExportFileTest, FifoWithAReaderGetsTheBytesAndStaysAFifo)
{
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // The reader's end open first, without waiting for a writer: whatever the
    // export does, nothing here can block.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(exportAs(fifo), "");
    std::string received(256, '\0');
    const ssize_t n = ::read(reader, received.data(), received.size());
    received.resize(std::size_t(std::max<ssize_t>(n, 0)));
    ::close(reader);
    EXPECT_EQ(received, kNew);
    EXPECT_TRUE(fs::is_fifo(fifo));
}

// /dev/stdout or /proc/self/fd/N naming a pipe: a link to no path, written as it is.
TEST_F(ExportFileTest, PipeNamedThroughProcIsWrittenAsItIs)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const fs::path name = "/proc/self/fd/" + std::to_string(fds[1]);
    EXPECT_EQ(exportAs(name), "");
    ::close(fds[1]);
    std::string received(256, '\0');
    const ssize_t n = ::read(fds[0], received.data(), received.size());
    received.resize(std::size_t(std::max<ssize_t>(n, 0)));
    ::close(fds[0]);
    EXPECT_EQ(received, kNew);
}

// No file carries the chosen name until it is complete.
TEST_F(ExportFileTest, NewNameAppearsOnlyWithTheCompleteFile)
{
    const fs::path path = dir / "new.txt";
    {
        core::ExportFile file(path, path.u16string());
        file.write(kNew);
        EXPECT_FALSE(fs::exists(path));
        file.commit();
    }
    EXPECT_EQ(readAll(path), kNew);
    EXPECT_EQ(joined(listing(dir)), "new.txt");
}

// A file written in place gets its old contents back when the export stops,
// longer or shorter than the new ones.
TEST_F(ExportFileTest, AnAbandonedInPlaceExportPutsTheOldContentsBack)
{
    for (const std::string &old : {std::string("old"), std::string(3 << 20, 'o')}) {
        writeAll(dir / "a.txt", old);
        fs::create_hard_link(dir / "a.txt", dir / "b.txt");
        const struct stat before = statOf(dir / "a.txt");
        {
            core::ExportFile file(dir / "a.txt", u"a.txt");
            EXPECT_TRUE(file.inPlace());
            file.write(std::string(1 << 20, 'n'));
        }
        EXPECT_TRUE(readAll(dir / "a.txt") == old) << old.size();
        EXPECT_TRUE(readAll(dir / "b.txt") == old);
        EXPECT_EQ(statOf(dir / "a.txt").st_ino, before.st_ino);
        EXPECT_EQ(statOf(dir / "a.txt").st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(joined(listing(dir)), "a.txt b.txt");
        fs::remove(dir / "b.txt");
    }
}

// The temporary cannot be made for want of descriptors: the export fails and
// the old file is untouched (never a fallback to writing it in place).
TEST_F(ExportFileTest, NoDescriptorLeftIsRefusedWithTheOldFileKept)
{
#if defined(__SANITIZE_ADDRESS__)
    // UBSan checks memory it reports on through a pipe of its own, which a
    // process without a free descriptor cannot make: its own report then fails.
    GTEST_SKIP() << "the sanitizers' runtime needs free descriptors of its own";
#endif
    writeAll(dir / "a.txt", "old");
    int status = 0;
    const std::string message = inChild(std::nullopt, dir / "cache", [&](int out) {
        int highest = out;
        for (int fd = 0; fd < 1024; ++fd)
            if (::fcntl(fd, F_GETFD) != -1)
                highest = std::max(highest, fd);
        for (int fd = 0; fd <= highest; ++fd) // no free descriptor below the limit
            if (::fcntl(fd, F_GETFD) == -1)
                ::dup2(out, fd);
        const rlimit limit{rlim_t(highest + 1), rlim_t(highest + 1)};
        ::setrlimit(RLIMIT_NOFILE, &limit);
        const std::string text = exportAs(dir / "a.txt");
        [[maybe_unused]] auto n = ::write(out, text.data(), text.size());
    }, status);
    EXPECT_EQ(message, "Cannot create file \"" + (dir / "a.txt").string() + "\". Too many open files");
    EXPECT_EQ(readAll(dir / "a.txt"), "old");
    EXPECT_EQ(joined(listing(dir)), "a.txt");
}

// In place with nowhere to keep the old contents: refused, the file kept.
TEST_F(ExportFileTest, InPlaceWithoutRoomForACopyIsRefused)
{
    if (!root())
        GTEST_SKIP() << "acting as a second user needs root";
    writeAll(dir / "a.txt", "old");
    ASSERT_EQ(::chown((dir / "a.txt").c_str(), kOtherUser, kOtherGroup), 0);
    fs::create_directory(dir / "closed"); // root's: the other user's cache cannot be made here
    int status = 0;
    const std::string message = inChild(kOtherUser, dir / "closed" / "cache", [&](int out) {
        ::setenv("HOME", (dir / "closed").c_str(), 1);
        const std::string text = exportAs(dir / "a.txt");
        [[maybe_unused]] auto n = ::write(out, text.data(), text.size());
    }, status);
    EXPECT_EQ(message, "Cannot create file \"" + (dir / "a.txt").string() + "\". Permission denied");
    EXPECT_EQ(readAll(dir / "a.txt"), "old");
    EXPECT_EQ(joined(listing(dir)), "a.txt closed");
}

TEST_F(ExportFileTest, FullDiskIsAStreamWriteError)
{
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    EXPECT_EQ(exportAs("/dev/full"), "Stream write error");
}

TEST_F(ExportFileTest, AnAbandonedReplaceLeavesTheOldFile)
{
    writeAll(dir / "a.txt", "old");
    {
        core::ExportFile file(dir / "a.txt", u"a.txt");
        EXPECT_FALSE(file.inPlace());
        file.write(kNew);
    }
    EXPECT_EQ(readAll(dir / "a.txt"), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(ExportFileTest, AnAbandonedNewFileIsRemoved)
{
    {
        core::ExportFile file(dir / "new.txt", u"new.txt");
        file.write(kNew);
    }
    EXPECT_FALSE(fs::exists(dir / "new.txt"));
}

TEST_F(ExportFileTest, SaveWritesBomAndCodePageInBlocks)
{
    // Several blocks long; after one "1" come only surrogate pairs, so a
    // border at any even count of UTF-16 units (every block size) falls
    // between the two halves of a character.
    const std::size_t pairs = 3 << 19;
    std::u16string text = u"1";
    for (std::size_t i = 0; i < pairs; ++i)
        text += u"\U0001F600";
    text += u"单\r\n";
    core::saveExportFile(dir / "big.txt", u"big.txt", text, core::CodePage("UTF-8"));
    const std::string bytes = readAll(dir / "big.txt");
    std::string expected = "\xEF\xBB\xBF" "1";
    for (std::size_t i = 0; i < pairs; ++i)
        expected += "\xF0\x9F\x98\x80";
    expected += "\xE5\x8D\x95\r\n";
    ASSERT_EQ(bytes.size(), expected.size());
    // Where they differ, rather than megabytes of both.
    const auto differ = std::mismatch(bytes.begin(), bytes.end(), expected.begin());
    EXPECT_EQ(differ.first - bytes.begin(), std::ptrdiff_t(bytes.size()));
}

// --- After a crash. -------------------------------------------------------

// An in-place export killed half-way (the old contents only in the backup).
// Returns the backup's name while the process was stopped.
void killHalfWay(const fs::path &name, const fs::path &cache)
{
    int status = 0;
    inChild(std::nullopt, cache, [&](int) {
        core::ExportFile file(name, name.u16string());
        file.write(std::string(1 << 16, 'n'));
        std::raise(SIGKILL);
    }, status);
    ASSERT_TRUE(WIFSIGNALED(status));
}

TEST_F(ExportFileTest, TheNextExportPutsBackWhatACrashLeftAndSaysSo)
{
    writeAll(dir / "a.txt", "old\r\n");
    fs::create_hard_link(dir / "a.txt", dir / "b.txt");
    killHalfWay(dir / "a.txt", kScratchCache->folder);
    ASSERT_NE(readAll(dir / "a.txt"), "old\r\n");
    ASSERT_TRUE(fs::exists(dir / ".a.txt.wbgsave")); // the backup, named beside the file
    {
        core::ExportFile file(dir / "a.txt", u"a.txt");
        EXPECT_EQ(core::Exception(file.recoveryNote()).what(), std::string("上次导出到“a.txt”时中断，原内容已放回"));
        EXPECT_EQ(readAll(dir / "a.txt"), "old\r\n"); // back before anything new is written
        file.abandon();
    }
    EXPECT_EQ(readAll(dir / "b.txt"), "old\r\n");
    EXPECT_EQ(joined(listing(dir)), "a.txt b.txt");
}

TEST_F(ExportFileTest, TheNextStartPutsBackWhatACrashLeftAndSaysSo)
{
    writeAll(dir / "a.txt", "old\r\n");
    fs::create_hard_link(dir / "a.txt", dir / "b.txt");
    killHalfWay(dir / "a.txt", kScratchCache->folder);
    const std::vector<std::u16string> notes = core::recoverInterruptedExports();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(core::Exception(notes[0]).what(), "上次导出到“" + (dir / "a.txt").string() + "”时中断，原内容已放回");
    EXPECT_EQ(readAll(dir / "a.txt"), "old\r\n");
    EXPECT_EQ(joined(listing(dir)), "a.txt b.txt");
    EXPECT_TRUE(core::recoverInterruptedExports().empty());
}

// Changed by someone after the crash: their change stays, and the old
// contents are kept under a name the user is told.
TEST_F(ExportFileTest, AFileChangedSinceTheCrashKeepsTheBackupUnderAName)
{
    writeAll(dir / "a.txt", "old\r\n");
    fs::create_hard_link(dir / "a.txt", dir / "b.txt");
    killHalfWay(dir / "a.txt", kScratchCache->folder);
    const timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "a.txt").c_str(), later, 0), 0);
    const std::string edited = readAll(dir / "a.txt");
    const std::vector<std::u16string> notes = core::recoverInterruptedExports();
    ASSERT_EQ(notes.size(), 1u);
    const std::string note = core::Exception(notes[0]).what();
    EXPECT_NE(note.find("此后该文件又被改动"), std::string::npos) << note;
    EXPECT_EQ(readAll(dir / "a.txt"), edited);
    std::string kept;
    for (const auto &entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().rfind("a.txt.wbgsave-", 0) == 0)
            kept = entry.path().string();
    ASSERT_FALSE(kept.empty()) << joined(listing(dir));
    EXPECT_NE(note.find(kept), std::string::npos) << note;
    EXPECT_EQ(readAll(kept), "old\r\n");
}

// A size limit (ulimit -f) is a failed write like any other: undone, not a
// signal that ends the program half-way.
TEST_F(ExportFileTest, AFileSizeLimitIsAWriteErrorThatIsUndone)
{
    writeAll(dir / "a.txt", "old\r\n");
    fs::create_hard_link(dir / "a.txt", dir / "b.txt");
    int status = 0;
    const std::string message = inChild(std::nullopt, kScratchCache->folder, [&](int out) {
        const rlimit limit{1 << 20, 1 << 20};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::string text;
        try {
            core::ExportFile file(dir / "a.txt", u"a.txt");
            for (int i = 0; i < 4; ++i)
                file.write(std::string(1 << 19, 'n'));
            file.commit();
        } catch (const core::StreamWriteError &e) {
            text = std::string(e.what()) + ": " + core::Exception(e.reason()).what();
        }
        [[maybe_unused]] auto n = ::write(out, text.data(), text.size());
    }, status);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(message, "Stream write error: File too large");
    EXPECT_EQ(readAll(dir / "a.txt"), "old\r\n");
    EXPECT_EQ(joined(listing(dir)), "a.txt b.txt");
}

// A backup that runs out of room beside the file goes to the cache folder.
TEST_F(ExportFileTest, ABackupWithoutRoomBesideGoesToTheCache)
{
    writeAll(dir / "a.txt", "old\r\n");
    fs::create_hard_link(dir / "a.txt", dir / "b.txt");
    static int writes;
    static bool cached;
    writes = 0;
    cached = false;
    core::fileCallHook = [](core::FileCall call) {
        if (call == core::FileCall::Write && ++writes == 1)
            return ENOSPC; // the first block of the backup beside the file
        return 0;
    };
    {
        core::ExportFile file(dir / "a.txt", u"a.txt");
        core::fileCallHook = nullptr;
        for (const auto &entry : fs::directory_iterator(kScratchCache->folder / "waybillgen"))
            cached = cached || entry.path().filename().string().rfind("backup-", 0) == 0;
        EXPECT_FALSE(fs::exists(dir / ".a.txt.wbgsave"));
        file.write(kNew);
        file.commit();
    }
    core::fileCallHook = nullptr;
    EXPECT_TRUE(cached);
    EXPECT_EQ(readAll(dir / "b.txt"), kNew);
    EXPECT_EQ(joined(listing(dir)), "a.txt b.txt");
}

// Attribute flags (chattr) belong to the inode: kept by writing in place.
TEST_F(ExportFileTest, InodeFlagsAreKept)
{
    writeAll(dir / "a.txt", "old\r\n");
    const int fd = ::open((dir / "a.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        ::close(fd);
        GTEST_SKIP() << "no attribute flags on this file system";
    }
    flags |= FS_NOATIME_FL | FS_NODUMP_FL;
    const bool set = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    if (!set)
        GTEST_SKIP() << "attribute flags cannot be set here";
    const ino_t inode = statOf(dir / "a.txt").st_ino;
    EXPECT_EQ(exportAs(dir / "a.txt"), "");
    EXPECT_EQ(readAll(dir / "a.txt"), kNew);
    EXPECT_EQ(statOf(dir / "a.txt").st_ino, inode);
    const int again = ::open((dir / "a.txt").c_str(), O_RDONLY);
    int now = 0;
    ASSERT_EQ(::ioctl(again, FS_IOC_GETFLAGS, &now), 0);
    ::close(again);
    EXPECT_EQ(now & (FS_NOATIME_FL | FS_NODUMP_FL), FS_NOATIME_FL | FS_NODUMP_FL);
    EXPECT_EQ(joined(listing(dir)), "a.txt");
}

// The same file mounted over a name: a rename cannot replace it, writing in place can.
TEST_F(ExportFileTest, ABindMountedFileIsWrittenInPlace)
{
    if (!root())
        GTEST_SKIP() << "mounting needs root";
    writeAll(dir / "real.txt", "old\r\n");
    writeAll(dir / "a.txt", "");
    if (std::system(("mount --bind '" + (dir / "real.txt").string() + "' '" + (dir / "a.txt").string() + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no bind mount here";
    const std::string message = exportAs(dir / "a.txt");
    const std::string seen = readAll(dir / "real.txt");
    [[maybe_unused]] int r = std::system(("umount '" + (dir / "a.txt").string() + "'").c_str());
    EXPECT_EQ(message, "");
    EXPECT_EQ(seen, kNew);
    EXPECT_EQ(joined(listing(dir)), "a.txt real.txt");
}

} // namespace
