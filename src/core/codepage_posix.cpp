// Code pages on POSIX systems: the locale's character set, converted with iconv.
#include "codepage.h"

#include "codepage_impl.h"
#include "exception.h"

#include <cerrno>
#include <iconv.h>
#include <langinfo.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace core {

namespace {

const char *utf16Name()
{
    return std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";
}

iconv_t asIconv(void *handle) { return static_cast<iconv_t>(handle); }

bool isHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Runs iconv over `in`, growing `out` as needed. Returns 0 or the errno that
// stopped it (never E2BIG); `in`/`inLeft` tell what is left.
int run(iconv_t cd, char **in, std::size_t *inLeft, std::string &out)
{
    for (;;) {
        const std::size_t at = out.size();
        const std::size_t room = std::max<std::size_t>(64, (inLeft ? *inLeft : 0) * 2);
        out.resize(at + room);
        char *o = out.data() + at;
        std::size_t left = room;
        const std::size_t r = iconv(cd, in, inLeft, &o, &left);
        const int err = r == static_cast<std::size_t>(-1) ? errno : 0;
        out.resize(at + (room - left));
        if (err != E2BIG)
            return err;
    }
}

} // namespace

const CodePage &CodePage::active()
{
    // Read once: the program has set its locale before the first export, and
    // nl_langinfo only reads what setlocale chose.
    static const CodePage page(nl_langinfo(CODESET));
    return page;
}

Encoder::Impl::Impl(const CodePage &codePage)
{
    handle = iconv_open(codePage.name().c_str(), utf16Name());
    if (handle == reinterpret_cast<void *>(iconv_t(-1))) {
        handle = nullptr;
        std::u16string name(codePage.name().begin(), codePage.name().end()); // charset names are ASCII
        throw Exception(u"The character set \"" + name + u"\" is not supported");
    }
    replacement = codePage.isUtf8() ? u'\uFFFD' : u'?';
}

Encoder::Impl::~Impl()
{
    if (handle)
        iconv_close(asIconv(handle));
}

void Encoder::Impl::convert(const char16_t *units, std::size_t count, std::string &out)
{
    // iconv pays for a stop in proportion to the input it was given, so after
    // a stop the input goes in small pieces that grow again while they convert.
    constexpr std::size_t kSmallest = 16;
    constexpr std::size_t kLargest = 1 << 16;
    std::size_t window = kLargest;
    std::size_t pos = 0;
    while (pos < count) {
        std::size_t n = std::min(window, count - pos);
        if (pos + n < count && isHigh(units[pos + n - 1]))
            n = n > 1 ? n - 1 : 2; // never split a surrogate pair
        char *in = reinterpret_cast<char *>(const_cast<char16_t *>(units + pos));
        std::size_t inLeft = n * 2;
        const int err = run(asIconv(handle), &in, &inLeft, out);
        pos += n - inLeft / 2;
        if (err == 0) {
            window = std::min(window * 2, kLargest);
            continue;
        }
        if (err != EILSEQ && err != EINVAL)
            throw Exception(u"Stream write error");
        // The character that stopped it (a pair counts as one) becomes the replacement.
        pos += (isHigh(units[pos]) && pos + 1 < count && isLow(units[pos + 1])) ? 2 : 1;
        char *r = reinterpret_cast<char *>(&replacement);
        std::size_t rLeft = 2;
        if (run(asIconv(handle), &r, &rLeft, out) != 0) {
            // A code page without the replacement character itself takes '?'.
            char16_t question = u'?';
            r = reinterpret_cast<char *>(&question);
            rLeft = 2;
            run(asIconv(handle), &r, &rLeft, out);
        }
        window = kSmallest;
    }
}

void Encoder::Impl::reset(std::string &out)
{
    run(asIconv(handle), nullptr, nullptr, out);
}

std::optional<std::u16string> decode(std::string_view bytes, const CodePage &codePage)
{
    iconv_t cd = iconv_open(utf16Name(), codePage.name().c_str());
    if (cd == iconv_t(-1))
        return std::nullopt;
    std::string out;
    char *in = const_cast<char *>(bytes.data());
    std::size_t inLeft = bytes.size();
    const int err = bytes.empty() ? 0 : run(cd, &in, &inLeft, out);
    iconv_close(cd);
    if (err != 0 || inLeft != 0)
        return std::nullopt;
    std::u16string text(out.size() / 2, u'\0');
    std::memcpy(text.data(), out.data(), text.size() * 2);
    return text;
}

} // namespace core
