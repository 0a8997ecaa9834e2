#include "rules.h"

#include "integer.h"
#include "text.h"

#include <bit>
#include <cstring>

namespace core {

std::uint64_t numbersForQuantity(Rule rule, std::int32_t quantity) noexcept
{
    if (quantity < 0)
        return 0; // a negative quantity makes nothing (and never runs forever)
    const auto n = static_cast<std::uint64_t>(quantity);
    return rule == Rule::OtherCouriers ? n + 1 : n;
}

NumberRun::NumberRun(Rule rule, std::u16string_view start, std::int32_t quantity)
    : rule_(rule),
      total_(numbersForQuantity(rule, quantity)),
      remaining_(total_),
      current_(start)
{
}

std::uint64_t NumberRun::produce(LineSink &sink, std::uint64_t maxNumbers)
{
    if (!started_) {
        // The other rule reads the start number even when it makes nothing,
        // so a bad last character still fails.
        if (remaining_ == 0 && rule_ == Rule::OtherCouriers)
            step();
        started_ = true;
    }
    std::uint64_t made = 0;
    while (remaining_ != 0 && made != maxNumbers) {
        step();
        --remaining_;
        ++made;
        sink.line(current_);
        if (rule_ == Rule::SfExpress && current_[10] == u'9')
            sink.line({}); // blank line closes each group that shares a head
    }
    return made;
}

NumberRun::AsciiBlock NumberRun::produceAscii(char *out, std::size_t capacity, std::string_view lineEnd,
                                              bool blankLines)
{
    if (!started_ || remaining_ == 0 || lineEnd.size() > 2)
        return {};
    return rule_ == Rule::SfExpress ? produceAsciiSf(out, capacity, lineEnd, blankLines)
                                    : produceAsciiOther(out, capacity, lineEnd);
}

NumberRun::AsciiBlock NumberRun::produceAsciiSf(char *out, std::size_t capacity, std::string_view lineEnd,
                                                bool blankLines)
{
    // The number, its line end and the empty line after it sit in one small
    // block that is stored whole; each step changes a few of its bytes.
    constexpr std::size_t kLength = 12;
    char line[16] = {}; // the bytes past the line ends are read with the rest
    if (current_.size() != kLength)
        return {};
    for (std::size_t i = 0; i < kLength; ++i) {
        if (current_[i] >= 0x80)
            return {};
        line[i] = static_cast<char>(current_[i]);
    }
    for (std::size_t i = 7; i < kLength; ++i) {
        if (line[i] < '0' || line[i] > '9')
            return {};
    }
    const std::size_t end = lineEnd.size();
    std::memcpy(line + kLength, lineEnd.data(), end);
    std::memcpy(line + kLength + end, lineEnd.data(), end);
    const std::size_t longest = kLength + 2 * end;
    const std::size_t blank = blankLines ? end : 0;

    // The block's two halves live in registers, and a plain step changes two
    // bytes of the upper half by arithmetic: bytes stored one by one and read
    // back as a whole would stall on every line.
    constexpr auto shiftOf = [](int index) {
        return std::endian::native == std::endian::little ? 8 * (index - 8) : 8 * (15 - index);
    };
    constexpr int kSerial = shiftOf(10);
    constexpr int kCheck = shiftOf(11);
    std::uint64_t low;
    std::uint64_t high;
    std::memcpy(&low, line, 8);
    std::memcpy(&high, line + 8, 8);

    AsciiBlock block;
    std::uint64_t remaining = remaining_;
    while (remaining != 0) {
        const std::size_t room = capacity - block.bytes;
        if (room < longest) {
            block.full = true;
            break;
        }
        const char a = static_cast<char>(high >> kCheck);
        if (static_cast<char>(high >> kSerial) != '9') {
            high += std::uint64_t{1} << kSerial;
            high = a == '0' ? high + (std::uint64_t{9} << kCheck) : high - (std::uint64_t{1} << kCheck);
        } else {
            std::memcpy(line, &low, 8);
            std::memcpy(line + 8, &high, 8);
            // The carry into the head stops at the first character that is
            // not a 9; one that would leave ASCII is left to produce().
            std::size_t stop = 10;
            while (stop != 0 && line[stop - 1] == '9')
                --stop;
            if (stop != 0 && line[stop - 1] == 0x7F)
                break;
            const int c = line[9] - '0';
            const int d = line[8] - '0';
            const int add = c == 9 ? (d % 2 == 0 ? 3 : 2) : (c == 3 || c == 6 ? 5 : 6);
            for (std::size_t i = stop; i < 10; ++i)
                line[i] = '0';
            if (stop != 0)
                ++line[stop - 1];
            line[10] = '0';
            line[11] = static_cast<char>('0' + (a - '0' + add) % 10);
            std::memcpy(&low, line, 8);
            std::memcpy(&high, line + 8, 8);
        }
        const std::size_t size = kLength + end + (static_cast<char>(high >> kSerial) == '9' ? blank : 0);
        if (room >= sizeof line) { // two fixed-size stores
            std::memcpy(out + block.bytes, &low, 8);
            std::memcpy(out + block.bytes + 8, &high, 8);
        } else {
            std::memcpy(line, &low, 8);
            std::memcpy(line + 8, &high, 8);
            std::memcpy(out + block.bytes, line, size);
        }
        block.bytes += size;
        --remaining;
    }
    std::memcpy(line, &low, 8);
    std::memcpy(line + 8, &high, 8);
    for (std::size_t i = 0; i < kLength; ++i)
        current_[i] = static_cast<char16_t>(line[i]);
    remaining_ = remaining;
    return block;
}

namespace {

// A byte of a line held in two 64-bit words (bytes 0 to 7, 8 to 15), and what
// adding to that byte adds to each word.
struct WordByte {
    bool high = false;
    int shift = 0;

    static WordByte at(std::size_t index)
    {
        const int inWord = static_cast<int>(index % 8);
        return {index >= 8, 8 * (std::endian::native == std::endian::little ? inWord : 7 - inWord)};
    }
    char in(std::uint64_t low, std::uint64_t highWord) const
    {
        return static_cast<char>((high ? highWord : low) >> shift);
    }
    std::uint64_t toLow(std::uint64_t amount) const { return high ? 0 : amount << shift; }
    std::uint64_t toHigh(std::uint64_t amount) const { return high ? amount << shift : 0; }
};

} // namespace

NumberRun::AsciiBlock NumberRun::produceAsciiOther(char *out, std::size_t capacity, std::string_view lineEnd)
{
    // A number of decimal digits whose body stays below 10^18 reads exactly
    // and its sum fits, so the body is counted up in place as text.
    constexpr std::size_t kMaxSignificant = 18;
    if (current_.size() < 2)
        return {};
    std::string number(current_.size(), '0');
    for (std::size_t i = 0; i < current_.size(); ++i) {
        if (current_[i] < u'0' || current_[i] > u'9')
            return {};
        number[i] = static_cast<char>(current_[i]);
    }
    std::size_t bodySize = number.size() - 1;
    std::size_t zeros = 0; // leading zeros of the body
    while (zeros < bodySize && number[zeros] == '0')
        ++zeros;
    const std::size_t end = lineEnd.size();

    // A line of at most 16 bytes is held in two words, where a step that
    // keeps the length is a few byte additions: bytes stored one by one and
    // read back whole would stall on every line.
    constexpr std::size_t kWordBytes = 16;
    bool inWords = false;
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    WordByte checkDigit;
    auto toWords = [&] {
        inWords = number.size() + end <= kWordBytes;
        if (!inWords)
            return;
        char bytes[kWordBytes] = {};
        std::memcpy(bytes, number.data(), number.size());
        std::memcpy(bytes + number.size(), lineEnd.data(), end);
        std::memcpy(&low, bytes, 8);
        std::memcpy(&high, bytes + 8, 8);
        checkDigit = WordByte::at(bodySize);
    };
    auto fromWords = [&] {
        if (!inWords)
            return;
        char bytes[kWordBytes];
        std::memcpy(bytes, &low, 8);
        std::memcpy(bytes + 8, &high, 8);
        std::memcpy(number.data(), bytes, number.size());
        inWords = false;
    };
    // One step in the words, or false when it changes the length.
    auto stepInWords = [&] {
        const char check = checkDigit.in(low, high);
        if (check == '9')
            return false; // the check becomes 10
        std::size_t stop = bodySize - 1; // where the carry stops
        while (WordByte::at(stop).in(low, high) == '9') {
            if (stop == 0)
                return false; // a body of nines gains a digit
            --stop;
        }
        for (std::size_t k = stop + 1; k < bodySize; ++k) {
            low -= WordByte::at(k).toLow(9);
            high -= WordByte::at(k).toHigh(9);
        }
        const WordByte carry = WordByte::at(stop);
        const std::uint64_t checkAdd = check == '6' ? std::uint64_t(0) - 6 : 1; // 6 wraps to 0
        low += carry.toLow(1) + checkDigit.toLow(checkAdd);
        high += carry.toHigh(1) + checkDigit.toHigh(checkAdd);
        if (stop < zeros)
            zeros = stop;
        return true;
    };
    toWords();

    AsciiBlock block;
    std::uint64_t remaining = remaining_;
    while (remaining != 0) {
        if (bodySize - zeros > kMaxSignificant)
            break;
        const std::size_t room = capacity - block.bytes;
        if (inWords) {
            if (room < kWordBytes) {
                block.full = true;
                break;
            }
            if (stepInWords()) {
                std::memcpy(out + block.bytes, &low, 8);
                std::memcpy(out + block.bytes + 8, &high, 8);
                block.bytes += number.size() + end;
                --remaining;
                continue;
            }
            fromWords();
        }
        // The general step, in bytes.
        if (room < number.size() + 2 + end) {
            block.full = true;
            break;
        }
        int check = number.back() - '0' + 1;
        if (check == 7)
            check = 0;
        std::size_t i = bodySize;
        while (i != 0 && number[i - 1] == '9') {
            number[i - 1] = '0';
            --i;
        }
        if (i == 0) {
            number.insert(number.begin(), '1'); // a body of nines gains a digit
            ++bodySize;
            zeros = 0;
        } else {
            ++number[i - 1];
            if (i - 1 < zeros)
                zeros = i - 1;
        }
        if (check == 10) {
            number.back() = '1'; // the "1" of 10 joins the body
            number.push_back('0');
            ++bodySize;
        } else {
            number.back() = static_cast<char>('0' + check);
        }
        std::memcpy(out + block.bytes, number.data(), number.size());
        std::memcpy(out + block.bytes + number.size(), lineEnd.data(), end);
        block.bytes += number.size() + end;
        --remaining;
        toWords();
    }
    fromWords();
    current_.assign(number.begin(), number.end());
    remaining_ = remaining;
    return block;
}

void NumberRun::step()
{
    if (rule_ == Rule::SfExpress)
        stepSfExpress();
    else
        stepOtherCouriers();
}

void NumberRun::stepSfExpress()
{
    // Positions 12, 11, 10, 9, 8 (1-based) are read in that order, so the
    // failure names the rightmost bad one; a missing position reads as "".
    auto digitAt = [this](std::size_t position) {
        if (position > current_.size())
            throwNotAnInteger({});
        return digitValue(current_[position - 1]);
    };
    const int a = digitAt(12);
    const int b = digitAt(11);
    const int c = digitAt(10);
    const int d = digitAt(9);
    digitAt(8);

    current_.resize(12);
    int check;
    if (b != 9) {
        check = (a + 9) % 10;
        current_[10] = static_cast<char16_t>(u'0' + b + 1);
    } else {
        if (c == 9)
            check = (a + (d % 2 == 0 ? 3 : 2)) % 10;
        else if (c == 3 || c == 6)
            check = (a + 5) % 10;
        else
            check = (a + 6) % 10;
        current_[10] = u'0';
        incDigitsInPlace(current_.data(), current_.data() + 10);
    }
    current_[11] = static_cast<char16_t>(u'0' + check);
}

void NumberRun::stepOtherCouriers()
{
    const std::u16string_view number(current_);
    const std::u16string_view body = number.empty() ? number : number.substr(0, number.size() - 1);
    if (number.empty())
        throwNotAnInteger({});
    int check = digitValue(number.back()) + 1;
    if (check == 7)
        check = 0;

    scratch_.clear();
    appendIncPadded(body, scratch_);
    appendDecimal(static_cast<std::uint64_t>(check), 1, scratch_);
    current_.swap(scratch_);
}

void runRule(Rule rule, std::u16string_view str, std::int32_t num, LineSink &sink)
{
    NumberRun run(rule, str, num);
    run.produce(sink, UINT64_MAX);
}

void calcutedanhao(std::u16string_view str, std::int32_t num, LineSink &sink)
{
    runRule(Rule::SfExpress, str, num, sink);
}

void zhaijisong(std::u16string_view str, std::int32_t num, LineSink &sink)
{
    runRule(Rule::OtherCouriers, str, num, sink);
}

} // namespace core
