# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# The table of web servers, tests/expected/web-servers, for the shell (sourced by
# tools/install-deps, tests/support/cases.sh, tools/device/device.sh and the lint of
# debian/tests/control; POSIX sh). The sourcing script sets web_servers_table, its path.
#   web_server_names [FIELD]       the servers, in the table's order (with FIELD: those that have it)
#   web_server_known NAME          whether NAME is a server of the table
#   web_server_field NAME FIELD    the values of FIELD in NAME's block, a line each
#   package_group FILE             the packages of a group of tools/packages/: its names, and for
#                                  a line "@web-servers [FIELD]" the packages of the table's
#                                  servers (with FIELD: of those that have it)
web_server_names() { # [FIELD]
    awk -v f="${1:-}" '
        /^\[/ { block = substr($0, 2, length($0) - 2); if (f == "") print block; next }
        f != "" && $1 == f && !(block in seen) { seen[block] = 1; print block }' "${web_servers_table:?}"
}

web_server_known() { # NAME
    grep -qxF "[$1]" "${web_servers_table:?}"
}

web_server_field() { # NAME FIELD
    awk -v n="$1" -v f="$2" '
        /^\[/ { block = substr($0, 2, length($0) - 2); next }
        block == n && $1 == f { sub(/^[^ \t]+[ \t]+/, ""); print }' "${web_servers_table:?}"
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
