// SPDX-License-Identifier: MIT
#include "bus_policy.h"

#include "bus.h"
#include "files.h"

#include <gtest/gtest.h>

namespace brandinfo_test::bus_policy {

namespace {

// The text from the first `from` to the end of the first `to` after it; empty if either is
// missing.
std::string element(const std::string& text, const std::string& from, const std::string& to)
{
    size_t begin = text.find(from);
    // The closing text is searched for from the opening one on, so an earlier stray match can't
    // pair with it.
    size_t end = begin == std::string::npos ? begin : text.find(to, begin);
    // The length takes in the closing text: for "x<a>b</a>" begin is 1 and end 5, so 5 + 4 - 1 = 8
    // characters, "<a>b</a>".
    return end == std::string::npos ? "" : text.substr(begin, end + to.size() - begin);
}

// The rule is the element's name, "allow" or "deny"; the line has to stand inside a <policy>
// element, which the callers put around it.
std::string service_rule(const char* rule)
{
    return std::string("    <") + rule + " send_destination=\"" + service_name + "\"/>\n";
}

} // namespace

std::string deny_calls_to_service()
{
    return "  <policy context=\"default\">\n" + service_rule("deny") + "  </policy>\n";
}

std::string allow_calls_from(const std::string& user)
{
    return "  <policy user=\"" + user + "\">\n" + service_rule("allow") + "  </policy>\n";
}

std::string allow_calls_from_everyone()
{
    return "  <policy context=\"default\">\n" + service_rule("allow") + "  </policy>\n";
}

std::string owner_of_service(const std::string& user)
{
    return "  <policy user=\"" + user + "\">\n    <allow own=\"" + service_name +
           "\"/>\n  </policy>\n";
}

std::string default_policy_of(const std::string& config_path)
{
    std::string policy =
        element(read_file(config_path), "<policy context=\"default\">", "</policy>");
    // A non-fatal check, since the function returns a value; without the element the caller still
    // gets a lone newline.
    EXPECT_FALSE(policy.empty()) << "no default policy in " << config_path;
    return policy + "\n";
}

std::string policies_of(const std::string& config_path)
{
    const std::string open = "<busconfig>", close = "</busconfig>";
    const std::string body = element(read_file(config_path), open, close);
    EXPECT_FALSE(body.empty()) << "no <busconfig> in " << config_path;
    // Cutting the tags off an empty string would make substr throw, as 11 is past its end.
    if (body.empty())
        return "";
    // Both tags go: "<busconfig>\n</busconfig>" has 24 characters, and 24 - 11 - 12 leaves the
    // newline.
    return body.substr(open.size(), body.size() - open.size() - close.size());
}

} // namespace brandinfo_test::bus_policy
