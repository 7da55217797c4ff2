#!/bin/sh
# SPDX-License-Identifier: MIT
# Starts mini_httpd in the foreground serving the page of DOCROOT, with brandinfo.cgi at
# /cgi-bin/brandinfo.cgi.
# Settings come from the environment, with the device's values when unset:
#   BRANDINFO_ADDRESS  address to listen on                      (0.0.0.0)
#   BRANDINFO_PORT     port                                      (80)
#   BRANDINFO_DOCROOT  document root, the page                   (/var/www/html)
#   BRANDINFO_CGI_DIR  folder of brandinfo.cgi                   ($BRANDINFO_DOCROOT/cgi-bin)
#   BRANDINFO_USER     user to serve as, when started as root     (www-data, also when empty)
#   BRANDINFO_RUN_DIR  where the served root is put together      (a new folder in $TMPDIR)
# DBUS_SYSTEM_BUS_ADDRESS, when set, reaches the CGI: mini_httpd hands a CGI none of its own
# environment, so the served brandinfo.cgi is then a script that sets it (../served-root.sh).
#
# mini_httpd serves every file under its root and runs every one whose name matches its CGI
# pattern, so it is not given DOCROOT itself but a root put together by ../served-root.sh, and
# its pattern is the program's path alone.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=SCRIPTDIR/../served-root.sh
. "$here/../served-root.sh"
# Started as root, it serves as the web server's user, never as root (mini_httpd's own default
# is nobody); started as anyone else, it stays that user. It is not left to drop to that user
# itself: started as root without a chroot, mini_httpd writes a warning to the system log, and
# with the log's queue full (a syslog daemon stopped) that write waits for ever, before it
# serves. So it starts as the user, with only the capability to listen on a port below 1024.
served_setup mini-httpd "${DBUS_SYSTEM_BUS_ADDRESS:-}"
as_user=
[ -z "$user" ] ||
    as_user="setpriv --reuid=$user --regid=$user --init-groups --inh-caps=+net_bind_service --ambient-caps=+net_bind_service"

# -T: the demo page's files are UTF-8. No -l: no access log.
# shellcheck disable=SC2086 # as_user is words, none with a blank
serve $as_user mini_httpd -D \
    -h "${BRANDINFO_ADDRESS:-0.0.0.0}" \
    -p "${BRANDINFO_PORT:-80}" \
    -d "$root" \
    -c cgi-bin/brandinfo.cgi \
    -T utf-8
