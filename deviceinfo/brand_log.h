// SPDX-License-Identifier: MIT
// How the program logs its own failure messages: through GLib, which the device's log library
// routes to the system log.
#pragma once

#include <glib.h>

// The lowest user-defined level: the device's log library sends it to the system log.
inline constexpr auto brand_log_level = static_cast<GLogLevelFlags>(1 << G_LOG_LEVEL_USER_SHIFT);
// Every message format begins with a "%s" for this prefix.
inline constexpr const char* brand_log_prefix = "";
