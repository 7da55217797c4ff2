// SPDX-License-Identifier: MIT
#include "brand_document.h"

json_text brand_document_dump(brand_property_list&& properties)
{
    // json_object_set_new takes over the value's reference whatever its result, a null value and a
    // null object included: a refused setting leaks nothing. Its only refusals are of memory (a
    // D-Bus string is valid UTF-8, and a missing object or value is one that could not be
    // allocated), and a document without a pair the service sent is no answer at all.
    json_owned document(json_object());
    // The document takes over the inner object's reference; `brand` only borrows it.
    json_t* brand = json_object();
    if (json_object_set_new(document.get(), "Brand", brand) != 0)
        return nullptr;

    // Setting an existing key replaces its value in place.
    for (std::size_t i = 0; i < properties.size(); ++i) {
        if (json_object_set_new(brand, properties[i].key, json_string(properties[i].value)) != 0)
            return nullptr;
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
