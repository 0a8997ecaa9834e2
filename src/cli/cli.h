#pragma once

namespace cli {

// The whole program after setlocale(): parses the command line, writes the
// numbers and gives the exit status (0 done, 1 bad input or a write error,
// 2 usage error).
int run(int argc, const char *const *argv);

} // namespace cli
