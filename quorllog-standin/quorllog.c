/* SPDX-License-Identifier: MIT */
/* Stand-in for the device's libquorllog.so: after quorl_log_syslog(), every GLib log message
 * becomes one syslog(3) record, its text unchanged unless it is too long for one. */
#include "quorllog.h"

#include <glib.h>
#include <string.h>
#include <syslog.h>

/* The longest message text a record carries, the mark included: what common syslog daemons keep
 * of one. A longer text is cut and marked rather than lost: syslog(3) drops a record whole when
 * its datagram exceeds what the log socket takes (about 208 KiB on Linux), and says nothing. */
#define MESSAGE_MAX 8192
static const char cut_mark[] = " [cut]";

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
        syslog(syslog_priority(level), "%.*s", (int)length, text);
    else
        syslog(syslog_priority(level), "%.*s%s", cut_length(text), text, cut_mark);
    return G_LOG_WRITER_HANDLED;
}

__attribute__((visibility("default"))) void quorl_log_syslog(void)
{
    /* A null ident is the program's own name. */
    openlog(NULL, LOG_PID, LOG_USER);
    g_log_set_writer_func(write_to_syslog, NULL, NULL);
}
