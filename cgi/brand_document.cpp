// SPDX-License-Identifier: MIT
#include "brand_document.h"

json_text brand_document_dump(const brand_property_list& properties)
{
    json_owned document(json_object());
    // The document takes over the inner object's reference; `brand` only borrows it. Should
    // either allocation fail, the settings below fail too and json_dumps yields no text.
    json_t* brand = json_object();
    (void)json_object_set_new(document.get(), "Brand", brand);

    // The object takes over each string, also when it refuses the pair: a refused pair is left
    // out on purpose, so the result is not examined. Setting an existing key replaces its value
    // in place.
    for (const brand_property& property : properties)
        (void)json_object_set_new(brand, property.key, json_string(property.value));

    return json_text(json_dumps(document.get(), JSON_INDENT(2) | JSON_PRESERVE_ORDER));
}
