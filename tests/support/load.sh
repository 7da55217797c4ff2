# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Requests without pause while a step runs, and the package steps of an upgrade under load
# (sourced by the shell tests, on the host and for the device):
#   load_start URL DIR [CLIENTS]   CLIENTS (load_clients, 4) clients, each sending GET URL again
#                                  as soon as its last request ends; every response under DIR
#   load_stop                      stops them, each after its request in flight, and classifies
#                                  every response into DIR/kinds: one line a request, CLIENT
#                                  NUMBER KIND SECONDS (curl's total time) CURL_STATUS
#   load_during URL DIR COMMAND... COMMAND run under that load; its status is COMMAND's
#   load_summary DIR               the count of each kind, the longest time, the hung requests
#   load_steps                     the table of steps: STEP ACTION VERSION ORDER DENIAL KIND...
#   load_run_steps URL DIR         each step of the table under load, through the caller's own
#                                  load_install VERSION (N or N+1) and load_remove; fails when a
#                                  response is of a kind the step does not allow, or out of order,
#                                  or when the bare 500s and the program's records differ in
#                                  number, or the bus did not reload its policy: the caller's
#                                  load_log_mark, before each step, and load_log, after it, the
#                                  system log's lines since the mark (in the form cases.sh reads)
# The kinds: document (the status line and headers the server gives the document, its Date
# aside, and tests/expected/document.json byte for byte), bare-500 (the program's 500: no body),
# server-404 and server-500 (the web server's own page: it found no program, or could not run
# it), hung (no whole response within load_patience seconds), other (anything else: partial,
# another shape, no connection). The document's head (its status line and headers, Date aside)
# is what load_head, a file, holds; without it, that of a request of the client's own, once in a
# run, when the program first serves (a response whose body is not the document fails).
load_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
load_document=$load_top/tests/expected/document.json
# How long a request may take before it counts as hung: the patience of tests/expected/bounds
# (through cases.sh, which the caller has sourced). Patience only: no response passes by it.
load_patience=${load_patience:-$(expected_bound patience)}
load_head=${load_head:-}
load_clients=${load_clients:-4}
load_pids=()
load_dir=

# One client: requests one after another until DIR/stop appears; response I of client C in
# DIR/C/I.head and DIR/C/I.body, its curl status and time in DIR/C/times.
load_client() { # DIR URL
    local n=0 code seconds
    mkdir -p "$1"
    while [ ! -e "$load_dir/stop" ]; do
        n=$((n + 1))
        code=0
        seconds=$(curl -s --noproxy '*' --max-time "$load_patience" -D "$1/$n.head" \
            -o "$1/$n.body" -w '%{time_total}' "$2" 2>/dev/null) || code=$?
        printf '%s %s %s\n' "$n" "$code" "${seconds:-0}" >>"$1/times"
    done
}

load_start() { # URL DIR [CLIENTS]
    local c
    load_dir=$2
    rm -rf "$load_dir"
    mkdir -p "$load_dir"
    load_url=$1
    load_pids=()
    for c in $(seq "${3:-$load_clients}"); do
        load_client "$load_dir/$c" "$1" &
        load_pids+=("$!")
    done
}

# A head without its Date header, whose value is the time.
load_dateless() { grep -v $'^Date: .*\r$' "$1"; }

# The document's head (Date aside) in load_head_text: load_head's, or that of a request of its
# own whose body is the document, once for the whole run.
load_head_text=
load_document_head() {
    [ -z "$load_head_text" ] || return 0
    if [ -n "$load_head" ]; then
        load_head_text=$(load_dateless "$load_head")
        return
    fi
    curl -s --noproxy '*' --max-time "$load_patience" -D "$load_dir/reference.head" \
        -o "$load_dir/reference.body" "$load_url" || true
    if head -n 1 "$load_dir/reference.head" | grep -qx $'HTTP/1.1 200 OK\r' &&
        cmp -s "$load_dir/reference.body" "$load_document"; then
        load_head_text=$(load_dateless "$load_dir/reference.head")
    else
        echo "load: no document to take its head from; its response:" >&2
        cat "$load_dir/reference.head" "$load_dir/reference.body" >&2 2>/dev/null || true
        return 1
    fi
}

load_kind() { # HEAD BODY CURL_STATUS
    local status
    case $3 in
    0) ;;
    28) echo hung; return ;;
    *) echo other; return ;;
    esac
    status=$(head -n 1 "$1" | tr -d '\r')
    case $status in
    "HTTP/1.1 200 OK")
        if cmp -s "$2" "$load_document" && [ "$(load_dateless "$1")" = "$load_head_text" ]; then
            echo document
        else
            echo other
        fi
        ;;
    "HTTP/1.1 500 Internal Server Error")
        if [ -s "$2" ]; then echo server-500; else echo bare-500; fi
        ;;
    "HTTP/1.1 404 Not Found")
        if [ -s "$2" ]; then echo server-404; else echo other; fi
        ;;
    *) echo other ;;
    esac
}

load_stop() {
    local pid c n code seconds kind
    touch "$load_dir/stop"
    for pid in "${load_pids[@]}"; do wait "$pid" || true; done
    load_pids=()
    load_document_head || return 1
    : >"$load_dir/kinds"
    for c in "$load_dir"/*/; do
        c=${c%/}
        [ -f "$c/times" ] || continue
        while read -r n code seconds; do
            kind=$(load_kind "$c/$n.head" "$c/$n.body" "$code")
            printf '%s %s %s %s %s\n' "${c##*/}" "$n" "$kind" "$seconds" "$code" >>"$load_dir/kinds"
            # Only what is not the document is kept, as evidence.
            [ "$kind" != document ] || rm -f "$c/$n.head" "$c/$n.body"
        done <"$c/times"
    done
}

load_during() { # URL DIR COMMAND...
    local status=0
    load_start "$1" "$2"
    shift 2
    "$@" || status=$?
    load_stop || return 1
    return "$status"
}

# NAME: REQUESTS requests: KIND COUNT..., longest S s (NAME DIR's); and a line for each hung
# request.
load_summary() { # DIR
    awk -v name="${1##*/}" '{ count[$3]++; if ($4 > longest) longest = $4; total++ }
        $3 == "hung" { hung = hung sprintf("\n  hung: client %s, request %s", $1, $2) }
        END {
            line = name ": " total " requests:"
            for (k in count) line = line " " k " " count[k]
            printf "%s; longest %.3f s%s\n", line, longest, hung
        }' "$1/kinds"
}

# ---- the steps ------------------------------------------------------------------------------

# STEP ACTION VERSION ORDER DENIAL KIND...: the action (the caller's load_install VERSION, or
# load_remove); the order of kinds in each client's sequence: any, or server-first (the server's
# pages only before the program's first response: it is being installed), or server-last (only
# after its last: it is being removed); whether the bus may deny the program its call (may: the
# policy comes or goes with the package; never: both versions' policies allow it, and a
# denial is the bus's reload of it leaving a gap); the kinds a response may be. A bare 500 is
# allowed where a request may start in the instant that dpkg replaces a file, each with its
# record.
load_steps() {
    cat <<'EOF'
install   install N   server-first may   document bare-500 server-404 server-500
upgrade   install N+1 any          never document bare-500
downgrade install N   any          never document bare-500
remove    remove  -   server-last  may   document bare-500 server-404 server-500
EOF
}

# Whether each client's sequence of kinds in DIR/kinds keeps ORDER.
load_in_order() { # DIR ORDER
    [ "$2" != any ] || return 0
    awk -v order="$2" '
        { server = $3 ~ /^server-/ }
        order == "server-first" && server && program[$1] { bad = bad " " $1 "/" $2 }
        order == "server-last" && !server && gone[$1] { bad = bad " " $1 "/" $2 }
        !server { program[$1] = 1 }
        server { gone[$1] = 1 }
        END { if (bad != "") { print "  out of order (client/request):" bad; exit 1 } }' "$1/kinds"
}

# The program's records of a step, into DIR/records: as many as its bare 500s, each one's cause
# its record (the log may write one a moment after the program sent it: up to the step bound of
# tests/expected/bounds). Prints
# the records' messages, each with its count (those alike but for the process counted as one).
# The sourcing script has sourced cases.sh (the log's form, the record's pattern).
load_check_records() { # DIR
    local bare tries
    # Looks every 0.1 s.
    tries=$((10 * $(expected_bound step)))
    bare=$(awk '$3 == "bare-500"' "$1/kinds" | wc -l)
    while :; do
        load_log >"$1/log" || { echo "FAILED: the system log could not be read"; return 1; }
        # shellcheck disable=SC2154 # cases.sh's, sourced by the caller
        grep -E "$log_form$record_pattern" "$1/log" >"$1/records" || true
        # The bus's reloads: dpkg's change of the policy file is one (the bus watches its
        # folder), so that a step with none did not try what it is there to try.
        grep -E 'dbus-daemon\[[0-9]+\]: \[system\] Reloaded configuration$' "$1/log" >"$1/reloads" || true
        if { [ "$(grep -c . "$1/records")" -ge "$bare" ] && [ -s "$1/reloads" ]; } ||
            [ "$tries" -eq 0 ]; then break; fi
        tries=$((tries - 1))
        sleep 0.1
    done
    # Alike but for the process: its pid and its connection's name.
    sed -E 's/.*\[[0-9]+\]: //; s/pid=[0-9]+/pid=PID/g; s/":1\.[0-9]+"/":1.N"/g' "$1/records" |
        sort | uniq -c | sed 's/^ */  record: /'
    local status=0
    if [ "$(grep -c . "$1/records")" -eq "$bare" ]; then
        echo "ok: ${1##*/}: one record for each of its $bare bare 500s"
    else
        echo "FAILED: ${1##*/}: $bare bare 500s, $(grep -c . "$1/records") records of the program"
        status=1
    fi
    if [ -s "$1/reloads" ]; then
        echo "ok: ${1##*/}: the bus reloaded its configuration under load ($(grep -c . "$1/reloads") times)"
    else
        echo "FAILED: ${1##*/}: the bus never reloaded its configuration while dpkg changed its policy"
        status=1
    fi
    return "$status"
}

load_run_steps() { # URL DIR
    local step action version order denial kinds failed=0 status
    while read -r step action version order denial kinds; do
        echo "--- $step ($action $version) under load"
        status=0
        load_log_mark
        if [ "$action" = install ]; then
            load_during "$1" "$2/$step" load_install "$version" || status=$?
        else
            load_during "$1" "$2/$step" load_remove || status=$?
        fi
        [ "$status" -eq 0 ] || { echo "FAILED: $step: the step itself (status $status)"; failed=1; }
        [ -f "$2/$step/kinds" ] || continue
        load_summary "$2/$step"
        # shellcheck disable=SC2086 # the kinds, one word each
        if awk -v allowed=" $kinds " 'index(allowed, " " $3 " ") == 0 { print "  " $0; bad = 1 }
            END { exit bad }' "$2/$step/kinds" >"$2/$step/refused"; then
            echo "ok: $step: every response is one of: $kinds"
        else
            echo "FAILED: $step: responses of a kind it does not allow (client request kind seconds curl-status):"
            head -n 20 "$2/$step/refused"
            failed=1
        fi
        if load_in_order "$2/$step" "$order"; then
            echo "ok: $step: the order of kinds ($order)"
        else
            echo "FAILED: $step: the order of kinds ($order)"
            failed=1
        fi
        load_check_records "$2/$step" || failed=1
        if [ "$denial" = never ] && grep -q 'Error\.AccessDenied' "$2/$step/records"; then
            echo "FAILED: $step: the bus denied the program its call, which both versions' policies allow"
            failed=1
        fi
    done < <(load_steps)
    return "$failed"
}
