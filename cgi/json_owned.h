// SPDX-License-Identifier: MIT
// Owners for what the JSON library hands out: a value holds a reference released with
// json_decref, and the text of json_dumps is released with free(), so no path can leak either.
#pragma once

#include <jansson.h>

#include <cstdlib>
#include <memory>

struct json_release {
    void operator()(json_t* value) const { json_decref(value); }
};
struct json_text_release {
    void operator()(char* text) const { std::free(text); }
};

// A reference of one's own to a JSON value.
using json_owned = std::unique_ptr<json_t, json_release>;
// Text allocated by the JSON library.
using json_text = std::unique_ptr<char, json_text_release>;
