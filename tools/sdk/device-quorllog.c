/* SPDX-License-Identifier: MIT */
/* A device's own log library, as a device SDK would ship it: built on its own against the sysroot,
 * apart from the project, so that the device build links something the project did not make.
 * quorl_log_syslog() hands every later GLib log message to syslog(3), its text unchanged. */
#include <glib.h>
#include <string.h>
#include <syslog.h>

struct level_priority {
    GLogLevelFlags level;
    int priority;
};

/* GLib's own levels keep their usual weight; anything else (the levels a program defines for
 * itself) is an error. */
static const struct level_priority priorities[] = {
    {G_LOG_LEVEL_ERROR, LOG_ERR},       {G_LOG_LEVEL_CRITICAL, LOG_CRIT},
    {G_LOG_LEVEL_WARNING, LOG_WARNING}, {G_LOG_LEVEL_MESSAGE, LOG_NOTICE},
    {G_LOG_LEVEL_INFO, LOG_INFO},       {G_LOG_LEVEL_DEBUG, LOG_DEBUG},
};

static int priority_of(GLogLevelFlags level)
{
    for (size_t i = 0; i < G_N_ELEMENTS(priorities); i++) {
        if (level & priorities[i].level)
            return priorities[i].priority;
    }
    return LOG_ERR;
}

static GLogWriterOutput to_syslog(GLogLevelFlags level, const GLogField* fields, gsize n_fields,
                                  gpointer unused)
{
    const char* domain = NULL;
    const char* text = NULL;
    gssize length = -1;
    (void)unused;

    for (gsize i = 0; i < n_fields; i++) {
        if (strcmp(fields[i].key, "MESSAGE") == 0) {
            text = fields[i].value;
            length = fields[i].length;
        } else if (strcmp(fields[i].key, "GLIB_DOMAIN") == 0) {
            domain = fields[i].value;
        }
    }
    /* Debug and informational messages only when G_MESSAGES_DEBUG asks for them. */
    if (text == NULL || g_log_writer_default_would_drop(level, domain))
        return G_LOG_WRITER_HANDLED;
    if (length < 0)
        length = (gssize)strlen(text);
    syslog(priority_of(level), "%.*s", (int)length, text);
    return G_LOG_WRITER_HANDLED;
}

void quorl_log_syslog(void)
{
    openlog(NULL, LOG_PID, LOG_USER);
    g_log_set_writer_func(to_syslog, NULL, NULL);
}
