// SPDX-License-Identifier: MIT
// The load and fault tests' device: a private bus, the test service and lighttpd with the
// deployment configuration serving the program as the web server user, as the web-server tests
// run it.
#pragma once

#include "bus_fixture.h"
#include "expectations.h"
#include "process_table.h"
#include "request_run.h"
#include "web_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace brandinfo_test::reliability {

class behind_lighttpd : public bus_fixture<> {
  protected:
    void SetUp() override
    {
        BRANDINFO_REQUIRE(web_server_unavailable(web_server_named("lighttpd")));
        become_child_subreaper();
        ASSERT_NO_FATAL_FAILURE(site_.create());
        bus_options options;
        options.socket_world_accessible = true;
        ASSERT_NO_FATAL_FAILURE(bus_fixture::start(bus_only(options)));
    }

    // The service with these arguments, then the server; a failure is a fatal test failure.
    void start(std::vector<std::string> service_args = {})
    {
        ASSERT_NO_FATAL_FAILURE(start_service(std::move(service_args)));
        server_ = std::make_unique<web_server>(web_server_named("lighttpd"), site_);
        ASSERT_NO_FATAL_FAILURE(server_->start(bus_->address()));
    }

    // Every CGI has exited and been reaped, and none wrote to standard error.
    void expect_nothing_left() const
    {
        EXPECT_EQ(server_->wait_for_no_cgi_processes(std::chrono::seconds(10)),
                  std::vector<pid_t>{});
        EXPECT_EQ(server_->unexpected_log_lines(), std::vector<std::string>{});
    }

    web_site site_;
    std::unique_ptr<web_server> server_;
};

} // namespace brandinfo_test::reliability
