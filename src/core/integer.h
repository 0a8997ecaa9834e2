#pragma once

#include "exception.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace core {

// Reads a whole text as a signed integer of `bits` (32 or 64) bits:
// blanks (U+0020), at most one sign, then decimal digits within range, or a
// hex mark ("$", "x", "X", "0x", "0X") and at most bits/4 significant hex
// digits taken as a two's-complement pattern ("-" negates it). Nothing may
// follow the last digit. Anything else gives no value.
std::optional<std::int64_t> parseInteger(std::u16string_view text, int bits) noexcept;

// The quantity conversion: a 32-bit value or core::Exception with the
// message "''<text>'' is not a valid integer value".
std::int32_t StrToInt(std::u16string_view text);

// The lenient 64-bit reading: a text without that form reads as 0.
std::int64_t readInt64Lenient(std::u16string_view text) noexcept;

// One character as a decimal digit: only ASCII "0" to "9" convert; anything
// else fails as StrToInt fails on that one-character text.
inline int digitValue(char16_t c)
{
    if (c < u'0' || c > u'9')
        throwNotAnInteger(std::u16string_view(&c, 1));
    return c - u'0';
}

} // namespace core
