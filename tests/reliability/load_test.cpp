// SPDX-License-Identifier: MIT
// The program under load behind lighttpd: many requests at once, each a process of its own with a
// bus connection of its own, must all get the same answer and leave nothing behind.
#include "request_run.h"
#include "web_fixture.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <map>

namespace brandinfo_test::reliability {
namespace {

constexpr int requests = 10000;
constexpr int clients = 32;
// Where the run stops by itself: the bound load-run of tests/expected/bounds, far above what it
// takes.
const auto run_deadline = program_bound("load-run");

// The answers of a run: how many were the document, and each kind of wrong answer once, with
// how often it came.
struct tally {
    int answered = 0;
    std::map<std::string, int> wrong;
};

tally count_answers(const std::vector<timed_response>& responses)
{
    tally counted;
    for (const timed_response& done : responses) {
        if (classify(done.response) == outcome::success)
            ++counted.answered;
        else
            ++counted.wrong[describe(done.response)];
    }
    return counted;
}

// The figures of the run, in the output and the test's properties; never asserted.
void report(size_t requests_made, int answered, std::chrono::duration<double> elapsed)
{
    std::printf("load: %zu requests, %d clients at once, %d answered with the document, %zu "
                "other, %.1f s, %.0f requests/s\n",
                requests_made, clients, answered, requests_made - answered, elapsed.count(),
                requests_made / elapsed.count());
    testing::Test::RecordProperty("requests", static_cast<int>(requests_made));
    testing::Test::RecordProperty("errors", static_cast<int>(requests_made) - answered);
    testing::Test::RecordProperty("seconds", std::to_string(elapsed.count()));
}

class lighttpd_load : public web_fixture<> {
  protected:
    void SetUp() override { set_up(web_server_named("lighttpd")); }

    // The bus, the service and the server still answer.
    void expect_still_serving() const
    {
        EXPECT_EQ(kill(bus_->pid(), 0), 0);
        EXPECT_EQ(kill(service_->pid(), 0), 0);
        EXPECT_TRUE(server_->running());
        cgi_result direct = run_cgi(bus_->address());
        EXPECT_EQ(direct.output, success_header + example_document);
        EXPECT_EQ(classify(server_->get(cgi_url, program_bound("patience"))), outcome::success);
    }
};

TEST_F(lighttpd_load, every_one_of_ten_thousand_requests_from_32_clients_gets_the_document)
{
    ASSERT_NO_FATAL_FAILURE(serve());

    const auto begin = test_clock::now();
    request_run run(*server_, cgi_url, clients, requests, run_deadline);
    run.join();
    const std::chrono::duration<double> elapsed = test_clock::now() - begin;

    std::vector<timed_response> responses = run.responses();
    const tally counted = count_answers(responses);
    report(responses.size(), counted.answered, elapsed);
    EXPECT_EQ(responses.size(), static_cast<size_t>(requests)) << "the run hit its deadline";
    EXPECT_EQ(counted.answered, requests);
    for (const auto& [answer, count] : counted.wrong)
        ADD_FAILURE() << count << " times:\n" << answer;

    expect_nothing_left();
    // One "Get" per request, no more and no fewer: none was retried, lost or answered elsewhere.
    EXPECT_EQ(service_->calls().size(), static_cast<size_t>(requests));
    expect_still_serving();
}

} // namespace
} // namespace brandinfo_test::reliability
