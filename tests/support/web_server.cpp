// SPDX-License-Identifier: MIT
#include "web_server.h"

#include "cgi_run.h"
#include "descriptors.h"
#include "expectations.h"
#include "fatal_failure.h"
#include "files.h"
#include "waits.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

namespace brandinfo_test {

namespace {

namespace fs = std::filesystem;
using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs a real web server in front of the program under test. web_site::create must come first: it
// lays out the folders, copies the program and proves that the web server user can run it.
// web_server::start then makes up to three launches, each with a new port, a filled-in
// configuration and the descriptor's processes in order, and accepts one only when the site's
// token comes back over HTTP. The processes share one log file, which the record and log-line
// checks read back. Stopping ends them in reverse order, and the destructor then kills what is
// left in their process groups.
constexpr const char* server_path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Whether the stream socket at `path` takes a connection: its file is there from its bind(), a
// moment before its listen(), and a connection before that is refused.
bool accepts_connections(const std::string& path)
{
    owned_fd socket_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!socket_fd || path.size() >= sizeof address.sun_path)
        return false;
    // copy() writes no terminator; the zeroed address supplies it, and the length check above
    // keeps a byte free for it: of the 108 bytes Linux gives sun_path, a path may fill 107.
    path.copy(address.sun_path, path.size());
    return connect(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// The file there, and where it is a socket, taking connections.
bool wait_for_file(const std::string& path, pid_t owner, std::chrono::milliseconds timeout)
{
    const auto deadline = clock::now() + timeout;
    while (clock::now() < deadline) {
        struct stat file {};
        if (stat(path.c_str(), &file) == 0 &&
            (!S_ISSOCK(file.st_mode) || accepts_connections(path)))
            return true;
        // Asked only after the file, so a file that is ready counts even if its owner has ended;
        // without one, an ended owner cuts the wait short.
        if (has_exited(owner))
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// The pid and a random number together tell this site's ready.txt from that of another test whose
// server happens to answer on the same port.
std::string unique_token()
{
    std::random_device seed;
    std::mt19937_64 random(seed());
    return std::to_string(getpid()) + "-" + std::to_string(random());
}

using placeholders = std::vector<std::pair<std::string, std::string>>;

// A word of a row with every placeholder in it filled in.
std::string filled(std::string word, const placeholders& values)
{
    for (const auto& [name, value] : values) {
        const std::string mark = "{" + name + "}";
        for (size_t at = word.find(mark); at != std::string::npos;
             at = word.find(mark, at + value.size()))
            word.replace(at, mark.size(), value);
    }
    return word;
}

std::vector<std::string> filled(const std::vector<std::string>& words, const placeholders& values)
{
    std::vector<std::string> result;
    result.reserve(words.size());
    for (const std::string& word : words)
        result.push_back(filled(word, values));
    return result;
}

// The configuration the server reads: the committed file, or its rendering in the run folder
// (every replaced text exactly once, so that a changed file is noticed); empty, with a failure,
// when it cannot be had.
std::string configuration_of(const server_configuration& configuration, const web_site& site,
                             const placeholders& values)
{
    std::string committed = deploy_dir() + "/" + configuration.file;
    if (configuration.replacements.empty())
        return committed;
    std::string text = read_file(committed);
    // Each replacement searches the text as the earlier ones left it. The original text is matched
    // literally; only the new text has its placeholders filled in.
    for (const auto& [from, to] : configuration.replacements) {
        const size_t at = text.find(from);
        // Searching again from the very next character also finds a second occurrence that
        // overlaps the first.
        if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) {
            ADD_FAILURE() << configuration.file << " does not contain \"" << from
                          << "\" exactly once";
            return "";
        }
        text.replace(at, from.size(), filled(to, values));
    }
    std::string rendered = site.run_dir() + "/" + fs::path(configuration.file).filename().string();
    if (!write_file(rendered, text)) {
        ADD_FAILURE() << "cannot write " << rendered;
        return "";
    }
    return rendered;
}

// The server's own process told its settings, and the bus where there is one, as its row says.
void tell(const web_server_descriptor& server, const std::vector<std::string>& settings,
          const std::optional<std::string>& bus_address, std::vector<std::string>& argv,
          std::vector<std::string>& env)
{
    for (const std::string& setting : settings) {
        // Only the first '=' divides, so a value may contain more of them: "BRANDINFO_PORT=8080"
        // gives the name BRANDINFO_PORT and the value 8080.
        const size_t equals = setting.find('=');
        const placeholders named = {{"name", setting.substr(0, equals)},
                                    {"value", setting.substr(equals + 1)}};
        // A server of neither kind gets no settings from here; its configuration file can still
        // carry the address, port and folders through placeholders.
        if (server.settings == settings_in::environment)
            env.push_back(setting);
        else if (server.settings == settings_in::words)
            for (const std::string& word : server.setting_words)
                argv.push_back(filled(word, named));
    }
    if (bus_address)
        for (const std::string& word : server.bus_words)
            argv.push_back(filled(word, {{"bus", *bus_address}}));
}

// Searches server_path rather than the PATH of the test, because the servers are started with
// server_path. Returns the names not found, separated by spaces, or an empty string when all are
// there.
std::string missing_programs(const web_server_descriptor& server)
{
    std::string missing;
    for (const std::string& program : server.programs) {
        bool found = false;
        std::istringstream dirs(server_path);
        for (std::string dir; std::getline(dirs, dir, ':') && !found;)
            found = access((dir.append("/") + program).c_str(), X_OK) == 0;
        if (found)
            continue;
        if (!missing.empty())
            missing += ' ';
        missing += program;
    }
    return missing;
}

} // namespace

const web_server_descriptor& web_server_named(std::string_view name)
{
    for (const web_server_descriptor& server : web_servers()) {
        if (server.name == name)
            return server;
    }
    ADD_FAILURE() << "no web server " << name;
    // The reference has to bind to something, so the first row stands in after the failure is
    // recorded; the table must not be empty.
    return web_servers().front();
}

// An empty result means the server can run here. Missing programs are reported before missing
// root, which is needed to start processes as another user and to hand folders over to it.
std::string web_server_unavailable(const web_server_descriptor& server)
{
    const std::string missing = missing_programs(server);
    if (!missing.empty()) {
        std::string packages;
        for (const std::string& package : server.packages)
            packages += (packages.empty() ? "" : " ") + package;
        return "not installed: " + missing + " (Debian: " + packages +
               "; tools/install-deps webserver)";
    }
    if (getuid() != 0)
        return "needs root: the servers run the program as " + std::string(web_user);
    return "";
}

std::string deploy_dir()
{
    return BRANDINFO_DEPLOY_DIR;
}

void web_site::create()
{
    // Assigning a new folder removes the one of an earlier call, so a site can be created again
    // for another server.
    dir_ = temp_dir("brandinfo-web-");
    ASSERT_FALSE(dir_.path().empty());
    const auto user = look_up_user(web_user);
    ASSERT_TRUE(user) << "no user " << web_user << " on this machine";

    std::error_code error;
    // Mode 0755. mkdtemp makes its folder 0700, which the web server user could not enter, and the
    // umask may narrow the folders created below it, so each one is set explicitly.
    const auto shared = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
    fs::create_directories(docroot() + "/cgi-bin", error);
    fs::create_directories(run_dir(), error);
    ASSERT_FALSE(error) << "cannot create " << dir() << ": " << error.message();
    for (const std::string& folder : {dir(), docroot(), docroot() + "/cgi-bin", run_dir()})
        fs::permissions(folder, shared, error);

    fs::copy_file(cgi_path(), program(), error);
    ASSERT_FALSE(error) << "cannot copy " << cgi_path() << ": " << error.message();
    fs::permissions(program(), shared, error);
    for (const auto& entry : fs::directory_iterator(deploy_dir() + "/www", error))
        fs::copy_file(entry.path(), docroot() + "/" + entry.path().filename().string(), error);
    ASSERT_FALSE(error) << "cannot copy the demo page: " << error.message();
    // launch() asks for this file and compares its body with the token before it trusts that the
    // port belongs to this site's server.
    token_ = unique_token();
    ASSERT_TRUE(write_file(docroot() + "/ready.txt", token_));

    // The copy still loads the log library from the build tree (its run path); a tree the web
    // server user cannot read would fail every request for a reason that is not the program's.
    const std::string log = dir_ / "probe.log";
    // No bus listens at this path, so a program that loads and runs properly ends with exit code 0
    // after the failure response. A program that cannot be loaded produces neither.
    spawned probe = spawn({program()}, {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir_ / "no-bus")},
                          in_background(open_log(log), user));
    ASSERT_TRUE(probe.started()) << "cannot run " << program() << " as " << web_user << ": "
                                 << error_text(probe.error);
    int status = wait_bounded(probe.pid, program_bound("step")).status;
    // The status is compared with -1 first, since that means the probe could not be reaped and the
    // wait macros would have nothing to decode.
    ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                read_file(log).starts_with(failure_response))
        << web_user << " cannot run " << program()
        << " (is the build tree readable by it?): " << read_file(log);
}

web_server::~web_server()
{
    // Has to come before the kill: it gives the processes their chance to end on SIGTERM and moves
    // their pids into groups_. A negative pid addresses a whole process group.
    stop();
    // Whatever a server left in its process groups. The tests look for left-over CGI processes
    // before this and fail on them.
    for (pid_t group : groups_)
        (void)kill(-group, SIGKILL);
}

void web_server::start(const std::optional<std::string>& bus_address)
{
    // Checked before the attempts, so that the failure names the missing program instead of
    // reporting three launches that could not succeed.
    const std::string missing = missing_programs(descriptor_);
    ASSERT_TRUE(missing.empty()) << "not installed: " << missing;
    // free_port() cannot reserve its port, so another process may take it before the server binds
    // it; each attempt picks a new one.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (launch(bus_address))
            return;
        // Also clears pids_, which the next launch relies on to recognise the first process it
        // starts.
        stop();
    }
    GTEST_FAIL() << descriptor_.name << " did not start; its output:\n" << output();
}

bool web_server::launch(const std::optional<std::string>& bus_address)
{
    port_ = free_port();
    const std::string address = "127.0.0.1";
    std::vector<std::string> settings = {
        "BRANDINFO_ADDRESS=" + address,
        "BRANDINFO_PORT=" + std::to_string(port_),
        "BRANDINFO_DOCROOT=" + site_.docroot(),
        // No BRANDINFO_USER: started as root, every server must run the program as the web
        // server user unless told otherwise.
        "BRANDINFO_RUN_DIR=" + site_.run_dir(),
    };
    settings.insert(settings.end(), extra_settings_.begin(), extra_settings_.end());
    // Built from nothing, so the servers do not depend on the variables of whoever runs the tests.
    std::vector<std::string> env = {std::string("PATH=") + server_path};
    if (bus_address)
        env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + *bus_address);

    placeholders values = {{"deploy", deploy_dir()},        {"address", address},
                           {"port", std::to_string(port_)}, {"docroot", site_.docroot()},
                           {"run", site_.run_dir()},        {"log", log_path()}};
    const std::string config = configuration_of(descriptor_.configuration, site_, values);
    if (config.empty())
        return false;
    // Added only now because the path is the result of the rendering: process rows can use
    // {config}, replacement texts cannot.
    values.emplace_back("config", config);

    // launch_process() waits for a row's ready file before the next row starts, so a server can
    // count on the backend listed before it.
    for (size_t i = 0; i < descriptor_.processes.size(); ++i) {
        const server_process& row = descriptor_.processes[i];
        server_process process = {filled(row.argv, values), row.as_web_user,
                                  filled(row.folder, values), filled(row.ready_file, values)};
        std::vector<std::string> process_env = env;
        // The last process is the server itself, the one its settings are for.
        if (i + 1 == descriptor_.processes.size())
            tell(descriptor_, settings, bus_address, process.argv, process_env);
        if (!launch_process(process, std::move(process_env)))
            return false;
    }
    // Without a process there is nothing to ask, and pids_.front() below needs one.
    if (pids_.empty())
        return false;

    const auto deadline = clock::now() + program_bound("step");
    while (clock::now() < deadline) {
        if (!running())
            return false;
        http_response response = get("/ready.txt", program_bound("step"));
        // The log of a server that writes to it itself is filled only now, since a full queue
        // would block its start-up; for the others, the first process entered with it already
        // full. pids_.front() is the process that entered the capture's namespace.
        if (response.status == 200 && response.body == site_.token())
            return !full_log_ || log_takes_records_ || !descriptor_.behaviour.writes_to_the_log ||
                   full_log_->fill(pids_.front());
        // Status 0 means no answer yet, and the loop tries again. Any other answer without the
        // token, such as a 404, comes from a foreign or misconfigured server, so waiting longer
        // would not help.
        if (response.status != 0)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

bool web_server::launch_process(const server_process& process, std::vector<std::string> env)
{
    std::optional<user_ids> user;
    if (process.as_web_user) {
        user = look_up_user(web_user);
        if (!user) {
            ADD_FAILURE() << "no user " << web_user << " on this machine";
            return false;
        }
    }
    if (!process.folder.empty()) {
        std::error_code error;
        fs::create_directories(process.folder, error);
        if (error ||
            chown(process.folder.c_str(), user ? user->uid : 0, user ? user->gid : 0) != 0) {
            ADD_FAILURE() << "cannot prepare " << process.folder;
            return false;
        }
    }
    // A file left by an earlier attempt would pass for readiness at once, and a leftover socket
    // file would make the new bind() fail.
    if (!process.ready_file.empty())
        (void)unlink(process.ready_file.c_str());

    const owned_fd log_fd = open_log(log_path());
    spawn_options options = in_background(log_fd, user);
    // The capture's socket is bound once, at /dev/log in the namespace of the first process a
    // server starts, the one that runs the CGIs (fcgiwrap for nginx, which logs to stderr).
    if (full_log_ && pids_.empty())
        options.in_child = [capture = full_log_, full = !log_takes_records_ &&
                                                        !descriptor_.behaviour.writes_to_the_log] {
            return capture->enter(full);
        };
    const std::string name = process.argv.empty() ? "" : process.argv[0];
    spawned child = spawn(process.argv, std::move(env), options);
    if (!child.started()) {
        ADD_FAILURE() << "cannot start " << name
                      << (child.failed_step > 0 ? " with the full log (" +
                                                      log_capture_step_name(child.failed_step) + ")"
                                                : "")
                      << ": " << error_text(child.error);
        return false;
    }
    // Recorded before the wait, so that stop() also ends a process whose ready file never appears.
    pids_.push_back(child.pid);
    return process.ready_file.empty() ||
           wait_for_file(process.ready_file, child.pid, program_bound("step"));
}

void web_server::stop()
{
    // A server blocked on sending a record to the full queue might not get to handle SIGTERM;
    // reading the queue out lets it go on.
    if (full_log_ && !log_takes_records_ && descriptor_.behaviour.writes_to_the_log) {
        std::vector<std::string> records;
        full_log_->receive(records);
    }
    // In reverse, so the server that was started last ends before the backends it uses.
    for (auto pid = pids_.rbegin(); pid != pids_.rend(); ++pid) {
        if (terminate(*pid, program_bound("stop")).killed)
            ADD_FAILURE() << descriptor_.name << " process " << *pid
                          << " did not end on SIGTERM within " << program_bound("stop").count()
                          << " s; killed";
    }
    // Kept after the processes are reaped, because children of theirs may live on in the same
    // group until the destructor kills it.
    groups_.insert(groups_.end(), pids_.begin(), pids_.end());
    pids_.clear();
}

bool web_server::running() const
{
    for (pid_t pid : pids_) {
        // With WNOHANG, waitid also succeeds while the child still runs; the zeroed si_pid then
        // stays 0, and a nonzero one means it has ended. A failing call, as for a child already
        // reaped, counts as not running.
        siginfo_t info{};
        // WNOWAIT: only looks; stop() reaps.
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid != 0)
            return false;
    }
    return !pids_.empty();
}

http_response web_server::exchange(std::string_view request,
                                   std::chrono::milliseconds timeout) const
{
    // Zero stands for the default patience, not for an immediate time-out.
    if (timeout.count() == 0)
        timeout = program_bound("patience");
    return http_exchange(port_, request, timeout);
}

http_response web_server::get(std::string_view target, std::chrono::milliseconds timeout) const
{
    return exchange(http_request_text("GET", target, port_), timeout);
}

std::string web_server::output() const
{
    return read_file(log_path());
}

namespace {

// A record of the program that no system log took, as the server passes its CGI's standard error
// on: "brandinfo.cgi[PID]: MESSAGE", maybe after a prefix of the server's.
bool is_program_record(const std::string& line)
{
    // The pid in brackets is required: "brandinfo.cgi[412]: no bus" is a record, "brandinfo.cgi:
    // no bus" is not.
    static const std::regex record(R"(brandinfo\.cgi\[[0-9]+\]: )");
    return std::regex_search(line, record);
}

} // namespace

std::vector<std::string> web_server::program_records() const
{
    std::vector<std::string> lines;
    std::istringstream log(output());
    for (std::string line; std::getline(log, line);) {
        if (is_program_record(line))
            lines.push_back(line);
    }
    return lines;
}

// Returns the lines that are neither records of the program nor contain one of the descriptor's
// notices. Records pass here whatever they say; a test that cares about them reads
// program_records().
std::vector<std::string> web_server::unexpected_log_lines() const
{
    std::vector<std::string> lines;
    std::istringstream log(output());
    for (std::string line; std::getline(log, line);) {
        bool notice = is_program_record(line);
        for (const std::string& text : descriptor_.notices)
            notice = notice || line.find(text) != std::string::npos;
        if (!notice)
            lines.push_back(line);
    }
    return lines;
}

} // namespace brandinfo_test
