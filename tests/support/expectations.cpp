// SPDX-License-Identifier: MIT
#include "expectations.h"

#include "files.h"
#include "system_log.h"

#include <fnmatch.h>
#include <regex.h>
#include <syslog.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <utility>
#include <vector>

namespace brandinfo_test {

namespace {

// Checks a finished run of the program against expectations kept as text files, in a folder fixed
// when the tests are built. Lookups go through expected_lines and then split a row at its bars
// into a failure case, a bound or a skip. The checks build on each other: expect_failure_of takes
// the response first, then the one log record, whose message must match the pattern of the named
// case. What does not hold is recorded as a non-fatal failure, and the helper goes on or returns a
// fallback value, so the calling test keeps running.
constexpr const char* expected_dir = BRANDINFO_EXPECTED_DIR;

// The lines of a file of tests/expected/ that are not comments.
std::vector<std::string> expected_lines(const std::string& name)
{
    std::vector<std::string> lines;
    for (std::string& line : read_lines(std::string(expected_dir) + "/" + name)) {
        // The mark counts only in the first column: a line with a space before its '#' is kept as
        // data.
        if (!line.empty() && line[0] != '#')
            lines.push_back(std::move(line));
    }
    return lines;
}

std::string first_expected_line(const std::string& name)
{
    std::vector<std::string> lines = expected_lines(name);
    return lines.empty() ? std::string() : lines[0];
}

} // namespace

// Read before main: every test compares against them. Empty, and so failing every comparison,
// when a file cannot be read.
// An exception here (no memory) ends the test program before any test, as it should.
// NOLINTNEXTLINE(cert-err58-cpp)
const std::string example_document = read_file(std::string(expected_dir) + "/document.json");
// NOLINTNEXTLINE(cert-err58-cpp)
const std::string program_record_pattern = first_expected_line("program-record");

void expect_exit_zero(const cgi_result& result)
{
    // After a signal, exit_status holds the signal's number, so this goes first to say which of
    // the two it is.
    EXPECT_FALSE(result.signalled) << "killed by signal " << result.exit_status;
    EXPECT_EQ(result.exit_status, 0);
}

void expect_quiet_stderr(const cgi_result& result)
{
    if (cgi_wrapper_prefix().empty()) {
        EXPECT_EQ(result.error_output, "") << "the program wrote to standard error";
    }
}

void expect_bare_500(const cgi_result& result)
{
    EXPECT_EQ(result.output, failure_response);
    expect_exit_zero(result);
    expect_quiet_stderr(result);
}

std::optional<std::string> single_error_record(const cgi_result& result)
{
    EXPECT_TRUE(result.log_captured);
    EXPECT_EQ(result.log.size(), 1u) << testing::PrintToString(result.log);
    // EXPECT_EQ does not return, so this guard keeps log[0] from being read in an empty log.
    if (result.log.size() != 1)
        return std::nullopt;
    auto record = parse_log_record(result.log[0]);
    EXPECT_TRUE(record.has_value()) << "not a syslog record: " << result.log[0];
    if (!record)
        return std::nullopt;
    // The two values share one number, facility and severity: LOG_USER is 8 and LOG_ERR is 3, so
    // 11 is expected. A mismatch here, or in the name or pid, still returns the message, so the
    // caller can compare that too.
    EXPECT_EQ(record->priority, LOG_USER | LOG_ERR) << result.log[0];
    EXPECT_EQ(record->ident, "brandinfo.cgi") << result.log[0];
    EXPECT_EQ(record->pid, result.pid) << result.log[0];
    return record->message;
}

void expect_no_log(const cgi_result& result)
{
    // Unlike single_error_record, which fails without a captured log, this passes over a run whose
    // log was not captured.
    if (result.log_captured) {
        EXPECT_EQ(result.log, std::vector<std::string>{});
    }
}

namespace {

std::optional<failure_case> failure_case_of(const std::string& name)
{
    // The rows are a temporary that lives as long as the loop, so the match can be moved out. The
    // file is read again on each lookup, and the first row of a name wins.
    for (failure_case& row : failure_cases()) {
        if (row.name == name)
            return std::move(row);
    }
    ADD_FAILURE() << "no failure case '" << name << "' with all its columns in " << expected_dir
                  << "/failure-cases";
    return std::nullopt;
}

} // namespace

std::vector<failure_case> failure_cases()
{
    std::vector<failure_case> rows;
    for (const std::string& row : expected_lines("failure-cases")) {
        // CASE|MAKE|MEND|SERVICE|RECORD: the record is all after the fourth bar (it may hold
        // bars of its own).
        std::array<size_t, 4> bars{};
        size_t at = 0;
        bool whole = true;
        // Each search starts after the bar before it. In "a|b|c|none|x|y" the bars are at 1, 3, 5
        // and 10, so the service is the 4 characters from 6, "none", and the record is "x|y".
        // Empty columns are accepted.
        for (size_t& bar : bars) {
            bar = row.find('|', at);
            if (bar == std::string::npos) {
                whole = false;
                break;
            }
            at = bar + 1;
        }
        if (!whole) {
            ADD_FAILURE() << "a row without all its columns in " << expected_dir
                          << "/failure-cases: " << row;
            continue;
        }
        // The values are given by position, so their order must stay that of the members of
        // failure_case.
        rows.push_back({row.substr(0, bars[0]), row.substr(bars[0] + 1, bars[1] - bars[0] - 1),
                        row.substr(bars[1] + 1, bars[2] - bars[1] - 1),
                        row.substr(bars[2] + 1, bars[3] - bars[2] - 1), row.substr(bars[3] + 1)});
    }
    return rows;
}

std::string expected_record(const std::string& failure_case)
{
    auto row = failure_case_of(failure_case);
    return row ? row->record : std::string();
}

bool expected_service_call(const std::string& failure_case)
{
    auto row = failure_case_of(failure_case);
    if (!row)
        return false;
    // Any other word is a test failure but does not return here; the comparison below then gives
    // false.
    EXPECT_TRUE(row->service == "none" || row->service == "call")
        << "'" << failure_case << "': what reaches the service is '" << row->service
        << "', not none or call";
    return row->service == "call";
}

bool matches_whole(const std::string& text, const std::string& regex)
{
    regex_t compiled;
    // The group makes the anchors hold for every alternative: "a|b" becomes "^(a|b)$", while
    // "^a|b$" would also match "axe". REG_NOSUB asks for no submatches, so regexec gets no array
    // for them.
    if (regcomp(&compiled, ("^(" + regex + ")$").c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
        ADD_FAILURE() << "not an extended regular expression: " << regex;
        return false;
    }
    const bool matches = regexec(&compiled, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&compiled);
    return matches;
}

std::optional<std::string> expect_record_of(const cgi_result& result,
                                            const std::string& failure_case)
{
    auto message = single_error_record(result);
    if (!message)
        return message;
    const std::string record = expected_record(failure_case);
    // An empty record means the case was not found. It is refused before matching, since "^()$"
    // would match an empty message.
    EXPECT_TRUE(!record.empty() && matches_whole(*message, record))
        << "the record of '" << failure_case << "' is\n  " << record << "\nnot\n  " << *message;
    return message;
}

void expect_failure_of(const cgi_result& result, const std::string& failure_case)
{
    expect_bare_500(result);
    (void)expect_record_of(result, failure_case);
}

namespace {

// The VALUE of the row NAME|VALUE of tests/expected/bounds; empty, with a test failure, for none.
std::string bound_row(const std::string& name)
{
    for (const std::string& row : expected_lines("bounds")) {
        // The bar is part of the prefix, so that "deadline" does not take the row of
        // "deadline-write". In a row "call|5" the value starts at 4 + 1, giving "5".
        if (row.starts_with(name + "|"))
            return row.substr(name.size() + 1);
    }
    ADD_FAILURE() << "no bound '" << name << "' in " << expected_dir << "/bounds";
    return "";
}

} // namespace

std::chrono::seconds program_bound(const std::string& name)
{
    const std::string value = bound_row(name);
    long seconds = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // The whole value must be digits, with an optional minus sign. "5s" stops at the "s" and fails
    // the test, though 5 is still returned; an empty or too large value leaves the zero set above.
    EXPECT_TRUE(error == std::errc() && end == value.data() + value.size())
        << "bound '" << name << "' is not a number of seconds: " << value;
    return std::chrono::seconds(seconds);
}

int patience_seconds()
{
    return static_cast<int>(program_bound("patience").count());
}

std::string deadline_message(const std::string& step)
{
    // For a step without a row the test fails in bound_row, and the result is a newline alone.
    return bound_row("deadline-message-" + step) + "\n";
}

bool in_ci()
{
    const char* ci = std::getenv("CI");
    return ci && *ci != '\0';
}

bool expected_skip(const std::string& why_not)
{
    const char* stage = std::getenv("BRANDINFO_STAGE");
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    // The stage comes from the environment and the name from the running test; without either, no
    // row can apply.
    if (stage == nullptr || test == nullptr)
        return false;
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    // STAGE|TEST|REASON, the test and the reason shell patterns (fnmatch).
    for (const std::string& row : expected_lines("skips")) {
        const size_t test_at = row.find('|');
        // A missing first bar is passed on as npos. Searching from npos + 1 would wrap to 0 and
        // start again at the beginning of the row.
        const size_t reason_at =
            test_at == std::string::npos ? test_at : row.find('|', test_at + 1);
        if (reason_at == std::string::npos || row.substr(0, test_at) != stage)
            continue;
        // In "unit|Log.*|no log*" the bars are at 4 and 10, so the test pattern is the 5
        // characters from 5, "Log.*", and the reason pattern is "no log*".
        const std::string test_pattern = row.substr(test_at + 1, reason_at - test_at - 1);
        const std::string reason_pattern = row.substr(reason_at + 1);
        // With no flags set, '*' also matches '/', so one pattern can cover the slashes in the
        // names of parameterized tests.
        if (fnmatch(test_pattern.c_str(), name.c_str(), 0) == 0 &&
            fnmatch(reason_pattern.c_str(), why_not.c_str(), 0) == 0)
            return true;
    }
    return false;
}

} // namespace brandinfo_test
