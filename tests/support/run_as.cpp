// SPDX-License-Identifier: MIT
#include "run_as.h"

#include "expectations.h"
#include "fatal_failure.h"
#include "files.h"
#include "spawn.h"
#include "temp_dir.h"
#include "waits.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstring>

namespace brandinfo_test {

// Runs a command to its end through spawn() and wait_bounded(), with both outputs going to a file
// in a temporary folder, so a long output cannot block the command as a full pipe would. Problems
// are recorded as non-fatal test failures, and the caller still gets a result.
command_result run_as(const std::string& user, std::vector<std::string> argv,
                      std::vector<std::string> env, std::chrono::seconds timeout)
{
    command_result result;
    if (timeout.count() == 0)
        timeout = program_bound("patience");
    const auto ids = look_up_user(user);
    if (!ids) {
        ADD_FAILURE() << "no user " << user;
        return result;
    }
    temp_dir dir("brandinfo-command-");
    owned_fd log = open_log(dir / "output");
    spawned child = spawn(std::move(argv), std::move(env), in_background(log, ids));
    if (!child.started()) {
        ADD_FAILURE() << "cannot run the command as " << user << ": " << error_text(child.error);
        return result;
    }
    wait_outcome outcome = wait_bounded(child.pid, timeout);
    // A command ended by a signal of its own keeps exit_status at -1 without a test failure here.
    if (outcome.killed)
        ADD_FAILURE() << "command did not end within " << timeout.count() << " s; killed";
    else if (outcome.status != -1 && WIFEXITED(outcome.status))
        result.exit_status = WEXITSTATUS(outcome.status);
    // Read before dir is destroyed on return; a killed command's partial output is returned too.
    result.output = read_file(dir / "output");
    return result;
}

} // namespace brandinfo_test
