// Code pages on Windows: the active ANSI code page, converted by the system.
#include "codepage.h"

#include "codepage_impl.h"
#include "exception.h"

#include <windows.h>

#include <string>

namespace core {

const CodePage &CodePage::active()
{
    static const CodePage page(std::to_string(::GetACP()));
    return page;
}

Encoder::Impl::Impl(const CodePage &codePage)
{
    codePageNumber = static_cast<unsigned>(std::stoul(codePage.name()));
    if (!::IsValidCodePage(codePageNumber)) {
        std::u16string name(codePage.name().begin(), codePage.name().end());
        throw Exception(u"The character set \"" + name + u"\" is not supported");
    }
}

Encoder::Impl::~Impl() = default;

void Encoder::Impl::convert(const char16_t *units, std::size_t count, std::string &out)
{
    // The system puts the code page's default character in place of what it
    // cannot hold (U+FFFD for UTF-8); large texts go in pieces that fit an int.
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

void Encoder::Impl::reset(std::string &)
{
}

std::optional<std::u16string> decode(std::string_view bytes, const CodePage &codePage)
{
    if (bytes.empty())
        return std::u16string();
    const UINT cp = static_cast<UINT>(std::stoul(codePage.name()));
    const int n = ::MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, bytes.data(), int(bytes.size()), nullptr, 0);
    if (n <= 0)
        return std::nullopt;
    std::u16string text(std::size_t(n), u'\0');
    ::MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, bytes.data(), int(bytes.size()),
                          reinterpret_cast<wchar_t *>(text.data()), n);
    return text;
}

} // namespace core
