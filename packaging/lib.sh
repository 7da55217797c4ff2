# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# What the package checks and the tests of the installed packages share (sourced, from the top of
# the tree): the packages, which of them are installed, the test programs' build, and the counting
# of checks.

# in_ci: CI's one meaning.
# shellcheck source=SCRIPTDIR/../tools/lib/ci.sh
. tools/lib/ci.sh

packages="brandinfo brandinfo-dbgsym quorllog-standin quorllog-standin-dbgsym"
installed_packages() {
    for p in $packages; do
        # shellcheck disable=SC2016 # dpkg-query's own field syntax
        status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
        [ "$status" != installed ] || echo "$p"
    done
}

# Runs a command with its output kept, shown when it fails.
quiet() {
    quiet_output=$("$@" 2>&1) || { printf '%s\n' "$quiet_output"; return 1; }
}

# The test programs TARGET..., native, for a test of the packaged program: they test the program
# that BRANDINFO_CGI names, never one of their build. Built from this source tree into DIR; or,
# when BRANDINFO_TEST_BUILD names a configured native build of this tree (tools/test hands over
# its ci build), brought up to date there. Their folder is then $test_build_dir.
test_build() { # test_build DIR TARGET...
    test_build_dir=${BRANDINFO_TEST_BUILD:-$1}
    shift
    [ -n "${BRANDINFO_TEST_BUILD:-}" ] ||
        quiet cmake -S . -B "$test_build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON
    quiet cmake --build "$test_build_dir" --target "$@"
}

failures=0
checks=0
skips=0
pass() { checks=$((checks + 1)); echo "ok: $*"; }
fail() { checks=$((checks + 1)); failures=$((failures + 1)); echo "FAILED: $*"; }
# A command that exits 77 cannot run here: a skip, which summary's status says to autopkgtest
# (its convention, with Restrictions: skippable); in CI, where nothing may be skipped, a failure.
check() { # check DESCRIPTION COMMAND...
    what=$1
    shift
    check_status=0
    "$@" || check_status=$?
    if [ "$check_status" = 0 ]; then
        pass "$what"
    elif [ "$check_status" = 77 ] && ! in_ci; then
        skips=$((skips + 1))
        echo "SKIPPED: $what (exit 77: it cannot run here)"
    else
        fail "$what"
    fi
}
same() { [ "$1" = "$2" ] || { printf '  expected: %s\n  actual:   %s\n' "$2" "$1"; return 1; }; }
# The status: 1 for a failure, 77 where nothing failed but something was skipped, else 0.
summary() {
    echo "$((checks - failures)) passed, $failures failed, $skips skipped"
    [ "$failures" -eq 0 ] || return 1
    [ "$skips" -eq 0 ] || return 77
}
