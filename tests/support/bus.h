// SPDX-License-Identifier: MIT
// A private system-type message bus and the test device-information service on it.
#pragma once

#include "descriptors.h"
#include "temp_dir.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace brandinfo_test {

// The bus name the program calls, which the test service owns.
inline constexpr const char* service_name = "com.quorl.BasicDeviceInfo1";

// The test service: $BRANDINFO_TEST_SERVICE, else the built one.
std::string service_path();
// The command prefix for both the program and the service (CMAKE_CROSSCOMPILING_EMULATOR;
// empty natively).
std::vector<std::string> emulator_prefix();

struct bus_options {
    // Parts of the bus policy (see bus_policy.h), in order after the open policy of the
    // configuration, which allows own, send and receive for every user (a system-type bus
    // refuses to deliver replies otherwise). Later rules win, so a part that denies narrows it.
    std::vector<std::string> policies;
    // Set, or args non-empty: a .service file for service_name whose Exec is the test service
    // with these arguments (and a --record file, see activated_calls()), in a <servicedir> of
    // the bus, so that the bus starts it on demand.
    bool activatable = false;
    std::vector<std::string> activatable_service_args;
    // Makes the bus directory and socket reachable for an unprivileged user.
    bool socket_world_accessible = false;
};

// A private dbus-daemon with the configuration of tools/lib/system-bus.conf.in in a temporary
// directory.
class private_bus {
  public:
    // Starts the daemon and waits until it listens; a failure is a fatal test failure (GTEST_FAIL).
    explicit private_bus(bus_options options = {});
    // Kills the daemon and removes the temporary directory.
    ~private_bus();
    private_bus(const private_bus&) = delete;
    private_bus& operator=(const private_bus&) = delete;

    // The address for DBUS_SYSTEM_BUS_ADDRESS ("unix:path=...").
    const std::string& address() const { return address_; }
    // The socket file of that address.
    std::string socket_path() const { return dir_ / "system_bus_socket"; }
    // The temporary directory: bus.conf, the socket, services/, scratch files of tests.
    const std::string& dir() const { return dir_.path(); }
    // The daemon's pid, or -1 while stopped.
    pid_t pid() const { return pid_; }
    // The calls the service started on demand has received (see activatable_service_args).
    std::vector<std::string> activated_calls() const;
    // The calls once there are more than `seen`, or those there are after `patience`: the
    // record's file watched, not polled.
    std::vector<std::string> wait_for_activated_calls(size_t seen,
                                                      std::chrono::milliseconds patience) const;

    // The bus told its new policies, or its new service file (none where not activatable), as a
    // device's package changes them: the configuration written anew and reloaded (ReloadConfig
    // answered), the rest of its options as they were. False, with the cause in `why`, when it
    // was not.
    bool set_policies(std::vector<std::string> policies, std::string& why);
    bool set_service_file(bool activatable, std::vector<std::string> activatable_service_args,
                          std::string& why);
    // The service the bus started on demand, if it runs, ended and its name free: the next call
    // starts it anew. False, with the cause in `why`, when it would not end.
    bool stop_activated_service(std::string& why);

    // Ends the daemon (SIGTERM, waits); nothing listens at the address then, and the services
    // on the bus end with it.
    void stop();
    // Starts the daemon again on the same address.
    void start();
    // Stops the daemon's process (SIGSTOP) without ending it: the kernel still takes connections
    // on its socket, and nothing answers them, until resume() (SIGCONT). stop() resumes it first.
    void pause();
    void resume();

  private:
    bool write_config() const;
    bool reload(std::string& why);

    bus_options options_;
    temp_dir dir_;
    std::string address_;
    pid_t pid_ = -1;
    bool paused_ = false;
};

// A socket that accepts every connection and never says a word, as a bus whose daemon hangs
// would: a client waits for the bus's greeting for ever. A thread of the test accepts and holds
// the connections until the listener is destroyed, which closes them and removes the socket.
class silent_listener {
  public:
    // Listens at socket_path (a file left there is replaced), reachable for every user; a
    // failure is a fatal test failure.
    explicit silent_listener(std::string socket_path);
    ~silent_listener();
    silent_listener(const silent_listener&) = delete;
    silent_listener& operator=(const silent_listener&) = delete;

    std::string address() const { return "unix:path=" + path_; }
    // The connections accepted so far.
    size_t accepted() const { return accepted_; }

  private:
    void accept_until_stopped();

    std::string path_;
    owned_fd socket_;
    owned_pipe stop_;
    std::atomic<size_t> accepted_ = 0;
    std::thread acceptor_;
};

// The test service (deviceinfo-test-service) on a private bus, recording its calls.
class test_service {
  public:
    // Starts the service with these extra arguments (--reply=..., --error=..., --no-reply) and
    // waits until it owns the name; a failure is a fatal test failure (GTEST_FAIL).
    explicit test_service(const private_bus& bus, std::vector<std::string> args = {});
    // Stops it (SIGTERM, waits) if still running.
    ~test_service();
    test_service(const test_service&) = delete;
    test_service& operator=(const test_service&) = delete;

    // The calls received so far, one line each: member, signature, printed body.
    std::vector<std::string> calls() const;
    // The calls once there is one, or those there are (none) after `patience`: for a test that
    // acts while the program waits for the reply. The record's file watched, not polled.
    std::vector<std::string> wait_for_calls(std::chrono::milliseconds patience) const;
    // SIGTERM and wait; returns the exit status (as from waitpid), or -1 if it was not running.
    int stop();
    pid_t pid() const { return pid_; }

  private:
    std::string record_path_;
    pid_t pid_ = -1;
};

} // namespace brandinfo_test
