// Test fixtures: a private system-type message bus, the test device-information service on it,
// and a run of brandinfo.cgi as a web server runs it, with what it sent to the system log.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace brandinfo_test {

// The bus name the program calls, which the test service owns.
inline constexpr const char* service_name = "com.quorl.BasicDeviceInfo1";

struct bus_options {
    // <policy> elements after the default policy, which allows own, send and receive for every
    // user (a system-type bus refuses to deliver replies otherwise); later rules win, so a
    // <deny> here narrows it. With replace_policy they stand instead of the default.
    std::string policy_xml;
    bool replace_policy = false;
    // Set, or args non-empty: a .service file for service_name whose Exec is the test service
    // with these arguments (and a --record file, see activated_calls()), in a <servicedir> of
    // the bus, so that the bus starts it on demand.
    bool activatable = false;
    std::vector<std::string> activatable_service_args;
    // Makes the bus directory and socket reachable for an unprivileged user.
    bool socket_world_accessible = false;
};

// A private dbus-daemon with a <type>system</type> configuration in a temporary directory.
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
    // The temporary directory: bus.conf, the socket, services/, scratch files of tests.
    const std::string& dir() const { return dir_; }
    // The daemon's pid, or -1 while stopped.
    pid_t pid() const { return pid_; }
    // The calls the service started on demand has received (see activatable_service_args).
    std::vector<std::string> activated_calls() const;

    // Ends the daemon (SIGTERM, waits); nothing listens at the address then, and the services
    // on the bus end with it.
    void stop();
    // Starts the daemon again on the same address.
    void start();

  private:
    bus_options options_;
    std::string dir_;
    std::string address_;
    pid_t pid_ = -1;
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
    // SIGTERM and wait; returns the exit status (as from waitpid), or -1 if it was not running.
    int stop();
    pid_t pid() const { return pid_; }

  private:
    std::string record_path_;
    pid_t pid_ = -1;
};

// What a web server would set for the request; the program must ignore all of it.
struct cgi_request {
    std::string method = "GET";
    std::string query;
    std::string body;
    std::string path_info;
    // Default: standard input is a pipe that is never closed, so a read would hang.
    bool close_stdin = false;
    // More variables for the environment, "NAME=value" (HTTP_* headers and the like).
    std::vector<std::string> extra_env;
};

struct cgi_result {
    pid_t pid = -1;               // the process's id, as the log records name it
    std::string output;           // standard output, all of it
    std::string error_output;     // standard error, all of it
    int exit_status = -1;         // exit code, or the signal number when signalled
    bool signalled = false;       // killed by a signal (also after the time-out)
    bool timed_out = false;       // did not end within the time-out and was killed
    bool log_captured = false;    // /dev/log was the test's socket (private mount namespace)
    std::vector<std::string> log; // the records that reached /dev/log, in order
};

// Runs brandinfo.cgi as a web server does: a CGI/1.1 environment of its own (the request's
// variables, PATH, DBUS_SYSTEM_BUS_ADDRESS=bus_address, and QEMU_* passed on for an emulator),
// stdin a pipe, a bounded wait (killed after timeout_seconds, a test failure). Command:
// $BRANDINFO_CGI_WRAPPER, the emulator, the program. When privileged, runs it in a private mount
// namespace whose /dev/log is a datagram socket of the test, and returns the records sent to it.
cgi_result run_cgi(const std::string& bus_address, const cgi_request& request = {},
                   int timeout_seconds = 60);

// One system-log record as syslog(3) sends it: "<PRI>Mmm dd hh:mm:ss IDENT[PID]: MESSAGE".
struct log_record {
    int priority = -1; // facility | severity, e.g. LOG_USER | LOG_ERR = 11
    std::string ident;
    pid_t pid = -1;
    std::string message;
};
// Splits a record into its parts; nothing when it is not of that form.
std::optional<log_record> parse_log_record(const std::string& record);

// Whether run_cgi can capture the system log here (a private mount namespace is allowed).
bool log_capture_available();
// Whether the environment says this is CI (CI=true), where nothing may be skipped.
bool in_ci();

// The program under test: $BRANDINFO_CGI, else the built one.
std::string cgi_path();
// The test service: $BRANDINFO_TEST_SERVICE, else the built one.
std::string service_path();
// The command prefix for both executables (CMAKE_CROSSCOMPILING_EMULATOR; empty natively).
std::vector<std::string> emulator_prefix();
// The command prefix for the program only: $BRANDINFO_CGI_WRAPPER split on spaces.
std::vector<std::string> cgi_wrapper_prefix();

// The whole of a file; empty when it cannot be read.
std::string read_file(const std::string& path);
// A port of 127.0.0.1 that was free a moment ago; 0 when none could be had. Another process may
// take it before a server binds it: the server then fails to start, or answers for another test,
// and the caller tries again with another port.
int free_port();
// argv/envp arrays pointing into strings that outlive the exec.
std::vector<char*> c_strings(std::vector<std::string>& strings);

// The exact response of a failure.
inline constexpr const char* failure_response = "Status: 500 Internal Server Error\r\n\r\n";
// The header of a success; the document follows.
inline constexpr const char* success_header = "Content-Type: application/json\r\n\r\n";
// The document of the test service's example values, as the program must write it.
inline const std::string example_document =
    "{\n"
    "  \"Brand\": {\n"
    "    \"Brand\": \"Quorl\",\n"
    "    \"ProdFullName\": \"Quorl Q-100 Network Camera\",\n"
    "    \"ProdShortName\": \"Q-100\",\n"
    "    \"ProdNbr\": \"Q100-E\",\n"
    "    \"ProdType\": \"Network Camera\"\n"
    "  }\n"
    "}";

} // namespace brandinfo_test

// In a test body: skips the test when the system log cannot be captured here (no privilege for a
// private mount namespace), or fails it in CI, where log checks must never be skipped.
#define BRANDINFO_REQUIRE_LOG_CAPTURE()                                                            \
    do {                                                                                           \
        if (!::brandinfo_test::log_capture_available()) {                                          \
            if (::brandinfo_test::in_ci())                                                         \
                GTEST_FAIL() << "cannot capture the system log (no private mount namespace)";      \
            GTEST_SKIP() << "cannot capture the system log: no privilege for a private mount "     \
                            "namespace (run as root to check the log)";                            \
        }                                                                                          \
    } while (false)
