#pragma once

// What the command-line tool needs from the operating system beyond the core:
// standard output and error, and signals.

#include <stdexcept>
#include <string_view>

namespace cli::platform {

// A failed write to standard output or error, with the system's reason.
class WriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class Stream { Output, Error };

// Writes all bytes. A reader that has gone away (closed pipe) ends the
// program at once and quietly, the way the default SIGPIPE does; any other
// failure raises WriteError.
void writeAll(Stream stream, std::string_view bytes);

// From here on an interrupt (Ctrl+C), a hang-up or a termination request only
// sets a flag, so that a file being written is abandoned cleanly; interrupted()
// gives that signal's number (0 before any), endBy() ends the program by it.
void catchInterrupts();
// Gives those signals their default action again (ending the program).
void releaseInterrupts();
int interrupted() noexcept;
[[noreturn]] void endBy(int signal);

} // namespace cli::platform
