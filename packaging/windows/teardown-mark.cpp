// Linked into every Windows test program (WineTesting.cmake, with the linker's
// --wrap=main): once main has returned and all of the program's own teardown
// is done (the objects of main, then every static object, threads joined by
// their destructors), it prints
//   waybill-test: teardown done, exit status N
// The Wine runner forgives a program that stalls at exit only after this
// line, and takes the status from it. The handler is registered before any
// static object is made, so it runs after all of their destructors.
#include <cstdio>
#include <cstdlib>

extern "C" int __real_main(int argc, char **argv, char **envp);

namespace {
int exitStatus = 0;
bool mainReturned = false; // an exit() from elsewhere has no status to print

void sayTeardownDone()
{
    std::fflush(nullptr);
    if (mainReturned)
        std::printf("waybill-test: teardown done, exit status %d\n", exitStatus);
    std::fflush(stdout);
}

__attribute__((constructor(101))) void registerFirst()
{
    std::atexit(sayTeardownDone);
}
} // namespace

extern "C" int __wrap_main(int argc, char **argv, char **envp)
{
    exitStatus = __real_main(argc, argv, envp);
    mainReturned = true;
    return exitStatus;
}
