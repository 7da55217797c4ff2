// SPDX-License-Identifier: MIT
// The program under load behind lighttpd: many requests at once, each a process of its own with a
// bus connection of its own, must all get the same answer and leave nothing behind.
#include "lighttpd_fixture.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <map>

namespace brandinfo_test::reliability {
namespace {

constexpr int requests = 10000;
constexpr int clients = 32;
// Far above what the run takes even on two cores; the run stops by itself at this point.
constexpr std::chrono::seconds run_deadline(240);

class lighttpd_load : public behind_lighttpd {};

TEST_F(lighttpd_load, every_one_of_ten_thousand_requests_from_32_clients_gets_the_document)
{
    ASSERT_NO_FATAL_FAILURE(start());

    const auto begin = test_clock::now();
    request_run run(*server_, cgi_url, clients, requests, run_deadline);
    run.join();
    const std::chrono::duration<double> elapsed = test_clock::now() - begin;

    std::vector<timed_response> responses = run.responses();
    int answered = 0;
    // Each kind of wrong answer once, with how often it came.
    std::map<std::string, int> wrong;
    for (const timed_response& done : responses) {
        if (classify(done.response) == outcome::success)
            ++answered;
        else
            ++wrong[describe(done.response)];
    }
    std::printf("load: %zu requests, %d clients at once, %d answered with the document, %zu "
                "other, %.1f s, %.0f requests/s\n",
                responses.size(), clients, answered, responses.size() - answered, elapsed.count(),
                responses.size() / elapsed.count());
    RecordProperty("requests", static_cast<int>(responses.size()));
    RecordProperty("errors", static_cast<int>(responses.size()) - answered);
    RecordProperty("seconds", std::to_string(elapsed.count()));

    EXPECT_EQ(responses.size(), static_cast<size_t>(requests)) << "the run hit its deadline";
    EXPECT_EQ(answered, requests);
    for (const auto& [answer, count] : wrong)
        ADD_FAILURE() << count << " times:\n" << answer;

    expect_nothing_left();

    // One "Get" per request, no more and no fewer: none was retried, lost or answered elsewhere.
    EXPECT_EQ(service_->calls().size(), static_cast<size_t>(requests));

    // The bus, the service and the server still answer.
    EXPECT_EQ(kill(bus_->pid(), 0), 0);
    EXPECT_EQ(kill(service_->pid(), 0), 0);
    EXPECT_TRUE(server_->running());
    cgi_result direct = run_cgi(bus_->address());
    EXPECT_EQ(direct.output, success_header + example_document);
    EXPECT_EQ(classify(server_->get(cgi_url, std::chrono::seconds(30))), outcome::success);
}

} // namespace
} // namespace brandinfo_test::reliability
