// SPDX-License-Identifier: MIT
// Bounded waits for a child process: none of the tests waits for ever.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace brandinfo_test {

struct wait_outcome {
    int status = -1;     // as from waitpid; -1 when it could not be reaped
    bool killed = false; // the time ran out and it was killed
};
// Waits up to the time-out for pid to end, then kills it (its process group when it leads one)
// with SIGKILL and reaps it.
wait_outcome wait_bounded(pid_t pid, std::chrono::milliseconds timeout);
// SIGTERM, then wait_bounded.
wait_outcome terminate(pid_t pid, std::chrono::milliseconds timeout);
// Whether pid has ended; reaps it when it has.
bool has_exited(pid_t pid);

} // namespace brandinfo_test
