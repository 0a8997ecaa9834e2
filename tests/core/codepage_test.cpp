/*
 * Checks the conversion of UTF-16 text to the bytes of a code page and back. The table supplies
 * whole export files to the ExportBytes test in exportbytes.h, where UTF-8 output starts with a
 * byte order mark. The Encoder tests pass text in pieces through encode() and close with finish(),
 * and expect no mark. The rest covers decoding, unknown character sets and the names taken for
 * UTF-8.
 */
#include "codepage.h"
#include "exception.h"
#include "exportbytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Literals are split after a hex escape wherever the next character could be read as another hex
// digit. The UTF-16LE bytes carry an explicit length of 6, since the string would otherwise end at
// its first zero byte.
INSTANTIATE_TEST_SUITE_P(
    Table, ExportBytes,
    testing::Values(
        EncodeCase{"overview_run_utf8", "UTF-8", u"107346300977\r\n107346300986\r\n107346300995\r\n\r\n",
                   "\xEF\xBB\xBF" "107346300977\r\n107346300986\r\n107346300995\r\n\r\n"},
        EncodeCase{"overview_run_gbk", "GBK", u"107346300977\r\n107346300986\r\n107346300995\r\n\r\n",
                   "107346300977\r\n107346300986\r\n107346300995\r\n\r\n"},
        EncodeCase{"empty_utf8_is_bom_alone", "UTF-8", u"", "\xEF\xBB\xBF"},
        EncodeCase{"empty_latin1_is_nothing", "ISO-8859-1", u"", ""},
        EncodeCase{"chinese_in_gbk", "GBK", u"顺丰1\r\n", "\xCB\xB3\xB7\xE1" "1\r\n"},
        EncodeCase{"chinese_in_utf8", "utf8", u"单号", "\xEF\xBB\xBF\xE5\x8D\x95\xE5\x8F\xB7"},
        EncodeCase{"unheld_in_latin1_is_question_mark", "ISO-8859-1", u"a€é中b", "a?\xE9?b"},
        EncodeCase{"pair_outside_gbk_is_one_question_mark", "GBK", u"1\U0001F600" "2", "1?2"},
        EncodeCase{"pair_in_utf8", "UTF-8", u"\U0001F600", "\xEF\xBB\xBF\xF0\x9F\x98\x80"},
        EncodeCase{"lone_surrogate_in_utf8_is_fffd", "UTF-8", std::u16string(u"a") + char16_t(0xD800) + u"b",
                   "\xEF\xBB\xBF" "a\xEF\xBF\xBD" "b"},
        // A code page that does not keep ASCII as single bytes never takes the fast path.
        EncodeCase{"not_ascii_compatible", "UTF-16LE", u"1\r\n", std::string("1\0\r\0\n\0", 6)}),
    encodeCaseName);

TEST(Encoder, JoinsAPairSplitBetweenPieces)
{
    core::Encoder encoder(core::CodePage("UTF-8"));
    const std::u16string pair = u"\U0001F600";
    std::string out;
    // The piece ends with the high surrogate D83D, and DE00 opens the next one. The encoder has to
    // hold the first half back: converted apart, each would be a lone surrogate and come out as
    // U+FFFD.
    encoder.encode(u"x" + pair.substr(0, 1), out);
    encoder.encode(pair.substr(1) + u"y", out);
    encoder.finish(out);
    EXPECT_EQ(hex(out), hex("x\xF0\x9F\x98\x80y"));
}

TEST(Encoder, ConvertsALongMixedTextLikeOnePiece)
{
    // Pieces of every size give the bytes of the whole text at once.
    std::u16string text;
    for (int i = 0; i < 5000; ++i)
        text += (i % 7 == 0) ? u"号码\r\n" : u"107346300977\r\n";
    const core::CodePage gbk("GBK");
    std::string whole;
    {
        core::Encoder encoder(gbk);
        encoder.encode(text, whole);
        encoder.finish(whole);
    }
    // Pieces of one unit split every CR LF; the larger ones cut lines at shifting places.
    for (std::size_t piece : {1u, 3u, 4096u}) {
        core::Encoder encoder(gbk);
        std::string out;
        for (std::size_t pos = 0; pos < text.size(); pos += piece)
            encoder.encode(std::u16string_view(text).substr(pos, piece), out);
        encoder.finish(out);
        EXPECT_EQ(out, whole) << "pieces of " << piece;
    }
    EXPECT_EQ(whole.size(), text.size() + 2 * ((5000 + 6) / 7)) << "two bytes per Chinese character in GBK";
}

TEST(Encoder, RefusesACodePageTheSystemCannotConvert)
{
    try {
        core::Encoder encoder(core::CodePage("NO-SUCH-CHARSET"));
        // Reached only if nothing was thrown; the message check alone would let that pass
        // unnoticed.
        FAIL() << "no failure";
    } catch (const core::Exception &e) {
        EXPECT_EQ(e.message(), u"The character set \"NO-SUCH-CHARSET\" is not supported");
    }
}

TEST(Decode, ReadsValidBytesAndRefusesInvalidOnes)
{
    EXPECT_EQ(core::decode("\xCB\xB3\xB7\xE1" "12", core::CodePage("GBK")), std::u16string(u"顺丰12"));
    EXPECT_EQ(core::decode("\xE9", core::CodePage("ISO-8859-1")), std::u16string(u"é"));
    // Empty input is valid and gives an empty text, which differs from the empty optional that
    // reports invalid bytes.
    EXPECT_EQ(core::decode("", core::CodePage("UTF-8")), std::u16string());
    // E9 opens a three-byte UTF-8 sequence and 41 cannot continue it, though E9 alone is a whole
    // character in ISO-8859-1 above.
    EXPECT_FALSE(core::decode("\xE9\x41", core::CodePage("UTF-8")).has_value());
    EXPECT_FALSE(core::decode("\xCB", core::CodePage("GBK")).has_value()) << "a cut-off character";
}

TEST(CodePage, KnowsUtf8ByAnyOfItsNames)
{
    for (const char *name : {"UTF-8", "utf-8", "UTF8", "65001"})
        EXPECT_TRUE(core::CodePage(name).isUtf8()) << name;
    for (const char *name : {"GBK", "ISO-8859-1", "936", "1252", "ANSI_X3.4-1968"})
        EXPECT_FALSE(core::CodePage(name).isUtf8()) << name;
}

} // namespace
