#pragma once
// The test hook that makes the export writer's Nth system call fail, shared
// by each system's fault table.
#include "filecalls.h"

#include <csignal>
#if defined(_WIN32)
#include <windows.h>
#endif

namespace filefaults {

struct Injection {
    int failAt = 0; // the call to fail, counting from 1; 0 fails none
    int error = 0;  // errno, or a Windows error code
    int calls = 0;
    bool opened = false; // the writer's constructor has returned
    bool fired = false;
    bool whileOpening = false;
    core::FileCall failed = core::FileCall::Open;
    int secondAt = 0; // a later call to fail too (in the undoing of the first), 0 for none
    int killAt = 0;   // the call at which the process is killed (SIGKILL, TerminateProcess), 0 for none
};

inline Injection injection;

// The exit code of a process killed at its killAt-th call on Windows.
constexpr unsigned kKilledExitCode = 137;

inline int failNth(core::FileCall call)
{
    ++injection.calls;
    if (injection.calls == injection.killAt) {
#if !defined(_WIN32)
        std::raise(SIGKILL);
#else
        ::TerminateProcess(::GetCurrentProcess(), kKilledExitCode);
#endif
    }
    if (injection.calls == injection.secondAt)
        return injection.error;
    if (injection.calls != injection.failAt)
        return 0;
    injection.fired = true;
    injection.failed = call;
    injection.whileOpening = !injection.opened;
    return injection.error;
}

// Whether the failure must be reported as "Cannot create file" (while the
// file is opened, or put in place under its name) rather than "Stream write error".
inline bool cannotCreateExpected()
{
    return injection.whileOpening || injection.failed == core::FileCall::Rename;
}

} // namespace filefaults
