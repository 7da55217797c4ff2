// SPDX-License-Identifier: MIT
// What BRANDINFO_REQUIRE makes of this environment's CI: the one test here can run nowhere, so it
// is skipped, or fails in CI. Run by tests/ci-meaning with each value of CI, never on its own.
#include "expectations.h"

TEST(ci_probe, cannot_run_here)
{
    BRANDINFO_REQUIRE("the probe never runs");
}
