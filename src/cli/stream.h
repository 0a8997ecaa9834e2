#pragma once

#include "rules.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace cli {

// A fixed block of bytes, handed to `drain` whenever it fills and by flush().
class BlockBuffer {
public:
    using Drain = std::function<void(std::string_view bytes)>;
    BlockBuffer(std::size_t capacity, Drain drain);

    char *tail() noexcept { return data_.get() + used_; }
    std::size_t room() const noexcept { return capacity_ - used_; }
    std::size_t used() const noexcept { return used_; }
    void advance(std::size_t bytes) noexcept { used_ += bytes; }
    // Bytes of any length; the full block goes out as often as needed.
    void append(std::string_view bytes);
    void flush();

private:
    std::unique_ptr<char[]> data_;
    std::size_t capacity_;
    std::size_t used_ = 0;
    Drain drain_;
};

struct LineFormat {
    std::string_view lineEnd = "\n";
    bool blankLines = true; // the SF rule's empty lines
};

// Turns a line of text, its line end included, into bytes of the output's
// character set, appending them to `out`.
using Encode = std::function<void(std::u16string_view line, std::string &out)>;

// Writes the lines of `run` into `out` until the run is finished. Plain-ASCII
// numbers take the core's byte-level path; the other lines go through
// `encode`. A failure of the first step (core::Exception) comes before any
// byte is written. Does not flush at the end.
void streamRun(core::NumberRun &run, const LineFormat &format, BlockBuffer &out, const Encode &encode);

} // namespace cli
