// SPDX-License-Identifier: MIT
// brandinfo.cgi: answers every request with the device's brand information as JSON, or with a
// bare status 500 when the device information service cannot be asked. Of the request only the
// method is read: a HEAD gets the headers alone.
#include "brand_document.h"
#include "brand_info.h"
#include "brand_log.h"

#include <quorllog.h>

#include <fcntl.h>
#include <glib.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace {

// Header lines and the blank line end in CR LF, as CGI asks.
constexpr char success_header[] = "Content-Type: application/json\r\n\r\n";
constexpr char failure_header[] = "Status: 500 Internal Server Error\r\n\r\n";

// No process of the program lives longer than this, whatever hangs in it (a log library that
// blocks on a log socket nobody reads, say). On its own the program ends within about 50 s: the
// connection and the call give up after 25 s each. 55 s leaves room for the rest and keeps the
// 500 ahead of the common servers' own 60 s limits (nginx's fastcgi_read_timeout, Apache's
// Timeout), which would otherwise answer with a page of their own.
constexpr unsigned process_deadline_seconds = 55;
// Should a write at the deadline block (standard error a full pipe nobody reads), a second alarm
// this much later ends the process all the same.
constexpr unsigned deadline_write_seconds = 2;

// The steps of the order of work, which the deadline's line names: where the program hung is
// all it can tell when the log itself is what hangs.
enum work_step : sig_atomic_t { step_log_setup, step_query, step_document, step_response };
constexpr std::array<std::string_view, 4> deadline_messages{
    "brandinfo.cgi: no answer within 55 s, gave up setting up the log\n",
    "brandinfo.cgi: no answer within 55 s, gave up asking the device information service\n",
    "brandinfo.cgi: no answer within 55 s, gave up writing the document\n",
    "brandinfo.cgi: no answer within 55 s, gave up writing the response\n",
};

// The same steps as a fatal signal's line names them.
constexpr std::array<std::string_view, 4> step_names{
    "setting up the log",
    "asking the device information service",
    "writing the document",
    "writing the response",
};

// The step under way, and whether the response is begun, after which the deadline may no longer
// write the failure. A failure's header goes out before its record, so the step of a record that
// hangs is still the one that failed.
volatile sig_atomic_t current_step = step_log_setup;
volatile sig_atomic_t response_begun = 0;
volatile sig_atomic_t deadline_reached = 0;
// GLib has logged the fatal message that ends the process: its record is the cause.
volatile sig_atomic_t fatal_message_logged = 0;

// Only async-signal-safe calls. Ends the process, whatever its other threads are doing; entered
// again by the second alarm (SA_NODEFER) while one of its own writes blocks.
extern "C" void end_at_deadline(int)
{
    if (deadline_reached)
        _exit(0);
    deadline_reached = 1;
    (void)alarm(deadline_write_seconds);
    if (!response_begun)
        (void)!write(STDOUT_FILENO, failure_header, sizeof failure_header - 1);
    const std::string_view message = deadline_messages[static_cast<size_t>(current_step)];
    (void)!write(STDERR_FILENO, message.data(), message.size());
    _exit(0);
}

// The bare 500, unless the response is begun. Only async-signal-safe calls.
void failure_header_written_once()
{
    if (response_begun)
        return;
    response_begun = 1;
    (void)!write(STDOUT_FILENO, failure_header, sizeof failure_header - 1);
}

// The signals that end a process which cannot go on: a crash, or GLib's end after a fatal
// message (SIGTRAP) or a failed abort-on-error check (SIGABRT).
constexpr std::array<int, 6> fatal_signals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr std::array<std::string_view, 6> fatal_signal_names{
    "SIGSEGV", "SIGBUS", "SIGILL", "SIGFPE", "SIGABRT", "SIGTRAP",
};

// One line on standard error naming the signal and the step, in one write, as the deadline's.
void fatal_signal_line_written(int signal)
{
    std::string_view name = "a fatal signal";
    for (size_t i = 0; i < fatal_signals.size(); ++i) {
        if (fatal_signals[i] == signal)
            name = fatal_signal_names[i];
    }
    constexpr std::string_view head = "brandinfo.cgi: ended by ";
    const std::string_view step = step_names[static_cast<size_t>(current_step)];
    std::array<iovec, 5> line{{
        {const_cast<char*>(head.data()), head.size()},
        {const_cast<char*>(name.data()), name.size()},
        {const_cast<char*>(" while "), 7},
        {const_cast<char*>(step.data()), step.size()},
        {const_cast<char*>("\n"), 1},
    }};
    (void)!writev(STDERR_FILENO, line.data(), static_cast<int>(line.size()));
}

// Without it a web server answers a process that ended before its response as it sees fit: an
// empty reply, its own 500 or 502 page, or a 200 with GLib's message as a header. The bare 500
// goes out first, then the cause, and the process ends by the same signal, so that a core dump
// and the server's log of it stay. Installed with SA_RESETHAND, so the signal raised again takes
// its default action at once (SA_NODEFER: it is not blocked in here).
extern "C" void end_at_fatal_signal(int signal)
{
    failure_header_written_once();
    if (!fatal_message_logged)
        fatal_signal_line_written(signal);
    (void)raise(signal);
}

// The main thread's handler runs on a stack of its own, so that a stack overflow ends with the
// 500 as well. Static: the memory is the program's, with no allocation at a crash.
alignas(16) std::array<char, 32768> fatal_signal_stack;

void fatal_ends_answered()
{
    stack_t alternate{};
    alternate.ss_sp = fatal_signal_stack.data();
    alternate.ss_size = fatal_signal_stack.size();
    (void)sigaltstack(&alternate, nullptr);
    struct sigaction action {};
    action.sa_handler = end_at_fatal_signal;
    action.sa_flags = SA_ONSTACK | SA_RESETHAND | SA_NODEFER;
    for (int signal : fatal_signals)
        (void)sigaction(signal, &action, nullptr);
}

// GLib's fatal messages (it cannot create a thread or an event descriptor, or get memory) end the
// process after GLib has logged them. The 500 goes out ahead of the message, which, where the log
// takes none, goes to standard error: for a server that reads it with the response (mini_httpd),
// it is then the body, not a header. The message goes on to GLib's default handler, which hands it
// to the log library's writer. GLib logs them under its own domains.
void glib_fatal_message(const gchar* domain, GLogLevelFlags level, const gchar* message,
                        gpointer data)
{
    if ((level & G_LOG_FLAG_FATAL) != 0) {
        failure_header_written_once();
        fatal_message_logged = 1;
    }
    g_log_default_handler(domain, level, message, data);
}

constexpr std::array<const char*, 3> glib_domains{"GLib", "GLib-GIO", "GLib-GObject"};

void glib_fatal_messages_answered()
{
    for (const char* domain : glib_domains)
        (void)g_log_set_handler(domain,
                                static_cast<GLogLevelFlags>(G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL |
                                                            G_LOG_FLAG_RECURSION),
                                glib_fatal_message, nullptr);
}

// A web server that has gone away leaves standard output a pipe without a reader: a write there
// must fail rather than end the process, least of all the deadline's, whose line on standard error
// is then the only trace of the cause. GDBus ignores SIGPIPE too, but only once it is started.
void broken_pipes_ignored()
{
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    (void)sigaction(SIGPIPE, &action, nullptr);
}

// A web server may hand the program SIGALRM ignored, blocked or even pending (blocked, then
// raised); the deadline needs none of these. Ignoring the signal discards one pending, before
// the handler is set and the signal unblocked.
void deadline_start()
{
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    (void)sigaction(SIGALRM, &action, nullptr);
    action.sa_handler = end_at_deadline;
    action.sa_flags = SA_NODEFER;
    (void)sigaction(SIGALRM, &action, nullptr);
    sigset_t alarm_signal;
    sigemptyset(&alarm_signal);
    sigaddset(&alarm_signal, SIGALRM);
    (void)pthread_sigmask(SIG_UNBLOCK, &alarm_signal, nullptr);
    (void)alarm(process_deadline_seconds);
}

// A standard descriptor that the web server (or a wrapper) left closed would be the next one
// opened: the bus socket or one of GLib's eventfds would then take the response, the records or
// GDBus's debug output. Each is opened on /dev/null first; open(2) takes the lowest free
// descriptor, the closed one itself, as those below it are open by then.
void standard_descriptors_open()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd)
            (void)close(opened);
    }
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

// A HEAD is answered with the headers alone: a body after them, which CGI forbids for HEAD, some
// servers pass on, and a client then reads it as the start of the next response on the
// connection. The method is all the program reads of the request.
bool body_wanted()
{
    // Read before the program's first thread, which is all getenv(3) asks.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    const char* method = std::getenv("REQUEST_METHOD");
    return method == nullptr || std::string_view(method) != "HEAD";
}

// A failed write means the web server has gone away; there is nobody left to tell.
void write_success(const char* body, bool with_body)
{
    current_step = step_response;
    response_begun = 1;
    (void)std::fputs(success_header, stdout);
    if (with_body)
        (void)std::fputs(body, stdout);
}

// Out before the failure's record: where the log takes none, the record goes to standard error,
// which some web servers read from the same pipe as the response (mini_httpd, inetd-style
// servers, a 2>&1 wrapper). After the header, it can only be the body; ahead of it, it would be
// read as a header, and an error text could make one.
void write_failure()
{
    response_begun = 1;
    (void)std::fputs(failure_header, stdout);
    (void)std::fflush(stdout);
}

// Each property's texts are released as the document takes its copies, the rest of the list as
// soon as the document exists. The document fails only when memory runs out; that is a failure
// with its record too, so that every failure leaves its cause.
json_text brand_response_body(brand_failure& failure)
{
    current_step = step_query;
    auto properties = brand_info_query(failure);
    if (!properties)
        return nullptr;
    current_step = step_document;
    json_text body = brand_document_dump(std::move(*properties));
    if (!body)
        failure.step = brand_failure_step::document;
    return body;
}

// One malloc arena for every thread: GDBus's worker builds the reply in a thread's arena of its
// own, whose memory, once the reply is released, the document could not reuse; a large reply
// then takes its room twice. The program's threads never allocate at the same time to speak of.
void one_allocation_arena()
{
    // Called before the program's first thread, which is all mallopt(3) asks.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    (void)mallopt(M_ARENA_MAX, 1);
}

// Every thread of the process (GLib's worker, GDBus's, the connection's waiting thread, any of the
// log library's) takes a stack of this size, rounded up to whole pages and raised to the C
// library's least where that is more (128 KiB on arm64). Left to itself, the C library gives each
// the stack limit (RLIMIT_STACK): 8 MiB by default, all of it commit charge where memory is not
// overcommitted, and at a small limit too little for GDBus's worker, which parses a reply by
// recursion. The deepest reply the bus passes (64 nested containers) takes 22.1 KiB of the
// worker's stack on x86-64 and 22.6 KiB on arm64, the thread's descriptor and thread-local storage
// included; 64 KiB leaves the margin of about three times that.
constexpr size_t thread_stack_bytes = 64 << 10;

// Called before the program's first thread: pthread_setattr_default_np(3) applies to threads
// created later. Should a call fail, the threads keep the C library's default size.
void fixed_thread_stacks()
{
    const long least = sysconf(_SC_THREAD_STACK_MIN);
    const long page = sysconf(_SC_PAGESIZE);
    size_t bytes =
        least > 0 ? std::max(thread_stack_bytes, static_cast<size_t>(least)) : thread_stack_bytes;
    if (page > 0)
        bytes = (bytes + page - 1) / page * page;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return;
    if (pthread_attr_setstacksize(&attributes, bytes) == 0)
        (void)pthread_setattr_default_np(&attributes);
    (void)pthread_attr_destroy(&attributes);
}

} // namespace

int main()
{
    standard_descriptors_open();
    broken_pipes_ignored();
    one_allocation_arena();
    fixed_thread_stacks();
    fatal_ends_answered();
    deadline_start();
    const bool with_body = body_wanted();
    quorl_log_syslog();
    glib_fatal_messages_answered();
    keep_output_for_the_response();

    brand_failure failure;
    json_text body = brand_response_body(failure);
    if (!body) {
        write_failure();
        brand_failure_log(failure);
        return 0;
    }
    write_success(body.get(), with_body);
    return 0;
}
