// SPDX-License-Identifier: MIT
#include "process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace brandinfo_test {

namespace {

namespace fs = std::filesystem;
using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// argv/envp arrays pointing into strings that outlive the exec.
std::vector<char*> c_strings(std::vector<std::string>& strings)
{
    // The pointers lead into the caller's strings, which must not be changed, moved or destroyed
    // until the exec has copied them; spawn() holds them as its own parameters.
    std::vector<char*> pointers;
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
            int null_fd = open("/dev/null", O_RDWR);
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

// The child of spawn(): system calls only.
[[noreturn]] void exec_child(char** args, char** envp, const spawn_options& options, int report)
{
    if (options.own_group)
        (void)setpgid(0, 0);
    // Above the descriptors that are moved into place, so that none of them lands on it.
    report = fcntl(report, F_DUPFD_CLOEXEC, 10);
    int null_fd = open("/dev/null", O_RDONLY);
    move_fd(options.stdin_fd >= 0 ? options.stdin_fd : null_fd, STDIN_FILENO);
    if (options.stdout_fd >= 0)
        move_fd(options.stdout_fd, STDOUT_FILENO);
    if (options.stderr_fd >= 0)
        move_fd(options.stderr_fd, STDERR_FILENO);
    if (options.fd3 >= 0)
        move_fd(options.fd3, 3);
    spawn_report failure{0, 0};
    // Still runs as the user of the test, so a step that needs its privileges has to come here,
    // before the change of user.
    if (options.in_child)
        failure.step = options.in_child();
    // Groups, then gid, then uid: after setuid() has given up root, the other two would be
    // refused.
    if (failure.step == 0 && options.user &&
        (setgroups(0, nullptr) != 0 || setgid(options.user->gid) != 0 ||
         setuid(options.user->uid) != 0))
        failure.step = -1;
    if (failure.step == 0) {
        // Only 0, 1, 2 (and 3) go to the new program.
        const unsigned first = options.fd3 >= 0 ? 4 : 3;
        // The report descriptor is spared because a failed exec still has to be written to it.
        // With report at 10 and no fd3, 3 to 9 and 11 upwards are closed.
        if (static_cast<unsigned>(report) > first)
            (void)close_range(first, static_cast<unsigned>(report) - 1, 0);
        (void)close_range(static_cast<unsigned>(report) + 1, UINT_MAX, 0);
        execvpe(args[0], args, envp);
    }
    // Reached when a step failed or when execvpe() returned, which it does only on failure; errno
    // is saved before another call can change it.
    failure.error = errno;
    (void)!write(report, &failure, sizeof failure);
    // _exit() skips the exit handlers and the unflushed stdio buffers that the fork copied from
    // the test.
    _exit(127);
}

} // namespace

owned_fd& owned_fd::operator=(owned_fd&& other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

int owned_fd::release()
{
    int fd = fd_;
    fd_ = -1;
    return fd;
}

// fd must not be the number already held: it would be closed and then kept.
void owned_fd::reset(int fd)
{
    if (fd_ >= 0)
        (void)close(fd_);
    fd_ = fd;
}

owned_pipe make_pipe()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return {};
    return {owned_fd(ends[0]), owned_fd(ends[1])};
}

temp_dir::temp_dir(const std::string& prefix)
{
    std::string path = "/tmp/" + prefix + "XXXXXX";
    if (!mkdtemp(path.data())) {
        // fail_fatally() returns here, so the constructor has to leave by itself; path_ stays
        // empty and the destructor then removes nothing.
        fail_fatally("mkdtemp " + path + ": " + std::strerror(errno));
        return;
    }
    path_ = path;
}

temp_dir::~temp_dir()
{
    if (!path_.empty()) {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
}

temp_dir::temp_dir(temp_dir&& other) noexcept : path_(std::move(other.path_))
{
    // A moved-from string may keep its text, and then both owners would remove the folder.
    other.path_.clear();
}

temp_dir& temp_dir::operator=(temp_dir&& other) noexcept
{
    if (this != &other) {
        // Takes the old folder along and removes it at the end of this block; overwriting path_
        // alone would leave it on disk.
        temp_dir gone(std::move(*this));
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

owned_fd open_log(const std::string& path)
{
    return owned_fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
}

// Copies only the number, so log_fd must stay open until spawn() has returned; the child then has
// descriptors of its own.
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
    const passwd* entry = getpwnam(name.c_str());
    if (!entry)
        return std::nullopt;
    return user_ids{entry->pw_uid, entry->pw_gid};
}

// Forks, then learns from a close-on-exec pipe how the exec went: end of file means success, a
// spawn_report means failure. After such a failure pid stays set although the child is already
// reaped, so check started() before waiting for it or signalling it.
spawned spawn(std::vector<std::string> argv, std::vector<std::string> env,
              const spawn_options& options)
{
    std::vector<char*> args = c_strings(argv);
    std::vector<char*> envp = c_strings(env);
    // Has to precede make_pipe(), or an end of the pipe could get number 0, 1 or 2.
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
    // While the parent kept a write end, the read below would never see the end of the pipe after
    // a successful exec.
    report.write.reset();
    // Nothing arrives once the exec has succeeded: the pipe closes on exec.
    spawn_report failure{};
    ssize_t n;
    while ((n = read(report.read.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof failure)) {
        result.failed_step = failure.step;
        // A step may fail without setting errno; error must still not be 0, or started() would be
        // true.
        result.error = failure.error ? failure.error : EIO;
        (void)waitpid(result.pid, nullptr, 0);
    }
    return result;
}

wait_outcome wait_bounded(pid_t pid, std::chrono::milliseconds timeout)
{
    wait_outcome outcome;
    const auto deadline = clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        // Checked before the clock, so a time-out of 0 still collects a child that has already
        // ended.
        if (done == pid) {
            outcome.status = status;
            return outcome;
        }
        // ECHILD, as after has_exited() has reaped pid, ends here with status -1 and killed false.
        if (done < 0 && errno != EINTR)
            return outcome;
        // pid is not reaped yet, so its number cannot have passed to another process when the
        // signal is sent.
        if (clock::now() >= deadline) {
            (void)kill(getpgid(pid) == pid ? -pid : pid, SIGKILL);
            outcome.killed = true;
            if (waitpid(pid, &status, 0) == pid)
                outcome.status = status;
            return outcome;
        }
        std::this_thread::sleep_for(2ms);
    }
}

// Only pid gets SIGTERM; others in its group are reached by the SIGKILL of wait_bounded(), if the
// time runs out.
wait_outcome terminate(pid_t pid, std::chrono::milliseconds timeout)
{
    (void)kill(pid, SIGTERM);
    return wait_bounded(pid, timeout);
}

bool has_exited(pid_t pid)
{
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
}

command_result run_as(const std::string& user, std::vector<std::string> argv,
                      std::vector<std::string> env, std::chrono::seconds timeout)
{
    command_result result;
    const auto ids = look_up_user(user);
    if (!ids) {
        ADD_FAILURE() << "no user " << user;
        return result;
    }
    temp_dir dir("brandinfo-command-");
    // Opened by the test itself, so the command writes through an inherited descriptor and needs
    // no rights of its own to the folder.
    owned_fd log = open_log(dir / "output");
    spawned child = spawn(std::move(argv), std::move(env), in_background(log, ids));
    if (!child.started()) {
        ADD_FAILURE() << "cannot run the command as " << user << ": " << std::strerror(child.error);
        return result;
    }
    wait_outcome outcome = wait_bounded(child.pid, timeout);
    if (outcome.killed)
        ADD_FAILURE() << "command did not end within " << timeout.count() << " s; killed";
    else if (outcome.status != -1 && WIFEXITED(outcome.status))
        result.exit_status = WEXITSTATUS(outcome.status);
    result.output = read_file(dir / "output");
    return result;
}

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
        // The first "(" and the last ")" enclose the name: in "42 (a) b) S 7" they are at 3 and 8,
        // which gives the name "a) b", state S and parent 7.
        size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        table[std::atoi(name.c_str())] = {stat.substr(open + 1, close - open - 1),
                                          state.empty() ? '?' : state[0], parent};
    }
    return table;
}

bool descends_from(const std::map<pid_t, process_entry>& table, pid_t pid, pid_t ancestor)
{
    auto at = table.find(pid);
    // Climbs one parent per round. With 30 started by 20 and 20 by 10, asking whether 30 descends
    // from 10 compares 20, moves to its entry, then finds 10. A pid missing from the table ends
    // the climb with false.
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

void become_child_subreaper()
{
    (void)prctl(PR_SET_CHILD_SUBREAPER, 1);
}

void fail_fatally(const std::string& what)
{
    // GTEST_FAIL() contains a return and so needs a void function; it leaves only this one, and
    // the caller runs on unless it returns too.
    GTEST_FAIL() << what;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // Copies up to the end of the file instead of asking for its size, which /proc reports as 0.
    text << in.rdbuf();
    return text.str();
}

bool write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushed before the result is taken, since an error in the destructor's own flush would go
    // unnoticed.
    return static_cast<bool>(out.flush());
}

std::vector<std::string> read_lines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> split_words(const char* text)
{
    std::vector<std::string> words;
    std::istringstream in(text ? text : "");
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

std::string environment_value(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

} // namespace brandinfo_test
