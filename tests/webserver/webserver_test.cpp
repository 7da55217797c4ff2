// SPDX-License-Identifier: MIT
// brandinfo.cgi behind real web servers, each with its committed configuration from deploy/:
// every request gets the response the program wrote, whatever the method, query or body, and
// no CGI process outlives its request. What each server adds to the response, as these tests
// observe it, is in docs/webservers.md.
#include "bus_fixture.h"
#include "bus_policy.h"
#include "cgi_run.h"
#include "expectations.h"
#include "files.h"
#include "http_client.h"
#include "process_table.h"
#include "web_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace brandinfo_test {
namespace {

using testing::IsEmpty;

// Non-ASCII text, JSON escapes and markup: the servers must pass the body on byte for byte.
constexpr const char* test_reply = "({'Brand': 'Quörl', "
                                   "'ProdFullName': 'Quörl Q-100 «Netzwerk» ✓', "
                                   "'ProdShortName': 'tab\\there \"q\" back\\\\slash', "
                                   "'ProdNbr': 'Q100-E', "
                                   "'ProdType': '<b>&amp;\"x\"</b>'},)";

std::string case_name(const testing::TestParamInfo<web_server_descriptor>& info)
{
    return info.param.name;
}

unsigned framing_of(const http_response& response)
{
    if (response.chunked)
        return chunked;
    return response.header("Content-Length") ? content_length : until_close;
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

} // namespace

// The test names the server by its row.
void PrintTo(const web_server_descriptor& value, std::ostream* out)
{
    *out << value.name;
}

namespace {

// Each case runs once per row of web_servers(), with what that row says the server does.
// The servers run the program as the web server user, as on a device: it must reach the bus.
bus_options reachable_bus()
{
    bus_options options;
    options.socket_world_accessible = true;
    return options;
}

class web_server_test : public bus_fixture<testing::TestWithParam<web_server_descriptor>> {
  protected:
    void SetUp() override
    {
        BRANDINFO_REQUIRE(web_server_unavailable(GetParam()));
        become_child_subreaper();
        ASSERT_NO_FATAL_FAILURE(site_.create());
        ASSERT_NO_FATAL_FAILURE(start(bus_only(reachable_bus())));
        server_ = std::make_unique<web_server>(GetParam(), site_);
    }

    void TearDown() override
    {
        if (server_) {
            std::string output = server_->output();
            server_->stop();
            EXPECT_THAT(cgi_processes_left(), IsEmpty())
                << "brandinfo.cgi processes left after the server stopped";
            if (HasFailure())
                std::cout << GetParam().name << " said:\n" << output << "\n";
        }
        server_.reset();
        service_.reset();
        bus_.reset();
    }

    void serve_test_reply()
    {
        ASSERT_NO_FATAL_FAILURE(start_service({std::string("--reply=") + test_reply}));
    }

    // The document the program writes for the test reply when a web server is not involved.
    std::string program_body()
    {
        cgi_result direct = run_cgi(bus_->address());
        EXPECT_TRUE(direct.output.starts_with(success_header)) << direct.output;
        return direct.output.substr(std::string(success_header).size());
    }

    web_site site_;
    std::unique_ptr<web_server> server_;
};

void expect_program_response(const http_response& response, const std::string& body,
                             unsigned framings)
{
    ASSERT_TRUE(response.complete) << "no complete answer: " << response.error << "\n"
                                   << response.raw;
    EXPECT_EQ(response.status, 200) << response.raw;
    EXPECT_EQ(response.header_count("Content-Type"), 1);
    EXPECT_EQ(response.header("Content-Type"), "application/json");
    EXPECT_EQ(response.body, body);
    EXPECT_TRUE(framing_of(response) & framings) << "framed otherwise:\n" << response.raw;
    if (auto length = response.header("Content-Length")) {
        EXPECT_EQ(*length, std::to_string(response.body.size()));
    }
}

struct request_case {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
    std::vector<std::string> headers;
};

const std::string cgi_target = "/cgi-bin/brandinfo.cgi";
const std::string mebibyte(1 << 20, 'x');

// Requests of every method, with queries and bodies, small and large.
std::vector<request_case> requests_of_every_kind()
{
    const std::string& target = cgi_target;
    const std::string form = "name=value&other=%3Cb%3E";
    return {
        {"GET", "GET", target, "", {}},
        {"GET with a query", "GET", target + "?lang=de&x=%3Cb%3E&y", "", {}},
        {"GET with a 4000-byte query", "GET", target + "?q=" + std::string(4000, 'q'), "", {}},
        {"POST with a form",
         "POST",
         target,
         form,
         {"Content-Type: application/x-www-form-urlencoded"}},
        {"POST with a 1 MiB body", "POST", target, mebibyte, {"Content-Type: text/plain"}},
        {"PUT", "PUT", target, form, {"Content-Type: application/x-www-form-urlencoded"}},
        {"PATCH", "PATCH", target, form, {"Content-Type: application/x-www-form-urlencoded"}},
        {"DELETE", "DELETE", target, "", {}},
        {"OPTIONS", "OPTIONS", target, "", {}},
    };
}

TEST_P(web_server_test, every_request_gets_the_response_of_a_plain_get)
{
    // The program reads nothing of the request, so no method, query or body may change what
    // the client gets, nor keep the server waiting on a program that never reads its input.
    ASSERT_NO_FATAL_FAILURE(serve_test_reply());
    ASSERT_NO_FATAL_FAILURE(server_->start(bus_->address()));
    const std::string body = program_body();
    for (const request_case& request : requests_of_every_kind()) {
        SCOPED_TRACE(request.name);
        expect_program_response(
            server_->exchange(http_request_text(request.method, request.target, server_->port(),
                                                request.body, request.headers)),
            body, GetParam().behaviour.success_framings);
    }
    {
        SCOPED_TRACE("POST with a chunked 1 MiB body");
        std::string request =
            http_request_text("POST", cgi_target, server_->port(), "",
                              {"Content-Type: text/plain", "Transfer-Encoding: chunked"});
        expect_program_response(server_->exchange(request + chunked_coding(mebibyte)), body,
                                GetParam().behaviour.success_framings);
    }
    EXPECT_THAT(cgi_processes_left(), IsEmpty())
        << "brandinfo.cgi processes outlived their requests";
}

TEST_P(web_server_test, head_gets_the_status_and_headers_of_a_get)
{
    // The program writes its body for a HEAD too; dropping it is the server's business.
    ASSERT_NO_FATAL_FAILURE(serve_test_reply());
    ASSERT_NO_FATAL_FAILURE(server_->start(bus_->address()));
    const std::string body = program_body();
    http_response head =
        server_->exchange(http_request_text("HEAD", "/cgi-bin/brandinfo.cgi", server_->port()));
    ASSERT_TRUE(head.complete) << head.error;
    EXPECT_EQ(head.status, 200) << head.raw;
    EXPECT_EQ(head.header("Content-Type"), "application/json");
    EXPECT_EQ(head.body, GetParam().behaviour.head_sends_body ? body : "") << head.raw;
}

TEST_P(web_server_test, methods_a_server_answers_itself)
{
    // Some servers answer these methods before any CGI runs; where the program runs, its
    // answer is the one of a GET.
    ASSERT_NO_FATAL_FAILURE(serve_test_reply());
    ASSERT_NO_FATAL_FAILURE(server_->start(bus_->address()));
    const std::string body = program_body();
    const std::pair<std::string, int> methods[] = {
        {"BREW", GetParam().behaviour.unknown_method_status},
        {"TRACE", GetParam().behaviour.trace_status},
    };
    for (const auto& [method, status] : methods) {
        SCOPED_TRACE(method);
        http_response response =
            server_->exchange(http_request_text(method, "/cgi-bin/brandinfo.cgi", server_->port()));
        ASSERT_TRUE(response.complete) << response.error;
        EXPECT_EQ(response.status, status) << response.raw;
        if (response.header("Content-Type") == "application/json") {
            EXPECT_EQ(response.body, body);
        }
    }
}

void expect_failure_response(const http_response& response)
{
    ASSERT_TRUE(response.complete) << response.error << "\n" << response.raw;
    EXPECT_EQ(response.status_line, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(response.header_count("Content-Type"), 0) << response.raw;
    // None of the servers puts an error page of its own in place of the empty body.
    EXPECT_EQ(response.body, "") << response.raw;
}

TEST_P(web_server_test, service_down_gives_500_without_a_body)
{
    ASSERT_NO_FATAL_FAILURE(server_->start(bus_->address()));
    expect_failure_response(server_->get("/cgi-bin/brandinfo.cgi"));
}

TEST_P(web_server_test, bus_unreachable_gives_500_without_a_body)
{
    ASSERT_NO_FATAL_FAILURE(serve_test_reply());
    ASSERT_NO_FATAL_FAILURE(server_->start(bus_->address()));
    service_.reset();
    bus_->stop();
    expect_failure_response(server_->get("/cgi-bin/brandinfo.cgi"));
}

TEST_P(web_server_test, serves_without_a_bus_address_as_on_a_device)
{
    // On a device DBUS_SYSTEM_BUS_ADDRESS is unset and the program uses the standard system
    // bus socket: the configuration must still start and run the program.
    ASSERT_NO_FATAL_FAILURE(server_->start(std::nullopt));
    http_response page = server_->get("/");
    EXPECT_EQ(page.status, 200) << page.raw;
    EXPECT_EQ(page.body, read_file(site_.docroot() + "/index.html"));

    // Nothing here serves the device-information service at the standard address.
    http_response response = server_->get("/cgi-bin/brandinfo.cgi");
    expect_failure_response(response);
}

// Other files in the program's folder, the document root's cgi-bin/: programs that would leave
// a mark if run (one whose name ends in the program's, one without an extension) and a text.
struct decoy {
    const char* name;
    bool program;
};
constexpr decoy decoys[] = {
    {"other.cgi", true}, {"other", true}, {"x-brandinfo.cgi", true}, {"notes.txt", false}};

// The decoys in the site's cgi-bin/; the programs run as the web server user, and each leaves a
// file named as it in `marks`.
void write_decoys(const web_site& site, const std::string& marks)
{
    ASSERT_TRUE(std::filesystem::create_directory(marks));
    std::filesystem::permissions(marks,
                                 std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    for (const decoy& d : decoys) {
        const std::string content =
            d.program ? std::string("#!/bin/sh\n: > ") + marks + "/" + d.name +
                            "\nprintf 'Content-Type: text/plain\\r\\n\\r\\ndecoy ran\\n'\n"
                      : std::string("decoy text\n");
        const std::string path = site.docroot() + "/cgi-bin/" + d.name;
        ASSERT_TRUE(write_file(path, content));
        std::filesystem::permissions(
            path,
            d.program
                ? std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                      std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                      std::filesystem::perms::others_exec
                : std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                      std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    }
}

// The folder, a file that is not there, and each decoy, also with a path after it.
std::vector<std::string> decoy_targets()
{
    std::vector<std::string> targets = {"/cgi-bin/", "/cgi-bin/absent.cgi"};
    for (const decoy& d : decoys) {
        targets.push_back(std::string("/cgi-bin/") + d.name);
        targets.push_back(std::string("/cgi-bin/") + d.name + "/path/info");
    }
    return targets;
}

TEST_P(web_server_test, runs_and_serves_nothing_else_under_cgi_bin)
{
    const std::string marks = site_.dir() + "/marks";
    ASSERT_NO_FATAL_FAILURE(write_decoys(site_, marks));
    ASSERT_NO_FATAL_FAILURE(serve_test_reply());
    ASSERT_NO_FATAL_FAILURE(server_->start(bus_->address()));
    for (const std::string& target : decoy_targets()) {
        SCOPED_TRACE(target);
        http_response response = server_->get(target);
        ASSERT_TRUE(response.complete) << response.error << "\n" << response.raw;
        EXPECT_TRUE(response.status == 403 || response.status == 404) << response.raw;
        EXPECT_EQ(response.body.find("decoy"), std::string::npos) << response.raw;
        EXPECT_EQ(response.body.find("#!/bin/sh"), std::string::npos) << response.raw;
    }
    expect_program_response(server_->get("/cgi-bin/brandinfo.cgi"), program_body(),
                            GetParam().behaviour.success_framings);
    expect_program_response(server_->get("/cgi-bin/brandinfo.cgi/path/info"), program_body(),
                            GetParam().behaviour.success_framings);
    std::vector<std::string> ran;
    for (const auto& entry : std::filesystem::directory_iterator(marks))
        ran.push_back(entry.path().filename().string());
    EXPECT_THAT(ran, IsEmpty()) << "decoys that ran";
}

TEST_P(web_server_test, runs_the_program_as_the_web_server_user)
{
    // Started as root with no user setting (as the tests start every server), a server runs the
    // program as the web server user, never as root: on a bus where only that user may call the
    // service, the program answers with the document.
    bus_options options = reachable_bus();
    options.policies = {bus_policy::deny_calls_to_service(),
                        bus_policy::allow_calls_from(web_user)};
    ASSERT_NO_FATAL_FAILURE(start(with_service({}, options)));
    ASSERT_NO_FATAL_FAILURE(server_->start(bus_->address()));
    expect_program_response(server_->get("/cgi-bin/brandinfo.cgi"), example_document,
                            GetParam().behaviour.success_framings);
    // Run as root, the same program is refused.
    EXPECT_EQ(run_cgi(bus_->address()).output, failure_response);
}

INSTANTIATE_TEST_SUITE_P(servers, web_server_test, testing::ValuesIn(web_servers()), case_name);

} // namespace
} // namespace brandinfo_test
