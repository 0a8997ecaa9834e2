// waybillgen-cli -o FILE told to stop (SIGTERM) at each system call of the
// export writer in turn, for every kind of target: it ends either with the
// new file complete (exit status 0) or by the signal with the old file byte
// for byte as it was, its identity kept, and nothing left behind.
#include "cli.h"
#include "exporttargets_posix.h"
#include "filecalls.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

using namespace exporttest;

namespace {

const char *const kArgs[] = {"waybillgen-cli", "sf", "107346300968", "200000", "-o"};

int stopAt = 0; // the call before which SIGTERM arrives; 0: none
int calls = 0;

int terminateNth(core::FileCall)
{
    if (++calls == stopAt)
        std::raise(SIGTERM);
    return 0;
}

struct Stopped {
    int status = 0;
    int calls = 0;
    std::string received; // what a FIFO's reader got
};

// Runs the program on `name` in a child process, SIGTERM arriving before its `n`th call.
Stopped runStopped(const Target &target, const fs::path &dir, const fs::path &name, int n)
{
    int fifo = -1;
    if (!target.file && fs::is_fifo(name))
        fifo = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    Stopped stopped;
    const std::string report = inChild(
        target.exporter, dir / "cache",
        [&](int out) {
            if (fifo >= 0)
                ::close(fifo);
            if (target.inChild)
                target.inChild(dir);
            std::signal(SIGTERM, SIG_DFL);
            stopAt = n;
            calls = 0;
            core::fileCallHook = terminateNth;
            std::vector<const char *> argv(std::begin(kArgs), std::end(kArgs));
            const std::string path = name.string();
            argv.push_back(path.c_str());
            const int code = cli::run(int(argv.size()), argv.data());
            const std::string text = std::to_string(calls);
            [[maybe_unused]] auto written = ::write(out, text.data(), text.size());
            std::_Exit(code);
        },
        stopped.status, [&](pid_t pid) {
            if (fifo >= 0)
                stopped.received = drainFifo(fifo, pid);
        });
    if (fifo >= 0)
        ::close(fifo);
    stopped.calls = std::atoi(report.c_str());
    return stopped;
}

class TerminateAtEveryCall : public testing::TestWithParam<Target> {};

TEST_P(TerminateAtEveryCall, LeavesTheOldFileOrTheWholeNewOne)
{
    const Target &target = GetParam();
    if (const std::string why = unavailable(target); !why.empty())
        GTEST_SKIP() << why;

    // A run without a signal gives the new bytes and counts the calls.
    std::string bytes;
    int total = 0;
    {
        const fs::path dir = makeScratch("cli-stop");
        const fs::path reference = dir / "reference.txt";
        makeCache(dir, std::nullopt);
        const Stopped clean = runStopped(Target{"reference", false, std::nullopt, {}}, dir, reference, 0);
        ASSERT_TRUE(WIFEXITED(clean.status) && WEXITSTATUS(clean.status) == 0) << clean.status;
        bytes = readFile(reference);
        removeScratch(dir);

        const fs::path dir2 = makeScratch("cli-stop");
        const fs::path name = target.make(dir2);
        makeCache(dir2, target.exporter);
        const Stopped counted = runStopped(target, dir2, name, 0);
        ASSERT_TRUE(WIFEXITED(counted.status) && WEXITSTATUS(counted.status) == 0) << counted.status;
        total = counted.calls;
        removeScratch(dir2);
    }
    ASSERT_GT(total, 0);
    ASSERT_GT(bytes.size(), 2000000u);

    int losses = 0;
    for (int n = 1; n <= total; ++n) {
        const fs::path dir = makeScratch("cli-stop");
        const fs::path name = target.make(dir);
        makeCache(dir, target.exporter);
        const Snapshot before = snapshotBefore(target, target.judged(dir, name));
        std::vector<std::string> expectedNames = listing(dir);
        const Stopped stopped = runStopped(target, dir, name, n);
        const bool complete = WIFEXITED(stopped.status) && WEXITSTATUS(stopped.status) == 0;
        const bool killed = WIFSIGNALED(stopped.status) && WTERMSIG(stopped.status) == SIGTERM;
        if (complete && !before.exists) {
            expectedNames.push_back(createdName(dir, name));
            std::sort(expectedNames.begin(), expectedNames.end());
        }
        std::string problems = judge(before, snapshot(target.judged(dir, name)), complete, bytes, stopped.received);
        if (!complete && !killed)
            problems += "ended with status " + std::to_string(stopped.status) + "; ";
        if (listing(dir) != expectedNames)
            problems += "left behind: " + joined(listing(dir)) + "; ";
        EXPECT_EQ(problems, "") << target.name << ", SIGTERM before call " << n;
        if (!problems.empty())
            ++losses;
        removeScratch(dir);
    }
    std::printf("%s: SIGTERM before each of %d calls, %d losses\n", target.name, total, losses);
}

INSTANTIATE_TEST_SUITE_P(Targets, TerminateAtEveryCall, testing::ValuesIn(targets()),
                         [](const testing::TestParamInfo<Target> &info) { return std::string(info.param.name); });

} // namespace
