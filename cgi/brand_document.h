// SPDX-License-Identifier: MIT
// The body of the success response: the brand properties as a JSON document.
#pragma once

#include "brand_info.h"
#include "json_owned.h"

// Serialises the properties as {"Brand": {key: value, ...}} with two-space indentation, members in
// list order. A pair the JSON library refuses (not valid UTF-8) is left out. Returns no text only
// when serialisation fails.
json_text brand_document_dump(const brand_property_list& properties);
