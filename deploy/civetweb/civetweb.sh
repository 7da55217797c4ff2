#!/bin/sh
# SPDX-License-Identifier: MIT
# Starts civetweb in the foreground serving the page of DOCROOT, with brandinfo.cgi at
# /cgi-bin/brandinfo.cgi.
# Settings come from the environment, with the device's values when unset:
#   BRANDINFO_ADDRESS  address to listen on                      (0.0.0.0)
#   BRANDINFO_PORT     port                                      (80)
#   BRANDINFO_DOCROOT  document root, the page                   (/var/www/html)
#   BRANDINFO_CGI_DIR  folder of brandinfo.cgi                   ($BRANDINFO_DOCROOT/cgi-bin)
#   BRANDINFO_USER     user to serve as, when started as root     (www-data, also when empty)
#   BRANDINFO_RUN_DIR  where the served root is put together      (a new folder in $TMPDIR)
# DBUS_SYSTEM_BUS_ADDRESS, when set, reaches the CGI through civetweb's cgi_environment (it hands
# a CGI none of its own environment); that list is split at commas, so the address may hold none.
#
# civetweb serves every file under its root and has no setting that keeps one folder's files
# back but a single one, so it is not given DOCROOT itself but a root put together by
# ../served-root.sh; its CGI pattern is the program's path alone.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=SCRIPTDIR/../served-root.sh
. "$here/../served-root.sh"
bus=${DBUS_SYSTEM_BUS_ADDRESS:-}
case $bus in
*,*)
    echo "civetweb.sh: DBUS_SYSTEM_BUS_ADDRESS holds a comma, which civetweb's cgi_environment cannot pass on" >&2
    exit 1
    ;;
esac

# Started as root, it serves as the web server's user, never as root; started as anyone else,
# it stays that user.
served_setup civetweb

# A CGI only at the program's path (civetweb matches the file's whole path), no listings, the
# types of the demo page's files.
serve civetweb \
    -listening_ports "${BRANDINFO_ADDRESS:-0.0.0.0}:${BRANDINFO_PORT:-80}" \
    -document_root "$root" \
    -cgi_pattern "$root/cgi-bin/brandinfo.cgi\$" \
    -enable_directory_listing no \
    -extra_mime_types '.html=text/html; charset=utf-8,.js=text/javascript; charset=utf-8,.css=text/css; charset=utf-8' \
    ${bus:+-cgi_environment "DBUS_SYSTEM_BUS_ADDRESS=$bus"} \
    ${user:+-run_as_user "$user"}
