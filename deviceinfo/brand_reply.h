// SPDX-License-Identifier: MIT
// The reading of a "Get" reply, apart from the bus so that tests and fuzzers can feed it any value.
#pragma once

#include "brand_info.h"

#include <glib.h>

// Reads the properties out of a reply whose first element is a dictionary of strings to strings
// (a{ss}); further elements are ignored. Any other form fails with an error record that names the
// reply's type.
std::optional<brand_property_list> brand_reply_read(GVariant* reply, GError** error);
