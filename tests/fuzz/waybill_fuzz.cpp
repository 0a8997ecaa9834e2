// libFuzzer target over the quantity conversion, the lenient 64-bit reading
// and both numbering rules. Built with ASan + UBSan; every property that must
// always hold is checked and a broken one aborts with a description.
//
// Input: the bytes up to the first '\n' are the quantity text, the bytes after
// it the start number (without a '\n' the whole input is both). Bytes below
// 0x80 and 0x80..0xFE are the code units of the same value; 0xFF followed by
// two bytes is one raw UTF-16 code unit (big-endian), so full-width digits and
// lone surrogates can be reached while the seeds stay plain text.

#include "exception.h"
#include "integer.h"
#include "rules.h"
#include "sink.h"
#include "text.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Lines = std::vector<std::u16string>;

// Both texts are converted inside the fprintf call, so the temporary UTF-8 strings live until
// printing is done. Ending in abort() rather than a throw matters because several checks run
// inside try blocks that catch core::Exception.
[[noreturn]] void broken(const char *what, std::u16string_view a = {}, std::u16string_view b = {})
{
    std::fprintf(stderr, "PROPERTY BROKEN: %s\n  [%s]\n  [%s]\n", what, core::toUtf8(a).c_str(),
                 core::toUtf8(b).c_str());
    std::abort();
}

// The do/while wrapper makes the macro one statement, so it can stand under an unbraced if. The
// extra arguments are evaluated after the condition has failed, so messages built from strings
// cost nothing on a passing check.
#define CHECK(cond, ...)                \
    do {                                \
        if (!(cond))                    \
            broken(#cond, __VA_ARGS__); \
    } while (0)

std::u16string decode(const std::uint8_t *data, std::size_t size)
{
    std::u16string out;
    out.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        // The marker needs two more bytes behind it: FF FF 11 becomes U+FF11, a full-width 1. An
        // FF among the last two bytes falls through and is kept as U+00FF.
        if (data[i] == 0xFF && i + 2 < size) {
            out.push_back(static_cast<char16_t>(data[i + 1] << 8 | data[i + 2]));
            i += 2;
        } else {
            out.push_back(data[i]);
        }
    }
    return out;
}

std::u16string ascii(std::string_view s)
{
    return std::u16string(s.begin(), s.end());
}

// The expected message is compared for exact equality, so the doubled quotes and the wording are
// part of the property.
std::u16string notAnInteger(std::u16string_view text)
{
    return u"''" + std::u16string(text) + u"'' is not a valid integer value";
}

// A second, deliberately different reading of the integer form: cut the text
// into its parts, drop leading zeros, count what is left and let from_chars
// do the arithmetic.
std::optional<std::int64_t> referenceParse(std::u16string_view text, int bits)
{
    std::string s;
    for (const char16_t c : text) {
        if (c >= 0x80)
            return std::nullopt; // the form is ASCII only
        s.push_back(static_cast<char>(c));
    }
    std::string_view v(s);
    // For an empty or all-space text find_first_not_of gives npos; std::min turns that into the
    // full length, because remove_prefix must not go past the end.
    v.remove_prefix(std::min(v.find_first_not_of(' '), v.size()));
    bool negative = false;
    // One sign at most is taken, and it comes before the base prefix: "-$10" is read, while in
    // "+-5" the second sign stays and fails the digit test.
    if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
        negative = v.front() == '-';
        v.remove_prefix(1);
    }
    int base = 10;
    if (v.starts_with("0x") || v.starts_with("0X")) {
        base = 16;
        v.remove_prefix(2);
    } else if (v.starts_with('$') || v.starts_with('x') || v.starts_with('X')) {
        base = 16;
        v.remove_prefix(1);
    }
    // Refuses what has no digits left: an empty text, spaces alone, "-", "$" or "0x".
    if (v.empty())
        return std::nullopt;
    const std::string_view allowed = base == 16 ? "0123456789abcdefABCDEF" : "0123456789";
    if (v.find_first_not_of(allowed) != std::string_view::npos)
        return std::nullopt;
    // A text of zeros alone becomes empty here and skips from_chars, leaving the magnitude at 0.
    // Leading zeros therefore don't count towards the digit limit.
    v.remove_prefix(std::min(v.find_first_not_of('0'), v.size()));
    // Hex allows 8 digits for 32 bits and 16 for 64. Nineteen decimal digits fit in an unsigned
    // 64-bit value, and a twentieth significant digit would already be above INT64_MAX.
    const std::size_t maxDigits = base == 16 ? static_cast<std::size_t>(bits / 4) : 19;
    if (v.size() > maxDigits)
        return std::nullopt;
    std::uint64_t magnitude = 0;
    if (!v.empty()) {
        const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), magnitude, base);
        if (ec != std::errc() || end != v.data() + v.size())
            return std::nullopt;
    }
    if (base == 16) {
        // Hex digits are a bit pattern, not a magnitude: "$FFFFFFFF" is -1 at 32 bits but
        // 4294967295 at 64.
        std::int64_t pattern = bits == 32 ? static_cast<std::int32_t>(static_cast<std::uint32_t>(magnitude))
                                          : static_cast<std::int64_t>(magnitude);
        if (negative) {
            // The negation is done unsigned so that it wraps instead of overflowing: "-$80000000"
            // at 32 bits stays -2147483648, and "-$FFFFFFFF" gives 1.
            const std::uint64_t neg = 0 - static_cast<std::uint64_t>(pattern);
            pattern = bits == 32 ? static_cast<std::int32_t>(static_cast<std::uint32_t>(neg))
                                 : static_cast<std::int64_t>(neg);
        }
        return pattern;
    }
    // The wider type lets 9223372036854775808 be negated and then accepted as INT64_MIN, while the
    // same digits without the minus are refused by the range test.
    const __int128 value = negative ? -static_cast<__int128>(magnitude) : static_cast<__int128>(magnitude);
    const __int128 lo = bits == 32 ? INT32_MIN : INT64_MIN;
    const __int128 hi = bits == 32 ? INT32_MAX : INT64_MAX;
    if (value < lo || value > hi)
        return std::nullopt;
    return static_cast<std::int64_t>(value);
}

// Adds one and pads with zeros to the body's length in code units: "0099" gives "0100", "999"
// grows to "1000". A body that can't be read counts as 0, so "AB" gives "01". The sign is put
// before the padding, so "-5" gives "-04".
std::u16string referenceIncPadded(std::u16string_view body)
{
    // The sum is taken in 128 bits because the body may be INT64_MAX; the result,
    // 9223372036854775808, still fits the unsigned magnitude.
    const __int128 sum = static_cast<__int128>(referenceParse(body, 64).value_or(0)) + 1;
    const auto magnitude = static_cast<unsigned long long>(sum < 0 ? -sum : sum);
    std::string digits = std::to_string(magnitude);
    if (digits.size() < body.size())
        digits.insert(0, body.size() - digits.size(), '0');
    return ascii((sum < 0 ? "-" : "") + digits);
}

bool isDigit(char16_t c)
{
    return c >= u'0' && c <= u'9';
}

// One step of the other-couriers rule, or the message it must fail with.
struct Step {
    std::u16string next;
    // Empty on success, like the result of runWhole, so the two can be compared directly.
    std::u16string failure;
};

// Splits the number into a body and a last check digit, raises the body by one and writes the next
// check: "1236" gives "1240". After a 9 the check has two digits, so "1239" gives "12410" and the
// number grows.
Step referenceOtherStep(std::u16string_view number)
{
    if (number.empty())
        return {{}, notAnInteger({})};
    const char16_t last = number.back();
    // The message quotes the last character alone, not the whole number.
    if (!isDigit(last))
        return {{}, notAnInteger(std::u16string_view(&last, 1))};
    const int check = last == u'6' ? 0 : last - u'0' + 1; // counts 0..6; 7, 8, 9 give 8, 9, 10
    return {referenceIncPadded(number.substr(0, number.size() - 1)) + ascii(std::to_string(check)), {}};
}

// Positions count from 1. They are read from 12 down to 8, and that order decides which message a
// bad number gets. Position 8 must be a digit although its value isn't used below, and characters
// after the twelfth are ignored.
Step referenceSfStep(std::u16string_view number)
{
    int digit[13] = {};
    for (int position = 12; position >= 8; --position) {
        // Position 12 is tried first, so any start shorter than twelve characters fails here with
        // an empty quoted text before a character is looked at.
        if (static_cast<std::size_t>(position) > number.size())
            return {{}, notAnInteger({})};
        const char16_t c = number[position - 1];
        if (!isDigit(c))
            return {{}, notAnInteger(std::u16string_view(&c, 1))};
        digit[position] = c - u'0';
    }
    const int a = digit[12], b = digit[11], c = digit[10], d = digit[9];
    std::u16string head(number.substr(0, 10));
    int serial, check;
    // No carry is needed: "123456789012" has b = 1 and a = 2, so the serial is 2, the check is (2
    // + 9) % 10 = 1 and the result is "123456789021".
    if (b < 9) {
        serial = b + 1;
        check = (a + 9) % 10;
    } else {
        serial = 0;
        // Uses c and d as they were before the carry. "123456789095" has c = 0, so the check is (5
        // + 6) % 10 = 1 and the result is "123456789101"; "123456789995" has c = 9 and an odd d,
        // so it is 7 and the result is "123456790007".
        check = c == 9 ? (a + (d % 2 == 0 ? 3 : 2)) % 10 : (a + (c == 3 || c == 6 ? 5 : 6)) % 10;
        // Carries from right to left; a head of ten nines wraps to zeros. Positions 1 to 7 were
        // not tested for digits, so a carry that gets there moves whatever character it finds up
        // by one code unit, "A" to "B".
        for (std::size_t i = head.size(); i-- > 0;) {
            if (head[i] != u'9') {
                head[i] = static_cast<char16_t>(head[i] + 1);
                break;
            }
            head[i] = u'0';
        }
    }
    return {head + static_cast<char16_t>(u'0' + serial) + static_cast<char16_t>(u'0' + check), {}};
}

class Collect final : public core::LineSink {
public:
    // Stores a copy, so the collected lines don't depend on how long the caller's view stays
    // valid.
    void line(std::u16string_view text) override { lines.emplace_back(text); }
    Lines lines;
};

// Runs a rule to the end; gives the failure message ("" when none) and checks
// that a failure leaves no line behind.
std::u16string runWhole(core::Rule rule, std::u16string_view start, std::int32_t quantity, Lines &lines)
{
    Collect sink;
    try {
        core::runRule(rule, start, quantity, sink);
    } catch (const core::Exception &e) {
        // The sink is declared outside the try block so that lines written before the throw can
        // still be seen here.
        CHECK(sink.lines.empty(), start, e.message());
        CHECK(!e.message().empty(), start);
        return e.message();
    }
    // The caller's vector is set on success alone; after a failure it keeps its old content.
    lines = std::move(sink.lines);
    return {};
}

void checkQuantityText(std::u16string_view text)
{
    const auto expected = referenceParse(text, 32);
    try {
        const std::int32_t value = core::StrToInt(text);
        CHECK(expected.has_value(), text, u"converted; the reference refuses it");
        CHECK(*expected == value, text, ascii(std::to_string(value)));
    } catch (const core::Exception &e) {
        // Together with the check on the success path this makes acceptance match in both
        // directions: a throw is allowed just where the reference refuses the text.
        CHECK(!expected.has_value(), text, e.message());
        CHECK(e.message() == notAnInteger(text), text, e.message());
    }
    const auto wide = core::parseInteger(text, 64);
    CHECK(wide == referenceParse(text, 64), text, u"parseInteger(64)");
    // The lenient reading must give 0 where the strict 64-bit one gives no value.
    CHECK(core::readInt64Lenient(text) == wide.value_or(0), text, u"readInt64Lenient");
}

void checkIncPadded(std::u16string_view body)
{
    const std::u16string next = core::IncPadded(body);
    CHECK(next == referenceIncPadded(body), body, next);
    // The string starts non-empty so that a version which overwrites its target instead of
    // appending would be caught.
    std::u16string appended = u"x";
    core::appendIncPadded(body, appended);
    CHECK(appended == u"x" + next, body, appended);
}

void checkSfRun(std::u16string_view start, std::int32_t quantity)
{
    Lines lines;
    const std::u16string failure = runWhole(core::Rule::SfExpress, start, quantity, lines);
    // With nothing to make, even a malformed start must not cause a failure, so this comes before
    // the reference step is asked.
    if (quantity <= 0) {
        CHECK(failure.empty() && lines.empty(), start, u"SF: quantity <= 0 must make and read nothing");
        return;
    }
    const Step first = referenceSfStep(start);
    CHECK(failure == first.failure, start, u"got: " + failure + u" / expected: " + first.failure);
    if (!failure.empty())
        return;

    std::u16string previous(start);
    std::int32_t numbers = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::u16string &number = lines[i];
        CHECK(number.size() == 12, start, number);
        CHECK(number == referenceSfStep(previous).next, previous, number);
        // The rule's own single step agrees with the run.
        Lines single;
        CHECK(runWhole(core::Rule::SfExpress, previous, 1, single).empty(), previous);
        // Only the front is compared, since a single step can also leave a blank line behind its
        // number.
        CHECK(!single.empty() && single.front() == number, previous, number);
        ++numbers;
        // A number whose eleventh digit is 9 closes a group, and a blank line must follow even
        // when it is the last number. Blank lines are skipped here, so numbers are counted apart
        // from lines.
        if (number[10] == u'9') {
            CHECK(i + 1 < lines.size() && lines[i + 1].empty(), start, number);
            ++i;
        }
        previous = number;
    }
    CHECK(numbers == quantity, start, u"SF: wrong count of numbers");
}

void checkOtherRun(std::u16string_view start, std::int32_t quantity)
{
    Lines lines;
    const std::u16string failure = runWhole(core::Rule::OtherCouriers, start, quantity, lines);
    const Step first = referenceOtherStep(start);
    // The first step is made whatever the quantity, so it fails the same way.
    CHECK(failure == first.failure, start, u"got: " + failure + u" / expected: " + first.failure);
    if (!failure.empty())
        return;
    // This rule makes one number more than the quantity: 0 gives one, 3 gives four, and a negative
    // quantity gives none.
    CHECK(lines.size() == (quantity < 0 ? 0u : static_cast<std::size_t>(quantity) + 1), start,
          u"other: wrong count of numbers");

    std::u16string previous(start);
    for (const std::u16string &number : lines) {
        CHECK(!number.empty() && isDigit(number.back()), start, number);
        CHECK(number == referenceOtherStep(previous).next, previous, number);
        Lines single;
        // Quantity 0 is the single step here, where the other rule needs 1.
        CHECK(runWhole(core::Rule::OtherCouriers, previous, 0, single).empty(), previous);
        CHECK(single.size() == 1 && single.front() == number, previous, number);
        previous = number;
    }
}

void checkSlices(core::Rule rule, std::u16string_view start, std::int32_t quantity, std::uint64_t slice)
{
    Lines whole;
    // Starts that fail are dropped here, because the run below is made and driven without a try
    // block.
    if (!runWhole(rule, start, quantity, whole).empty())
        return;
    core::NumberRun run(rule, start, quantity);
    Collect sink;
    std::uint64_t made = 0;
    // The body runs before the first finished() test, so a run with nothing to make still gets one
    // produce() call.
    do {
        const std::uint64_t now = run.produce(sink, slice);
        CHECK(now <= slice, start, u"slice overrun");
        made += now;
    } while (!run.finished());
    CHECK(made == run.total() && run.made() == made, start, u"slice count");
    CHECK(sink.lines == whole, start, u"sliced run differs from the whole run");
}

// The byte-level path, taking turns with produce() wherever it stops, gives
// the lines of the whole run, blank lines included.
void checkAsciiPath(core::Rule rule, std::u16string_view start, std::int32_t quantity, std::size_t capacity)
{
    Lines whole;
    if (!runWhole(rule, start, quantity, whole).empty())
        return;
    std::u16string expected;
    for (const auto &line : whole) {
        expected += line;
        expected += u'\n';
    }
    core::NumberRun run(rule, start, quantity);
    std::u16string got;
    std::string buffer(capacity, '\0');
    while (!run.finished()) {
        const auto block = run.produceAscii(buffer.data(), buffer.size(), "\n", true);
        // Must come before the loop below, which trusts the byte count when it indexes the buffer.
        CHECK(block.bytes <= capacity, start, u"ascii block overrun");
        for (std::size_t i = 0; i < block.bytes; ++i) {
            CHECK(static_cast<unsigned char>(buffer[i]) < 0x80, start, u"ascii path wrote a non-ASCII byte");
            got += static_cast<char16_t>(buffer[i]);
        }
        // No bytes and not finished means the byte path can't go on from here, so one number is
        // made through produce() and the byte path is tried again. The check on that number also
        // guarantees progress, without which this loop could spin.
        if (block.bytes == 0 && !run.finished()) {
            Collect sink;
            const std::uint64_t made = run.produce(sink, 1);
            CHECK(made == 1 || run.finished(), start, u"produce made no number after the ascii path stopped");
            for (const auto &line : sink.lines) {
                got += line;
                got += u'\n';
            }
        }
    }
    CHECK(got == expected, start, u"ascii path differs from the whole run");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::u16string input = decode(data, size);
    // The split is made after decoding, so a newline written as FF 00 0A also separates the two
    // parts. Later newlines stay in the start number.
    const std::size_t newline = input.find(u'\n');
    const std::u16string_view all(input);
    const std::u16string_view quantityText = newline == std::u16string::npos ? all : all.substr(0, newline);
    const std::u16string_view start = newline == std::u16string::npos ? all : all.substr(newline + 1);

    checkQuantityText(quantityText);
    checkQuantityText(start);
    checkIncPadded(start);
    // The start without its last character is the body that the other-couriers step increments.
    if (!start.empty())
        checkIncPadded(start.substr(0, start.size() - 1));

    // Keep runs short: negative quantities are cheap and kept as they are.
    std::int32_t quantity;
    try {
        quantity = core::StrToInt(quantityText);
        // Large values fold into 0..40: 41 becomes 0 and 100 becomes 18.
        if (quantity > 40)
            quantity %= 41;
    } catch (const core::Exception &) {
        // Unreadable quantity text still gives a usable run: its length picks a value from -1 to
        // 6, so negative and zero quantities are reached too.
        quantity = static_cast<std::int32_t>(quantityText.size() % 8) - 1;
    }
    checkSfRun(start, quantity);
    checkOtherRun(start, quantity);
    // From 1 to 5; a slice of 0 could make no progress in checkSlices.
    const std::uint64_t slice = 1 + quantityText.size() % 5;
    checkSlices(core::Rule::SfExpress, start, quantity, slice);
    checkSlices(core::Rule::OtherCouriers, start, quantity, slice);
    // From 24 to 87 bytes. An SF number with its newline takes 13, so the smallest buffers hold a
    // single one and force many stops.
    const std::size_t capacity = 24 + quantityText.size() % 64;
    checkAsciiPath(core::Rule::SfExpress, start, quantity, capacity);
    checkAsciiPath(core::Rule::OtherCouriers, start, quantity, capacity);
    return 0;
}
