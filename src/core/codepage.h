#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core {

// A character set the export writes in: the system's active ANSI code page.
// On Windows its name is the code page number ("936", "1252", "65001"); on
// other systems the character set of the user's locale ("UTF-8", "GBK").
class CodePage {
public:
    explicit CodePage(std::string name);

    // The active code page, read once on first use: the program sets its
    // locale (setlocale(LC_ALL, "")) before anything asks, and later changes
    // of the environment are not seen.
    static const CodePage &active();

    const std::string &name() const noexcept { return name_; }
    // An export file in a UTF-8 code page starts with EF BB BF.
    bool isUtf8() const noexcept { return utf8_; }

private:
    std::string name_;
    bool utf8_;
};

// Turns UTF-16 text, given in pieces of any size, into bytes of a code page.
// A character the code page cannot hold becomes its replacement character
// ('?'; U+FFFD for UTF-8); a surrogate pair split between two pieces is
// joined again. Plain ASCII, all a number list holds, takes a fast path.
class Encoder {
public:
    // Raises core::Exception when the system cannot convert to `codePage`.
    explicit Encoder(const CodePage &codePage);
    ~Encoder();
    Encoder(const Encoder &) = delete;
    Encoder &operator=(const Encoder &) = delete;

    // Appends the bytes of `text` to `out`.
    void encode(std::u16string_view text, std::string &out);
    // Appends what a last, unpaired high surrogate and a stateful encoding's
    // return to its initial state still owe.
    void finish(std::string &out);

private:
    struct Impl;
    Impl *impl_;
};

// Bytes of `codePage` back to UTF-16 (a program's arguments, the system's
// messages); nothing when they are not valid in it.
std::optional<std::u16string> decode(std::string_view bytes, const CodePage &codePage);

// The bytes of a whole export file: EF BB BF for a UTF-8 code page, then `text`.
std::string exportBytes(std::u16string_view text, const CodePage &codePage);

} // namespace core
