/*
 * Turns a planned run into a byte estimate and the system's current figures into a byte budget,
 * which fits() then compares. The largest 64-bit value serves both sides: as an estimate it
 * exceeds every budget, as a budget it means that no limit was found. Nothing is cached, so each
 * call to availableBytes() asks the system again.
 */
#include "memorybudget.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <string>

#ifdef __linux__
#include <sys/resource.h>
#include <unistd.h>
#endif
#ifdef _WIN32
#include <windows.h>
#endif

namespace memorybudget {

namespace {

constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();

#ifdef __linux__
// First number in a file, or kUnknown ("max" and missing files included).
std::uint64_t readNumber(const char *path)
{
    std::ifstream in(path);
    unsigned long long value = 0;
    if (in >> value)
        return value;
    return kUnknown;
}

std::uint64_t meminfoField(const char *field)
{
    std::ifstream in("/proc/meminfo");
    std::string key;
    unsigned long long kib = 0;
    std::string unit;
    // The key keeps its colon, so callers pass "MemAvailable:" with it; the getline drops the
    // unit, leaving the stream at the next line's key.
    while (in >> key >> kib) {
        std::getline(in, unit);
        if (key == field)
            return kib * 1024;
    }
    return kUnknown;
}

// An unreadable size counts as 0, which leaves the whole address-space limit as available.
std::uint64_t addressSpaceInUse()
{
    std::ifstream in("/proc/self/statm"); // first field: total program size in pages
    unsigned long long pages = 0;
    if (!(in >> pages))
        return 0;
    return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}
#endif

} // namespace

std::uint64_t estimatedBytes(core::Rule rule, std::int32_t quantity, std::size_t startLength) noexcept
{
    const std::uint64_t numbers = core::numbersForQuantity(rule, quantity);
    // The SF rule adds a blank line after every tenth number or so.
    const std::uint64_t lines = rule == core::Rule::SfExpress ? numbers + numbers / 10 + 1 : numbers;
    const std::uint64_t length = rule == core::Rule::SfExpress ? 12 : startLength + 2;
    const std::uint64_t perLine = kBytesPerLine + 2 * length;
    // Dividing first detects a product that would wrap around to a small, acceptable-looking
    // number. For 100 SF numbers, 111 lines at 224 bytes give 24864.
    if (lines != 0 && perLine > kUnknown / lines)
        return kUnknown;
    return lines * perLine;
}

std::uint64_t availableBytes()
{
    std::uint64_t available = kUnknown;
#ifdef __linux__
    available = std::min(available, meminfoField("MemAvailable:"));
    const std::uint64_t cgroupMax = readNumber("/sys/fs/cgroup/memory.max");
    const std::uint64_t cgroupNow = readNumber("/sys/fs/cgroup/memory.current");
    // Usage can exceed the limit, and the unsigned subtraction would then wrap to a huge budget,
    // so it becomes 0.
    if (cgroupMax != kUnknown && cgroupNow != kUnknown)
        available = std::min(available, cgroupMax > cgroupNow ? cgroupMax - cgroupNow : 0);
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const std::uint64_t used = addressSpaceInUse();
        available = std::min<std::uint64_t>(available, limit.rlim_cur > used ? limit.rlim_cur - used : 0);
    }
#elif defined(_WIN32)
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (GlobalMemoryStatusEx(&status))
        available = std::min<std::uint64_t>(status.ullAvailPhys, status.ullAvailVirtual);
#endif
    return available;
}

bool fits(std::uint64_t needed, std::uint64_t available) noexcept
{
    // Halving the budget cannot overflow, whereas doubling a saturated estimate would.
    return needed <= available / 2;
}

} // namespace memorybudget
