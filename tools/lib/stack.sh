# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# The device on this machine, for tools/demo and the bench (sourced, from the top of the tree):
# a private system bus, the demo device-information service on it, and lighttpd, each started
# in the background and waited for until it answers, and the environment a web server gives the
# program.
#   stack_bus DIR                  a private system bus in DIR (tools/private-bus); exports
#                                  DBUS_SYSTEM_BUS_ADDRESS and sets stack_bus_pid
#   stack_service PROGRAM LOG [ARG...]
#                                  the test service on that bus, with those arguments, its output
#                                  in LOG, until it owns its name; sets stack_service_pid
#   stack_lighttpd CONF PORT LOG [NAME=VALUE...]
#                                  lighttpd -D -f CONF with those settings in its environment,
#                                  until http://127.0.0.1:PORT/ answers; sets stack_lighttpd_pid
#   stack_stop                     ends whatever of these is running
#   stack_cgi_environment          exports the CGI environment of a GET of the program
#                                  (tools/lib/cgi-environment), for a run by hand
# stack_run, when set, is a command prefix for each of them (taskset -c CPUS, say). Each start
# returns non-zero, with a message, when what it started does not answer.
stack_run=${stack_run:-}
stack_bus_pid=
stack_service_pid=
stack_lighttpd_pid=

stack_bus() {
    $stack_run tools/private-bus "$1" >/dev/null
    DBUS_SYSTEM_BUS_ADDRESS=$(head -n1 "$1/address")
    export DBUS_SYSTEM_BUS_ADDRESS
    stack_bus_pid=$(cat "$1/pid")
}

stack_service() {
    stack_program=$1 stack_log=$2
    shift 2
    $stack_run "$stack_program" "$@" >"$stack_log" 2>&1 &
    stack_service_pid=$!
    for _ in $(seq 200); do
        grep -q ready "$stack_log" && return 0
        sleep 0.05
    done
    echo "the test service did not start:" >&2
    cat "$stack_log" >&2
    return 1
}

stack_lighttpd() {
    stack_conf=$1 stack_port=$2 stack_log=$3
    shift 3
    $stack_run env "$@" lighttpd -D -f "$stack_conf" >"$stack_log" 2>&1 &
    stack_lighttpd_pid=$!
    for _ in $(seq 100); do
        curl -s --noproxy '*' -o /dev/null "http://127.0.0.1:$stack_port/" && return 0
        sleep 0.1
    done
    echo "lighttpd did not answer on port $stack_port:" >&2
    cat "$stack_log" >&2
    return 1
}

stack_stop() {
    for pid in $stack_lighttpd_pid $stack_service_pid $stack_bus_pid; do
        kill "$pid" 2>/dev/null || true
    done
    stack_lighttpd_pid='' stack_service_pid='' stack_bus_pid=''
}

stack_cgi_environment() {
    while IFS= read -r stack_line; do
        case $stack_line in '' | '#'*) continue ;; esac
        export "${stack_line?}"
    done <tools/lib/cgi-environment
}
