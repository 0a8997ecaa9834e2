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
    std::string expected; // the message it must give ("" when none failed)
    std::string message;  // the message given ("" on success)
};

// Exports the new bytes to `name` in a child process, its `failAt`th call
// failing with `error` (the cache folder made by makeCache).
Outcome exportWithFault(const Target &target, const fs::path &dir, const fs::path &name, int failAt, int error,
                        std::string &received)
{
    const fs::path cache = dir / "cache";
    int fifo = -1;
    if (fs::is_fifo(name))
        fifo = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int status = 0;
    const std::string report = inChild(
        target.exporter, cache,
        [&](int out) {
            if (fifo >= 0)
                ::close(fifo);
            injection = filefaults::Injection{failAt, int(error)};
            core::fileCallHook = filefaults::failNth;
            std::string message;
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
            const std::string text = std::to_string(injection.calls) + "\n"
                + (injection.fired ? core::fileCallName(injection.failed) : "") + "\n" + expectedMessage(name) + "\n"
                + message;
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
    std::getline(lines, outcome.expected);
    std::getline(lines, outcome.message, '\0');
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        outcome.message = "the child process failed (status " + std::to_string(status) + ")";
    return outcome;
}

// Points tried and losses (old file changed, new file incomplete, identity
// lost, something left behind), over the whole table.
int pointsTried = 0;
int losses = 0;

class Totals : public testing::Environment {
public:
    void TearDown() override
    {
        if (pointsTried > 0)
            std::printf("Writer fault injection: %d points tried, %d losses\n", pointsTried, losses);
    }
};
[[maybe_unused]] testing::Environment *const kTotals = testing::AddGlobalTestEnvironment(new Totals);

class FaultAtEveryCall : public testing::TestWithParam<Target> {};

TEST_P(FaultAtEveryCall, LeavesTheOldFileOrTheWholeNewOne)
{
    const Target &target = GetParam();
    if (target.needsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "files of another user need root";
    const std::string bytes = newBytes();

    // A run without a fault counts the calls.
    int calls = 0;
    {
        const fs::path dir = makeScratch("faults");
        const fs::path name = target.make(dir);
        makeCache(dir, target.exporter);
        const Snapshot before = snapshot(name);
        std::string received;
        const Outcome clean = exportWithFault(target, dir, name, 0, 0, received);
        ASSERT_EQ(clean.message, "");
        EXPECT_EQ(judge(before, snapshot(name), true, bytes, received), "");
        calls = clean.calls;
        removeScratch(dir);
    }
    ASSERT_GT(calls, 0);

    std::map<std::string, int> perCall;
    for (const int error : {EIO, EPERM}) {
        for (int n = 1; n <= calls; ++n) {
            const fs::path dir = makeScratch("faults");
            const fs::path name = target.make(dir);
            makeCache(dir, target.exporter);
            const Snapshot before = snapshot(name);
            std::vector<std::string> expectedNames = listing(dir);
            std::string received;
            const Outcome outcome = exportWithFault(target, dir, name, n, error, received);
            const bool succeeded = outcome.message.empty();
            const Snapshot after = snapshot(name);
            if (succeeded && !before.exists) {
                expectedNames.push_back(fs::relative(name, dir).string());
                std::sort(expectedNames.begin(), expectedNames.end());
            }
            std::string problems = judge(before, after, succeeded, bytes, received);
            if (listing(dir) != expectedNames)
                problems += "left behind: " + joined(listing(dir)) + "; ";
            const std::string where = std::string(target.name) + ", call " + std::to_string(n) + " ("
                + outcome.call + ") failing with " + std::strerror(error);
            EXPECT_EQ(problems, "") << where;
            if (!succeeded) {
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
    std::printf("%s: %d calls, each failed with EIO and EPERM:%s\n", target.name, calls, points.c_str());
}

INSTANTIATE_TEST_SUITE_P(Targets, FaultAtEveryCall, testing::ValuesIn(targets()),
                         [](const testing::TestParamInfo<Target> &info) { return std::string(info.param.name); });

} // namespace
