// SPDX-License-Identifier: MIT
#include "waits.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace brandinfo_test {

// Polls with WNOHANG, since waitpid has no time-out of its own; looking before checking the
// deadline means even a zero time-out reaps a child that has already ended.
wait_outcome wait_bounded(pid_t pid, std::chrono::milliseconds timeout)
{
    wait_outcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            outcome.status = status;
            return outcome;
        }
        // No such child, for example one that has_exited already reaped: status stays -1 and
        // killed false.
        if (done < 0 && errno != EINTR)
            return outcome;
        if (std::chrono::steady_clock::now() >= deadline) {
            (void)kill(getpgid(pid) == pid ? -pid : pid, SIGKILL);
            outcome.killed = true;
            // Blocks without a deadline, relying on SIGKILL, which cannot be caught or ignored.
            if (waitpid(pid, &status, 0) == pid)
                outcome.status = status;
            return outcome;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

wait_outcome terminate(pid_t pid, std::chrono::milliseconds timeout)
{
    (void)kill(pid, SIGTERM);
    return wait_bounded(pid, timeout);
}

bool has_exited(pid_t pid)
{
    int status = 0;
    // An error also gives false, so a second call after true returns false.
    return waitpid(pid, &status, WNOHANG) == pid;
}

} // namespace brandinfo_test
