/*
 * Turns the command line into an Options value, or throws UsageError with the text to show.
 * parseArguments goes through the words once: options are recorded by apply() as they come, while
 * operands are collected and checked only after the last word. Options may therefore stand before,
 * between or after the operands.
 */
#include "options.h"

#include <array>
#include <string_view>
#include <vector>

namespace cli {

namespace {

enum class Flag { Output, Crlf, NoBlankLines, Help, Version };

struct LongOption {
    std::string_view name;
    Flag flag;
    bool takesValue;
};

constexpr std::array kLongOptions{
    LongOption{"output", Flag::Output, true},
    LongOption{"crlf", Flag::Crlf, false},
    LongOption{"no-blank-lines", Flag::NoBlankLines, false},
    LongOption{"help", Flag::Help, false},
    LongOption{"version", Flag::Version, false},
};

// Goes by the second character, so that a negative quantity needs no "--" before it: "-5" and
// "-$10" are operands, "-o5" is an option. "--" itself passes as an option and is picked out by
// the caller.
bool isOption(std::string_view arg)
{
    if (arg.size() < 2 || arg[0] != '-')
        return false; // "-" alone is an operand too
    const char second = arg[1];
    const bool numberLike = (second >= '0' && second <= '9') || second == '$' || second == 'x' || second == 'X';
    return !numberLike;
}

const LongOption &findLong(std::string_view name)
{
    const LongOption *found = nullptr;
    int matches = 0;
    for (const LongOption &option : kLongOptions) {
        if (option.name == name)
            return option;
        // The start of a name will do while only one entry fits: "--out" finds output. The empty
        // name in "--=x" fits all five entries and is ambiguous.
        if (option.name.starts_with(name)) {
            found = &option;
            ++matches;
        }
    }
    if (matches == 0)
        throw UsageError("unrecognized option '--" + std::string(name) + "'");
    if (matches > 1)
        throw UsageError("option '--" + std::string(name) + "' is ambiguous");
    return *found;
}

void apply(Options &options, Flag flag, std::string value)
{
    switch (flag) {
    case Flag::Output: options.output = std::move(value); break;
    case Flag::Crlf: options.crlf = true; break;
    case Flag::NoBlankLines: options.blankLines = false; break;
    case Flag::Help: options.action = Options::Action::Help; break;
    // Help wins in either order: -V after -h changes nothing, -h after -V replaces it.
    case Flag::Version:
        if (options.action != Options::Action::Help)
            options.action = Options::Action::Version;
        break;
    }
}

} // namespace

Options parseArguments(int argc, const char *const *argv)
{
    Options options;
    std::vector<std::string_view> operands;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (optionsEnded || !isOption(arg)) {
            operands.push_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg.starts_with("--")) {
            const std::size_t equals = arg.find('=');
            // "--output=a=b" has its first '=' at index 8, so the name is the 6 characters after
            // the dashes and the value is "a=b".
            const std::string_view name = arg.substr(2, equals == arg.npos ? arg.npos : equals - 2);
            const LongOption &option = findLong(name);
            std::string value;
            if (equals != arg.npos) {
                if (!option.takesValue)
                    throw UsageError("option '--" + std::string(option.name) + "' doesn't allow an argument");
                value = arg.substr(equals + 1);
            } else if (option.takesValue) {
                if (i + 1 == argc)
                    throw UsageError("option '--" + std::string(option.name) + "' requires an argument");
                // The next word is taken whatever it looks like, even "--" or "--crlf"; the
                // increment keeps the loop from reading it again.
                value = argv[++i];
            }
            apply(options, option.flag, std::move(value));
        } else {
            for (std::size_t j = 1; j < arg.size(); ++j) {
                const char c = arg[j];
                if (c == 'o') {
                    std::string value;
                    if (j + 1 < arg.size())
                        value = arg.substr(j + 1);
                    else if (i + 1 < argc)
                        value = argv[++i];
                    else
                        throw UsageError("option requires an argument -- 'o'");
                    apply(options, Flag::Output, std::move(value));
                    // The rest of the word was the file name: in "-hofile", h is applied and o
                    // takes "file"; going on would reject f as an option.
                    break;
                }
                if (c == 'h')
                    apply(options, Flag::Help, {});
                else if (c == 'V')
                    apply(options, Flag::Version, {});
                else
                    throw UsageError(std::string("invalid option -- '") + c + "'");
            }
        }
    }
    // Help and version need no operands, so these go unchecked; a bad option has already thrown,
    // even one after --help.
    if (options.action != Options::Action::Run)
        return options;

    static constexpr std::array<const char *, 3> kOperandNames{"RULE", "START", "QUANTITY"};
    // The number of operands present is the index of the first one absent: "sf" alone gives entry
    // 1, "missing START".
    if (operands.size() < kOperandNames.size())
        throw UsageError(std::string("missing ") + kOperandNames[operands.size()]);
    if (operands.size() > kOperandNames.size())
        throw UsageError("extra operand '" + std::string(operands[3]) + "'");
    if (operands[0] == "sf")
        options.rule = core::Rule::SfExpress;
    else if (operands[0] == "other")
        options.rule = core::Rule::OtherCouriers;
    else
        throw UsageError("unknown rule '" + std::string(operands[0]) + "' (sf or other)");
    options.start = operands[1];
    options.quantity = operands[2];
    return options;
}

} // namespace cli
