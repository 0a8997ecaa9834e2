/*
 * Converts UTF-16 text to signed integers. One parser does all the scanning and reports bad text
 * as an empty optional; the two wrappers differ only in what they make of that, one throwing and
 * the other giving 0. Digits gather in an unsigned 64-bit value, and sign and range are settled
 * there before the cast to signed.
 */
#include "integer.h"

#include "exception.h"

namespace core {

namespace {

int hexValue(char16_t c) noexcept
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

} // namespace

std::optional<std::int64_t> parseInteger(std::u16string_view text, int bits) noexcept
{
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n && text[i] == u' ')
        ++i;
    bool negative = false;
    if (i < n && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }

    bool hex = false;
    if (i < n && (text[i] == u'$' || text[i] == u'x' || text[i] == u'X')) {
        hex = true;
        i += 1;
    } else if (i + 1 < n && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
        hex = true;
        i += 2;
    }
    if (i == n)
        return std::nullopt; // no digit at all

    // Shifting a 64-bit value by 64 is undefined, so the full width gets its own case.
    const std::uint64_t mask = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
    std::uint64_t value = 0;
    if (hex) {
        int significant = 0;
        for (; i < n; ++i) {
            const int d = hexValue(text[i]);
            if (d < 0)
                return std::nullopt;
            // Leading zeros are not counted: "$00000000FF" still fits 32 bits.
            if (value != 0 || d != 0)
                ++significant;
            if (significant > bits / 4)
                return std::nullopt;
            value = (value << 4) | static_cast<std::uint64_t>(d);
        }
        // Unsigned negation wraps, and the mask drops the bits above the width: "-$1" at 32 bits
        // gives FFFFFFFF, then -1 below.
        if (negative)
            value = (0 - value) & mask;
        // Sign-extend the two's-complement pattern to 64 bits.
        const std::uint64_t signBit = std::uint64_t{1} << (bits - 1);
        if (value & signBit)
            value |= ~mask;
        return static_cast<std::int64_t>(value);
    }

    // Largest magnitude: 2^(bits-1) - 1, or 2^(bits-1) with a "-".
    const std::uint64_t limit = (std::uint64_t{1} << (bits - 1)) - (negative ? 0 : 1);
    for (; i < n; ++i) {
        const char16_t c = text[i];
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - u'0');
        // Tests before multiplying, so value never wraps. At 32 bits without "-", 214748364
        // followed by 7 passes, but 8 fails since (2147483647 - 8) / 10 is 214748363.
        if (value > (limit - d) / 10)
            return std::nullopt;
        value = value * 10 + d;
    }
    // Magnitude 2^63 has no positive int64_t, so negating after the cast would overflow.
    if (negative)
        return value == (std::uint64_t{1} << 63)
            ? INT64_MIN
            : -static_cast<std::int64_t>(value);
    return static_cast<std::int64_t>(value);
}

std::int32_t StrToInt(std::u16string_view text)
{
    const auto value = parseInteger(text, 32);
    if (!value)
        throwNotAnInteger(text);
    return static_cast<std::int32_t>(*value);
}

std::int64_t readInt64Lenient(std::u16string_view text) noexcept
{
    return parseInteger(text, 64).value_or(0);
}

} // namespace core
