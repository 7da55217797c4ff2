# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# Whether this run is CI, where nothing may be skipped: the variable CI set to any non-empty value
# (CI=true, CI=1, ...). The one meaning of every layer: the shell's scripts source this, the C++
# tests' in_ci() (tests/support/expectations.h) and cmake/shellcheck.cmake test the same, and the
# unit test ci_meaning runs each of them with the same values.
in_ci() { [ -n "${CI:-}" ]; }
