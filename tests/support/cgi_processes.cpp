// SPDX-License-Identifier: MIT
#include "cgi_processes.h"

#include "expectations.h"
#include "process_table.h"

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace brandinfo_test {

namespace {

// With no ancestors this is false, so a filter whose `below` is empty counts nothing by name and
// rests on its program alone.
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
    // The NUL on either side makes the search match one whole entry: /a/x.cgi does not match
    // SCRIPT_FILENAME=/a/x.cgi.old, nor a variable whose name merely ends in SCRIPT_FILENAME.
    setting += "SCRIPT_FILENAME=";
    setting += program;
    setting += '\0';
    std::string environment(1, '\0');
    // The NUL put in front lets the first variable match too, as no other entry ends before it.
    environment += process_environment(pid);
    return environment.find(setting) != std::string::npos;
}

// The kernel's clock of process start times, CLOCK_BOOTTIME.
std::chrono::milliseconds since_boot()
{
    timespec now{};
    (void)clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::nanoseconds(now.tv_nsec));
}

// A process's state and start (ticks of CLOCK_BOOTTIME) from its stat line, whose name field
// may hold blanks: the fields after the last ')'.
struct process_stat {
    char state = '?';
    unsigned long long start_ticks = 0;
};
std::optional<process_stat> read_stat(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(file, line) || line.rfind(')') == std::string::npos)
        return std::nullopt;
    // The last ')' counts because the name may hold one itself: "7 (a) b) S 1 ..." leaves " S 1
    // ...".
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    process_stat stat;
    fields >> stat.state;
    std::string skipped;
    // The state was field 3; these 18 words are fields 4 to 21, so the next read is field 22, the
    // start time.
    for (int field = 4; field < 22; ++field)
        fields >> skipped; // ppid to itrealvalue
    fields >> stat.start_ticks;
    // One check is enough: after a failed read the later ones fail too, so a short line ends here.
    if (!fields)
        return std::nullopt;
    return stat;
}

} // namespace

std::vector<std::optional<std::chrono::milliseconds>>
process_lifetimes(const std::vector<pid_t>& pids, std::chrono::milliseconds patience)
{
    const long ticks_per_second = sysconf(_SC_CLK_TCK);
    std::vector<std::optional<std::chrono::milliseconds>> started(pids.size());
    for (size_t i = 0; i < pids.size(); ++i) {
        // Multiplied before the division to keep the fraction of a second: at 100 ticks a second,
        // 12345 ticks are 123450 ms. A process already gone keeps an empty start, and so gets no
        // lifetime.
        if (auto stat = read_stat(pids[i]); stat && ticks_per_second > 0)
            started[i] = std::chrono::milliseconds(stat->start_ticks * 1000 / ticks_per_second);
    }
    std::vector<std::optional<std::chrono::milliseconds>> lifetimes(pids.size());
    std::vector<bool> ended(pids.size(), false);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (size_t left = pids.size(); left > 0 && std::chrono::steady_clock::now() < deadline;) {
        for (size_t i = 0; i < pids.size(); ++i) {
            if (ended[i])
                continue;
            auto stat = read_stat(pids[i]);
            // No stat line counts as ended, just as a zombie does.
            if (stat && stat->state != 'Z')
                continue;
            ended[i] = true;
            --left;
            // Both times are on the boot clock; the steady clock serves only the deadline.
            if (started[i])
                lifetimes[i] = since_boot() - *started[i];
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return lifetimes;
}

std::vector<pid_t> cgi_processes(const cgi_filter& filter)
{
    const auto table = process_table();
    const pid_t self = getpid();
    std::vector<pid_t> found;
    for (const auto& [pid, entry] : table) {
        const bool named = entry.name == "brandinfo.cgi";
        // Only a zombie that is this process's own child can be reaped here. Waiting for that one
        // pid leaves other children's statuses alone, and WNOHANG keeps the scan from blocking.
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
    // Scanned once before the deadline is looked at, so even a zero timeout reports what is there
    // now.
    std::vector<pid_t> left = cgi_processes(filter);
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        left = cgi_processes(filter);
    }
    return left;
}

std::vector<pid_t> cgi_processes_left(std::chrono::milliseconds wait)
{
    // Zero stands for the default bound, so it cannot ask for a single scan without waiting.
    if (wait.count() == 0)
        wait = program_bound("left");
    return wait_for_no_cgi_processes({{getpid()}, "", true}, wait);
}

} // namespace brandinfo_test
