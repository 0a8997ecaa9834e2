// Start-up time and memory of the main window, against the same window
// built with Widgets only, in one run. Needs a display (e.g. under xvfb-run).
//
//   startup_bench [rounds]        default 15 rounds, the variants interleaved
//
// Each start is measured from just before the process is spawned to the
// moment its window is shown, exposed and idle, as wall-clock time and as the
// CPU time the process used; memory is its peak resident set at that moment.
// A last line times the first change to the tracking tab of the program's own
// window and tells whether its native window outlived it (as root only with
// QTWEBENGINE_DISABLE_SANDBOX=1 set; without it the tab shows its note).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

struct Variant {
    const char *name;
    const char *path;
};

const Variant kVariants[] = {
    {"widgets-only build", WAYBILL_PROBE_WIDGETS},
    {"waybillgen", WAYBILL_PROBE_APP},
    {"engine linked at start", WAYBILL_PROBE_LINKED},
};

long long monotonicNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// Runs one probe and returns what it printed.
std::string runProbe(const char *path, bool switchTab)
{
    int out[2];
    if (pipe(out) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);

    const std::string launched = std::to_string(monotonicNs());
    std::vector<char *> args{const_cast<char *>(path), const_cast<char *>(launched.c_str())};
    if (switchTab)
        args.push_back(const_cast<char *>("switch"));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, path, &actions, nullptr, args.data(), environ) != 0) {
        std::perror(path);
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buffer[512];
    ssize_t n = 0;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, std::size_t(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed: %s\n", path, text.c_str());
        std::exit(1);
    }
    return text;
}

double field(const std::string &text, const std::string &name)
{
    const auto at = text.find(name + "=");
    return at == std::string::npos ? -1 : std::atof(text.c_str() + at + name.size() + 1);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    std::map<std::string, std::vector<double>> ms, cpu, kb;
    std::map<std::string, bool> engine;
    constexpr int kCount = int(std::size(kVariants));
    for (int i = 0; i < rounds; ++i) {
        // Each round starts with the next variant, so none always goes first.
        for (int k = 0; k < kCount; ++k) {
            const Variant &v = kVariants[(i + k) % kCount];
            const std::string text = runProbe(v.path, false);
            ms[v.name].push_back(field(text, "idle_ms"));
            cpu[v.name].push_back(field(text, "cpu_ms"));
            kb[v.name].push_back(field(text, "hwm_kb"));
            engine[v.name] = engine[v.name] || field(text, "engine") > 0;
        }
    }
    std::printf("%d rounds, variants interleaved. Start to idle main window: wall median, wall min, "
                "CPU median; peak RSS at idle: median\n",
                rounds);
    for (const Variant &v : kVariants) {
        const auto &t = ms[v.name];
        std::printf("  %-24s %7.1f ms %7.1f ms %7.1f ms CPU %6.1f MB  web engine %s\n", v.name, median(t),
                    *std::min_element(t.begin(), t.end()), median(cpu[v.name]), median(kb[v.name]) / 1024.0,
                    engine[v.name] ? "loaded" : "not loaded");
    }

    const std::string text = runProbe(WAYBILL_PROBE_APP, true);
    const auto second = text.find('\n');
    const std::string after = second == std::string::npos ? std::string() : text.substr(second + 1);
    if (field(after, "no_page") > 0) {
        std::printf("first change to the tracking tab: the tab showed its note, not the page "
                    "(as root, run with QTWEBENGINE_DISABLE_SANDBOX=1)\n");
        return 0;
    }
    std::printf("first change to the tracking tab: handler returned after %.1f ms, load ended after %.1f ms, "
                "native window %s; peak RSS %.1f MB, %g helper processes with %.1f MB\n",
                field(after, "switch_ms"), field(after, "loaded_ms"),
                field(after, "same_window") > 0 ? "kept" : "RECREATED", field(after, "hwm_kb") / 1024.0,
                field(after, "helpers"), field(after, "helpers_rss_kb") / 1024.0);
    return 0;
}
