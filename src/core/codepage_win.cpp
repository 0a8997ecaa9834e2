// Code pages on Windows: the active ANSI code page, converted by the system.
#include "codepage.h"

#include "codepage_impl.h"
#include "exception.h"

#include <windows.h>

#include <algorithm>
#include <string>

namespace core {

const CodePage &CodePage::active()
{
    static const CodePage page(std::to_string(::GetACP()));
    return page;
}

namespace {

// The number a code page is named by; 0 for a name that is no number.
UINT numberOf(const CodePage &codePage)
{
    const std::string &name = codePage.name();
    if (name.empty() || name.size() > 5 || name.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return static_cast<UINT>(std::stoul(name));
}

bool isSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDFFF; }

void convertRun(UINT codePageNumber, const char16_t *units, std::size_t count, std::string &out)
{
    // Large texts go in pieces that fit an int.
    constexpr std::size_t kPiece = 1 << 24;
    std::size_t pos = 0;
    while (pos < count) {
        std::size_t n = std::min(kPiece, count - pos);
        if (pos + n < count && units[pos + n - 1] >= 0xD800 && units[pos + n - 1] <= 0xDBFF)
            --n;
        const auto *wide = reinterpret_cast<const wchar_t *>(units + pos);
        const int size = ::WideCharToMultiByte(codePageNumber, 0, wide, int(n), nullptr, 0, nullptr, nullptr);
        if (size <= 0)
            throw Exception(u"Stream write error");
        const std::size_t at = out.size();
        out.resize(at + std::size_t(size));
        ::WideCharToMultiByte(codePageNumber, 0, wide, int(n), out.data() + at, size, nullptr, nullptr);
        pos += n;
    }
}

} // namespace

Encoder::Impl::Impl(const CodePage &codePage)
{
    codePageNumber = numberOf(codePage);
    if (codePageNumber == 0 || !::IsValidCodePage(codePageNumber)) {
        std::u16string name(codePage.name().begin(), codePage.name().end());
        throw Exception(u"The character set \"" + name + u"\" is not supported");
    }
}

Encoder::Impl::~Impl() = default;

void Encoder::Impl::convert(const char16_t *units, std::size_t count, std::string &out)
{
    // The system puts the code page's default character in place of what it
    // cannot hold (U+FFFD for UTF-8). It reads the other code pages one unit
    // at a time, so a character outside the BMP would come out as two default
    // characters: such pairs go on their own, and one that the code page
    // cannot hold gives a single default character.
    const bool unicode = codePageNumber == CP_UTF8 || codePageNumber == CP_UTF7;
    std::size_t pos = 0;
    while (pos < count) {
        std::size_t end = pos;
        while (end < count && (unicode || !isSurrogate(units[end])))
            ++end;
        if (end > pos) {
            convertRun(codePageNumber, units + pos, end - pos, out);
            pos = end;
            continue;
        }
        const bool pair = pos + 1 < count && units[pos] <= 0xDBFF && units[pos + 1] >= 0xDC00 && units[pos + 1] <= 0xDFFF;
        const std::size_t n = pair ? 2 : 1;
        BOOL usedDefault = FALSE;
        const auto *wide = reinterpret_cast<const wchar_t *>(units + pos);
        char bytes[16];
        const int size = ::WideCharToMultiByte(codePageNumber, 0, wide, int(n), bytes, sizeof bytes, nullptr, &usedDefault);
        if (size > 0 && !usedDefault)
            out.append(bytes, std::size_t(size));
        else
            convertRun(codePageNumber, units + pos, 1, out); // a lone unit: the default character once
        pos += n;
    }
}

void Encoder::Impl::reset(std::string &)
{
}

std::optional<std::u16string> decode(std::string_view bytes, const CodePage &codePage)
{
    if (bytes.empty())
        return std::u16string();
    const UINT cp = numberOf(codePage);
    if (cp == 0)
        return std::nullopt;
    const int n = ::MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, bytes.data(), int(bytes.size()), nullptr, 0);
    if (n <= 0)
        return std::nullopt;
    std::u16string text(std::size_t(n), u'\0');
    ::MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, bytes.data(), int(bytes.size()),
                          reinterpret_cast<wchar_t *>(text.data()), n);
    return text;
}

} // namespace core
