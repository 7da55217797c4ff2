// SPDX-License-Identifier: MIT
#include "cgi_processes.h"

#include "process_table.h"

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace brandinfo_test {

namespace {

bool below_any(const std::map<pid_t, process_entry>& table, pid_t pid,
               const std::vector<pid_t>& ancestors)
{
    for (pid_t ancestor : ancestors) {
        if (descends_from(table, pid, ancestor))
            return true;
    }
    return false;
}

// Runs the program, or was started for it by a server that named it in the environment.
bool runs_program(pid_t pid, const std::string& program)
{
    if (program.empty())
        return false;
    if (process_executable(pid) == program)
        return true;
    // Appended in steps: GCC 12 at -O3 warns falsely (-Wrestrict) about a chain of additions.
    std::string setting(1, '\0');
    setting += "SCRIPT_FILENAME=";
    setting += program;
    setting += '\0';
    std::string environment(1, '\0');
    environment += process_environment(pid);
    return environment.find(setting) != std::string::npos;
}

} // namespace

std::vector<pid_t> cgi_processes(const cgi_filter& filter)
{
    const auto table = process_table();
    const pid_t self = getpid();
    std::vector<pid_t> found;
    for (const auto& [pid, entry] : table) {
        const bool named = entry.name == "brandinfo.cgi";
        if (filter.reap_orphans && named && entry.parent == self && entry.state == 'Z') {
            (void)waitpid(pid, nullptr, WNOHANG);
            continue;
        }
        if ((named && below_any(table, pid, filter.below)) || runs_program(pid, filter.program))
            found.push_back(pid);
    }
    return found;
}

std::vector<pid_t> wait_for_no_cgi_processes(const cgi_filter& filter,
                                             std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<pid_t> left = cgi_processes(filter);
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        left = cgi_processes(filter);
    }
    return left;
}

std::vector<pid_t> cgi_processes_left(std::chrono::milliseconds wait)
{
    return wait_for_no_cgi_processes({{getpid()}, "", true}, wait);
}

} // namespace brandinfo_test
