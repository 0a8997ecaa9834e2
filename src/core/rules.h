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

private:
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
