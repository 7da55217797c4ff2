// SPDX-License-Identifier: MIT
// Real web servers for the end-to-end tests: each started on 127.0.0.1 with the committed
// configuration from deploy/, serving a document root laid out as on a device, and running
// brandinfo.cgi as the device's web server user. Each server is one row of web_servers(), read
// from the table tests/expected/web-servers that the shell tests, the device kinds and the
// package lists read too: a new server is a block there and its configuration under deploy/.
#pragma once

#include "cgi_processes.h"
#include "http_client.h"
#include "spawn.h"
#include "system_log.h"
#include "temp_dir.h"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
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
    unsigned success_framings = 0; // framing bits seen for a success
    int unknown_method_status = 0; // "BREW": answered by the server itself, or the program's 200
    int trace_status = 0;          // TRACE: the same
    // Given an empty BRANDINFO_USER, it runs the program as the web server user (Apache refuses
    // to start; nginx takes no settings).
    bool empty_user_is_web_user = false;
    // The status line it puts over the program's document.
    std::string document_status_line = "HTTP/1.1 200 OK";
    // The status line it puts over the program's "Status: 500 Internal Server Error".
    std::string failure_status_line = "HTTP/1.1 500 Internal Server Error";
    // Requests of the web-server tests' table of every kind, by name ("PATCH"), that it answers
    // itself with this status instead of the program's response; 0: with nothing at all, the
    // connection closed before a byte (unless the program's whole response got there first).
    std::vector<std::pair<std::string, int>> own_answers = {};
    // Those it answers itself besides with its distribution's configuration, as the installed
    // system runs it.
    std::vector<std::pair<std::string, int>> system_own_answers = {};
    // It writes records of its own to the system log as it starts and stops, and waits on a
    // full log as the program's log library does (mini_httpd): log_to_full fills the log only
    // once it is ready and empties it before it stops, as when the syslog daemon stops reading
    // while it serves and then goes on.
    bool writes_to_the_log = false;
    // It sends what the program writes to its standard error to the client, in the response's
    // body after its output (mini_httpd), rather than to a log.
    bool error_output_in_body = false;
    // Its own processes (by name) that it leaves as zombies after requests at once: h2o's CGI
    // gateway reaps one worker each time its wait for a connection ends. Never the program's.
    std::vector<std::string> own_zombies = {};
    // How many requests at once it holds whatever the host's speed, where its own fixed limit
    // is below the 200 of the many-at-once case (BusyBox httpd's listen backlog).
    size_t at_once = 200;
    // It lists a folder of the document root that has no index, whatever it is told (mini_httpd
    // has no setting against it).
    bool lists_folders = false;
};

// The words of a server's row may hold these, filled in at each start: {deploy} the folder of
// deploy/, {address} and {port} where it listens, {docroot} the site's document root, {run} the
// site's run folder, {config} its configuration (the committed file, or its rendering in {run}),
// {log} the file both outputs of its processes go to.

// Its configuration: a file under deploy/. A server that reads no settings has it rendered into
// the run folder, each of these texts replaced once: each must occur exactly once in the file,
// so that a changed file is noticed.
struct server_configuration {
    std::string file;
    std::vector<std::pair<std::string, std::string>> replacements = {};
};

// One process of a server, started in a process group of its own.
struct server_process {
    std::vector<std::string> argv;
    // Started as the web server user; otherwise as root, and the server drops to that user.
    bool as_web_user = false;
    // A folder it writes in, made before it starts and owned by the user it runs as.
    std::string folder = {};
    // A file it makes when it is ready (a socket): removed before it starts, waited for after.
    std::string ready_file = {};
};

// How a server is told its settings: BRANDINFO_ADDRESS, _PORT, _DOCROOT and _RUN_DIR, and a
// test's own (never _USER unless a test says so: its default, the web server user, is what the
// tests run the program as).
enum class settings_in { environment, words, none };

// One web server: which packages bring it, how it starts, how it is told its settings, what it
// writes to its log that is no complaint, and what it does with a response. It is ready once it
// serves the site's /ready.txt with the site's token (a server of another test on the same port
// would serve another one); the log is the site's run folder's server.log.
struct web_server_descriptor {
    std::string name;
    // Debian's packages that bring it (tools/install-deps webserver installs them)...
    std::vector<std::string> packages;
    // ...and the programs of theirs it needs, each looked for on the servers' PATH.
    std::vector<std::string> programs;
    server_configuration configuration;
    // Started in this order; the last is the server, which takes the settings, and each of the
    // others is ready before the next starts. Their environment is PATH and, where there is a
    // bus, DBUS_SYSTEM_BUS_ADDRESS.
    std::vector<server_process> processes;
    settings_in settings = settings_in::none;
    // settings_in::words: the words added to the server's command line for each setting, with
    // {name} and {value}.
    std::vector<std::string> setting_words = {};
    // Where there is a bus, the words added to the server's command line for it, with {bus} its
    // address, for a server that hands a CGI none of its environment and is told on its command
    // line what to add (the others pass DBUS_SYSTEM_BUS_ADDRESS on from their environment).
    std::vector<std::string> bus_words = {};
    // Lines of its log that are its own notices rather than complaints, by a text they hold.
    std::vector<std::string> notices = {};
    server_behaviour behaviour = {};
};

// A row in a test's name and messages: its name.
inline void PrintTo(const web_server_descriptor& server, std::ostream* out)
{
    *out << server.name;
}

// Every web server the tests run, one row each, as tests/expected/web-servers has them.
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
    void log_to_full(const log_capture& capture)
    {
        full_log_ = &capture;
        log_takes_records_ = false;
    }
    // The starts that follow put the server in a /dev of its own whose log takes every record,
    // which the test reads from `capture` (needs the log capture).
    void log_to(const log_capture& capture)
    {
        full_log_ = &capture;
        log_takes_records_ = true;
    }
    // Settings for the starts that follow, after the test's own ("BRANDINFO_USER=", say).
    void add_settings(std::vector<std::string> settings) { extra_settings_ = std::move(settings); }
    // SIGTERM and a bounded wait for every process started (the server, fcgiwrap), in reverse.
    void stop();
    // Whether every process of the server still runs.
    bool running() const;

    const web_server_descriptor& descriptor() const { return descriptor_; }
    int port() const { return port_; }
    // A client's wait: timeout 0 is the test's patience (tests/expected/bounds).
    http_response exchange(std::string_view request,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) const;
    http_response get(std::string_view target,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) const;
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
    // One process of the row, its words filled in; false (with a failure) when it could not start
    // or did not get ready.
    bool launch_process(const server_process& process, std::vector<std::string> env);
    // Where both outputs of every process of the server go.
    std::string log_path() const { return site_.run_dir() + "/server.log"; }

    const web_server_descriptor& descriptor_;
    const web_site& site_;
    int port_ = 0;
    std::vector<pid_t> pids_;   // running, in start order; each leads its own process group
    std::vector<pid_t> groups_; // process groups of stopped ones, killed at destruction
    std::vector<std::string> extra_settings_;
    const log_capture* full_log_ = nullptr; // the log of log_to_full or log_to
    bool log_takes_records_ = false;
};

} // namespace brandinfo_test
