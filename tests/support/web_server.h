// SPDX-License-Identifier: MIT
// Real web servers for the end-to-end tests: each started on 127.0.0.1 with the committed
// configuration from deploy/, serving a document root laid out as on a device, and running
// brandinfo.cgi as the device's web server user. Each server is one row of web_servers().
#pragma once

#include "cgi_processes.h"
#include "http_client.h"
#include "spawn.h"
#include "system_log.h"
#include "temp_dir.h"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brandinfo_test {

// The user the servers run brandinfo.cgi as, as on a device.
inline constexpr const char* web_user = "www-data";

// The folder of the committed configurations and the demo page.
std::string deploy_dir();

// A document root as a device has it: the demo page, cgi-bin/brandinfo.cgi (a copy of the
// program under test) and ready.txt, a token to recognise the server by. Everything is in a
// folder of its own under /tmp that the web server user can read.
class web_site {
  public:
    web_site() = default;
    web_site(const web_site&) = delete;
    web_site& operator=(const web_site&) = delete;

    // Lays out the folder and checks that the web server user can run the program copy; a
    // failure is a fatal test failure (use ASSERT_NO_FATAL_FAILURE).
    void create();

    const std::string& dir() const { return dir_.path(); }
    std::string docroot() const { return dir_ / "www"; }
    std::string run_dir() const { return dir_ / "run"; }
    // The served copy of the program.
    std::string program() const { return docroot() + "/cgi-bin/brandinfo.cgi"; }
    const std::string& token() const { return token_; }

  private:
    temp_dir dir_;
    std::string token_;
};

// How a server frames a response of unknown length: bits, as a server may use more than one.
enum framing : unsigned { content_length = 1, chunked = 2, until_close = 4 };

// What a server does with the program's response, as the web-server tests observe it;
// docs/webservers.md says the same in words.
struct server_behaviour {
    unsigned success_framings; // framing bits seen for a success
    bool head_sends_body;      // passes the program's body on for a HEAD
    int unknown_method_status; // "BREW": answered by the server itself, or the program's 200
    int trace_status;          // TRACE: the same
};

// What a start function has to hand: the site, the port, the environment of the server's
// processes (PATH, and DBUS_SYSTEM_BUS_ADDRESS when there is one) and the settings the committed
// configurations read (BRANDINFO_ADDRESS, _PORT, _DOCROOT and _RUN_DIR; never _USER, whose
// default, the web server user, is what the tests run the program as).
struct server_start {
    const web_site& site;
    int port;
    std::vector<std::string> env;
    std::vector<std::string> settings;
    std::string log; // both outputs of every process go here
    std::vector<pid_t>& pids;
    // Where set, the server's process, and so every CGI it runs, has this /dev/log, its queue
    // full (a server of one process only: the socket is bound once).
    const log_capture* full_log = nullptr;

    // Starts a process of the server in a process group of its own; false when it could not.
    bool launch(std::vector<std::string> argv, std::vector<std::string> with_env,
                std::optional<user_ids> user = std::nullopt);
};

// One web server: how to start it, how to tell it is ready, where its logs are, and what it does.
struct web_server_descriptor {
    std::string name;
    // The programs it needs, each looked for on the servers' PATH.
    std::vector<std::string> programs;
    // Starts its processes with the configuration from deploy/; false (maybe with a failure) when
    // it cannot. The servers read their settings from the environment or the command line.
    bool (*start)(server_start& start);
    // Ready once it serves this target of the site with the site's token: a server of another test
    // on the same port would serve another one.
    std::string ready_target;
    // Its log, in the site's run folder: where its processes' standard output and error go.
    std::string log_file;
    // Lines of that log that are its own notices rather than complaints, by a text they hold.
    std::vector<std::string> notices;
    server_behaviour behaviour;
};

// Every web server the tests run, one row each.
const std::vector<web_server_descriptor>& web_servers();
// The row of that name; a test failure (and the first row) when there is none.
const web_server_descriptor& web_server_named(std::string_view name);

// Why the web server tests cannot run here (a server missing, not root), or empty. In CI that is a
// failure, elsewhere a reason to skip.
std::string web_server_unavailable(const web_server_descriptor& server);

class web_server {
  public:
    web_server(const web_server_descriptor& descriptor, const web_site& site)
        : descriptor_(descriptor), site_(site)
    {
    }
    // Stops the server and kills whatever is left of its process groups.
    ~web_server();
    web_server(const web_server&) = delete;
    web_server& operator=(const web_server&) = delete;

    // Starts the server on a free port, with DBUS_SYSTEM_BUS_ADDRESS set to bus_address in its
    // environment (unset when there is none), and waits until it is ready; a failure is a fatal
    // test failure (use ASSERT_NO_FATAL_FAILURE).
    void start(const std::optional<std::string>& bus_address);
    // The starts that follow put the server in a /dev of its own whose log has a full queue, as
    // when the syslog daemon has stopped reading (needs the log capture).
    void log_to_full(const log_capture& capture) { full_log_ = &capture; }
    // Settings for the starts that follow, after the test's own ("BRANDINFO_USER=", say).
    void add_settings(std::vector<std::string> settings) { extra_settings_ = std::move(settings); }
    // SIGTERM and a bounded wait for every process started (the server, fcgiwrap), in reverse.
    void stop();
    // Whether every process of the server still runs.
    bool running() const;

    int port() const { return port_; }
    http_response exchange(std::string_view request,
                           std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    http_response get(std::string_view target,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // What the server wrote to its log, for failure messages.
    std::string output() const;
    // The lines of its log that are not its own notices: what the CGI wrote to standard error
    // (sanitizer reports, say) and what the server had to complain of; not the program's records
    // that no system log took (where there is none, as on a test machine).
    std::vector<std::string> unexpected_log_lines() const;
    // Those records: "brandinfo.cgi[PID]: MESSAGE", each maybe after a prefix of the server's.
    std::vector<std::string> program_records() const;
    // The processes of this site's CGI (cgi_processes.h): those below the server, and those
    // running the served copy or named in their environment as it, zombies included.
    cgi_filter cgi_of_site() const { return {pids_, site_.program(), false}; }
    std::vector<pid_t> cgi_processes() const
    {
        return brandinfo_test::cgi_processes(cgi_of_site());
    }
    // Waits, bounded, until no CGI process of the site is left; returns those still there.
    std::vector<pid_t> wait_for_no_cgi_processes(std::chrono::milliseconds timeout) const
    {
        return brandinfo_test::wait_for_no_cgi_processes(cgi_of_site(), timeout);
    }

  private:
    bool launch(const std::optional<std::string>& bus_address);

    const web_server_descriptor& descriptor_;
    const web_site& site_;
    int port_ = 0;
    std::vector<pid_t> pids_;   // running, in start order; each leads its own process group
    std::vector<pid_t> groups_; // process groups of stopped ones, killed at destruction
    std::vector<std::string> extra_settings_;
    const log_capture* full_log_ = nullptr;
};

} // namespace brandinfo_test
