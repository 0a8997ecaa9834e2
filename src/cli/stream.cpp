#include "stream.h"

#include "sink.h"

#include <algorithm>
#include <cstring>

namespace cli {

BlockBuffer::BlockBuffer(std::size_t capacity, Drain drain)
    : data_(new char[capacity]), capacity_(capacity), drain_(std::move(drain))
{
}

void BlockBuffer::append(std::string_view bytes)
{
    while (!bytes.empty()) {
        if (room() == 0)
            flush();
        const std::size_t n = std::min(room(), bytes.size());
        std::memcpy(tail(), bytes.data(), n);
        used_ += n;
        bytes.remove_prefix(n);
    }
}

void BlockBuffer::flush()
{
    if (used_ == 0)
        return;
    const std::size_t n = used_;
    used_ = 0; // a drain that throws leaves an empty block behind, not a repeat
    drain_(std::string_view(data_.get(), n));
}

namespace {

// The lines that the byte-level path leaves to the general one.
class EncodingSink final : public core::LineSink {
public:
    EncodingSink(const LineFormat &format, BlockBuffer &out, const Encode &encode)
        : format_(format), out_(out), encode_(encode)
    {
    }

    void line(std::u16string_view text) override
    {
        if (text.empty()) { // the only empty lines are the SF rule's
            if (format_.blankLines)
                out_.append(format_.lineEnd);
            return;
        }
        bytes_.clear();
        if (std::all_of(text.begin(), text.end(), [](char16_t c) { return c < 0x80; })) {
            bytes_.assign(text.begin(), text.end());
            bytes_ += format_.lineEnd;
        } else {
            // The line end goes through the encoder too, so a character set
            // with shift states is back in its initial state after each line.
            text_.assign(text);
            text_.append(format_.lineEnd.begin(), format_.lineEnd.end());
            encode_(text_, bytes_);
        }
        out_.append(bytes_);
    }

private:
    const LineFormat &format_;
    BlockBuffer &out_;
    const Encode &encode_;
    std::string bytes_;
    std::u16string text_;
};

} // namespace

void streamRun(core::NumberRun &run, const LineFormat &format, BlockBuffer &out, const Encode &encode)
{
    EncodingSink general(format, out, encode);
    while (!run.finished()) {
        const auto block = run.produceAscii(out.tail(), out.room(), format.lineEnd, format.blankLines);
        out.advance(block.bytes);
        if (block.full && out.used() != 0)
            out.flush();
        else if (block.bytes == 0)
            run.produce(general, 1); // one step the byte-level path does not take
    }
}

} // namespace cli
