// SPDX-License-Identifier: MIT
#include "place.h"

#include "bus.h"
#include "files.h"

#include <array>
#include <regex>
#include <set>
#include <string_view>

namespace brandinfo_test {

// Chooses the place the cases run in from BRANDINFO_PLACE, and turns syslog text into records that
// can be checked. One parser splits a line into priority, ident, pid and message; the activation
// filter works on such records, whichever place supplied them.
std::string place_kind_of_environment()
{
    return environment_value_or("BRANDINFO_PLACE", "host");
}

std::unique_ptr<place> place_of_environment(std::string& why)
{
    const std::string kind = place_kind_of_environment();
    if (kind == "host")
        return host_place();
    if (kind == "system")
        return system_place(why);
    if (kind == "device")
        return device_place(why);
    why = "BRANDINFO_PLACE is '" + kind + "', not host, system or device";
    return nullptr;
}

std::optional<log_record> parse_syslog_line(const std::string& line)
{
    // syslog(3)'s names of the facilities (by code) and priorities.
    static constexpr std::array<std::string_view, 24> facilities = {
        "kern",   "user",   "mail",     "daemon", "auth",   "syslog",   "lpr",     "news",
        "uucp",   "cron",   "authpriv", "ftp",    "ntp",    "security", "console", "cron2",
        "local0", "local1", "local2",   "local3", "local4", "local5",   "local6",  "local7"};
    static constexpr std::array<std::string_view, 8> priorities = {
        "emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
    // The whole line must match, so one without "[PID]" after its ident gives no record.
    static const std::regex form(
        R"([A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [^ ]+ ([a-z0-9]+)\.([a-z]+) ([^ \[]+)\[([0-9]+)\]: (.*))");
    std::smatch parts;
    if (!std::regex_match(line, parts, form))
        return std::nullopt;
    int facility = -1;
    int priority = -1;
    for (size_t i = 0; i < facilities.size(); ++i) {
        if (facilities[i] == parts.str(1))
            facility = static_cast<int>(i);
    }
    for (size_t i = 0; i < priorities.size(); ++i) {
        if (priorities[i] == parts.str(2))
            priority = static_cast<int>(i);
    }
    // A name missing from its table leaves -1, and the line is refused: "warn" fails where
    // "warning" passes.
    if (facility < 0 || priority < 0)
        return std::nullopt;
    // Each name's index is its syslog code, so the tables' order matters: daemon.info is 3 * 8 + 6
    // = 30.
    return log_record{facility * 8 + priority, parts.str(3),
                      static_cast<pid_t>(std::stol(parts.str(4))), parts.str(5)};
}

std::vector<log_record> activations(const std::vector<log_record>& records)
{
    const std::string asked = std::string("Activating service name='") + service_name + "'";
    std::vector<log_record> found;
    std::set<std::pair<pid_t, std::string>> seen;
    for (const log_record& record : records) {
        const size_t at = record.message.find(asked);
        if (record.ident != "dbus-daemon" || at == std::string::npos)
            continue;
        // The text from "[system] ..." on, whatever came before it.
        const size_t text = record.message.rfind("[system]", at);
        // The key is the pid and the text from the nearest "[system]" at or before the match, so
        // "dbus-daemon[412]: [system] Activating..." and "[system] Activating..." from one pid
        // count once. The first is kept whole, in log order.
        if (seen.emplace(record.pid, record.message.substr(text == std::string::npos ? at : text))
                .second)
            found.push_back(record);
    }
    return found;
}

} // namespace brandinfo_test
