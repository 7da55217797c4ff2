// What the program answers through the web server, told apart byte for byte.
#pragma once

#include "lighttpd_server.h"
#include "test_bus.h"

#include <gtest/gtest.h>

#include <string>

namespace brandinfo_test::reliability {

inline const std::string cgi_url = "/cgi-bin/brandinfo.cgi";

enum class outcome { success, failure, other };

// success: 200, JSON, the example document; failure: 500 with no body; anything else is other.
inline outcome classify(const http_response& response)
{
    if (!response.received)
        return outcome::other;
    if (response.status == 200 &&
        (response.head + "\r\n").find("\r\nContent-Type: application/json\r\n") !=
            std::string::npos &&
        response.body == example_document)
        return outcome::success;
    if (response.status == 500 && response.body.empty())
        return outcome::failure;
    return outcome::other;
}

inline std::string describe(const http_response& response)
{
    if (!response.received)
        return "no response: " + response.failure;
    return response.head + "\r\n\r\n" + response.body;
}

// The program answered 500 and sent exactly this one message to the system log.
inline void expect_failure_logged(const cgi_result& result, const std::string& message)
{
    EXPECT_EQ(result.output, failure_response);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_FALSE(result.signalled);
    ASSERT_TRUE(result.log_captured);
    ASSERT_EQ(result.log.size(), 1u);
    auto record = parse_log_record(result.log[0]);
    ASSERT_TRUE(record.has_value()) << result.log[0];
    EXPECT_EQ(record->message, message);
    EXPECT_EQ(record->pid, result.pid);
}

} // namespace brandinfo_test::reliability
