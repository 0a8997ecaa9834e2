#pragma once
// What the code-page tables of each system share: bytes shown as hex, a file
// read whole, and the table of texts and the bytes of their export file.
#include "codepage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

inline std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string readAll(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct EncodeCase {
    const char *name;
    const char *codePage;
    std::u16string text;
    std::string bytes; // of the whole export file
};

inline void PrintTo(const EncodeCase &c, std::ostream *os) { *os << c.name; }

inline std::string encodeCaseName(const testing::TestParamInfo<EncodeCase> &info) { return info.param.name; }

// Each system instantiates this with its own code pages.
class ExportBytes : public testing::TestWithParam<EncodeCase> {};

TEST_P(ExportBytes, AreTheTextInTheCodePage)
{
    const EncodeCase &c = GetParam();
    EXPECT_EQ(hex(core::exportBytes(c.text, core::CodePage(c.codePage))), hex(c.bytes));
}
