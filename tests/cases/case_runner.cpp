// SPDX-License-Identifier: MIT
// The one runner of the catalogue (catalogue.h): each case through each server of the place the
// environment names (place.h), every request and every check made here, the same for every
// place. A test is CASE × SERVER: on the host each in private namespaces of its own, on the
// installed system one after the other, a server's cases together; on a device CASE × every
// server at once. A case that cannot run in the place is listed as not applicable there, and is
// no test.
#include "bus.h"
#include "catalogue.h"
#include "expectations.h"
#include "http_client.h"
#include "place.h"
#include "web_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace brandinfo_test {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// A case through one server, or through every server of a place that runs its servers side by
// side (a device's): its requests then go out at once, each server's at the same moment, so that
// a case's wait (a time-out's 25 s) is had once, not once a server.
struct case_run {
    const catalogue_case* item;
    std::vector<std::string> servers;
};

std::string servers_said(const std::vector<std::string>& servers)
{
    std::string said;
    for (const std::string& server : servers)
        said += (said.empty() ? "" : ", ") + server;
    return said;
}

void PrintTo(const case_run& run, std::ostream* out)
{
    *out << servers_said(run.servers) << ": " << run.item->name;
}

// The place's kind as the environment names it; the place itself only once the tests run.
const std::string& kind_here()
{
    static const std::string kind = place_kind_of_environment();
    return kind;
}

// The place of a system or a device, made once for every test; none on the host (each test
// makes its own). Nothing with the cause when it cannot be had.
place* shared_place(std::string& why)
{
    static std::string cause;
    static std::unique_ptr<place> shared = [] {
        std::unique_ptr<place> made = place_of_environment(cause);
        return made;
    }();
    why = cause;
    return shared.get();
}

// The servers of the place, from the environment: the host's are every row of the table.
std::vector<std::string> servers_here()
{
    if (kind_here() == "host")
        return host_servers();
    std::string why;
    place* at = shared_place(why);
    return at ? at->servers() : std::vector<std::string>{};
}

// Whether the place runs its servers side by side, all started at once.
bool side_by_side_here()
{
    std::string why;
    place* at = kind_here() == "host" ? nullptr : shared_place(why);
    return at && at->servers_side_by_side();
}

// Server by server, each server's cases in the catalogue's order: a place that starts its
// servers one after the other starts each once. Where they run side by side, each case once
// through all of them.
std::vector<case_run> runs_here()
{
    std::vector<case_run> runs;
    const std::vector<std::string> servers = servers_here();
    if (side_by_side_here()) {
        for (const catalogue_case& item : catalogue()) {
            if (not_applicable(item, kind_here()).empty() && !servers.empty())
                runs.push_back({&item, servers});
        }
        return runs;
    }
    for (const std::string& server : servers) {
        for (const catalogue_case& item : catalogue()) {
            if (not_applicable(item, kind_here()).empty())
                runs.push_back({&item, {server}});
        }
    }
    return runs;
}

std::string run_name(const testing::TestParamInfo<case_run>& info)
{
    const std::vector<std::string>& servers = info.param.servers;
    std::string name =
        (servers.size() == 1 ? servers[0] : "every_server") + "_" + info.param.item->name;
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    }
    return name;
}

// ---- the checks, defined once -----------------------------------------------------------------

unsigned framing_of(const http_response& response)
{
    if (response.chunked)
        return chunked;
    return response.header("Content-Length") ? content_length : until_close;
}

void expect_document(const http_response& response, const server_behaviour& behaviour)
{
    ASSERT_TRUE(response.complete) << "no complete answer: " << response.error << "\n"
                                   << response.raw;
    EXPECT_EQ(response.status_line, behaviour.document_status_line) << response.raw;
    const unsigned framings = behaviour.success_framings;
    EXPECT_EQ(response.header_count("Content-Type"), 1) << response.raw;
    EXPECT_EQ(response.header("Content-Type"), "application/json");
    EXPECT_EQ(response.body, example_document) << response.raw;
    EXPECT_TRUE(framing_of(response) & framings) << "framed otherwise:\n" << response.raw;
    if (auto length = response.header("Content-Length")) {
        EXPECT_EQ(*length, std::to_string(response.body.size()));
    }
}

void expect_bare_500(const http_response& response, const server_behaviour& behaviour,
                     const std::string& error_output)
{
    ASSERT_TRUE(response.complete) << response.error << "\n" << response.raw;
    EXPECT_EQ(response.status_line, behaviour.failure_status_line) << response.raw;
    EXPECT_EQ(response.header_count("Content-Type"), 0) << response.raw;
    for (const auto& [name, value] : response.headers)
        EXPECT_FALSE(name.starts_with("brandinfo.cgi")) << "a record as a header:\n"
                                                        << response.raw;
    // Every place has a system log: a record goes there, not to standard error, so a server that
    // sends standard error on has nothing to send but what the program writes there itself.
    EXPECT_EQ(response.body, behaviour.error_output_in_body ? error_output : "") << response.raw;
}

// The program's document, or the server's own answer where its row names the request.
void expect_answer_to_request(const http_response& response, const catalogue_case& item,
                              const server_behaviour& behaviour, bool distribution_configuration)
{
    std::optional<int> own;
    for (const auto& [name, status] : behaviour.own_answers) {
        if (name == item.name)
            own = status;
    }
    for (const auto& [name, status] : behaviour.system_own_answers) {
        if (name == item.name && distribution_configuration)
            own = status;
    }
    if (!own) {
        expect_document(response, behaviour);
        return;
    }
    if (*own == 0) {
        // The server shuts the connection under the program: nothing reaches the client, but
        // for a program that has answered before (a race the server loses only on a busy host);
        // what does reach it is then the program's whole response, never a part of it.
        if (!response.raw.empty())
            expect_document(response, behaviour);
        return;
    }
    ASSERT_TRUE(response.complete) << response.error << "\n" << response.raw;
    EXPECT_EQ(response.status, *own) << response.raw;
    EXPECT_NE(response.body, example_document) << "the program's answer where the row says the "
                                                  "server's";
}

// The chunked transfer coding of body, in pieces of 16 KiB.
std::string chunked_coding(const std::string& body)
{
    std::string text;
    for (size_t at = 0; at < body.size(); at += 16384) {
        std::string piece = body.substr(at, 16384);
        std::ostringstream size;
        size << std::hex << piece.size();
        text += size.str() + "\r\n" + piece + "\r\n";
    }
    return text + "0\r\n\r\n";
}

std::string request_text(const catalogue_case& item, int port)
{
    if (item.chunked)
        return http_request_text(item.method, item.target, port, "", item.headers) +
               chunked_coding(item.body);
    return http_request_text(item.method, item.target, port, item.body, item.headers);
}

// A HEAD, then a GET on one connection: every byte the server sent.
std::string head_then_get(int port)
{
    const std::string head =
        "HEAD /cgi-bin/brandinfo.cgi HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nUser-Agent: brandinfo-test\r\n\r\n";
    return http_head_then_get(port, head, http_request_text("GET", "/cgi-bin/brandinfo.cgi", port),
                              program_bound("patience"));
}

void expect_head_then_get(const std::string& raw, int port, int network,
                          const server_behaviour& behaviour)
{
    // A client that keeps the connection alive reads the HEAD's answer up to its header; a body
    // after it would be read as the start of the GET's answer. A server that closes the
    // connection after the HEAD leaves the GET to a connection of its own.
    const size_t head_end = raw.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << "no answer to the HEAD:\n" << raw;
    EXPECT_EQ(parse_http_response(raw.substr(0, head_end + 4)).status, 200) << raw;
    const std::string rest = raw.substr(head_end + 4);
    if (rest.empty()) {
        expect_document(in_network(network,
                                   [port] {
                                       return http_exchange(
                                           port,
                                           http_request_text("GET", "/cgi-bin/brandinfo.cgi", port),
                                           program_bound("patience"));
                                   }),
                        behaviour);
        return;
    }
    http_response get = parse_http_response(rest);
    get.complete = true;
    EXPECT_TRUE(rest.starts_with("HTTP/1.")) << "bytes after the HEAD's header:\n" << raw;
    expect_document(get, behaviour);
}

// The program's records among the log's.
std::vector<log_record> program_records(const std::vector<log_record>& records)
{
    std::vector<log_record> found;
    std::copy_if(records.begin(), records.end(), std::back_inserter(found),
                 [](const log_record& r) { return r.ident == "brandinfo.cgi"; });
    return found;
}
uid_t web_user_uid()
{
    const passwd* entry = getpwnam(web_user);
    return entry ? entry->pw_uid : static_cast<uid_t>(-1);
}

// ---- the test -------------------------------------------------------------------------------

// The answer of one server to the case's request, checked as the case says.
void expect_answer(const catalogue_case& item, const http_response& response,
                   const std::string& raw, int port, int network, const server_behaviour& behaviour)
{
    switch (item.expected) {
    case answer::document:
        expect_answer_to_request(response, item, behaviour, kind_here() == "system");
        break;
    case answer::headers_alone:
        ASSERT_TRUE(response.complete) << response.error;
        EXPECT_EQ(response.status, 200) << response.raw;
        EXPECT_EQ(response.header("Content-Type"), "application/json") << response.raw;
        EXPECT_EQ(response.body, "") << response.raw;
        break;
    case answer::head_then_get:
        expect_head_then_get(raw, port, network, behaviour);
        break;
    case answer::method_status: {
        const int status =
            item.method == "TRACE" ? behaviour.trace_status : behaviour.unknown_method_status;
        ASSERT_TRUE(response.complete) << response.error;
        EXPECT_EQ(response.status, status) << response.raw;
        if (response.header("Content-Type") == "application/json") {
            EXPECT_EQ(response.body, example_document);
        }
        break;
    }
    case answer::bare_500:
        expect_bare_500(response, behaviour, item.error_output);
        break;
    }
}

// The failures of the running test so far.
int failures_so_far()
{
    const testing::TestResult* result =
        testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); ++i)
        failed += result->GetTestPartResult(i).failed() ? 1 : 0;
    return failed;
}

class cases : public testing::TestWithParam<case_run> {
  protected:
    void SetUp() override
    {
        if (kind_here() == "host") {
            const web_server_descriptor& server = web_server_named(GetParam().servers[0]);
            BRANDINFO_REQUIRE(web_server_unavailable(server));
            BRANDINFO_REQUIRE_LOG_CAPTURE();
            own_ = host_place();
            at_ = own_.get();
        } else {
            std::string why;
            at_ = shared_place(why);
            ASSERT_NE(at_, nullptr) << why;
        }
        for (const std::string& name : GetParam().servers) {
            ports_.push_back(at_->serve(web_server_named(name)));
            ASSERT_GT(ports_.back(), 0) << "no server " << name;
        }
    }
    void TearDown() override
    {
        if (own_)
            own_->stop_serving();
        own_.reset();
    }

    std::unique_ptr<place> own_;
    place* at_ = nullptr;
    std::vector<int> ports_;
};

TEST_P(cases, through_the_server)
{
    const catalogue_case& item = *GetParam().item;
    const std::vector<std::string>& servers = GetParam().servers;
    std::string why;
    if (!item.make.empty()) {
        ASSERT_TRUE(at_->act(item.make, why)) << "the fault was not made: " << why;
    }
    const size_t log_mark = at_->log_mark();
    const size_t calls_mark = at_->calls_mark();

    // The requests, as many a server as the case says, all at once; meanwhile the users of the
    // program's processes, looked at until every one is answered. A case that signals the
    // program sends them one after the other instead, each once the call of its own program has
    // reached the service (the service stopped before each but the first, so that each call
    // starts it and is seen): a program signalled before it is in its call may not even have set
    // up its handlers yet.
    const size_t requests = servers.size() * item.at_once;
    const auto sent = clock::now();
    std::vector<std::future<std::pair<http_response, std::string>>> pending;
    std::set<uid_t> users;
    // The users are looked at from a second on, twice a second: only a request that waits is
    // checked, and a look at a device's processes takes its CPU from the programs it runs.
    const auto answered = [&](std::future<std::pair<http_response, std::string>>& answer) {
        if (answer.wait_until(sent + 1s) == std::future_status::ready)
            return;
        while (answer.wait_for(500ms) != std::future_status::ready) {
            for (uid_t uid : at_->program_users())
                users.insert(uid);
        }
    };
    for (size_t server = 0; server < servers.size(); ++server) {
        const int port = ports_[server];
        const int network = at_->network_of(servers[server]);
        for (size_t copy = 0; copy < item.at_once; ++copy) {
            size_t mark = calls_mark;
            if (item.signal != 0 && !pending.empty()) {
                EXPECT_TRUE(at_->act("service-stop", why)) << "the service did not stop: " << why;
                mark = at_->calls_mark();
            }
            pending.push_back(std::async(std::launch::async, [&item, port, network] {
                // A thread of its own: in the server's network namespace, where it has one.
                if (network >= 0 && setns(network, CLONE_NEWNET) != 0)
                    return std::pair{http_response{}, std::string()};
                if (item.expected == answer::head_then_get)
                    return std::pair{http_response{}, head_then_get(port)};
                return std::pair{
                    http_exchange(port, request_text(item, port), program_bound("patience")),
                    std::string()};
            }));
            if (item.signal != 0) {
                EXPECT_THAT(at_->calls_since(mark, 0, program_bound("patience")).calls,
                            testing::Not(testing::IsEmpty()))
                    << "no call reached the service";
                EXPECT_TRUE(at_->signal_programs(item.signal, why)) << why;
                answered(pending.back());
            }
        }
    }
    for (auto& answer : pending)
        answered(answer);
    const auto waited = clock::now() - sent;
    for (size_t i = 0; i < servers.size(); ++i) {
        SCOPED_TRACE(servers[i]);
        const int failed_before = failures_so_far();
        for (size_t copy = 0; copy < item.at_once; ++copy) {
            const auto [response, raw] = pending[i * item.at_once + copy].get();
            expect_answer(item, response, raw, ports_[i], at_->network_of(servers[i]),
                          web_server_named(servers[i]).behaviour);
        }
        if (servers.size() > 1)
            std::cout << (failures_so_far() == failed_before ? "ok" : "FAILED") << ": "
                      << at_->title() << ", " << servers[i] << ": " << item.name << "\n";
    }

    // Their records have all been sent once their processes have gone.
    EXPECT_THAT(at_->programs_left(program_bound("left")), testing::IsEmpty())
        << "processes of the program left";
    // Who runs the program: looked at only where it waited long enough to be seen for sure.
    if (waited >= program_bound("connection") - 1s) {
        EXPECT_EQ(users, std::set<uid_t>{web_user_uid()}) << "the users of the program's processes";
    }

    const size_t records_wanted = item.record.empty() ? 0 : requests;
    std::vector<log_record> since = at_->log_since(log_mark, 0, 0ms);
    std::vector<log_record> records = program_records(since);
    while (records.size() < records_wanted) {
        const size_t seen = since.size();
        since = at_->log_since(log_mark, seen, program_bound("step"));
        records = program_records(since);
        if (since.size() == seen)
            break;
    }
    if (item.record.empty()) {
        for (const log_record& record : records)
            ADD_FAILURE() << "the program logged: " << record.message;
    } else {
        EXPECT_EQ(records.size(), requests) << "not one record of the program a request";
        for (const log_record& record : records) {
            EXPECT_EQ(record.priority, 11) << "not at user.err: " << record.message;
            EXPECT_TRUE(matches_whole(record.message, item.record))
                << "the record '" << record.message << "' is not '" << item.record << "'";
            if (item.make == "policy-remove") {
                // The bus's text names the program's own process, as the web server user.
                EXPECT_NE(record.message.find("(uid=" + std::to_string(web_user_uid()) +
                                              " pid=" + std::to_string(record.pid) + " "),
                          std::string::npos)
                    << "the bus's text names another sender: " << record.message;
            }
        }
    }

    // The service's calls: its record, the program's one call a request; or, on a device, its
    // activations, by the web server user: one a request, or fewer for requests that came at
    // once (the bus starts the service once for the calls that wait for it).
    const std::string activated_by = "uid " + std::to_string(web_user_uid());
    if (item.service != "any") {
        // The first call (or activation) waited for, then, from a record of calls, the rest: one
        // a request where each got its answer from the service. Where it failed them, of
        // requests that came at once, it may have taken only some (a service that ends at the
        // first call): at least one, each the program's.
        const bool call = item.service == "call";
        const bool each_answered = item.expected != answer::bare_500 || requests == 1;
        service_calls calls = at_->calls_since(calls_mark, 0, call ? program_bound("step") : 0ms);
        if (call && !calls.as_activations && each_answered && calls.calls.size() < requests)
            calls = at_->calls_since(calls_mark, requests - 1, program_bound("step"));
        if (!call) {
            EXPECT_THAT(calls.calls, testing::IsEmpty()) << "calls reached the service";
            if (at_->logs_activations()) {
                EXPECT_THAT(activations(since), testing::IsEmpty()) << "the service was started";
            }
        } else if (calls.as_activations) {
            EXPECT_THAT(calls.calls, testing::AllOf(testing::SizeIs(testing::Ge(1u)),
                                                    testing::SizeIs(testing::Le(requests)),
                                                    testing::Each(activated_by)))
                << "not one activation by the web server user";
        } else if (each_answered) {
            EXPECT_EQ(calls.calls, std::vector<std::string>(requests, expected_call));
        } else {
            EXPECT_THAT(calls.calls, testing::AllOf(testing::SizeIs(testing::Ge(1u)),
                                                    testing::SizeIs(testing::Le(requests)),
                                                    testing::Each(expected_call)));
        }
    }
    if (item.activation) {
        if (at_->logs_activations()) {
            const std::vector<log_record> started = activations(since);
            EXPECT_THAT(started, testing::AllOf(testing::SizeIs(testing::Ge(1u)),
                                                testing::SizeIs(testing::Le(requests))))
                << "not one activation of the service";
            for (const log_record& record : started) {
                EXPECT_NE(record.message.find("(uid=" + std::to_string(web_user_uid()) + " "),
                          std::string::npos)
                    << "the activation was not asked for by the web server user: "
                    << record.message;
            }
        }
        if (auto user = at_->service_user()) {
            EXPECT_EQ(user->first, user->second) << "the service runs as another user";
        }
        EXPECT_TRUE(at_->act("service-stop", why)) << "the service did not stop: " << why;
    }
    if (!item.mend.empty()) {
        EXPECT_TRUE(at_->act(item.mend, why)) << "the fault was not mended: " << why;
    }
}

INSTANTIATE_TEST_SUITE_P(catalogue, cases, testing::ValuesIn(runs_here()), run_name);
// A place with no server (a device kind that runs none of the table's) has no test to run.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(cases);

// What the place runs and what it leaves out, and why: a case that cannot run there is
// reported, never passed.
class report : public testing::Environment {
  public:
    void SetUp() override
    {
        std::cout << "cases through the servers of " << kind_here() << ":";
        for (const std::string& server : servers_here())
            std::cout << " " << server;
        std::cout << "\n";
        for (const catalogue_case& item : catalogue()) {
            const std::string why = not_applicable(item, kind_here());
            if (!why.empty())
                std::cout << "not applicable here: " << item.name << ": " << why << "\n";
        }
    }
    void TearDown() override
    {
        std::string why;
        if (kind_here() != "host") {
            if (place* at = shared_place(why))
                at->stop_serving();
        }
    }
};
const testing::Environment* const report_environment =
    testing::AddGlobalTestEnvironment(new report);

} // namespace
} // namespace brandinfo_test
