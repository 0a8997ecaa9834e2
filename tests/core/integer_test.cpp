/*
 * Runs text through core::StrToInt and checks the value it returns or the message it throws. One
 * table holds accepted forms with their values, the other texts that must be refused. A sweep over
 * the 16-bit character codes goes to core::parseInteger directly, where a refused text is an empty
 * result instead of an exception. The last test converts nothing: it compares an exception's
 * what() with its message in UTF-8.
 */
#include "exception.h"
#include "integer.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

struct Accepted {
    std::u16string text;
    std::int32_t value;
    // Names the case in test listings and failures: u"$A" is 10.
    friend void PrintTo(const Accepted &a, std::ostream *os)
    {
        *os << testing::PrintToString(a.text) << " is " << a.value;
    }
};

class StrToIntAccepts : public testing::TestWithParam<Accepted> {};

TEST_P(StrToIntAccepts, GivesTheValue)
{
    EXPECT_EQ(core::StrToInt(GetParam().text), GetParam().value);
}

// Hexadecimal digits give a 32-bit pattern that is read as signed: $FFFFFFFF is -1, so a minus
// sign before it gives 1, and negating $80000000 wraps back to INT32_MIN. Leading zeros do not use
// up the width.
INSTANTIATE_TEST_SUITE_P(Forms, StrToIntAccepts, testing::Values(
    Accepted{u"0", 0},
    Accepted{u"3", 3},
    Accepted{u" 3", 3},
    Accepted{u"   +3", 3},
    Accepted{u"+3", 3},
    Accepted{u"-3", -3},
    Accepted{u"007", 7},
    Accepted{u"-0", 0},
    Accepted{u"2147483647", INT32_MAX},
    Accepted{u"-2147483648", INT32_MIN},
    Accepted{u"00000000002147483647", INT32_MAX},
    Accepted{u"$A", 10},
    Accepted{u"0xA", 10},
    Accepted{u"0XA", 10},
    Accepted{u"XA", 10},
    Accepted{u"xa", 10},
    Accepted{u"$ff", 255},
    Accepted{u"-$10", -16},
    Accepted{u"+$10", 16},
    Accepted{u" -0x10", -16},
    Accepted{u"$7FFFFFFF", INT32_MAX},
    Accepted{u"$80000000", INT32_MIN},
    Accepted{u"$FFFFFFFF", -1},
    Accepted{u"-$FFFFFFFF", 1},
    Accepted{u"-$80000000", INT32_MIN},
    Accepted{u"$0000000000FFFFFFFF", -1},
    Accepted{u"0x0", 0}));

class StrToIntRejects : public testing::TestWithParam<std::u16string> {};

TEST_P(StrToIntRejects, NamesTheWholeText)
{
    const std::u16string &text = GetParam();
    try {
        core::StrToInt(text);
        FAIL() << "no failure";
    } catch (const core::Exception &e) {
        EXPECT_EQ(e.message(), u"''" + text + u"'' is not a valid integer value");
    }
}

// Spaces are skipped only at the front, so " 3" converts but "3 " and "- 3" do not. $1FFFFFFFF
// needs 33 bits and is refused, not cut.
INSTANTIATE_TEST_SUITE_P(Forms, StrToIntRejects, testing::Values(
    u"", u" ", u"   ", u"abc", u"3 ", u"- 3", u"+-3", u"--3", u"++3", u"+", u"-",
    u"\t3", u"3\n", u"\u00a03", u"2147483648", u"-2147483649", u"99999999999999999999",
    u"$", u"0x", u"x", u"$G", u"$1FFFFFFFF", u"0x100000000", u"$ 1", u"0$1", u"1x1",
    u"\uff13", u"1.0", u"1e3", u"0b1", u"3a"));

TEST(StrToInt, EmptyTextMessageHasFourApostrophes)
{
    try {
        core::StrToInt(u"");
        FAIL() << "no failure";
    } catch (const core::Exception &e) {
        EXPECT_EQ(e.message(), u"'''' is not a valid integer value");
        EXPECT_STREQ(e.what(), "'''' is not a valid integer value");
    }
}

TEST(StrToInt, OfOneCharacterOnlyAsciiDigitsConvert)
{
    // The counter is wider than char16_t, which would wrap from 0xFFFF to 0 and never end the
    // loop.
    for (char32_t c = 0; c < 0x10000; ++c) {
        const char16_t ch = static_cast<char16_t>(c);
        const bool digit = ch >= u'0' && ch <= u'9';
        const auto value = core::parseInteger(std::u16string_view(&ch, 1), 32);
        ASSERT_EQ(value.has_value(), digit) << "code " << static_cast<unsigned>(c);
        if (digit) {
            EXPECT_EQ(*value, ch - u'0');
        }
    }
}

TEST(Exception, WhatIsTheMessageInUtf8)
{
    const core::Exception e(u"单号，数量不能为空");
    EXPECT_STREQ(e.what(), "单号，数量不能为空");
}

} // namespace
