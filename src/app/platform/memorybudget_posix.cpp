/*
 * Starts from the kernel's MemAvailable figure and lowers it to the room under the cgroup and
 * RLIMIT_AS limits where these are set. An unreadable memory or cgroup figure becomes the largest
 * value, so it never lowers the result.
 */
#include "memorybudget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <string>

namespace memorybudget {

namespace {

constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();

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
    // The key keeps its colon, so callers pass it too. Reading the rest of the line puts the next
    // key at a line start.
    while (in >> key >> kib) {
        std::getline(in, unit);
        if (key == field)
            return kib * 1024;
    }
    return kUnknown;
}

std::uint64_t addressSpaceInUse()
{
    std::ifstream in("/proc/self/statm"); // first field: total program size in pages
    unsigned long long pages = 0;
    // With usage unreadable, the whole address space limit counts as free.
    if (!(in >> pages))
        return 0;
    return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

} // namespace

std::uint64_t systemAvailableBytes()
{
    std::uint64_t available = meminfoField("MemAvailable:");
    const std::uint64_t cgroupMax = readNumber("/sys/fs/cgroup/memory.max");
    const std::uint64_t cgroupNow = readNumber("/sys/fs/cgroup/memory.current");
    // Usage can exceed the limit, where unsigned subtraction would wrap to a huge value; 100
    // allowed and 120 used gives 0.
    if (cgroupMax != kUnknown && cgroupNow != kUnknown)
        available = std::min(available, cgroupMax > cgroupNow ? cgroupMax - cgroupNow : 0);
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const std::uint64_t used = addressSpaceInUse();
        available = std::min<std::uint64_t>(available, limit.rlim_cur > used ? limit.rlim_cur - used : 0);
    }
    return available;
}

} // namespace memorybudget
