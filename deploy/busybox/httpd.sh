#!/bin/sh
# SPDX-License-Identifier: MIT
# Starts BusyBox httpd in the foreground serving the page of DOCROOT, with brandinfo.cgi at
# /cgi-bin/brandinfo.cgi.
# Settings come from the environment, with the device's values when unset:
#   BRANDINFO_ADDRESS  address to listen on                      (0.0.0.0)
#   BRANDINFO_PORT     port                                      (80)
#   BRANDINFO_DOCROOT  document root, the page                   (/var/www/html)
#   BRANDINFO_CGI_DIR  folder of brandinfo.cgi                   ($BRANDINFO_DOCROOT/cgi-bin)
#   BRANDINFO_USER     user to serve as, when started as root     (www-data, also when empty)
#   BRANDINFO_RUN_DIR  where the served root is put together      (a new folder in $TMPDIR)
# DBUS_SYSTEM_BUS_ADDRESS, when set, reaches the CGI as it is: BusyBox passes its environment on.
#
# BusyBox runs every executable under the served root's cgi-bin/ as a CGI and cannot be told
# otherwise, so it is not given DOCROOT itself but a root put together by ../served-root.sh, of
# links to the page's files and a cgi-bin/ that holds brandinfo.cgi alone. Whatever else lies in
# DOCROOT/cgi-bin/ or beside the program is neither run nor served.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=SCRIPTDIR/../served-root.sh
. "$here/../served-root.sh"
# Started as root, it serves as the web server's user, never as root (an empty setting too, as
# with lighttpd); started as anyone else, it stays that user.
served_setup httpd

serve busybox httpd -f \
    -p "${BRANDINFO_ADDRESS:-0.0.0.0}:${BRANDINFO_PORT:-80}" \
    -h "$root" \
    -c "$here/httpd.conf" \
    ${user:+-u "$user"}
