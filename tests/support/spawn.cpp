// SPDX-License-Identifier: MIT
#include "spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace brandinfo_test {

namespace {

// argv/envp arrays pointing into strings that outlive the exec.
std::vector<char*> c_strings(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (std::string& s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// A test run with a standard descriptor closed would hand that number to the next pipe or
// socket, which the child's own 0, 1, 2 then overwrite: they are held on /dev/null instead.
void ensure_standard_fds()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1) {
            int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
            if (null_fd >= 0 && null_fd != fd) {
                (void)dup2(null_fd, fd);
                close(null_fd);
            }
        }
    }
}

// In a child before exec: puts from at descriptor to, open across the exec. dup2 onto itself
// would keep the close-on-exec flag.
void move_fd(int from, int to)
{
    if (from == to)
        (void)fcntl(to, F_SETFD, 0);
    else
        (void)dup2(from, to);
}

struct spawn_report {
    int step;
    int error;
};

// In the child: the options' descriptors at 0, 1, 2 (and 3).
void place_descriptors(const spawn_options& options)
{
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    move_fd(options.stdin_fd >= 0 ? options.stdin_fd : null_fd, STDIN_FILENO);
    if (options.stdout_fd >= 0)
        move_fd(options.stdout_fd, STDOUT_FILENO);
    if (options.stderr_fd >= 0)
        move_fd(options.stderr_fd, STDERR_FILENO);
    if (options.fd3 >= 0)
        move_fd(options.fd3, 3);
}

// In the child: the user of the options, with no supplementary groups; 0, or -1 with errno.
int become_user(const spawn_options& options)
{
    if (options.user && (setgroups(0, nullptr) != 0 || setgid(options.user->gid) != 0 ||
                         setuid(options.user->uid) != 0))
        return -1;
    return 0;
}

// The child of spawn(): system calls only.
[[noreturn]] void exec_child(char** args, char** envp, const spawn_options& options, int report)
{
    if (options.own_group)
        (void)setpgid(0, 0);
    // Above the descriptors that are moved into place, so that none of them lands on it.
    report = fcntl(report, F_DUPFD_CLOEXEC, 10);
    place_descriptors(options);
    spawn_report failure{0, 0};
    if (options.in_child)
        failure.step = options.in_child();
    if (failure.step == 0)
        failure.step = become_user(options);
    if (failure.step == 0) {
        // Only 0, 1, 2 (and 3) go to the new program.
        const unsigned first = options.fd3 >= 0 ? 4 : 3;
        if (static_cast<unsigned>(report) > first)
            (void)close_range(first, static_cast<unsigned>(report) - 1, 0);
        (void)close_range(static_cast<unsigned>(report) + 1, UINT_MAX, 0);
        execvpe(args[0], args, envp);
    }
    failure.error = errno;
    (void)!write(report, &failure, sizeof failure);
    _exit(127);
}

// What the child reported before its exec, if anything: the pipe closes on a successful exec.
void read_report(const owned_fd& report, spawned& result)
{
    spawn_report failure{};
    ssize_t n;
    while ((n = read(report.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof failure)) {
        result.failed_step = failure.step;
        result.error = failure.error ? failure.error : EIO;
        (void)waitpid(result.pid, nullptr, 0);
    }
}

} // namespace

spawn_options in_background(const owned_fd& log_fd, std::optional<user_ids> user)
{
    spawn_options options;
    options.stdout_fd = log_fd.get();
    options.stderr_fd = log_fd.get();
    options.own_group = true;
    options.user = user;
    return options;
}

std::optional<user_ids> look_up_user(const std::string& name)
{
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    return user_ids{entry.pw_uid, entry.pw_gid};
}

spawned spawn(std::vector<std::string> argv, std::vector<std::string> env,
              const spawn_options& options)
{
    std::vector<char*> args = c_strings(argv);
    std::vector<char*> envp = c_strings(env);
    ensure_standard_fds();
    spawned result;
    owned_pipe report = make_pipe();
    if (!report.read) {
        result.error = errno;
        return result;
    }
    result.pid = fork();
    if (result.pid == 0)
        exec_child(args.data(), envp.data(), options, report.write.get());
    if (result.pid < 0) {
        result.error = errno;
        return result;
    }
    report.write.reset();
    read_report(report.read, result);
    return result;
}

} // namespace brandinfo_test
