// A test program that does not end, for the Wine runner's tests
// (windows-stuck.sh):
//   windows_stuck after passed|failed  prints its results, returns 0 or 1,
//                                      then stalls after its teardown line
//   windows_stuck before               prints its results, then stalls in a
//                                      static object's destructor, before it
//   windows_stuck hang                 stalls before any result
// Further arguments are ignored (the tests name their run with one).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
bool stallInTeardown = false;
bool stallAfterTeardownLine = false;

void stall()
{
    for (;;)
        Sleep(INFINITE);
}

// Registered before the teardown line's own handler, so run after it: what
// Windows or Wine might do once the program is done.
#pragma GCC diagnostic ignored "-Wprio-ctor-dtor"
__attribute__((constructor(100))) void registerStallAfterTeardownLine()
{
    std::atexit([] {
        if (stallAfterTeardownLine)
            stall();
    });
}

struct Teardown {
    ~Teardown()
    {
        if (stallInTeardown)
            stall();
    }
} teardown;

void printResults(bool failed)
{
    std::printf("Totals: 1 passed, %d failed, 0 skipped, 0 blacklisted, 1ms\n", failed ? 1 : 0);
    std::printf("********* Finished testing of WindowsStuck *********\n");
    std::fflush(stdout);
}
} // namespace

int main(int argc, char **argv)
{
    const char *mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "after") == 0) {
        const bool failed = argc > 2 && std::strcmp(argv[2], "failed") == 0;
        stallAfterTeardownLine = true;
        printResults(failed);
        return failed ? 1 : 0;
    }
    if (std::strcmp(mode, "before") == 0) {
        stallInTeardown = true;
        printResults(false);
        return 0;
    }
    if (std::strcmp(mode, "hang") == 0) {
        std::printf("hanging before any result\n");
        std::fflush(stdout);
        stall();
    }
    std::fprintf(stderr, "usage: windows_stuck after passed|failed | before | hang\n");
    return 2;
}
