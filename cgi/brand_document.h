// The body of the success response: the brand properties as a JSON document.
#pragma once

#include "brand_info.h"

#include <cstdlib>
#include <memory>

struct json_text_release {
    void operator()(char* text) const { std::free(text); }
};

// Text allocated by the JSON library, released with free().
using json_text = std::unique_ptr<char, json_text_release>;

// Serialises the properties as {"Brand": {key: value, ...}} with two-space indentation, members in
// list order. A pair the JSON library refuses (not valid UTF-8) is left out. Returns no text only
// when serialisation fails.
json_text brand_document_dump(const brand_property_list& properties);
