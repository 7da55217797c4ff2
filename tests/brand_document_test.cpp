// SPDX-License-Identifier: MIT
// brand_document_dump against the exact text of the response body.
#include "brand_document.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

struct document_case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> properties; // key, value
    std::string expected;
};

std::ostream& operator<<(std::ostream& out, const document_case& c)
{
    return out << c.name;
}

class brand_document : public testing::TestWithParam<document_case> {};

// The body is sent as is: every byte of indentation, order and escaping reaches the client.
TEST_P(brand_document, dumps_the_exact_text)
{
    brand_property_list properties;
    for (const auto& [key, value] : GetParam().properties)
        properties.append(key.c_str(), value.c_str());
    json_text text = brand_document_dump(std::move(properties));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text.get()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    layout, brand_document,
    testing::Values(
        // Six lines, two-space indentation per level, no line end after the last brace.
        document_case{"two_pairs",
                      {{"Brand", "A"}, {"ProdNbr", "B"}},
                      "{\n  \"Brand\": {\n    \"Brand\": \"A\",\n    \"ProdNbr\": \"B\"\n  }\n}"},
        // An empty inner object stays on the line of its key.
        document_case{"empty_list", {}, "{\n  \"Brand\": {}\n}"},
        // The list's order, neither alphabetical nor the order the names were asked for.
        document_case{"order_kept",
                      {{"ProdType", "T"}, {"Brand", "B"}, {"Zeta", "z"}, {"Alpha", "a"}},
                      "{\n  \"Brand\": {\n    \"ProdType\": \"T\",\n    \"Brand\": \"B\",\n"
                      "    \"Zeta\": \"z\",\n    \"Alpha\": \"a\"\n  }\n}"},
        // Values stay strings, whatever they look like.
        document_case{"numbers_stay_strings",
                      {{"ProdNbr", "100"}, {"Flag", "true"}, {"Nothing", "null"}},
                      "{\n  \"Brand\": {\n    \"ProdNbr\": \"100\",\n    \"Flag\": \"true\",\n"
                      "    \"Nothing\": \"null\"\n  }\n}"},
        // The JSON library's standard escapes: quote, backslash, the named control escapes and
        // \u00XX (upper-case hex) for the others; DEL is not a JSON control character.
        document_case{"escapes",
                      {{"q\"k", "a\"b\\c"}, {"ctl", "\n\t\r\b\f\x01\x1f\x7f"}},
                      "{\n  \"Brand\": {\n    \"q\\\"k\": \"a\\\"b\\\\c\",\n"
                      "    \"ctl\": \"\\n\\t\\r\\b\\f\\u0001\\u001F\x7f\"\n  }\n}"},
        // Non-ASCII text is written as UTF-8, not as \u escapes; "/" is not escaped.
        document_case{
            "utf8_and_slash",
            {{"Brand", "Kamera \xc3\xa4\xc3\xb6 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\xb7"},
             {"Path", "a/b</c>"}},
            "{\n  \"Brand\": {\n    \"Brand\": \"Kamera \xc3\xa4\xc3\xb6 \xe6\x97\xa5"
            "\xe6\x9c\xac \xf0\x9f\x93\xb7\",\n    \"Path\": \"a/b</c>\"\n  }\n}"},
        // A repeated key: one member, at the first position, with the last value.
        document_case{"duplicate_key",
                      {{"Brand", "first"}, {"ProdNbr", "B"}, {"Brand", "second"}},
                      "{\n  \"Brand\": {\n    \"Brand\": \"second\",\n    \"ProdNbr\": \"B\"\n"
                      "  }\n}"},
        // A pair that is not valid UTF-8 is left out, the others kept in order.
        document_case{"invalid_utf8_left_out",
                      {{"Brand", "A"},
                       {"Bad\xff", "x"},
                       {"BadValue", "\xc3("},
                       {"Overlong", "\xc0\xaf"},
                       {"ProdNbr", "B"}},
                      "{\n  \"Brand\": {\n    \"Brand\": \"A\",\n    \"ProdNbr\": \"B\"\n  }\n}"},
        // Only invalid pairs: still a success, with an empty object.
        document_case{"all_left_out", {{"\xff", "\xfe"}}, "{\n  \"Brand\": {}\n}"},
        // An empty key and value are ordinary strings.
        document_case{"empty_strings", {{"", ""}}, "{\n  \"Brand\": {\n    \"\": \"\"\n  }\n}"}),
    [](const testing::TestParamInfo<document_case>& info) { return info.param.name; });

// More entries than a list holds before it first grows: every record keeps its texts and its
// place when the list moves them.
TEST(brand_document_list, keeps_every_entry_in_order_as_the_list_grows)
{
    brand_property_list properties;
    std::string expected = "{\n  \"Brand\": {\n";
    for (int i = 0; i < 40; ++i) {
        std::string key = "Key" + std::to_string(i);
        std::string value = std::string(static_cast<size_t>(i), 'v') + std::to_string(i);
        properties.append(key.c_str(), value.c_str());
        expected += "    \"" + key + "\": \"" + value + "\"" + (i < 39 ? ",\n" : "\n");
    }
    expected += "  }\n}";
    ASSERT_EQ(properties.size(), 40u);

    json_text text = brand_document_dump(std::move(properties));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text.get()), expected);
}

} // namespace
