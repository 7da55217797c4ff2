// SPDX-License-Identifier: MIT
// Fuzzes the reading of a "Get" reply: a value of any type with any serialised data, as a
// malformed or hostile reply arrives (not trusted, so GLib checks it as it reads). Reading must
// give a list exactly when the reply is a tuple whose first element is a{ss}, and a failure that
// names the type otherwise: never a crash, an abort or a leak. A list must make a document.
//
// Input: a type string, a NUL byte, then the serialised data (none without the NUL). A type
// string that is not one definite type is skipped: no reply has such a type. A value that is not
// a tuple is read as it is and inside a one-element tuple, as a message body would carry it.
#include "brand_document.h"
#include "brand_reply.h"
#include "fuzz_check.h"
#include "glib_owned.h"

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace {

// Written independently of the reading's own check, so that a fault in either shows.
bool walkable(const GVariantType* type)
{
    if (!g_variant_type_is_tuple(type) || g_variant_type_n_items(type) == 0)
        return false;
    return g_variant_type_equal(g_variant_type_first(type), G_VARIANT_TYPE("a{ss}"));
}

void check_read(GVariant* reply)
{
    glib_owned<GError> error;
    auto properties = brand_reply_read(reply, out(error));

    if (!walkable(g_variant_get_type(reply))) {
        fuzz_require(!properties, "a reply of another form is a failure");
        fuzz_require(error != nullptr, "a failure comes with an error record");
        std::string quoted = std::string("'") + g_variant_get_type_string(reply) + "'";
        fuzz_require(std::strstr(error->message, quoted.c_str()) != nullptr,
                     "the error names the reply's type");
        return;
    }

    fuzz_require(properties.has_value() && error == nullptr, "a walkable reply is read");
    auto dictionary = adopt(g_variant_get_child_value(reply, 0));
    fuzz_require(properties->size() == g_variant_n_children(dictionary.get()),
                 "one property per dictionary entry");
    for (const brand_property& property : *properties)
        fuzz_require(g_utf8_validate(property.key, -1, nullptr) &&
                         g_utf8_validate(property.value, -1, nullptr),
                     "keys and values are valid UTF-8");
    fuzz_require(brand_document_dump(std::move(*properties)) != nullptr,
                 "every list read makes a document");
}

// A GLib warning or failed precondition is a fault in the reading, not noise. GLib's own fatal
// messages end in a trap, which libFuzzer does not catch; an abort keeps the input.
GLogWriterOutput abort_on_warning(GLogLevelFlags level, const GLogField* fields, gsize n_fields,
                                  gpointer user_data)
{
    GLogWriterOutput written = g_log_writer_standard_streams(level, fields, n_fields, user_data);
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))
        std::abort();
    return written;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_log_set_writer_func(abort_on_warning, nullptr, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t end = input.find('\0');
    std::string type_string(input.substr(0, end));
    std::string_view body = end == std::string_view::npos ? "" : input.substr(end + 1);

    if (!g_variant_type_string_is_valid(type_string.c_str()))
        return 0;
    const GVariantType* type = G_VARIANT_TYPE(type_string.c_str());
    if (!g_variant_type_is_definite(type))
        return 0;

    // GLib copies data that is not aligned for the type; the input outlives the value either way.
    auto value = adopt(g_variant_ref_sink(
        g_variant_new_from_data(type, body.data(), body.size(), FALSE, nullptr, nullptr)));
    check_read(value.get());
    if (!g_variant_type_is_tuple(type)) {
        GVariant* child = value.get();
        auto tuple = adopt(g_variant_ref_sink(g_variant_new_tuple(&child, 1)));
        check_read(tuple.get());
    }
    return 0;
}
