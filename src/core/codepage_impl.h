#pragma once

#include "codepage.h"

#include <cstddef>
#include <string>

namespace core {

// What each system supplies for Encoder (codepage_posix.cpp, codepage_win.cpp).
struct Encoder::Impl {
    explicit Impl(const CodePage &codePage); // raises core::Exception when unsupported
    ~Impl();
    Impl(const Impl &) = delete;
    Impl &operator=(const Impl &) = delete;

    // Converts whole characters (no split surrogate pair at either end),
    // writing the replacement character for what the code page cannot hold.
    void convert(const char16_t *units, std::size_t count, std::string &out);
    // Returns a stateful encoding to its initial state.
    void reset(std::string &out);

    void *handle = nullptr;
    unsigned codePageNumber = 0;
    char16_t replacement = u'?';
    // Set by Encoder: every ASCII character is the same single byte.
    bool asciiSame = false;
    char16_t pendingHigh = 0;
};

} // namespace core
