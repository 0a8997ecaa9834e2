// The export writer on POSIX: which files are replaced, which are written in
// place, and that either way the name ends up with exactly the new bytes.
#include "exception.h"
#include "exportfile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr uid_t kOtherUser = 65534; // nobody
constexpr gid_t kOtherGroup = 65534; // nogroup

std::string readAll(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeAll(const fs::path &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

struct stat statOf(const fs::path &path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

const std::string kNew = "107346300977\r\n107346300986\r\n";

// Exports kNew to `path`, in a child process running as `uid` when given;
// returns "" on success or the failure's message.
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
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        if (::setgid(kOtherGroup) != 0 || ::setuid(*uid) != 0)
            std::_Exit(3);
        const std::string result = run();
        [[maybe_unused]] auto n = ::write(pipeFds[1], result.data(), result.size());
        std::_Exit(0);
    }
    ::close(pipeFds[1]);
    std::string result;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
        result.append(buffer, std::size_t(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child failed to run as the other user";
    return result;
}

class ExportFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/waybill-export-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir = name;
        fs::permissions(dir, fs::perms(0755));
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::permissions(dir, fs::perms(0755), ec);
        fs::remove_all(dir, ec);
    }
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
                             ::setenv("WAYBILL_TEST_NO_XATTR", "1", 1);
                         return d / "a.txt";
                     },
                     [](const fs::path &d) {
                         if (std::getenv("WAYBILL_TEST_NO_XATTR"))
                             return; // this file system keeps no user attributes
                         char value[8] = {};
                         EXPECT_EQ(::getxattr((d / "a.txt").c_str(), "user.waybill", value, sizeof value), 4);
                         EXPECT_STREQ(value, "kept");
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
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class Refusal : public ExportFileTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, CannotCreateAndLeavesEverythingAsItWas)
{
    const RefusalCase &c = GetParam();
    const fs::path path = c.make(dir);
    const bool existed = fs::exists(path);
    const std::string old = existed && fs::is_regular_file(path) ? readAll(path) : "";
    const std::string message = exportAs(path);
    EXPECT_EQ(message, "Cannot create file \"" + path.string() + "\". " + c.reason);
    EXPECT_EQ(fs::exists(path), existed);
    if (existed && fs::is_regular_file(path)) {
        EXPECT_EQ(readAll(path), old);
    }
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
                    "No such device or address"}),
    [](const testing::TestParamInfo<RefusalCase> &info) { return std::string(info.param.name); });

// --- Other files and failures. ---------------------------------------------

TEST_F(ExportFileTest, FifoWithAReaderGetsTheBytesAndStaysAFifo)
{
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    std::string received;
    std::thread reader([&] {
        const int fd = ::open(fifo.c_str(), O_RDONLY);
        char buffer[256];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
            received.append(buffer, std::size_t(n));
        ::close(fd);
    });
    // The writer's non-blocking open fails until the reader has the FIFO open.
    std::string message;
    for (int i = 0; i < 500; ++i) {
        message = exportAs(fifo);
        if (message.find("No such device or address") == std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reader.join();
    EXPECT_EQ(message, "");
    EXPECT_EQ(received, kNew);
    EXPECT_TRUE(fs::is_fifo(fifo));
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
    // Longer than one block, with a character split across a block border.
    std::u16string text(3 << 19, u'1');
    text += u"单\r\n";
    core::saveExportFile(dir / "big.txt", u"big.txt", text, core::CodePage("UTF-8"));
    const std::string bytes = readAll(dir / "big.txt");
    ASSERT_EQ(bytes.size(), 3 + (3u << 19) + 3 + 2);
    EXPECT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_EQ(bytes.substr(bytes.size() - 5), "\xE5\x8D\x95\r\n");
}

} // namespace
