#pragma once

#include "rules.h"

#include <cstdint>
#include <functional>

// What a list of numbers costs in the window, and whether a run fits.
namespace memorybudget {

// Bytes the number list takes per line beyond its text (document blocks and
// fragments): about 140 measured on the list widget with Qt 6.4, rounded up
// for the allocator's slack. A list kept for Ctrl+Z stays that size when it is
// shown again (it is not laid out again, see NumberMemo).
inline constexpr std::uint64_t kBytesPerLine = 200;

// Bytes a complete run of `rule` from a start number of `startLength`
// characters would hold in the list.
std::uint64_t estimatedBytes(core::Rule rule, std::int32_t quantity, std::size_t startLength) noexcept;

// Memory the program may still take: what the probe set by a test reports,
// or else systemAvailableBytes().
std::uint64_t availableBytes();

// The least of what the system reports as available, the control group's
// room and the room left in the address space (one file per platform).
std::uint64_t systemAvailableBytes();

// The most a run may take when `available` bytes are free: half of them.
// "Available" counts memory the rest of the session may still want, and the
// list brings needs of its own beyond it: a copy of the whole list holds its
// text once more on the clipboard (and once more, encoded, while another
// program pastes it), about a fifth of the list; an export keeps the page
// cache busy. Half leaves room for that without driving the system to swap
// or to kill programs.
std::uint64_t limit(std::uint64_t available) noexcept;

// A run fits when it needs no more than limit(available).
bool fits(std::uint64_t needed, std::uint64_t available) noexcept;

// Tests make availableBytes() report their own figure, so that whether a run
// is refused does not depend on the machine's free memory; an empty probe
// gives the system's figure back.
using Probe = std::function<std::uint64_t()>;
void setProbe(Probe probe);

} // namespace memorybudget
