# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# Sourced by the start scripts of the servers that run or serve whatever lies under their root
# (BusyBox httpd, mini_httpd, civetweb): they are given a root put together here instead of the
# document root, and run in the foreground until stopped.
#
#   served_setup NAME [BUS_ADDRESS]
# what each of those scripts reads of the settings its header lists, and its root: sets user
# (BRANDINFO_USER, or www-data, when started as root: a server started as root serves as the web
# server's user, never as root; empty when started as anyone else, who stays that user), docroot,
# cgi_dir, run (served_run_dir NAME) and root, $run/root, made by served_root with BUS_ADDRESS.
#   served_run_dir NAME
# sets run: BRANDINFO_RUN_DIR, made when absent, or a new folder brandinfo-NAME.* in $TMPDIR.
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

# shellcheck disable=SC2034 # user and cgi_dir are the sourcing script's
served_setup() {
    user=
    [ "$(id -u)" -ne 0 ] || user=${BRANDINFO_USER:-www-data}
    docroot=${BRANDINFO_DOCROOT:-/var/www/html}
    cgi_dir=${BRANDINFO_CGI_DIR:-$docroot/cgi-bin}
    served_run_dir "$1"
    root=$run/root
    served_root "$root" "$docroot" "$cgi_dir/brandinfo.cgi" "${2:-}"
}

served_run_dir() {
    if [ -n "${BRANDINFO_RUN_DIR:-}" ]; then
        run=$BRANDINFO_RUN_DIR
        mkdir -p "$run"
    else
        run=$(mktemp -d "${TMPDIR:-/tmp}/brandinfo-$1.XXXXXX")
    fi
    chmod 755 "$run"
}

#   serve COMMAND...
# runs the server COMMAND until it ends, or until a TERM or INT stops it; then ROOT ($run/root)
# goes, and $run too when it was made here.
serve() {
    "$@" &
    server=$!
    trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; exit 143' TERM
    trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; exit 130' INT
    trap 'rm -rf "$run/root"; [ -n "${BRANDINFO_RUN_DIR:-}" ] || rmdir "$run" 2>/dev/null || true' EXIT
    wait "$server"
}
