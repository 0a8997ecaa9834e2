#include "codepage.h"

#include "codepage_impl.h"

#include <algorithm>
#include <cctype>

namespace core {

namespace {

bool isHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }

bool namesUtf8(const std::string &name)
{
    std::string upper;
    for (char c : name)
        upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper == "UTF-8" || upper == "UTF8" || upper == "65001";
}

// Length of the leading run of units below 0x80 (or, with `ascii` false, of
// units at or above it).
std::size_t runLength(const char16_t *units, std::size_t count, bool ascii)
{
    std::size_t i = 0;
    if (ascii) {
        // Eight units at a time while all are ASCII.
        while (i + 8 <= count) {
            char16_t any = 0;
            for (std::size_t k = 0; k < 8; ++k)
                any |= units[i + k];
            if (any >= 0x80)
                break;
            i += 8;
        }
        while (i < count && units[i] < 0x80)
            ++i;
    } else {
        while (i < count && units[i] >= 0x80)
            ++i;
    }
    return i;
}

} // namespace

CodePage::CodePage(std::string name)
    : name_(std::move(name)), utf8_(namesUtf8(name_))
{
}

Encoder::Encoder(const CodePage &codePage)
    : impl_(new Impl(codePage))
{
    // Every code page a system offers as its ANSI or locale code page keeps
    // ASCII as single bytes; checked once so that the fast path is never wrong.
    std::u16string ascii;
    std::string expected;
    for (char16_t c = 1; c < 0x80; ++c) {
        ascii += c;
        expected += static_cast<char>(c);
    }
    std::string got;
    try {
        impl_->convert(ascii.data(), ascii.size(), got);
        impl_->reset(got);
    } catch (...) {
        delete impl_;
        throw;
    }
    impl_->asciiSame = got == expected;
}

Encoder::~Encoder()
{
    delete impl_;
}

void Encoder::encode(std::u16string_view text, std::string &out)
{
    if (text.empty())
        return;
    Impl &impl = *impl_;
    const char16_t *units = text.data();
    std::size_t count = text.size();
    // A pair split between two pieces is converted whole.
    if (impl.pendingHigh) {
        const char16_t pair[2] = {impl.pendingHigh, units[0]};
        impl.pendingHigh = 0;
        const bool joined = units[0] >= 0xDC00 && units[0] <= 0xDFFF;
        impl.convert(pair, joined ? 2 : 1, out);
        if (joined) {
            ++units;
            --count;
        }
    }
    if (count > 0 && isHighSurrogate(units[count - 1])) {
        impl.pendingHigh = units[count - 1];
        --count;
    }
    if (!impl.asciiSame) {
        impl.convert(units, count, out);
        return;
    }
    // ASCII goes straight across in blocks the compiler vectorises; any block
    // holding something else goes through the system's conversion.
    constexpr std::size_t kBlock = 32;
    std::size_t pos = 0;
    while (pos < count) {
        std::size_t ascii = 0;
        while (pos + ascii + kBlock <= count) {
            const char16_t *src = units + pos + ascii;
            char16_t any = 0;
            for (std::size_t k = 0; k < kBlock; ++k)
                any |= src[k];
            if (any >= 0x80)
                break;
            ascii += kBlock;
        }
        ascii += runLength(units + pos + ascii, count - pos - ascii, true);
        if (ascii > 0) {
            const std::size_t at = out.size();
            out.resize(at + ascii);
            char *dst = out.data() + at;
            const char16_t *src = units + pos;
            for (std::size_t i = 0; i < ascii; ++i)
                dst[i] = static_cast<char>(src[i]);
            pos += ascii;
        }
        const std::size_t other = runLength(units + pos, count - pos, false);
        if (other > 0) {
            impl.convert(units + pos, other, out);
            pos += other;
        }
    }
}

void Encoder::finish(std::string &out)
{
    if (impl_->pendingHigh) {
        const char16_t lone = impl_->pendingHigh;
        impl_->pendingHigh = 0;
        impl_->convert(&lone, 1, out);
    }
    impl_->reset(out);
}

std::string exportBytes(std::u16string_view text, const CodePage &codePage)
{
    std::string bytes;
    if (codePage.isUtf8())
        bytes = "\xEF\xBB\xBF";
    if (text.empty())
        return bytes;
    bytes.reserve(bytes.size() + text.size() + text.size() / 2);
    Encoder encoder(codePage);
    encoder.encode(text, bytes);
    encoder.finish(bytes);
    return bytes;
}

} // namespace core
