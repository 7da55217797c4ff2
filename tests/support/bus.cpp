// SPDX-License-Identifier: MIT
#include "bus.h"

#include "expectations.h"
#include "fatal_failure.h"
#include "files.h"
#include "run_as.h"
#include "spawn.h"
#include "waits.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

extern char** environ;

namespace brandinfo_test {

namespace {

using clock = std::chrono::steady_clock;

// Steps of the set-up (tests/expected/bounds), generous: the programs may run under valgrind or
// an emulator.
std::chrono::seconds start_timeout()
{
    return program_bound("step");
}
std::chrono::seconds stop_timeout()
{
    return program_bound("step");
}

// The environment of this process with DBUS_SYSTEM_BUS_ADDRESS set to address.
std::vector<std::string> environment_with_bus(const std::string& address)
{
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, "DBUS_SYSTEM_BUS_ADDRESS=", 24) != 0)
            env.emplace_back(*entry);
    }
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + address);
    return env;
}

// Reads from fd until a line ends, EOF, or the time-out; returns what was read.
std::string read_line(int fd, std::chrono::seconds timeout)
{
    const auto deadline = clock::now() + timeout;
    std::string text;
    while (text.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buffer[256];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// Quoted for the Exec line of a .service file, which the bus splits as a shell would.
std::string shell_quote(const std::string& word)
{
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// A file written whole under another name and renamed: the daemon, which watches its files and
// reloads them as they change, never reads half of one.
bool write_whole(const std::string& path, const std::string& text)
{
    const std::string written = path + ".new";
    return write_file(written, text) && rename(written.c_str(), path.c_str()) == 0;
}

// Replaces the one occurrence of a placeholder; false when it is not there exactly once.
bool fill_in(std::string& text, const std::string& placeholder, const std::string& value)
{
    size_t at = text.find(placeholder);
    if (at == std::string::npos || text.find(placeholder, at + 1) != std::string::npos)
        return false;
    text.replace(at, placeholder.size(), value);
    return true;
}

// Starts a program that says on a descriptor when it is ready: the first line there; with
// own_group, in a process group of its own. Returns the pid and that line, or -1 (the program
// killed and reaped) when no line came in time.
std::pair<pid_t, std::string> start_and_wait_for_line(std::vector<std::string> argv,
                                                      std::vector<std::string> env,
                                                      bool line_on_fd3, bool own_group = false)
{
    owned_pipe ready = make_pipe();
    owned_fd null_fd(open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!ready.read)
        return {-1, std::string("pipe: ") + error_text(errno)};
    spawn_options options;
    options.stdout_fd = line_on_fd3 ? null_fd.get() : ready.write.get();
    options.fd3 = line_on_fd3 ? ready.write.get() : -1;
    options.own_group = own_group;
    spawned child = spawn(std::move(argv), std::move(env), options);
    ready.write.reset();
    if (!child.started())
        return {-1, std::string("cannot start: ") + error_text(child.error)};
    std::string said = read_line(ready.read.get(), start_timeout());
    if (said.find('\n') == std::string::npos) {
        (void)kill(child.pid, SIGKILL);
        int status = wait_bounded(child.pid, stop_timeout()).status;
        return {-1, said + " (wait status " + std::to_string(status) + ")"};
    }
    return {child.pid, said};
}

} // namespace

std::string service_path()
{
    return environment_value_or("BRANDINFO_TEST_SERVICE", BRANDINFO_TEST_SERVICE_DEFAULT);
}

std::vector<std::string> emulator_prefix()
{
    return split_words(BRANDINFO_TEST_EMULATOR);
}

// ---- private_bus ------------------------------------------------------------------------------

private_bus::private_bus(bus_options options) : options_(std::move(options)), dir_("brandinfo-bus-")
{
    if (dir_.path().empty())
        return;
    address_ = "unix:path=" + (dir_ / "system_bus_socket");
    if (!write_config()) {
        fail_fatally("cannot write " + (dir_ / "bus.conf") + " from " + BRANDINFO_BUS_CONF);
        return;
    }
    start();
}

bool private_bus::write_config() const
{
    std::string conf = read_file(BRANDINFO_BUS_CONF);
    std::string servicedir;
    if (options_.activatable || !options_.activatable_service_args.empty()) {
        const std::string services = dir_ / "services";
        std::filesystem::create_directory(services);
        servicedir = "<servicedir>" + services + "</servicedir>";

        std::string exec;
        for (const std::string& word : emulator_prefix())
            exec += shell_quote(word) + " ";
        exec += shell_quote(service_path()) + " " +
                shell_quote("--record=" + (dir_ / "activated-calls"));
        for (const std::string& arg : options_.activatable_service_args) {
            // Appended in two steps: GCC 12 at -O3 warns falsely (-Wrestrict) about " " + string.
            exec += ' ';
            exec += shell_quote(arg);
        }
        if (!write_whole(services + "/" + service_name + ".service",
                         std::string("[D-BUS Service]\nName=") + service_name + "\nExec=" + exec +
                             "\n"))
            return false;
    }
    std::string policies;
    for (const std::string& part : options_.policies)
        policies += part;
    return fill_in(conf, "@SOCKET@", dir_ / "system_bus_socket") &&
           fill_in(conf, "@SERVICEDIR@", servicedir) && fill_in(conf, "@POLICY@", policies) &&
           write_whole(dir_ / "bus.conf", conf);
}

private_bus::~private_bus()
{
    stop();
}

void private_bus::start()
{
    if (pid_ > 0 || address_.empty())
        return;
    const std::string socket = dir_ / "system_bus_socket";
    (void)unlink(socket.c_str());
    // The daemon prints its address once it listens. Services the bus starts inherit its
    // environment: they must find this bus, not the machine's. In a process group of its own:
    // the kernel sends SIGHUP and SIGCONT to a group that becomes orphaned with a stopped process
    // in it (a run started in the background whose shell exits), which would wake a paused daemon.
    auto [pid, said] =
        start_and_wait_for_line({"dbus-daemon", "--nofork", "--nopidfile", "--print-address=3",
                                 "--config-file=" + (dir_ / "bus.conf")},
                                environment_with_bus(address_), true, true);
    if (pid < 0) {
        fail_fatally("dbus-daemon did not start (config " + (dir_ / "bus.conf") + "): " + said);
        return;
    }
    pid_ = pid;
    if (options_.socket_world_accessible) {
        (void)chmod(dir_.path().c_str(), 0755);
        (void)chmod(socket.c_str(), 0777);
    }
}

void private_bus::stop()
{
    if (pid_ <= 0)
        return;
    resume();
    (void)terminate(pid_, stop_timeout());
    pid_ = -1;
}

void private_bus::pause()
{
    if (pid_ > 0 && !paused_)
        paused_ = kill(pid_, SIGSTOP) == 0;
}

void private_bus::resume()
{
    if (pid_ > 0 && paused_)
        paused_ = kill(pid_, SIGCONT) != 0;
}

std::vector<std::string> private_bus::activated_calls() const
{
    return read_lines(dir_ / "activated-calls");
}

std::vector<std::string>
private_bus::wait_for_activated_calls(size_t seen, std::chrono::milliseconds patience) const
{
    return wait_for_lines(dir_ / "activated-calls", seen, patience);
}

namespace {

// A method of the bus itself at `address`, as root; its printed reply, or nothing (the cause in
// `why`).
std::optional<std::string> bus_method(const std::string& address, std::vector<std::string> words,
                                      std::string& why)
{
    std::vector<std::string> argv = {"dbus-send",
                                     "--bus=" + address,
                                     "--print-reply",
                                     "--dest=org.freedesktop.DBus",
                                     "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus." + words[0]};
    argv.insert(argv.end(), words.begin() + 1, words.end());
    command_result result = run_as("root", argv, {"PATH=/usr/bin:/bin"}, program_bound("step"));
    if (result.exit_status != 0) {
        why = "dbus-send " + words[0] + ": " + result.output;
        return std::nullopt;
    }
    return result.output;
}

} // namespace

bool private_bus::set_policies(std::vector<std::string> policies, std::string& why)
{
    options_.policies = std::move(policies);
    return reload(why);
}

bool private_bus::set_service_file(bool activatable,
                                   std::vector<std::string> activatable_service_args,
                                   std::string& why)
{
    options_.activatable = activatable;
    options_.activatable_service_args = std::move(activatable_service_args);
    if (!activatable) {
        const std::string file = dir_ / ("services/" + std::string(service_name) + ".service");
        (void)unlink(file.c_str());
    }
    return reload(why);
}

bool private_bus::reload(std::string& why)
{
    if (!write_config()) {
        why = "cannot write " + (dir_ / "bus.conf");
        return false;
    }
    return bus_method(address_, {"ReloadConfig"}, why).has_value();
}

bool private_bus::stop_activated_service(std::string& why)
{
    std::string no_owner;
    const auto owner = bus_method(
        address_, {"GetConnectionUnixProcessID", std::string("string:") + service_name}, no_owner);
    if (!owner)
        return true; // not running: nothing to end
    const size_t number = owner->find("uint32 ");
    const pid_t pid =
        number == std::string::npos
            ? -1
            : static_cast<pid_t>(std::strtol(owner->c_str() + number + 7, nullptr, 10));
    if (pid <= 0 || (kill(pid, SIGTERM) != 0 && errno != ESRCH)) {
        why = "cannot end the service: " + *owner;
        return false;
    }
    // Its parent, the bus, reaps it; its name is free once the bus has seen it go.
    const auto deadline = clock::now() + stop_timeout();
    for (;;) {
        std::string ignored;
        const auto has_owner =
            bus_method(address_, {"NameHasOwner", std::string("string:") + service_name}, ignored);
        if (has_owner && has_owner->find("boolean false") != std::string::npos)
            return true;
        if (clock::now() > deadline) {
            why = "the bus still names an owner of " + std::string(service_name);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// ---- silent_listener --------------------------------------------------------------------------

silent_listener::silent_listener(std::string socket_path)
    : path_(std::move(socket_path)), stop_(make_pipe())
{
    socket_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!socket_ || !stop_.read || path_.size() >= sizeof address.sun_path) {
        fail_fatally("cannot make a socket for " + path_);
        return;
    }
    path_.copy(address.sun_path, path_.size());
    (void)unlink(path_.c_str());
    if (bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        chmod(path_.c_str(), 0777) != 0 || listen(socket_.get(), 64) != 0) {
        fail_fatally("cannot listen at " + path_ + ": " + error_text(errno));
        return;
    }
    acceptor_ = std::thread(&silent_listener::accept_until_stopped, this);
}

silent_listener::~silent_listener()
{
    if (acceptor_.joinable()) {
        (void)!write(stop_.write.get(), "x", 1);
        acceptor_.join();
    }
    if (socket_)
        (void)unlink(path_.c_str());
}

void silent_listener::accept_until_stopped()
{
    std::vector<owned_fd> held;
    for (;;) {
        pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {stop_.read.get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents)
            return;
        if (fds[0].revents) {
            owned_fd connection(accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (connection) {
                held.push_back(std::move(connection));
                ++accepted_;
            }
        }
    }
}

// ---- test_service -----------------------------------------------------------------------------

test_service::test_service(const private_bus& bus, std::vector<std::string> args)
{
    static int instances = 0;
    record_path_ =
        bus.dir() + "/calls-" + std::to_string(getpid()) + "-" + std::to_string(++instances);

    std::vector<std::string> argv = emulator_prefix();
    argv.push_back(service_path());
    argv.push_back("--record=" + record_path_);
    argv.insert(argv.end(), args.begin(), args.end());
    auto [pid, said] = start_and_wait_for_line(argv, environment_with_bus(bus.address()), false);
    if (pid < 0 || said != "ready\n") {
        if (pid > 0) {
            (void)kill(pid, SIGKILL);
            (void)wait_bounded(pid, stop_timeout());
        }
        fail_fatally("the test service did not get ready (said '" + said + "')");
        return;
    }
    pid_ = pid;
}

test_service::~test_service()
{
    (void)stop();
}

int test_service::stop()
{
    if (pid_ <= 0)
        return -1;
    int status = terminate(pid_, stop_timeout()).status;
    pid_ = -1;
    return status;
}

std::vector<std::string> test_service::calls() const
{
    return read_lines(record_path_);
}

std::vector<std::string> test_service::wait_for_calls(std::chrono::milliseconds patience) const
{
    return wait_for_lines(record_path_, 0, patience);
}

} // namespace brandinfo_test
