// SPDX-License-Identifier: MIT
// What the tests expect of the program, said once: the exact bytes of its answers, the bare 500,
// the one log record of a failure (tests/expected/, which the shell tests read too), and how a
// test that cannot run here says so.
#pragma once

#include "cgi_run.h"
#include "system_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace brandinfo_test {

// The exact response of a failure.
inline constexpr const char* failure_response = "Status: 500 Internal Server Error\r\n\r\n";
// The header of a success; the document follows.
inline constexpr const char* success_header = "Content-Type: application/json\r\n\r\n";
// The program's one call as the test service's record prints it: Get with the five names.
inline constexpr const char* expected_call =
    "Get (as) (['Brand', 'ProdFullName', 'ProdShortName', 'ProdNbr', 'ProdType'],)";
// The document of the test service's example values, as the program must write it: the bytes
// of tests/expected/document.json, which the shell tests read too.
extern const std::string example_document;

// The program ended by itself with exit status 0.
void expect_exit_zero(const cgi_result& result);
// Nothing on standard error; not checked under a wrapper (valgrind), whose own report goes there.
void expect_quiet_stderr(const cgi_result& result);
// The bare 500: exactly the failure response, exit status 0, nothing on standard error.
void expect_bare_500(const cgi_result& result);

// The one record a failure leaves: user facility, error priority, the program's name and pid.
// Returns its message text, or nothing (with a test failure) when it is not exactly one record.
std::optional<std::string> single_error_record(const cgi_result& result);
// Success writes nothing to the log; checked where the log can be read.
void expect_no_log(const cgi_result& result);

// A row of tests/expected/failure-cases: its name, the actions of tests/support/fault-actions
// that make and mend it, what reaches the service ("none" or "call"), the one record (an
// extended regular expression of the whole message).
struct failure_case {
    std::string name;
    std::string make;
    std::string mend;
    std::string service;
    std::string record;
};
// Every row, in the file's order; a row without all its columns is a test failure.
std::vector<failure_case> failure_cases();

// The record of a failure case of tests/expected/failure-cases, named by its first column
// ("service absent"): an extended regular expression of the whole message. Empty, with a test
// failure, for a case that is not there.
std::string expected_record(const std::string& failure_case);
// Whether the program's call reaches the service in that case (its column "call", not "none").
// False, with a test failure, for a case that is not there or a column of another word.
bool expected_service_call(const std::string& failure_case);
// How a record of the program begins on a server's error log, "brandinfo.cgi[PID]: ": an
// extended regular expression (tests/expected/program-record).
extern const std::string program_record_pattern;
// Whether the whole of `text` matches the extended regular expression `regex` (POSIX, as
// grep -E reads the same files).
bool matches_whole(const std::string& text, const std::string& regex);
// The one error record of `result` (single_error_record) is that of `failure_case`: its message,
// or nothing (with a test failure).
std::optional<std::string> expect_record_of(const cgi_result& result,
                                            const std::string& failure_case);
// The bare 500 and the one record of `failure_case`.
void expect_failure_of(const cgi_result& result, const std::string& failure_case);

// A bound of the program's, in seconds, as tests/expected/bounds says it ("connection", "call",
// "deadline", "deadline-write", "log", "patience"), which a lint test keeps equal to the program's
// own constants. Zero, with a test failure, for one that is not there.
std::chrono::seconds program_bound(const std::string& name);
// A test's patience with a program or a client (program_bound("patience")), as run_cgi takes it.
int patience_seconds();
// The line the program's deadline writes to standard error in a step of its work ("log-setup",
// "query", "document", "response"), with its newline (tests/expected/bounds).
std::string deadline_message(const std::string& step);

// Whether the environment says this is CI, where nothing may be skipped: CI set to any non-empty
// value, as the shell scripts take it (tools/lib/ci.sh).
bool in_ci();
// Whether tests/expected/skips lists the running test as one that skips, with the reason
// `why_not`, in the stage of tools/test that BRANDINFO_STAGE names (none where it is unset).
bool expected_skip(const std::string& why_not);

} // namespace brandinfo_test

// In a test body, SetUp or a helper of the fixture: when `why_not` (text) is not empty the test
// cannot run here, and is skipped with that reason; in CI, where nothing may be skipped, it fails
// instead, unless tests/expected/skips expects that skip in this stage. The one way a test skips.
#define BRANDINFO_REQUIRE(why_not)                                                                 \
    do {                                                                                           \
        const std::string brandinfo_why_not = (why_not);                                           \
        if (!brandinfo_why_not.empty()) {                                                          \
            if (::brandinfo_test::in_ci() && !::brandinfo_test::expected_skip(brandinfo_why_not))  \
                GTEST_FAIL() << brandinfo_why_not                                                  \
                             << " (in CI a skip fails unless tests/expected/skips lists it)";      \
            GTEST_SKIP() << brandinfo_why_not;                                                     \
        }                                                                                          \
    } while (false)

// The system log must be readable here (see system_log.h).
#define BRANDINFO_REQUIRE_LOG_CAPTURE()                                                            \
    BRANDINFO_REQUIRE(::brandinfo_test::log_capture_unavailable())
