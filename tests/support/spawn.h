// SPDX-License-Identifier: MIT
// The one way the tests start a program: exactly its arguments and environment, only the
// descriptors asked for, optionally as another user, and a report of the step that failed.
#pragma once

#include "descriptors.h"

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brandinfo_test {

struct user_ids {
    uid_t uid;
    gid_t gid;
};
std::optional<user_ids> look_up_user(const std::string& name);

// How a program is started. Descriptors left at -1: standard input is /dev/null, standard output
// and error are the test's own.
struct spawn_options {
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    // Passed on as descriptor 3.
    int fd3 = -1;
    // Leads a process group of its own, so that a kill after a time-out reaches all it started.
    bool own_group = false;
    // Runs as this user, with no supplementary groups, after in_child.
    std::optional<user_ids> user;
    // Runs in the child just before the exec: system calls only (the child of a fork). Returns 0,
    // or a number that names the step that failed, with errno set.
    std::function<int()> in_child;
};

// A program in the background: both outputs to log_fd, a process group of its own.
spawn_options in_background(const owned_fd& log_fd, std::optional<user_ids> user = std::nullopt);

struct spawned {
    pid_t pid = -1;
    // Why the program did not start: the step of in_child that failed (0: the exec itself, -1:
    // the change of user)...
    int failed_step = 0;
    // ...with its errno; 0 when it did start.
    int error = 0;
    bool started() const { return pid > 0 && error == 0; }
};

// Starts argv with exactly env, and returns once the exec has happened or failed. Only the
// descriptors of the options reach the program. A program that could not start has been reaped.
spawned spawn(std::vector<std::string> argv, std::vector<std::string> env,
              const spawn_options& options = {});

} // namespace brandinfo_test
