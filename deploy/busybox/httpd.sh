#!/bin/sh
# Starts BusyBox httpd in the foreground serving DOCROOT, with brandinfo.cgi at
# /cgi-bin/brandinfo.cgi (BusyBox looks for CGI programs only in DOCROOT/cgi-bin/).
# Settings come from the environment, with the device's values when unset:
#   BRANDINFO_ADDRESS  address to listen on                      (0.0.0.0)
#   BRANDINFO_PORT     port                                      (80)
#   BRANDINFO_DOCROOT  document root, the page and cgi-bin/      (/var/www/html)
#   BRANDINFO_USER     user to serve as, when started as root     (www-data)
# DBUS_SYSTEM_BUS_ADDRESS, when set, reaches the CGI as it is: BusyBox passes its environment on.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
user=${BRANDINFO_USER-www-data}
exec busybox httpd -f \
    -p "${BRANDINFO_ADDRESS:-0.0.0.0}:${BRANDINFO_PORT:-80}" \
    -h "${BRANDINFO_DOCROOT:-/var/www/html}" \
    -c "$here/httpd.conf" \
    ${user:+-u "$user"}
