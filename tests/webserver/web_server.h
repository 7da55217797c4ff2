// Real web servers for the end-to-end tests: each started on 127.0.0.1 with the committed
// configuration from deploy/, serving a document root laid out as on a device, and running
// brandinfo.cgi as the device's web server user.
#pragma once

#include "http_client.h"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brandinfo_test {

enum class web_server_kind { lighttpd, apache, busybox, nginx };

std::string_view server_name(web_server_kind kind);
// The programs of that kind not found on PATH, space-separated; empty when all are there.
std::string missing_programs(web_server_kind kind);

// The user the servers run brandinfo.cgi as, as on a device.
inline constexpr const char* web_user = "www-data";

// The folder of the committed configurations and the demo page.
std::string deploy_dir();

// Why the web server tests cannot run here (a server missing, not root), or empty. In CI that is a
// failure, elsewhere a reason to skip.
std::string web_server_unavailable(web_server_kind kind);

// A document root as a device has it: the demo page, cgi-bin/brandinfo.cgi (a copy of the
// program under test) and ready.txt, a token to recognise the server by. Everything is in a
// folder of its own under /tmp that the web server user can read.
class web_site {
  public:
    web_site() = default;
    ~web_site();
    web_site(const web_site&) = delete;
    web_site& operator=(const web_site&) = delete;

    // Lays out the folder and checks that the web server user can run the program copy; a
    // failure is a fatal test failure (use ASSERT_NO_FATAL_FAILURE).
    void create();

    const std::string& dir() const { return dir_; }
    std::string docroot() const { return dir_ + "/www"; }
    std::string run_dir() const { return dir_ + "/run"; }
    const std::string& token() const { return token_; }

  private:
    std::string dir_;
    std::string token_;
};

class web_server {
  public:
    web_server(web_server_kind kind, const web_site& site) : kind_(kind), site_(site) {}
    // Stops the server and kills whatever is left of its process groups.
    ~web_server();
    web_server(const web_server&) = delete;
    web_server& operator=(const web_server&) = delete;

    // Starts the server on a free port, with DBUS_SYSTEM_BUS_ADDRESS set to bus_address in its
    // environment (unset when there is none), and waits until it serves the site's token; a
    // failure is a fatal test failure (use ASSERT_NO_FATAL_FAILURE).
    void start(const std::optional<std::string>& bus_address);
    // SIGTERM and a bounded wait for every process started (the server, fcgiwrap), in reverse.
    void stop();

    int port() const { return port_; }
    http_response exchange(std::string_view request,
                           std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    http_response get(std::string_view target) const;
    // What the server wrote to its standard output and error, for failure messages.
    std::string output() const;

  private:
    bool launch(const std::optional<std::string>& bus_address);

    web_server_kind kind_;
    const web_site& site_;
    int port_ = 0;
    std::vector<pid_t> pids_;   // running, in start order; each leads its own process group
    std::vector<pid_t> groups_; // process groups of stopped ones, killed at destruction
};

// Starts argv with exactly env, in a process group of its own, standard input /dev/null and
// both outputs appended to log_path. Returns the pid, or -1.
pid_t start_process(std::vector<std::string> argv, std::vector<std::string> env,
                    const std::string& log_path);
// SIGTERM, then SIGKILL to its process group after the time-out (a test failure); reaps it.
void terminate(pid_t pid, std::chrono::milliseconds timeout);
bool has_exited(pid_t pid);

struct command_result {
    int exit_status = -1; // exit code; -1 when it did not end by itself
    std::string output;   // standard output and error
};

// Runs argv with exactly env as that user (root for this), killed after the time-out.
command_result run_as(const std::string& user, std::vector<std::string> argv,
                      std::vector<std::string> env,
                      std::chrono::seconds timeout = std::chrono::seconds(20));

// Makes this process the reaper of its orphaned descendants, so that a CGI process a server
// left behind stays visible as a descendant of the test (see cgi_processes_left).
void become_child_subreaper();

// The brandinfo.cgi processes among this process's descendants after waiting up to `wait` for
// them to end and be reaped: running ones, and ended ones that their server has not reaped.
// Ended orphans (their server stopped first) are reaped here and not counted.
std::vector<pid_t> cgi_processes_left(std::chrono::milliseconds wait = std::chrono::seconds(3));

} // namespace brandinfo_test
