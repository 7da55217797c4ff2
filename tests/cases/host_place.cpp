// SPDX-License-Identifier: MIT
// The host's place: what the C++ matrix sets up for a test through a server (a private bus every
// user reaches, the site, the server as its row starts it, its programs' log captured), with the
// test service activatable on the bus as a device's is, and the faults of fault-actions made on
// that bus the way the script makes them on a device's: its service file and policy changed and
// reloaded, the daemon stopped, started, paused.
#include "bus.h"
#include "bus_policy.h"
#include "cgi_processes.h"
#include "expectations.h"
#include "place.h"
#include "process_table.h"
#include "system_log.h"
#include "web_fixture.h"
#include "web_server.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace brandinfo_test {
namespace {

class host : public place {
  public:
    std::string kind() const override { return "host"; }
    std::string title() const override { return "the host"; }
    bool servers_side_by_side() const override { return false; }
    std::vector<std::string> servers() const override { return host_servers(); }

    int serve(const web_server_descriptor& server) override
    {
        become_child_subreaper();
        site_.create();
        if (testing::Test::HasFatalFailure())
            return 0;
        bus_options options;
        options.socket_world_accessible = true;
        options.activatable = true;
        bus_ = std::make_unique<private_bus>(options);
        if (testing::Test::HasFatalFailure())
            return 0;
        server_ = std::make_unique<web_server>(server, site_);
        server_->log_to(log_);
        server_->start(bus_->address());
        return testing::Test::HasFatalFailure() ? 0 : server_->port();
    }

    int network_of(const std::string&) const override { return -1; }
    void stop_serving() override
    {
        if (server_)
            stop_and_check(*server_);
        server_.reset();
        bus_.reset();
    }

    bool act(const std::string& action, std::string& why) override
    {
        // As fault-actions: the service file or the policy changed and reloaded, the service
        // stopped so that the next call starts it anew.
        if (action == "service-remove")
            return service_file(false, {}, why);
        if (action == "service-crash")
            return service_file(true, {"--exit-on-call"}, why);
        if (action == "service-slow")
            return service_file(true, {"--delay=30000"}, why);
        if (action == "service-hang")
            return service_file(true, {"--no-reply"}, why);
        if (action == "service-restore")
            return service_file(true, {}, why);
        if (action == "service-stop")
            return bus_->stop_activated_service(why);
        if (action == "policy-remove")
            return policy({bus_policy::deny_calls_to_service()}, why);
        if (action == "policy-restore")
            return policy({}, why);
        if (action == "bus-stop") {
            bus_->stop();
            return true;
        }
        if (action == "bus-start") {
            bus_->start();
            return bus_->pid() > 0;
        }
        if (action == "bus-wedge") {
            bus_->pause();
            return true;
        }
        if (action == "bus-thaw") {
            bus_->resume();
            return true;
        }
        why = "no such action here";
        return false;
    }

    bool signal_programs(int signal, std::string& why) override
    {
        for (pid_t pid : server_->cgi_processes()) {
            if (kill(pid, signal) != 0 && errno != ESRCH) {
                why = "cannot signal " + std::to_string(pid);
                return false;
            }
        }
        return true;
    }

    size_t log_mark() override
    {
        log_.receive(records_);
        return records_.size();
    }
    std::vector<log_record> log_since(size_t mark, size_t seen,
                                      std::chrono::milliseconds patience) override
    {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        for (;;) {
            log_.receive(records_);
            if (records_.size() > mark + seen || std::chrono::steady_clock::now() >= deadline)
                break;
            // The capture's socket: woken by the next record.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd event{log_.fd(), POLLIN, 0};
            (void)poll(&event, 1, static_cast<int>(std::max<long long>(left.count(), 1)));
        }
        std::vector<log_record> since;
        for (size_t i = mark; i < records_.size(); ++i) {
            since.push_back(
                parse_log_record(records_[i]).value_or(log_record{-1, "", -1, records_[i]}));
        }
        return since;
    }

    size_t calls_mark() override { return bus_->activated_calls().size(); }
    service_calls calls_since(size_t mark, size_t seen, std::chrono::milliseconds patience) override
    {
        std::vector<std::string> calls = bus_->wait_for_activated_calls(mark + seen, patience);
        calls.erase(calls.begin(), calls.begin() + static_cast<long>(std::min(mark, calls.size())));
        return {calls, false};
    }
    // The bus starts the service as its own user, here root: nothing to compare.
    std::optional<std::pair<uid_t, uid_t>> service_user() override { return std::nullopt; }
    bool logs_activations() const override { return false; }

    std::vector<uid_t> program_users() override
    {
        std::vector<uid_t> users;
        for (pid_t pid : server_->cgi_processes()) {
            if (auto uid = process_uid(pid))
                users.push_back(*uid);
        }
        return users;
    }
    std::vector<pid_t> programs_left(std::chrono::milliseconds patience) override
    {
        return server_->wait_for_no_cgi_processes(patience);
    }

  private:
    // The service file changed as fault-actions changes it, and the service stopped, so that
    // the next call starts it anew.
    bool service_file(bool activatable, std::vector<std::string> args, std::string& why)
    {
        return bus_->set_service_file(activatable, std::move(args), why) &&
               bus_->stop_activated_service(why);
    }
    bool policy(std::vector<std::string> parts, std::string& why)
    {
        return bus_->set_policies(std::move(parts), why);
    }

    web_site site_;
    log_capture log_;
    std::vector<std::string> records_;
    std::unique_ptr<private_bus> bus_;
    std::unique_ptr<web_server> server_;
};

} // namespace

std::vector<std::string> host_servers()
{
    std::vector<std::string> names;
    for (const web_server_descriptor& row : web_servers())
        names.push_back(row.name);
    return names;
}

std::unique_ptr<place> host_place()
{
    return std::make_unique<host>();
}

} // namespace brandinfo_test
