#include "memorybudget.h"

#include <windows.h>

#include <algorithm>
#include <limits>

namespace memorybudget {

std::uint64_t systemAvailableBytes()
{
    // Physical memory left, and room left in the address space (the tighter
    // one for a 32-bit program).
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status))
        return (std::numeric_limits<std::uint64_t>::max)(); // parentheses: windows.h defines max()
    return (std::min)(std::uint64_t{status.ullAvailPhys}, std::uint64_t{status.ullAvailVirtual});
}

} // namespace memorybudget
