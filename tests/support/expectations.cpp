// SPDX-License-Identifier: MIT
#include "expectations.h"

#include "files.h"
#include "system_log.h"

#include <syslog.h>

#include <cstdlib>
#include <cstring>

namespace brandinfo_test {

// Read before main: every test compares against it. Empty, and so failing every comparison,
// when the file cannot be read.
// An exception here (no memory) ends the test program before any test, as it should.
// NOLINTNEXTLINE(cert-err58-cpp)
const std::string example_document = read_file(BRANDINFO_EXPECTED_DOCUMENT);

void expect_exit_zero(const cgi_result& result)
{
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
    if (result.log.size() != 1)
        return std::nullopt;
    auto record = parse_log_record(result.log[0]);
    EXPECT_TRUE(record.has_value()) << "not a syslog record: " << result.log[0];
    if (!record)
        return std::nullopt;
    EXPECT_EQ(record->priority, LOG_USER | LOG_ERR) << result.log[0];
    EXPECT_EQ(record->ident, "brandinfo.cgi") << result.log[0];
    EXPECT_EQ(record->pid, result.pid) << result.log[0];
    return record->message;
}

void expect_no_log(const cgi_result& result)
{
    if (result.log_captured) {
        EXPECT_EQ(result.log, std::vector<std::string>{});
    }
}

bool in_ci()
{
    const char* ci = std::getenv("CI");
    return ci && std::strcmp(ci, "true") == 0;
}

} // namespace brandinfo_test
