// SPDX-License-Identifier: MIT
#include "request_run.h"

#include "expectations.h"

#include <algorithm>

namespace brandinfo_test::reliability {

outcome classify(const http_response& response)
{
    if (!response.complete)
        return outcome::other;
    // A 200 with a repeated Content-Type, or with a body one byte off, falls through to other.
    if (response.status == 200 && response.header_count("Content-Type") == 1 &&
        response.header("Content-Type") == "application/json" && response.body == example_document)
        return outcome::success;
    if (response.status == 500 && response.body.empty())
        return outcome::failure;
    return outcome::other;
}

std::string describe(const http_response& response)
{
    if (!response.complete)
        return "no whole response: " + response.error + "\n" + response.raw;
    return response.raw;
}

request_run::request_run(const web_server& server, std::string path, int clients, int limit,
                         std::chrono::seconds deadline)
    : server_(server), path_(std::move(path)), limit_(limit),
      deadline_(test_clock::now() + deadline)
{
    // requested_ never passes the limit, so storing a response under the lock never has to
    // reallocate.
    responses_.reserve(static_cast<size_t>(limit));
    for (int i = 0; i < clients; ++i)
        clients_.emplace_back(&request_run::client, this);
}

request_run::~request_run()
{
    stop();
}

void request_run::stop()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Clients parked by hold() wait on this flag alone; left set, it would keep them, and the
        // join below, until the deadline.
        holding_ = false;
    }
    finished_.notify_all();
    join();
}

// On a time-out the hold stays in force: clients start nothing more until release() or stop().
bool request_run::hold(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    holding_ = true;
    return finished_.wait_for(lock, timeout, [&] { return under_way_ == 0; });
}

void request_run::release()
{
    {
        std::lock_guard lock(mutex_);
        holding_ = false;
    }
    finished_.notify_all();
}

void request_run::join()
{
    // The joinable check lets stop() and the destructor follow an earlier join().
    for (std::thread& client : clients_)
        if (client.joinable())
            client.join();
}

void request_run::client()
{
    while (true) {
        {
            std::unique_lock lock(mutex_);
            // A hold that outlasts the deadline ends the client here, with holding_ still set.
            finished_.wait_until(lock, deadline_, [&] { return !holding_; });
            if (stopping_ || holding_ || requested_ >= limit_ || test_clock::now() >= deadline_)
                return;
            // Counted under the lock that checked the limit: with limit 10 and 9 requested, one of
            // two waiting clients takes the tenth and the other returns.
            ++requested_;
            ++under_way_;
        }
        timed_response done;
        done.started = test_clock::now();
        // Sent without the lock, so that the clients' requests overlap.
        done.response = server_.get(path_, program_bound("patience"));
        done.finished = test_clock::now();
        {
            std::lock_guard lock(mutex_);
            responses_.push_back(std::move(done));
            // Lowered together with storing the response, so once hold() sees 0 every answer is in
            // responses_.
            --under_way_;
        }
        finished_.notify_all();
    }
}

bool request_run::wait_for_finished(test_clock::time_point since, size_t count,
                                    std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    return finished_.wait_for(lock, timeout, [&] {
        // Counts by start time: a request begun before `since` is left out even if it finishes
        // later.
        return static_cast<size_t>(std::count_if(
                   responses_.begin(), responses_.end(),
                   [&](const timed_response& done) { return done.started >= since; })) >= count;
    });
}

std::vector<timed_response> request_run::responses() const
{
    std::lock_guard lock(mutex_);
    return responses_;
}

} // namespace brandinfo_test::reliability
