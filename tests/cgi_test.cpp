// SPDX-License-Identifier: MIT
// brandinfo.cgi end to end: the built program, run as a web server runs it, against a private
// system bus with the test service on it; output compared byte for byte, the system log read
// where the program sends it.
#include "bus.h"
#include "bus_fixture.h"
#include "bus_policy.h"
#include "cgi_processes.h"
#include "cgi_run.h"
#include "expectations.h"
#include "files.h"
#include "glib_owned.h"
#include "web_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <signal.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace brandinfo_test;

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
    EXPECT_EQ(service.wait_for_calls(program_bound("step")),
              std::vector<std::string>{expected_call});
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

// The longest record a log daemon keeps whole: BusyBox's syslogd keeps the first 1,023 bytes of a
// datagram (RFC 3164 allows 1,024). A pid of 7 digits makes the longest head,
// "<11>Mmm dd hh:mm:ss brandinfo.cgi[PID]: ", 44 bytes, which leaves 979 for the message, its
// mark included.
constexpr size_t record_limit = 1023;
constexpr size_t longest_pid = 7;
constexpr size_t message_limit = 979;
const std::string cut_mark = " [cut]";

// A failure whose error text is a few ASCII bytes and then one unit again and again: a character
// or a byte, which the record carries as `logged`. The ASCII bytes put `fits` bytes of a logged
// unit before the point where the message is cut; the units' logged form passes the room after
// the ASCII bytes by `beyond` bytes (0: it fills the room exactly, and nothing is cut).
struct cut_case {
    std::string name;
    std::string unit;
    std::string logged;
    size_t fits = 0;
    size_t beyond = 4096;
    // The text GLib gives for a bus address of those bytes, which may be no UTF-8 (the service's
    // D-Bus error is always UTF-8).
    bool in_the_address = false;
};

std::ostream& operator<<(std::ostream& out, const cut_case& c)
{
    return out << c.name;
}

constexpr const char* long_error_name = "com.quorl.Test.Error.Long";

// The parts of a case's message: what comes before the units (the program's lead, the error's
// own), and the units themselves.
struct cut_layout {
    std::string lead;
    size_t room = 0; // what is left of message_limit after the lead
    size_t units = 0;
};

cut_layout layout_of(const cut_case& c, const std::string& error_lead)
{
    const size_t width = c.logged.size();
    const size_t bytes_before = error_lead.size();
    const size_t filler = (message_limit - cut_mark.size() - bytes_before - c.fits) % width;
    cut_layout layout{error_lead + std::string(filler, 'a'), 0, 0};
    layout.room = message_limit - layout.lead.size();
    layout.units = (layout.room + c.beyond) / width;
    return layout;
}

std::string repeated(const std::string& unit, size_t count)
{
    std::string text;
    text.reserve(unit.size() * count);
    for (size_t i = 0; i < count; ++i)
        text += unit;
    return text;
}

// The whole message: the units that fit, or those that leave room for the mark and the mark.
std::string cut_message(const cut_case& c, const cut_layout& layout)
{
    const size_t width = c.logged.size();
    if (layout.units * width <= layout.room)
        return layout.lead + repeated(c.logged, layout.units);
    return layout.lead + repeated(c.logged, (layout.room - cut_mark.size()) / width) + cut_mark;
}

// What GLib's text for a bus address that begins with `unit` says before it: "Unknown or
// unsupported transport “", the program's lead before that.
std::string address_error_lead(const std::string& unit)
{
    const std::string text = glib_connection_error(unit + ":x=y");
    const size_t at = text.find(unit);
    EXPECT_NE(at, std::string::npos) << text;
    return "Failed to get connection: " + text.substr(0, at);
}

// The service's error, or a bus address GLib refuses with a text that holds it: "Unknown or
// unsupported transport “TRANSPORT” for address “ADDRESS”".
class cgi_long_error : public bus_fixture<testing::TestWithParam<cut_case>> {
  protected:
    void SetUp() override
    {
        const cut_case& c = GetParam();
        const std::string error_lead =
            c.in_the_address ? address_error_lead(c.unit)
                             : std::string(call_failed) + "GDBus.Error:" + long_error_name + ": ";
        ASSERT_FALSE(HasFailure());
        layout_ = layout_of(c, error_lead);
        const std::string text =
            layout_.lead.substr(error_lead.size()) + repeated(c.unit, layout_.units);
        if (c.in_the_address) {
            address_ = text + ":x=y";
            return;
        }
        ASSERT_NO_FATAL_FAILURE(
            start(with_service({"--error=" + std::string(long_error_name) + ":" + text})));
        address_ = bus_->address();
    }

    cut_layout layout_;
    std::string address_;
};

// The record is one datagram that BusyBox's syslogd keeps whole, whatever the pid: the message
// is cut before the character or escape that would leave no room for the mark, never inside one,
// and marked; a message that fits is whole, unmarked. It is valid UTF-8.
TEST_P(cgi_long_error, logs_one_record_that_a_log_daemon_keeps_whole)
{
    cgi_result result = run_cgi(address_);
    expect_bare_500(result);
    BRANDINFO_REQUIRE_LOG_CAPTURE();
    auto message = single_error_record(result);
    ASSERT_TRUE(message.has_value());
    const std::string expected = cut_message(GetParam(), layout_);
    EXPECT_EQ(*message, expected);
    EXPECT_EQ(message->size(),
              GetParam().beyond == 0 ? message_limit : message_limit - GetParam().fits);
    EXPECT_LE(result.log.front().size() + longest_pid - std::to_string(result.pid).size(),
              record_limit);
    EXPECT_TRUE(g_utf8_validate(message->data(), static_cast<gssize>(message->size()), nullptr));
}

// Through the log daemon of a small device, BusyBox's syslogd: the line it writes ends in the
// whole message, the mark included.
TEST_P(cgi_long_error, busybox_syslogd_keeps_the_record_whole)
{
    BRANDINFO_REQUIRE(busybox_syslog_unavailable());
    const auto patience = std::chrono::seconds(patience_seconds());
    busybox_syslog syslogd(patience);
    ASSERT_TRUE(syslogd.running());
    cgi_request request;
    // Into syslogd's namespace, then as the program is run here (an emulator, say).
    std::vector<std::string> wrapper = syslogd.wrapper();
    for (const std::string& word : cgi_wrapper_prefix())
        wrapper.push_back(word);
    request.wrapper = wrapper;
    cgi_result result = run_cgi(address_, request);
    EXPECT_EQ(result.output, failure_response);
    const std::string head = "brandinfo.cgi[" + std::to_string(result.pid) + "]: ";
    auto line = syslogd.line_with(head, patience);
    ASSERT_TRUE(line.has_value()) << "no record of the program in syslogd's file";
    EXPECT_TRUE(line->ends_with(head + cut_message(GetParam(), layout_))) << *line;
}

// The units: each width of UTF-8 and each escape, the cut at every byte of one.
INSTANTIATE_TEST_SUITE_P(
    texts, cgi_long_error,
    testing::Values(cut_case{"ascii", "a", "a"}, cut_case{"ascii_at_the_limit", "a", "a", 0, 0},
                    cut_case{"ascii_one_past_the_limit", "a", "a", 0, 1},
                    cut_case{"two_byte_fits_0", "\xc3\xb6", "\xc3\xb6", 0},
                    cut_case{"two_byte_fits_1", "\xc3\xb6", "\xc3\xb6", 1},
                    cut_case{"three_byte_fits_0", "\xe6\x97\xa5", "\xe6\x97\xa5", 0},
                    cut_case{"three_byte_fits_1", "\xe6\x97\xa5", "\xe6\x97\xa5", 1},
                    cut_case{"three_byte_fits_2", "\xe6\x97\xa5", "\xe6\x97\xa5", 2},
                    cut_case{"four_byte_fits_0", "\xf0\x9f\x93\xb7", "\xf0\x9f\x93\xb7", 0},
                    cut_case{"four_byte_fits_1", "\xf0\x9f\x93\xb7", "\xf0\x9f\x93\xb7", 1},
                    cut_case{"four_byte_fits_2", "\xf0\x9f\x93\xb7", "\xf0\x9f\x93\xb7", 2},
                    cut_case{"four_byte_fits_3", "\xf0\x9f\x93\xb7", "\xf0\x9f\x93\xb7", 3},
                    cut_case{"control_fits_0", "\x01", "\\x01", 0},
                    cut_case{"control_fits_1", "\x01", "\\x01", 1},
                    cut_case{"control_fits_2", "\x01", "\\x01", 2},
                    cut_case{"control_fits_3", "\x01", "\\x01", 3},
                    cut_case{"line_break_fits_1", "\n", "\\n", 1},
                    cut_case{"backslash_fits_1", "\\", "\\\\", 1},
                    cut_case{"line_separator_fits_0", "\xe2\x80\xa8", "\\xe2\\x80\\xa8", 0},
                    cut_case{"line_separator_fits_4", "\xe2\x80\xa8", "\\xe2\\x80\\xa8", 4},
                    cut_case{"line_separator_fits_11", "\xe2\x80\xa8", "\\xe2\\x80\\xa8", 11},
                    cut_case{"paragraph_separator", "\xe2\x80\xa9", "\\xe2\\x80\\xa9", 7},
                    cut_case{"right_to_left_override", "\xe2\x80\xae", "\\xe2\\x80\\xae", 2},
                    cut_case{"right_to_left_isolate", "\xe2\x81\xa7", "\\xe2\\x81\\xa7", 9},
                    cut_case{"invalid_byte_fits_0", "\xff", "\\xff", 0, 4096, true},
                    cut_case{"invalid_byte_fits_3", "\xff", "\\xff", 3, 4096, true}),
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
    testing::Values(with("get", "GET"), with("method_not_head_in_another_case", "head"),
                    with("query", "GET", "Brand=x&format=xml&callback=f"),
                    with("path_info", "GET", "", "/Brand/ProdNbr"),
                    post("post_body_open", "Brand=Other&ProdNbr=1", false),
                    post("post_body_closed", "Brand=Other&ProdNbr=1", true),
                    post("post_large_body", std::string(32 * 1024, 'b'), false),
                    post("post_empty_closed", "", true),
                    with_headers("headers", {"HTTP_ACCEPT=text/html", "HTTP_ACCEPT_LANGUAGE=de",
                                             "HTTP_COOKIE=session=1", "CONTENT_LENGTH=5"})),
    [](const testing::TestParamInfo<request_case>& info) { return info.param.name; });

// ---- HEAD: the headers alone -------------------------------------------------------------------

// A HEAD gets the headers of the GET's answer and no body (a body there, which a server may pass
// on, would be read as the start of the next response on the connection); its call is made all
// the same, so that a failure is its bare 500 with its record, as for a GET.
class cgi_head : public bus_fixture<> {
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(start(bus_only()));
        request_.method = "HEAD";
        request_.query = "Brand=x";
    }
    cgi_request request_;
};

TEST_F(cgi_head, document_answered_with_its_headers_alone)
{
    ASSERT_NO_FATAL_FAILURE(start_service());
    cgi_result result = run_cgi(bus_->address(), request_);
    EXPECT_EQ(result.output, success_header);
    expect_exit_zero(result);
    expect_quiet_stderr(result);
    expect_no_log(result);
    EXPECT_EQ(service_->calls(), std::vector<std::string>{expected_call});
}

TEST_F(cgi_head, failure_answered_with_the_bare_500_and_its_record)
{
    cgi_result result = run_cgi(bus_->address(), request_);
    expect_bare_500(result);
    BRANDINFO_REQUIRE_LOG_CAPTURE();
    (void)expect_record_of(result, "service absent");
}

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
    // The program must end by itself, by the connection's time-out and before its deadline,
    // which would end it otherwise (its record says which bound ended it); the test waits for it
    // with its patience.
    const auto started = std::chrono::steady_clock::now();
    cgi_result result = run_cgi(address, {}, patience_seconds());
    const auto took = std::chrono::steady_clock::now() - started;
    expect_bare_500(result);
    // Not a timing test: only that it waited for the time-out, not for something else.
    EXPECT_GE(took, program_bound("connection") - std::chrono::seconds(1));
    EXPECT_LT(took, program_bound("deadline"));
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

// The folder of a log library whose set-up never returns (support/stuck_quorllog.c) that this
// program can load; empty where there is none: this machine's cannot stand in for the library of
// a program of another machine.
std::string stuck_log_library_dir()
{
    return cgi_is_foreign() ? "" : BRANDINFO_STUCK_QUORLLOG_DIR;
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
    const std::string library_dir = stuck_log_library_dir();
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

// A text many times the record's limit: on standard error too, its message is cut to the limit.
shared_output_case long_text()
{
    const std::string lead = std::string(call_failed) + "GDBus.Error:" + long_error_name + ": ";
    return {"long_text_cut",
            {"--error=" + std::string(long_error_name) + ":" + std::string(4096, 'x')},
            lead + std::string(message_limit - cut_mark.size() - lead.size(), 'x') + cut_mark};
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
                           "{\"Brand\":{\"Brand\":\"Fake\"}}"},
        long_text()),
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

// A reply of `entries` entries (about 50 bytes each in the document), as a file for the test
// service.
std::string write_huge_reply(const private_bus& bus, int entries = 100000)
{
    std::string reply = "({";
    for (int i = 0; i < entries; ++i)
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
// still answer, but only with the whole document, or end in GLib's abort after the 500: g_error's
// SIGTRAP for most of its allocations, abort(3)'s SIGABRT for its slice allocator's ("GSlice:
// failed to allocate").
std::optional<cgi_result> first_failure_below(const std::function<cgi_result(long)>& run_in,
                                              long answered, const std::string& document)
{
    for (long below = 1L << 20; below <= (16L << 20); below += 1L << 20) {
        cgi_result result = run_in(answered - below);
        if (result.output == failure_response && !result.signalled)
            return result;
        if (result.output != document) {
            EXPECT_TRUE(result.output == failure_response && result.signalled &&
                        (result.exit_status == SIGTRAP || result.exit_status == SIGABRT))
                << "neither the document, the 500 nor GLib's abort after the 500 at "
                << answered - below << " bytes:\n"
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

// ---- fatal ends: the 500 first ------------------------------------------------------------------

// What a process that ends by a signal before its response must have written: the bare 500.
void expect_fatal_end(const cgi_result& result, int signal)
{
    EXPECT_EQ(result.output, failure_response);
    EXPECT_TRUE(result.signalled && !result.timed_out && result.exit_status == signal)
        << "exit " << result.exit_status << (result.signalled ? " (signal)" : "");
}

// GLib ends the process after its fatal message when it cannot create a thread or an event
// descriptor: the 500 goes out first, then the message, the failure's record, and the process
// ends by GLib's SIGTRAP. Where the log takes no record and standard error is the response's own
// pipe (mini_httpd), the record is the body, after the header, never a header itself.
struct fatal_limit_case {
    const char* name;
    const char* limit;   // prlimit's option
    bool as_web_user;    // RLIMIT_NPROC binds only a user without privileges
    const char* message; // GLib's fatal message, the whole of it
};

std::ostream& operator<<(std::ostream& out, const fatal_limit_case& c)
{
    return out << c.name;
}

class cgi_fatal_limit : public bus_fixture<testing::TestWithParam<fatal_limit_case>> {
  protected:
    void SetUp() override
    {
        BRANDINFO_REQUIRE(limits_not_the_programs());
        BRANDINFO_REQUIRE_LOG_CAPTURE();
        bus_options every_user;
        every_user.socket_world_accessible = true;
        ASSERT_NO_FATAL_FAILURE(start(with_service({}, every_user)));
        request_.wrapper = std::vector<std::string>{"prlimit", GetParam().limit};
        if (GetParam().as_web_user)
            request_.user = web_user;
    }
    cgi_request request_;
};

TEST_P(cgi_fatal_limit, answers_500_before_glibs_record)
{
    cgi_result result = run_cgi(bus_->address(), request_);
    expect_fatal_end(result, SIGTRAP);
    EXPECT_EQ(record_anywhere(result), GetParam().message);
}

TEST_P(cgi_fatal_limit, record_in_the_shared_pipe_comes_after_the_header)
{
    request_.log_full = true;
    request_.stderr_to_stdout = true;
    cgi_result result = run_cgi(bus_->address(), request_);
    EXPECT_EQ(result.output, failure_response + stderr_record(result, GetParam().message));
    EXPECT_TRUE(result.signalled && result.exit_status == SIGTRAP) << result.exit_status;
}

INSTANTIATE_TEST_SUITE_P(
    limits, cgi_fatal_limit,
    testing::Values(
        fatal_limit_case{"no_thread", "--nproc=1", true,
                         "creating thread '': Error creating thread: Resource temporarily "
                         "unavailable"},
        fatal_limit_case{"no_event_descriptor", "--nofile=7", false,
                         "Creating pipes for GWakeup: Too many open files"}),
    [](const testing::TestParamInfo<fatal_limit_case>& info) { return info.param.name; });

// Waits, within the patience, until `ready` says the program is in the step; false (with a test
// failure) when it never is.
bool wait_until(const std::function<bool()>& ready)
{
    const auto deadline = std::chrono::steady_clock::now() + program_bound("patience");
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the program never got to the step";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A crash, or a fatal signal from outside, in a step where the program waits: the bare 500, one
// line naming the signal and the step on standard error, and the end by that same signal, so
// that a core dump and the server's log of the crash stay. The log's set-up is held by a log
// library whose set-up never returns (and makes a file as it begins), the query by a service
// that never answers.
struct fatal_signal_case {
    const char* name;
    int signal;
    const char* step; // as the line names it
};

std::ostream& operator<<(std::ostream& out, const fatal_signal_case& c)
{
    return out << c.name;
}

class cgi_fatal_signal : public bus_fixture<testing::TestWithParam<fatal_signal_case>> {};

TEST_P(cgi_fatal_signal, answers_500_and_names_the_signal_and_the_step)
{
    const fatal_signal_case& c = GetParam();
    cgi_request request;
    std::function<bool()> in_step;
    if (std::string_view(c.step) == "setting up the log") {
        const std::string library_dir = stuck_log_library_dir();
        if (library_dir.empty())
            BRANDINFO_REQUIRE("no log library whose set-up hangs for this program");
        ASSERT_NO_FATAL_FAILURE(start(bus_only()));
        const std::string ready = bus_->dir() + "/in-the-log-setup";
        request.extra_env = {"LD_LIBRARY_PATH=" + library_dir, "BRANDINFO_STUCK_READY=" + ready};
        in_step = [ready] { return access(ready.c_str(), F_OK) == 0; };
    } else {
        ASSERT_NO_FATAL_FAILURE(start(with_service({"--no-reply"})));
        in_step = [this] { return !service_->calls().empty(); };
    }
    std::promise<pid_t> started;
    request.started = [&started](pid_t pid) { started.set_value(pid); };
    cgi_result result;
    std::thread program([&] { result = run_cgi(bus_->address(), request, patience_seconds()); });
    const pid_t pid = started.get_future().get();
    if (pid > 0 && wait_until(in_step)) {
        EXPECT_EQ(kill(pid, c.signal), 0);
    }
    program.join();
    expect_fatal_end(result, c.signal);
    const std::string line = std::string("brandinfo.cgi: ended by SIG") + sigabbrev_np(c.signal) +
                             " while " + c.step + "\n";
    EXPECT_NE(result.error_output.find(line), std::string::npos) << result.error_output;
    expect_no_log(result);
}

INSTANTIATE_TEST_SUITE_P(
    signals, cgi_fatal_signal,
    testing::Values(
        fatal_signal_case{"segv_in_the_log_setup", SIGSEGV, "setting up the log"},
        fatal_signal_case{"segv_in_the_query", SIGSEGV, "asking the device information service"},
        fatal_signal_case{"bus_error", SIGBUS, "asking the device information service"},
        fatal_signal_case{"illegal_instruction", SIGILL, "asking the device information service"},
        fatal_signal_case{"arithmetic", SIGFPE, "asking the device information service"},
        fatal_signal_case{"abort", SIGABRT, "asking the device information service"},
        fatal_signal_case{"trap", SIGTRAP, "asking the device information service"}),
    [](const testing::TestParamInfo<fatal_signal_case>& info) { return info.param.name; });

// ---- the deadline while the response is written, or before anything has started -------------

class cgi_deadline : public bus_fixture<> {};

// The web server has stopped reading the document (standard output a pipe read only once the
// program has ended, the document of a large reply far more than it holds) and the deadline comes
// while the program writes it: the 200 is begun, so nothing of a failure may follow it, and
// standard error gets exactly the response's line, the one trace of what hung. Takes the
// deadline's 55 s.
TEST_F(cgi_deadline, response_line_alone_when_the_document_write_blocks)
{
    ASSERT_NO_FATAL_FAILURE(start_bus());
    // A document of about 1 MB: far more than the pipe's 64 KiB, and little enough that the
    // program is writing it long before the deadline even under memcheck on a loaded host (one
    // of 5 MB was still being made there at 55 s).
    ASSERT_NO_FATAL_FAILURE(start_service({"--reply-file=" + write_huge_reply(*bus_, 20000)}));
    cgi_request request;
    request.stdout_held = true;
    cgi_result result = run_cgi(bus_->address(), request, patience_seconds());
    expect_exit_zero(result);
    EXPECT_FALSE(result.timed_out);
    EXPECT_TRUE(result.output.starts_with(success_header)) << result.output.substr(0, 200);
    EXPECT_EQ(result.output.find("Status:"), std::string::npos) << "a failure after a begun 200";
    EXPECT_EQ(result.error_output, deadline_message("response"));
}

// The log's set-up never returns, so the program has one thread and no other can take the second
// alarm, and standard error is a full pipe: the deadline's 500 goes out, its line blocks, and the
// second alarm must still end the handler it interrupts. Takes the deadline's 57 s.
TEST_F(cgi_deadline, process_ends_when_the_log_set_up_hangs_and_standard_error_is_full)
{
    const std::string library_dir = stuck_log_library_dir();
    if (library_dir.empty())
        BRANDINFO_REQUIRE("no log library whose set-up hangs for this program");
    cgi_request request;
    request.stderr_full = true;
    request.extra_env.push_back("LD_LIBRARY_PATH=" + library_dir);
    cgi_result result = run_cgi("unix:path=/nonexistent", request, patience_seconds());
    EXPECT_FALSE(result.timed_out) << "the second alarm did not end the process";
    EXPECT_EQ(result.output, failure_response);
    expect_exit_zero(result);
}

// ---- standard descriptors left closed -------------------------------------------------------

struct closed_case {
    const char* name;
    std::vector<int> closed_descriptors;
};

std::ostream& operator<<(std::ostream& out, const closed_case& c)
{
    return out << c.name;
}

class cgi_standard_descriptors : public bus_fixture<testing::TestWithParam<closed_case>> {};

// Whether descriptor `fd` of process `pid` is /dev/null (the character device 1,3: a path would
// be the one of the log capture's own /dev).
bool is_dev_null(pid_t pid, int fd)
{
    struct stat info {};
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    return stat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode) && info.st_rdev == makedev(1, 3);
}

// A descriptor the web server left closed is /dev/null while the program works, whichever of its
// libraries opened what since (GLib's eventfds, the bus socket): looked at while the service
// holds the call, then the service stopped so that the call fails at once.
TEST_P(cgi_standard_descriptors, on_dev_null_while_the_program_waits)
{
    if (!cgi_wrapper_prefix().empty() || !emulator_prefix().empty())
        BRANDINFO_REQUIRE("a wrapper or an emulator takes the descriptors and signals first");
    ASSERT_NO_FATAL_FAILURE(start(with_service({"--no-reply"})));
    cgi_request request;
    request.closed_descriptors = GetParam().closed_descriptors;
    cgi_result result;
    std::thread program([&] { result = run_cgi(bus_->address(), request); });
    (void)service_->wait_for_calls(program_bound("patience"));
    cgi_filter below_the_test;
    below_the_test.below = {getpid()};
    const std::vector<pid_t> programs = cgi_processes(below_the_test);
    EXPECT_EQ(programs.size(), 1U) << "not one program waiting for its call";
    for (pid_t pid : programs)
        for (int fd : request.closed_descriptors)
            EXPECT_TRUE(is_dev_null(pid, fd)) << "descriptor " << fd << " is not /dev/null";
    service_->stop();
    program.join();
    expect_exit_zero(result);
}

INSTANTIATE_TEST_SUITE_P(descriptors, cgi_standard_descriptors,
                         testing::Values(closed_case{"standard_error", {2}},
                                         closed_case{"all_three", {0, 1, 2}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the record's time stamp ----------------------------------------------------------------

struct stamp_case {
    const char* name;
    const char* clock; // FAKETIME's start, in UTC
    const char* stamp; // how the record's time stamp begins
};

std::ostream& operator<<(std::ostream& out, const stamp_case& c)
{
    return out << c.name;
}

class cgi_record_stamp : public bus_fixture<testing::TestWithParam<stamp_case>> {};

// The program's environment beside the request's for libfaketime to start its wall clock at
// `clock`, in UTC. The monotonic clock stays the machine's, for GDBus's time-outs. A program
// built with AddressSanitizer is told that its runtime need not be the first library loaded.
std::vector<std::string> faketime_environment(const std::string& clock)
{
    std::vector<std::string> env = {std::string("LD_PRELOAD=") + BRANDINFO_FAKETIME_LIBRARY,
                                    "FAKETIME=@" + clock, "FAKETIME_DONT_FAKE_MONOTONIC=1",
                                    "TZ=UTC"};
#if defined(__SANITIZE_ADDRESS__)
    const char* asan_options = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan_options ? asan_options : "") +
                  ":verify_asan_link_order=0");
#endif
    return env;
}

// A record's time stamp as RFC 3164 and every syslog daemon write it: the day of the month two
// characters wide, a day of one digit after a space ("Jan  4"), never a zero. The program's clock
// set by libfaketime, so that the case holds on any day it runs.
TEST_P(cgi_record_stamp, day_written_as_rfc_3164_writes_it)
{
    // libfaketime is preloaded by the loader of the program's machine; an emulator's own loader
    // would be asked to preload it first.
    if (cgi_is_foreign() || !emulator_prefix().empty())
        BRANDINFO_REQUIRE("the clock of a program under an emulator cannot be set from here");
    BRANDINFO_REQUIRE(device_log_library());
    if (std::string(BRANDINFO_FAKETIME_LIBRARY).empty())
        BRANDINFO_REQUIRE("no libfaketime (tools/install-deps test)");
    BRANDINFO_REQUIRE_LOG_CAPTURE();
    ASSERT_NO_FATAL_FAILURE(start(bus_only()));
    cgi_request request;
    request.extra_env = faketime_environment(GetParam().clock);
    cgi_result result = run_cgi(bus_->address(), request);
    expect_bare_500(result);
    ASSERT_EQ(result.log.size(), 1U);
    const std::string& record = result.log.front();
    const size_t head = record.find('>') + 1;
    EXPECT_EQ(record.substr(head, std::string(GetParam().stamp).size()), GetParam().stamp)
        << record;
}

INSTANTIATE_TEST_SUITE_P(
    days, cgi_record_stamp,
    testing::Values(stamp_case{"one_digit", "2027-01-04 10:00:00", "Jan  4 10:00:"},
                    stamp_case{"two_digits", "2027-01-24 10:00:00", "Jan 24 10:00:"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
