// The writer with each of its system calls made to fail in turn, for every
// kind of target: afterwards the old file is byte for byte what it was, with
// its identity, or the new file is complete; nothing is left behind; and the
// failure reported is the one that happened ("Cannot create file" while the
// file is being opened or put in place, "Stream write error" while writing).
#include "exception.h"
#include "exportfile.h"
#include "exporttargets_posix.h"
#include "filecalls.h"
#include "filefaults.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

using namespace exporttest;

namespace {

const std::string kPiece = "107346300977\r\n107346300986\r\n107346300995\r\n\r\n";
constexpr int kPieces = 3;

std::string newBytes()
{
    std::string bytes;
    for (int i = 0; i < kPieces; ++i)
        bytes += kPiece;
    return bytes;
}

// The hook's state in the child that runs one export.
using filefaults::injection;

// The descriptors a process has open (without /proc, which a target hides).
int openDescriptors()
{
    int open = 0;
    for (int fd = 0; fd < 1024; ++fd)
        open += ::fcntl(fd, F_GETFD) != -1;
    return open;
}

// The message the failed call must give.
std::string expectedMessage(const fs::path &name)
{
    if (!injection.fired)
        return "";
    if (filefaults::cannotCreateExpected())
        return "Cannot create file \"" + name.string() + "\". " + std::strerror(injection.error);
    return "Stream write error";
}

struct Outcome {
    int calls = 0;
    std::string call;     // the name of the call that failed
    bool whileOpening = false; // it failed before the constructor returned
    std::string expected; // the message it must give ("" when none failed)
    std::string message;  // the message given ("" on success)
};

// Exports the new bytes to `name` in a child process, its calls failing or
// the process killed as `setup` says (the cache folder made by makeCache).
Outcome exportWith(const Target &target, const fs::path &dir, const fs::path &name, const filefaults::Injection &setup,
                   std::string &received, int *exitStatus = nullptr)
{
    const fs::path cache = dir / "cache";
    int fifo = -1;
    if (!target.file && fs::is_fifo(name))
        fifo = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int status = 0;
    const std::string report = inChild(
        target.exporter, cache,
        [&](int out) {
            if (fifo >= 0)
                ::close(fifo);
            if (target.inChild)
                target.inChild(dir);
            injection = setup;
            core::fileCallHook = filefaults::failNth;
            std::string message;
            const int descriptors = openDescriptors();
            try {
                core::ExportFile file(name, name.u16string());
                injection.opened = true;
                for (int i = 0; i < kPieces; ++i)
                    file.write(kPiece);
                file.commit();
            } catch (const core::Exception &e) {
                message = e.what();
            }
            core::fileCallHook = nullptr;
            if (openDescriptors() != descriptors)
                message += " (and a descriptor left open)";
            const std::string text = std::to_string(injection.calls) + "\n"
                + (injection.fired ? core::fileCallName(injection.failed) : "") + "\n"
                + (injection.whileOpening ? "opening" : "") + "\n" + expectedMessage(name) + "\n" + message;
            [[maybe_unused]] auto n = ::write(out, text.data(), text.size());
        },
        status, [&](pid_t pid) {
            if (fifo >= 0)
                received = drainFifo(fifo, pid);
        });
    if (fifo >= 0)
        ::close(fifo);
    Outcome outcome;
    std::istringstream lines(report);
    std::string calls;
    std::getline(lines, calls);
    outcome.calls = std::atoi(calls.c_str());
    std::getline(lines, outcome.call);
    std::string phase;
    std::getline(lines, phase);
    outcome.whileOpening = phase == "opening";
    std::getline(lines, outcome.expected);
    std::getline(lines, outcome.message, '\0');
    if (exitStatus)
        *exitStatus = status;
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        outcome.message = "the child process failed (status " + std::to_string(status) + ")";
    return outcome;
}

Outcome exportWithFault(const Target &target, const fs::path &dir, const fs::path &name, int failAt, int error,
                        std::string &received)
{
    return exportWith(target, dir, name, filefaults::Injection{failAt, error}, received);
}

// What the next start does after an export cut short: returns its notes.
std::string recoverInChild(const Target &target, const fs::path &dir)
{
    int status = 0;
    return inChild(target.exporter, dir / "cache", [&](int out) {
        if (target.inChild)
            target.inChild(dir);
        std::string text;
        for (const std::u16string &note : core::recoverInterruptedExports())
            text += core::Exception(note).what() + std::string("\n");
        [[maybe_unused]] auto n = ::write(out, text.data(), text.size());
    }, status);
}

// The next export to the same name, abandoned: returns its recovery note or failure.
std::string nextExportInChild(const Target &target, const fs::path &dir, const fs::path &name)
{
    int status = 0;
    return inChild(target.exporter, dir / "cache", [&](int out) {
        if (target.inChild)
            target.inChild(dir);
        std::string text;
        try {
            core::ExportFile file(name, name.u16string());
            text = core::Exception(file.recoveryNote()).what();
            file.write(kPiece);
            file.abandon();
        } catch (const core::Exception &e) {
            text += e.what();
        }
        [[maybe_unused]] auto n = ::write(out, text.data(), text.size());
    }, status);
}

// The calls that make the new contents or put them in place, once the file
// is open: a failure of any of them must fail the export. (While opening, a
// backup that cannot be written or synced beside the file moves to the cache
// folder.)
bool mustFail(const Outcome &outcome)
{
    if (outcome.whileOpening)
        return false;
    const std::string &call = outcome.call;
    return call == "write" || call == "sync" || call == "rename" || call == "truncate";
}

// The error codes each call is made to fail with: each takes a branch of its own somewhere.
const int kCodes[] = {EIO, EPERM, EACCES, ENOSPC, EINVAL, EOPNOTSUPP, EEXIST, EROFS, EXDEV, EFBIG, ENOENT, EINTR};

// Points tried and losses (old file changed, new file incomplete, identity
// lost, something left behind), over the whole table.
int pointsTried = 0;
int losses = 0;
int doubleFaults = 0;
int kills = 0;

class Totals : public testing::Environment {
public:
    void TearDown() override
    {
        if (pointsTried + doubleFaults + kills > 0)
            std::printf("Writer fault injection: %d points tried (%zu error codes), %d double faults, %d kills, %d losses\n",
                        pointsTried, std::size(kCodes), doubleFaults, kills, losses);
    }
};
[[maybe_unused]] testing::Environment *const kTotals = testing::AddGlobalTestEnvironment(new Totals);

class FaultAtEveryCall : public testing::TestWithParam<Target> {};

TEST_P(FaultAtEveryCall, LeavesTheOldFileOrTheWholeNewOne)
{
    const Target &target = GetParam();
    if (const std::string why = unavailable(target); !why.empty())
        GTEST_SKIP() << why;
    const std::string bytes = newBytes();

    // A run without a fault counts the calls.
    int calls = 0;
    {
        const fs::path dir = makeScratch("faults");
        const fs::path name = target.make(dir);
        makeCache(dir, target.exporter);
        const Snapshot before = snapshotBefore(target, target.judged(dir, name));
        std::string received;
        const Outcome clean = exportWithFault(target, dir, name, 0, 0, received);
        ASSERT_EQ(clean.message, "");
        EXPECT_EQ(judge(before, snapshot(target.judged(dir, name)), true, bytes, received), "");
        calls = clean.calls;
        removeScratch(dir);
    }
    ASSERT_GT(calls, 0);

    std::map<std::string, int> perCall;
    for (const int error : kCodes) {
        for (int n = 1; n <= calls; ++n) {
            const fs::path dir = makeScratch("faults");
            const fs::path name = target.make(dir);
            makeCache(dir, target.exporter);
            const Snapshot before = snapshotBefore(target, target.judged(dir, name));
            std::vector<std::string> expectedNames = listing(dir);
            std::string received;
            const Outcome outcome = exportWithFault(target, dir, name, n, error, received);
            const bool succeeded = outcome.message.empty();
            const Snapshot after = snapshot(target.judged(dir, name));
            if (succeeded && !before.exists) {
                expectedNames.push_back(createdName(dir, name));
                std::sort(expectedNames.begin(), expectedNames.end());
            }
            std::string problems = judge(before, after, succeeded, bytes, received);
            if (listing(dir) != expectedNames)
                problems += "left behind: " + joined(listing(dir)) + "; ";
            const std::string where = std::string(target.name) + ", call " + std::to_string(n) + " ("
                + outcome.call + ") failing with " + std::strerror(error);
            if (succeeded && mustFail(outcome))
                problems += "a failed " + outcome.call + " was taken for success; ";
            EXPECT_EQ(problems, "") << where;
            if (!succeeded && error == ENOENT && outcome.call == "status") {
                // The file said missing while it is there: taken for a new
                // file, whose name is then found taken, or refused as it is.
                EXPECT_EQ(outcome.message.rfind("Cannot create file", 0), 0u) << where;
            } else if (!succeeded) {
                EXPECT_EQ(outcome.message, outcome.expected) << where;
            }
            ++pointsTried;
            ++perCall[outcome.call];
            if (!problems.empty())
                ++losses;
            removeScratch(dir);
        }
    }
    std::string points;
    for (const auto &[call, count] : perCall)
        points += " " + call + " " + std::to_string(count);
    RecordProperty("points", points);
    std::printf("%s: %d calls, each failed with %zu codes:%s\n", target.name, calls, std::size(kCodes), points.c_str());
}

INSTANTIATE_TEST_SUITE_P(Targets, FaultAtEveryCall, testing::ValuesIn(targets()),
                         [](const testing::TestParamInfo<Target> &info) { return std::string(info.param.name); });

// The calls of an export without faults, for a kind of target.
int cleanCalls(const Target &target)
{
    const fs::path dir = makeScratch("faults");
    const fs::path name = target.make(dir);
    makeCache(dir, target.exporter);
    std::string received;
    const Outcome clean = exportWithFault(target, dir, name, 0, 0, received);
    removeScratch(dir);
    EXPECT_EQ(clean.message, "");
    return clean.calls;
}

// What is wrong once an export was cut short or failed and the next start
// (or export) has recovered: the old file as it was, or the new one complete,
// and nothing left behind.
std::string judgeRecovered(const Snapshot &before, const fs::path &dir, const fs::path &name,
                           std::vector<std::string> expectedNames, const std::string &received)
{
    const Snapshot after = snapshot(name);
    const bool whole = !before.fifo && judge(before, after, true, newBytes()) == "";
    std::string problems = whole ? "" : judge(before, after, false, newBytes(), received);
    if (whole && !before.exists) {
        expectedNames.push_back(createdName(dir, name));
        std::sort(expectedNames.begin(), expectedNames.end());
    }
    if (listing(dir) != expectedNames)
        problems += "left behind: " + joined(listing(dir)) + "; ";
    return problems;
}

// A second failure at every call made while the first one is being undone:
// the old contents are back, or the message names the backup that holds them
// and the next start puts them back.
class SecondFaultWhileUndoing : public testing::TestWithParam<Target> {};

TEST_P(SecondFaultWhileUndoing, NeverLosesTheOldContents)
{
    const Target &target = GetParam();
    if (const std::string why = unavailable(target); !why.empty())
        GTEST_SKIP() << why;
    const int calls = cleanCalls(target);
    ASSERT_GT(calls, 0);
    int tried = 0;
    for (int first = 1; first <= calls; ++first) {
        // The calls of the run with the first fault alone: the second comes after it.
        int failedCalls = 0;
        {
            const fs::path dir = makeScratch("faults");
            const fs::path name = target.make(dir);
            makeCache(dir, target.exporter);
            std::string received;
            failedCalls = exportWithFault(target, dir, name, first, EIO, received).calls;
            removeScratch(dir);
        }
        for (int second = first + 1; second <= failedCalls; ++second) {
            const fs::path dir = makeScratch("faults");
            const fs::path name = target.make(dir);
            makeCache(dir, target.exporter);
            const Snapshot before = snapshotBefore(target, target.judged(dir, name));
            const std::vector<std::string> expectedNames = listing(dir);
            std::string received;
            filefaults::Injection setup{first, EIO};
            setup.secondAt = second;
            const Outcome outcome = exportWith(target, dir, name, setup, received);
            const std::string where = std::string(target.name) + ", call " + std::to_string(first) + " ("
                + outcome.call + ") then call " + std::to_string(second) + " failing";
            // What the user is told must be true: the old contents back (or
            // the new ones whole), or kept where the message says.
            std::string problems;
            const std::size_t at = outcome.message.find("保存在“");
            if (at != std::string::npos) {
                const std::size_t from = at + std::strlen("保存在“");
                const std::string kept = outcome.message.substr(from, outcome.message.rfind("”") - from);
                if (readFile(kept) != before.bytes)
                    problems += "the backup named (" + kept + ") does not hold the old contents; ";
            } else {
                problems += judge(before, snapshot(target.judged(dir, name)), outcome.message.empty(), newBytes(), received);
            }
            // Then the next start settles what is left (looked at first: a
            // child process for each of these points would take long).
            if (judgeRecovered(before, dir, target.judged(dir, name), expectedNames, received) != "") {
                const std::string notes = recoverInChild(target, dir);
                if (notes.find("未放回") != std::string::npos)
                    problems += "the next start kept the backup aside: " + notes;
                problems += judgeRecovered(before, dir, target.judged(dir, name), expectedNames, received);
            }
            EXPECT_EQ(problems, "") << where << "; message: " << outcome.message;
            ++doubleFaults;
            ++tried;
            if (!problems.empty())
                ++losses;
            removeScratch(dir);
        }
    }
    std::printf("%s: %d double faults\n", target.name, tried);
}

INSTANTIATE_TEST_SUITE_P(Targets, SecondFaultWhileUndoing, testing::ValuesIn(targets()),
                         [](const testing::TestParamInfo<Target> &info) { return std::string(info.param.name); });

// The export killed (SIGKILL: a crash, the OOM killer, a power cut as far as
// this process can tell) at each of its calls; then the next start, or the
// next export to that name, finds the old file as it was or the new one whole.
struct KillCase {
    Target target;
    bool byNextExport; // recovered by the next export to the name, else by the next start
};

void PrintTo(const KillCase &c, std::ostream *os) { *os << c.target.name << (c.byNextExport ? "/next_export" : "/next_start"); }

class KillAtEveryCall : public testing::TestWithParam<KillCase> {};

TEST_P(KillAtEveryCall, TheNextRunPutsTheOldContentsBack)
{
    const Target &target = GetParam().target;
    if (const std::string why = unavailable(target); !why.empty())
        GTEST_SKIP() << why;
    const int calls = cleanCalls(target);
    ASSERT_GT(calls, 0);
    for (int n = 1; n <= calls; ++n) {
        const fs::path dir = makeScratch("kills");
        const fs::path name = target.make(dir);
        makeCache(dir, target.exporter);
        const Snapshot before = snapshotBefore(target, target.judged(dir, name));
        const std::vector<std::string> expectedNames = listing(dir);
        std::string received;
        filefaults::Injection setup;
        setup.killAt = n;
        int status = 0;
        exportWith(target, dir, name, setup, received, &status);
        const std::string where = std::string(target.name) + ", killed at call " + std::to_string(n);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << where << " (status " << status << ")";
        const std::string notes = GetParam().byNextExport ? nextExportInChild(target, dir, name) : recoverInChild(target, dir);
        std::string problems = judgeRecovered(before, dir, target.judged(dir, name), expectedNames, received);
        if (notes.find("未放回") != std::string::npos || notes.find("保存在") != std::string::npos)
            problems += "the old contents were not put back: " + notes;
        EXPECT_EQ(problems, "") << where << "; the next run said: " << notes;
        ++kills;
        if (!problems.empty())
            ++losses;
        removeScratch(dir);
    }
}

std::vector<KillCase> killCases()
{
    std::vector<KillCase> cases;
    for (const Target &target : targets()) {
        cases.push_back({target, false});
        // Nobody reads the FIFO: a next export is refused; a next export to
        // the caller's descriptor adds to it.
        if (std::string(target.name) != "fifo" && !target.appends)
            cases.push_back({target, true});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Targets, KillAtEveryCall, testing::ValuesIn(killCases()),
                         [](const testing::TestParamInfo<KillCase> &info) {
                             return std::string(info.param.target.name) + (info.param.byNextExport ? "_next_export" : "_next_start");
                         });

} // namespace
