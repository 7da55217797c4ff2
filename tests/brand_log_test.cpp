// SPDX-License-Identifier: MIT
// brand_log_escaped: which characters of a text the program did not write reach the log as they
// are, and which as an escape, at the edges of each range.
#include "brand_log.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct escape_case {
    const char* name;
    std::string text;
    std::string logged;
};

std::ostream& operator<<(std::ostream& out, const escape_case& c)
{
    return out << c.name;
}

class brand_log : public testing::TestWithParam<escape_case> {};

// Room enough for every text of the table: none is cut.
constexpr std::size_t ample_room = 4096;

// A character one past the edge of an escaped range is logged as it is, and one inside is
// escaped byte by byte: a range one too short or one too long shows here.
TEST_P(brand_log, escapes_exactly_what_could_split_or_reorder_a_record)
{
    auto logged = brand_log_escaped(GetParam().text.c_str(), ample_room);
    EXPECT_EQ(logged.get(), GetParam().logged);
}

INSTANTIATE_TEST_SUITE_P(
    characters, brand_log,
    testing::Values(escape_case{"line_breaks_and_tab", "a\nb\rc\td", "a\\nb\\rc\\td"},
                    escape_case{"backslash", "C:\\x41", "C:\\\\x41"},
                    escape_case{"c0_first", "\x01", "\\x01"},
                    escape_case{"c0_last", "\x1f", "\\x1f"}, escape_case{"space", "a b", "a b"},
                    escape_case{"tilde", "~", "~"}, escape_case{"delete", "\x7f", "\\x7f"},
                    escape_case{"c1_first", "\xc2\x80", "\\xc2\\x80"},
                    escape_case{"c1_last", "\xc2\x9f", "\\xc2\\x9f"},
                    escape_case{"no_break_space", "\xc2\xa0", "\xc2\xa0"},
                    escape_case{"before_the_line_separator", "\xe2\x80\xa7", "\xe2\x80\xa7"},
                    escape_case{"line_separator", "\xe2\x80\xa8", "\\xe2\\x80\\xa8"},
                    escape_case{"paragraph_separator", "\xe2\x80\xa9", "\\xe2\\x80\\xa9"},
                    escape_case{"left_to_right_embedding", "\xe2\x80\xaa", "\\xe2\\x80\\xaa"},
                    escape_case{"right_to_left_override", "\xe2\x80\xae", "\\xe2\\x80\\xae"},
                    escape_case{"after_the_overrides", "\xe2\x80\xaf", "\xe2\x80\xaf"},
                    escape_case{"before_the_isolates", "\xe2\x81\xa5", "\xe2\x81\xa5"},
                    escape_case{"left_to_right_isolate", "\xe2\x81\xa6", "\\xe2\\x81\\xa6"},
                    escape_case{"pop_directional_isolate", "\xe2\x81\xa9", "\\xe2\\x81\\xa9"},
                    escape_case{"after_the_isolates", "\xe2\x81\xaa", "\xe2\x81\xaa"},
                    escape_case{
                        "letters",
                        "Qu\xc3\xb6rl \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\xb7 \xf4\x8f\xbf\xbf",
                        "Qu\xc3\xb6rl \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\xb7 \xf4\x8f\xbf\xbf"},
                    // A byte that begins no UTF-8 character is escaped alone, and the walk goes on
                    // at the next byte: the record is valid UTF-8 whatever the text.
                    escape_case{"lone_continuation", "a\x80z", "a\\x80z"},
                    escape_case{"invalid_byte", "\xff\xfe", "\\xff\\xfe"},
                    escape_case{"lead_at_the_end", "z\xc3", "z\\xc3"},
                    escape_case{"short_sequence", "\xf0\x9f\x93z", "\\xf0\\x9f\\x93z"},
                    escape_case{"overlong", "\xc0\xaf", "\\xc0\\xaf"},
                    escape_case{"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
                    escape_case{"beyond_unicode", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"}),
    [](const testing::TestParamInfo<escape_case>& info) { return info.param.name; });

} // namespace
