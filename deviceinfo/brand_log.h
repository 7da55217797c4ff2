// SPDX-License-Identifier: MIT
// How the program logs its own failure messages: through GLib, which the device's log library
// routes to the system log.
#pragma once

#include "glib_owned.h"

#include <glib.h>

// The lowest user-defined level: the device's log library sends it to the system log.
inline constexpr auto brand_log_level = static_cast<GLogLevelFlags>(1 << G_LOG_LEVEL_USER_SHIFT);
// Every message format begins with a "%s" for this prefix.
inline constexpr const char* brand_log_prefix = "";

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

// Logs the failure's one record. The error's text is the bus's or the service's, not the
// program's: its control characters are escaped (\n, \r, \t, \xHH, and \\ for a backslash), so
// that the record is one line and no text can forge another.
void brand_failure_log(const brand_failure& failure);
