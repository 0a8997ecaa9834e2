// Code pages on Windows: the conversion goes through the system
// (WideCharToMultiByte) in a code page named by its number, and the active one
// is what GetACP says, which under Wine follows the locale it runs in.
#include "codepage.h"
#include "exception.h"
#include "exportbytes.h"
#include "exportfile.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

const std::u16string kOverviewRun = u"107346300977\r\n107346300986\r\n107346300995\r\n\r\n";
const std::string kOverviewBytes = "107346300977\r\n107346300986\r\n107346300995\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Table, ExportBytes,
    testing::Values(
        EncodeCase{"overview_run_936", "936", kOverviewRun, kOverviewBytes},
        EncodeCase{"overview_run_1252", "1252", kOverviewRun, kOverviewBytes},
        EncodeCase{"overview_run_65001", "65001", kOverviewRun, "\xEF\xBB\xBF" + kOverviewBytes},
        EncodeCase{"empty_936_is_nothing", "936", u"", ""},
        EncodeCase{"empty_65001_is_bom_alone", "65001", u"", "\xEF\xBB\xBF"},
        EncodeCase{"chinese_in_936_is_gbk", "936", u"顺丰1\r\n", "\xCB\xB3\xB7\xE1" "1\r\n"},
        EncodeCase{"chinese_in_65001", "65001", u"单号", "\xEF\xBB\xBF\xE5\x8D\x95\xE5\x8F\xB7"},
        EncodeCase{"unheld_in_1252_is_question_mark", "1252", u"a€é中b", "a\x80\xE9?b"},
        EncodeCase{"pair_outside_936_is_one_question_mark", "936", u"1\U0001F600" "2", "1?2"},
        EncodeCase{"pair_in_65001", "65001", u"\U0001F600", "\xEF\xBB\xBF\xF0\x9F\x98\x80"},
        EncodeCase{"lone_surrogate_in_65001_is_fffd", "65001", std::u16string(u"a") + char16_t(0xD800) + u"b",
                   "\xEF\xBB\xBF" "a\xEF\xBF\xBD" "b"},
        // UTF-7 writes some ASCII characters as more than one byte: no fast path for it.
        EncodeCase{"not_ascii_compatible_65000", "65000", u"1+\r\n", "1+-\r\n"}),
    encodeCaseName);

TEST(Encoder, JoinsAPairSplitBetweenPieces)
{
    core::Encoder encoder(core::CodePage("65001"));
    const std::u16string pair = u"\U0001F600";
    std::string out;
    const std::u16string first{u'x', pair[0]}, second{pair[1], u'y'};
    encoder.encode(first, out);
    encoder.encode(second, out);
    encoder.finish(out);
    EXPECT_EQ(hex(out), hex("x\xF0\x9F\x98\x80y"));
}

TEST(Encoder, RefusesACodePageTheSystemCannotConvert)
{
    for (const char *name : {"12345", "NO-SUCH-CHARSET"}) {
        try {
            core::Encoder encoder{core::CodePage(name)};
            ADD_FAILURE() << name << ": no failure";
        } catch (const core::Exception &e) {
            EXPECT_EQ(e.message(), u"The character set \"" + std::u16string(name, name + std::strlen(name))
                                       + u"\" is not supported");
        }
    }
}

TEST(Decode, ReadsValidBytesAndRefusesInvalidOnes)
{
    EXPECT_EQ(core::decode("\xCB\xB3\xB7\xE1" "12", core::CodePage("936")), std::u16string(u"顺丰12"));
    EXPECT_EQ(core::decode("\xE9", core::CodePage("1252")), std::u16string(u"é"));
    EXPECT_EQ(core::decode("", core::CodePage("65001")), std::u16string());
    EXPECT_FALSE(core::decode("\xE9\x41", core::CodePage("65001")).has_value());
    EXPECT_FALSE(core::decode("\xCB", core::CodePage("936")).has_value()) << "a cut-off character";
}

// The code page the system runs in, and an export file written in it.
// ctest runs this under several locales (and once from a program whose
// manifest asks for UTF-8) and names the code page each must give in
// WAYBILL_EXPECT_ACP.
TEST(ActiveCodePage, IsTheSystemsAndTheExportUsesIt)
{
    const char *expected = std::getenv("WAYBILL_EXPECT_ACP");
    if (!expected)
        GTEST_SKIP() << "WAYBILL_EXPECT_ACP names the code page this run must have";
    const core::CodePage &active = core::CodePage::active();
    EXPECT_EQ(active.name(), std::to_string(::GetACP()));
    ASSERT_EQ(active.name(), expected);
    EXPECT_EQ(active.isUtf8(), active.name() == "65001");

    const std::map<std::string, std::string> bytes{
        {"936", "107346300977\r\n\xCB\xB3\xB7\xE1\xA8\xA6\r\n"},
        {"1252", "107346300977\r\n??\xE9\r\n"},
        {"65001", "\xEF\xBB\xBF" "107346300977\r\n\xE9\xA1\xBA\xE4\xB8\xB0\xC3\xA9\r\n"},
    };
    ASSERT_TRUE(bytes.count(active.name())) << active.name();
    const fs::path dir = fs::temp_directory_path() / ("waybill-acp-" + std::to_string(::GetCurrentProcessId()));
    fs::create_directories(dir);
    const fs::path file = dir / L"导出.txt";
    core::saveExportFile(file, file.u16string(), u"107346300977\r\n顺丰é\r\n", active);
    EXPECT_EQ(hex(readAll(file)), hex(bytes.at(active.name())));
    fs::remove_all(dir);
}

} // namespace
