// SPDX-License-Identifier: MIT
// A place the cases run in, as a small protocol: the verbs a case needs and nothing more. The
// runner (case_runner.cpp) makes every request and every check itself, the same code for every
// place; a place only starts and stops its servers, makes and mends its faults, and says what
// its system log, its service and its processes hold.
//   host    the C++ matrix's private namespace: a private bus, the test service activatable on
//           it, each server as the matrix starts it (host_place.cpp)
//   system  the installed packages in the system test's namespaces: the distribution's bus and
//           servers, started by deploy/serve, the faults of tests/support/fault-actions
//           (system_place.cpp; tests/system/run-system-test sets it up)
//   device  a booted device of a kind: its servers started by its init, everything else asked of
//           its control agent over HTTP (device_place.cpp; tests/device/run-device-test boots it)
#pragma once

#include "system_log.h"
#include "web_server.h"

#include <sched.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace brandinfo_test {

// What a place can say of the service's calls: those it received, as its record prints them
// ("Get (as) ([...],)"), or on a device, whose service keeps no record, one line for each time
// the bus started it, by whom ("uid 33").
struct service_calls {
    std::vector<std::string> calls;
    bool as_activations = false;
};

class place {
  public:
    virtual ~place() = default;

    // The place's kind ("host", "system", "device") and how a report names it ("the firmware
    // device").
    virtual std::string kind() const = 0;
    virtual std::string title() const = 0;
    // The servers of the table this place runs, in the table's order.
    virtual std::vector<std::string> servers() const = 0;
    // Whether they all run at once (a device's, started at its boot; the installed system's, each
    // in a network namespace of its own), so that a case may send its requests through all of
    // them at the same moment.
    virtual bool servers_side_by_side() const = 0;

    // `server` serving the program with the service activatable, as this place starts it; the
    // port it listens on at 127.0.0.1 of this process, or 0 (with a test failure).
    virtual int serve(const web_server_descriptor& server) = 0;
    // The network namespace a server listens in, where it has one of its own (a descriptor of
    // it, for setns), or -1: this process's.
    virtual int network_of(const std::string& server) const = 0;
    // The servers stopped, where the place starts and stops its servers.
    virtual void stop_serving() = 0;

    // An action of tests/support/fault-actions (service-remove, bus-wedge, ...): true once done;
    // false with the cause in `why`.
    virtual bool act(const std::string& action, std::string& why) = 0;

    // `signal` sent to each of the program's processes that runs now; false with the cause.
    virtual bool signal_programs(int signal, std::string& why) = 0;

    // A mark in the system log; its records since it, once there are more than `seen` (or those
    // there are after `patience`), one a line (a line of no record's form: one of no ident, the
    // line its message).
    virtual size_t log_mark() = 0;
    virtual std::vector<log_record> log_since(size_t mark, size_t seen,
                                              std::chrono::milliseconds patience) = 0;
    // A mark in the service's record of calls, and the calls since it, once there are more than
    // `seen` (or those there are after `patience`).
    virtual size_t calls_mark() = 0;
    virtual service_calls calls_since(size_t mark, size_t seen,
                                      std::chrono::milliseconds patience) = 0;
    // The uid the service runs as, and the one it should run as; nothing where the place cannot
    // tell (the host's service runs as the bus's user).
    virtual std::optional<std::pair<uid_t, uid_t>> service_user() = 0;
    // The users of the program's processes that run now (while a request waits).
    virtual std::vector<uid_t> program_users() = 0;
    // Whether its log holds the bus's records of the service's activations (the host's private
    // bus writes none).
    virtual bool logs_activations() const = 0;
    // The program's processes still there (pids, zombies included) once `patience` has passed
    // with some left.
    virtual std::vector<pid_t> programs_left(std::chrono::milliseconds patience) = 0;
};

// The place the environment names: BRANDINFO_PLACE (host, system or device; host when unset)
// and its settings (system_place.cpp, device_place.cpp). Nothing, with the cause in `why`, when
// it cannot be had.
std::unique_ptr<place> place_of_environment(std::string& why);
std::string place_kind_of_environment();

std::unique_ptr<place> host_place();
// The host's servers, every row of the table, known without a place made (which makes the
// host's folders and sockets).
std::vector<std::string> host_servers();
std::unique_ptr<place> system_place(std::string& why);
std::unique_ptr<place> device_place(std::string& why);

// A record as a syslog daemon writes it to its file ("Mmm dd hh:mm:ss HOST FACILITY.PRIORITY
// IDENT[PID]: MESSAGE", BusyBox syslogd's -O file, the device agent's log) in the parts of one
// as syslog(3) sent it; nothing for a line of another form.
std::optional<log_record> parse_syslog_line(const std::string& line);

// A record in a failure's message: IDENT[PID] <PRIORITY>: MESSAGE.
inline void PrintTo(const log_record& record, std::ostream* out)
{
    *out << record.ident << "[" << record.pid << "] <" << record.priority
         << ">: " << record.message;
}

// The bus's records of the service's activation among `records`, each once: journald may hold
// one twice, from the daemon's syslog(3) and from its standard error (its text then after the
// daemon's "IDENT[PID]: "), the same activation by the same requester.
std::vector<log_record> activations(const std::vector<log_record>& records);

// What `work` returns, done in a thread of its own in the network namespace `network` (-1: this
// process's): a server's port is reached there. Where the thread cannot enter it, the work is not
// done: an empty result (an exchange that is not complete).
template <typename Work> auto in_network(int network, Work work)
{
    if (network < 0)
        return work();
    decltype(work()) result{};
    std::thread([&] {
        if (setns(network, CLONE_NEWNET) == 0)
            result = work();
    }).join();
    return result;
}

} // namespace brandinfo_test
