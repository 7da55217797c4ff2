# SPDX-License-Identifier: MIT
# What the tests of the installed packages share; sourced by each, from the source tree.

. packaging/lib.sh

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
