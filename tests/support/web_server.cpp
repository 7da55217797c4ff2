// SPDX-License-Identifier: MIT
#include "web_server.h"

#include "cgi_run.h"
#include "expectations.h"
#include "fatal_failure.h"
#include "files.h"
#include "waits.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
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

constexpr const char* server_path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The committed nginx configuration with the device's address, folders and socket replaced by
// the test's; every replaced text must occur exactly once, so that a changed file is noticed.
std::optional<std::string> render_nginx(const web_site& site, int port, std::string& problem)
{
    std::string text = read_file(deploy_dir() + "/nginx-fcgiwrap/nginx.conf");
    const std::string run = site.run_dir();
    const std::pair<std::string, std::string> replacements[] = {
        {"listen 0.0.0.0:80;", "listen 127.0.0.1:" + std::to_string(port) + ";"},
        {"root /var/www/html;", "root " + site.docroot() + ";"},
        {"fastcgi_pass unix:/run/fcgiwrap.socket;",
         "fastcgi_pass unix:" + run + "/fcgiwrap/socket;"},
        {"pid /run/nginx.pid;", "pid " + run + "/nginx.pid;"},
        {"/var/lib/nginx/body;", run + "/body;"},
        {"/var/lib/nginx/fastcgi;", run + "/fastcgi;"},
    };
    for (const auto& [from, to] : replacements) {
        size_t at = text.find(from);
        if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) {
            problem = "nginx.conf does not contain \"" + from + "\" exactly once";
            return std::nullopt;
        }
        text.replace(at, from.size(), to);
    }
    return text;
}

bool wait_for_file(const std::string& path, pid_t owner, std::chrono::milliseconds timeout)
{
    const auto deadline = clock::now() + timeout;
    while (clock::now() < deadline) {
        if (access(path.c_str(), F_OK) == 0)
            return true;
        if (has_exited(owner))
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

std::string unique_token()
{
    std::random_device seed;
    std::mt19937_64 random(seed());
    return std::to_string(getpid()) + "-" + std::to_string(random());
}

// ---- how each server starts -------------------------------------------------------------------

bool start_lighttpd(server_start& start)
{
    return start.launch({"lighttpd", "-D", "-f", deploy_dir() + "/lighttpd/lighttpd.conf"},
                        joined(start.env, start.settings));
}

// Apache takes its settings as defines on the command line.
bool start_apache(server_start& start)
{
    std::vector<std::string> argv = {"apache2", "-f", deploy_dir() + "/apache/httpd.conf",
                                     "-DFOREGROUND"};
    for (const std::string& setting : start.settings) {
        const size_t equals = setting.find('=');
        argv.push_back("-C");
        argv.push_back("Define " + setting.substr(0, equals) + " " + setting.substr(equals + 1));
    }
    return start.launch(argv, start.env);
}

bool start_busybox(server_start& start)
{
    return start.launch({"sh", deploy_dir() + "/busybox/httpd.sh"},
                        joined(start.env, start.settings));
}

// nginx has no settings of its own: its configuration is rendered for the test. fcgiwrap runs as
// a device runs it, as the web server user, with its environment passed on to the CGI.
bool start_nginx(server_start& start)
{
    std::string problem;
    std::optional<std::string> rendered = render_nginx(start.site, start.port, problem);
    if (!rendered) {
        ADD_FAILURE() << problem;
        return false;
    }
    const std::string run = start.site.run_dir();
    const auto user = look_up_user(web_user);
    const std::string socket_dir = run + "/fcgiwrap";
    std::error_code error;
    fs::create_directories(socket_dir, error);
    if (!user || !write_file(run + "/nginx.conf", *rendered) ||
        chown(socket_dir.c_str(), user->uid, user->gid) != 0) {
        ADD_FAILURE() << "cannot prepare " << run;
        return false;
    }
    (void)unlink((socket_dir + "/socket").c_str());
    // As nginx.conf says: enough processes for concurrent requests, their standard error to
    // nginx's log.
    if (!start.launch({"fcgiwrap", "-f", "-c", "8", "-s", "unix:" + socket_dir + "/socket"},
                      start.env, user) ||
        !wait_for_file(socket_dir + "/socket", start.pids.back(), 10s))
        return false;
    return start.launch({"nginx", "-c", run + "/nginx.conf", "-e", "stderr", "-g", "daemon off;"},
                        start.env);
}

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

bool server_start::launch(std::vector<std::string> argv, std::vector<std::string> with_env,
                          std::optional<user_ids> user)
{
    const owned_fd log_fd = open_log(log);
    spawn_options options = in_background(log_fd, user);
    // The capture's socket is bound once, at /dev/log in the namespace of the first process a
    // server starts, the one that runs the CGIs (fcgiwrap for nginx, which logs to stderr).
    if (full_log && pids.empty())
        options.in_child = [capture = full_log] { return capture->enter(true); };
    const std::string name = argv.empty() ? "" : argv[0];
    spawned child = spawn(std::move(argv), std::move(with_env), options);
    if (!child.started()) {
        ADD_FAILURE() << "cannot start " << name
                      << (child.failed_step > 0 ? " with the full log (" +
                                                      log_capture_step_name(child.failed_step) + ")"
                                                : "")
                      << ": " << error_text(child.error);
        return false;
    }
    pids.push_back(child.pid);
    return true;
}

// The servers: one row each of `descriptors`. A new one is a row here and its configuration in
// deploy/.
const std::vector<web_server_descriptor>& web_servers()
{
    static const std::vector<web_server_descriptor> descriptors = {
        {"lighttpd",
         {"lighttpd"},
         start_lighttpd,
         "/ready.txt",
         "server.log",
         {") server started (", ") server stopped by "},
         {content_length, false, 501, 200}},
        // Content-Length when the whole output was there at the first read (after a request body
        // was written), chunked otherwise.
        {"apache",
         {"apache2"},
         start_apache,
         "/ready.txt",
         "server.log",
         {},
         {content_length | chunked, false, 200, 405}},
        {"busybox",
         {"busybox"},
         start_busybox,
         "/ready.txt",
         "server.log",
         {},
         {until_close, true, 200, 200}},
        {"nginx",
         {"nginx", "fcgiwrap"},
         start_nginx,
         "/ready.txt",
         "server.log",
         {},
         {chunked, false, 200, 405}},
    };
    return descriptors;
}

const web_server_descriptor& web_server_named(std::string_view name)
{
    for (const web_server_descriptor& server : web_servers()) {
        if (server.name == name)
            return server;
    }
    ADD_FAILURE() << "no web server " << name;
    return web_servers().front();
}

std::string web_server_unavailable(const web_server_descriptor& server)
{
    const std::string missing = missing_programs(server);
    if (!missing.empty())
        return "not installed: " + missing;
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
    dir_ = temp_dir("brandinfo-web-");
    ASSERT_FALSE(dir_.path().empty());
    const auto user = look_up_user(web_user);
    ASSERT_TRUE(user) << "no user " << web_user << " on this machine";

    std::error_code error;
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
    token_ = unique_token();
    ASSERT_TRUE(write_file(docroot() + "/ready.txt", token_));

    // The copy still loads the log library from the build tree (its run path); a tree the web
    // server user cannot read would fail every request for a reason that is not the program's.
    const std::string log = dir_ / "probe.log";
    spawned probe = spawn({program()}, {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir_ / "no-bus")},
                          in_background(open_log(log), user));
    ASSERT_TRUE(probe.started()) << "cannot run " << program() << " as " << web_user << ": "
                                 << error_text(probe.error);
    int status = wait_bounded(probe.pid, 60s).status;
    ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                read_file(log).ends_with(failure_response))
        << web_user << " cannot run " << program()
        << " (is the build tree readable by it?): " << read_file(log);
}

web_server::~web_server()
{
    stop();
    // Whatever a server left in its process groups. The tests look for left-over CGI processes
    // before this and fail on them.
    for (pid_t group : groups_)
        (void)kill(-group, SIGKILL);
}

void web_server::start(const std::optional<std::string>& bus_address)
{
    const std::string missing = missing_programs(descriptor_);
    ASSERT_TRUE(missing.empty()) << "not installed: " << missing;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (launch(bus_address))
            return;
        stop();
    }
    GTEST_FAIL() << descriptor_.name << " did not start; its output:\n" << output();
}

bool web_server::launch(const std::optional<std::string>& bus_address)
{
    port_ = free_port();
    server_start start{site_,
                       port_,
                       {std::string("PATH=") + server_path},
                       {
                           "BRANDINFO_ADDRESS=127.0.0.1",
                           "BRANDINFO_PORT=" + std::to_string(port_),
                           "BRANDINFO_DOCROOT=" + site_.docroot(),
                           // No BRANDINFO_USER: started as root, every server must run the
                           // program as the web server user unless told otherwise.
                           "BRANDINFO_RUN_DIR=" + site_.run_dir(),
                       },
                       site_.run_dir() + "/" + descriptor_.log_file,
                       pids_};
    if (bus_address)
        start.env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + *bus_address);
    start.settings.insert(start.settings.end(), extra_settings_.begin(), extra_settings_.end());
    start.full_log = full_log_;
    if (!descriptor_.start(start) || pids_.empty())
        return false;

    const auto deadline = clock::now() + 15s;
    while (clock::now() < deadline) {
        if (!running())
            return false;
        http_response response = get(descriptor_.ready_target);
        if (response.status == 200 && response.body == site_.token())
            return true;
        if (response.status != 0)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

void web_server::stop()
{
    for (auto pid = pids_.rbegin(); pid != pids_.rend(); ++pid) {
        if (terminate(*pid, 10s).killed)
            ADD_FAILURE() << descriptor_.name << " process " << *pid
                          << " did not end on SIGTERM within 10 s; killed";
    }
    groups_.insert(groups_.end(), pids_.begin(), pids_.end());
    pids_.clear();
}

bool web_server::running() const
{
    for (pid_t pid : pids_) {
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
    return http_exchange(port_, request, timeout);
}

http_response web_server::get(std::string_view target, std::chrono::milliseconds timeout) const
{
    return exchange(http_request_text("GET", target, port_), timeout);
}

std::string web_server::output() const
{
    return read_file(site_.run_dir() + "/" + descriptor_.log_file);
}

namespace {

// A record of the program that no system log took, as the server passes its CGI's standard error
// on: "brandinfo.cgi[PID]: MESSAGE", maybe after a prefix of the server's.
bool is_program_record(const std::string& line)
{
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
