/*
 * Exercises the numbering rule that splits a number into a body and a last check digit, then
 * writes the body plus one followed by the next check value. The tests go from the inside out: the
 * 64-bit reading of a body, the padded increment built on that value, then whole runs collected in
 * a VectorSink. A run of quantity q makes q + 1 numbers, and a negative quantity makes none but
 * still has its start number read. The last tests drive core::NumberRun in slices, which must give
 * the same lines as one call.
 */
#include "exception.h"
#include "integer.h"
#include "lines.h"
#include "rules.h"
#include "text.h"

#include <gtest/gtest.h>

#include <climits>
#include <tuple>

namespace {

using Lines = std::vector<std::u16string>;

// Returns the lines of one complete run. An exception from the rule passes through and the lines
// collected so far are lost, so tests of failures keep a sink of their own.
Lines run(std::u16string_view start, std::int32_t quantity)
{
    VectorSink sink;
    core::zhaijisong(start, quantity, sink);
    return sink.lines;
}

// --- The lenient 64-bit reading of a body ----------------------------------

struct Read {
    std::u16string text;
    std::int64_t value;
    friend void PrintTo(const Read &r, std::ostream *os) { *os << '"' << core::toUtf8(r.text) << '"'; }
};

class LenientReadAccepts : public testing::TestWithParam<Read> {};

TEST_P(LenientReadAccepts, GivesTheValue)
{
    // Both readings are checked because the lenient one gives 0 for refused text too; only the
    // optional result shows that "0" or "-0" was really read as a number.
    const auto parsed = core::parseInteger(GetParam().text, 64);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, GetParam().value);
    EXPECT_EQ(core::readInt64Lenient(GetParam().text), GetParam().value);
}

// The width decides where hexadecimal turns negative: $80000000 is 2147483648 here, though the
// same text is INT32_MIN when read in 32 bits. The sign flips only at $8000000000000000.
INSTANTIATE_TEST_SUITE_P(Forms, LenientReadAccepts, testing::Values(
    Read{u"0", 0},
    Read{u"71700879039", 71700879039},
    Read{u"0099", 99},
    Read{u"  12", 12},
    Read{u"+7", 7},
    Read{u"-5", -5},
    Read{u"-0", 0},
    Read{u" -53", -53},
    Read{u"9223372036854775807", INT64_MAX},
    Read{u"+9223372036854775807", INT64_MAX},
    Read{u"0009223372036854775807", INT64_MAX},
    Read{u"-9223372036854775808", INT64_MIN},
    Read{u"-9223372036854775807", INT64_MIN + 1},
    Read{u"2147483648", 2147483648LL},
    Read{u"$FF", 255},
    Read{u"0xff", 255},
    Read{u"0XFF", 255},
    Read{u"XfF", 255},
    Read{u"x1", 1},
    Read{u"$0", 0},
    Read{u"-$1", -1},
    Read{u" -0x10", -16},
    Read{u"$80000000", 2147483648LL},
    Read{u"$7FFFFFFFFFFFFFFF", INT64_MAX},
    Read{u"$8000000000000000", INT64_MIN},
    Read{u"-$8000000000000000", INT64_MIN},
    Read{u"-$7FFFFFFFFFFFFFFF", INT64_MIN + 1},
    Read{u"$FFFFFFFFFFFFFFFF", -1},
    Read{u"-$FFFFFFFFFFFFFFFF", 1},
    Read{u"$00000000000000000001", 1},
    Read{u"0x0000FFFFFFFFFFFFFFFF", -1}));

class LenientReadGivesZero : public testing::TestWithParam<std::u16string> {};

TEST_P(LenientReadGivesZero, WhenTheTextHasNotTheForm)
{
    EXPECT_FALSE(core::parseInteger(GetParam(), 64).has_value());
    EXPECT_EQ(core::readInt64Lenient(GetParam()), 0);
}

// $10000000000000000 has 17 significant digits, one more than 64 bits hold, while the accepted
// $00000000000000000001 is longer but only by zeros. Decimal text has no such wrap: one past
// either limit is refused.
INSTANTIATE_TEST_SUITE_P(Forms, LenientReadGivesZero, testing::Values(
    u"", u" ", u"  ", u"ab", u"12 ", u" 12 ", u"1 2", u"12a", u"- 5", u"+-5", u"--5",
    u"+", u"-", u"\t12", u"\u00a012", u"\uff11\uff12", u"1.0", u"1e3",
    u"9223372036854775808", u"-9223372036854775809", u"99999999999999999999",
    u"92233720368547758070000",
    u"$", u"0x", u"-$", u"$G", u"$ 1", u"0$1", u"$10000000000000000", u"-$10000000000000000",
    u"$FFFFFFFFFFFFFFFFF", u"$FF "));

// --- IncPadded ---------------------------------------------------------------

struct Padded {
    std::u16string body;
    std::u16string next;
    friend void PrintTo(const Padded &p, std::ostream *os) { *os << '"' << core::toUtf8(p.body) << '"'; }
};

class IncPaddedTable : public testing::TestWithParam<Padded> {};

TEST_P(IncPaddedTable, AddsOneAndKeepsTheWidth)
{
    EXPECT_EQ(core::IncPadded(GetParam().body), GetParam().next);
    // The appending form writes the same after whatever the text holds.
    std::u16string out = u"ab";
    core::appendIncPadded(GetParam().body, out);
    EXPECT_EQ(out, u"ab" + GetParam().next);
}

// The result is padded with zeros to the length of the old body, whatever characters that held: "
// 12" is four long, so 13 becomes "0013". A body that cannot be read counts as 0, so "ab" gives
// "01". A minus sign goes in front of the padded digits, so "-5" becomes "-04", and "999" grows to
// "1000" when the width is too small.
INSTANTIATE_TEST_SUITE_P(Cases, IncPaddedTable, testing::Values(
    Padded{u"71700879039", u"71700879040"},
    Padded{u"0099", u"0100"},
    Padded{u"999", u"1000"},
    Padded{u"", u"1"},
    Padded{u"ab", u"01"},
    Padded{u"  12", u"0013"},
    Padded{u"-5", u"-04"},
    Padded{u"$FF", u"256"},
    Padded{u"9223372036854775808", u"0000000000000000001"},
    Padded{u"0", u"1"},
    Padded{u"9", u"10"},
    Padded{u"-1", u"00"},
    Padded{u"-0", u"01"},
    Padded{u"-100", u"-0099"},
    Padded{u"12 ", u"001"},
    Padded{u"\uff11\uff12", u"01"},
    // The largest value: the exact sum, one past the 64-bit range.
    Padded{u"9223372036854775807", u"9223372036854775808"},
    Padded{u"+9223372036854775807", u"09223372036854775808"},
    Padded{u"0009223372036854775807", u"0009223372036854775808"},
    Padded{u"$7FFFFFFFFFFFFFFF", u"9223372036854775808"},
    Padded{u"9223372036854775806", u"9223372036854775807"},
    // The smallest values; the "-" counts towards the body's width, not the digits'.
    Padded{u"-9223372036854775808", u"-09223372036854775807"},
    Padded{u"-9223372036854775807", u"-09223372036854775806"},
    Padded{u"$8000000000000000", u"-9223372036854775807"},
    Padded{u"-$8000000000000000", u"-9223372036854775807"},
    Padded{u"-$7FFFFFFFFFFFFFFF", u"-9223372036854775806"},
    Padded{u"$FFFFFFFFFFFFFFFF", u"00000000000000000"},
    Padded{u"-$FFFFFFFFFFFFFFFF", u"000000000000000002"},
    Padded{u"$10000000000000000", u"000000000000000001"},
    Padded{u"-9223372036854775809", u"00000000000000000001"}));

// --- Runs --------------------------------------------------------------------

struct Run {
    std::u16string start;
    // One less than the count of lines expected; 0 still makes one number.
    std::int32_t quantity;
    Lines lines;
    friend void PrintTo(const Run &r, std::ostream *os)
    {
        *os << '"' << core::toUtf8(r.start) << "\" x " << r.quantity;
    }
};

class OtherRuleRun : public testing::TestWithParam<Run> {};

TEST_P(OtherRuleRun, AppendsTheNumbersInOrder)
{
    EXPECT_EQ(run(GetParam().start, GetParam().quantity), GetParam().lines);
}

// The check value goes up by one, except that 6 goes back to 0. From "12346" the body 1234 becomes
// 1235 and the check 0, giving "12350". From "12349" the check is 10, giving "123510"; the next
// step then splits that into body 12351 and check 0, giving "123521". A one-character start has an
// empty body, which reads as 0: "9" gives "110".
INSTANTIATE_TEST_SUITE_P(Cases, OtherRuleRun, testing::Values(
    Run{u"717008790390", 0, {u"717008790401"}},
    // The check digit counts 0 to 6 and starts again.
    Run{u"717008790390", 7, {u"717008790401", u"717008790412", u"717008790423", u"717008790434",
                             u"717008790445", u"717008790456", u"717008790460", u"717008790471"}},
    Run{u"00001120244850", 2, {u"00001120244861", u"00001120244872", u"00001120244883"}},
    Run{u"12346", 1, {u"12350", u"12361"}},
    Run{u"12347", 1, {u"12358", u"12369"}},
    // A check value of 10 lengthens the number; its "1" then belongs to the body.
    Run{u"12349", 2, {u"123510", u"123521", u"123532"}},
    Run{u"9", 1, {u"110", u"121"}},
    Run{u"00996", 0, {u"01000"}},
    Run{u"9996", 0, {u"10000"}},
    Run{u"9999993", 1, {u"10000004", u"10000015"}},
    Run{u"5", 2, {u"16", u"20", u"31"}},
    Run{u"ab3", 1, {u"014", u"025"}},
    Run{u"92233720368547758082", 0, {u"00000000000000000013"}},
    Run{u"  123", 0, {u"00134"}},
    Run{u"-53", 0, {u"-044"}},
    Run{u"-11", 2, {u"002", u"013", u"024"}},
    Run{u"$FF3", 0, {u"2564"}},
    Run{u"0x1F6", 1, {u"00320", u"00331"}},
    // After the largest value the body is out of range and reads as 0.
    Run{u"92233720368547758070", 1, {u"92233720368547758081", u"00000000000000000012"}},
    Run{u"-92233720368547758085", 0, {u"-092233720368547758076"}},
    Run{u"$80000000000000006", 0, {u"-92233720368547758070"}},
    Run{u"717008790390", -1, {}},
    Run{u"717008790390", INT32_MIN, {}}));

struct Failure {
    std::u16string start;
    std::u16string message;
    friend void PrintTo(const Failure &f, std::ostream *os) { *os << '"' << core::toUtf8(f.start) << '"'; }
};

// Pairs each bad start number with each quantity, so that the failure is shown not to depend on
// how many numbers were asked for.
class OtherRuleFailure : public testing::TestWithParam<std::tuple<Failure, std::int32_t>> {};

TEST_P(OtherRuleFailure, FailsOnTheLastCharacterBeforeAnyLine)
{
    const auto &[failure, quantity] = GetParam();
    // Declared outside the try block so that it can still be looked at after the exception.
    VectorSink sink;
    try {
        core::zhaijisong(failure.start, quantity, sink);
        FAIL() << "no failure";
    } catch (const core::Exception &e) {
        EXPECT_EQ(e.message(), failure.message);
    }
    EXPECT_TRUE(sink.lines.empty());
}

// Every quantity, negative ones included, makes the first step and fails there.
INSTANTIATE_TEST_SUITE_P(Cases, OtherRuleFailure, testing::Combine(
    testing::Values(
        Failure{u"71700879039X", u"''X'' is not a valid integer value"},
        Failure{u"7170087903 ", u"'' '' is not a valid integer value"},
        Failure{u"717008790\uff19", u"''\uff19'' is not a valid integer value"},
        Failure{u"12\u0663", u"''\u0663'' is not a valid integer value"},
        Failure{u"123$", u"''$'' is not a valid integer value"},
        Failure{u"1-", u"''-'' is not a valid integer value"},
        Failure{u"a", u"''a'' is not a valid integer value"},
        Failure{u"", u"'''' is not a valid integer value"}),
    testing::Values(INT32_MIN, -1, 0, 3)));

TEST(OtherRule, EachNumberIsTheStepFromTheOneBefore)
{
    // Through wraps of the check digit, checks of 10 and bodies growing a digit.
    const std::u16string start = u"99999";
    // 300 asks for 301 numbers, the first being the step from the start itself.
    const Lines lines = run(start, 300);
    ASSERT_EQ(lines.size(), 301u);
    std::u16string previous = start;
    for (const std::u16string &number : lines) {
        ASSERT_FALSE(number.empty());
        EXPECT_TRUE(number.back() >= u'0' && number.back() <= u'9') << core::toUtf8(number);
        // A run of quantity 0 is exactly one step, so this shows that a run carries nothing
        // forward except the text of the last number.
        EXPECT_EQ(Lines{number}, run(previous, 0));
        previous = number;
    }
    EXPECT_EQ(lines.front(), u"1000010"); // a new digit and a check of 10 at once
    // After "1000010" the body is 100001 and the check 0. From there the check stays within 0 to 6
    // and 300 steps keep the body at six digits, so the length stays at 7.
    EXPECT_EQ(lines.back().size(), 7u);
}

TEST(OtherRule, RunMadeInSlicesEqualsWholeRun)
{
    const Lines whole = run(u"12349", 1000);
    // The 1001 numbers are exactly 143 slices of 7, but leave one over after a slice of 1000, so
    // both a full and a short last slice occur.
    for (const std::uint64_t slice : {1u, 7u, 1000u}) {
        core::NumberRun sliced(core::Rule::OtherCouriers, u"12349", 1000);
        EXPECT_EQ(sliced.total(), 1001u);
        VectorSink sink;
        // produce may make fewer numbers than asked for, never more. The loop ends only through
        // finished(), so each call has to move the run on.
        while (!sliced.finished())
            ASSERT_LE(sliced.produce(sink, slice), slice);
        EXPECT_EQ(sliced.made(), 1001u);
        EXPECT_EQ(sink.lines, whole) << "slices of " << slice;
    }
}

TEST(OtherRule, NegativeQuantityStillReadsTheStartNumber)
{
    core::NumberRun good(core::Rule::OtherCouriers, u"717008790390", -5);
    VectorSink sink;
    EXPECT_EQ(good.produce(sink, 10), 0u);
    EXPECT_TRUE(good.finished());
    EXPECT_TRUE(sink.lines.empty());

    // The bad start number must pass the constructor: an exception here would fail the test. It is
    // read in the first produce call, even though there is no number to make.
    core::NumberRun bad(core::Rule::OtherCouriers, u"71700879039X", -5);
    EXPECT_THROW(bad.produce(sink, 10), core::Exception);
    EXPECT_TRUE(sink.lines.empty());
}

TEST(OtherRule, CountsOneNumberMoreThanTheQuantity)
{
    // The count a run announces before it starts, up to the largest quantity.
    EXPECT_EQ(core::numbersForQuantity(core::Rule::OtherCouriers, 0), 1u);
    // INT32_MAX + 1 does not fit in the quantity's own type, so the count has to be formed in a
    // wider one.
    EXPECT_EQ(core::numbersForQuantity(core::Rule::OtherCouriers, INT32_MAX), 2147483648u);
    EXPECT_EQ(core::numbersForQuantity(core::Rule::OtherCouriers, -1), 0u);
    EXPECT_EQ(core::numbersForQuantity(core::Rule::OtherCouriers, INT32_MIN), 0u);
    EXPECT_EQ(core::NumberRun(core::Rule::OtherCouriers, u"717008790390", 7).total(), 8u);
}

} // namespace
