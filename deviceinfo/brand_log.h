// SPDX-License-Identifier: MIT
// How the program logs its own failure messages: through GLib, which the device's log library
// routes to the system log.
#pragma once

#include "glib_owned.h"

#include <glib.h>

#include <cstddef>

// The lowest user-defined level: the device's log library sends it to the system log.
inline constexpr auto brand_log_level = static_cast<GLogLevelFlags>(1 << G_LOG_LEVEL_USER_SHIFT);
// Every message format begins with a "%s" for this prefix.
inline constexpr const char* brand_log_prefix = "";

// The longest message of a record, prefix and mark included. A record is one datagram of the
// system log, "<PRI>Mmm dd hh:mm:ss brandinfo.cgi[PID]: MESSAGE": BusyBox's syslogd keeps its
// first 1,023 bytes and drops the rest, RFC 3164 allows 1,024, and the head before the message
// takes 44 with a pid of 7 digits (pid_max is at most 4,194,304).
inline constexpr std::size_t brand_log_record_max = 1023;
inline constexpr std::size_t brand_log_message_max =
    brand_log_record_max - (sizeof "<11>Mmm dd hh:mm:ss brandinfo.cgi[4194304]: " - 1);
// What ends a message whose error text was cut.
inline constexpr const char* brand_log_cut_mark = " [cut]";

// The step whose failure the bare 500 answers, each with its message.
enum class brand_failure_step {
    connection, // "Failed to get connection: " and the error's text
    call,       // "Can not get the Brand Information: " and the error's text
    document,   // "Can not write the Brand Information: out of memory"
};

// Why a request fails, kept until the failure's header has been written: where the log takes no
// record, its record goes to standard error, which may be the response itself (a web server that
// hands the program one pipe for both), and must come after the header.
struct brand_failure {
    brand_failure_step step = brand_failure_step::call;
    glib_owned<GError> error; // none for the document
};

// A text the program did not write (the bus's or the service's) as a record carries it, in at
// most `room` bytes (at least the mark's): one line of valid UTF-8 that cannot pass for another
// record or reorder one on a viewer. LF, CR and tab are \n, \r and \t, a backslash \\, and every
// byte of a control character (C0, DEL, C1), of U+2028 to U+202E (the line and paragraph
// separators, the bidirectional embeddings and overrides), of U+2066 to U+2069 (the
// bidirectional isolates) and every byte that is not part of a UTF-8 character is \xHH. A text
// longer than that is cut before the character or escape that would leave no room for the mark,
// and the mark ends it.
glib_owned<gchar> brand_log_escaped(const char* text, std::size_t room);

// Logs the failure's one record, the error's text escaped and cut to fit
// brand_log_message_max.
void brand_failure_log(const brand_failure& failure);
