#pragma once

#include "rules.h"

#include <optional>
#include <stdexcept>
#include <string>

namespace cli {

struct Options {
    enum class Action { Run, Help, Version };
    Action action = Action::Run;
    core::Rule rule = core::Rule::SfExpress;
    // START and QUANTITY as given: bytes in the locale's character set.
    std::string start;
    std::string quantity;
    std::optional<std::string> output; // -o FILE
    bool crlf = false;
    bool blankLines = true;
};

// A command line that does not fit the usage; the message names the fault.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Options in the getopt style ("-oFILE", "-o FILE", "--output=FILE",
// "--output FILE", unambiguous prefixes of long names, options anywhere
// among the operands, "--" ends them), except that an argument starting with
// "-" and then a digit, "$", "x" or "X" is an operand: a negative quantity.
Options parseArguments(int argc, const char *const *argv);

} // namespace cli
