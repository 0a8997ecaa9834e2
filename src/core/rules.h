#pragma once

#include "sink.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace core {

enum class Rule {
    SfExpress,     // "顺丰": 12 characters, check digit from the last five positions
    OtherCouriers, // "其他": body + check digit counting 0..6
};

// One run of a rule from a start number, made in as many slices as the
// caller likes, so a long run can be shown while it is being made.
class NumberRun {
public:
    NumberRun(Rule rule, std::u16string_view start, std::int32_t quantity);

    // Makes up to `maxNumbers` numbers, handing each line to `sink` as soon
    // as it is made. Only the first step can fail (core::Exception); nothing
    // has been handed on when it does. Returns how many numbers were made.
    std::uint64_t produce(LineSink &sink, std::uint64_t maxNumbers);

    bool finished() const noexcept { return started_ && remaining_ == 0; }
    // Numbers a complete run makes, and numbers made so far.
    std::uint64_t total() const noexcept { return total_; }
    std::uint64_t made() const noexcept { return total_ - remaining_; }
    Rule rule() const noexcept { return rule_; }
    // Length in code units of the number last made (the start number before any).
    std::size_t currentLength() const noexcept { return current_.size(); }

    struct AsciiBlock {
        std::size_t bytes = 0; // bytes written
        bool full = false;     // stopped because the next line might not fit
    };

    // The byte-level path for output that needs no conversion: writes the next
    // lines as ASCII bytes into [out, out + capacity), each number followed by
    // `lineEnd` (at most two bytes) and, with `blankLines`, the SF rule's empty
    // line as a bare `lineEnd`. It takes only steps whose number is plain ASCII
    // and needs no general arithmetic, and stops before any other step (the
    // first step of a run among them) so that produce() takes it; the run is
    // then exactly where produce() would have left it.
    AsciiBlock produceAscii(char *out, std::size_t capacity, std::string_view lineEnd, bool blankLines);

private:
    AsciiBlock produceAsciiSf(char *out, std::size_t capacity, std::string_view lineEnd, bool blankLines);
    AsciiBlock produceAsciiOther(char *out, std::size_t capacity, std::string_view lineEnd);
    void step();
    void stepSfExpress();
    void stepOtherCouriers();

    Rule rule_;
    bool started_ = false;
    std::uint64_t total_;
    std::uint64_t remaining_;
    std::u16string current_;
    std::u16string scratch_;
};

// Numbers a run makes for a quantity: the SF rule makes `quantity`, the
// other rule one more; a negative quantity makes none.
std::uint64_t numbersForQuantity(Rule rule, std::int32_t quantity) noexcept;

// A whole run at once.
void calcutedanhao(std::u16string_view str, std::int32_t num, LineSink &sink);
void zhaijisong(std::u16string_view str, std::int32_t num, LineSink &sink);
void runRule(Rule rule, std::u16string_view str, std::int32_t num, LineSink &sink);

} // namespace core
