// SPDX-License-Identifier: MIT
// The one fixture of a test that needs a device's bus: a private bus with its options and, unless
// told otherwise, the test service on it.
#pragma once

#include "bus.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace brandinfo_test {

// What start() sets up: the bus, and the test service with these arguments unless `service` is
// false.
struct device_setup {
    bus_options bus;
    bool service = true;
    std::vector<std::string> service_args;
};

// The service with these arguments (--reply=..., --error=..., --no-reply) on a bus of these
// options.
inline device_setup with_service(std::vector<std::string> args, bus_options bus = {})
{
    return {std::move(bus), true, std::move(args)};
}
// A bus with nothing on it yet.
inline device_setup bus_only(bus_options bus = {})
{
    return {std::move(bus), false, {}};
}

// Base: testing::Test, or testing::TestWithParam<Case> for a table of cases. The service is
// stopped before the bus, and both at the end of the test.
template <typename Base = testing::Test> class bus_fixture : public Base {
  protected:
    // A failure is a fatal test failure: call it in ASSERT_NO_FATAL_FAILURE.
    void start(device_setup setup = {})
    {
        start_bus(std::move(setup.bus));
        if (setup.service && !this->HasFatalFailure())
            start_service(std::move(setup.service_args));
    }
    void start_bus(bus_options options = {})
    {
        service_.reset();
        bus_ = std::make_unique<private_bus>(std::move(options));
    }
    // Replaces a service that runs: the old one ends first, so that the name is free.
    void start_service(std::vector<std::string> args = {})
    {
        service_.reset();
        service_ = std::make_unique<test_service>(*bus_, std::move(args));
    }

    std::unique_ptr<private_bus> bus_;
    std::unique_ptr<test_service> service_;
};

} // namespace brandinfo_test
