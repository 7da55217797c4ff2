// SPDX-License-Identifier: MIT
// brandinfo.cgi end to end: the built program, run as a web server runs it, against a private
// system bus with the test service on it; output compared byte for byte, the system log read
// where the program sends it.
#include "bus.h"
#include "bus_fixture.h"
#include "bus_policy.h"
#include "cgi_run.h"
#include "expectations.h"
#include "files.h"
#include "glib_owned.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace brandinfo_test;

const std::string expected_call =
    "Get (as) (['Brand', 'ProdFullName', 'ProdShortName', 'ProdNbr', 'ProdType'],)";

constexpr const char* call_failed = "Can not get the Brand Information: ";

std::string success(const std::string& document)
{
    return success_header + document;
}

// A message-bus connection as g_bus_get_sync makes it, to this address.
glib_owned<GDBusConnection> connect_to_bus(const std::string& address, glib_owned<GError>& error)
{
    return adopt(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, out(error)));
}

// The error text GLib itself gives for a connection to this address.
std::string glib_connection_error(const std::string& address)
{
    glib_owned<GError> error;
    auto connection = connect_to_bus(address, error);
    EXPECT_EQ(connection, nullptr) << "the address is reachable: " << address;
    return error ? error->message : "";
}

// The error text of the program's own call, made from here on the same bus.
std::string glib_call_error(const std::string& address)
{
    glib_owned<GError> error;
    auto connection = connect_to_bus(address, error);
    if (!connection) {
        ADD_FAILURE() << "cannot connect to " << address << ": " << error->message;
        return "";
    }
    const char* names[] = {"Brand",   "ProdFullName", "ProdShortName",
                           "ProdNbr", "ProdType",     nullptr};
    auto reply = adopt(g_dbus_connection_call_sync(
        connection.get(), service_name, "/com/quorl/BasicDeviceInfo1", service_name, "Get",
        g_variant_new("(^as)", names), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, out(error)));
    EXPECT_EQ(reply, nullptr) << "the call succeeded";
    return error ? error->message : "";
}

// The message of the one error record of a failure, which must begin with `start`; nothing (with
// a test failure) when there is not exactly one record.
std::optional<std::string> error_starting_with(const cgi_result& result, const std::string& start)
{
    auto message = single_error_record(result);
    if (message) {
        EXPECT_TRUE(message->starts_with(start)) << *message;
    }
    return message;
}

// Runs the program in a thread of its own, waits until the service has the call, then lets
// the test act (stop the service or the bus) while the program waits for its reply.
template <typename Action>
cgi_result run_cgi_then(const std::string& address, const test_service& service, Action action)
{
    cgi_result result;
    std::thread program([&] { result = run_cgi(address); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (service.calls().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(service.calls(), std::vector<std::string>{expected_call});
    action();
    program.join();
    return result;
}

// ---- replies the program answers with a document ----------------------------------------------

struct reply_case {
    std::string name;
    std::string reply; // the reply body, GVariant text
    std::string document;
};

std::ostream& operator<<(std::ostream& out, const reply_case& c)
{
    return out << c.name;
}

// A reply of many entries, to see a body far beyond one stdio buffer arrive whole.
reply_case many_entries()
{
    reply_case c{"many_entries", "({", "{\n  \"Brand\": {\n"};
    for (int i = 0; i < 1000; ++i) {
        std::string key = "Key" + std::to_string(i);
        std::string value = "Value " + std::to_string(i) + " " + std::string(20, 'x');
        c.reply += (i ? ", '" : "'") + key + "': '" + value + "'";
        c.document += "    \"" + key + "\": \"" + value + "\"" + (i < 999 ? ",\n" : "\n");
    }
    c.reply += "},)";
    c.document += "  }\n}";
    return c;
}

class cgi_document : public bus_fixture<testing::TestWithParam<reply_case>> {
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(start(with_service({"--reply=" + GetParam().reply})));
    }
};

// The reply is taken as it comes: its entries, its order, its strings, as one exact document.
TEST_P(cgi_document, answers_with_the_reply_as_json)
{
    cgi_result result = run_cgi(bus_->address());
    EXPECT_EQ(result.output, success(GetParam().document));
    expect_exit_zero(result);
    expect_quiet_stderr(result);
    expect_no_log(result);
}

INSTANTIATE_TEST_SUITE_P(
    replies, cgi_document,
    testing::Values(
        reply_case{"example_values",
                   "({'Brand': 'Quorl', 'ProdFullName': 'Quorl Q-100 Network "
                   "Camera', 'ProdShortName': 'Q-100', 'ProdNbr': 'Q100-E', "
                   "'ProdType': 'Network Camera'},)",
                   example_document},
        reply_case{"reply_order_kept",
                   "({'ProdType': 'T', 'ProdNbr': 'N', 'Brand': 'B', 'ProdShortName': 'S', "
                   "'ProdFullName': 'F'},)",
                   "{\n  \"Brand\": {\n    \"ProdType\": \"T\",\n    \"ProdNbr\": \"N\",\n"
                   "    \"Brand\": \"B\",\n    \"ProdShortName\": \"S\",\n"
                   "    \"ProdFullName\": \"F\"\n  }\n}"},
        reply_case{"subset", "({'ProdNbr': 'N', 'Brand': 'B'},)",
                   "{\n  \"Brand\": {\n    \"ProdNbr\": \"N\",\n    \"Brand\": \"B\"\n  }\n}"},
        reply_case{"extra_keys", "({'Brand': 'B', 'SerialNbr': '00408C', 'Firmware': '11.2'},)",
                   "{\n  \"Brand\": {\n    \"Brand\": \"B\",\n    \"SerialNbr\": \"00408C\",\n"
                   "    \"Firmware\": \"11.2\"\n  }\n}"},
        reply_case{"empty_dictionary", "(@a{ss} {},)", "{\n  \"Brand\": {}\n}"},
        reply_case{"empty_strings", "({'': ''},)", "{\n  \"Brand\": {\n    \"\": \"\"\n  }\n}"},
        reply_case{
            "escapes",
            R"(({'Brand': 'say "hi" \\ back\\slash', 'ProdType': 'tab\tnl\ncr\r\u0001', 'ProdNbr': 'a/b'},))",
            "{\n  \"Brand\": {\n    \"Brand\": \"say \\\"hi\\\" \\\\ back\\\\slash\",\n"
            "    \"ProdType\": \"tab\\tnl\\ncr\\r\\u0001\",\n    \"ProdNbr\": \"a/b\"\n"
            "  }\n}"},
        reply_case{"utf8_unchanged",
                   "({'Brand': 'Qu\xc3\xb6rl \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\xb7'},)",
                   "{\n  \"Brand\": {\n    \"Brand\": \"Qu\xc3\xb6rl \xe6\x97\xa5\xe6\x9c\xac "
                   "\xf0\x9f\x93\xb7\"\n  }\n}"},
        reply_case{"duplicate_keys", "({'Brand': 'A', 'ProdNbr': 'B', 'Brand': 'C'},)",
                   "{\n  \"Brand\": {\n    \"Brand\": \"C\",\n    \"ProdNbr\": \"B\"\n  }\n}"},
        reply_case{"further_elements_ignored", "({'Brand': 'A'}, 'more', 5)",
                   "{\n  \"Brand\": {\n    \"Brand\": \"A\"\n  }\n}"},
        many_entries()),
    [](const testing::TestParamInfo<reply_case>& info) { return info.param.name; });

// ---- answers the program refuses --------------------------------------------------------------

struct refusal_case {
    std::string name;
    std::string service_arg;
    std::string logged; // the whole message text
};

std::ostream& operator<<(std::ostream& out, const refusal_case& c)
{
    return out << c.name;
}

class cgi_refusal : public bus_fixture<testing::TestWithParam<refusal_case>> {
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(start(with_service({GetParam().service_arg})));
    }
};

// A reply of another form, or an error, is a failure: the bare 500, and the cause logged once.
TEST_P(cgi_refusal, answers_500_and_logs_the_cause)
{
    cgi_result result = run_cgi(bus_->address());
    expect_bare_500(result);
    EXPECT_EQ(service_->calls(), std::vector<std::string>{expected_call});
    BRANDINFO_REQUIRE_LOG_CAPTURE();
    EXPECT_EQ(single_error_record(result), GetParam().logged);
}

INSTANTIATE_TEST_SUITE_P(
    answers, cgi_refusal,
    testing::Values(
        refusal_case{"string", "--reply=('x',)",
                     "Can not get the Brand Information: unexpected reply type '(s)'"},
        refusal_case{"nothing", "--reply=()",
                     "Can not get the Brand Information: unexpected reply type '()'"},
        refusal_case{"integer_values", "--reply=({'a': 1},)",
                     "Can not get the Brand Information: unexpected reply type '(a{si})'"},
        refusal_case{"variant_values", "--reply=({'Brand': <'A'>},)",
                     "Can not get the Brand Information: unexpected reply type '(a{sv})'"},
        refusal_case{"names_echoed", "--reply=(['Brand'],)",
                     "Can not get the Brand Information: unexpected reply type '(as)'"},
        refusal_case{"dictionary_second", "--reply=(1, {'Brand': 'A'})",
                     "Can not get the Brand Information: unexpected reply type '(ia{ss})'"},
        refusal_case{"service_error",
                     "--error=com.quorl.Test.Error.NotReady:The device is not ready",
                     "Can not get the Brand Information: "
                     "GDBus.Error:com.quorl.Test.Error.NotReady: The device is not ready"},
        refusal_case{"well_known_error", "--error=org.freedesktop.DBus.Error.AccessDenied:Not now",
                     "Can not get the Brand Information: "
                     "GDBus.Error:org.freedesktop.DBus.Error.AccessDenied: Not now"}),
    [](const testing::TestParamInfo<refusal_case>& info) { return info.param.name; });

// ---- an error text too long for a record -----------------------------------------------------

// The longest message a record carries, its mark included, and the mark of a cut message.
constexpr size_t record_limit = 8192;
const std::string cut_mark = " [cut]";

// A service error whose text is 1 MiB of one character (2, 3 or 4 bytes of UTF-8), after a few
// ASCII bytes that put `fits` bytes of a character before the point where the message is cut.
struct cut_case {
    std::string name;
    std::string character;
    size_t fits;
};

std::ostream& operator<<(std::ostream& out, const cut_case& c)
{
    return out << c.name;
}

constexpr const char* long_error_name = "com.quorl.Test.Error.Long";

std::string long_error_prefix()
{
    return std::string(call_failed) + "GDBus.Error:" + long_error_name + ": ";
}

std::string long_error_text(const cut_case& c)
{
    const size_t width = c.character.size();
    const size_t kept = record_limit - cut_mark.size() - c.fits;
    std::string text(((kept - long_error_prefix().size()) % width), 'a');
    while (text.size() < (1u << 20))
        text += c.character;
    return text;
}

class cgi_long_error : public bus_fixture<testing::TestWithParam<cut_case>> {
  protected:
    // The service reads the text from a file in the bus's folder.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(start_bus());
        const std::string file = bus_->dir() + "/error-text";
        ASSERT_TRUE(write_file(file, long_error_text(GetParam())));
        ASSERT_NO_FATAL_FAILURE(
            start_service({"--error-file=" + std::string(long_error_name) + ":" + file}));
    }
};

// Too long for one datagram of the log socket, the message is cut before the character that
// would cross the limit and marked, not lost: one record, valid UTF-8.
TEST_P(cgi_long_error, logs_one_record_cut_on_a_character_boundary)
{
    cgi_result result = run_cgi(bus_->address());
    expect_bare_500(result);
    BRANDINFO_REQUIRE_LOG_CAPTURE();
    auto message = single_error_record(result);
    ASSERT_TRUE(message.has_value());
    const std::string whole = long_error_prefix() + long_error_text(GetParam());
    const size_t kept = record_limit - cut_mark.size() - GetParam().fits;
    EXPECT_EQ(*message, whole.substr(0, kept) + cut_mark);
    EXPECT_LE(message->size(), record_limit);
    EXPECT_TRUE(message->starts_with(long_error_prefix()));
    EXPECT_TRUE(message->ends_with(cut_mark));
    EXPECT_TRUE(g_utf8_validate(message->data(), static_cast<gssize>(message->size()), nullptr));
}

INSTANTIATE_TEST_SUITE_P(
    texts, cgi_long_error,
    testing::Values(cut_case{"ascii", "a", 0}, cut_case{"two_byte_one_fits", "\xc3\xb6", 1},
                    cut_case{"three_byte_one_fits", "\xe6\x97\xa5", 1},
                    cut_case{"three_byte_two_fit", "\xe6\x97\xa5", 2},
                    cut_case{"four_byte_three_fit", "\xf0\x9f\x93\xb7", 3},
                    cut_case{"four_byte_ends_at_the_limit", "\xf0\x9f\x93\xb7", 0}),
    [](const testing::TestParamInfo<cut_case>& info) { return info.param.name; });

// ---- requests: the program reads none of them -------------------------------------------------

struct request_case {
    std::string name;
    cgi_request request;
};

std::ostream& operator<<(std::ostream& out, const request_case& c)
{
    return out << c.name;
}

request_case post(std::string name, std::string body, bool close_stdin)
{
    request_case c{std::move(name), {}};
    c.request.method = "POST";
    c.request.body = std::move(body);
    c.request.close_stdin = close_stdin;
    return c;
}

request_case with(std::string name, std::string method, std::string query = {},
                  std::string path_info = {})
{
    request_case c{std::move(name), {}};
    c.request.method = std::move(method);
    c.request.query = std::move(query);
    c.request.path_info = std::move(path_info);
    return c;
}

request_case with_headers(std::string name, std::vector<std::string> headers)
{
    request_case c{std::move(name), {}};
    c.request.extra_env = std::move(headers);
    return c;
}

// The service's example reply, whatever the request.
class cgi_request_form : public bus_fixture<testing::TestWithParam<request_case>> {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start()); }
};

// Method, query, path and body are never looked at, and standard input, left open as a web
// server may leave it, is never read (a read would hang until the time-out).
TEST_P(cgi_request_form, answers_as_a_plain_get)
{
    cgi_result result = run_cgi(bus_->address(), GetParam().request);
    EXPECT_EQ(result.output, success(example_document));
    expect_exit_zero(result);
    expect_quiet_stderr(result);
    expect_no_log(result);
}

INSTANTIATE_TEST_SUITE_P(
    requests, cgi_request_form,
    testing::Values(with("get", "GET"), with("head", "HEAD"),
                    with("query", "GET", "Brand=x&format=xml&callback=f"),
                    with("path_info", "GET", "", "/Brand/ProdNbr"),
                    post("post_body_open", "Brand=Other&ProdNbr=1", false),
                    post("post_body_closed", "Brand=Other&ProdNbr=1", true),
                    post("post_large_body", std::string(32 * 1024, 'b'), false),
                    post("post_empty_closed", "", true),
                    with_headers("headers", {"HTTP_ACCEPT=text/html", "HTTP_ACCEPT_LANGUAGE=de",
                                             "HTTP_COOKIE=session=1", "CONTENT_LENGTH=5"})),
    [](const testing::TestParamInfo<request_case>& info) { return info.param.name; });

// ---- the call itself --------------------------------------------------------------------------

// The bus alone; each test starts the service it needs.
class cgi_call : public bus_fixture<> {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start(bus_only())); }
};

// One synchronous "Get" per request, with the five names in their fixed order, nothing else.
TEST_F(cgi_call, sends_exactly_one_get_with_the_five_names)
{
    ASSERT_NO_FATAL_FAILURE(start_service());
    cgi_result result = run_cgi(bus_->address());
    EXPECT_EQ(result.output, success(example_document));
    EXPECT_EQ(service_->calls(), std::vector<std::string>{expected_call});
}

// Requests share nothing: each one makes its own call.
TEST_F(cgi_call, makes_a_call_per_request)
{
    ASSERT_NO_FATAL_FAILURE(start_service());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(run_cgi(bus_->address()).output, success(example_document));
    EXPECT_EQ(service_->calls(), std::vector<std::string>(3, expected_call));
}

// A bus that starts the service on demand, and nothing on it yet.
class cgi_activation : public bus_fixture<> {
  protected:
    void start_activatable(std::vector<std::string> service_args)
    {
        bus_options options;
        options.activatable = true;
        options.activatable_service_args = std::move(service_args);
        start(bus_only(options));
    }
};

// No call flags: the bus may start the service on demand, and the program gets its reply.
TEST_F(cgi_activation, service_started_on_demand_answers)
{
    ASSERT_NO_FATAL_FAILURE(start_activatable({}));
    cgi_result result = run_cgi(bus_->address());
    EXPECT_EQ(result.output, success(example_document));
    expect_exit_zero(result);
    expect_quiet_stderr(result);
    expect_no_log(result);
    EXPECT_EQ(bus_->activated_calls(), std::vector<std::string>{expected_call});
}

// A service that cannot be started is a failed call, with the bus's text.
TEST_F(cgi_activation, service_failing_to_start_is_a_failure)
{
    ASSERT_NO_FATAL_FAILURE(start_activatable({"--reply=not a reply"}));
    cgi_result result = run_cgi(bus_->address());
    expect_bare_500(result);
    BRANDINFO_REQUIRE_LOG_CAPTURE();
    EXPECT_TRUE(error_starting_with(result, std::string(call_failed) +
                                                "GDBus.Error:org.freedesktop.DBus.Error.Spawn."
                                                "ChildExited: "));
}

// Nothing owns the name and nothing can start it: the bus's own error text is logged.
TEST_F(cgi_call, service_absent_is_a_failure)
{
    cgi_result result = run_cgi(bus_->address());
    expect_bare_500(result);
    BRANDINFO_REQUIRE_LOG_CAPTURE();
    std::string bus_text = glib_call_error(bus_->address());
    EXPECT_NE(bus_text.find("org.freedesktop.DBus.Error.ServiceUnknown"), std::string::npos)
        << bus_text;
    EXPECT_EQ(single_error_record(result), call_failed + bus_text);
}

class cgi_policy : public bus_fixture<> {};

// The bus's policy refuses the call: a failed call like any other.
TEST_F(cgi_policy, refused_call_is_a_failure)
{
    bus_options options;
    options.policies = {bus_policy::deny_calls_to_service()};
    ASSERT_NO_FATAL_FAILURE(start(with_service({}, options)));
    cgi_result result = run_cgi(bus_->address());
    expect_bare_500(result);
    EXPECT_EQ(service_->calls(), std::vector<std::string>{});
    BRANDINFO_REQUIRE_LOG_CAPTURE();
    auto message = error_starting_with(
        result, std::string(call_failed) + "GDBus.Error:org.freedesktop.DBus.Error.AccessDenied: ");
    ASSERT_TRUE(message.has_value());
    EXPECT_NE(message->find("member=\"Get\""), std::string::npos) << *message;
}

// The service goes away without answering: the bus answers for it, the program fails cleanly.
TEST_F(cgi_call, service_vanishing_mid_call_is_a_failure)
{
    ASSERT_NO_FATAL_FAILURE(start_service({"--no-reply"}));
    cgi_result result = run_cgi_then(bus_->address(), *service_, [&] { (void)service_->stop(); });
    expect_bare_500(result);
    BRANDINFO_REQUIRE_LOG_CAPTURE();
    EXPECT_EQ(single_error_record(result),
              std::string(call_failed) +
                  "GDBus.Error:org.freedesktop.DBus.Error.NoReply: Message recipient "
                  "disconnected from message bus without replying");
}

// The bus itself goes away during the call: still the bare 500, not a crash or a hang.
TEST_F(cgi_call, bus_vanishing_mid_call_is_a_failure)
{
    ASSERT_NO_FATAL_FAILURE(start_service({"--no-reply"}));
    cgi_result result = run_cgi_then(bus_->address(), *service_, [&] { bus_->stop(); });
    expect_bare_500(result);
    BRANDINFO_REQUIRE_LOG_CAPTURE();
    auto message = error_starting_with(result, call_failed);
    ASSERT_TRUE(message.has_value());
    EXPECT_GT(message->size(), std::string(call_failed).size()) << *message;
}

// A service that never answers: the bus library's default time-out (25 s) ends the call, so
// a request cannot hang the web server for ever. Takes those 25 seconds.
TEST_F(cgi_call, unanswered_call_times_out)
{
    ASSERT_NO_FATAL_FAILURE(start_service({"--no-reply"}));
    const auto started = std::chrono::steady_clock::now();
    cgi_result result = run_cgi(bus_->address(), {}, 90);
    const auto took = std::chrono::steady_clock::now() - started;
    expect_bare_500(result);
    // Not a timing test: only that it waited for the library's time-out, not for something else.
    EXPECT_GE(took, std::chrono::seconds(24));
    BRANDINFO_REQUIRE_LOG_CAPTURE();
    EXPECT_EQ(single_error_record(result), std::string(call_failed) + "Timeout was reached");
}

// ---- a bus that never completes the connection ----------------------------------------------

// The bus takes the connection and never finishes it: the program gives up after the bus
// library's time-out (25 s), as for an unanswered call, and leaves no process behind. Takes
// those 25 seconds.
void expect_connection_time_out(const std::string& address)
{
    // The program must end by itself within 30 s; a wrapper or an emulator gets more.
    const int bound = cgi_wrapper_prefix().empty() && emulator_prefix().empty() ? 30 : 60;
    const auto started = std::chrono::steady_clock::now();
    cgi_result result = run_cgi(address, {}, bound);
    const auto took = std::chrono::steady_clock::now() - started;
    expect_bare_500(result);
    // Not a timing test: only that it waited for the time-out, not for something else.
    EXPECT_GE(took, std::chrono::seconds(24));
    // Its process group (the program, and whatever it might have started) is gone.
    EXPECT_NE(kill(-result.pid, 0), 0) << "a process of the program is left";
    BRANDINFO_REQUIRE_LOG_CAPTURE();
    EXPECT_EQ(single_error_record(result), "Failed to get connection: Timeout was reached");
}

class cgi_wedged_bus : public bus_fixture<> {};

// The daemon is stopped (SIGSTOP): the kernel still takes the connection, nobody answers it.
TEST_F(cgi_wedged_bus, stopped_daemon_gives_500_after_the_connection_time_out)
{
    ASSERT_NO_FATAL_FAILURE(start(bus_only()));
    bus_->pause();
    expect_connection_time_out(bus_->address());
    bus_->stop();
}

// A socket that accepts the connection and never speaks.
TEST_F(cgi_wedged_bus, silent_listener_gives_500_after_the_connection_time_out)
{
    temp_dir dir("brandinfo-silent-");
    ASSERT_FALSE(dir.path().empty());
    silent_listener listener(dir / "socket");
    ASSERT_FALSE(HasFatalFailure());
    expect_connection_time_out(listener.address());
    EXPECT_EQ(listener.accepted(), 1u);
}

// ---- no bus ----------------------------------------------------------------------------------

struct address_case {
    std::string name;
    std::string address; // "@" stands for a fresh temporary folder
};

std::ostream& operator<<(std::ostream& out, const address_case& c)
{
    return out << c.name;
}

// A socket file that nobody listens on, as a crashed bus leaves it.
void make_stale_socket(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
}

// A folder with a socket nobody listens on and a plain file, and no bus.
class cgi_no_bus : public testing::TestWithParam<address_case> {
  protected:
    void SetUp() override
    {
        dir_ = temp_dir("brandinfo-no-bus-");
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_NO_FATAL_FAILURE(make_stale_socket(dir_ / "stale_socket"));
        ASSERT_TRUE(write_file(dir_ / "not_a_socket", "a plain file\n"));
    }
    temp_dir dir_;
};

// No connection: the bare 500, and GLib's own reason logged after the fixed text.
TEST_P(cgi_no_bus, answers_500_and_logs_the_connection_error)
{
    std::string address = GetParam().address;
    if (auto at = address.find('@'); at != std::string::npos)
        address.replace(at, 1, dir_.path());

    cgi_result result = run_cgi(address);
    expect_bare_500(result);
    BRANDINFO_REQUIRE_LOG_CAPTURE();
    std::string glib_text = glib_connection_error(address);
    ASSERT_NE(glib_text, "");
    EXPECT_EQ(single_error_record(result), "Failed to get connection: " + glib_text);
}

INSTANTIATE_TEST_SUITE_P(
    addresses, cgi_no_bus,
    testing::Values(address_case{"no_socket", "unix:path=@/absent_socket"},
                    address_case{"stale_socket", "unix:path=@/stale_socket"},
                    address_case{"not_a_socket", "unix:path=@/not_a_socket"},
                    address_case{"unknown_transport", "carrier-pigeon:coop=@"}),
    [](const testing::TestParamInfo<address_case>& info) { return info.param.name; });

} // namespace
