# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# The table of web servers, tests/expected/web-servers, for the shell (sourced by
# tools/install-deps, tests/support/cases.sh, tools/device/device.sh and the lint of
# debian/tests/control; POSIX sh), read once as it is sourced by the table's one reader,
# deploy/web-servers.awk: a table it refuses ends the sourcing script, the reader saying where
# and why. The sourcing script sets web_servers_table, the table's path, and web_servers_reader,
# the reader's.
#   web_server_names [FIELD]       the servers, in the table's order (with FIELD: those that have it)
#   web_server_known NAME          whether NAME is a server of the table
#   web_server_field NAME FIELD    the values of FIELD in NAME's block, a line each (a field's
#                                  words joined by one blank, their quotes gone)
#   package_group FILE             the packages of a group of tools/packages/: its names, and for
#                                  a line "@web-servers [FIELD]" the packages of the table's
#                                  servers (with FIELD: of those that have it)
web_servers_rows=$(awk -f "${web_servers_reader:?}" "${web_servers_table:?}") || exit 1

web_server_names() { # [FIELD]
    printf '%s\n' "$web_servers_rows" | awk -F '\t' -v f="${1:-}" '
        (f == "" || $2 == f) && !($1 in seen) { seen[$1] = 1; print $1 }'
}

web_server_known() { # NAME
    web_server_names | grep -qxF "$1"
}

web_server_field() { # NAME FIELD
    printf '%s\n' "$web_servers_rows" | awk -F '\t' -v n="$1" -v f="$2" '
        $1 == n && $2 == f { line = $4; for (i = 5; i <= NF; i++) line = line " " $i; print line }'
}

package_group() { # FILE
    sed 's/#.*//' "$1" | while read -r word selection; do
        case $word in
        '') ;;
        @web-servers)
            for server in $(web_server_names $selection); do web_server_field "$server" packages; done
            ;;
        *) echo "$word" ;;
        esac
    done | tr ' ' '\n' | awk 'NF && !seen[$0]++'
}
