// SPDX-License-Identifier: MIT
// The bus policy a device needs, deploy/dbus/com.quorl.BasicDeviceInfo1-webui.conf, on a bus
// with the default policy of Debian's own system bus, which denies method calls unless a policy
// allows them: the web server's user may call Get on the service, and nothing else of it.
#include "bus.h"
#include "cgi_run.h"
#include "expectations.h"
#include "web_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pwd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace brandinfo_test {
namespace {

using testing::HasSubstr;

constexpr const char* system_bus_config = "/usr/share/dbus-1/system.conf";
constexpr const char* access_denied = "GDBus.Error:org.freedesktop.DBus.Error.AccessDenied: ";

// The text from the first `from` to the end of the first `to` after it; empty if either is
// missing.
std::string element(const std::string& text, const std::string& from, const std::string& to)
{
    size_t begin = text.find(from);
    size_t end = begin == std::string::npos ? begin : text.find(to, begin);
    return end == std::string::npos ? "" : text.substr(begin, end + to.size() - begin);
}

// Debian's system bus policy with the snippet or without it. The service's own policy (it may
// own its name) comes with the service on a device; here the test service runs as root.
std::string device_policy(bool with_snippet, const std::string& service_policy = "")
{
    std::string policy =
        element(read_file(system_bus_config), "<policy context=\"default\">", "</policy>");
    EXPECT_FALSE(policy.empty()) << "no default policy in " << system_bus_config;
    policy += "\n<policy user=\"root\"><allow own=\"com.quorl.BasicDeviceInfo1\"/></policy>\n";
    policy += service_policy;
    if (with_snippet) {
        const std::string open = "<busconfig>", close = "</busconfig>";
        const std::string body = element(
            read_file(deploy_dir() + "/dbus/com.quorl.BasicDeviceInfo1-webui.conf"), open, close);
        EXPECT_FALSE(body.empty()) << "no <busconfig> in the snippet";
        if (!body.empty())
            policy += body.substr(open.size(), body.size() - open.size() - close.size());
    }
    return policy;
}

std::unique_ptr<private_bus> device_bus(bool with_snippet, const std::string& service_policy = "")
{
    bus_options options;
    options.policy_xml = device_policy(with_snippet, service_policy);
    options.replace_policy = true;
    options.socket_world_accessible = true;
    return std::make_unique<private_bus>(options);
}

// Runs the program as that user (setpriv in front of any wrapper), as a web server would.
cgi_result run_cgi_as(const std::string& user, const std::string& bus_address)
{
    const passwd* entry = getpwnam(user.c_str());
    EXPECT_NE(entry, nullptr) << "no user " << user;
    if (!entry)
        return {};
    const char* old = std::getenv("BRANDINFO_CGI_WRAPPER");
    const std::string saved = old ? old : "";
    const std::string wrapper = "setpriv --reuid=" + std::to_string(entry->pw_uid) +
                                " --regid=" + std::to_string(entry->pw_gid) + " --clear-groups " +
                                saved;
    setenv("BRANDINFO_CGI_WRAPPER", wrapper.c_str(), 1);
    cgi_result result = run_cgi(bus_address);
    if (old)
        setenv("BRANDINFO_CGI_WRAPPER", saved.c_str(), 1);
    else
        unsetenv("BRANDINFO_CGI_WRAPPER");
    return result;
}

// The response for the test service's example values, on a bus that lets everyone call.
std::string expected_success()
{
    private_bus open_bus;
    test_service service(open_bus);
    return run_cgi(open_bus.address()).output;
}

class bus_policy_test : public testing::Test {
  protected:
    void SetUp() override
    {
        BRANDINFO_REQUIRE(getuid() == 0 ? ""
                                        : "must run as root to run the program as another user");
    }
};

struct policy_case {
    const char* name;
    bool with_snippet;
    const char* user;
    bool allowed;
};

void PrintTo(const policy_case& value, std::ostream* out)
{
    *out << value.name;
}

class bus_policy_cases : public bus_policy_test, public testing::WithParamInterface<policy_case> {};

TEST_P(bus_policy_cases, only_the_web_server_user_may_get_with_the_snippet)
{
    BRANDINFO_REQUIRE_LOG_CAPTURE();
    const policy_case& test = GetParam();
    const std::string expected = test.allowed ? expected_success() : failure_response;
    auto bus = device_bus(test.with_snippet);
    test_service service(*bus);

    cgi_result result = run_cgi_as(test.user, bus->address());
    EXPECT_EQ(result.output, expected) << result.error_output;
    EXPECT_EQ(result.exit_status, 0);
    if (test.allowed) {
        EXPECT_THAT(service.calls(), testing::SizeIs(1));
        EXPECT_THAT(result.log, testing::IsEmpty());
    } else {
        // The bus refused the call: the service never saw it, and the log says why.
        EXPECT_THAT(service.calls(), testing::IsEmpty());
        ASSERT_THAT(result.log, testing::SizeIs(1));
        EXPECT_THAT(result.log[0], HasSubstr(std::string("Can not get the Brand Information: ") +
                                             access_denied + "Rejected send message"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    users, bus_policy_cases,
    testing::Values(policy_case{"web_user_with_snippet", true, web_user, true},
                    policy_case{"web_user_without_snippet", false, web_user, false},
                    policy_case{"other_user_with_snippet", true, "nobody", false}),
    [](const testing::TestParamInfo<policy_case>& info) { return std::string(info.param.name); });

// Calls the program never makes, from the web server's user through the snippet: only the first
// may pass. gdbus stands in for a process of that user that tries more.
void expect_web_user_may_call_only_get(const private_bus& bus)
{
    struct call {
        const char* name;
        const char* path;
        const char* method;
        std::vector<std::string> args;
        bool allowed;
    };
    const std::string object = "/com/quorl/BasicDeviceInfo1";
    const call calls[] = {
        {"Get", object.c_str(), "com.quorl.BasicDeviceInfo1.Get", {"['Brand']"}, true},
        {"another member", object.c_str(), "com.quorl.BasicDeviceInfo1.Set", {"['Brand']"}, false},
        {"another interface",
         object.c_str(),
         "org.freedesktop.DBus.Introspectable.Introspect",
         {},
         false},
        {"the properties",
         object.c_str(),
         "org.freedesktop.DBus.Properties.GetAll",
         {service_name},
         false},
        {"another object", "/com/quorl", "com.quorl.BasicDeviceInfo1.Get", {"['Brand']"}, false},
    };
    for (const call& c : calls) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {"gdbus",  "call",       "--system",
                                         "--dest", service_name, "--object-path",
                                         c.path,   "--method",   c.method};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        command_result result = run_as(
            web_user, argv,
            {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address(), "PATH=/usr/local/bin:/usr/bin:/bin"});
        if (c.allowed) {
            EXPECT_EQ(result.exit_status, 0) << result.output;
        } else {
            EXPECT_NE(result.exit_status, 0) << result.output;
            EXPECT_THAT(result.output, HasSubstr("org.freedesktop.DBus.Error.AccessDenied"));
        }
    }
}

TEST_F(bus_policy_test, the_snippet_allows_get_and_nothing_else_of_the_service)
{
    auto bus = device_bus(true);
    test_service service(*bus);
    expect_web_user_may_call_only_get(*bus);
    EXPECT_THAT(service.calls(), testing::SizeIs(1));
}

// A service's own policy of a common form, as several of Debian's services ship: everyone may
// send it anything.
const std::string permissive_service_policy = std::string("<policy context=\"default\">") +
                                              "<allow send_destination=\"" + service_name +
                                              "\"/></policy>\n";

TEST_F(bus_policy_test, the_snippet_allows_only_get_beside_a_policy_that_allows_more)
{
    // The snippet's own rules for the web server's user take precedence over the default
    // context: it may still call Get and nothing else.
    auto bus = device_bus(true, permissive_service_policy);
    test_service service(*bus);
    expect_web_user_may_call_only_get(*bus);
    EXPECT_THAT(service.calls(), testing::SizeIs(1));
}

} // namespace
} // namespace brandinfo_test
