// SPDX-License-Identifier: MIT
#include "brand_reply.h"
#include "glib_owned.h"

std::optional<brand_property_list> brand_reply_read(GVariant* reply, GError** error)
{
    // A type string that starts with "(a{ss}" is a tuple whose first element is a{ss}: type
    // strings are self-delimiting.
    const char* type = g_variant_get_type_string(reply);
    if (!g_str_has_prefix(type, "(a{ss}")) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "unexpected reply type '%s'", type);
        return std::nullopt;
    }

    auto dictionary = adopt(g_variant_get_child_value(reply, 0));
    brand_property_list properties(g_variant_n_children(dictionary.get()));

    // The texts are borrowed from the reply ("&s") and copied once, by the list.
    GVariantIter entries;
    g_variant_iter_init(&entries, dictionary.get());
    const gchar* key = nullptr;
    const gchar* value = nullptr;
    while (g_variant_iter_next(&entries, "{&s&s}", &key, &value))
        properties.append(key, value);
    return properties;
}
