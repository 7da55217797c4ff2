// SPDX-License-Identifier: MIT
// The one scanner for CGI processes a test has left behind, with a filter for whose they are.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace brandinfo_test {

// Which processes count as left-over CGIs.
struct cgi_filter {
    // Processes named brandinfo.cgi below one of these (a server's processes, or the test),
    // zombies included.
    std::vector<pid_t> below;
    // Also, wherever they are, processes that run this program or are named in their environment
    // as it (SCRIPT_FILENAME, which whatever the CGI starts inherits); none when empty.
    std::string program;
    // Ended orphans of the test (their server stopped before it reaped them), which wait only for
    // their exit status, are reaped and not counted. Needs become_child_subreaper().
    bool reap_orphans = false;
};

// The processes the filter counts, now.
std::vector<pid_t> cgi_processes(const cgi_filter& filter);
// Waits, bounded, until the filter counts none; returns those still there.
std::vector<pid_t> wait_for_no_cgi_processes(const cgi_filter& filter,
                                             std::chrono::milliseconds timeout);

// The brandinfo.cgi processes among this process's descendants after waiting up to `wait` (0:
// the bound left of tests/expected/bounds) for them to end and be reaped, ended orphans reaped
// and not counted.
std::vector<pid_t>
cgi_processes_left(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

// How long each of `pids` (running when called) lived, from its start as the kernel recorded it
// to the first moment it was seen ended (gone, or a zombie), polled every 20 ms: a bound of the
// program's own measured on its process, not on a client that waited for it. Empty for one still
// running after `patience`.
std::vector<std::optional<std::chrono::milliseconds>>
process_lifetimes(const std::vector<pid_t>& pids, std::chrono::milliseconds patience);

} // namespace brandinfo_test
