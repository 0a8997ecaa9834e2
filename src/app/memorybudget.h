#pragma once

#include "rules.h"

#include <cstdint>
#include <optional>

// What a list of numbers costs in the window, and whether a run fits.
namespace memorybudget {

// Bytes the number list takes per line beyond its text (document blocks,
// layout data), measured on the list widget.
inline constexpr std::uint64_t kBytesPerLine = 200;

// Bytes a complete run of `rule` from a start number of `startLength`
// characters would hold in the list.
std::uint64_t estimatedBytes(core::Rule rule, std::int32_t quantity, std::size_t startLength) noexcept;

// Memory the program may still take: the least of what the system reports as
// available, the control group's limit and the address-space limit.
std::uint64_t availableBytes();

// A run fits when it needs no more than half of what is available, leaving
// room for the export of the list and for the rest of the program.
bool fits(std::uint64_t needed, std::uint64_t available) noexcept;

} // namespace memorybudget
