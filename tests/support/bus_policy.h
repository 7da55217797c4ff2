// SPDX-License-Identifier: MIT
// The parts a private bus's policy is composed of (bus_options::policies): each is one or more
// <policy> elements, and later rules win over earlier ones.
#pragma once

#include <string>

namespace brandinfo_test::bus_policy {

// No one may call the service: what a system bus does without a policy that allows it.
std::string deny_calls_to_service();
// That user may call the service, anything of it.
std::string allow_calls_from(const std::string& user);
// Everyone may call the service, anything of it: a service's own policy of a common form, as
// several of Debian's services ship it.
std::string allow_calls_from_everyone();
// That user may own the service's name.
std::string owner_of_service(const std::string& user);
// The <policy context="default"> element of a bus configuration file; empty, with a test
// failure, when it has none. After the open policy, the default of Debian's system bus
// (/usr/share/dbus-1/system.conf) takes back all that one allows but eavesdropping, which no test
// does: no owning a name, no method call but to the bus itself, replies only when asked for.
std::string default_policy_of(const std::string& config_path);
// What a configuration snippet holds between <busconfig> and </busconfig>, as a device's bus reads
// it from system.d; empty, with a test failure, when it holds no <busconfig>.
std::string policies_of(const std::string& config_path);

} // namespace brandinfo_test::bus_policy
