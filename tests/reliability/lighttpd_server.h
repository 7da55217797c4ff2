// The program behind a real web server: lighttpd with the project's deployment configuration on
// 127.0.0.1, a plain HTTP client for it, and runs of requests from several clients at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brandinfo_test::reliability {

using test_clock = std::chrono::steady_clock;

// lighttpd serving a copy of brandinfo.cgi at /cgi-bin/brandinfo.cgi (and a small page at /)
// on a free port of 127.0.0.1, handing the CGI the bus address.
class lighttpd_server {
  public:
    // Starts lighttpd and waits until it serves; a failure is a fatal test failure.
    explicit lighttpd_server(const std::string& bus_address);
    // Stops lighttpd (SIGTERM, then SIGKILL after a bounded wait) and removes its folder.
    ~lighttpd_server();
    lighttpd_server(const lighttpd_server&) = delete;
    lighttpd_server& operator=(const lighttpd_server&) = delete;

    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    // Whether lighttpd is still running.
    bool running() const;
    // The lines of the server's error log that are not its own start and stop notices: what the
    // CGI wrote to standard error (sanitizer reports, say) and what the server had to complain of.
    std::vector<std::string> unexpected_log_lines() const;
    // The processes left of the CGI: children of the server, and processes running the served
    // copy of the program, zombies included, and whatever those started.
    std::vector<pid_t> cgi_processes() const;
    // Waits, bounded, until no CGI process is left; returns those still there.
    std::vector<pid_t> wait_for_no_cgi_processes(std::chrono::milliseconds timeout) const;

  private:
    bool start(const std::string& bus_address);
    void stop();

    std::string dir_;
    std::string cgi_copy_;
    std::string error_log_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

struct http_response {
    bool received = false; // a whole response arrived before the time-out
    std::string failure;   // why not
    int status = 0;
    std::string head; // status line and header lines
    std::string body;
};

// One HTTP/1.0 GET to 127.0.0.1:port, read until the server closes; bounded by the time-out.
http_response http_get(uint16_t port, const std::string& path,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Connects, sends the start of a request for path and hangs up without reading the answer.
bool http_hang_up(uint16_t port, const std::string& path);

struct timed_response {
    test_clock::time_point started;
    test_clock::time_point finished;
    http_response response;
};

// Clients requesting the same path, each one request after the other, until `limit` requests
// have been made, stop() is called, or `deadline` has passed: bounded in count and time.
class request_run {
  public:
    request_run(uint16_t port, std::string path, int clients, int limit,
                std::chrono::seconds deadline);
    // Stops and joins the clients.
    ~request_run();
    request_run(const request_run&) = delete;
    request_run& operator=(const request_run&) = delete;

    // Lets the requests under way finish, starts no more, and joins the clients.
    void stop();
    // Waits until the run has ended by itself (limit or deadline).
    void join();
    // Waits until `count` requests started at or after `since` have finished; false if the time
    // ran out first.
    bool wait_for_finished(test_clock::time_point since, size_t count,
                           std::chrono::milliseconds timeout);
    // Every response so far, in the order they finished.
    std::vector<timed_response> responses() const;

  private:
    void client();

    uint16_t port_;
    std::string path_;
    int limit_;
    test_clock::time_point deadline_;
    mutable std::mutex mutex_;
    std::condition_variable finished_;
    int requested_ = 0;
    bool stopping_ = false;
    std::vector<timed_response> responses_;
    std::vector<std::thread> clients_;
};

} // namespace brandinfo_test::reliability
