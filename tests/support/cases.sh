# shellcheck shell=bash disable=SC2154 # run and cases_test are the sourcing script's
# SPDX-License-Identifier: MIT
# What the shell tests (tests/device/run-device-test, tests/system/run-system-test) say the same
# way, sourced by both: a request to the program through a web server, what its answer must be,
# how a record of the program begins, pass and fail, what a test that cannot run here does, and
# the run of the catalogue's cases.
#
# The sourcing script names itself in cases_test ("the device test") and keeps its work in the
# folder $run (the response, the failures).
#
# The cases through a server that every place runs are the catalogue's (tests/cases/), by its
# one runner; what is left here is the shell tests' own: a device's load, its memory, its log
# stopped.

cases_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=SCRIPTDIR/../../tools/lib/ci.sh
. "$cases_top/tools/lib/ci.sh"
# The test service's example values, as the program must write them.
expected_document=$cases_top/tests/expected/document.json
# How a record of the program begins, its one group the pid (for the sourcing scripts).
# shellcheck disable=SC2034
record_pattern=$(sed '/^#/d' "$cases_top/tests/expected/program-record")
# A record as the tests' system logs write it (BusyBox syslogd, and the systemd device's journal
# read in its form): TIME HOST FACILITY.PRIORITY, then the program's IDENT[PID]: MESSAGE.
log_time_host='^.{15} [^ ]+ '
# shellcheck disable=SC2034 # for the sourcing scripts
log_form="${log_time_host}[a-z]+\.[a-z]+ "
# A bound of the program's or a test's wait in seconds, or a line of its deadline: the VALUE of NAME|VALUE in
# tests/expected/bounds (which names them); fails, saying so, for a name not there.
expected_bound() { # NAME
    local value
    value=$(sed -n "s/^$1|//p" "$cases_top/tests/expected/bounds")
    [ -n "$value" ] || { echo "no bound '$1' in tests/expected/bounds" >&2; return 1; }
    printf '%s\n' "$value"
}
# How long the client waits for any answer: the patience of tests/expected/bounds (on the device,
# for the emulation of every process start too). Patience only: no case passes by it.
client_limit=$(expected_bound patience)

# ---- pass, fail, skip -------------------------------------------------------------------------

# The test cannot run here: it skips (exit 77), or fails with CI set, where nothing may be skipped.
unavailable() { # REASON
    if in_ci; then
        echo "FAILED: $cases_test cannot run: $*" >&2
        exit 1
    fi
    echo "SKIPPED: $cases_test cannot run: $*" >&2
    exit 77
}

# The table of web servers (tests/expected/web-servers): its servers, a field of one, a group's
# packages with the servers' of it.
web_servers_table=$cases_top/tests/expected/web-servers
web_servers_reader=$cases_top/deploy/web-servers.awk
# shellcheck source=SCRIPTDIR/../../tools/lib/web-servers.sh
. "$cases_top/tools/lib/web-servers.sh"

# Every package of the groups tools/packages/GROUP.txt installed, or the test cannot run: the
# first missing one is named.
require_packages() { # GROUP...
    local group package status
    for group; do
        for package in $(package_group "$cases_top/tools/packages/$group.txt"); do
            status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
            [ "$status" = installed ] ||
                unavailable "the package $package is not installed (tools/packages/$group.txt; tools/install-deps $group)"
        done
    done
}

# A failure is a line of $run/failed, so that one found in a command substitution counts too;
# its message, of as many lines as it takes, goes to standard error.
pass() { echo "ok: $*"; }
fail() {
    echo "FAILED: $*" >&2
    echo x >>"$run/failed"
}
failures() { if [ -f "$run/failed" ]; then wc -l <"$run/failed"; else echo 0; fi; }

# ---- a request and its answer -----------------------------------------------------------------

# GET /cgi-bin/brandinfo.cgi on PORT of this machine: the response in $run/headers and
# $run/body; when curl gets none, its message is the status line.
http_get() { # PORT [CURL OPTION...]
    rm -f "$run/headers" "$run/body"
    curl -sS --noproxy '*' --max-time "$client_limit" -D "$run/headers" -o "$run/body" \
        "${@:2}" "http://127.0.0.1:$1/cgi-bin/brandinfo.cgi" 2>"$run/curl.err" ||
        echo "curl: $(cat "$run/curl.err")" >"$run/headers"
}
status_line() { head -n 1 "$run/headers" | tr -d '\r'; }
# The status lines a server puts over the program's document and over its Status: 500:
# HTTP/1.1's, or the server's own of its block of tests/expected/web-servers (mini_httpd answers
# a CGI in HTTP/1.0 words); SERVER a block's name (a kind's server of another name: HTTP/1.1's).
server_status_lines() { # SERVER
    document_status_line=$(web_server_field "$1" status-document)
    failure_status_line=$(web_server_field "$1" status-failure)
    : "${document_status_line:=HTTP/1.1 200 OK}" "${failure_status_line:=HTTP/1.1 500 Internal Server Error}"
}
server_status_lines -

# The document, byte for byte, as JSON.
expect_document() { # CASE
    [ "$(status_line)" = "$document_status_line" ] || fail "$1: status '$(status_line)'"
    # The field's name in any case, as HTTP has it (h2o writes every name in lower case); its
    # value as the program wrote it.
    grep -qE $'^[Cc][Oo][Nn][Tt][Ee][Nn][Tt]-[Tt][Yy][Pp][Ee]: application/json\r$' "$run/headers" ||
        fail "$1: no 'Content-Type: application/json'"
    if cmp -s "$run/body" "$expected_document"; then
        pass "$1: the document, byte for byte"
    else
        fail "$1: another body:"
        od -c "$run/body" | head -20 || true # head may close the pipe first
    fi
}

expect_bare_500() { # CASE
    [ "$(status_line)" = "$failure_status_line" ] && pass "$1: status 500" ||
        fail "$1: status '$(status_line)'"
    [ ! -s "$run/body" ] && pass "$1: no body" || fail "$1: a body: $(cat "$run/body")"
}

# ---- the catalogue's cases --------------------------------------------------------------------

# The catalogue's runner (tests/cases/) as the place its caller's environment names
# (BRANDINFO_PLACE and that place's settings), only the cases that BRANDINFO_CASES (a GoogleTest
# filter) picks where it is set: NAME passes with how many of its tests passed, or fails with its
# whole output; then its report, each case through each server and those not applicable here.
run_catalogue() { # NAME RUNNER
    local out=$run/cases.out
    if "$2" ${BRANDINFO_CASES:+"--gtest_filter=$BRANDINFO_CASES"} >"$out" 2>&1; then
        pass "$1: $(grep -c '^\[       OK \]' "$out" || true) passed"
    else
        fail "$1"
        cat "$out"
    fi
    grep -E '^(not applicable here|cases through|ok: |FAILED: |\[       OK \]|\[  FAILED  \])' "$out" || true
}
