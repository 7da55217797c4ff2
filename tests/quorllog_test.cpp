// SPDX-License-Identifier: MIT
// The stand-in log library's own cut of a message too long for one record: GLib's messages, which
// the program does not bound as it bounds its own. The records are read from a /dev/log of the
// test in a private mount namespace (system_log.h).
#include "expectations.h"
#include "quorllog.h"
#include "system_log.h"
#include "waits.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using namespace brandinfo_test;

// The longest message the stand-in's record carries, its mark included, and the mark.
constexpr size_t message_limit = 8192;
const std::string cut_mark = " [cut]";

// A message of 1 MiB of one character (2, 3 or 4 bytes of UTF-8), after a few ASCII bytes that
// put `fits` bytes of a character before the point where the message is cut.
struct cut_case {
    std::string name;
    std::string character;
    size_t fits;
};

std::ostream& operator<<(std::ostream& out, const cut_case& c)
{
    return out << c.name;
}

std::string long_message(const cut_case& c)
{
    const size_t width = c.character.size();
    const size_t kept = message_limit - cut_mark.size() - c.fits;
    std::string text(kept % width, 'a');
    while (text.size() < (1u << 20))
        text += c.character;
    return text;
}

// The records of one message logged through the stand-in by a child of its own, in the
// capture's namespace: this process has no thread, so that the child may use GLib.
std::vector<std::string> records_of(const std::string& message)
{
    log_capture capture;
    pid_t child = fork();
    if (child == 0) {
        if (capture.enter() != 0)
            _exit(1);
        quorl_log_syslog();
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%s", message.c_str());
        _exit(0);
    }
    EXPECT_GT(child, 0);
    const wait_outcome end = wait_bounded(child, std::chrono::seconds(patience_seconds()));
    EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0);
    std::vector<std::string> records;
    capture.receive(records);
    return records;
}

class quorllog_cut : public testing::TestWithParam<cut_case> {};

// Too long for one datagram of the log socket, the message is cut before the character that
// would cross the limit and marked, not lost: one record, valid UTF-8.
TEST_P(quorllog_cut, logs_one_record_cut_on_a_character_boundary)
{
    BRANDINFO_REQUIRE_LOG_CAPTURE();
    const std::string whole = long_message(GetParam());
    auto records = records_of(whole);
    ASSERT_EQ(records.size(), 1u);
    auto record = parse_log_record(records.front());
    ASSERT_TRUE(record.has_value()) << records.front().substr(0, 100);
    const std::string& message = record->message;
    EXPECT_EQ(message,
              whole.substr(0, message_limit - cut_mark.size() - GetParam().fits) + cut_mark);
    EXPECT_TRUE(g_utf8_validate(message.data(), static_cast<gssize>(message.size()), nullptr));
}

INSTANTIATE_TEST_SUITE_P(
    texts, quorllog_cut,
    testing::Values(cut_case{"ascii", "a", 0}, cut_case{"two_byte_one_fits", "\xc3\xb6", 1},
                    cut_case{"three_byte_one_fits", "\xe6\x97\xa5", 1},
                    cut_case{"three_byte_two_fit", "\xe6\x97\xa5", 2},
                    cut_case{"four_byte_three_fit", "\xf0\x9f\x93\xb7", 3},
                    cut_case{"four_byte_ends_at_the_limit", "\xf0\x9f\x93\xb7", 0}),
    [](const testing::TestParamInfo<cut_case>& info) { return info.param.name; });

} // namespace
