// SPDX-License-Identifier: MIT
// The installed system's place, inside the system test's namespaces (tests/system/run-system-test
// sets them up and runs the runner there, as root): the distribution's bus (dbus-daemon
// --system); every server started by deploy/serve as a device starts it, each on port 80 of a
// network namespace of its own (so that all run side by side, as on a device: a case's wait is
// had once for them all), reached from a thread that enters it; the faults made by
// tests/support/fault-actions; the syslog file BusyBox's syslogd writes and the service's record
// of calls, both in the test's private root (the bus's and the log's sockets are files, which
// every network namespace shares). Its settings, from the system test:
//   BRANDINFO_SYSTEM_SERVERS      the servers to run (the table's with a system-serve line)
//   BRANDINFO_SYSTEM_ROOT         the private root: syslog, calls, each server's run folder
//   BRANDINFO_SYSTEM_SERVICE_UID  the uid the service runs as
#include "bus.h"
#include "expectations.h"
#include "files.h"
#include "http_client.h"
#include "place.h"
#include "process_table.h"
#include "run_as.h"
#include "spawn.h"
#include "waits.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

extern char** environ;

namespace brandinfo_test {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

constexpr const char* source_dir = BRANDINFO_SOURCE_DIR;
constexpr const char* installed_program = "/usr/lib/cgi-bin/brandinfo.cgi";

// Ended: gone, or a zombie its parent (the namespace's first process) has not reaped yet.
bool gone(pid_t pid)
{
    if (kill(pid, 0) != 0)
        return true;
    const auto table = process_table();
    const auto entry = table.find(pid);
    return entry == table.end() || entry->second.state == 'Z';
}

bool wait_gone(pid_t pid, std::chrono::milliseconds patience)
{
    const auto deadline = clock::now() + patience;
    while (!gone(pid)) {
        if (clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// This process's environment but for the bus's address: a device sets none.
std::vector<std::string> device_environment(std::vector<std::string> more = {})
{
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, "DBUS_SYSTEM_BUS_ADDRESS=", 24) != 0)
            env.emplace_back(*entry);
    }
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

class installed_system : public place {
  public:
    installed_system(std::vector<std::string> servers, std::string root, uid_t service_uid)
        : servers_(std::move(servers)), root_(std::move(root)), service_uid_(service_uid)
    {
    }
    ~installed_system() override { stop_serving(); }

    std::string kind() const override { return "system"; }
    std::string title() const override { return "the installed system"; }
    bool servers_side_by_side() const override { return true; }
    std::vector<std::string> servers() const override { return servers_; }

    int serve(const web_server_descriptor& server) override
    {
        if (networks_.contains(server.name))
            return 80;
        if (networks_.empty() && !start_bus())
            return 0;
        return start_server(server.name) ? 80 : 0;
    }
    int network_of(const std::string& server) const override
    {
        const auto found = networks_.find(server);
        return found == networks_.end() ? -1 : found->second.get();
    }

    void stop_serving() override
    {
        for (pid_t pid : server_pids_)
            (void)terminate(pid, program_bound("step"));
        server_pids_.clear();
        networks_.clear();
        stop_bus();
    }

    bool act(const std::string& action, std::string& why) override
    {
        const command_result done =
            run_as("root", {"sh", std::string(source_dir) + "/tests/support/fault-actions", action},
                   device_environment(), program_bound("patience"));
        if (done.exit_status != 0) {
            why = done.output;
            return false;
        }
        return true;
    }

    bool signal_programs(int signal, std::string& why) override
    {
        for (pid_t pid : programs()) {
            if (kill(pid, signal) != 0 && errno != ESRCH) {
                why = "cannot signal " + std::to_string(pid);
                return false;
            }
        }
        return true;
    }

    size_t log_mark() override { return read_lines(root_ + "/syslog").size(); }
    std::vector<log_record> log_since(size_t mark, size_t seen,
                                      std::chrono::milliseconds patience) override
    {
        std::vector<log_record> since;
        const std::vector<std::string> lines =
            wait_for_lines(root_ + "/syslog", mark + seen, patience);
        for (size_t i = mark; i < lines.size(); ++i) {
            since.push_back(parse_syslog_line(lines[i]).value_or(log_record{-1, "", -1, lines[i]}));
        }
        return since;
    }

    size_t calls_mark() override { return read_lines(root_ + "/calls").size(); }
    service_calls calls_since(size_t mark, size_t seen, std::chrono::milliseconds patience) override
    {
        std::vector<std::string> calls = wait_for_lines(root_ + "/calls", mark + seen, patience);
        calls.erase(calls.begin(), calls.begin() + static_cast<long>(std::min(mark, calls.size())));
        return {calls, false};
    }

    std::optional<std::pair<uid_t, uid_t>> service_user() override
    {
        const command_result reply =
            run_as("root",
                   {"gdbus", "call", "--system", "--dest", "org.freedesktop.DBus", "--object-path",
                    "/org/freedesktop/DBus", "--method",
                    "org.freedesktop.DBus.GetConnectionUnixUser", service_name},
                   device_environment(), program_bound("step"));
        const size_t number = reply.output.find("uint32 ");
        const uid_t uid = reply.exit_status == 0 && number != std::string::npos
                              ? static_cast<uid_t>(std::stoul(reply.output.substr(number + 7)))
                              : static_cast<uid_t>(-1);
        return std::pair{uid, service_uid_};
    }
    bool logs_activations() const override { return true; }

    std::vector<uid_t> program_users() override
    {
        std::vector<uid_t> users;
        for (pid_t pid : programs()) {
            if (auto uid = process_uid(pid))
                users.push_back(*uid);
        }
        return users;
    }
    std::vector<pid_t> programs_left(std::chrono::milliseconds patience) override
    {
        const auto deadline = clock::now() + patience;
        std::vector<pid_t> left = programs();
        while (!left.empty() && clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
            left = programs();
        }
        return left;
    }

  private:
    // The program's processes, zombies included.
    static std::vector<pid_t> programs()
    {
        std::vector<pid_t> found;
        for (const auto& [pid, entry] : process_table()) {
            if (entry.name == "brandinfo.cgi" || process_executable(pid) == installed_program)
                found.push_back(pid);
        }
        return found;
    }

    // As a device's init starts it: it forks once it listens and writes /run/dbus/pid.
    bool start_bus()
    {
        (void)unlink("/run/dbus/pid");
        const command_result started = run_as("root", {"dbus-daemon", "--system"},
                                              device_environment(), program_bound("step"));
        EXPECT_EQ(started.exit_status, 0)
            << "dbus-daemon --system did not start: " << started.output;
        struct stat socket {};
        EXPECT_EQ(stat("/run/dbus/system_bus_socket", &socket), 0)
            << "no /run/dbus/system_bus_socket";
        return started.exit_status == 0;
    }
    void stop_bus()
    {
        const std::string pid_text = read_file("/run/dbus/pid");
        const pid_t pid = pid_text.empty() ? -1 : static_cast<pid_t>(std::stol(pid_text));
        if (pid <= 0 || kill(pid, SIGTERM) != 0)
            return;
        EXPECT_TRUE(wait_gone(pid, program_bound("step"))) << "the bus did not end";
    }

    // deploy/serve: the server's distribution's configuration enabled once (the system test's
    // own start of a server later knows it by the file NAME.enabled in the root), then the
    // server started in the background in a network namespace of its own, its output in the
    // root's NAME.out; ready once it answers on port 80 there.
    bool start_server(const std::string& name)
    {
        const std::string serve = std::string(source_dir) + "/deploy/serve";
        const std::string table = std::string(source_dir) + "/tests/expected/web-servers";
        const std::vector<std::string> settings = {"BRANDINFO_CGI_DIR=/usr/lib/cgi-bin"};
        const std::string enabled_file = root_ + "/" + name + ".enabled";
        if (access(enabled_file.c_str(), F_OK) != 0) {
            const command_result enabled =
                run_as("root", {serve, table, "enable", name}, device_environment(settings),
                       program_bound("patience"));
            if (enabled.exit_status != 0) {
                ADD_FAILURE() << name << " cannot be enabled: " << enabled.output;
                return false;
            }
            (void)write_file(enabled_file, "");
        }
        owned_fd output(open((root_ + "/" + name + ".out").c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        spawn_options options;
        options.stdout_fd = output.get();
        options.stderr_fd = output.get();
        options.own_group = true;
        std::vector<std::string> env = device_environment(settings);
        env.push_back("BRANDINFO_RUN_DIR=" + root_ + "/" + name);
        const spawned child =
            spawn({"unshare", "--net", "--", "sh", "-c", "ip link set lo up && exec \"$@\"",
                   "serve", serve, table, "start", name},
                  env, options);
        if (!child.started()) {
            ADD_FAILURE() << "deploy/serve did not start";
            return false;
        }
        server_pids_.push_back(child.pid);
        // Its namespace, once unshare has made it.
        const auto deadline = clock::now() + program_bound("step");
        const std::string own = network_name("self");
        const std::string pid = std::to_string(child.pid);
        while (network_name(pid) == own && clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        owned_fd network(open(("/proc/" + pid + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC));
        if (!network || network_name(pid) == own) {
            ADD_FAILURE() << name << " has no network namespace of its own";
            return false;
        }
        const int fd = network.get();
        networks_[name] = std::move(network);
        for (;;) {
            const http_response page = in_network(fd, [] {
                return http_exchange(80, http_request_text("GET", "/", 80),
                                     std::chrono::seconds(5));
            });
            if (page.complete && page.status != 0)
                return true;
            if (clock::now() > deadline) {
                ADD_FAILURE() << name << " does not answer on port 80: "
                              << read_file(root_ + "/" + name + ".out");
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    // The network namespace a process is in, as its link names it; empty once it has gone.
    static std::string network_name(const std::string& pid)
    {
        std::error_code gone;
        return std::filesystem::read_symlink("/proc/" + pid + "/ns/net", gone).string();
    }

    std::vector<std::string> servers_;
    std::string root_;
    uid_t service_uid_;
    std::vector<pid_t> server_pids_;
    std::map<std::string, owned_fd> networks_;
};

} // namespace

std::unique_ptr<place> system_place(std::string& why)
{
    const std::vector<std::string> servers =
        split_words(environment_value("BRANDINFO_SYSTEM_SERVERS").c_str());
    const std::string root = environment_value("BRANDINFO_SYSTEM_ROOT");
    const std::string uid = environment_value("BRANDINFO_SYSTEM_SERVICE_UID");
    if (servers.empty() || root.empty() || uid.empty()) {
        why = "the installed system's place needs BRANDINFO_SYSTEM_SERVERS, BRANDINFO_SYSTEM_ROOT "
              "and BRANDINFO_SYSTEM_SERVICE_UID (tests/system/run-system-test sets them)";
        return nullptr;
    }
    return std::make_unique<installed_system>(servers, root, static_cast<uid_t>(std::stoul(uid)));
}

} // namespace brandinfo_test
