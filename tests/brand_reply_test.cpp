// SPDX-License-Identifier: MIT
// brand_reply_read: which reply bodies are walked, and what a refused one reports.
#include "brand_reply.h"
#include "glib_owned.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

struct reply_case {
    const char* name;
    const char* reply;                                         // GVariant text of the reply body
    std::vector<std::pair<std::string, std::string>> expected; // key, value
    const char* error; // expected error text; null when the reply is walked
};

std::ostream& operator<<(std::ostream& out, const reply_case& c)
{
    return out << c.name << ": " << c.reply;
}

class brand_reply : public testing::TestWithParam<reply_case> {};

// A reply of the right form gives exactly its entries in its order; any other form is a failure
// naming the reply's type, never a crash or an empty success.
TEST_P(brand_reply, reads_the_first_element_or_names_the_type)
{
    const reply_case& c = GetParam();
    glib_owned<GError> parse_error;
    auto reply = adopt(g_variant_parse(nullptr, c.reply, nullptr, nullptr, out(parse_error)));
    ASSERT_NE(reply, nullptr) << parse_error->message;

    glib_owned<GError> error;
    auto properties = brand_reply_read(reply.get(), out(error));
    if (c.error) {
        EXPECT_FALSE(properties.has_value());
        ASSERT_NE(error, nullptr);
        EXPECT_STREQ(error->message, c.error);
        return;
    }
    ASSERT_TRUE(properties.has_value()) << error->message;
    EXPECT_EQ(error, nullptr);
    ASSERT_EQ(properties->size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
        EXPECT_EQ((*properties)[i].key, c.expected[i].first) << "entry " << i;
        EXPECT_EQ((*properties)[i].value, c.expected[i].second) << "entry " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    forms, brand_reply,
    testing::Values(
        reply_case{"five_in_reply_order",
                   "({'ProdType': 'T', 'Brand': 'B', 'ProdNbr': 'N', 'ProdShortName': 'S', "
                   "'ProdFullName': 'F'},)",
                   {{"ProdType", "T"},
                    {"Brand", "B"},
                    {"ProdNbr", "N"},
                    {"ProdShortName", "S"},
                    {"ProdFullName", "F"}},
                   nullptr},
        reply_case{
            "duplicates_passed_on", "({'a': '1', 'a': '2'},)", {{"a", "1"}, {"a", "2"}}, nullptr},
        reply_case{"empty_dictionary", "(@a{ss} {},)", {}, nullptr},
        // Further elements are ignored.
        reply_case{"extra_element_ignored", "({'Brand': 'A'}, 'extra')", {{"Brand", "A"}}, nullptr},
        reply_case{"extra_dictionary_ignored",
                   "({'Brand': 'A'}, {'Brand': 'B'})",
                   {{"Brand", "A"}},
                   nullptr},
        reply_case{"string", "('x',)", {}, "unexpected reply type '(s)'"},
        reply_case{"nothing", "()", {}, "unexpected reply type '()'"},
        reply_case{"integer_values", "({'a': 1},)", {}, "unexpected reply type '(a{si})'"},
        reply_case{"variant_values", "({'a': <'b'>},)", {}, "unexpected reply type '(a{sv})'"},
        reply_case{"array_of_strings", "(['a'],)", {}, "unexpected reply type '(as)'"},
        reply_case{"dictionary_second", "(1, {'a': 'b'})", {}, "unexpected reply type '(ia{ss})'"},
        reply_case{"dictionary_of_strings_to_dicts",
                   "({'a': {'b': 'c'}},)",
                   {},
                   "unexpected reply type '(a{sa{ss}})'"},
        reply_case{
            "dictionary_in_a_tuple", "(({'a': 'b'},),)", {}, "unexpected reply type '((a{ss}))'"}),
    [](const testing::TestParamInfo<reply_case>& info) { return info.param.name; });

} // namespace
