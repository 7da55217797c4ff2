// SPDX-License-Identifier: MIT
#include "fatal_failure.h"

#include <gtest/gtest.h>

#include <cstring>

namespace brandinfo_test {

void fail_fatally(const std::string& what)
{
    GTEST_FAIL() << what;
}

std::string error_text(int error)
{
    char buffer[256];
    // The GNU strerror_r: it returns the text, in the buffer or a constant one.
    return strerror_r(error, buffer, sizeof buffer);
}

} // namespace brandinfo_test
