// SPDX-License-Identifier: MIT
#include "system_log.h"

#include "expectations.h"
#include "fatal_failure.h"
#include "files.h"
#include "spawn.h"
#include "waits.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <regex>
#include <thread>
#include <vector>

namespace brandinfo_test {

namespace {

// The device nodes a program may open; the rest of /dev stays out of the namespace.
constexpr const char* device_nodes[] = {"null", "zero", "full", "random", "urandom", "tty"};
constexpr const char* device_links[][2] = {
    {"fd", "/proc/self/fd"},
    {"stdin", "/proc/self/fd/0"},
    {"stdout", "/proc/self/fd/1"},
    {"stderr", "/proc/self/fd/2"},
};

// Steps of the namespace set-up, as enter() reports them.
enum setup_step : int {
    unshare_step = 1,
    make_private,
    mount_tmpfs,
    bind_node,
    bind_log,
    move,
    fill_log
};

// Whether this process may make a private mount namespace: tried in a child that ends at once.
bool probe_log_capture()
{
    temp_dir staging("brandinfo-dev-");
    if (staging.path().empty())
        return false;
    pid_t pid = fork();
    if (pid == 0) {
        bool ok = unshare(CLONE_NEWNS) == 0 &&
                  mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  mount("tmpfs", staging.path().c_str(), "tmpfs", 0, "size=4k") == 0;
        _exit(ok ? 0 : 1);
    }
    int status = pid > 0 ? wait_bounded(pid, program_bound("step")).status : -1;
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// In the child: the device nodes of the machine bound into the staging folder, and the links of
// /dev; false when a node cannot be bound. System calls only.
bool make_device_nodes(const std::string& staging)
{
    char path[PATH_MAX];
    for (const char* node : device_nodes) {
        char source[64];
        // The names are short, the folder is under /tmp: neither text can be cut.
        (void)std::snprintf(source, sizeof source, "/dev/%s", node);
        struct stat info;
        if (stat(source, &info) != 0)
            continue;
        (void)std::snprintf(path, sizeof path, "%s/%s", staging.c_str(), node);
        int fd = open(path, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0)
            close(fd);
        if (mount(source, path, nullptr, MS_BIND, nullptr) != 0)
            return false;
    }
    for (const auto& link : device_links) {
        (void)std::snprintf(path, sizeof path, "%s/%s", staging.c_str(), link[0]);
        (void)symlink(link[1], path);
    }
    return true;
}

} // namespace

std::optional<log_record> parse_log_record(const std::string& record)
{
    static const std::regex form(
        R"(<([0-9]+)>[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} ([^ \[]+)\[([0-9]+)\]: ([\s\S]*))");
    std::smatch parts;
    if (!std::regex_match(record, parts, form))
        return std::nullopt;
    return log_record{std::stoi(parts[1]), parts[2], static_cast<pid_t>(std::stol(parts[3])),
                      parts[4]};
}

std::string log_capture_unavailable()
{
    static const bool available = probe_log_capture();
    return available ? ""
                     : "cannot capture the system log: no privilege for a private mount "
                       "namespace (run as root to check the log)";
}

// A short folder for the staging mount: socket paths are limited to about 100 bytes.
log_capture::log_capture()
    : staging_("brandinfo-dev-"), socket_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0))
{
    if (!socket_)
        ADD_FAILURE() << "socket: " << error_text(errno);
}

// The staging folder is only a mount point inside the child's namespace; it is empty here.
log_capture::~log_capture() = default;

namespace {

// Sends empty records to the log socket at path (/dev/log) until its queue is full
// (net.unix.max_dgram_qlen): they stay queued after the sender is closed. Only system calls:
// also the child of a fork.
int fill_log_queue(const char* path = "/dev/log")
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t length = std::strlen(path);
    if (length >= sizeof address.sun_path)
        return fill_log;
    std::memcpy(address.sun_path, path, length);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fill_log;
    int sent = 0;
    while (sendto(fd, "", 0, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&address),
                  sizeof address) == 0)
        ++sent;
    const bool full = errno == EAGAIN && sent > 0;
    close(fd);
    return full ? 0 : fill_log;
}

} // namespace

int log_capture::enter(bool full) const
{
    const std::string& staging = staging_.path();
    if (unshare(CLONE_NEWNS) != 0)
        return unshare_step;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return make_private;
    if (mount("tmpfs", staging.c_str(), "tmpfs", MS_NOSUID, "mode=0755,size=64k") != 0)
        return mount_tmpfs;

    if (!make_device_nodes(staging))
        return bind_node;

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::snprintf(address.sun_path, sizeof address.sun_path, "%s/log", staging.c_str()) >=
            static_cast<int>(sizeof address.sun_path) ||
        bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return bind_log;
    (void)chmod(address.sun_path, 0666);

    if (mount(staging.c_str(), "/dev", nullptr, MS_MOVE, nullptr) != 0)
        return move;
    return full ? fill_log_queue() : 0;
}

bool log_capture::fill(pid_t inside) const
{
    // The socket as that process sees it, through its root in its mount namespace.
    const std::string path = "/proc/" + std::to_string(inside) + "/root/dev/log";
    return fill_log_queue(path.c_str()) == 0;
}

void log_capture::receive(std::vector<std::string>& records) const
{
    // Larger than any datagram a local socket takes (about 208 KiB), so that a record arrives
    // whole; MSG_TRUNC tells the datagram's own length, should one be longer still.
    std::vector<char> buffer(size_t{256} * 1024);
    ssize_t n;
    while ((n = recv(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC)) >= 0) {
        const auto length = static_cast<size_t>(n);
        if (length > buffer.size())
            ADD_FAILURE() << "a log record of " << length << " bytes, cut by the capture";
        records.emplace_back(buffer.data(), std::min(length, buffer.size()));
    }
}

std::string log_capture_step_name(int step)
{
    switch (step) {
    case unshare_step:
        return "unshare the mount namespace";
    case make_private:
        return "make the mounts private";
    case mount_tmpfs:
        return "mount the tmpfs for /dev";
    case bind_node:
        return "bind a device node";
    case bind_log:
        return "bind /dev/log";
    case move:
        return "move the tmpfs onto /dev";
    case fill_log:
        return "fill the queue of /dev/log";
    }
    return "step " + std::to_string(step);
}

std::string busybox_syslog_unavailable()
{
    if (auto why = log_capture_unavailable(); !why.empty())
        return why;
    static const bool available = [] {
        owned_fd null(open("/dev/null", O_RDWR | O_CLOEXEC));
        spawn_options options;
        options.stdout_fd = null.get();
        options.stderr_fd = null.get();
        spawned help = spawn({"busybox", "syslogd", "--help"}, {"PATH=/usr/bin:/bin"}, options);
        if (!help.started())
            return false;
        const wait_outcome end = wait_bounded(help.pid, std::chrono::seconds(30));
        return WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0;
    }();
    return available ? "" : "no busybox with syslogd here";
}

busybox_syslog::busybox_syslog(std::chrono::milliseconds patience) : dir_("brandinfo-syslogd-")
{
    const std::string dev = dir_ / "dev";
    if (dir_.path().empty() || mkdir(dev.c_str(), 0755) != 0) {
        ADD_FAILURE() << "no folder for syslogd's /dev: " << error_text(errno);
        return;
    }
    spawn_options options;
    options.in_child = [&dev] {
        if (unshare(CLONE_NEWNS) != 0)
            return static_cast<int>(unshare_step);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return static_cast<int>(make_private);
        if (mount("tmpfs", dev.c_str(), "tmpfs", MS_NOSUID, "mode=0755,size=64k") != 0)
            return static_cast<int>(mount_tmpfs);
        if (!make_device_nodes(dev))
            return static_cast<int>(bind_node);
        if (mount(dev.c_str(), "/dev", nullptr, MS_MOVE, nullptr) != 0)
            return static_cast<int>(move);
        return 0;
    };
    spawned daemon = spawn({"busybox", "syslogd", "-n", "-O", dir_ / "messages"},
                           {"PATH=/usr/bin:/bin"}, options);
    if (!daemon.started()) {
        ADD_FAILURE() << "BusyBox's syslogd did not start: "
                      << log_capture_step_name(daemon.failed_step) << ": "
                      << error_text(daemon.error);
        return;
    }
    pid_ = daemon.pid;
    // Its socket, as a process of its namespace sees it.
    const std::string socket_path = "/proc/" + std::to_string(pid_) + "/root/dev/log";
    const auto end = std::chrono::steady_clock::now() + patience;
    struct stat info {};
    while (stat(socket_path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
        if (std::chrono::steady_clock::now() > end || has_exited(pid_)) {
            ADD_FAILURE() << "BusyBox's syslogd made no /dev/log";
            (void)terminate(pid_, std::chrono::seconds(10));
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

busybox_syslog::~busybox_syslog()
{
    if (pid_ > 0)
        (void)terminate(pid_, std::chrono::seconds(10));
}

std::vector<std::string> busybox_syslog::wrapper() const
{
    // Its root too: entering a mount namespace sets the root to the namespace's own, outside a
    // chroot the test may run in (a fresh root's).
    return {"nsenter", "--target=" + std::to_string(pid_), "--mount", "--root", "--"};
}

std::optional<std::string> busybox_syslog::line_with(const std::string& text,
                                                     std::chrono::milliseconds patience) const
{
    const auto end = std::chrono::steady_clock::now() + patience;
    do {
        for (const std::string& line : read_lines(dir_ / "messages"))
            if (line.find(text) != std::string::npos)
                return line;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
}

} // namespace brandinfo_test
