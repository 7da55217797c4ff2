// SPDX-License-Identifier: MIT
#include "brand_document.h"

json_text brand_document_dump(brand_property_list&& properties)
{
    json_owned document(json_object());
    // The document takes over the inner object's reference; `brand` only borrows it. Should
    // either allocation fail, the settings below fail too and json_dumps yields no text.
    json_t* brand = json_object();
    (void)json_object_set_new(document.get(), "Brand", brand);

    // The object takes over each string, also when it refuses the pair: a refused pair is left
    // out on purpose, so the result is not examined. Setting an existing key replaces its value
    // in place.
    for (std::size_t i = 0; i < properties.size(); ++i) {
        (void)json_object_set_new(brand, properties[i].key, json_string(properties[i].value));
        properties.release_texts(i);
    }

    // The text in one allocation of its exact size: json_dumps grows a buffer by doubling and
    // then copies it, up to three times the text at once for a large reply. json_dumpb measures
    // first, then writes into the buffer given.
    constexpr size_t flags = JSON_INDENT(2) | JSON_PRESERVE_ORDER;
    const size_t length = json_dumpb(document.get(), nullptr, 0, flags);
    if (length == 0)
        return nullptr;
    json_text text(static_cast<char*>(std::malloc(length + 1)));
    if (!text || json_dumpb(document.get(), text.get(), length, flags) != length)
        return nullptr;
    text.get()[length] = '\0';
    return text;
}
