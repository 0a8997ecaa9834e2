#include "rules.h"

#include "integer.h"
#include "text.h"

namespace core {

std::uint64_t numbersForQuantity(Rule rule, std::int32_t quantity) noexcept
{
    if (quantity < 0)
        return 0; // a negative quantity makes nothing (and never runs forever)
    const auto n = static_cast<std::uint64_t>(quantity);
    return rule == Rule::OtherCouriers ? n + 1 : n;
}

NumberRun::NumberRun(Rule rule, std::u16string_view start, std::int32_t quantity)
    : rule_(rule),
      total_(numbersForQuantity(rule, quantity)),
      remaining_(total_),
      current_(start)
{
}

std::uint64_t NumberRun::produce(LineSink &sink, std::uint64_t maxNumbers)
{
    if (!started_) {
        // The other rule reads the start number even when it makes nothing,
        // so a bad last character still fails.
        if (remaining_ == 0 && rule_ == Rule::OtherCouriers)
            step();
        started_ = true;
    }
    std::uint64_t made = 0;
    while (remaining_ != 0 && made != maxNumbers) {
        step();
        --remaining_;
        ++made;
        sink.line(current_);
        if (rule_ == Rule::SfExpress && current_[10] == u'9')
            sink.line({}); // blank line closes each group that shares a head
    }
    return made;
}

void NumberRun::step()
{
    if (rule_ == Rule::SfExpress)
        stepSfExpress();
    else
        stepOtherCouriers();
}

void NumberRun::stepSfExpress()
{
    // Positions 12, 11, 10, 9, 8 (1-based) are read in that order, so the
    // failure names the rightmost bad one; a missing position reads as "".
    auto digitAt = [this](std::size_t position) {
        if (position > current_.size())
            throwNotAnInteger({});
        return digitValue(current_[position - 1]);
    };
    const int a = digitAt(12);
    const int b = digitAt(11);
    const int c = digitAt(10);
    const int d = digitAt(9);
    digitAt(8);

    current_.resize(12);
    int check;
    if (b != 9) {
        check = (a + 9) % 10;
        current_[10] = static_cast<char16_t>(u'0' + b + 1);
    } else {
        if (c == 9)
            check = (a + (d % 2 == 0 ? 3 : 2)) % 10;
        else if (c == 3 || c == 6)
            check = (a + 5) % 10;
        else
            check = (a + 6) % 10;
        current_[10] = u'0';
        incDigitsInPlace(current_.data(), current_.data() + 10);
    }
    current_[11] = static_cast<char16_t>(u'0' + check);
}

void NumberRun::stepOtherCouriers()
{
    const std::u16string_view number(current_);
    const std::u16string_view body = number.empty() ? number : number.substr(0, number.size() - 1);
    if (number.empty())
        throwNotAnInteger({});
    int check = digitValue(number.back()) + 1;
    if (check == 7)
        check = 0;

    scratch_.clear();
    appendIncPadded(body, scratch_);
    appendDecimal(static_cast<std::uint64_t>(check), 1, scratch_);
    current_.swap(scratch_);
}

void runRule(Rule rule, std::u16string_view str, std::int32_t num, LineSink &sink)
{
    NumberRun run(rule, str, num);
    run.produce(sink, UINT64_MAX);
}

void calcutedanhao(std::u16string_view str, std::int32_t num, LineSink &sink)
{
    runRule(Rule::SfExpress, str, num, sink);
}

void zhaijisong(std::u16string_view str, std::int32_t num, LineSink &sink)
{
    runRule(Rule::OtherCouriers, str, num, sink);
}

} // namespace core
