// SPDX-License-Identifier: MIT
#include "brand_log.h"

#include <cstring>

namespace {

// Characters that could split a record or change how a viewer orders it: C0, DEL and C1, the
// line and paragraph separators and the bidirectional embeddings and overrides (U+2028 to
// U+202E), the bidirectional isolates (U+2066 to U+2069).
bool is_escaped(gunichar c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x2028 && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

void append_hex(GString* line, const char* bytes, std::size_t count)
{
    static constexpr char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < count; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        const char escape[] = {'\\', 'x', digits[byte >> 4], digits[byte & 0xF]};
        g_string_append_len(line, escape, sizeof escape);
    }
}

// Appends the character at `at`, or its escape, or the escape of one byte that begins no UTF-8
// character; returns how many bytes of the text it took.
std::size_t append_unit(GString* line, const char* at)
{
    // ASCII, most of any text, needs no decoding.
    gunichar c = static_cast<unsigned char>(*at);
    std::size_t width = 1;
    if (c >= 0x80) {
        c = g_utf8_get_char_validated(at, -1);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            append_hex(line, at, 1);
            return 1;
        }
        width = c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
    switch (c) {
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
        if (is_escaped(c))
            append_hex(line, at, width);
        else if (width == 1)
            g_string_append_c(line, *at);
        else
            g_string_append_len(line, at, static_cast<gssize>(width));
    }
    return width;
}

// The error's text as a record carries it, after the prefix and the message's own lead.
glib_owned<gchar> error_text(const GError* error, const char* lead)
{
    return brand_log_escaped(error->message, brand_log_message_max - std::strlen(brand_log_prefix) -
                                                 std::strlen(lead));
}

} // namespace

glib_owned<gchar> brand_log_escaped(const char* text, std::size_t room)
{
    const std::size_t mark = std::strlen(brand_log_cut_mark);
    // The longest escape is 16 bytes (\xHH of a 4-byte character).
    GString* line = g_string_sized_new(room + 16);
    // How much of the line may stay should the text not fit: whole units, with room for the mark.
    std::size_t kept = 0;
    for (const char* at = text; *at != '\0';) {
        at += append_unit(line, at);
        if (line->len + mark <= room) {
            kept = line->len;
        } else if (line->len > room) {
            g_string_truncate(line, kept);
            g_string_append(line, brand_log_cut_mark);
            break;
        }
    }
    return adopt(g_string_free(line, FALSE));
}

void brand_failure_log(const brand_failure& failure)
{
    switch (failure.step) {
    case brand_failure_step::connection: {
        auto text = error_text(failure.error.get(), "Failed to get connection: ");
        g_log(nullptr, brand_log_level, "%sFailed to get connection: %s", brand_log_prefix,
              text.get());
        break;
    }
    case brand_failure_step::call: {
        auto text = error_text(failure.error.get(), "Can not get the Brand Information: ");
        g_log(nullptr, brand_log_level, "%sCan not get the Brand Information: %s", brand_log_prefix,
              text.get());
        break;
    }
    case brand_failure_step::document:
        g_log(nullptr, brand_log_level, "%sCan not write the Brand Information: out of memory",
              brand_log_prefix);
        break;
    }
}
