// Prints a test program's closing lines, then never ends: the Wine runner
// must end such a program after its grace time and keep the results it
// printed, rather than leave ctest waiting until its timeout.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

int main(int argc, char **argv)
{
    const bool failed = argc > 1 && std::strcmp(argv[1], "failed") == 0;
    std::printf("Totals: 1 passed, %d failed, 0 skipped, 0 blacklisted, 1ms\n", failed ? 1 : 0);
    std::printf("********* Finished testing of WindowsStuck *********\n");
    std::fflush(stdout);
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}
