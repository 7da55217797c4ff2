// SPDX-License-Identifier: MIT
// Runs of requests from several clients at once through a web server, and the answers they get
// told apart byte for byte.
#pragma once

#include "web_server.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brandinfo_test::reliability {

using test_clock = std::chrono::steady_clock;

inline const std::string cgi_url = "/cgi-bin/brandinfo.cgi";

enum class outcome { success, failure, other };

// success: 200, JSON, the example document; failure: 500 with no body; anything else is other.
outcome classify(const http_response& response);
// The whole answer, or why there is none, for a failure message.
std::string describe(const http_response& response);

struct timed_response {
    test_clock::time_point started;
    test_clock::time_point finished;
    http_response response;
};

// Clients requesting the same path, each one request after the other, until `limit` requests
// have been made, stop() is called, or `deadline` has passed: bounded in count and time.
class request_run {
  public:
    request_run(const web_server& server, std::string path, int clients, int limit,
                std::chrono::seconds deadline);
    // Stops and joins the clients.
    ~request_run();
    request_run(const request_run&) = delete;
    request_run& operator=(const request_run&) = delete;

    // Lets the requests under way finish, starts no more, and joins the clients.
    void stop();
    // Starts no more requests until release(), and waits (bounded) until none is under way;
    // false if the time ran out first.
    bool hold(std::chrono::milliseconds timeout);
    void release();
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

    const web_server& server_;
    std::string path_;
    int limit_;
    test_clock::time_point deadline_;
    mutable std::mutex mutex_;
    std::condition_variable finished_;
    int requested_ = 0;
    int under_way_ = 0;
    bool stopping_ = false;
    bool holding_ = false;
    std::vector<timed_response> responses_;
    std::vector<std::thread> clients_;
};

} // namespace brandinfo_test::reliability
