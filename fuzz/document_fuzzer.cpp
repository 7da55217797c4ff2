// SPDX-License-Identifier: MIT
// Fuzzes the brand document: any list of properties whose keys and values are D-Bus strings
// (valid UTF-8, no NUL) must come out as a document that parses back into one member "Brand"
// holding exactly those properties, in list order, a repeated key at its first position with its
// last value.
//
// Input: the strings separated by NUL bytes, taken in pairs (key, value); a key left without a
// value gets the empty one, and the empty input is the empty list. Bytes that are not valid UTF-8
// are replaced by U+FFFD first, so that every input maps to a list a service could send.
#include "brand_document.h"
#include "fuzz_check.h"
#include "glib_owned.h"
#include "json_owned.h"

#include <glib.h>
#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

std::string valid_utf8(std::string_view bytes)
{
    auto repaired = adopt(g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size())));
    return repaired.get();
}

// Keys and values, in list order.
using pairs = std::vector<std::pair<std::string, std::string>>;

pairs read_properties(const uint8_t* data, size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    pairs properties;
    bool want_key = true;
    while (!input.empty()) {
        size_t end = input.find('\0');
        std::string text = valid_utf8(input.substr(0, end));
        if (want_key)
            properties.push_back({std::move(text), ""});
        else
            properties.back().second = std::move(text);
        want_key = !want_key;
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    }
    return properties;
}

// The members the document must hold: setting by key, as a JSON object does.
pairs expected_members(const pairs& properties)
{
    pairs members;
    for (const auto& property : properties) {
        std::pair<std::string, std::string>* same_key = nullptr;
        for (auto& member : members)
            if (member.first == property.first)
                same_key = &member;
        if (same_key)
            same_key->second = property.second;
        else
            members.push_back(property);
    }
    return members;
}

void check_layout(std::string_view text, bool empty)
{
    fuzz_require(text.starts_with(empty ? "{\n  \"Brand\": {}\n}" : "{\n  \"Brand\": {\n    \""),
                 "the document opens with the member \"Brand\", two-space indented");
    fuzz_require(text.ends_with(empty ? "{}\n}" : "\n  }\n}"),
                 "the document closes with no line end after the last brace");
}

void check_members(json_t* brand, const pairs& expected)
{
    fuzz_require(json_is_object(brand), "\"Brand\" holds an object");
    fuzz_require(json_object_size(brand) == expected.size(), "one member per distinct key");

    // A parsed object iterates in the order of the text.
    void* member = json_object_iter(brand);
    for (const auto& [key, value] : expected) {
        fuzz_require(member != nullptr, "every expected member is present");
        fuzz_require(json_object_iter_key(member) == key, "members in list order");
        json_t* text = json_object_iter_value(member);
        fuzz_require(json_is_string(text), "every value is a string");
        fuzz_require(std::string_view(json_string_value(text), json_string_length(text)) == value,
                     "every value as given, the last one for a repeated key");
        member = json_object_iter_next(brand, member);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    pairs properties = read_properties(data, size);
    pairs expected = expected_members(properties);

    brand_property_list list;
    for (const auto& [key, value] : properties)
        list.append(key.c_str(), value.c_str());
    json_text text = brand_document_dump(std::move(list));
    fuzz_require(text != nullptr, "a document for every list of D-Bus strings");
    check_layout(text.get(), expected.empty());

    // Duplicate member names in the text would be a fault of their own, so the parse refuses them.
    json_error_t error;
    json_owned document(json_loads(text.get(), JSON_REJECT_DUPLICATES, &error));
    fuzz_require(document != nullptr, "the document is JSON");
    fuzz_require(json_is_object(document.get()) && json_object_size(document.get()) == 1,
                 "the document is an object with one member");
    check_members(json_object_get(document.get(), "Brand"), expected);
    return 0;
}
