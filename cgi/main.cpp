// SPDX-License-Identifier: MIT
// brandinfo.cgi: answers every request with the device's brand information as JSON, or with a
// bare status 500 when the device information service cannot be asked. The request itself is
// never read.
#include "brand_document.h"
#include "brand_info.h"
#include "brand_log.h"

#include <quorllog.h>

#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

namespace {

// Header lines and the blank line end in CR LF, as CGI asks.
constexpr char success_header[] = "Content-Type: application/json\r\n\r\n";
constexpr char failure_header[] = "Status: 500 Internal Server Error\r\n\r\n";

// No process of the program lives longer than this, whatever hangs in it (a log library that
// blocks on a log socket nobody reads, say). On its own the program ends within about 50 s: the
// connection and the call give up after 25 s each. 60 s leaves room for the rest, and is as long
// as nginx waits for a FastCGI answer by default, so the web server has not given up first.
constexpr unsigned process_deadline_seconds = 60;
constexpr char deadline_message[] = "brandinfo.cgi: no answer within 60 s, gave up\n";

// Set once the response is begun; until then the deadline may still write the failure.
volatile sig_atomic_t response_begun = 0;

// Only async-signal-safe calls. Ends the process, whatever its other threads are doing.
extern "C" void end_at_deadline(int)
{
    if (!response_begun)
        (void)!write(STDOUT_FILENO, failure_header, sizeof failure_header - 1);
    (void)!write(STDERR_FILENO, deadline_message, sizeof deadline_message - 1);
    _exit(0);
}

// A web server may hand the program SIGALRM ignored or blocked; the deadline needs neither.
void deadline_start()
{
    struct sigaction action {};
    action.sa_handler = end_at_deadline;
    (void)sigaction(SIGALRM, &action, nullptr);
    sigset_t alarm_signal;
    sigemptyset(&alarm_signal);
    sigaddset(&alarm_signal, SIGALRM);
    (void)pthread_sigmask(SIG_UNBLOCK, &alarm_signal, nullptr);
    (void)alarm(process_deadline_seconds);
}

void print_to_stderr(const gchar* text)
{
    (void)std::fputs(text, stderr);
}

// Standard output is the response and nothing else: what GLib prints there (GDBus's debug
// output with G_DBUS_DEBUG) goes to standard error, the web server's error log, instead.
void keep_output_for_the_response()
{
    (void)g_set_print_handler(print_to_stderr);
}

// A failed write means the web server has gone away; there is nobody left to tell.
void write_success(const char* body)
{
    response_begun = 1;
    (void)std::fputs(success_header, stdout);
    (void)std::fputs(body, stdout);
}

void write_failure()
{
    response_begun = 1;
    (void)std::fputs(failure_header, stdout);
}

// The list is released as soon as its document exists. The document fails only when memory runs
// out; it is logged like the query's failures, so that every failure leaves its cause.
json_text brand_response_body()
{
    auto properties = brand_info_query();
    if (!properties)
        return nullptr;
    json_text body = brand_document_dump(*properties);
    if (!body)
        g_log(nullptr, brand_log_level, "%sCan not write the Brand Information: out of memory",
              brand_log_prefix);
    return body;
}

} // namespace

int main()
{
    deadline_start();
    quorl_log_syslog();
    keep_output_for_the_response();

    json_text body = brand_response_body();
    if (!body) {
        write_failure();
        return 0;
    }
    write_success(body.get());
    return 0;
}
