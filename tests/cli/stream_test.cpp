// The byte-level path of the core, as waybillgen-cli drives it, against the
// general rules: the same bytes for every start number, line end, block size.

#include "exception.h"
#include "rules.h"
#include "sink.h"
#include "stream.h"
#include "text.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace {

// One run to compare on both paths. The name also becomes the test's suffix, so it must be unique
// and made of letters, digits and underscores. quantity is signed because the table also asks for
// runs of -1.
struct Case {
    const char *name;
    core::Rule rule;
    std::u16string start;
    std::int32_t quantity;
};

// googletest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

constexpr core::Rule kSf = core::Rule::SfExpress;
constexpr core::Rule kOther = core::Rule::OtherCouriers;

// The table holds inputs alone; reference() works out the bytes or the failure of each. Under
// kOther the last character is the check and the rest the body, so 92233720368547758055 has the
// body 9223372036854775805, two below the int64 maximum, and five steps go past it. The literal
// with \x7f is split because the hex escape would otherwise swallow the digits 99985.
const Case kCases[] = {
    {"sf_worked_run", kSf, u"107346300968", 15},
    {"sf_many_rollovers", kSf, u"107346300968", 2500},
    {"sf_carry_through_8_9_10", kSf, u"107346399985", 30},
    {"sf_twelve_nines_wrap", kSf, u"999999999985", 30},
    {"sf_thirteen_characters", kSf, u"1073463009681", 25},
    {"sf_letter_in_head", kSf, u"X07346300968", 40},
    {"sf_carry_into_letters", kSf, u"ABCDEFG99985", 20},
    {"sf_carry_leaves_ascii", kSf, u"ABCDEF\x7f" u"99985", 12},
    {"sf_chinese_head", kSf, u"顺丰7346300968", 25},
    {"sf_quantity_zero", kSf, u"not a number", 0},
    {"sf_negative_quantity", kSf, u"107346300968", -1},
    {"sf_bad_check_digit", kSf, u"10734630096A", 3},
    {"sf_too_short", kSf, u"10734630096", 3},
    {"other_seven", kOther, u"717008790390", 7},
    {"other_long_run", kOther, u"717008790390", 3000},
    {"other_body_grows", kOther, u"9996", 10},
    {"other_check_ten", kOther, u"12349", 30},
    {"other_check_seven", kOther, u"12347", 10},
    {"other_one_character", kOther, u"5", 30},
    {"other_letters", kOther, u"ab3", 20},
    {"other_negative_body", kOther, u"-53", 200},
    {"other_hex_body", kOther, u"$FF3", 5},
    {"other_blanks", kOther, u"  123", 5},
    {"other_leading_zeros", kOther, u"00996", 5},
    {"other_fourteen_nines", kOther, u"99999999999999", 3},
    {"other_long_padded_body", kOther, u"0000000000000000000000000015", 30},
    {"other_body_reaches_1e18", kOther, u"9999999999999999975", 30},
    {"other_body_near_int64_max", kOther, u"92233720368547758055", 5},
    {"other_body_beyond_int64", kOther, u"92233720368547758082", 3},
    {"other_body_above_int64_max", kOther, u"99999999999999999985", 3},
    {"other_chinese_body", kOther, u"单号5", 5},
    {"other_quantity_zero", kOther, u"717008790390", 0},
    {"other_negative_quantity", kOther, u"717008790390", -1},
    {"other_bad_check", kOther, u"12X", 1},
    {"other_bad_check_negative_quantity", kOther, u"12X", -1},
};

struct Format {
    const char *name;
    std::string_view lineEnd;
    bool blankLines;
};

const Format kFormats[] = {
    {"lf", "\n", true},
    {"crlf", "\r\n", true},
    {"lf_no_blank_lines", "\n", false},
};

// Block sizes: one line at a time, a few lines, the program's own.
const std::size_t kBlockSizes[] = {17, 100, 256 * 1024};

// The lines of core::runRule as bytes, or its failure message.
struct Expected {
    // Kept on failure too, so output made before an exception is compared as well.
    std::string bytes;
    std::optional<std::u16string> failure;
};

Expected reference(const Case &c, const Format &format)
{
    class Bytes final : public core::LineSink {
    public:
        explicit Bytes(const Format &format) : format_(format) {}
        void line(std::u16string_view text) override
        {
            // Leaves before the line end is added, so a dropped blank line adds no bytes at all.
            if (text.empty() && !format_.blankLines)
                return;
            bytes += core::toUtf8(text);
            bytes += format_.lineEnd;
        }
        std::string bytes;

    private:
        const Format &format_;
    } sink(format);
    try {
        core::runRule(c.rule, c.start, c.quantity, sink);
    } catch (const core::Exception &e) {
        return {sink.bytes, e.message()};
    }
    return {sink.bytes, std::nullopt};
}

class StreamedRun : public testing::TestWithParam<Case> {};

// Streams each case nine times, in three formats and three block sizes, against one expected
// result per format: the block size must not show in the output.
TEST_P(StreamedRun, GivesTheBytesOfTheGeneralRules)
{
    const Case &c = GetParam();
    for (const Format &format : kFormats) {
        const Expected expected = reference(c, format);
        for (const std::size_t blockSize : kBlockSizes) {
            SCOPED_TRACE(std::string(format.name) + ", block of " + std::to_string(blockSize));
            std::string written;
            // The lambda refers to written, which is declared first and so outlives the buffer.
            cli::BlockBuffer out(blockSize, [&written](std::string_view bytes) { written += bytes; });
            // A run keeps its place, so each block size needs a new one. It is built outside the
            // try block: a bad start number has to be reported by streamRun, and an exception here
            // would fail the test.
            core::NumberRun run(c.rule, c.start, c.quantity);
            const cli::Encode utf8 = [](std::u16string_view line, std::string &bytes) {
                bytes += core::toUtf8(line);
            };
            std::optional<std::u16string> failure;
            try {
                cli::streamRun(run, {format.lineEnd, format.blankLines}, out, utf8);
            } catch (const core::Exception &e) {
                failure = e.message();
                // Looked at before flush(), while bytes still waiting in the block can be seen.
                EXPECT_EQ(out.used(), 0u) << "bytes made before the failure";
            }
            // Hands on the last, partly filled block; without it the tail would be missing from
            // written.
            out.flush();
            EXPECT_EQ(failure, expected.failure);
            EXPECT_EQ(written, expected.bytes);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StreamedRun, testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The byte-level path must really carry plain numbers: after the first step
// (always the general one) it takes the rest of these runs in one call.
struct Plain {
    core::Rule rule;
    std::u16string start;
    std::int32_t quantity;
    std::u16string_view second; // the second number, the first one it writes
    friend void PrintTo(const Plain &p, std::ostream *os)
    {
        *os << (p.rule == kSf ? "sf " : "other ") << core::toUtf8(p.start) << " x " << p.quantity;
    }
};

class ByteLevelPath : public testing::TestWithParam<Plain> {};

TEST_P(ByteLevelPath, TakesEveryStepAfterTheFirst)
{
    const Plain &p = GetParam();
    core::NumberRun run(p.rule, p.start, p.quantity);
    core::TextSink first;
    run.produce(first, 1);
    // 1 MiB is far more than 100 short lines need, so a full block below would mean a fault in the
    // path and not a lack of room.
    std::string bytes(1 << 20, '\0');
    const auto block = run.produceAscii(bytes.data(), bytes.size(), "\n", true);
    bytes.resize(block.bytes);
    // Together with full being false, this shows that one call took the whole rest; a path that
    // gave up midway would leave the run unfinished.
    EXPECT_TRUE(run.finished());
    EXPECT_FALSE(block.full);
    EXPECT_TRUE(bytes.starts_with(core::toUtf8(p.second) + "\n")) << bytes.substr(0, 40);
}

// The second number lies two steps past the start, as the first step goes to produce(). For 9996,
// body 999 and check 6 become 1000 and 0, then 1001 and 1, which gives 10011: the check goes from
// 6 back to 0 while the body gains a digit.
INSTANTIATE_TEST_SUITE_P(Cases, ByteLevelPath, testing::Values(
    Plain{kSf, u"107346300968", 15, u"107346300986"},
    Plain{kSf, u"X07346399968", 100, u"X07346399986"},
    Plain{kOther, u"717008790390", 100, u"717008790412"},
    Plain{kOther, u"9996", 100, u"10011"},
    Plain{kOther, u"0000000000000000000000000015", 100, u"0000000000000000000000000030"}),
    [](const testing::TestParamInfo<Plain> &info) {
        std::string name = info.param.rule == kSf ? "sf_" : "other_";
        // Narrowing each character is enough for these starts, which are plain ASCII letters and
        // digits, as test names require.
        for (const char16_t c : info.param.start)
            name += static_cast<char>(c);
        return name;
    });

TEST(ByteLevelPath, LeavesOtherCharactersToTheGeneralStep)
{
    core::NumberRun run(kSf, u"顺丰7346300968", 5);
    core::TextSink first;
    run.produce(first, 1);
    // Room for a whole line: two Chinese characters of three bytes, ten digits and the line end
    // make 17 bytes. An empty result is therefore a refusal, not a shortage of space.
    char bytes[64];
    const auto block = run.produceAscii(bytes, sizeof bytes, "\n", true);
    EXPECT_EQ(block.bytes, 0u);
    EXPECT_FALSE(block.full);
    // Still the one number from produce(): the refusal must not move the run, so that the general
    // step can go on from the same place.
    EXPECT_EQ(run.made(), 1u);
}

} // namespace
