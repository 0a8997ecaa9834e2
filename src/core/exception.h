#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace core {

// The one failure type whose message is meant for the user: the generate
// command catches exactly this type and shows its message unchanged.
class Exception : public std::exception {
public:
    explicit Exception(std::u16string message);

    const std::u16string &message() const noexcept { return message_; }
    const char *what() const noexcept override { return utf8_.c_str(); }

private:
    std::u16string message_;
    std::string utf8_;
};

// The conversion failure: "''<text>'' is not a valid integer value".
[[noreturn]] void throwNotAnInteger(std::u16string_view text);

} // namespace core
