/*
 * Estimates the bytes a run's list would hold and accepts the run if they stay within half the
 * available memory, a figure taken from the probe when one is set.
 */
#include "memorybudget.h"

#include <limits>

namespace memorybudget {

namespace {

Probe &probe()
{
    static Probe instance;
    return instance;
}

} // namespace

std::uint64_t estimatedBytes(core::Rule rule, std::int32_t quantity, std::size_t startLength) noexcept
{
    constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t numbers = core::numbersForQuantity(rule, quantity);
    // The SF rule adds a blank line after every tenth number or so.
    const std::uint64_t lines = rule == core::Rule::SfExpress ? numbers + numbers / 10 + 1 : numbers;
    const std::uint64_t length = rule == core::Rule::SfExpress ? 12 : startLength + 2;
    // Two bytes per character: 25 SfExpress numbers give 28 lines of 200 + 24 bytes, 6272 in all.
    const std::uint64_t perLine = kBytesPerLine + 2 * length;
    // Dividing avoids the overflow it tests for; the maximum returned exceeds every limit(), so
    // fits() refuses it.
    if (lines != 0 && perLine > kUnknown / lines)
        return kUnknown;
    return lines * perLine;
}

std::uint64_t availableBytes()
{
    if (probe())
        return probe()();
    return systemAvailableBytes();
}

std::uint64_t limit(std::uint64_t available) noexcept
{
    return available / 2;
}

bool fits(std::uint64_t needed, std::uint64_t available) noexcept
{
    return needed <= limit(available);
}

void setProbe(Probe p)
{
    probe() = std::move(p);
}

} // namespace memorybudget
