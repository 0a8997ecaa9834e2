/*
 * Exercises the rule for twelve-character numbers: ten characters of head, a serial digit and a
 * check digit. Runs go through core::calcutedanhao into a VectorSink, and tables hold single
 * steps, failures and head increments. A longer run is compared with stepByTheTable, a separate
 * working of the same step, and a sliced core::NumberRun with the whole run. A quantity counts
 * numbers only; the empty line after each number with serial digit 9 comes on top.
 */
#include "exception.h"
#include "lines.h"
#include "rules.h"
#include "text.h"

#include <gtest/gtest.h>

namespace {

using Lines = std::vector<std::u16string>;

Lines run(std::u16string_view start, std::int32_t quantity)
{
    VectorSink sink;
    core::calcutedanhao(start, quantity, sink);
    return sink.lines;
}

// Gives the message of a run that must fail. gtest's fatal assertions need a void function, so a
// missing failure is recorded with ADD_FAILURE and an empty text is returned.
std::u16string failureOf(std::u16string_view start, std::int32_t quantity)
{
    VectorSink sink;
    try {
        core::calcutedanhao(start, quantity, sink);
    } catch (const core::Exception &e) {
        EXPECT_TRUE(sink.lines.empty()) << "lines were handed on before the failure";
        return e.message();
    }
    ADD_FAILURE() << "no failure";
    return {};
}

TEST(SfRule, WorkedRunOfFifteen)
{
    // Seventeen lines for a quantity of 15: the two empty ones are not counted.
    EXPECT_EQ(run(u"107346300968", 15), (Lines{
        u"107346300977", u"107346300986", u"107346300995", u"",
        u"107346301008", u"107346301017", u"107346301026", u"107346301035",
        u"107346301044", u"107346301053", u"107346301062", u"107346301071",
        u"107346301080", u"107346301099", u"",
        u"107346301105", u"107346301114"}));
}

struct Step {
    std::u16string from;
    std::u16string to;
    friend void PrintTo(const Step &s, std::ostream *os)
    {
        *os << testing::PrintToString(s.from) << " to " << testing::PrintToString(s.to);
    }
};

class SfSingleStep : public testing::TestWithParam<Step> {};

TEST_P(SfSingleStep, MakesTheNextNumber)
{
    const Lines lines = run(GetParam().from, 1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), GetParam().to);
    // An empty line follows exactly the numbers whose eleventh character is 9.
    EXPECT_EQ(lines.size(), GetParam().to[10] == u'9' ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, SfSingleStep, testing::Values(
    Step{u"107346300968", u"107346300977"},
    Step{u"107346300095", u"107346300101"},
    Step{u"107346300395", u"107346300400"},
    Step{u"107346300695", u"107346300700"},
    Step{u"107346300795", u"107346300801"},
    Step{u"107346300990", u"107346301003"},
    Step{u"107346300995", u"107346301008"},
    Step{u"107346301995", u"107346302007"},
    Step{u"107346399995", u"107346400007"},
    Step{u"999999999999", u"000000000001"},
    Step{u"107346300980", u"107346300999"},
    Step{u"1073463009681", u"107346300977"},
    Step{u"X07346300968", u"X07346300977"},
    Step{u"ABCDEFG99995", u"ABCDEFH00007"}));

struct Failure {
    std::u16string start;
    std::u16string message;
    friend void PrintTo(const Failure &f, std::ostream *os) { *os << testing::PrintToString(f.start); }
};

class SfFailure : public testing::TestWithParam<Failure> {};

TEST_P(SfFailure, FailsOnTheRightmostBadPositionBeforeAnyLine)
{
    EXPECT_EQ(failureOf(GetParam().start, 3), GetParam().message);
}

// Characters 8 to 12 must be digits and are read from the right, so with X and Y both bad the
// message names Y. With only eleven characters the twelfth reads as empty text, hence the four
// apostrophes.
INSTANTIATE_TEST_SUITE_P(Cases, SfFailure, testing::Values(
    Failure{u"10734630096", u"'''' is not a valid integer value"},
    Failure{u"", u"'''' is not a valid integer value"},
    Failure{u"10734630096A", u"''A'' is not a valid integer value"},
    Failure{u"1073463X0968", u"''X'' is not a valid integer value"},
    Failure{u"1073463XY968", u"''Y'' is not a valid integer value"},
    Failure{u"1073463009 8", u"'' '' is not a valid integer value"},
    Failure{u"10734630096\uff18", u"''\uff18'' is not a valid integer value"}));

TEST(SfRule, QuantityZeroReadsNothing)
{
    // The start would fail if it were read; this rule does not look at it when nothing is to be
    // made.
    EXPECT_TRUE(run(u"not a number", 0).empty());
}

TEST(SfRule, NegativeQuantityMakesNothingAndEnds)
{
    EXPECT_TRUE(run(u"107346300968", -1).empty());
    EXPECT_TRUE(run(u"not a number", INT32_MIN).empty());
}

TEST(SfRule, LongerNumbersAreCutToTwelve)
{
    EXPECT_EQ(run(u"1073463009681", 2), (Lines{u"107346300977", u"107346300986"}));
}

// One step of the rule worked out digit by digit from its table, apart from
// the code under test: the serial digit counts up, and a rollover carries
// into the head and adds 6 or 7 (4 or 3 on a double rollover) to the check digit.
std::u16string stepByTheTable(const std::u16string &number)
{
    // Needs at least twelve characters, with digits in the last four; c and d are the last two of
    // the head before any carry.
    const int a = number[11] - u'0', b = number[10] - u'0', c = number[9] - u'0', d = number[8] - u'0';
    std::u16string head = number.substr(0, 10);
    // Adding 9 modulo 10 takes one off the check digit without going below 0.
    if (b <= 8)
        return head + char16_t(u'0' + b + 1) + char16_t(u'0' + (a + 9) % 10);
    // Chosen by the old head: 107346300395 has c = 3, so 5 is added and its check digit 5 becomes
    // 0. With c = 9 the carry reaches d, and whether d is even decides.
    int add = 0;
    if (c == 9)
        add = d % 2 == 0 ? 3 : 2;
    else
        add = c == 3 || c == 6 ? 5 : 6;
    // Carries from the right: 1073463009 becomes 1073463010. A head of nines ends as zeros, with
    // no digit added.
    for (std::size_t i = head.size(); i-- > 0;) {
        if (head[i] != u'9') {
            ++head[i];
            break;
        }
        head[i] = u'0';
    }
    return head + u'0' + char16_t(u'0' + (a + add) % 10);
}

TEST(SfRule, EveryStepFollowsFromTheOneBefore)
{
    // Across rollovers each number is the one-step successor of the previous
    // one, and blank lines close exactly the groups ending in position 11 = 9.
    const Lines lines = run(u"107346399968", 300);
    std::u16string previous = u"107346399968";
    std::size_t numbers = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::u16string &number = lines[i];
        // Also catches an empty line in the wrong place, before the number is indexed below.
        ASSERT_EQ(number.size(), 12u);
        EXPECT_EQ(number, stepByTheTable(previous)) << "after " << std::string(previous.begin(), previous.end());
        ++numbers;
        if (number[10] == u'9') {
            // The empty line is due even when the run ends on such a number; the check keeps the
            // step past it within the list.
            ASSERT_LT(i + 1, lines.size());
            EXPECT_TRUE(lines[++i].empty());
        }
        previous = number;
    }
    EXPECT_EQ(numbers, 300u);
}

TEST(SfRule, RunMadeInSlicesEqualsWholeRun)
{
    // 1000 is not a multiple of 7, so slices end at changing places within the groups of ten and
    // the last one is short.
    core::NumberRun sliced(core::Rule::SfExpress, u"107346300968", 1000);
    VectorSink sink;
    EXPECT_EQ(sliced.total(), 1000u);
    while (!sliced.finished())
        sliced.produce(sink, 7);
    EXPECT_EQ(sliced.made(), 1000u);
    EXPECT_EQ(sink.lines, run(u"107346300968", 1000));
}

struct Inc {
    std::u16string in;
    std::u16string out;
    friend void PrintTo(const Inc &i, std::ostream *os)
    {
        *os << testing::PrintToString(i.in) << " to " << testing::PrintToString(i.out);
    }
};

class IncDigitsTable : public testing::TestWithParam<Inc> {};

TEST_P(IncDigitsTable, AddsOneFromTheRight)
{
    EXPECT_EQ(core::IncDigits(GetParam().in), GetParam().out);
}

// A character other than 9 moves to the next code, so "Z" becomes "[". The length never changes,
// unlike IncPadded, which turns "999" into "1000".
INSTANTIATE_TEST_SUITE_P(Cases, IncDigitsTable, testing::Values(
    Inc{u"1073463009", u"1073463010"},
    Inc{u"1073463010", u"1073463011"},
    Inc{u"9999999999", u"0000000000"},
    Inc{u"", u""},
    Inc{u"ABCDEFG999", u"ABCDEFH000"},
    Inc{u"A9", u"B0"},
    Inc{u"Z", u"["}));

} // namespace
