// SPDX-License-Identifier: MIT
// brandinfo.cgi behind real web servers, each with its committed configuration from deploy/:
// every request gets the response the program wrote, whatever the method, query or body, and
// no CGI process outlives its request. What each server adds to the response, as these tests
// observe it, is in docs/webservers.md.
#include "bus_policy.h"
#include "cgi_run.h"
#include "expectations.h"
#include "files.h"
#include "http_client.h"
#include "process_table.h"
#include "web_fixture.h"
#include "web_server.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brandinfo_test {
namespace {

using testing::IsEmpty;
using namespace std::chrono_literals;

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

// Each case runs once per row of web_servers(), with what that row says the server does.
class web_server_test : public web_fixture<testing::TestWithParam<web_server_descriptor>> {
  protected:
    void SetUp() override { set_up(GetParam()); }

    // The service with the test reply, then the server.
    void serve_test_reply()
    {
        ASSERT_NO_FATAL_FAILURE(serve({std::string("--reply=") + test_reply}));
    }

    // The document the program writes for the test reply when a web server is not involved.
    std::string program_body()
    {
        cgi_result direct = run_cgi(bus_->address());
        EXPECT_TRUE(direct.output.starts_with(success_header)) << direct.output;
        return direct.output.substr(std::string(success_header).size());
    }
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

TEST_P(web_server_test, passes_every_byte_of_the_programs_document_on)
{
    // Non-ASCII text, JSON escapes and markup: the body the client gets is the program's, byte
    // for byte. (Every request, method and HEAD through every server, in every place: the
    // catalogue, tests/cases/.)
    ASSERT_NO_FATAL_FAILURE(serve_test_reply());
    expect_program_response(server_->get("/cgi-bin/brandinfo.cgi"), program_body(),
                            GetParam().behaviour.success_framings);
    EXPECT_THAT(cgi_processes_left(), IsEmpty())
        << "brandinfo.cgi processes outlived their requests";
}

// An extended regular expression that matches `text` and nothing else.
std::string literally(std::string_view text)
{
    std::string regex;
    for (char c : text) {
        if (std::string_view(".[]()*+?{}|^$\\").find(c) != std::string_view::npos)
            regex += '\\';
        regex += c;
    }
    return regex;
}

// What the program writes to its standard error for a failure whose message `message` (an
// extended regular expression) matches: its one record, where the machine has no system log to
// take it, as a test machine often has not; nothing where it has one.
std::string record_unless_logged(const std::string& message = "[^\n]+")
{
    if (access("/dev/log", F_OK) == 0)
        return "";
    return program_record_pattern + "(" + message + ")\n";
}

// The bare 500, under the status line the server's row gives it, and no header of the program's
// standard error: what it wrote there (all of it matched by `error_output`, an extended regular
// expression), a server whose row says so sends as the body, after the header; none of the
// servers puts an error page of its own in place of the empty body.
void expect_failure_response(const http_response& response, const server_behaviour& behaviour,
                             const std::string& error_output = record_unless_logged())
{
    ASSERT_TRUE(response.complete) << response.error << "\n" << response.raw;
    EXPECT_EQ(response.status_line, behaviour.failure_status_line);
    EXPECT_EQ(response.header_count("Content-Type"), 0) << response.raw;
    for (const auto& [name, value] : response.headers)
        EXPECT_FALSE(name.starts_with("brandinfo.cgi")) << "a record as a header:\n"
                                                        << response.raw;
    if (behaviour.error_output_in_body) {
        EXPECT_TRUE(matches_whole(response.body, error_output)) << response.raw;
    } else {
        EXPECT_EQ(response.body, "") << response.raw;
    }
}

// No log takes the record, so it goes to standard error, and the service's error text holds a
// status, a header and a body of its own: a server that reads standard error with the response
// (mini_httpd) gets it only after the 500's header, as one line of its body, and nothing of the
// text reaches the client as a header or a document.
TEST_P(web_server_test, error_text_makes_no_header_when_the_record_goes_to_standard_error)
{
    BRANDINFO_REQUIRE_LOG_CAPTURE();
    log_capture log;
    server_->log_to_full(log);
    ASSERT_NO_FATAL_FAILURE(
        serve({"--error=com.quorl.Test.Error.Forged:boom\r\nStatus: 200 OK\r\nSet-Cookie: "
               "session=x\r\n\r\n{\"Brand\":{\"Brand\":\"Fake\"}}"}));
    const std::string message = "Can not get the Brand Information: GDBus.Error:com.quorl.Test."
                                "Error.Forged: boom\\r\\nStatus: 200 OK\\r\\nSet-Cookie: "
                                "session=x\\r\\n\\r\\n{\"Brand\":{\"Brand\":\"Fake\"}}";
    http_response response = server_->get("/cgi-bin/brandinfo.cgi");
    expect_failure_response(response, GetParam().behaviour,
                            program_record_pattern + literally(message + "\n"));
    EXPECT_EQ(response.header_count("Set-Cookie"), 0) << response.raw;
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
    expect_failure_response(response, GetParam().behaviour);
}

// Other files in the program's folder, the document root's cgi-bin/: programs that would leave
// a mark if run (one whose name ends in the program's, one without an extension, one with a
// second extension) and a text.
struct decoy {
    const char* name;
    bool program;
};
constexpr decoy decoys[] = {
    {"other.cgi", true},     {"other", true},      {"x-brandinfo.cgi", true},
    {"other.cgi.txt", true}, {"notes.txt", false},
};

// A folder beside the program, readable by all and without an index, that a server listing
// folders would list: its one file's name must appear in no answer.
constexpr const char* listed_folder = "listed";
constexpr const char* listed_file = "listed-name.txt";

// The listable folder in `parent`.
void write_listed_folder(const std::string& parent)
{
    const std::string folder = parent + "/" + listed_folder;
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    std::filesystem::permissions(
        folder, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                    std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                    std::filesystem::perms::others_exec);
    ASSERT_TRUE(write_file(folder + "/" + listed_file, "listed\n"));
}

// The decoys in the site's cgi-bin/; the programs run as the web server user, and each leaves a
// file named as it in `marks`. Beside them, the listable folder.
void write_decoys(const web_site& site, const std::string& marks)
{
    ASSERT_NO_FATAL_FAILURE(write_listed_folder(site.docroot() + "/cgi-bin"));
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

// The folder, a file that is not there, the listable folder, and each decoy, also with a path or a
// slash after it, and by ways round a server's match of the program's URL: through "." and "..",
// written out or percent-encoded, and with the folder's name encoded.
std::vector<std::string> decoy_targets()
{
    std::vector<std::string> targets = {"/cgi-bin/", "/cgi-bin/absent.cgi",
                                        std::string("/cgi-bin/") + listed_folder + "/",
                                        std::string("/cgi-bin/") + listed_folder};
    for (const decoy& d : decoys) {
        const std::string name = d.name;
        for (const char* folder :
             {"/cgi-bin/", "/cgi-bin/./", "/cgi-bin/../cgi-bin/", "/cgi-bin/%2e/",
              "/cgi-bin/%2e%2e/cgi-bin/", "/cgi-bin/%2E%2E/cgi-bin/", "/%63gi-bin/"})
            targets.push_back(folder + name);
        targets.push_back("/cgi-bin/" + name + "/path/info");
        targets.push_back("/cgi-bin/" + name + "/");
    }
    return targets;
}

TEST_P(web_server_test, runs_and_serves_nothing_else_under_cgi_bin)
{
    const std::string marks = site_.dir() + "/marks";
    ASSERT_NO_FATAL_FAILURE(write_decoys(site_, marks));
    ASSERT_NO_FATAL_FAILURE(serve_test_reply());
    for (const std::string& target : decoy_targets()) {
        SCOPED_TRACE(target);
        http_response response = server_->get(target);
        ASSERT_TRUE(response.complete) << response.error << "\n" << response.raw;
        // Refused: forbidden, not found, or a request it will not take.
        EXPECT_TRUE(response.status == 400 || response.status == 403 || response.status == 404)
            << response.raw;
        EXPECT_EQ(response.body.find("decoy"), std::string::npos) << response.raw;
        EXPECT_EQ(response.body.find("#!/bin/sh"), std::string::npos) << response.raw;
        EXPECT_EQ(response.body.find(listed_file), std::string::npos) << response.raw;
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

// A folder of the document root without an index, beside cgi-bin/, is listed by none but the
// servers whose row says they list whatever has no index: the configurations turn listings off
// where a server has them (civetweb's are on by default), and that serves no folder's names.
TEST_P(web_server_test, lists_a_folder_only_where_its_row_says)
{
    ASSERT_NO_FATAL_FAILURE(write_listed_folder(site_.docroot()));
    ASSERT_NO_FATAL_FAILURE(serve_test_reply());
    http_response response = server_->get(std::string("/") + listed_folder + "/");
    ASSERT_TRUE(response.complete) << response.error << "\n" << response.raw;
    if (GetParam().behaviour.lists_folders) {
        EXPECT_EQ(response.status, 200) << response.raw;
        EXPECT_NE(response.body.find(listed_file), std::string::npos) << response.raw;
    } else {
        EXPECT_TRUE(response.status == 403 || response.status == 404) << response.raw;
        EXPECT_EQ(response.body.find(listed_file), std::string::npos) << response.raw;
    }
}

// A bus where only the web server user may call the service.
bus_options web_user_only_bus()
{
    bus_options options = reachable_by_every_user();
    options.policies = {bus_policy::deny_calls_to_service(),
                        bus_policy::allow_calls_from(web_user)};
    return options;
}

TEST_P(web_server_test, runs_the_program_as_the_web_server_user)
{
    // Started as root with no user setting (as the tests start every server), a server runs the
    // program as the web server user, never as root: on a bus where only that user may call the
    // service, the program answers with the document.
    ASSERT_NO_FATAL_FAILURE(start(with_service({}, web_user_only_bus())));
    ASSERT_NO_FATAL_FAILURE(server_->start(bus_->address()));
    expect_program_response(server_->get("/cgi-bin/brandinfo.cgi"), example_document,
                            GetParam().behaviour.success_framings);
    // Run as root, the same program is refused.
    EXPECT_EQ(run_cgi(bus_->address()).output, failure_response);
}

// Where the dynamic loader finds a library (loaded here for the purpose); empty when nowhere.
std::string library_path(const std::string& file_name)
{
    if (!dlopen(file_name.c_str(), RTLD_LAZY))
        return "";
    std::istringstream maps(read_file("/proc/self/maps"));
    for (std::string line; std::getline(maps, line);) {
        const size_t at = line.find('/');
        if (at != std::string::npos && line.find("/" + file_name, at) != std::string::npos)
            return line.substr(at);
    }
    return "";
}

// The files of the CGI's folder that a process has mapped, the program itself left aside.
std::vector<std::string> mapped_from(pid_t pid, const std::string& folder,
                                     const std::string& program)
{
    std::vector<std::string> found;
    std::istringstream maps(read_file("/proc/" + std::to_string(pid) + "/maps"));
    for (std::string line; std::getline(maps, line);) {
        const size_t at = line.find(folder + "/");
        if (at != std::string::npos && line.substr(at) != program)
            found.push_back(line.substr(at));
    }
    return found;
}

using clock = std::chrono::steady_clock;
using timed_answer = std::future<std::pair<http_response, clock::duration>>;

// Sends `count` requests for the program at once; each answer comes with the time from `begin`.
std::vector<timed_answer> request_at_once(const web_server& server, size_t count,
                                          clock::time_point begin)
{
    std::vector<timed_answer> answers;
    for (size_t i = 0; i < count; ++i)
        answers.push_back(std::async(std::launch::async, [&server, begin] {
            // Patience, not a bound (tests/expected/bounds).
            http_response response =
                server.get("/cgi-bin/brandinfo.cgi", program_bound("patience"));
            return std::pair(response, clock::now() - begin);
        }));
    return answers;
}

// The server's CGI processes once there are `count` of them, or those there are 5 s before the
// connection's time-out: a program that waited its turn behind another has not started by then.
std::vector<pid_t> wait_for_programs(const web_server& server, size_t count)
{
    const auto deadline = clock::now() + program_bound("connection") - 5s;
    std::vector<pid_t> programs;
    while (programs.size() < count && clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        programs = server.cgi_processes();
    }
    return programs;
}

TEST_P(web_server_test, concurrent_requests_on_a_wedged_bus_each_get_500_after_the_time_out)
{
    // The bus's daemon stops (SIGSTOP) and four requests come at once: each waits for the
    // connection time-out (25 s) in a program of its own and answers 500; none waits its turn
    // behind another (fcgiwrap has a process for each): the four programs run at once. Meanwhile, a
    // copy of a library the program loads lies beside it, in the folder the server starts it in:
    // the program loads no library from there (its run path searches no current folder).
    const std::string library = library_path("libjansson.so.4");
    ASSERT_FALSE(library.empty()) << "no libjansson.so.4 here";
    const std::string folder = site_.docroot() + "/cgi-bin";
    std::filesystem::copy_file(library, folder + "/libjansson.so.4");
    ASSERT_NO_FATAL_FAILURE(serve());
    bus_->pause();

    constexpr size_t requests = 4;
    std::vector<timed_answer> answers = request_at_once(*server_, requests, clock::now());
    const std::vector<pid_t> programs = wait_for_programs(*server_, requests);
    EXPECT_GE(programs.size(), requests);
    for (pid_t pid : programs)
        EXPECT_THAT(mapped_from(pid, folder, site_.program()), IsEmpty()) << "process " << pid;
    // Each program ended by itself at its connection's time-out: measured on its process, from
    // its start, so that neither the server's queue nor a loaded host counts; below the 55 s
    // deadline, which ends a program that hangs.
    const auto lifetimes = process_lifetimes(programs, program_bound("patience"));
    for (size_t i = 0; i < programs.size(); ++i) {
        ASSERT_TRUE(lifetimes[i]) << "process " << programs[i] << " still runs after its patience";
        EXPECT_GE(*lifetimes[i], program_bound("connection") - 1s) << "process " << programs[i];
        EXPECT_LT(*lifetimes[i], program_bound("deadline")) << "process " << programs[i];
    }
    for (auto& answer : answers) {
        auto [response, elapsed] = answer.get();
        expect_failure_response(response, GetParam().behaviour);
        // Each waited for the time-out, and no request for a second one after another's.
        EXPECT_GE(elapsed, program_bound("connection") - 1s);
    }
    bus_->resume();
}

// A process of a server, as the many-at-once case compares them before and after.
struct server_process_state {
    std::string name;
    char state = '?';
    size_t descriptors = 0;
};

size_t open_descriptors(pid_t pid)
{
    std::error_code gone;
    size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", gone), end;
         !gone && it != end; it.increment(gone))
        ++count;
    return count;
}

// Every process of the server (those it started and every one below them), the program's
// aside, by pid.
std::map<pid_t, server_process_state> server_processes(const web_server& server)
{
    const std::vector<pid_t> started = server.cgi_of_site().below;
    const auto table = process_table();
    std::map<pid_t, server_process_state> processes;
    for (const auto& [pid, entry] : table) {
        const bool of_server = std::any_of(started.begin(), started.end(), [&](pid_t top) {
            return pid == top || descends_from(table, pid, top);
        });
        if (of_server && entry.name != "brandinfo.cgi")
            processes[pid] = {entry.name, entry.state, open_descriptors(pid)};
    }
    return processes;
}

// What each of the server's processes holds beyond what those of its name held before, by pid:
// being a zombie (but of a name whose zombies the row says the server leaves), being of a name
// it had none of (a process started for a request and left), more descriptors than the most a
// process of its name held.
std::map<pid_t, std::string> beyond(const std::map<pid_t, server_process_state>& before,
                                    const std::map<pid_t, server_process_state>& now,
                                    const std::vector<std::string>& own_zombies)
{
    std::map<std::string, size_t> most;
    for (const auto& [pid, process] : before)
        most[process.name] = std::max(most[process.name], process.descriptors);
    std::map<pid_t, std::string> found;
    for (const auto& [pid, process] : now) {
        const std::string what = process.name + " " + std::to_string(pid);
        if (process.state == 'Z') {
            if (std::find(own_zombies.begin(), own_zombies.end(), process.name) ==
                own_zombies.end())
                found[pid] = what + ": a zombie";
        } else if (!most.contains(process.name)) {
            found[pid] = what + ": not there before";
        } else if (process.descriptors > most[process.name]) {
            found[pid] = what + ": " + std::to_string(process.descriptors) + " descriptors, " +
                         std::to_string(most[process.name]) + " before";
        }
    }
    return found;
}

// Waits, bounded, until none of what the server's processes held beyond `before` is still
// there; returns what is. A server reaps and ends its own processes in its own time (Apache's
// master once a second), so only what lasts counts.
std::vector<std::string>
wait_for_server_as_before(const web_server& server,
                          const std::map<pid_t, server_process_state>& before,
                          std::chrono::milliseconds patience)
{
    const std::vector<std::string>& own_zombies = server.descriptor().behaviour.own_zombies;
    const auto deadline = clock::now() + patience;
    std::map<pid_t, std::string> left = beyond(before, server_processes(server), own_zombies);
    while (!left.empty() && clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        const std::map<pid_t, std::string> now =
            beyond(before, server_processes(server), own_zombies);
        std::erase_if(left, [&now](const auto& entry) { return !now.contains(entry.first); });
    }
    std::vector<std::string> found;
    for (const auto& [pid, what] : left)
        found.push_back(what);
    return found;
}

TEST_P(web_server_test, many_requests_at_once_each_get_the_document_and_leave_nothing_behind)
{
    // 200 requests come at once (several clients' page loads and their retries; fewer where the
    // server's row says its own limit is lower and fixed), and the service answers each a second
    // after its call: every request gets the whole document, none is dropped, reset or refused by
    // the server's own limits on connections, processes or threads (beyond them it must queue),
    // and afterwards the server is as it was before: no program, no zombie, no descriptor more
    // than its processes held.
    ASSERT_NO_FATAL_FAILURE(serve({"--delay=1000"}));
    const auto before = server_processes(*server_);
    const size_t requests = GetParam().behaviour.at_once;
    std::vector<timed_answer> answers = request_at_once(*server_, requests, clock::now());
    size_t documents = 0;
    std::string first_other;
    for (auto& answer : answers) {
        const http_response response = answer.get().first;
        if (response.complete && response.status == 200 && response.body == example_document)
            ++documents;
        else if (first_other.empty())
            first_other = response.error + "\n" + response.raw;
    }
    EXPECT_EQ(documents, requests) << "the first answer of another kind:\n" << first_other;
    expect_nothing_left();
    EXPECT_THAT(wait_for_server_as_before(*server_, before, program_bound("patience")), IsEmpty());
}

// The served program becomes a shell script that runs, with `command` in front of it (which ends
// in exec), a copy of the program in the site's folder real/, with copies of `beside` there too:
// where the web server's user can read them all (a build folder may be closed to it).
void serve_behind_a_wrapper(const web_site& site, const std::string& command,
                            const std::vector<std::string>& beside = {})
{
    namespace fs = std::filesystem;
    const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
    const std::string real = site.dir() + "/real";
    std::error_code error;
    fs::create_directory(real, error);
    fs::permissions(real, readable, error);
    fs::copy_file(site.program(), real + "/brandinfo.cgi", error);
    for (const std::string& file : beside)
        fs::copy_file(file, real + "/" + fs::path(file).filename().string(), error);
    ASSERT_FALSE(error) << error.message();
    fs::remove(site.program());
    ASSERT_TRUE(
        write_file(site.program(), "#!/bin/sh\n" + command + " " + real + "/brandinfo.cgi\n"));
    fs::permissions(site.program(), readable);
}

// The log hangs: a log library of the device's kind hands each record to syslog(3), which waits
// for ever on the full queue of the server's /dev/log, and the service is absent. The program's
// deadline answers the bare 500 itself, before the server's own limit for a CGI's answer (60 s
// for nginx and Apache) would put the server's 504 page in its place. The served program is a
// wrapper that runs a copy of the program with a copy of that library beside it, in the site,
// where the web server's user can read both (a build folder may be closed to it).
TEST_P(web_server_test, log_that_hangs_gives_the_programs_500_before_the_servers_own_limit)
{
    const std::string library_dir = BRANDINFO_SYSLOG_QUORLLOG_DIR;
    if (library_dir.empty() || cgi_is_foreign())
        BRANDINFO_REQUIRE("no log library that blocks for this program");
    BRANDINFO_REQUIRE_LOG_CAPTURE();
    const std::string real = site_.dir() + "/real";
    ASSERT_NO_FATAL_FAILURE(serve_behind_a_wrapper(site_, "LD_LIBRARY_PATH=" + real + " exec",
                                                   {library_dir + "/libquorllog.so.0"}));
    log_capture log;
    server_->log_to_full(log);
    ASSERT_NO_FATAL_FAILURE(server_->start(bus_->address()));

    std::vector<timed_answer> answers = request_at_once(*server_, 1, clock::now());
    const std::vector<pid_t> programs = wait_for_programs(*server_, 1);
    ASSERT_EQ(programs.size(), 1u);
    // The deadline ended it, timed on its process: at 55 s, with room to spare before the
    // servers' 60 s, which a deadline of 60 s raced.
    const auto lifetimes = process_lifetimes(programs, program_bound("patience"));
    ASSERT_TRUE(lifetimes[0]) << "the program still runs after its patience";
    EXPECT_GE(*lifetimes[0], program_bound("deadline") - 1s);
    EXPECT_LT(*lifetimes[0], program_bound("deadline") + 3s);
    expect_failure_response(answers[0].get().first, GetParam().behaviour,
                            literally(deadline_message("query")));
    EXPECT_EQ(server_->wait_for_no_cgi_processes(program_bound("left")), std::vector<pid_t>{});
}

// GLib ends the program after its fatal message, here as it cannot create a thread (no process
// left to the web server user: RLIMIT_NPROC 1): the program's 500 is out first, whatever the
// server makes of a process that ends by a signal (an empty reply, a 502 or 503, a 200 with the
// message as a header). With a log, the message is its record there; without one, on standard
// error, which only a server that sends it on puts in the body, after the header.
constexpr const char* no_thread_message =
    "creating thread '': Error creating thread: Resource temporarily unavailable";

TEST_P(web_server_test, fatal_message_without_a_log_gives_the_programs_500)
{
    if (cgi_is_foreign())
        BRANDINFO_REQUIRE("under an emulator the limits are the emulator's");
    ASSERT_NO_FATAL_FAILURE(serve_behind_a_wrapper(site_, "exec prlimit --nproc=1"));
    ASSERT_NO_FATAL_FAILURE(server_->start(bus_->address()));
    expect_failure_response(server_->get("/cgi-bin/brandinfo.cgi"), GetParam().behaviour,
                            record_unless_logged(literally(no_thread_message)));
}

TEST_P(web_server_test, fatal_message_with_a_log_gives_the_programs_500_and_its_record)
{
    if (cgi_is_foreign())
        BRANDINFO_REQUIRE("under an emulator the limits are the emulator's");
    BRANDINFO_REQUIRE_LOG_CAPTURE();
    ASSERT_NO_FATAL_FAILURE(serve_behind_a_wrapper(site_, "exec prlimit --nproc=1"));
    log_capture log;
    server_->log_to(log);
    ASSERT_NO_FATAL_FAILURE(server_->start(bus_->address()));
    expect_failure_response(server_->get("/cgi-bin/brandinfo.cgi"), GetParam().behaviour, "");
    std::vector<std::string> records;
    log.receive(records);
    std::vector<std::string> messages;
    for (const std::string& record : records) {
        std::optional<log_record> parsed = parse_log_record(record);
        if (parsed && parsed->ident == "brandinfo.cgi")
            messages.push_back(parsed->message);
    }
    EXPECT_EQ(messages, std::vector<std::string>{no_thread_message});
}

// Started as root, the servers whose rows say so (those that read their settings from the
// environment) take an empty BRANDINFO_USER for none: they run the program as the web server
// user, never as root.
class web_server_user : public web_fixture<> {};

TEST_F(web_server_user, empty_setting_runs_the_program_as_the_web_server_user)
{
    size_t servers = 0;
    for (const web_server_descriptor& descriptor : web_servers()) {
        if (!descriptor.behaviour.empty_user_is_web_user)
            continue;
        SCOPED_TRACE(descriptor.name);
        ++servers;
        ASSERT_NO_FATAL_FAILURE(set_up(descriptor, with_service({}, web_user_only_bus())));
        if (IsSkipped())
            return;
        server_->add_settings({"BRANDINFO_USER="});
        ASSERT_NO_FATAL_FAILURE(server_->start(bus_->address()));
        http_response response = server_->get("/cgi-bin/brandinfo.cgi");
        EXPECT_EQ(response.status, 200) << response.raw;
        EXPECT_EQ(response.body, example_document);
    }
    EXPECT_GT(servers, 0u) << "no server takes an empty user setting";
}

INSTANTIATE_TEST_SUITE_P(servers, web_server_test, testing::ValuesIn(web_servers()), case_name);

} // namespace
} // namespace brandinfo_test
