// The export writer on Windows: which files are replaced, which are written
// in place, what is refused with which message, and that a failure or an
// abandoned export leaves the old file as it was.
#include "exception.h"
#include "exportfile.h"
#include "filecalls.h"
#include "filefaults.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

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

DWORD attributesOf(const fs::path &path) { return ::GetFileAttributesW(path.c_str()); }

// The owner and access rights of a file, as SDDL text ("O:...D:...").
std::wstring securityOf(const fs::path &path)
{
    PSECURITY_DESCRIPTOR sd = nullptr;
    const SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, what, nullptr, nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS)
        return L"(unknown)";
    wchar_t *text = nullptr;
    std::wstring result = L"(unknown)";
    if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, what, &text, nullptr))
        result = text;
    ::LocalFree(text);
    ::LocalFree(sd);
    return result;
}

// Runs a program of the host system on a file, where the tests run under
// Wine (which starts host programs by their Z: path): the only way a test
// can give a file another owner or mode bits. Wine does not wait for a host
// program to end, so `done` is asked until it holds (for 10 s at most).
// False elsewhere, or when `done` never held.
bool onHost(const wchar_t *program, const std::wstring &arguments, const fs::path &file, const std::function<bool()> &done,
            const std::string &suffix = "")
{
    using UnixName = char *(CDECL *)(const wchar_t *);
    const auto unixName = reinterpret_cast<UnixName>(
        reinterpret_cast<void *>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!unixName)
        return false;
    char *name = unixName(fs::absolute(file).c_str());
    if (!name)
        return false;
    const std::string unix = name + suffix;
    ::HeapFree(::GetProcessHeap(), 0, name);
    std::wstring command = std::wstring(program) + L" " + arguments + L" \"" + std::wstring(unix.begin(), unix.end()) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const std::wstring exe = L"Z:" + std::wstring(program);
    if (!::CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    ::WaitForSingleObject(process.hProcess, 10000);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    for (int i = 0; i < 100; ++i, ::Sleep(100))
        if (done())
            return true;
    return false;
}

std::string utf8(std::wstring_view text)
{
    std::string out(text.size() * 3, '\0');
    out.resize(std::size_t(::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(),
                                                 int(out.size()), nullptr, nullptr)));
    return out;
}

std::string utf8(const std::u16string &text)
{
    return utf8(std::wstring_view(reinterpret_cast<const wchar_t *>(text.data()), text.size()));
}

// The system's wording of an error, as the message shows it: no trailing period or line break.
std::string systemText(DWORD code)
{
    wchar_t *buffer = nullptr;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, code, 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    std::wstring text(buffer, n);
    ::LocalFree(buffer);
    while (!text.empty() && std::wstring_view(L" \r\n.").find(text.back()) != std::wstring_view::npos)
        text.pop_back();
    return utf8(text);
}

const std::string kNew = "107346300977\r\n107346300986\r\n";

// Exports kNew to `path`; "" on success, else the failure's message in UTF-8.
std::string exportTo(const fs::path &path)
{
    try {
        core::ExportFile file(path, path.u16string());
        file.write(kNew);
        file.commit();
        return "";
    } catch (const core::Exception &e) {
        return utf8(e.message());
    }
}

class ExportFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        const auto *info = testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("waybill-") + info->test_suite_name() + "-" + info->name();
        for (char &c : name)
            if (c == '/')
                c = '-';
        dir = fs::temp_directory_path() / (name + "-" + std::to_string(::GetCurrentProcessId()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        // The program's cache folder, where the notes of exports under way go:
        // one of the test's own, handed on to the processes it starts.
        appData = fs::temp_directory_path() / (name + "-appdata-" + std::to_string(::GetCurrentProcessId()));
        fs::remove_all(appData);
        fs::create_directories(appData);
        ::SetEnvironmentVariableW(L"LOCALAPPDATA", appData.c_str());
    }
    void TearDown() override
    {
        for (const auto &entry : fs::recursive_directory_iterator(dir))
            ::SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
        std::error_code ec;
        fs::remove_all(dir, ec);
        fs::remove_all(appData, ec);
    }
    // The notes left in the cache folder.
    int notesLeft() const
    {
        int n = 0;
        std::error_code ec;
        for (const auto &entry : fs::directory_iterator(appData / "waybillgen", ec))
            n += entry.path().filename().wstring().rfind(L"pending-", 0) == 0;
        return n;
    }
    // The names in the folder, so a left-over temporary shows.
    std::string listing() const
    {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(dir))
            names.push_back(utf8(entry.path().filename().wstring()));
        std::sort(names.begin(), names.end());
        std::string joined;
        for (const std::string &name : names)
            joined += (joined.empty() ? "" : " ") + name;
        return joined;
    }
    fs::path dir;
    fs::path appData;
};

// --- Identity: a table of the kinds of target and what must survive. -------

enum class Way { Replace, InPlace, Either };

struct IdentityCase {
    const char *name;
    Way way;
    std::function<fs::path(const fs::path &dir)> make; // returns the path to export to; empty: not here
    std::function<void(const fs::path &dir)> check;    // what must hold besides the new contents
    const char *listing;                                // the folder's names afterwards
};

void PrintTo(const IdentityCase &c, std::ostream *os) { *os << c.name; }

class Identity : public ExportFileTest, public testing::WithParamInterface<IdentityCase> {};

TEST_P(Identity, NewContentsAndWhatTheNameStandsForKept)
{
    const IdentityCase &c = GetParam();
    const fs::path path = c.make(dir);
    if (path.empty()) {
        GTEST_SKIP() << "needs Wine run as root, to change the file on the host";
    }
    const bool existed = fs::exists(path);
    const std::wstring security = securityOf(path);
    {
        core::ExportFile file(path, path.u16string());
        if (c.way != Way::Either) {
            EXPECT_EQ(file.inPlace(), c.way == Way::InPlace);
        }
        file.write(kNew);
        file.commit();
    }
    EXPECT_EQ(readAll(path), kNew);
    if (existed) {
        EXPECT_EQ(utf8(securityOf(path)), utf8(security)) << "owner and access rights";
    }
    if (c.check)
        c.check(dir);
    EXPECT_EQ(listing(), c.listing);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Identity,
    testing::Values(
        IdentityCase{"new_file", Way::Replace, [](const fs::path &d) { return d / "new.txt"; }, nullptr, "new.txt"},
        IdentityCase{"chinese_name", Way::Replace, [](const fs::path &d) { return d / L"单号.txt"; }, nullptr,
                     "\xE5\x8D\x95\xE5\x8F\xB7.txt"},
        IdentityCase{"plain_file_is_replaced_keeping_its_attributes", Way::Replace,
                     [](const fs::path &d) {
                         writeAll(d / "a.txt", "old contents, longer than the new ones........................");
                         ::SetFileAttributesW((d / "a.txt").c_str(), FILE_ATTRIBUTE_HIDDEN);
                         return d / "a.txt";
                     },
                     [](const fs::path &d) {
                         EXPECT_TRUE(attributesOf(d / "a.txt") & FILE_ATTRIBUTE_HIDDEN);
                     },
                     "a.txt"},
        IdentityCase{"second_hard_link_sees_new_contents", Way::InPlace,
                     [](const fs::path &d) {
                         writeAll(d / "a.txt", "old contents, longer than the new ones........................");
                         EXPECT_TRUE(::CreateHardLinkW((d / "b.txt").c_str(), (d / "a.txt").c_str(), nullptr));
                         return d / "a.txt";
                     },
                     [](const fs::path &d) { EXPECT_EQ(readAll(d / "b.txt"), kNew); }, "a.txt b.txt"},
        // A replace would make the file ours: it is written in place, keeping its owner.
        IdentityCase{"file_of_another_owner_keeps_its_owner", Way::InPlace,
                     [](const fs::path &d) {
                         writeAll(d / "a.txt", "old contents, longer than the new ones........................");
                         const std::wstring before = securityOf(d / "a.txt");
                         if (!onHost(L"/bin/chown", L"65534", d / "a.txt", [&] { return securityOf(d / "a.txt") != before; }))
                             return fs::path();
                         return d / "a.txt";
                     },
                     nullptr, "a.txt"},
        // Access rights a new file does not get by itself (here: no one else
        // may read it) are given to it before the replace, or the file is
        // written in place (Wine takes no access rights from a program).
        IdentityCase{"file_with_its_own_access_rights_keeps_them", Way::Either,
                     [](const fs::path &d) {
                         writeAll(d / "a.txt", "old contents, longer than the new ones........................");
                         const std::wstring before = securityOf(d / "a.txt");
                         if (!onHost(L"/bin/chmod", L"600", d / "a.txt", [&] { return securityOf(d / "a.txt") != before; }))
                             return fs::path();
                         return d / "a.txt";
                     },
                     nullptr, "a.txt"}),
    [](const testing::TestParamInfo<IdentityCase> &info) { return std::string(info.param.name); });

// --- Refusals: "Cannot create file", the old file stays, no file appears. --

struct RefusalCase {
    const char *name;
    std::function<fs::path(const fs::path &dir)> make;
    DWORD error; // whose system text ends the message
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class Refusal : public ExportFileTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, CannotCreateAndLeavesEverythingAsItWas)
{
    const RefusalCase &c = GetParam();
    const fs::path path = c.make(dir);
    const bool existed = fs::exists(path);
    const std::string old = existed && fs::is_regular_file(path) ? readAll(path) : "";
    const std::string before = listing();
    EXPECT_EQ(exportTo(path), "Cannot create file \"" + utf8(path.u16string()) + "\". " + systemText(c.error));
    EXPECT_EQ(fs::exists(path), existed);
    if (existed && fs::is_regular_file(path)) {
        EXPECT_EQ(readAll(path), old);
    }
    EXPECT_EQ(listing(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Refusal,
    testing::Values(
        RefusalCase{"read_only_file",
                    [](const fs::path &d) {
                        writeAll(d / "ro.txt", "old");
                        ::SetFileAttributesW((d / "ro.txt").c_str(), FILE_ATTRIBUTE_READONLY);
                        return d / "ro.txt";
                    },
                    ERROR_ACCESS_DENIED},
        RefusalCase{"folder",
                    [](const fs::path &d) {
                        fs::create_directory(d / "sub.txt");
                        return d / "sub.txt";
                    },
                    ERROR_ACCESS_DENIED},
        RefusalCase{"missing_folder", [](const fs::path &d) { return d / "no" / "such.txt"; }, ERROR_PATH_NOT_FOUND}),
    [](const testing::TestParamInfo<RefusalCase> &info) { return std::string(info.param.name); });

// Another program holds the file open without sharing: the export fails with
// the system's reason and the file keeps its contents.
TEST_F(ExportFileTest, FileInUseIsRefusedAndKept)
{
    const fs::path path = dir / "busy.txt";
    writeAll(path, "old");
    const HANDLE other = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    const std::string message = exportTo(path);
    ::CloseHandle(other);
    EXPECT_EQ(message, "Cannot create file \"" + utf8(path.u16string()) + "\". " + systemText(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(readAll(path), "old");
    EXPECT_EQ(listing(), "busy.txt");
}

// Another program opens the file while the export writes (reading, without
// delete sharing): the real ReplaceFileW then fails (Windows: 1175; Wine: its
// first move fails). The export fails with the system's reason and the old
// file stays as it was, under its name.
TEST_F(ExportFileTest, AReplaceThatTheSystemRefusesLeavesTheOldFile)
{
    const fs::path path = dir / "a.txt";
    writeAll(path, "old");
    std::string message;
    HANDLE other = INVALID_HANDLE_VALUE;
    try {
        core::ExportFile file(path, path.u16string());
        file.write(kNew);
        other = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(other, INVALID_HANDLE_VALUE) << ::GetLastError();
        file.commit();
    } catch (const core::Exception &e) {
        message = utf8(e.message());
    }
    if (other != INVALID_HANDLE_VALUE)
        ::CloseHandle(other);
    const std::string prefix = "Cannot create file \"" + utf8(path.u16string()) + "\". ";
    EXPECT_EQ(message.substr(0, prefix.size()), prefix) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    EXPECT_EQ(readAll(path), "old");
    EXPECT_EQ(listing(), "a.txt");
}

// --- A replace that fails part-way, and what is done about it. ------------
//
// Wine's ReplaceFileW (two moves) cannot be made to fail between its moves by
// another program: whatever blocks the second move blocks the first. So the
// hook fails it with ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, which leaves the
// files as the system does (the old file moved to the backup name), and the
// recovery runs for real; further failures are injected into the recovery.

struct Fault {
    core::FileCall call;
    int nth; // counting the calls of that kind from the end of the opening
    DWORD error;
};

struct PartWayCase {
    const char *name;
    std::vector<Fault> faults;
    std::string (*message)(const fs::path &path); // the message before any "kept" line
    bool kept;        // the message names where the old contents are kept
    bool newInPlace;  // the new contents are under the name afterwards
};

void PrintTo(const PartWayCase &c, std::ostream *os) { *os << c.name; }

struct PartWayState {
    const std::vector<Fault> *faults = nullptr;
    bool opened = false;
    int counts[32] = {};
};
PartWayState partWay;

int failPartWay(core::FileCall call)
{
    if (!partWay.opened)
        return 0;
    const int n = ++partWay.counts[int(call)];
    for (const Fault &f : *partWay.faults)
        if (f.call == call && f.nth == n)
            return int(f.error);
    return 0;
}

const std::string kKept = "\n\xE5\x8E\x9F\xE6\x96\x87\xE4\xBB\xB6\xE7\x9A\x84\xE5\x86\x85\xE5\xAE\xB9\xE6\x9C\xAA\xE8\x83\xBD"
                          "\xE6\x94\xBE\xE5\x9B\x9E\xEF\xBC\x8C\xE4\xBF\x9D\xE5\xAD\x98\xE5\x9C\xA8\xE2\x80\x9C"; // "\n原文件的内容未能放回，保存在“"
const std::string kKeptEnd = "\xE2\x80\x9D";                                                                    // "”"

// Where a message says the old contents are kept, or "".
std::string keptName(const std::string &message)
{
    const auto at = message.find(kKept);
    if (at == std::string::npos)
        return "";
    const auto from = at + kKept.size();
    const auto end = message.find(kKeptEnd, from);
    return end == std::string::npos ? "" : message.substr(from, end - from);
}

std::string withName(const std::string &listing, const std::string &name);

// A real replace that fails part-way, under Wine: its ReplaceFileW moves the
// old file to the backup name, then the new one to the old name, and a name
// that differs only in case (which Windows programs cannot make, the host
// can) takes that second move's place. The old file cannot go back under its
// name either: the message says where it is.
TEST_F(ExportFileTest, AReplaceThatFailsPartWayForRealNamesWhereTheOldFileIs)
{
    const fs::path path = dir / "a.txt";
    const std::string old = "old contents, longer than the new ones........................";
    writeAll(path, old);
    if (!onHost(L"/usr/bin/touch", L"", dir, [&] { return listing() == "A.TXT a.txt"; }, "/A.TXT"))
        GTEST_SKIP() << "needs Wine, which starts the host's programs";
    const std::string message = exportTo(path);
    const std::string kept = keptName(message);
    EXPECT_EQ(message.substr(0, message.find('\n')),
              "Cannot create file \"" + utf8(path.u16string()) + "\". " + systemText(ERROR_UNABLE_TO_MOVE_REPLACEMENT_2));
    ASSERT_NE(kept, "") << message;
    EXPECT_EQ(readAll(fs::u8path(kept)), old);
    EXPECT_EQ(listing(), withName("A.TXT", utf8(fs::u8path(kept).filename().wstring())));
}


class PartWay : public ExportFileTest, public testing::WithParamInterface<PartWayCase> {};

TEST_P(PartWay, TheOldFileIsBackOrNamed)
{
    const PartWayCase &c = GetParam();
    const fs::path path = dir / "a.txt";
    const std::string old = "old contents, longer than the new ones........................";
    writeAll(path, old);
    partWay = PartWayState{};
    partWay.faults = &c.faults;
    core::fileCallHook = failPartWay;
    std::string message;
    try {
        core::ExportFile file(path, path.u16string());
        partWay.opened = true;
        file.write(kNew);
        file.commit();
    } catch (const core::Exception &e) {
        message = utf8(e.message());
    }
    core::fileCallHook = nullptr;
    const std::string kept = keptName(message);
    EXPECT_EQ(message.substr(0, message.find('\n')), c.message(path));
    EXPECT_EQ(!kept.empty(), c.kept) << message;
    if (c.kept && !c.newInPlace)
        EXPECT_FALSE(fs::exists(path));
    else
        EXPECT_EQ(readAll(path), c.newInPlace ? kNew : old);
    if (c.kept) {
        const fs::path backup = fs::u8path(kept);
        EXPECT_EQ(backup.parent_path(), path.parent_path()) << kept;
        EXPECT_EQ(readAll(backup), old);
        EXPECT_EQ(listing(), withName(c.newInPlace ? "a.txt" : "", utf8(backup.filename().wstring())));
    } else {
        EXPECT_EQ(listing(), "a.txt");
    }
}

std::string cannotMove(const fs::path &path)
{
    return "Cannot create file \"" + utf8(path.u16string()) + "\". " + systemText(ERROR_UNABLE_TO_MOVE_REPLACEMENT_2);
}
std::string streamWriteError(const fs::path &) { return "Stream write error"; }

using core::FileCall;
INSTANTIATE_TEST_SUITE_P(
    Table, PartWay,
    testing::Values(
        PartWayCase{"old_file_put_back", {{FileCall::Rename, 1, ERROR_UNABLE_TO_MOVE_REPLACEMENT_2}}, cannotMove, false, false},
        PartWayCase{"old_file_not_put_back_is_named",
                    {{FileCall::Rename, 1, ERROR_UNABLE_TO_MOVE_REPLACEMENT_2}, {FileCall::Rename, 2, ERROR_ACCESS_DENIED}},
                    cannotMove, true, false},
        // The new file's access rights are not the old ones and cannot be
        // given: the old file comes back from the backup.
        PartWayCase{"access_rights_lost_old_file_back",
                    {{FileCall::Attributes, 1, ERROR_ACCESS_DENIED}, {FileCall::Attributes, 2, ERROR_ACCESS_DENIED}},
                    streamWriteError, false, false},
        PartWayCase{"access_rights_lost_old_file_named",
                    {{FileCall::Attributes, 1, ERROR_ACCESS_DENIED},
                     {FileCall::Attributes, 2, ERROR_ACCESS_DENIED},
                     {FileCall::Rename, 2, ERROR_ACCESS_DENIED}},
                    streamWriteError, true, true},
        // Read back wrong once, given again: the export succeeds.
        PartWayCase{"access_rights_given_again", {{FileCall::Attributes, 1, ERROR_ACCESS_DENIED}},
                    [](const fs::path &) { return std::string(); }, false, true}),
    [](const testing::TestParamInfo<PartWayCase> &info) { return std::string(info.param.name); });

// While the export writes, no other program may write the old file, and no
// file carries a new name before it is complete.
TEST_F(ExportFileTest, NoOtherProgramWritesTheFileDuringTheExport)
{
    const fs::path path = dir / "old.txt";
    writeAll(path, "old");
    {
        core::ExportFile file(path, path.u16string());
        file.write(kNew);
        const HANDLE other = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        const DWORD error = ::GetLastError();
        if (other != INVALID_HANDLE_VALUE)
            ::CloseHandle(other);
        EXPECT_EQ(other, INVALID_HANDLE_VALUE);
        EXPECT_EQ(error, DWORD(ERROR_SHARING_VIOLATION));
        file.commit();
    }
    EXPECT_EQ(readAll(path), kNew);

    core::ExportFile file(dir / "new.txt", u"new.txt");
    file.write(kNew);
    EXPECT_FALSE(fs::exists(dir / "new.txt"));
    file.commit();
    EXPECT_EQ(readAll(dir / "new.txt"), kNew);
}

// A symbolic link is followed to its target, and stays a link; a link to a
// file not yet made makes that file.
TEST_F(ExportFileTest, SymbolicLinkStaysALink)
{
    fs::create_directory(dir / "real");
    writeAll(dir / "real" / "t.txt", "old");
    if (!::CreateSymbolicLinkW((dir / "link.txt").c_str(), L"real\\t.txt", SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)
        || !::CreateSymbolicLinkW((dir / "new-link.txt").c_str(), L"real\\made.txt", SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
        GTEST_SKIP() << "no symbolic links here (error " << ::GetLastError() << ")";
    const DWORD made = attributesOf(dir / "link.txt");
    if (made == INVALID_FILE_ATTRIBUTES || !(made & FILE_ATTRIBUTE_REPARSE_POINT))
        GTEST_SKIP() << "CreateSymbolicLinkW reported success but made no link (Wine's does nothing)";
    EXPECT_EQ(exportTo(dir / "link.txt"), "");
    EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
    EXPECT_EQ(readAll(dir / "real" / "t.txt"), kNew);
    EXPECT_EQ(exportTo(dir / "new-link.txt"), "");
    EXPECT_TRUE(fs::is_symlink(dir / "new-link.txt"));
    EXPECT_EQ(readAll(dir / "real" / "made.txt"), kNew);
    EXPECT_EQ(listing(), "link.txt new-link.txt real");
}

// A folder whose name leaves less room than a temporary name needs under
// MAX_PATH: both a new file and a replace work.
TEST_F(ExportFileTest, FolderNearMaxPath)
{
    const std::size_t room = MAX_PATH - 8 - dir.wstring().size();
    const fs::path deep = dir / std::wstring(std::min<std::size_t>(room, 240), L'd');
    ASSERT_TRUE(::CreateDirectoryW((L"\\\\?\\" + deep.wstring()).c_str(), nullptr)) << ::GetLastError();
    const fs::path path = deep / "a.txt";
    EXPECT_EQ(exportTo(path), "");
    EXPECT_EQ(exportTo(path), "");
    EXPECT_EQ(readAll(fs::path(L"\\\\?\\" + path.wstring())), kNew);
}

// A file written in place gets its old contents back when the export stops.
TEST_F(ExportFileTest, AnAbandonedInPlaceExportPutsTheOldContentsBack)
{
    const std::string old(3 << 20, 'o');
    writeAll(dir / "a.txt", old);
    ASSERT_TRUE(::CreateHardLinkW((dir / "b.txt").c_str(), (dir / "a.txt").c_str(), nullptr));
    {
        core::ExportFile file(dir / "a.txt", u"a.txt");
        EXPECT_TRUE(file.inPlace());
        file.write(std::string(1 << 20, 'n'));
    }
    EXPECT_TRUE(readAll(dir / "a.txt") == old);
    EXPECT_TRUE(readAll(dir / "b.txt") == old);
    EXPECT_EQ(listing(), "a.txt b.txt");
}

// --- Each system call of the writer failing in turn. ----------------------

using filefaults::injection;

struct FaultTarget {
    const char *name;
    std::function<fs::path(const fs::path &dir)> make;
    bool doubleFaults = false; // a second failure at every point after the first
};

void PrintTo(const FaultTarget &t, std::ostream *os) { *os << t.name; }

class FaultAtEveryCall : public ExportFileTest, public testing::WithParamInterface<FaultTarget> {};

// The old file's bytes, or "(none)".
std::string contentsOrNone(const fs::path &path) { return fs::exists(path) ? readAll(path) : "(none)"; }

// A listing (names sorted, space-separated) with one more name in its place.
std::string withName(const std::string &listing, const std::string &name)
{
    std::vector<std::string> names{name};
    std::istringstream in(listing);
    for (std::string n; in >> n;)
        names.push_back(n);
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const std::string &n : names)
        joined += (joined.empty() ? "" : " ") + n;
    return joined;
}

TEST_P(FaultAtEveryCall, LeavesTheOldFileOrTheWholeNewOne)
{
    const FaultTarget &t = GetParam();
    int backupsLeft = 0;
    auto attempt = [&](int failAt, DWORD error, int secondAt = 0) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        const fs::path path = t.make(dir);
        const std::string before = contentsOrNone(path);
        const std::string names = listing();
        injection = filefaults::Injection{failAt, int(error)};
        injection.secondAt = secondAt;
        core::fileCallHook = filefaults::failNth;
        std::string message;
        try {
            core::ExportFile file(path, path.u16string());
            injection.opened = true;
            for (int i = 0; i < 3; ++i)
                file.write(kNew);
            file.commit();
        } catch (const core::Exception &e) {
            message = utf8(e.message());
        }
        core::fileCallHook = nullptr;
        // The message of the failure: with two, that of the one that ended the export.
        const auto expected = [&](const std::string &text) {
            const std::string cannotCreate = "Cannot create file \"" + utf8(path.u16string()) + "\". " + systemText(error);
            if (secondAt != 0)
                return text == cannotCreate || text == "Stream write error";
            return text == (filefaults::cannotCreateExpected() ? cannotCreate : std::string("Stream write error"));
        };
        const std::string where = std::string(t.name) + ", call " + std::to_string(failAt) + " ("
            + (injection.fired ? core::fileCallName(injection.failed) : "none") + ") failing with " + std::to_string(error)
            + (secondAt ? ", then call " + std::to_string(secondAt) : "");
        std::string problems;
        // Where the old contents could not be put back, the message names
        // where they are: there they must be, and nothing else may be left.
        const std::string kept = keptName(message);
        if (!kept.empty()) {
            const fs::path backup = fs::u8path(kept);
            if (contentsOrNone(backup) != before)
                problems += "the kept old contents differ; ";
            // The name itself may hold the old file, the new one or none.
            const auto withoutTarget = [&](const std::string &names) {
                std::istringstream in(names);
                std::string rest;
                for (std::string n; in >> n;)
                    if (n != utf8(path.filename().wstring()))
                        rest += (rest.empty() ? "" : " ") + n;
                return rest;
            };
            const bool beside = backup.parent_path() == path.parent_path();
            if (!beside) {
                std::error_code ec;
                fs::remove(backup, ec);
            }
            if (withoutTarget(listing()) != withoutTarget(beside ? withName(names, utf8(backup.filename().wstring())) : names))
                problems += "left behind: " + listing() + "; ";
            EXPECT_TRUE(expected(message.substr(0, message.find('\n')))) << message << "\n" << where;
        } else if (message.empty()) {
            if (contentsOrNone(path) != kNew + kNew + kNew)
                problems += "the new contents are incomplete; ";
            // A new file adds its own name and nothing else.
            const std::string expected = before == "(none)" ? withName(names, utf8(path.filename().wstring())) : names;
            std::string found = listing();
            // The one thing two failures may leave: the backup of the old
            // file after the export succeeded, when both ways of removing it
            // failed (counted below).
            if (secondAt != 0 && injection.failed == core::FileCall::Unlink && found != expected
                && std::count(found.begin(), found.end(), ' ') == std::count(expected.begin(), expected.end(), ' ') + 1) {
                for (const auto &entry : fs::directory_iterator(dir))
                    if (entry.path().filename().wstring().rfind(L"~wbg", 0) == 0 && readAll(entry.path()) == before) {
                        fs::remove(entry.path());
                        ++backupsLeft;
                    }
                found = listing();
            }
            if (found != expected)
                problems += "left behind: " + listing() + "; ";
        } else {
            if (contentsOrNone(path) != before)
                problems += "the old contents changed; ";
            if (listing() != names)
                problems += "left behind: " + listing() + "; ";
            EXPECT_TRUE(expected(message)) << message << "\n" << where;
        }
        // A note stays only with old contents that could not be put back (the
        // next start tries again), or after two failures, one of them the
        // removal of a file: then the next start removes what is left and
        // changes nothing else.
        if (kept.empty() && notesLeft() != 0) {
            if (secondAt == 0)
                problems += "a note left in the cache folder; ";
            const std::string now = contentsOrNone(path), namesNow = listing();
            if (!core::recoverInterruptedExports().empty())
                problems += "the next start says something; ";
            if (contentsOrNone(path) != now || notesLeft() != 0)
                problems += "the next start changed the file or left the note; ";
            if (listing() != namesNow && listing() != names && listing() != withName(names, utf8(path.filename().wstring())))
                problems += "the next start left: " + listing() + "; ";
        }
        fs::remove_all(appData / "waybillgen");
        EXPECT_EQ(problems, "") << where;
        return injection.calls;
    };
    const int calls = attempt(0, 0);
    ASSERT_GT(calls, 0);
    int points = 0;
    for (const DWORD error : {DWORD(ERROR_DISK_FULL), DWORD(ERROR_ACCESS_DENIED), DWORD(ERROR_UNABLE_TO_MOVE_REPLACEMENT_2)})
        for (int n = 1; n <= calls; ++n, ++points)
            attempt(n, error);
    // A second failure at every later call, while the first is undone.
    int doubles = 0;
    if (t.doubleFaults)
        for (const DWORD error : {DWORD(ERROR_ACCESS_DENIED), DWORD(ERROR_UNABLE_TO_MOVE_REPLACEMENT_2)})
            for (int n = 1; n <= calls; ++n)
                for (int m = n + 1; m <= calls + 4; ++m, ++doubles)
                    attempt(n, error, m);
    std::printf("%s: %d calls, %d points, %d double faults, %d backups left after a success\n", t.name, calls, points,
                doubles, backupsLeft);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, FaultAtEveryCall,
    testing::Values(
        FaultTarget{"new_name", [](const fs::path &d) { return d / "new.txt"; }},
        FaultTarget{"plain_replace",
                    [](const fs::path &d) {
                        writeAll(d / "a.txt", "old contents, longer than the new ones........................");
                        return d / "a.txt";
                    },
                    true},
        FaultTarget{"second_hard_link",
                    [](const fs::path &d) {
                        writeAll(d / "a.txt", "old contents, longer than the new ones........................");
                        ::CreateHardLinkW((d / "b.txt").c_str(), (d / "a.txt").c_str(), nullptr);
                        return d / "a.txt";
                    },
                    true}),
    [](const testing::TestParamInfo<FaultTarget> &info) { return std::string(info.param.name); });

TEST_F(ExportFileTest, AnAbandonedReplaceLeavesTheOldFile)
{
    writeAll(dir / "a.txt", "old");
    {
        core::ExportFile file(dir / "a.txt", u"a.txt");
        EXPECT_FALSE(file.inPlace());
        file.write(kNew);
    }
    EXPECT_EQ(readAll(dir / "a.txt"), "old");
    EXPECT_EQ(listing(), "a.txt");
}

TEST_F(ExportFileTest, AnAbandonedNewFileIsRemoved)
{
    {
        core::ExportFile file(dir / "new.txt", u"new.txt");
        file.write(kNew);
    }
    EXPECT_EQ(listing(), "");
}

TEST_F(ExportFileTest, SaveWritesBomAndCodePageInBlocks)
{
    // Longer than one block, with a character split across a block border.
    std::u16string text(3 << 19, u'1');
    text += u"单\r\n";
    core::saveExportFile(dir / "big.txt", u"big.txt", text, core::CodePage("65001"));
    const std::string bytes = readAll(dir / "big.txt");
    ASSERT_EQ(bytes.size(), 3 + (3u << 19) + 3 + 2);
    EXPECT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_EQ(bytes.substr(bytes.size() - 5), "\xE5\x8D\x95\r\n");
}

// --- The writer killed at every call, then the next run's recovery. --------

std::wstring environment(const wchar_t *name)
{
    std::vector<wchar_t> buffer(32768);
    const DWORD n = ::GetEnvironmentVariableW(name, buffer.data(), DWORD(buffer.size()));
    return n > 0 && n < buffer.size() ? std::wstring(buffer.data(), n) : std::wstring();
}

// Run by KilledAtEveryCall in a process of its own: exports kNew three times
// over to WAYBILL_KILL_PATH, the process killed at the writer's call
// WAYBILL_KILL_AT (0: none); the number of calls made goes to WAYBILL_KILL_COUNT.
TEST(KilledExport, Child)
{
    const std::wstring path = environment(L"WAYBILL_KILL_PATH");
    if (path.empty())
        GTEST_SKIP() << "started by KilledAtEveryCall";
    injection = filefaults::Injection{};
    injection.killAt = std::stoi(environment(L"WAYBILL_KILL_AT"));
    core::fileCallHook = filefaults::failNth;
    try {
        core::ExportFile file(path, fs::path(path).u16string());
        for (int i = 0; i < 3; ++i)
            file.write(kNew);
        file.commit();
    } catch (const core::Exception &) {
    }
    core::fileCallHook = nullptr;
    writeAll(environment(L"WAYBILL_KILL_COUNT"), std::to_string(injection.calls));
}

// Starts this program's KilledExport.Child on `path`; its exit code.
DWORD runKilledChild(const fs::path &path, int killAt, const fs::path &countFile)
{
    ::SetEnvironmentVariableW(L"WAYBILL_KILL_PATH", path.c_str());
    ::SetEnvironmentVariableW(L"WAYBILL_KILL_AT", std::to_wstring(killAt).c_str());
    ::SetEnvironmentVariableW(L"WAYBILL_KILL_COUNT", countFile.c_str());
    std::vector<wchar_t> exe(32768);
    exe.resize(::GetModuleFileNameW(nullptr, exe.data(), DWORD(exe.size())));
    std::wstring command = L"\"" + std::wstring(exe.begin(), exe.end()) + L"\" --gtest_filter=KilledExport.Child";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE quiet = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = startup.hStdError = quiet;
    PROCESS_INFORMATION process{};
    DWORD code = DWORD(-1);
    if (::CreateProcessW(std::wstring(exe.begin(), exe.end()).c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                         nullptr, &startup, &process)) {
        ::WaitForSingleObject(process.hProcess, 60000);
        ::GetExitCodeProcess(process.hProcess, &code);
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
    }
    ::CloseHandle(quiet);
    for (const wchar_t *name : {L"WAYBILL_KILL_PATH", L"WAYBILL_KILL_AT", L"WAYBILL_KILL_COUNT"})
        ::SetEnvironmentVariableW(name, nullptr);
    return code;
}

enum class Recovery { AtStart, ByNextExport };

struct KillCase {
    const char *name;
    std::function<fs::path(const fs::path &dir)> make;
    Recovery recovery;
};

void PrintTo(const KillCase &c, std::ostream *os) { *os << c.name; }

class KilledAtEveryCall : public ExportFileTest, public testing::WithParamInterface<KillCase> {};

// After the writer is killed at any of its calls, the next start (or the next
// export to the name) leaves the old file byte for byte or the whole new one,
// says so where it put the old contents back, and leaves nothing behind: no
// temporary, no backup, no note.
TEST_P(KilledAtEveryCall, OldFileOrNewOneAndNothingLeft)
{
    const KillCase &c = GetParam();
    const fs::path countFile = appData / "calls.txt";
    int kills = 0, putBack = 0, losses = 0;
    auto attempt = [&](int killAt) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::remove_all(appData / "waybillgen");
        const fs::path path = c.make(dir);
        const std::string before = contentsOrNone(path);
        const std::string names = listing();
        const DWORD code = runKilledChild(path, killAt, countFile);
        if (killAt == 0) {
            EXPECT_EQ(code, 0u);
            EXPECT_EQ(contentsOrNone(path), kNew + kNew + kNew);
            return std::stoi(readAll(countFile));
        }
        kills += code == filefaults::kKilledExitCode;
        const std::string where = std::string(c.name) + ", killed at call " + std::to_string(killAt)
            + (code == filefaults::kKilledExitCode ? "" : " (not reached: exit code " + std::to_string(code) + ")");
        std::vector<std::string> said;
        std::string found;
        std::string problems;
        if (c.recovery == Recovery::AtStart) {
            for (const std::u16string &line : core::recoverInterruptedExports())
                said.push_back(utf8(line));
            found = contentsOrNone(path);
        } else {
            try {
                core::ExportFile file(path, path.u16string());
                if (!file.recoveryNote().empty())
                    said.push_back(utf8(file.recoveryNote()));
                found = contentsOrNone(path); // as recovery left it, before this export writes
                file.write(kNew);
                file.commit();
                if (contentsOrNone(path) != kNew)
                    problems += "the next export is incomplete; ";
            } catch (const core::Exception &e) {
                problems += "the next export failed: " + utf8(e.message()) + "; ";
            }
        }
        const bool old = found == before, whole = found == kNew + kNew + kNew;
        if (!old && !whole)
            problems += "neither the old file nor the new one: \"" + found.substr(0, 80) + "\"; ";
        for (const std::string &line : said) {
            const std::string prefix = "上次导出到“", suffix = "”时中断，原内容已放回";
            if (line.rfind(prefix, 0) != 0 || line.size() < suffix.size()
                || line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0
                || line.find(utf8(path.filename().wstring())) == std::string::npos)
                problems += "said: " + line + "; ";
            else if (!old)
                problems += "said the old contents are back, but they are not; ";
            else
                ++putBack;
        }
        if (said.size() > 1)
            problems += "said more than once; ";
        // A new name appears with the whole new file (or the next export's).
        const bool present = c.recovery == Recovery::ByNextExport || found != "(none)";
        const std::string expected = present && before == "(none)" ? withName(names, utf8(path.filename().wstring())) : names;
        if (listing() != expected)
            problems += "left behind: " + listing() + "; ";
        if (notesLeft() != 0)
            problems += "a note left in the cache folder; ";
        if (!problems.empty())
            ++losses;
        EXPECT_EQ(problems, "") << where;
        return 0;
    };
    const int calls = attempt(0);
    ASSERT_GT(calls, 0);
    // A few calls past the last, for a kill that is never reached.
    for (int n = 1; n <= calls + 1; ++n)
        attempt(n);
    std::printf("%s: %d calls, %d kills, %d old contents put back and said, %d losses\n", c.name, calls, kills, putBack, losses);
}

const std::string kOld = "old contents, longer than the new ones..................................................";

INSTANTIATE_TEST_SUITE_P(
    Targets, KilledAtEveryCall,
    testing::Values(
        KillCase{"new_name_at_start", [](const fs::path &d) { return d / "new.txt"; }, Recovery::AtStart},
        KillCase{"new_name_by_next_export", [](const fs::path &d) { return d / "new.txt"; }, Recovery::ByNextExport},
        KillCase{"plain_replace_at_start",
                 [](const fs::path &d) {
                     writeAll(d / "a.txt", kOld);
                     return d / "a.txt";
                 },
                 Recovery::AtStart},
        KillCase{"plain_replace_by_next_export",
                 [](const fs::path &d) {
                     writeAll(d / "a.txt", kOld);
                     return d / "a.txt";
                 },
                 Recovery::ByNextExport},
        KillCase{"in_place_at_start",
                 [](const fs::path &d) {
                     writeAll(d / "a.txt", kOld);
                     ::CreateHardLinkW((d / "b.txt").c_str(), (d / "a.txt").c_str(), nullptr);
                     return d / "a.txt";
                 },
                 Recovery::AtStart},
        KillCase{"in_place_by_next_export",
                 [](const fs::path &d) {
                     writeAll(d / "a.txt", kOld);
                     ::CreateHardLinkW((d / "b.txt").c_str(), (d / "a.txt").c_str(), nullptr);
                     return d / "a.txt";
                 },
                 Recovery::ByNextExport}),
    [](const testing::TestParamInfo<KillCase> &info) { return std::string(info.param.name); });

// A file changed by someone else after the kill is left as it is; the old
// contents stay under a visible name the message gives.
TEST_F(ExportFileTest, AFileChangedAfterTheKillIsLeftAndTheOldContentsNamed)
{
    const fs::path countFile = appData / "calls.txt";
    ASSERT_EQ(runKilledChild(dir / "missing.txt", 0, countFile), 0u);
    // The first kill after which the file has changed.
    int calls = 0;
    for (int n = 1; n < 100; ++n) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::remove_all(appData / "waybillgen");
        writeAll(dir / "a.txt", kOld);
        ASSERT_TRUE(::CreateHardLinkW((dir / "b.txt").c_str(), (dir / "a.txt").c_str(), nullptr));
        ASSERT_EQ(runKilledChild(dir / "a.txt", n, countFile), filefaults::kKilledExitCode) << "no call changes the file";
        if (readAll(dir / "a.txt") != kOld) {
            calls = n;
            break;
        }
    }
    ASSERT_GT(calls, 0);
    // Someone edits the file an hour later.
    writeAll(dir / "a.txt", "edited by hand");
    const HANDLE h = ::CreateFileW((dir / "a.txt").c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER later{{now.dwLowDateTime, now.dwHighDateTime}};
    later.QuadPart += 3600ull * 10000000ull;
    const FILETIME edited{later.LowPart, later.HighPart};
    ::SetFileTime(h, nullptr, nullptr, &edited);
    ::CloseHandle(h);

    const std::vector<std::u16string> said = core::recoverInterruptedExports();
    ASSERT_EQ(said.size(), 1u);
    const std::string line = utf8(said[0]);
    const std::string marker = "此后该文件又被改动，未放回原内容；原内容保存在“";
    const std::size_t at = line.find(marker);
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_EQ(line.rfind("上次导出到“", 0), 0u) << line;
    const std::string kept = line.substr(at + marker.size(), line.size() - at - marker.size() - std::string("”").size());
    EXPECT_EQ(readAll(fs::u8path(kept)), kOld);
    EXPECT_EQ(attributesOf(fs::u8path(kept)) & FILE_ATTRIBUTE_HIDDEN, 0u) << "the kept backup is hidden";
    EXPECT_EQ(readAll(dir / "a.txt"), "edited by hand");
    EXPECT_EQ(notesLeft(), 0);
    // Nothing more is said at the next start.
    EXPECT_TRUE(core::recoverInterruptedExports().empty());
}

} // namespace
