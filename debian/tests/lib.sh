# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# What the tests of the installed packages share; sourced by each, from the source tree.

. packaging/lib.sh

# autopkgtest gives each test a folder of its own and removes it; run by hand, the test makes one.
tmp=${AUTOPKGTEST_TMP:-}
if [ -z "$tmp" ]; then
    tmp=$(mktemp -d "${TMPDIR:-/tmp}/brandinfo-installed.XXXXXX")
    trap 'rm -rf "$tmp"' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
fi
# The test programs, built by test_build "$tmp/build" TARGET... (or taken from the build that
# BRANDINFO_TEST_BUILD names, see packaging/lib.sh), in $test_build_dir.
installed_cgi=/usr/lib/cgi-bin/brandinfo.cgi

# The suites' tests that the CTest options select, against the installed program (and, for the
# bus policy, the installed policy), eight at a time whatever the CPUs: most of their time is
# waiting. The output of a failed one is shown.
suites() { # suites CTEST_OPTION...
    BRANDINFO_CGI=$installed_cgi \
        BRANDINFO_BUS_POLICY=/usr/share/dbus-1/system.d/com.quorl.BasicDeviceInfo1-webui.conf \
        ctest --test-dir "$test_build_dir" -j 8 --output-on-failure --no-tests=error "$@"
}
