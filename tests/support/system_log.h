// SPDX-License-Identifier: MIT
// The system log of a program under test. The program logs through syslog(3) to /dev/log; the
// test gives it a /dev of its own, in a private mount namespace, whose /dev/log is a datagram
// socket of the test, and reads every record the program sends. A private mount namespace keeps
// the machine's own /dev and log untouched, and needs root (CAP_SYS_ADMIN).
#pragma once

#include "descriptors.h"
#include "temp_dir.h"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace brandinfo_test {

// One system-log record as syslog(3) sends it: "<PRI>Mmm dd hh:mm:ss IDENT[PID]: MESSAGE".
struct log_record {
    int priority = -1; // facility | severity, e.g. LOG_USER | LOG_ERR = 11
    std::string ident;
    pid_t pid = -1;
    std::string message;
};
// Splits a record into its parts; nothing when it is not of that form.
std::optional<log_record> parse_log_record(const std::string& record);

// Why the system log cannot be captured here (no private mount namespace allowed), or empty.
std::string log_capture_unavailable();

// The socket a child's /dev/log becomes, and the folder it is set up in.
class log_capture {
  public:
    // Makes the socket and the folder; a failure is a test failure and leaves it unusable.
    log_capture();
    ~log_capture();
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    // In the child, before exec: the private mount namespace with this /dev/log. Only system
    // calls: the child of a fork. Returns 0, or the step that failed (see step_name) with errno.
    // With `full`, the child leaves the socket's queue full of empty records, as a syslog daemon
    // that has stopped reading leaves it: a record sent then waits until one is read.
    int enter(bool full = false) const;
    // From outside: fills the queue of the /dev/log that process `inside` has entered, as enter
    // does with `full`, for a log that stops taking records while a server runs; false when it
    // could not.
    bool fill(pid_t inside) const;
    // The descriptor to poll for records.
    int fd() const { return socket_.get(); }
    // Appends the records that have arrived, without waiting.
    void receive(std::vector<std::string>& records) const;

  private:
    temp_dir staging_;
    owned_fd socket_;
};

// What the step that enter() reports had to do.
std::string log_capture_step_name(int step);

// Why BusyBox's syslogd cannot run here (no busybox with the applet, no private mount
// namespace), or empty.
std::string busybox_syslog_unavailable();

// BusyBox's syslogd, the log daemon of small devices, on a /dev/log of its own in a private mount
// namespace, writing what it keeps of each record to a file. A program logs to it from that
// namespace: run it behind wrapper().
class busybox_syslog {
  public:
    // Starts the daemon and waits up to `patience` for its socket; a failure is a test failure
    // and leaves it stopped.
    explicit busybox_syslog(std::chrono::milliseconds patience);
    ~busybox_syslog();
    busybox_syslog(const busybox_syslog&) = delete;
    busybox_syslog& operator=(const busybox_syslog&) = delete;

    bool running() const { return pid_ > 0; }
    // The command prefix that runs a program in the daemon's mount namespace.
    std::vector<std::string> wrapper() const;
    // The first line of its file that holds `text`, waiting up to `patience` for one; nothing
    // when none came.
    std::optional<std::string> line_with(const std::string& text,
                                         std::chrono::milliseconds patience) const;

  private:
    temp_dir dir_; // its /dev (a mount point inside its namespace) and its file
    pid_t pid_ = -1;
};

} // namespace brandinfo_test
