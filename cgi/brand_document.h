// SPDX-License-Identifier: MIT
// The body of the success response: the brand properties as a JSON document.
#pragma once

#include "brand_info.h"
#include "json_owned.h"

// Serialises the properties as {"Brand": {key: value, ...}} with two-space indentation, members in
// list order. A pair the JSON library refuses (not valid UTF-8) is left out. Returns no text only
// when serialisation fails. Each record's texts are released as soon as the document holds its
// copies: the list is left with records but no texts.
json_text brand_document_dump(brand_property_list&& properties);
