// SPDX-License-Identifier: MIT
/* The device's log library: routes the process's GLib log messages to the system log.
 * The project's own declaration; a device build links the device's libquorllog.so against it. */
#ifndef QUORLLOG_H
#define QUORLLOG_H

#ifdef __cplusplus
extern "C" {
#endif

/* Sends every later GLib log message to syslog(3). Call once, before anything logs. */
void quorl_log_syslog(void);

#ifdef __cplusplus
}
#endif

#endif
