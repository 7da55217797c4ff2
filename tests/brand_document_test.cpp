// SPDX-License-Identifier: MIT
// brand_document_dump against the exact text of the response body.
#include "brand_document.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

struct document_case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> properties; // key, value
    std::optional<std::string> expected;                         // nothing: no document at all
};

std::ostream& operator<<(std::ostream& out, const document_case& c)
{
    return out << c.name;
}

class brand_document : public testing::TestWithParam<document_case> {};

brand_property_list list_of(const std::vector<std::pair<std::string, std::string>>& pairs)
{
    brand_property_list properties;
    for (const auto& [key, value] : pairs)
        properties.append(key.c_str(), value.c_str());
    return properties;
}

std::optional<std::string> dumped(const std::vector<std::pair<std::string, std::string>>& pairs)
{
    json_text text = brand_document_dump(list_of(pairs));
    return text ? std::optional<std::string>(text.get()) : std::nullopt;
}

// The body is sent as is: every byte of indentation, order and escaping reaches the client; and a
// pair the JSON library refuses is no document at all, never one without that pair.
TEST_P(brand_document, dumps_the_exact_text)
{
    EXPECT_EQ(dumped(GetParam().properties), GetParam().expected);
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
        // A pair that is not valid UTF-8 (which no D-Bus string is) is refused: no document.
        document_case{"invalid_utf8_refused",
                      {{"Brand", "A"},
                       {"Bad\xff", "x"},
                       {"BadValue", "\xc3("},
                       {"Overlong", "\xc0\xaf"},
                       {"ProdNbr", "B"}},
                      std::nullopt},
        document_case{"invalid_key_refused", {{"Bad\xff", "x"}}, std::nullopt},
        document_case{"invalid_value_refused", {{"Brand", "\xc3("}}, std::nullopt},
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

// jansson's allocations, of which the one numbered `fail_at` (from 0) fails: memory running out
// at that point of the document, as under a process's address-space limit.
struct failing_allocator {
    static inline long calls = 0;
    static inline long fail_at = -1;
    static inline long live = 0;

    static void* allocate(size_t size)
    {
        if (calls++ == fail_at)
            return nullptr;
        void* block = std::malloc(size);
        live += block != nullptr;
        return block;
    }
    static void release(void* block)
    {
        live -= block != nullptr;
        std::free(block);
    }
};

class brand_document_memory : public testing::Test {
  protected:
    void SetUp() override
    {
        json_set_alloc_funcs(failing_allocator::allocate, failing_allocator::release);
    }
    void TearDown() override { json_set_alloc_funcs(std::malloc, std::free); }
};

// Each of jansson's allocations for the document fails in turn, the objects', the strings', the
// tables' growth and the serialisation's: every one is no document at all, never a part of it,
// and leaves nothing allocated. Once none fails, the document is whole.
TEST_F(brand_document_memory, every_failed_allocation_gives_no_document)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string whole = "{\n  \"Brand\": {\n";
    for (int i = 0; i < 12; ++i) {
        pairs.emplace_back("Key" + std::to_string(i), "Value " + std::to_string(i));
        whole += "    \"Key" + std::to_string(i) + "\": \"Value " + std::to_string(i) + "\"" +
                 (i < 11 ? ",\n" : "\n");
    }
    pairs.emplace_back("Key0", "again");
    whole.replace(whole.find("Value 0"), 7, "again");
    whole += "  }\n}";

    long failed = 0;
    for (long at = 0;; ++at) {
        SCOPED_TRACE("allocation " + std::to_string(at) + " fails");
        failing_allocator::calls = 0;
        failing_allocator::fail_at = at;
        std::optional<std::string> text = dumped(pairs);
        EXPECT_EQ(failing_allocator::live, 0) << "allocated and not released";
        if (failing_allocator::calls <= at) {
            EXPECT_EQ(text, whole) << "no allocation failed";
            break;
        }
        EXPECT_EQ(text, std::nullopt);
        ++failed;
        ASSERT_LT(at, 10000) << "the document never completes";
    }
    EXPECT_GT(failed, 12) << "fewer allocations than the document's objects and strings";
}

} // namespace
