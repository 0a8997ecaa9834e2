#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace core {

// Adds one to a text from its right end: "9" becomes "0" and the carry moves
// left; the first other character becomes the next code unit. A text of nines
// wraps to zeros without growing; the empty text stays empty.
std::u16string IncDigits(std::u16string_view text);
void incDigitsInPlace(char16_t *first, char16_t *last) noexcept;

// Adds one to the leniently read value of `body` and writes the sum in
// decimal, zero-filled to at least body.size() digits (a "-" comes first and
// does not count).
std::u16string IncPadded(std::u16string_view body);
void appendIncPadded(std::u16string_view body, std::u16string &out);

// Appends `magnitude` in decimal, zero-filled on the left to `minDigits`.
void appendDecimal(std::uint64_t magnitude, std::size_t minDigits, std::u16string &out);

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string toUtf8(std::u16string_view text);

} // namespace core
