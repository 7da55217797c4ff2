// SPDX-License-Identifier: MIT
// The one fixture of a test through a web server: a document root laid out as on a device, a bus
// that every user reaches (the servers run the program as the web server user), this process as
// the reaper of whatever a server leaves behind, and the server.
#pragma once

#include "bus_fixture.h"
#include "cgi_processes.h"
#include "expectations.h"
#include "process_table.h"
#include "web_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace brandinfo_test {

// A bus of these options that every user reaches: the web server user, or any other a test runs
// the program or a call as.
inline bus_options reachable_by_every_user(bus_options options = {})
{
    options.socket_world_accessible = true;
    return options;
}

// The server stopped: no CGI process may be left, and if the test has failed, what the server
// wrote to its log is shown.
inline void stop_and_check(web_server& server)
{
    const std::string output = server.output();
    server.stop();
    EXPECT_EQ(cgi_processes_left(), std::vector<pid_t>{})
        << "brandinfo.cgi processes left after the server stopped";
    if (testing::Test::HasFailure())
        std::cout << server.descriptor().name << " said:\n" << output << "\n";
}

// Base: testing::Test, or testing::TestWithParam<Case> for a table of cases. At the end of each
// test the server stops, no CGI process may be left, and the server's log is shown if the test
// failed; then the service and the bus end.
template <typename Base = testing::Test> class web_fixture : public bus_fixture<Base> {
  protected:
    // Skips the test (a failure in CI) where this server cannot run here; otherwise this process
    // becomes the subreaper, the site is laid out, the bus of `setup` (reachable by every user)
    // started, and the server made ready to start. Call it last in SetUp, or in
    // ASSERT_NO_FATAL_FAILURE followed by a return when this->IsSkipped(); it may be called
    // again for another server, which replaces the first.
    void set_up(const web_server_descriptor& server, device_setup setup = bus_only())
    {
        server_.reset();
        BRANDINFO_REQUIRE(web_server_unavailable(server));
        become_child_subreaper();
        ASSERT_NO_FATAL_FAILURE(site_.create());
        setup.bus = reachable_by_every_user(std::move(setup.bus));
        ASSERT_NO_FATAL_FAILURE(this->start(std::move(setup)));
        server_ = std::make_unique<web_server>(server, site_);
    }

    // The service with these arguments, then the server with the bus's address; a failure is a
    // fatal test failure.
    void serve(std::vector<std::string> service_args = {})
    {
        ASSERT_NO_FATAL_FAILURE(this->start_service(std::move(service_args)));
        ASSERT_NO_FATAL_FAILURE(server_->start(this->bus_->address()));
    }

    // Every CGI has exited and been reaped, and none wrote to standard error.
    void expect_nothing_left() const
    {
        EXPECT_EQ(server_->wait_for_no_cgi_processes(program_bound("left")), std::vector<pid_t>{});
        EXPECT_EQ(server_->unexpected_log_lines(), std::vector<std::string>{});
    }

    void TearDown() override
    {
        if (server_)
            stop_and_check(*server_);
        server_.reset();
        this->service_.reset();
        this->bus_.reset();
    }

    web_site site_;
    std::unique_ptr<web_server> server_;
};

} // namespace brandinfo_test
