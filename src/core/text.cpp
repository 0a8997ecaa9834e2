/*
 * Counts numbers up in their written form and turns UTF-16 into UTF-8. IncDigits and
 * incDigitsInPlace add one character by character without parsing, so the length stays fixed,
 * while IncPadded and appendIncPadded go through a 64-bit value and may lengthen the text or put a
 * sign before it. The functions that return a string wrap the ones that change or append, and
 * appendDecimal writes the digits for the padded form.
 */
#include "text.h"

#include "integer.h"

namespace core {

void incDigitsInPlace(char16_t *first, char16_t *last) noexcept
{
    while (last != first) {
        --last;
        // "1299" becomes "1300": both nines turn to 0 and carry, then the 2 is raised and the loop
        // ends.
        if (*last != u'9') {
            ++*last;
            return;
        }
        *last = u'0';
    }
}

std::u16string IncDigits(std::u16string_view text)
{
    std::u16string result(text);
    incDigitsInPlace(result.data(), result.data() + result.size());
    return result;
}

void appendDecimal(std::uint64_t magnitude, std::size_t minDigits, std::u16string &out)
{
    // The largest 64-bit magnitude has 20 digits. They are stored lowest first and pushed out in
    // reverse.
    char16_t digits[20];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char16_t>(u'0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (minDigits > count)
        out.append(minDigits - count, u'0');
    while (count != 0)
        out.push_back(digits[--count]);
}

void appendIncPadded(std::u16string_view body, std::u16string &out)
{
    const std::int64_t value = readInt64Lenient(body);
    // value + 1 lies in [INT64_MIN + 1, 2^63]; work with sign and magnitude so
    // that the largest value gives 9223372036854775808 instead of overflowing.
    const bool negative = value < -1;
    // For -5 this gives 4 with a sign; -1 takes the other branch and wraps to 0 without one.
    const std::uint64_t magnitude = negative
        ? static_cast<std::uint64_t>(-(value + 1))
        : static_cast<std::uint64_t>(value) + 1;
    if (negative)
        out.push_back(u'-');
    appendDecimal(magnitude, body.size(), out);
}

std::u16string IncPadded(std::u16string_view body)
{
    std::u16string result;
    appendIncPadded(body, result);
    return result;
}

std::string toUtf8(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()
            && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

} // namespace core
