// SPDX-License-Identifier: MIT
// Processes of the tests: descriptors and folders that go with their owner, one way to start a
// program, bounded waits, and one look at the process table.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brandinfo_test {

// A file descriptor, closed with its owner.
class owned_fd {
  public:
    owned_fd() = default;
    explicit owned_fd(int fd) : fd_(fd) {}
    ~owned_fd() { reset(); }
    owned_fd(owned_fd&& other) noexcept : fd_(other.release()) {}
    owned_fd& operator=(owned_fd&& other) noexcept;
    owned_fd(const owned_fd&) = delete;
    owned_fd& operator=(const owned_fd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// Both ends of a pipe, closed on exec; neither is open when the pipe could not be made.
struct owned_pipe {
    owned_fd read;
    owned_fd write;
};
owned_pipe make_pipe();

// A folder of its own, removed with everything in it by its owner. Under /tmp, not $TMPDIR:
// the web server user must reach some of them, and socket paths must stay short.
class temp_dir {
  public:
    temp_dir() = default;
    // Creates /tmp/PREFIXXXXXXX; a failure is a fatal test failure and leaves path() empty.
    explicit temp_dir(const std::string& prefix);
    ~temp_dir();
    temp_dir(temp_dir&& other) noexcept;
    temp_dir& operator=(temp_dir&& other) noexcept;
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

struct user_ids {
    uid_t uid;
    gid_t gid;
};
std::optional<user_ids> look_up_user(const std::string& name);

// How a program is started. Descriptors left at -1: standard input is /dev/null, standard output
// and error are the test's own.
struct spawn_options {
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    // Passed on as descriptor 3.
    int fd3 = -1;
    // Leads a process group of its own, so that a kill after a time-out reaches all it started.
    bool own_group = false;
    // Runs as this user, with no supplementary groups.
    std::optional<user_ids> user;
    // Runs in the child just before the exec: system calls only (the child of a fork). Returns 0,
    // or a number that names the step that failed, with errno set.
    std::function<int()> in_child;
};

// A file that both outputs of a program are appended to; not open when it cannot be made.
owned_fd open_log(const std::string& path);
// A program in the background: both outputs to log_fd, a process group of its own.
spawn_options in_background(const owned_fd& log_fd, std::optional<user_ids> user = std::nullopt);

struct spawned {
    pid_t pid = -1;
    // Why the program did not start: the step of in_child that failed (0: the exec itself)...
    int failed_step = 0;
    // ...with its errno; 0 when it did start.
    int error = 0;
    bool started() const { return pid > 0 && error == 0; }
};

// Starts argv with exactly env, and returns once the exec has happened or failed. Only the
// descriptors of the options reach the program. A program that could not start has been reaped.
spawned spawn(std::vector<std::string> argv, std::vector<std::string> env,
              const spawn_options& options = {});

struct wait_outcome {
    int status = -1;     // as from waitpid; -1 when it could not be reaped
    bool killed = false; // the time ran out and it was killed
};
// Waits up to the time-out for pid to end, then kills it (its process group when it leads one)
// with SIGKILL and reaps it.
wait_outcome wait_bounded(pid_t pid, std::chrono::milliseconds timeout);
// SIGTERM, then wait_bounded.
wait_outcome terminate(pid_t pid, std::chrono::milliseconds timeout);
// Whether pid has ended; reaps it when it has.
bool has_exited(pid_t pid);

struct command_result {
    int exit_status = -1; // exit code; -1 when it did not end by itself
    std::string output;   // standard output and error
};
// Runs argv with exactly env as that user (root for this), killed after the time-out.
command_result run_as(const std::string& user, std::vector<std::string> argv,
                      std::vector<std::string> env,
                      std::chrono::seconds timeout = std::chrono::seconds(20));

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
// The executable a process runs; empty when it cannot be read.
std::string process_executable(pid_t pid);

// Makes this process the reaper of its orphaned descendants, so that a process a server left
// behind stays visible as a descendant of the test.
void become_child_subreaper();

// Records a fatal failure of the current test from where a gtest assertion cannot return (a
// constructor): gtest then skips the rest of SetUp, and ASSERT_NO_FATAL_FAILURE sees it.
void fail_fatally(const std::string& what);

// The whole of a file; empty when it cannot be read.
std::string read_file(const std::string& path);
bool write_file(const std::string& path, const std::string& text);
// The lines of a file, without their line ends.
std::vector<std::string> read_lines(const std::string& path);
// The words of a text, split on white space; none for null.
std::vector<std::string> split_words(const char* text);
// The value of an environment variable; empty when unset.
std::string environment_value(const char* name);

} // namespace brandinfo_test
