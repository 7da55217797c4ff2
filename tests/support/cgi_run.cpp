// SPDX-License-Identifier: MIT
#include "cgi_run.h"

#include "bus.h"
#include "expectations.h"
#include "fatal_failure.h"
#include "files.h"
#include "spawn.h"
#include "system_log.h"
#include "waits.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string_view>

extern char** environ;

namespace brandinfo_test {

namespace {

using clock = std::chrono::steady_clock;

std::vector<std::string> cgi_command(const cgi_request& request)
{
    std::vector<std::string> argv = request.wrapper ? *request.wrapper : cgi_wrapper_prefix();
    for (const std::string& word : emulator_prefix())
        argv.push_back(word);
    argv.push_back(cgi_path());
    return argv;
}

// The variables a web server sets for a GET of the program (tools/lib/cgi-environment, which the
// bench's scripts read too), NAME=value each; empty when the file cannot be read.
const std::vector<std::string>& web_server_environment()
{
    static const std::vector<std::string> env = [] {
        std::vector<std::string> lines = read_lines(BRANDINFO_CGI_ENVIRONMENT);
        std::erase_if(lines,
                      [](const std::string& line) { return line.empty() || line[0] == '#'; });
        return lines;
    }();
    return env;
}

// NAME=value in place of NAME's earlier value, or added; a bare NAME drops it.
void set_variable(std::vector<std::string>& env, const std::string& entry)
{
    const std::string prefix = entry.substr(0, entry.find('=')) + "=";
    auto found = std::find_if(env.begin(), env.end(),
                              [&](const std::string& e) { return e.starts_with(prefix); });
    if (entry.size() < prefix.size()) {
        if (found != env.end())
            env.erase(found);
    } else if (found != env.end()) {
        *found = entry;
    } else {
        env.push_back(entry);
    }
}

std::string variable_value(const std::vector<std::string>& env, const std::string& name)
{
    for (const std::string& entry : env) {
        if (entry.starts_with(name + "="))
            return entry.substr(name.size() + 1);
    }
    return {};
}

std::vector<std::string> cgi_environment(const std::string& bus_address, const cgi_request& request)
{
    std::vector<std::string> env = web_server_environment();
    std::string uri = variable_value(env, "SCRIPT_NAME") + request.path_info;
    if (!request.query.empty())
        uri += "?" + request.query;
    set_variable(env, "REQUEST_METHOD=" + request.method);
    set_variable(env, "REQUEST_URI=" + uri);
    set_variable(env, "SCRIPT_FILENAME=" + cgi_path());
    set_variable(env, "QUERY_STRING=" + request.query);
    set_variable(env, "PATH=/usr/local/bin:/usr/bin:/bin");
    set_variable(env, "DBUS_SYSTEM_BUS_ADDRESS=" + bus_address);
    if (!request.path_info.empty())
        set_variable(env, "PATH_INFO=" + request.path_info);
    if (!request.body.empty()) {
        set_variable(env, "CONTENT_LENGTH=" + std::to_string(request.body.size()));
        set_variable(env, "CONTENT_TYPE=application/x-www-form-urlencoded");
    }
    // An emulator's own settings (its sysroot) pass through; a web server passes nothing else.
    for (char** entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, "QEMU_", 5) == 0)
            set_variable(env, *entry);
    }
    for (const std::string& entry : request.extra_env)
        set_variable(env, entry);
    return env;
}

void append_available(int fd, std::string& to)
{
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        to.append(buffer, static_cast<size_t>(n));
}

// The test's ends of the program's standard streams.
struct cgi_streams {
    owned_fd in;
    owned_fd out;
    owned_fd err;
    // The reading end of a full standard error, held unread while the program runs.
    owned_fd unread;
    // The reading end of a held standard output, read once the program has ended.
    owned_fd held;
};

// A pipe whose buffer is full: its write end blocks, as a reader that has stopped leaves it.
owned_pipe make_full_pipe()
{
    owned_pipe pipe = make_pipe();
    if (!pipe.write)
        return pipe;
    const int flags = fcntl(pipe.write.get(), F_GETFL);
    (void)fcntl(pipe.write.get(), F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, 'x');
    while (write(pipe.write.get(), block.data(), block.size()) > 0) {
    }
    while (write(pipe.write.get(), block.data(), 1) > 0) {
    }
    (void)fcntl(pipe.write.get(), F_SETFL, flags);
    return pipe;
}

// The step of prepare_child that failed, beside log_capture's.
constexpr int pending_alarm_step = 100;

// In the child before the exec, after the log capture's namespace: the request's closed
// descriptors and pending alarm. System calls only.
int prepare_child(const cgi_request& request)
{
    for (int fd : request.closed_descriptors)
        (void)close(fd);
    if (request.alarm_pending) {
        sigset_t alarm_signal;
        sigemptyset(&alarm_signal);
        sigaddset(&alarm_signal, SIGALRM);
        if (pthread_sigmask(SIG_BLOCK, &alarm_signal, nullptr) != 0 || kill(getpid(), SIGALRM) != 0)
            return pending_alarm_step;
    }
    return 0;
}

// The pipes of the program's standard streams.
struct cgi_pipes {
    owned_pipe in = make_pipe();
    owned_pipe out = make_pipe();
    owned_pipe err = make_pipe();
};

// How the program starts: its ends of the pipes, a process group of its own (so that a time-out
// also ends a wrapper's children), the request's user, and the log namespace when there is a
// capture. Nothing when the user is unknown.
std::optional<spawn_options> cgi_spawn_options(const cgi_request& request,
                                               const log_capture* capture, const cgi_pipes& pipes)
{
    spawn_options options;
    if (!request.user.empty()) {
        options.user = look_up_user(request.user);
        if (!options.user) {
            ADD_FAILURE() << "no user " << request.user;
            return std::nullopt;
        }
    }
    options.stdin_fd = pipes.in.read.get();
    options.stdout_fd = pipes.out.write.get();
    options.stderr_fd = request.stderr_to_stdout ? pipes.out.write.get() : pipes.err.write.get();
    options.own_group = true;
    options.in_child = [capture, &request] {
        const int step = capture ? capture->enter(request.log_full) : 0;
        return step != 0 ? step : prepare_child(request);
    };
    return options;
}

// Starts the program and hands it the request's body.
spawned start_cgi(const std::string& bus_address, const cgi_request& request,
                  const log_capture* capture, cgi_streams& streams)
{
    if (web_server_environment().empty()) {
        ADD_FAILURE() << "no CGI environment in " << BRANDINFO_CGI_ENVIRONMENT;
        return {};
    }
    cgi_pipes pipes;
    if (request.stderr_full)
        pipes.err = make_full_pipe();
    if (!pipes.in.read || !pipes.out.read || !pipes.err.read) {
        ADD_FAILURE() << "pipe: " << error_text(errno);
        return {};
    }
    std::optional<spawn_options> options = cgi_spawn_options(request, capture, pipes);
    if (!options)
        return {};
    const std::vector<std::string> argv = cgi_command(request);
    spawned child = spawn(argv, cgi_environment(bus_address, request), *options);
    if (!child.started()) {
        ADD_FAILURE() << "cannot start " << argv[0]
                      << (child.failed_step == pending_alarm_step ? " with SIGALRM pending"
                          : child.failed_step > 0
                              ? " in a private mount namespace (" +
                                    log_capture_step_name(child.failed_step) + ")"
                          : child.failed_step < 0 ? " as " + request.user
                                                  : "")
                      << ": " << error_text(child.error);
        return child;
    }
    streams.in = std::move(pipes.in.write);
    // Closed here, before the program can write, when it has no reader.
    if (request.stdout_held)
        streams.held = std::move(pipes.out.read);
    else if (!request.stdout_unread)
        streams.out = std::move(pipes.out.read);
    pipes.out = {};
    if (!request.stderr_to_stdout)
        (request.stderr_full ? streams.unread : streams.err) = std::move(pipes.err.read);
    // A body the size of a form fits the pipe; the program never reads it.
    if (!request.body.empty())
        (void)!write(streams.in.get(), request.body.data(), request.body.size());
    if (request.close_stdin)
        streams.in.reset();
    return child;
}

// Reads both outputs until the program closes them, and the log records as they come (so that a
// program that logs much never blocks on a full socket); false when the deadline passed first.
bool collect_output(cgi_streams& streams, const log_capture* capture, clock::time_point deadline,
                    cgi_result& result)
{
    fcntl(streams.out.get(), F_SETFL, O_NONBLOCK);
    fcntl(streams.err.get(), F_SETFL, O_NONBLOCK);
    bool out_open = static_cast<bool>(streams.out), err_open = static_cast<bool>(streams.err);
    bool in_time = true;
    while (out_open || err_open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) {
            in_time = false;
            break;
        }
        pollfd fds[3] = {{out_open ? streams.out.get() : -1, POLLIN, 0},
                         {err_open ? streams.err.get() : -1, POLLIN, 0},
                         {capture ? capture->fd() : -1, POLLIN, 0}};
        if (poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
        if (fds[0].revents) {
            append_available(streams.out.get(), result.output);
            out_open = !(fds[0].revents & (POLLHUP | POLLERR));
        }
        if (fds[1].revents) {
            append_available(streams.err.get(), result.error_output);
            err_open = !(fds[1].revents & (POLLHUP | POLLERR));
        }
        if (capture && fds[2].revents)
            capture->receive(result.log);
    }
    // POLLHUP may come with the last bytes still unread.
    if (streams.out)
        append_available(streams.out.get(), result.output);
    if (streams.err)
        append_available(streams.err.get(), result.error_output);
    return in_time;
}

// Reaps the program (killing its group when the time is up) and records how it ended.
void finish(pid_t pid, bool in_time, clock::time_point deadline, cgi_result& result)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    wait_outcome outcome =
        wait_bounded(pid, in_time ? std::max(left, std::chrono::milliseconds(1000))
                                  : std::chrono::milliseconds(0));
    result.timed_out = !in_time || outcome.killed;
    if (outcome.status != -1 && WIFEXITED(outcome.status)) {
        result.exit_status = WEXITSTATUS(outcome.status);
    } else if (outcome.status != -1 && WIFSIGNALED(outcome.status)) {
        result.signalled = true;
        result.exit_status = WTERMSIG(outcome.status);
    }
}

} // namespace

std::string cgi_path()
{
    return environment_value_or("BRANDINFO_CGI", BRANDINFO_CGI_DEFAULT);
}

std::vector<std::string> cgi_wrapper_prefix()
{
    return split_words(std::getenv("BRANDINFO_CGI_WRAPPER"));
}

namespace {

// The e_machine field of an ELF file's header (bytes 18 and 19, in the file's own byte order,
// compared with another's only); 0 when it cannot be read.
unsigned elf_machine(const std::string& path)
{
    // The header only: the program and the test binary are megabytes.
    std::array<char, 20> header{};
    std::ifstream file(path, std::ios::binary);
    if (!file.read(header.data(), header.size()) || std::string_view(header.data(), 4) != "\x7f"
                                                                                          "ELF")
        return 0;
    return static_cast<unsigned char>(header[18]) | static_cast<unsigned char>(header[19]) << 8U;
}

} // namespace

bool cgi_is_foreign()
{
    return elf_machine(cgi_path()) != elf_machine("/proc/self/exe");
}

cgi_result run_cgi(const std::string& bus_address, const cgi_request& request, int timeout_seconds)
{
    cgi_result result;
    std::unique_ptr<log_capture> capture;
    if (log_capture_unavailable().empty())
        capture = std::make_unique<log_capture>();
    cgi_streams streams;
    spawned child = start_cgi(bus_address, request, capture.get(), streams);
    result.pid = child.pid;
    if (request.started)
        request.started(child.started() ? child.pid : -1);
    if (!child.started())
        return result;
    result.log_captured = capture != nullptr;

    if (timeout_seconds == 0)
        timeout_seconds = patience_seconds();
    const auto deadline = clock::now() + std::chrono::seconds(timeout_seconds);
    bool in_time =
        collect_output(streams, request.log_full ? nullptr : capture.get(), deadline, result);
    finish(child.pid, in_time, deadline, result);
    if (streams.held) {
        fcntl(streams.held.get(), F_SETFL, O_NONBLOCK);
        append_available(streams.held.get(), result.output);
    }
    if (capture)
        capture->receive(result.log);
    if (result.timed_out)
        ADD_FAILURE() << cgi_path() << " did not end within " << timeout_seconds
                      << " s and was killed";
    return result;
}

} // namespace brandinfo_test
