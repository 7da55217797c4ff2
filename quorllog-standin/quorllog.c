/* SPDX-License-Identifier: MIT */
/* Stand-in for the device's libquorllog.so: after quorl_log_syslog(), every GLib log message
 * becomes one record of the system log, in syslog(3)'s form, its text unchanged unless it is too
 * long for one. A record the log does not take within a second goes to standard error, within
 * a second too. */
#include "quorllog.h"

#include <errno.h>
#include <glib.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

/* The longest message text a record carries, the mark included. The program bounds its own
 * messages far below this; GLib's may be of any length. A longer text is cut and marked rather
 * than lost: a datagram larger than the log socket takes (about 208 KiB on Linux) would be
 * refused whole. */
#define MESSAGE_MAX 8192
static const char cut_mark[] = " [cut]";

/* syslog(3) waits for ever when the log socket's queue is full (a syslog daemon stopped or
 * stuck), and with it the request. A record waits this long at most, then goes to standard
 * error, the web server's error log, as do the records after it. */
static const struct timeval send_bound = {1, 0};

/* The log socket, opened at the first record: none yet, or given up for standard error. GLib
 * may log from any thread; the lock keeps the records and the socket's state whole. */
enum { LOG_UNOPENED = -2, LOG_STDERR = -1 };
static int log_socket = LOG_UNOPENED;
static int log_socket_type;
static GMutex log_lock;

/* GLib's named levels keep the priorities GLib itself gives them; the user-defined levels,
 * which carry the program's own failure messages, are errors. */
static int syslog_priority(GLogLevelFlags level)
{
    if (level & G_LOG_LEVEL_ERROR)
        return LOG_ERR;
    if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))
        return LOG_WARNING;
    if (level & G_LOG_LEVEL_MESSAGE)
        return LOG_NOTICE;
    if (level & G_LOG_LEVEL_INFO)
        return LOG_INFO;
    if (level & G_LOG_LEVEL_DEBUG)
        return LOG_DEBUG;
    return LOG_ERR;
}

/* How many bytes of a text longer than MESSAGE_MAX go before the mark: as many as fit, less the
 * first bytes of a character the cut would split. A UTF-8 character has at most three
 * continuation bytes (10xxxxxx), so the cut moves back at most three bytes, also in text that is
 * not UTF-8. */
static int cut_length(const char* text)
{
    size_t length = MESSAGE_MAX - (sizeof cut_mark - 1);
    for (int i = 0; i < 3 && ((unsigned char)text[length] & 0xC0) == 0x80; i++)
        length--;
    return (int)length;
}

static int connect_log(int type)
{
    static const struct sockaddr_un address = {AF_UNIX, "/dev/log"};
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return LOG_STDERR;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_bound, sizeof send_bound) != 0 ||
        connect(fd, (const struct sockaddr*)&address, sizeof address) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return LOG_STDERR;
    }
    log_socket_type = type;
    return fd;
}

/* A datagram socket, as syslog daemons offer; a stream socket where the log is one. */
static void open_log(void)
{
    log_socket = connect_log(SOCK_DGRAM);
    if (log_socket == LOG_STDERR && errno == EPROTOTYPE)
        log_socket = connect_log(SOCK_STREAM);
}

/* Sends the record whole within the bound, or gives the socket up. On a stream socket the
 * record's NUL ends it, as syslog(3) sends it. */
static int send_record(const char* record, size_t length)
{
    if (log_socket == LOG_UNOPENED)
        open_log();
    if (log_socket == LOG_STDERR)
        return 0;
    if (log_socket_type == SOCK_STREAM)
        length++;
    if (send(log_socket, record, length, MSG_NOSIGNAL) == (ssize_t)length)
        return 1;
    close(log_socket);
    log_socket = LOG_STDERR;
    return 0;
}

/* Standard error may be a pipe nobody reads (a stuck web server's error stream): a record waits
 * for it as long as for the log, then the rest of it is dropped. Written a pipe's atomic size at
 * a time, which a pipe that polls writable takes without blocking. */
static void write_bounded(int fd, const char* text, size_t length)
{
    const gint64 end = g_get_monotonic_time() + send_bound.tv_sec * G_TIME_SPAN_SECOND;
    while (length > 0) {
        const gint64 left = (end - g_get_monotonic_time()) / 1000;
        if (left <= 0)
            return;
        struct pollfd writable = {fd, POLLOUT, 0};
        const int ready = poll(&writable, 1, (int)left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || (writable.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
            return;
        const ssize_t written = write(fd, text, length < PIPE_BUF ? length : PIPE_BUF);
        if (written < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (written <= 0)
            return;
        text += written;
        length -= (size_t)written;
    }
}

/* "<PRI>Mmm dd hh:mm:ss IDENT[PID]: MESSAGE", as syslog(3) writes it with LOG_PID, facility
 * user, IDENT the program's name (program_invocation_short_name: _GNU_SOURCE, from CMake); *tail
 * is where IDENT begins, the part that standard error gets. */
static size_t format_record(char* record, size_t size, int priority, const char* text, int length,
                            const char* mark, size_t* tail)
{
    time_t now = time(NULL);
    struct tm local;
    char stamp[32] = "";
    if (localtime_r(&now, &local) != NULL)
        (void)strftime(stamp, sizeof stamp, "%h %e %T", &local);
    int head = g_snprintf(record, size, "<%d>%s ", LOG_USER | priority, stamp);
    int whole = g_snprintf(record + head, size - (size_t)head, "%s[%d]: %.*s%s",
                           program_invocation_short_name, (int)getpid(), length, text, mark);
    *tail = (size_t)head;
    return (size_t)head + (size_t)whole < size ? (size_t)head + (size_t)whole : size - 1;
}

/* The record is formatted under the lock, in a buffer of the library's own rather than on the
 * stack: a process may run with a stack limit far below a record's size (a few KiB), and its
 * failure must be logged as surely as its success is answered. */
static void log_record(int priority, const char* text, int length, const char* mark)
{
    static char record[MESSAGE_MAX + 512];
    size_t tail = 0;
    g_mutex_lock(&log_lock);
    size_t end = format_record(record, sizeof record, priority, text, length, mark, &tail);
    if (!send_record(record, end)) {
        /* end is at most the last byte of the buffer, the NUL's place */
        record[end] = '\n';
        write_bounded(STDERR_FILENO, record + tail, end + 1 - tail);
    }
    g_mutex_unlock(&log_lock);
}

static GLogWriterOutput write_to_syslog(GLogLevelFlags level, const GLogField* fields,
                                        gsize n_fields, gpointer user_data)
{
    const char* domain = NULL;
    const GLogField* message = NULL;
    (void)user_data;

    for (gsize i = 0; i < n_fields; i++) {
        if (g_strcmp0(fields[i].key, "MESSAGE") == 0)
            message = &fields[i];
        else if (g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0)
            domain = fields[i].value;
    }
    /* The same G_MESSAGES_DEBUG filtering of debug and info messages as GLib's own writer. */
    if (message == NULL || g_log_writer_default_would_drop(level, domain))
        return G_LOG_WRITER_HANDLED;

    const char* text = message->value;
    size_t length = message->length < 0 ? strlen(text) : (size_t)message->length;
    if (length <= MESSAGE_MAX)
        log_record(syslog_priority(level), text, (int)length, "");
    else
        log_record(syslog_priority(level), text, cut_length(text), cut_mark);
    return G_LOG_WRITER_HANDLED;
}

__attribute__((visibility("default"))) void quorl_log_syslog(void)
{
    g_log_set_writer_func(write_to_syslog, NULL, NULL);
}
