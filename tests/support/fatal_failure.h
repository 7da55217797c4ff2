// SPDX-License-Identifier: MIT
// A fatal test failure from where a gtest assertion cannot return.
#pragma once

#include <string>

namespace brandinfo_test {

// Records a fatal failure of the current test from where a gtest assertion cannot return (a
// constructor): gtest then skips the rest of SetUp, and ASSERT_NO_FATAL_FAILURE sees it.
void fail_fatally(const std::string& what);

} // namespace brandinfo_test
