// SPDX-License-Identifier: MIT
#include "brand_log.h"

#include <cstring>

namespace {

// C1 control characters, U+0080 to U+009F, are 0xC2 followed by 0x80 to 0x9F in UTF-8.
bool is_c1_control(const unsigned char* at)
{
    return at[0] == 0xC2 && at[1] >= 0x80 && at[1] <= 0x9F;
}

// The text with every control character (C0, DEL, C1) in a visible form, on one line.
glib_owned<gchar> escaped(const char* text)
{
    GString* line = g_string_sized_new(std::strlen(text));
    for (const auto* at = reinterpret_cast<const unsigned char*>(text); *at != '\0'; ++at) {
        switch (*at) {
        case '\n':
            g_string_append(line, "\\n");
            break;
        case '\r':
            g_string_append(line, "\\r");
            break;
        case '\t':
            g_string_append(line, "\\t");
            break;
        case '\\':
            g_string_append(line, "\\\\");
            break;
        default:
            if (is_c1_control(at)) {
                g_string_append_printf(line, "\\x%02x\\x%02x", at[0], at[1]);
                ++at;
            } else if (*at < 0x20 || *at == 0x7F) {
                g_string_append_printf(line, "\\x%02x", *at);
            } else {
                g_string_append_c(line, static_cast<char>(*at));
            }
        }
    }
    return adopt(g_string_free(line, FALSE));
}

} // namespace

void brand_failure_log(const brand_failure& failure)
{
    if (failure.step == brand_failure_step::document) {
        g_log(nullptr, brand_log_level, "%sCan not write the Brand Information: out of memory",
              brand_log_prefix);
        return;
    }
    auto text = escaped(failure.error->message);
    if (failure.step == brand_failure_step::connection)
        g_log(nullptr, brand_log_level, "%sFailed to get connection: %s", brand_log_prefix,
              text.get());
    else
        g_log(nullptr, brand_log_level, "%sCan not get the Brand Information: %s", brand_log_prefix,
              text.get());
}
