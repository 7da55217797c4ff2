# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# Sourced by the start scripts of the servers that run or serve whatever lies under their root
# (mini_httpd, civetweb): they are given a root put together here instead of the document root.
#
#   served_root ROOT DOCROOT PROGRAM [BUS_ADDRESS]
# makes ROOT: a link to each entry of DOCROOT but its cgi-bin/, and a cgi-bin/ that holds
# brandinfo.cgi alone, a link to PROGRAM. Whatever else lies in DOCROOT/cgi-bin/ or beside the
# program is neither run nor served. cgi-bin/ can be passed through but not listed, so that no
# server shows its contents. With BUS_ADDRESS (for a server that hands a CGI none of its
# environment), brandinfo.cgi is instead a script that runs PROGRAM with DBUS_SYSTEM_BUS_ADDRESS
# set to it; a device leaves it out and the program uses the standard system bus socket.
served_root() {
    rm -rf "$1"
    mkdir -p "$1/cgi-bin"
    chmod 755 "$1"
    for entry in "$2"/* "$2"/.[!.]*; do
        [ -e "$entry" ] || continue
        [ "$(basename "$entry")" = cgi-bin ] || ln -s "$entry" "$1/"
    done
    if [ -n "${4:-}" ]; then
        # Quoted for sh: neither value can end the quotes.
        printf "#!/bin/sh\nDBUS_SYSTEM_BUS_ADDRESS='%s' exec '%s' \"\$@\"\n" \
            "$(printf %s "$4" | sed "s/'/'\\\\''/g")" \
            "$(printf %s "$3" | sed "s/'/'\\\\''/g")" >"$1/cgi-bin/brandinfo.cgi"
        chmod 755 "$1/cgi-bin/brandinfo.cgi"
    else
        ln -s "$3" "$1/cgi-bin/brandinfo.cgi"
    fi
    chmod 711 "$1/cgi-bin"
}
