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

constexpr std::uint64_t kGeneralBatch = 1024;

// The lines that the byte-level path leaves to the general one, gathered and
// turned into bytes together.
class EncodingSink final : public core::LineSink {
public:
    EncodingSink(const LineFormat &format, BlockBuffer &out, const Encode &encode)
        : format_(format), out_(out), encode_(encode)
    {
    }

    void line(std::u16string_view text) override
    {
        if (text.empty() && !format_.blankLines)
            return; // the only empty lines are the SF rule's
        text_ += text;
        text_.append(format_.lineEnd.begin(), format_.lineEnd.end());
    }

    void flush()
    {
        if (text_.empty())
            return;
        bytes_.clear();
        if (std::all_of(text_.begin(), text_.end(), [](char16_t c) { return c < 0x80; }))
            bytes_.assign(text_.begin(), text_.end());
        else
            encode_(text_, bytes_); // line ends included, so a shift state ends with each line
        text_.clear();
        out_.append(bytes_);
    }

private:
    const LineFormat &format_;
    BlockBuffer &out_;
    const Encode &encode_;
    std::u16string text_;
    std::string bytes_;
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
        else if (block.bytes == 0) {
            // Steps the byte-level path does not take come in runs (a head
            // with other characters, a long body): take a batch of them.
            run.produce(general, kGeneralBatch);
            general.flush();
        }
    }
}

} // namespace cli
