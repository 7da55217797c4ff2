// SPDX-License-Identifier: MIT
// The connection to the system bus, bounded in time.
#pragma once

#include "glib_owned.h"

#include <gio/gio.h>

// The system bus connection, as g_bus_get_sync gives it, or no connection and an error record.
// A bus that accepts the connection and then never completes it fails after the bus library's
// default method-call time-out, with the bus library's own time-out text.
glib_owned<GDBusConnection> bus_connection_get(GError** error);
