# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# What the tests of the installed packages share; sourced by each, from the source tree.

. packaging/lib.sh

# autopkgtest gives each test a folder of its own and removes it; run by hand, the test makes one.
tmp=${AUTOPKGTEST_TMP:-}
if [ -z "$tmp" ]; then
    tmp=$(mktemp -d /tmp/brandinfo-installed.XXXXXX)
    trap 'rm -rf "$tmp"' EXIT
fi
build=$tmp/build
installed_cgi=/usr/lib/cgi-bin/brandinfo.cgi

# The test programs TARGET..., native, from this source tree into $build: they test the installed
# program, never one of their own build.
test_build() {
    quiet cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON
    quiet cmake --build "$build" --target "$@"
}

# Runs a command with its output kept, shown when it fails.
quiet() { "$@" >"$tmp/quiet.out" 2>&1 || { cat "$tmp/quiet.out"; return 1; }; }

# A test program of the suite against the installed program (and, for the bus policy, the
# installed policy), its output shown.
suite() { # suite PROGRAM (under $build/tests)
    BRANDINFO_CGI=$installed_cgi \
        BRANDINFO_BUS_POLICY=/usr/share/dbus-1/system.d/com.quorl.BasicDeviceInfo1-webui.conf \
        "$build/tests/$1" --gtest_brief=1
}
