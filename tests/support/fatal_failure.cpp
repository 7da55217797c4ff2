// SPDX-License-Identifier: MIT
#include "fatal_failure.h"

#include <gtest/gtest.h>

namespace brandinfo_test {

void fail_fatally(const std::string& what)
{
    GTEST_FAIL() << what;
}

} // namespace brandinfo_test
