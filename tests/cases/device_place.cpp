// SPDX-License-Identifier: MIT
// A booted device's place (tests/device/run-device-test boots it and runs the runner here, on the
// host): its servers were started by its init, each on a port that qemu forwards from the host's
// 127.0.0.1; everything else is asked of its control agent (tools/device/guest/control) over
// HTTP, which makes the faults with the same script as the installed system's place and reads
// the device's own log and processes. Its settings, from the device test:
//   BRANDINFO_DEVICE_TITLE        how the report names it ("the firmware device")
//   BRANDINFO_DEVICE_CONTROL      the host's port of the agent
//   BRANDINFO_DEVICE_SERVERS      NAME:PORT of each server of the table it runs, the host's port
//   BRANDINFO_DEVICE_SERVICE_UID  the uid the service runs as
#include "bus.h"
#include "expectations.h"
#include "files.h"
#include "http_client.h"
#include "place.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>
#include <utility>

namespace brandinfo_test {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// PID UID STATE NAME, a line a process, as the agent's `processes` gives them.
struct device_process {
    pid_t pid;
    uid_t uid;
    std::string state;
    std::string name;
};

class device : public place {
  public:
    device(std::string title, int control, std::vector<std::pair<std::string, int>> servers,
           uid_t service_uid)
        : title_(std::move(title)), control_(control), servers_(std::move(servers)),
          service_uid_(service_uid)
    {
    }

    std::string kind() const override { return "device"; }
    std::string title() const override { return title_; }
    bool servers_side_by_side() const override { return true; }
    std::vector<std::string> servers() const override
    {
        std::vector<std::string> names;
        for (const auto& [name, port] : servers_)
            names.push_back(name);
        return names;
    }

    // Started at its boot, and running until its power-off.
    int serve(const web_server_descriptor& server) override
    {
        for (const auto& [name, port] : servers_) {
            if (name == server.name)
                return port;
        }
        ADD_FAILURE() << title_ << " runs no " << server.name;
        return 0;
    }
    int network_of(const std::string&) const override { return -1; }
    void stop_serving() override {}

    bool act(const std::string& action, std::string& why) override
    {
        return agent(action, why).has_value();
    }

    bool signal_programs(int signal, std::string& why) override
    {
        const char* name = sigabbrev_np(signal);
        if (!name) {
            why = "no signal " + std::to_string(signal);
            return false;
        }
        return agent(std::string("signal-program&") + name, why).has_value();
    }

    size_t log_mark() override
    {
        const size_t mark = log_lines().size();
        log_marked_ = mark;
        return mark;
    }
    std::vector<log_record> log_since(size_t mark, size_t seen,
                                      std::chrono::milliseconds patience) override
    {
        // The agent answers with the whole log: looked at again every 0.2 s until it has more.
        const auto deadline = clock::now() + patience;
        std::vector<std::string> lines = log_lines();
        while (lines.size() <= mark + seen && clock::now() < deadline) {
            std::this_thread::sleep_for(200ms);
            lines = log_lines();
        }
        return records_of(lines, mark);
    }

    // The service keeps no record on a device: its activations, in the log, stand for its calls
    // (a fault's make stops the service, so each call starts it). The mark is the log's, taken
    // just before, where there is one not yet taken: a read of the log is the agent's slowest
    // answer on a device with journald.
    size_t calls_mark() override
    {
        const std::optional<size_t> marked = std::exchange(log_marked_, std::nullopt);
        return marked ? *marked : log_lines().size();
    }
    service_calls calls_since(size_t mark, size_t seen, std::chrono::milliseconds patience) override
    {
        service_calls calls{{}, true};
        const auto deadline = clock::now() + patience;
        // First the log as last read (the records of a request, read a moment ago, come after
        // its activation), then anew.
        for (bool last_read = !last_lines_.empty();; last_read = false) {
            calls.calls.clear();
            for (const log_record& record :
                 activations(records_of(last_read ? last_lines_ : log_lines(), mark))) {
                const size_t uid = record.message.find("(uid=");
                if (uid != std::string::npos)
                    calls.calls.push_back(
                        "uid " + std::to_string(std::stoul(record.message.substr(uid + 5))));
            }
            if (calls.calls.size() > seen || clock::now() >= deadline)
                return calls;
            if (!last_read)
                std::this_thread::sleep_for(200ms);
        }
    }

    std::optional<std::pair<uid_t, uid_t>> service_user() override
    {
        for (const device_process& process : processes()) {
            if (process.name == "deviceinfo-test")
                return std::pair{process.uid, service_uid_};
        }
        return std::pair{static_cast<uid_t>(-1), service_uid_};
    }
    bool logs_activations() const override { return true; }

    std::vector<uid_t> program_users() override
    {
        std::vector<uid_t> users;
        for (const device_process& process : processes()) {
            if (process.name == "brandinfo.cgi")
                users.push_back(process.uid);
        }
        return users;
    }
    std::vector<pid_t> programs_left(std::chrono::milliseconds patience) override
    {
        const auto deadline = clock::now() + patience;
        for (;;) {
            std::vector<pid_t> left;
            for (const device_process& process : processes()) {
                if (process.name == "brandinfo.cgi")
                    left.push_back(process.pid);
            }
            if (left.empty() || clock::now() >= deadline)
                return left;
            std::this_thread::sleep_for(200ms);
        }
    }

  private:
    // The agent's answer to ?ACTION; nothing, with its cause, when it failed.
    std::optional<std::string> agent(const std::string& action, std::string& why)
    {
        const http_response answer = http_exchange(
            control_, http_request_text("GET", "/cgi-bin/control?" + action, control_),
            program_bound("patience"));
        if (!answer.complete || answer.status != 200) {
            why = "the device's '" + action +
                  "': " + (answer.complete ? answer.body : "no answer: " + answer.error);
            return std::nullopt;
        }
        return answer.body;
    }
    std::vector<std::string> lines_of(const std::string& action)
    {
        std::string why;
        const std::optional<std::string> text = agent(action, why);
        if (!text) {
            ADD_FAILURE() << why;
            return {};
        }
        std::vector<std::string> lines;
        std::istringstream in(*text);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // The whole log, kept as last read.
    std::vector<std::string> log_lines()
    {
        last_lines_ = lines_of("log");
        return last_lines_;
    }
    // The records of those lines from the mark on, one a line.
    static std::vector<log_record> records_of(const std::vector<std::string>& lines, size_t mark)
    {
        std::vector<log_record> records;
        for (size_t i = mark; i < lines.size(); ++i)
            records.push_back(
                parse_syslog_line(lines[i]).value_or(log_record{-1, "", -1, lines[i]}));
        return records;
    }
    std::vector<device_process> processes()
    {
        std::vector<device_process> table;
        for (const std::string& line : lines_of("processes")) {
            std::istringstream in(line);
            device_process process{};
            if (in >> process.pid >> process.uid >> process.state >> process.name)
                table.push_back(process);
        }
        return table;
    }

    std::optional<size_t> log_marked_;
    std::vector<std::string> last_lines_;
    std::string title_;
    int control_;
    std::vector<std::pair<std::string, int>> servers_;
    uid_t service_uid_;
};

} // namespace

std::unique_ptr<place> device_place(std::string& why)
{
    const std::string title = environment_value_or("BRANDINFO_DEVICE_TITLE", "the device");
    const std::string control = environment_value("BRANDINFO_DEVICE_CONTROL");
    const std::string uid = environment_value("BRANDINFO_DEVICE_SERVICE_UID");
    std::vector<std::pair<std::string, int>> servers;
    for (const std::string& word :
         split_words(environment_value("BRANDINFO_DEVICE_SERVERS").c_str())) {
        const size_t colon = word.find(':');
        if (colon == std::string::npos)
            continue;
        servers.emplace_back(word.substr(0, colon), std::stoi(word.substr(colon + 1)));
    }
    if (control.empty() || uid.empty()) {
        why = "a device's place needs BRANDINFO_DEVICE_CONTROL and BRANDINFO_DEVICE_SERVICE_UID "
              "(tests/device/run-device-test sets them)";
        return nullptr;
    }
    return std::make_unique<device>(title, std::stoi(control), servers,
                                    static_cast<uid_t>(std::stoul(uid)));
}

} // namespace brandinfo_test
