// SPDX-License-Identifier: MIT
// brandinfo.cgi run as a web server runs it: a CGI/1.1 environment of its own, standard input a
// pipe, both outputs read whole, a bounded wait, and the system log where it can be captured.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brandinfo_test {

// The program under test: $BRANDINFO_CGI, else the built one.
std::string cgi_path();
// The command prefix for the program only: $BRANDINFO_CGI_WRAPPER split on spaces.
std::vector<std::string> cgi_wrapper_prefix();
// Whether the program under test is built for another machine than the tests (an arm64 package's
// program here), so that it runs only through its wrapper, an emulator.
bool cgi_is_foreign();

// What a web server would set for the request; the program must ignore all of it.
struct cgi_request {
    std::string method = "GET";
    std::string query;
    std::string body;
    std::string path_info;
    // Default: standard input is a pipe that is never closed, so a read would hang.
    bool close_stdin = false;
    // Changes to the environment, after the rest: "NAME=value" sets NAME (HTTP_* headers and the
    // like, or another value of a web server's variable), a bare "NAME" drops it.
    std::vector<std::string> extra_env;
    // The user the program runs as, with no supplementary groups, as a web server runs it (the
    // test runs as root for this); empty: the test's own. Any $BRANDINFO_CGI_WRAPPER runs as it
    // too.
    std::string user;
    // Where set, the command prefix in place of $BRANDINFO_CGI_WRAPPER ("prlimit --nofile=5",
    // say, where a wrapper's own needs would use up the limit).
    std::optional<std::vector<std::string>> wrapper;
    // The system log's socket has a full queue and is not read while the program runs, as when
    // the syslog daemon has stopped (needs the log capture).
    bool log_full = false;
    // Standard error is a pipe filled to capacity that nobody reads, as a stuck web server's
    // error stream is (its output is not collected).
    bool stderr_full = false;
    // Standard error is the pipe of standard output, as mini_httpd, inetd-style servers and 2>&1
    // wrappers hand it: `output` holds both, in the order written.
    bool stderr_to_stdout = false;
    // The test's end of standard output is closed before the program writes, as a web server
    // that has gone away leaves it: a write there fails with EPIPE, or SIGPIPE ends the program.
    bool stdout_unread = false;
    // Standard output is read only once the program has ended, as a web server stuck on its
    // client leaves it: a write past what the pipe holds blocks; `output` is what it held.
    bool stdout_held = false;
    // Standard descriptors the program starts with closed, as a server or wrapper that closed
    // them leaves it (what it writes there is not collected).
    std::vector<int> closed_descriptors;
    // SIGALRM blocked and pending when the program starts, as a parent that blocked it, raised
    // it and then ran the program leaves it.
    bool alarm_pending = false;
    // Called with the program's process id once it is started (-1 where it could not be), from
    // the thread of run_cgi, for a test that acts on the process while it runs (its wrapper's,
    // which becomes it).
    std::function<void(pid_t)> started = {};
};

struct cgi_result {
    pid_t pid = -1;               // the process's id, as the log records name it
    std::string output;           // standard output, all of it
    std::string error_output;     // standard error, all of it
    int exit_status = -1;         // exit code, or the signal number when signalled
    bool signalled = false;       // killed by a signal (also after the time-out)
    bool timed_out = false;       // did not end within the time-out and was killed
    bool log_captured = false;    // /dev/log was the test's socket (private mount namespace)
    std::vector<std::string> log; // the records that reached /dev/log, in order
};

// Runs brandinfo.cgi with a web server's variables (tools/lib/cgi-environment) as the request
// changes them, PATH, DBUS_SYSTEM_BUS_ADDRESS=bus_address and QEMU_* passed on for an emulator;
// killed after timeout_seconds, the test's patience unless given (a test failure). Command: the
// request's wrapper or $BRANDINFO_CGI_WRAPPER, the emulator, the program. Where a private mount
// namespace is allowed, it runs in one whose /dev/log is the test's (see system_log.h), and the
// records are returned.
cgi_result run_cgi(const std::string& bus_address, const cgi_request& request = {},
                   int timeout_seconds = 0);

} // namespace brandinfo_test
