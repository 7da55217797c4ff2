// SPDX-License-Identifier: MIT
// How the support tells of a failure: a fatal test failure from where a gtest assertion cannot
// return, and the text of an errno value.
#pragma once

#include <string>

namespace brandinfo_test {

// Records a fatal failure of the current test from where a gtest assertion cannot return (a
// constructor): gtest then skips the rest of SetUp, and ASSERT_NO_FATAL_FAILURE sees it.
void fail_fatally(const std::string& what);
// The text of an errno value, as strerror gives it, but safe in the threads of a test.
std::string error_text(int error);

} // namespace brandinfo_test
