# SPDX-License-Identifier: MIT
# What the tests of the installed packages share; sourced by each, from the source tree.

failures=0
checks=0
pass() { checks=$((checks + 1)); echo "ok: $*"; }
fail() { checks=$((checks + 1)); failures=$((failures + 1)); echo "FAILED: $*"; }
check() { # check DESCRIPTION COMMAND...
    what=$1
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}
same() { [ "$1" = "$2" ] || { printf '  expected: %s\n  actual:   %s\n' "$2" "$1"; return 1; }; }
summary() {
    echo "$((checks - failures)) passed, $failures failed"
    [ "$failures" -eq 0 ]
}

packages="brandinfo brandinfo-dbgsym quorllog-standin quorllog-standin-dbgsym"
installed_packages() {
    for p in $packages; do
        dpkg-query -W -f='${db:Status-Status} ${Package}\n' "$p" 2>/dev/null
    done | sed -n 's/^installed //p'
}

tmp=${AUTOPKGTEST_TMP:-}
if [ -z "$tmp" ]; then
    tmp=$(mktemp -d /tmp/brandinfo-installed.XXXXXX)
    trap 'rm -rf "$tmp"' EXIT
fi

# The test service and the end-to-end tests, native, from this source tree: they run the installed
# program. BRANDINFO_TEST_BUILD names a build tree that has them already (a CI build).
test_build() {
    if [ -n "${BRANDINFO_TEST_BUILD:-}" ]; then
        build=$BRANDINFO_TEST_BUILD
    else
        build=$tmp/build
        cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON \
            >"$tmp/configure.log" 2>&1 || { cat "$tmp/configure.log"; exit 1; }
    fi
    cmake --build "$build" --target deviceinfo-test-service cgi_test >"$tmp/build.log" 2>&1 ||
        { cat "$tmp/build.log"; exit 1; }
}

# The test service's example values, as the program must print them: reply order, two-space
# indent, no newline at the end.
expected_document() {
    printf '{\n  "Brand": {\n    "Brand": "Quorl",\n    "ProdFullName": "Quorl Q-100 Network Camera",\n    "ProdShortName": "Q-100",\n    "ProdNbr": "Q100-E",\n    "ProdType": "Network Camera"\n  }\n}'
}
