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

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace brandinfo_test;

const std::string expected_call =
    "Get (as) (['Brand', 'ProdFullName', 'ProdShortName', 'ProdNbr', 'ProdType'],)";

constexpr const char* call_failed = "Can not get the Brand Information: ";

// The calls the service receives in a failure case of tests/expected/failure-cases, as its row
// says: none, or the program's one.
std::vector<std::string> calls_of(const std::string& failure_case)
{
    if (expected_service_call(failure_case))
        return {expected_call};
    return {};
}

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
                     "GDBus.Error:org.freedesktop.DBus.Error.AccessDenied: Not now"},
        // The service's text cannot make a record of its own: each line break is escaped, and the
        // record stays one line in the log as on standard error.
        refusal_case{"line_breaks_escaped",
                     "--error=com.quorl.Test.Error.Forged:first line\nbrandinfo.cgi[1]: Failed to "
                     "get connection: forged\r\nthird",
                     "Can not get the Brand Information: GDBus.Error:com.quorl.Test.Error.Forged: "
                     "first line\\nbrandinfo.cgi[1]: Failed to get connection: forged\\r\\nthird"},
        // Every other control character too (C0, DEL, C1), in one visible form, and a backslash
        // so that the form is read one way; other text, UTF-8 included, unchanged.
        refusal_case{"control_characters_escaped",
                     "--error=com.quorl.Test.Error.Odd:esc\x1b[31mred\x7f tab\tback\\slash "
                     "nel\xc2\x85 csi\xc2\x9b bell\x07 \xc3\xa4",
                     "Can not get the Brand Information: GDBus.Error:com.quorl.Test.Error.Odd: "
                     "esc\\x1b[31mred\\x7f tab\\tback\\\\slash nel\\xc2\\x85 csi\\xc2\\x9b "
                     "bell\\x07 \xc3\xa4"}),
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
    EXPECT_EQ(expect_record_of(result, "service absent"),
              call_failed + glib_call_error(bus_->address()));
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
    EXPECT_EQ(service_->calls(), calls_of("policy removed"));
    BRANDINFO_REQUIRE_LOG_CAPTURE();
    auto message = expect_record_of(result, "policy removed");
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
    EXPECT_EQ(expect_record_of(result, "service crashing"),
              std::string(call_failed) +
                  "GDBus.Error:org.freedesktop.DBus.Error.NoReply: Message recipient "
                  "disconnected from message bus without replying");
}

// The service exits as the call reaches it, as one that crashes there (the mode the shell tests'
// "service crashing" activates): the call was received, the service ended by itself, the bus's
// NoReply is the program's one record.
TEST_F(cgi_call, service_crashing_on_the_call_is_a_failure)
{
    ASSERT_NO_FATAL_FAILURE(start_service({"--exit-on-call"}));
    cgi_result result = run_cgi(bus_->address());
    expect_bare_500(result);
    EXPECT_EQ(service_->calls(), calls_of("service crashing"));
    const int status = service_->stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "the service's status " << status;
    BRANDINFO_REQUIRE_LOG_CAPTURE();
    (void)expect_record_of(result, "service crashing");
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
    cgi_result result = run_cgi(bus_->address(), {}, patience_seconds());
    const auto took = std::chrono::steady_clock::now() - started;
    expect_bare_500(result);
    // Not a timing test: only that it waited for the library's time-out, not for something else.
    EXPECT_GE(took, program_bound("call") - std::chrono::seconds(1));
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
    EXPECT_GE(took, program_bound("connection") - std::chrono::seconds(1));
    // Its process group (the program, and whatever it might have started) is gone.
    EXPECT_NE(kill(-result.pid, 0), 0) << "a process of the program is left";
    BRANDINFO_REQUIRE_LOG_CAPTURE();
    (void)expect_record_of(result, "bus wedged");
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
    EXPECT_EQ(expect_record_of(result, "bus stopped"), "Failed to get connection: " + glib_text);
}

INSTANTIATE_TEST_SUITE_P(
    addresses, cgi_no_bus,
    testing::Values(address_case{"no_socket", "unix:path=@/absent_socket"},
                    address_case{"stale_socket", "unix:path=@/stale_socket"},
                    address_case{"not_a_socket", "unix:path=@/not_a_socket"},
                    address_case{"unknown_transport", "carrier-pigeon:coop=@"}),
    [](const testing::TestParamInfo<address_case>& info) { return info.param.name; });

// ---- a system log that takes no record ------------------------------------------------------

// What a record on standard error starts with: the program's name and its pid.
std::string stderr_head(const cgi_result& result)
{
    return "brandinfo.cgi[" + std::to_string(result.pid) + "]: ";
}

// The line a record that the log did not take leaves on standard error.
std::string stderr_record(const cgi_result& result, const std::string& message)
{
    return stderr_head(result) + message + "\n";
}

// Only the capture's own filler records in a full log: none of the program's got there.
void expect_only_filler(const cgi_result& result)
{
    EXPECT_FALSE(result.log.empty());
    for (const std::string& record : result.log)
        EXPECT_EQ(record, "") << "a record reached the full log";
}

// Where a record goes that the log does not take is the log library's business: the stand-in's
// is tested here, a device's own is only held to the process deadline.
std::string device_log_library()
{
    return BRANDINFO_DEVICE_LOG_LIBRARY ? "the device's own log library decides where a record "
                                          "goes that the log does not take"
                                        : "";
}

// The log library a full-log case runs the program with: the stand-in, which gives a record the
// log does not take to standard error within its bound; one of the device's kind, which hands each
// record to syslog(3) and so blocks on a full log socket (built here by tools/sdk and loaded in
// place of the stand-in, or the device's own that the program links); or whichever this program
// has, the blocking one where it can load it.
enum class log_library { stand_in, blocking, any };

class cgi_full_log : public bus_fixture<> {
  protected:
    // The set-up every case shares: the bus alone, and request_ with the log's queue full (and
    // standard error a full pipe too, with stderr_full), its program given `library`. Skips where
    // that library or the log's capture is not to be had here; blocking_ says which it got.
    void set_up(log_library library, bool stderr_full)
    {
        if (library == log_library::stand_in)
            BRANDINFO_REQUIRE(device_log_library());
        // This machine's library cannot stand in for the log library of a program of another
        // machine (an arm64 package's, under qemu-user): that one keeps its bounded stand-in.
        const std::string library_dir = library == log_library::stand_in || cgi_is_foreign()
                                            ? ""
                                            : BRANDINFO_SYSLOG_QUORLLOG_DIR;
        blocking_ = !library_dir.empty() ||
                    (library != log_library::stand_in && BRANDINFO_DEVICE_LOG_LIBRARY);
        if (library == log_library::blocking && !blocking_)
            BRANDINFO_REQUIRE("no log library that blocks for this program");
        BRANDINFO_REQUIRE_LOG_CAPTURE();
        ASSERT_NO_FATAL_FAILURE(start(bus_only()));
        request_.log_full = true;
        request_.stderr_full = stderr_full;
        if (!library_dir.empty())
            request_.extra_env.push_back("LD_LIBRARY_PATH=" + library_dir);
    }

    cgi_request request_;
    bool blocking_ = false;
};

// The shared set-up of a case of cgi_full_log, and its end where it skips or fails.
#define FULL_LOG_SET_UP(library, stderr_full)                                                      \
    do {                                                                                           \
        set_up(library, stderr_full);                                                              \
        if (IsSkipped() || HasFatalFailure())                                                      \
            return;                                                                                \
    } while (false)

// The syslog daemon has stopped reading and the log socket's queue is full: the record cannot
// wait for it. Within the log library's bound (1 s) it goes to standard error, the web server's
// error log, and the request ends with the bare 500; run_cgi fails the test should it hang.
TEST_F(cgi_full_log, record_goes_to_standard_error_and_the_request_ends)
{
    FULL_LOG_SET_UP(log_library::stand_in, false);
    cgi_result result = run_cgi(bus_->address(), request_, patience_seconds());
    EXPECT_EQ(result.output, failure_response);
    expect_exit_zero(result);
    EXPECT_NE(kill(-result.pid, 0), 0) << "a process of the program is left";
    std::string bus_text = glib_call_error(bus_->address());
    EXPECT_NE(result.error_output.find(stderr_record(result, call_failed + bus_text)),
              std::string::npos)
        << result.error_output;
    expect_only_filler(result);
}

// Standard error a full pipe too, as one stuck logger holding the log socket and the web server's
// error stream leaves it: the record waits its second for each and is dropped, and the request
// ends with the bare 500, long before the deadline. Timed on the program's own process.
TEST_F(cgi_full_log, record_dropped_and_the_request_ends_when_standard_error_is_full_too)
{
    FULL_LOG_SET_UP(log_library::stand_in, true);
    const auto started = std::chrono::steady_clock::now();
    cgi_result result = run_cgi(bus_->address(), request_, patience_seconds());
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result.output, failure_response);
    expect_exit_zero(result);
    EXPECT_LT(took, program_bound("deadline")) << "the deadline ended it, not the log's bound";
    EXPECT_NE(kill(-result.pid, 0), 0) << "a process of the program is left";
}

// A log library that blocks and standard error a full pipe: at its deadline the program writes
// the 500, its own line to standard error blocks too, and a second alarm ends the process all the
// same.
TEST_F(cgi_full_log, process_ends_by_its_deadline_when_the_log_and_standard_error_block)
{
    FULL_LOG_SET_UP(log_library::blocking, true);
    cgi_result result = run_cgi(bus_->address(), request_, patience_seconds());
    EXPECT_EQ(result.output, failure_response);
    expect_exit_zero(result);
    EXPECT_FALSE(result.timed_out);
    EXPECT_NE(kill(-result.pid, 0), 0) << "a process of the program is left";
}

// Whatever the device's log library, the process ends by its deadline (55 s): here a log library
// of the device's kind that hands each message to syslog(3), which waits for ever on a full log
// socket. The bare 500 is the deadline's, which says so on standard error. A build whose program
// does not load the log library (the static one) keeps its bounded stand-in, and ends at once.
TEST_F(cgi_full_log, process_ends_by_its_deadline_with_a_log_library_that_blocks)
{
    FULL_LOG_SET_UP(log_library::any, false);
    cgi_result result = run_cgi(bus_->address(), request_, patience_seconds());
    EXPECT_EQ(result.output, failure_response);
    expect_exit_zero(result);
    EXPECT_NE(kill(-result.pid, 0), 0) << "a process of the program is left";
    EXPECT_NE(result.error_output.find(blocking_ ? deadline_message("query") : stderr_head(result)),
              std::string::npos)
        << result.error_output;
    expect_only_filler(result);
}

// A log library whose set-up never returns, and the web server gone (no reader of standard
// output): the deadline's 500 fails to be written, and its line on standard error, the only trace
// of the cause, must be written all the same, not cut off by SIGPIPE.
TEST_F(cgi_full_log, deadline_line_written_when_the_output_has_no_reader)
{
    const std::string library_dir = cgi_is_foreign() ? "" : BRANDINFO_STUCK_QUORLLOG_DIR;
    if (library_dir.empty())
        BRANDINFO_REQUIRE("no log library whose set-up hangs for this program");
    cgi_request request;
    request.stdout_unread = true;
    request.extra_env.push_back("LD_LIBRARY_PATH=" + library_dir);
    cgi_result result = run_cgi("unix:path=/nonexistent", request, patience_seconds());
    expect_exit_zero(result);
    EXPECT_EQ(result.error_output, deadline_message("log-setup"));
}

// ---- standard error in the response's own pipe -----------------------------------------------

// Where no log takes the record, it goes to standard error, which some web servers read from the
// pipe of standard output: the response is then the bare 500's header and, after it, the record,
// one line whatever the service's text, so that the text can make neither a header nor a body.
struct shared_output_case {
    const char* name;
    std::vector<std::string> service_args; // empty: the service absent
    std::string message;                   // the record's whole message
};

std::ostream& operator<<(std::ostream& out, const shared_output_case& c)
{
    return out << c.name;
}

class cgi_shared_output : public bus_fixture<testing::TestWithParam<shared_output_case>> {};

TEST_P(cgi_shared_output, record_comes_after_the_failure_header)
{
    BRANDINFO_REQUIRE(device_log_library());
    BRANDINFO_REQUIRE_LOG_CAPTURE();
    const auto& service_args = GetParam().service_args;
    ASSERT_NO_FATAL_FAILURE(start(service_args.empty() ? bus_only() : with_service(service_args)));
    cgi_request request;
    request.log_full = true;
    request.stderr_to_stdout = true;
    cgi_result result = run_cgi(bus_->address(), request, patience_seconds());
    std::string message = GetParam().message;
    if (message.empty())
        message = call_failed + glib_call_error(bus_->address());
    EXPECT_EQ(result.output, failure_response + stderr_record(result, message));
    expect_exit_zero(result);
    expect_only_filler(result);
}

INSTANTIATE_TEST_SUITE_P(
    records, cgi_shared_output,
    testing::Values(
        shared_output_case{"service_absent", {}, ""},
        shared_output_case{"status_text",
                           {"--error=com.quorl.Test.Error.Header:\r\nStatus: 200 OK\r\n"},
                           "Can not get the Brand Information: GDBus.Error:com.quorl.Test.Error."
                           "Header: \\r\\nStatus: 200 OK\\r\\n"},
        shared_output_case{"header_and_body_text",
                           {"--error=com.quorl.Test.Error.Header:boom\r\nSet-Cookie: session=x"
                            "\r\n\r\n{\"Brand\":{\"Brand\":\"Fake\"}}"},
                           "Can not get the Brand Information: GDBus.Error:com.quorl.Test.Error."
                           "Header: boom\\r\\nSet-Cookie: session=x\\r\\n\\r\\n"
                           "{\"Brand\":{\"Brand\":\"Fake\"}}"}),
    [](const testing::TestParamInfo<shared_output_case>& info) { return info.param.name; });

// ---- what the program inherits ----------------------------------------------------------------

// What a web server or a wrapper may leave the program with, beside its environment: the
// document must come all the same, byte for byte.
struct inherited_case {
    const char* name;
    std::vector<int> closed_descriptors;
    bool alarm_pending = false;
};

std::ostream& operator<<(std::ostream& out, const inherited_case& c)
{
    return out << c.name;
}

class cgi_inherited : public bus_fixture<testing::TestWithParam<inherited_case>> {};

// With GDBus's message dump on standard error, whatever holds descriptor 2 gets it: a bus
// socket there would carry the dump to the bus, which then drops the connection before the call.
// The service gets its call, and where standard output is open, the document is exact.
TEST_P(cgi_inherited, call_made_and_document_exact)
{
    if (!cgi_wrapper_prefix().empty() || !emulator_prefix().empty())
        BRANDINFO_REQUIRE("a wrapper or an emulator takes the descriptors and signals first");
    ASSERT_NO_FATAL_FAILURE(start(with_service({})));
    cgi_request request;
    request.closed_descriptors = GetParam().closed_descriptors;
    request.alarm_pending = GetParam().alarm_pending;
    request.extra_env = {"G_DBUS_DEBUG=message"};
    // A few runs: which object the kernel hands a free descriptor to varies between them.
    const auto& closed = request.closed_descriptors;
    const bool output_open = std::find(closed.begin(), closed.end(), 1) == closed.end();
    for (size_t run = 1; run <= 5; ++run) {
        cgi_result result = run_cgi(bus_->address(), request);
        EXPECT_EQ(service_->calls().size(), run)
            << "run " << run << ": no call reached the service";
        if (output_open) {
            EXPECT_EQ(result.output, success(example_document)) << "run " << run;
        }
        expect_exit_zero(result);
    }
}

INSTANTIATE_TEST_SUITE_P(states, cgi_inherited,
                         testing::Values(
                             // Blocked, raised, then the exec: the deadline must not fire at once.
                             inherited_case{"alarm_pending", {}, true},
                             // The next descriptors opened would take the closed numbers: GLib's
                             // eventfds and the bus socket, descriptor 2 among them.
                             inherited_case{"all_three_closed", {0, 1, 2}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- GLib's own output ----------------------------------------------------------------------

// Every debug output of GLib and GDBus the program's libraries honour; GDBus's goes to standard
// output unless the program sends it elsewhere.
const std::vector<std::string> glib_debug_env = {"G_DBUS_DEBUG=all", "G_MESSAGES_DEBUG=all"};

class cgi_glib_debug : public bus_fixture<> {};

// Standard output is the response, and nothing else reaches it: GLib's debug output, which a
// web server's environment may turn on (BusyBox httpd and fcgiwrap pass theirs on), goes to
// standard error.
TEST_F(cgi_glib_debug, response_is_exact_with_every_debug_output_on)
{
    ASSERT_NO_FATAL_FAILURE(start(bus_only()));
    cgi_request request;
    request.extra_env = glib_debug_env;
    {
        SCOPED_TRACE("service absent");
        cgi_result result = run_cgi(bus_->address(), request);
        EXPECT_EQ(result.output, failure_response);
        expect_exit_zero(result);
        EXPECT_NE(result.error_output.find("GDBus-debug:"), std::string::npos)
            << "the debug output went nowhere:\n"
            << result.error_output;
    }
    ASSERT_NO_FATAL_FAILURE(start_service());
    {
        SCOPED_TRACE("document");
        cgi_result result = run_cgi(bus_->address(), request);
        EXPECT_EQ(result.output, success(example_document));
        expect_exit_zero(result);
        EXPECT_NE(result.error_output.find("GDBus-debug:"), std::string::npos);
    }
}

// ---- process limits ---------------------------------------------------------------------------

// Runs the program under prlimit with this limit, in place of any wrapper (such as memcheck,
// whose own needs would use up the limit).
cgi_result run_cgi_limited(const std::string& address, const std::string& limit)
{
    cgi_request request;
    request.wrapper = std::vector<std::string>{"prlimit", limit};
    return run_cgi(address, request);
}

// The limits tell about the program only when nothing stands between it and them.
std::string limits_not_the_programs()
{
#if defined(__SANITIZE_ADDRESS__)
    return "AddressSanitizer's shadow memory needs more address space than any limit here";
#else
    return emulator_prefix().empty() && !cgi_is_foreign()
               ? ""
               : "under an emulator the limits are the emulator's";
#endif
}

// The one record of a failure, in the log or, where the log could not be had, on standard error.
std::string record_anywhere(const cgi_result& result)
{
    if (!result.log.empty()) {
        EXPECT_EQ(result.error_output, "");
        auto message = single_error_record(result);
        return message ? *message : "";
    }
    const std::string head = stderr_head(result);
    EXPECT_TRUE(result.error_output.starts_with(head)) << result.error_output;
    EXPECT_EQ(result.error_output.find('\n'), result.error_output.size() - 1)
        << result.error_output;
    return result.error_output.starts_with(head)
               ? result.error_output.substr(head.size(),
                                            result.error_output.size() - head.size() - 1)
               : "";
}

class cgi_limits : public bus_fixture<> {};

// Five descriptors: the bus socket is the one that cannot be had, and the log socket neither.
// The 500 still carries its cause, on standard error.
TEST_F(cgi_limits, no_descriptor_for_the_bus_gives_500_with_the_cause)
{
    BRANDINFO_REQUIRE(limits_not_the_programs() + device_log_library());
    BRANDINFO_REQUIRE_LOG_CAPTURE();
    ASSERT_NO_FATAL_FAILURE(start());
    cgi_result result = run_cgi_limited(bus_->address(), "--nofile=5");
    EXPECT_EQ(result.output, failure_response);
    expect_exit_zero(result);
    EXPECT_EQ(record_anywhere(result),
              "Failed to get connection: Unable to create socket: Too many open files");
}

// The least stack limit the program keeps (docs/integrating.md): at 16 KiB it answers every time,
// the document and a failure with its record alike; a failure needs no more stack than a success.
// Where the stack lands varies from run to run, so a few runs of each.
TEST_F(cgi_limits, least_stack_limit_answers_the_document_and_a_failure_with_its_record)
{
    BRANDINFO_REQUIRE(limits_not_the_programs());
    BRANDINFO_REQUIRE_LOG_CAPTURE();
    ASSERT_NO_FATAL_FAILURE(start(bus_only()));
    const std::string stack = "--stack=" + std::to_string(16 << 10);
    for (int run = 1; run <= 5; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        cgi_result failed = run_cgi_limited(bus_->address(), stack);
        EXPECT_EQ(failed.output, failure_response);
        expect_exit_zero(failed);
        EXPECT_EQ(record_anywhere(failed), call_failed + glib_call_error(bus_->address()));
    }
    ASSERT_NO_FATAL_FAILURE(start_service());
    for (int run = 1; run <= 5; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        cgi_result answered = run_cgi_limited(bus_->address(), stack);
        EXPECT_EQ(answered.output, success(example_document));
        expect_exit_zero(answered);
    }
}

// A reply nested as deep as the bus passes it, after the dictionary the program reads: 64
// containers, variants counted, of them at most 32 arrays and 32 structs (a dictionary's entry
// counts as a struct). GDBus's worker parses it by recursion, about 15 KiB of stack more than a
// flat reply takes; at a stack limit of 16 KiB the worker had a stack of that size too, and died.
struct nested_case {
    std::string name;
    // Outermost first, each a container and how deep it nests: 'v' a variant, 'a' an array,
    // 's' a struct, 'd' a dictionary of one entry (an array and its entry).
    std::vector<std::pair<char, int>> levels;
};

std::ostream& operator<<(std::ostream& out, const nested_case& c)
{
    return out << c.name;
}

// The reply's GVariant text: the dictionary, then one string inside the containers.
std::string nested_reply(const nested_case& c)
{
    std::string opening;
    std::string closing;
    for (const auto& [container, depth] : c.levels) {
        for (int level = 0; level < depth; ++level) {
            switch (container) {
            case 'v':
                opening += "<", closing.insert(0, ">");
                break;
            case 'a':
                opening += "[", closing.insert(0, "]");
                break;
            case 's':
                opening += "(", closing.insert(0, ",)");
                break;
            default:
                opening += "{'k': ", closing.insert(0, "}");
                break;
            }
        }
    }
    return "({'Brand': 'Q'}, " + opening + "'x'" + closing + ")";
}

class cgi_deepest_reply : public bus_fixture<testing::TestWithParam<nested_case>> {};

// Answered at the least stack limit and at the usual default alike: the threads' stacks are the
// program's own size, whatever the limit. Where the main thread's stack lands varies from run to
// run, so a few runs at the least.
TEST_P(cgi_deepest_reply, answers_the_document_at_any_stack_limit)
{
    BRANDINFO_REQUIRE(limits_not_the_programs());
    ASSERT_NO_FATAL_FAILURE(start(with_service({"--reply=" + nested_reply(GetParam())})));
    const std::string document = "{\n  \"Brand\": {\n    \"Brand\": \"Q\"\n  }\n}";
    for (const long stack : {16L << 10, 16L << 10, 16L << 10, 8L << 20}) {
        SCOPED_TRACE("stack limit " + std::to_string(stack));
        cgi_result result = run_cgi_limited(bus_->address(), "--stack=" + std::to_string(stack));
        EXPECT_EQ(result.output, success(document));
        expect_exit_zero(result);
        expect_quiet_stderr(result);
    }
}

INSTANTIATE_TEST_SUITE_P(
    deepest, cgi_deepest_reply,
    testing::Values(nested_case{"variants_64", {{'v', 64}}},
                    nested_case{"arrays_32_of_structs_32", {{'a', 32}, {'s', 32}}},
                    nested_case{"structs_32_of_arrays_32", {{'s', 32}, {'a', 32}}},
                    nested_case{"dictionaries_32", {{'d', 32}}},
                    nested_case{"arrays_32_of_variants_32", {{'a', 32}, {'v', 32}}},
                    nested_case{"structs_32_of_variants_32", {{'s', 32}, {'v', 32}}},
                    nested_case{"variants_32_of_structs_32", {{'v', 32}, {'s', 32}}}),
    [](const testing::TestParamInfo<nested_case>& info) { return info.param.name; });

// A reply of 100,000 entries, as a file for the test service.
std::string write_huge_reply(const private_bus& bus)
{
    std::string reply = "({";
    for (int i = 0; i < 100000; ++i)
        reply += (i ? ", 'Key" : "'Key") + std::to_string(i) + "': 'Value " + std::to_string(i) +
                 " " + std::string(20, 'x') + "'";
    reply += "},)";
    const std::string file = bus.dir() + "/huge-reply";
    EXPECT_TRUE(write_file(file, reply));
    return file;
}

// The smallest address space, to 64 KiB, in which the program still answers with the document
// (`answered` is one where it does), found by halving.
long smallest_space_that_answers(const std::function<cgi_result(long)>& run_in, long answered)
{
    long fails = 16L << 20;
    while (answered - fails > (64L << 10)) {
        const long middle = fails + (answered - fails) / 2;
        (run_in(middle).output.starts_with(success_header) ? answered : fails) = middle;
    }
    return answered;
}

// The first run, a mebibyte at a time below `answered` down to 16 MiB below, that answers the
// bare 500. The space a run takes varies by a little (where its threads' memory lands): one may
// still answer, but only with the whole document, or end in GLib's abort: g_error's SIGTRAP for
// most of its allocations, abort(3)'s SIGABRT for its slice allocator's ("GSlice: failed to
// allocate").
std::optional<cgi_result> first_failure_below(const std::function<cgi_result(long)>& run_in,
                                              long answered, const std::string& document)
{
    for (long below = 1L << 20; below <= (16L << 20); below += 1L << 20) {
        cgi_result result = run_in(answered - below);
        if (result.output == failure_response)
            return result;
        if (result.output != document) {
            EXPECT_TRUE(result.signalled &&
                        (result.exit_status == SIGTRAP || result.exit_status == SIGABRT))
                << "neither the document, the 500 nor GLib's abort at " << answered - below
                << " bytes:\n"
                << result.output.substr(0, 200) << result.error_output;
        }
    }
    return std::nullopt;
}

// Memory runs out while the document is made. Below the smallest address space in which the
// program answers, the allocation that no longer fits is the largest and last, the document's
// text; close to that size a small one of GLib's (its worker thread's) may fail first, and GLib
// aborts after its own record (SIGTRAP or SIGABRT), so the limit goes down a mebibyte at a time
// until the document's fails. Its bare 500 carries a record of its cause, as every other failure
// does.
TEST_F(cgi_limits, no_memory_for_the_document_gives_500_with_the_cause)
{
    BRANDINFO_REQUIRE(limits_not_the_programs());
    BRANDINFO_REQUIRE_LOG_CAPTURE();
    ASSERT_NO_FATAL_FAILURE(start_bus());
    ASSERT_NO_FATAL_FAILURE(start_service({"--reply-file=" + write_huge_reply(*bus_)}));
    const auto run_in = [&](long bytes) {
        return run_cgi_limited(bus_->address(), "--as=" + std::to_string(bytes));
    };
    const long roomy = 4L << 30;
    const std::string document = run_in(roomy).output;
    ASSERT_TRUE(document.starts_with(success_header)) << document.substr(0, 200);
    const long answered = smallest_space_that_answers(run_in, roomy);
    std::optional<cgi_result> failed = first_failure_below(run_in, answered, document);
    ASSERT_TRUE(failed) << "no 500 down to 16 MiB below " << answered << " bytes";
    expect_exit_zero(*failed);
    EXPECT_EQ(single_error_record(*failed), "Can not write the Brand Information: out of memory");
}

} // namespace
