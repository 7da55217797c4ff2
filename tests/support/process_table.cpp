// SPDX-License-Identifier: MIT
#include "process_table.h"

#include "files.h"

#include <sys/prctl.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace brandinfo_test {

namespace fs = std::filesystem;

// Reads processes out of /proc. process_table() gathers its map entry by entry, not at one
// instant, and descends_from() walks that map without reading /proc again; the lookups by pid read
// /proc afresh.
std::map<pid_t, process_entry> process_table()
{
    std::map<pid_t, process_entry> table;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
        std::string stat = read_file("/proc/" + name + "/stat");
        // With "42 (a) b) S 7" the name is "a) b", the state S and the parent 7. A process that
        // ended since it was listed reads as empty and is skipped here.
        size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        table[static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10))] = {
            stat.substr(open + 1, close - open - 1), state.empty() ? '?' : state[0], parent};
    }
    return table;
}

bool descends_from(const std::map<pid_t, process_entry>& table, pid_t pid, pid_t ancestor)
{
    auto at = table.find(pid);
    // A parent of 0 or 1 ends the walk, so asking for ancestor 1 gives false. The bound of 64
    // steps ends it should the parents form a loop.
    for (int depth = 0; at != table.end() && at->second.parent > 1 && depth < 64; ++depth) {
        if (at->second.parent == ancestor)
            return true;
        at = table.find(at->second.parent);
    }
    return false;
}

std::string process_environment(pid_t pid)
{
    return read_file("/proc/" + std::to_string(pid) + "/environ");
}

std::string process_executable(pid_t pid)
{
    std::error_code gone;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", gone);
}

std::optional<uid_t> process_uid(pid_t pid)
{
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        // For "Uid: 1000 1001" this gives 1000: strtoul skips the leading white space and stops
        // after the first number.
        if (line.starts_with("Uid:"))
            return static_cast<uid_t>(std::strtoul(line.c_str() + 4, nullptr, 10));
    }
    return std::nullopt;
}

void become_child_subreaper()
{
    (void)prctl(PR_SET_CHILD_SUBREAPER, 1);
}

} // namespace brandinfo_test
