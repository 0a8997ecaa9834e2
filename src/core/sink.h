#pragma once

#include <string>
#include <string_view>

namespace core {

// Receives the lines of a run, one call per line, the moment each is made.
// An empty view is an empty line.
class LineSink {
public:
    virtual ~LineSink() = default;
    virtual void line(std::u16string_view text) = 0;
};

// Collects lines into one text, each line followed by '\n'.
class TextSink final : public LineSink {
public:
    void line(std::u16string_view text) override
    {
        text_ += text;
        text_ += u'\n';
    }
    std::u16string &text() noexcept { return text_; }

private:
    std::u16string text_;
};

} // namespace core
