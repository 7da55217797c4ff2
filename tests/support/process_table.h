// SPDX-License-Identifier: MIT
// The process table as /proc shows it, for the processes a test leaves behind.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

namespace brandinfo_test {

// One process as /proc shows it.
struct process_entry {
    std::string name; // the command name (comm), also of a zombie
    char state = '?'; // 'Z' for a zombie
    pid_t parent = 0;
};
// Every process of the machine.
std::map<pid_t, process_entry> process_table();
// Whether ancestor is pid's parent, or its parent's, and so on.
bool descends_from(const std::map<pid_t, process_entry>& table, pid_t pid, pid_t ancestor);
// The environment of a process, its entries each followed by a NUL; empty when it cannot be read.
std::string process_environment(pid_t pid);
// The user a process runs as (its real uid); nothing once it has gone.
std::optional<uid_t> process_uid(pid_t pid);
// The executable a process runs; empty when it cannot be read.
std::string process_executable(pid_t pid);

// Makes this process the reaper of its orphaned descendants, so that a process a server left
// behind stays visible as a descendant of the test.
void become_child_subreaper();

} // namespace brandinfo_test
