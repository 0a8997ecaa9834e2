/*
 * Writes bytes to standard output or error until none are left, and turns interrupt signals into a
 * flag the program can poll. catchInterrupts installs a handler that only stores the signal's
 * number; interrupted reads it, and endBy ends the process by that same signal. A closed pipe
 * takes the same ending, through SIGPIPE.
 */
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <poll.h>
#include <unistd.h>

namespace cli::platform {

namespace {

[[noreturn]] void endBySignal(int signal)
{
    // Both steps matter: while the signal is handled, ignored or blocked, raise would return and
    // the parent would see an exit code, not death by signal.
    std::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    std::raise(signal);
    _exit(128 + signal); // not reached unless the signal could not end us
}

volatile std::sig_atomic_t lastInterrupt = 0;

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void onInterrupt(int signal)
{
    lastInterrupt = signal;
}

} // namespace

void writeAll(Stream stream, std::string_view bytes)
{
    const int fd = stream == Stream::Output ? STDOUT_FILENO : STDERR_FILENO;
    while (!bytes.empty()) {
        const ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written >= 0) {
            // A short write goes round again: of 10 bytes with 4 taken, 6 remain.
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) { // a descriptor left non-blocking by someone else
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, -1);
            continue;
        }
        if (errno == EPIPE) // SIGPIPE was ignored: end as it would have ended us
            endBySignal(SIGPIPE);
        throw WriteError(std::strerror(errno));
    }
}

void catchInterrupts()
{
    for (const int signal : kInterrupts) {
        struct sigaction action = {};
        sigaction(signal, nullptr, &action);
        if (action.sa_handler == SIG_IGN)
            continue; // started with it ignored (nohup, background job): keep it so
        action = {};
        action.sa_handler = onInterrupt;
        // Restartable calls such as write resume by themselves, so callers learn of the signal
        // through interrupted().
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
    }
}

void releaseInterrupts()
{
    for (const int signal : kInterrupts) {
        struct sigaction action = {};
        sigaction(signal, nullptr, &action);
        if (action.sa_handler == onInterrupt)
            std::signal(signal, SIG_DFL);
    }
}

int interrupted() noexcept
{
    return lastInterrupt;
}

void endBy(int signal)
{
    endBySignal(signal);
}

} // namespace cli::platform
