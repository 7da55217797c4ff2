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

    GVariantIter entries;
    g_variant_iter_init(&entries, dictionary.get());
    gchar* key = nullptr;
    gchar* value = nullptr;
    while (g_variant_iter_next(&entries, "{ss}", &key, &value)) {
        auto owned_key = adopt(key);
        auto owned_value = adopt(value);
        properties.append(owned_key.get(), owned_value.get());
    }
    return properties;
}
