// SPDX-License-Identifier: MIT
// A command run as another user, as a process of that user on a device would run it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace brandinfo_test {

struct command_result {
    int exit_status = -1; // exit code; -1 when it did not end by itself
    std::string output;   // standard output and error
};
// Runs argv with exactly env as that user (root for this), killed after the time-out (0: the
// test's patience). The change of user is spawn()'s, as for run_cgi.
command_result run_as(const std::string& user, std::vector<std::string> argv,
                      std::vector<std::string> env,
                      std::chrono::seconds timeout = std::chrono::seconds(0));

} // namespace brandinfo_test
