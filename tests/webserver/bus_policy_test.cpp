// SPDX-License-Identifier: MIT
// The bus policy a device needs, deploy/dbus/com.quorl.BasicDeviceInfo1-webui.conf, on a bus
// with the default policy of Debian's own system bus, which denies method calls unless a policy
// allows them: the web server's user may call Get on the service, and nothing else of it.
#include "bus_fixture.h"
#include "bus_policy.h"
#include "cgi_run.h"
#include "expectations.h"
#include "files.h"
#include "run_as.h"
#include "web_fixture.h"
#include "web_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace brandinfo_test {
namespace {

using testing::HasSubstr;

constexpr const char* system_bus_config = "/usr/share/dbus-1/system.conf";
constexpr const char* service_path = "/com/quorl/BasicDeviceInfo1";

// One case: a caller, with the snippet on the bus or without it, and whether the bus lets the
// call through. The caller is the program, run as a web server runs it, or (with a method) gdbus,
// standing in for a process of that user that tries more than the program does.
struct policy_case {
    const char* name;
    bool with_snippet;
    const char* user;
    const char* path = nullptr;   // gdbus: the object
    const char* method = nullptr; // gdbus: interface.member; null: the program
    bool allowed = false;
    const char* argument = nullptr; // gdbus: the call's one argument, if any
};

void PrintTo(const policy_case& value, std::ostream* out)
{
    *out << value.name;
}

// The bus-policy cases, one table.
const policy_case policy_cases[] = {
    {"web_user_with_snippet", true, web_user, nullptr, nullptr, true},
    {"web_user_without_snippet", false, web_user, nullptr, nullptr, false},
    {"other_user_with_snippet", true, "nobody", nullptr, nullptr, false},
    {"Get", true, web_user, service_path, "com.quorl.BasicDeviceInfo1.Get", true, "['Brand']"},
    {"another member", true, web_user, service_path, "com.quorl.BasicDeviceInfo1.Set", false,
     "['Brand']"},
    {"another interface", true, web_user, service_path,
     "org.freedesktop.DBus.Introspectable.Introspect", false},
    {"the properties", true, web_user, service_path, "org.freedesktop.DBus.Properties.GetAll",
     false, service_name},
    {"another object", true, web_user, "/com/quorl", "com.quorl.BasicDeviceInfo1.Get", false,
     "['Brand']"},
};

std::vector<policy_case> cases_of_the_program()
{
    std::vector<policy_case> cases;
    for (const policy_case& c : policy_cases) {
        if (!c.method)
            cases.push_back(c);
    }
    return cases;
}

// The snippet under test: the committed one, or BRANDINFO_BUS_POLICY (an installed one).
std::string snippet_path()
{
    const std::string committed = deploy_dir() + "/dbus/com.quorl.BasicDeviceInfo1-webui.conf";
    return environment_value_or("BRANDINFO_BUS_POLICY", committed.c_str());
}

// Debian's system bus policy with the snippet or without it. The service's own policy (it may
// own its name) comes with the service on a device; here the test service runs as root. With
// service_open_to_all, that policy is of a common form, as several of Debian's services ship:
// everyone may send the service anything.
bus_options device_bus(bool with_snippet, bool service_open_to_all = false)
{
    bus_options options;
    options.policies = {bus_policy::default_policy_of(system_bus_config),
                        bus_policy::owner_of_service("root")};
    if (service_open_to_all)
        options.policies.push_back(bus_policy::allow_calls_from_everyone());
    if (with_snippet)
        options.policies.push_back(bus_policy::policies_of(snippet_path()));
    return reachable_by_every_user(std::move(options));
}

class bus_policy_test : public bus_fixture<> {
  protected:
    void SetUp() override
    {
        BRANDINFO_REQUIRE(getuid() == 0 ? ""
                                        : "must run as root to run the program as another user");
    }
    void expect_only_get_passes(bool service_open_to_all);
};

class bus_policy_cases : public bus_policy_test, public testing::WithParamInterface<policy_case> {};

TEST_P(bus_policy_cases, only_the_web_server_user_may_get_with_the_snippet)
{
    BRANDINFO_REQUIRE_LOG_CAPTURE();
    const policy_case& test = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(with_service({}, device_bus(test.with_snippet))));
    cgi_request request;
    request.user = test.user;
    cgi_result result = run_cgi(bus_->address(), request);
    EXPECT_EQ(result.output, test.allowed ? success_header + example_document : failure_response)
        << result.error_output;
    EXPECT_EQ(result.exit_status, 0);
    if (test.allowed) {
        EXPECT_THAT(service_->calls(), testing::SizeIs(1));
        EXPECT_THAT(result.log, testing::IsEmpty());
    } else {
        // The bus refused the call: the service never saw it, and the log says why.
        EXPECT_THAT(service_->calls(), testing::IsEmpty());
        (void)expect_record_of(result, "policy removed");
    }
}

INSTANTIATE_TEST_SUITE_P(users, bus_policy_cases, testing::ValuesIn(cases_of_the_program()),
                         [](const testing::TestParamInfo<policy_case>& info) {
                             return std::string(info.param.name);
                         });

// gdbus as the case's user, calling what the case names.
command_result call_as(const policy_case& c, const std::string& bus_address)
{
    std::vector<std::string> argv = {"gdbus",         "call", "--system", "--dest", service_name,
                                     "--object-path", c.path, "--method", c.method};
    if (c.argument)
        argv.emplace_back(c.argument);
    return run_as(c.user, argv,
                  {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_address, "PATH=/usr/local/bin:/usr/bin:/bin"});
}

// Calls the program never makes, on a bus of the cases' policy (beside a service policy open
// to all, or not): only the call of Get may pass, and reach the service. gdbus stands in for a
// process of the web server's user that tries more.
void bus_policy_test::expect_only_get_passes(bool service_open_to_all)
{
    for (const policy_case& c : policy_cases) {
        if (!c.method)
            continue;
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(
            start(with_service({}, device_bus(c.with_snippet, service_open_to_all))));
        command_result result = call_as(c, bus_->address());
        if (c.allowed) {
            EXPECT_EQ(result.exit_status, 0) << result.output;
        } else {
            EXPECT_NE(result.exit_status, 0) << result.output;
            EXPECT_THAT(result.output, HasSubstr("org.freedesktop.DBus.Error.AccessDenied"));
        }
        EXPECT_THAT(service_->calls(), testing::SizeIs(c.allowed ? 1 : 0));
    }
}

TEST_F(bus_policy_test, the_snippet_allows_get_and_nothing_else_of_the_service)
{
    expect_only_get_passes(false);
}

// The snippet's own rules for the web server's user take precedence over the default context:
// where the service's policy lets everyone send it anything, that user still gets Get alone.
TEST_F(bus_policy_test, the_snippet_allows_only_get_beside_a_policy_that_allows_more)
{
    expect_only_get_passes(true);
}

} // namespace
} // namespace brandinfo_test
