// SPDX-License-Identifier: MIT
// Faults of the device's bus and service while requests come in through lighttpd: every request
// still gets an answer, the status 500 with the cause logged while the fault lasts, the document
// again once it is over, and no request holds a CGI process for ever.
#include "request_run.h"
#include "web_fixture.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

namespace brandinfo_test::reliability {
namespace {

using namespace std::chrono_literals;

// How many clients request at once, and how many answers each phase waits for, in how long:
// enough requests in each phase to show its answer is not a chance.
struct fault_pace {
    int clients = 4;
    size_t per_phase = 40;
    std::chrono::seconds phase_timeout = program_bound("patience");
    // The fault begins when no request is under way: with a fault that holds every request for
    // the time-out, those under way would hold the clients for a round of their own.
    bool between_requests = false;
};

// The moments a fault began and ended, as the test saw them.
struct fault_window {
    test_clock::time_point begins;
    test_clock::time_point began; // the fault is complete: the process is dead and reaped
    test_clock::time_point ends;
    test_clock::time_point ended; // the repair is complete: the service owns its name again
};

// Requests wholly before the fault get the document, requests wholly inside it the status 500, and
// requests after the repair the document again; one that straddles a boundary may get either,
// but nothing else.
void expect_answers_follow_the_fault(const std::vector<timed_response>& responses,
                                     const fault_window& fault, const fault_pace& pace)
{
    size_t before = 0, during = 0, after = 0;
    for (const timed_response& done : responses) {
        outcome answer = classify(done.response);
        if (done.finished < fault.begins) {
            ++before;
            EXPECT_EQ(answer, outcome::success) << "before the fault:\n" << describe(done.response);
        } else if (done.started >= fault.began && done.finished < fault.ends) {
            ++during;
            EXPECT_EQ(answer, outcome::failure) << "during the fault:\n" << describe(done.response);
        } else if (done.started >= fault.ended) {
            ++after;
            EXPECT_EQ(answer, outcome::success) << "after the repair:\n" << describe(done.response);
        } else {
            EXPECT_NE(answer, outcome::other) << "at a boundary:\n" << describe(done.response);
        }
    }
    EXPECT_GE(before, pace.per_phase);
    EXPECT_GE(during, pace.per_phase);
    EXPECT_GE(after, pace.per_phase);
}

// Kills a process as a crash would, then reaps it through its owner.
template <typename Owner> void kill_hard(Owner& owner)
{
    ASSERT_GT(owner.pid(), 0);
    ASSERT_EQ(kill(owner.pid(), SIGKILL), 0);
    owner.stop();
}

bool wait_for_calls(const test_service& service, size_t count, std::chrono::milliseconds timeout)
{
    auto end = test_clock::now() + timeout;
    while (service.calls().size() < count) {
        if (test_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The bare 500 with exactly this message as the one record in the log.
void expect_failure_logged(const cgi_result& result, const std::string& message)
{
    expect_bare_500(result);
    EXPECT_EQ(single_error_record(result), message);
}

class lighttpd_fault : public web_fixture<> {
  protected:
    void SetUp() override
    {
        BRANDINFO_REQUIRE_LOG_CAPTURE();
        set_up(web_server_named("lighttpd"));
    }

    // Requests from the pace's clients through the server while `fault` makes a fault and
    // returns once it is complete, `during` looks at the program directly, and `repair` ends the
    // fault: each phase gets its answers (expect_answers_follow_the_fault), and nothing is left
    // afterwards.
    void through_a_fault(const std::function<void()>& fault, const std::function<void()>& during,
                         const std::function<void()>& repair, const fault_pace& pace = {})
    {
        // Long enough for the three phases and the hold, each within its time-out.
        request_run run(*server_, cgi_url, pace.clients, 20000, 4 * pace.phase_timeout);
        fault_window window;
        ASSERT_TRUE(run.wait_for_finished(test_clock::now(), pace.per_phase, pace.phase_timeout));

        if (pace.between_requests) {
            ASSERT_TRUE(run.hold(pace.phase_timeout));
        }
        window.begins = test_clock::now();
        ASSERT_NO_FATAL_FAILURE(fault());
        window.began = test_clock::now();
        run.release();
        ASSERT_TRUE(run.wait_for_finished(window.began, pace.per_phase, pace.phase_timeout));
        during();

        window.ends = test_clock::now();
        ASSERT_NO_FATAL_FAILURE(repair());
        window.ended = test_clock::now();
        ASSERT_TRUE(run.wait_for_finished(window.ended, pace.per_phase, pace.phase_timeout));
        run.stop();

        expect_answers_follow_the_fault(run.responses(), window, pace);
        expect_nothing_left();
    }
};

// The bus has no .service file, so nothing brings the service back but the test.
TEST_F(lighttpd_fault, service_killed_during_a_run_gives_500_with_the_cause_then_the_document_again)
{
    ASSERT_NO_FATAL_FAILURE(serve());
    through_a_fault([&] { kill_hard(*service_); },
                    [&] { expect_failure_of(run_cgi(bus_->address()), "service absent"); },
                    [&] {
                        start_service();
                        ASSERT_FALSE(HasFatalFailure());
                    });
}

// The service goes down with the bus; both are started again on the same address.
TEST_F(lighttpd_fault, bus_killed_during_a_run_gives_500_with_the_cause_then_the_document_again)
{
    ASSERT_NO_FATAL_FAILURE(serve());
    through_a_fault([&] { kill_hard(*bus_); },
                    [&] {
                        // A killed daemon leaves its socket file behind, with no one listening.
                        expect_failure_logged(
                            run_cgi(bus_->address()),
                            "Failed to get connection: Could not connect: Connection refused");
                    },
                    [&] {
                        service_->stop();
                        bus_->start();
                        ASSERT_FALSE(HasFatalFailure());
                        start_service();
                        ASSERT_FALSE(HasFatalFailure());
                    });
}

// GDBus's default time-out for a method call, which also bounds the connection
// (tests/expected/bounds).
const auto call_timeout = program_bound("call");
// The program's deadline, which ends a program that hangs: one that ends by its own time-out
// ends before it.
const auto program_deadline = program_bound("deadline");
// The test's patience with a client or a program (tests/expected/bounds): a slow host never
// decides an outcome. The bounds are measured on the program's process.
const auto patience = program_bound("patience");

// A bus that takes connections and never completes one holds each request for the connection
// time-out: five clients at once, five answers each phase.
const fault_pace wedged_pace{5, 5, patience, true};

// The program run directly while the bus is wedged, beside the requests through the server: its
// record says which bound ended it (run_cgi fails the test if none does within its patience).
std::future<cgi_result> run_cgi_beside(const std::string& address)
{
    return std::async(std::launch::async, [address] {
        return run_cgi(address, {}, static_cast<int>(patience.count()));
    });
}

void expect_connection_timed_out(std::future<cgi_result>& direct)
{
    expect_failure_of(direct.get(), "bus wedged");
}

// The daemon stopped (SIGSTOP): the kernel takes the connections and nothing answers them. Each
// CGI answers 500 after the connection time-out and exits; once the daemon goes on, so do the
// requests.
TEST_F(lighttpd_fault, stopped_bus_gives_500_after_the_connection_time_out_then_the_document_again)
{
    ASSERT_NO_FATAL_FAILURE(serve());
    std::future<cgi_result> direct;
    through_a_fault(
        [&] {
            bus_->pause();
            direct = run_cgi_beside(bus_->address());
        },
        [&] { expect_connection_timed_out(direct); }, [&] { bus_->resume(); }, wedged_pace);
}

// In the bus's place, a socket that accepts and never speaks.
TEST_F(lighttpd_fault,
       silent_bus_socket_gives_500_after_the_connection_time_out_then_the_document_again)
{
    ASSERT_NO_FATAL_FAILURE(serve());
    std::optional<silent_listener> listener;
    std::future<cgi_result> direct;
    through_a_fault(
        [&] {
            kill_hard(*bus_);
            listener.emplace(bus_->socket_path());
            ASSERT_FALSE(HasFatalFailure());
            direct = run_cgi_beside(bus_->address());
        },
        [&] {
            expect_connection_timed_out(direct);
            EXPECT_GE(listener->accepted(), wedged_pace.per_phase + 1);
        },
        [&] {
            listener.reset();
            service_->stop();
            bus_->start();
            ASSERT_FALSE(HasFatalFailure());
            start_service();
            ASSERT_FALSE(HasFatalFailure());
        },
        wedged_pace);
}

// A service that takes the call and never answers: the program gives up after the bus library's
// time-out, answers 500 and exits; meanwhile the server goes on serving. CGIs whose clients hung
// up (the server does not end them) end the same way.
TEST_F(lighttpd_fault,
       service_that_never_answers_gives_500_after_the_call_time_out_and_the_cgi_exits)
{
    ASSERT_NO_FATAL_FAILURE(serve({"--no-reply"}));

    const auto begin = test_clock::now();
    auto through_server = std::async(std::launch::async, [&] {
        http_response response = server_->get(cgi_url, patience);
        return std::pair(response, test_clock::now() - begin);
    });
    auto direct = std::async(std::launch::async, [&] {
        cgi_result result = run_cgi(bus_->address(), {}, static_cast<int>(patience.count()));
        return std::pair(result, test_clock::now() - begin);
    });
    constexpr size_t hang_ups = 8;
    for (size_t i = 0; i < hang_ups; ++i)
        EXPECT_TRUE(
            http_hang_up(server_->port(), http_request_text("GET", cgi_url, server_->port())));

    // While those requests wait in their CGIs, the server answers others at once.
    ASSERT_TRUE(wait_for_calls(*service_, hang_ups + 2, program_bound("step")));
    const std::vector<pid_t> programs = server_->cgi_processes();
    EXPECT_EQ(programs.size(), hang_ups + 1);
    // At once: well within the call's time-out that the programs wait out.
    auto page = server_->get("/", call_timeout / 5);
    EXPECT_EQ(page.status, 200) << describe(page);

    // Each of the server's programs ended by itself at the call's time-out, before the deadline:
    // timed on its process, from its start.
    const auto lifetimes = process_lifetimes(programs, patience);
    for (size_t i = 0; i < programs.size(); ++i) {
        ASSERT_TRUE(lifetimes[i]) << "process " << programs[i] << " still runs";
        EXPECT_GE(*lifetimes[i], call_timeout) << "process " << programs[i];
        EXPECT_LT(*lifetimes[i], program_deadline) << "process " << programs[i];
    }
    auto [response, server_elapsed] = through_server.get();
    auto [result, direct_elapsed] = direct.get();
    EXPECT_EQ(classify(response), outcome::failure) << describe(response);
    EXPECT_GE(server_elapsed, call_timeout);
    expect_failure_logged(result, "Can not get the Brand Information: Timeout was reached");
    EXPECT_GE(direct_elapsed, call_timeout);
    EXPECT_FALSE(result.timed_out);

    // Every call reached the service, which answered none, and every CGI has ended.
    EXPECT_EQ(service_->calls().size(), hang_ups + 2);
    expect_nothing_left();
}

// The syslog daemon has stopped reading: the log's queue is full for lighttpd and its CGIs.
// Every failed request still ends, with the bare 500, within the log library's bound (1 s), and
// its record is on the server's error log (lighttpd's standard error, which its CGIs share).
TEST_F(lighttpd_fault, full_system_log_gives_500_and_the_records_on_the_server_log)
{
    log_capture log;
    server_->log_to_full(log);
    ASSERT_NO_FATAL_FAILURE(server_->start(bus_->address()));

    constexpr size_t requests = 10;
    std::vector<std::future<http_response>> answers;
    for (size_t i = 0; i < requests; ++i)
        answers.push_back(
            // Within the connection's time-out: well before the deadline that would end a
            // program held by the full log.
            std::async(std::launch::async,
                       [&] { return server_->get(cgi_url, program_bound("connection")); }));
    for (auto& answer : answers) {
        http_response response = answer.get();
        EXPECT_EQ(classify(response), outcome::failure) << describe(response);
    }
    EXPECT_EQ(server_->wait_for_no_cgi_processes(program_bound("left")), std::vector<pid_t>{});
    const std::string record = program_record_pattern + expected_record("service absent");
    EXPECT_EQ(server_->unexpected_log_lines(), std::vector<std::string>{});
    const std::vector<std::string> lines = server_->program_records();
    EXPECT_EQ(lines.size(), requests) << server_->output();
    for (const std::string& line : lines)
        EXPECT_TRUE(matches_whole(line, record)) << line;
    server_->stop();
}

} // namespace
} // namespace brandinfo_test::reliability
