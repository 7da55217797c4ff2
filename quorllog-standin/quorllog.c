/* Stand-in for the device's libquorllog.so: after quorl_log_syslog(), every GLib log message
 * becomes one syslog(3) record, its text unchanged. */
#include "quorllog.h"

#include <glib.h>
#include <syslog.h>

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

    if (message->length < 0)
        syslog(syslog_priority(level), "%s", (const char*)message->value);
    else
        syslog(syslog_priority(level), "%.*s", (int)message->length, (const char*)message->value);
    return G_LOG_WRITER_HANDLED;
}

__attribute__((visibility("default"))) void quorl_log_syslog(void)
{
    /* A null ident is the program's own name. */
    openlog(NULL, LOG_PID, LOG_USER);
    g_log_set_writer_func(write_to_syslog, NULL, NULL);
}
