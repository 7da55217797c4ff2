// SPDX-License-Identifier: MIT
// The body of the success response: the brand properties as a JSON document.
#pragma once

#include "brand_info.h"
#include "json_owned.h"

// Serialises the properties as {"Brand": {key: value, ...}} with two-space indentation, members in
// list order, a repeated key at its first place with its last value. Returns no text when memory
// runs out at any step (or a text is not valid UTF-8, which a D-Bus string always is): never a
// part of the document. Each record's texts are released as soon as the document holds its
// copies: the list is left with records but no texts.
json_text brand_document_dump(brand_property_list&& properties);
