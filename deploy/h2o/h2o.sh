#!/bin/sh
# SPDX-License-Identifier: MIT
# Starts h2o in the foreground serving the page of DOCROOT, with brandinfo.cgi at
# /cgi-bin/brandinfo.cgi, run through h2o's fastcgi-cgi (its CGI gateway, a Perl script).
# Settings come from the environment, with the device's values when unset:
#   BRANDINFO_ADDRESS  address to listen on                      (0.0.0.0)
#   BRANDINFO_PORT     port                                      (80)
#   BRANDINFO_DOCROOT  document root, the page                   (/var/www/html)
#   BRANDINFO_CGI_DIR  folder of brandinfo.cgi                   ($BRANDINFO_DOCROOT/cgi-bin)
#   BRANDINFO_USER     user to serve as, when started as root     (www-data, also when empty)
#   BRANDINFO_RUN_DIR  where its configuration is written         (a new folder in $TMPDIR)
# DBUS_SYSTEM_BUS_ADDRESS, when set, reaches the CGI as it is: h2o and fastcgi-cgi pass their
# environment on.
#
#   h2o.sh --enable FILE
# adds the program to Debian's h2o configuration FILE (/etc/h2o/h2o.conf) instead, as its
# administrator would: the same paths under its default host, and BRANDINFO_USER (www-data) for
# the file's own user, whom a device's bus policy does not let call the service. Each edit must
# find its line exactly once, so that a changed file is noticed.
#
# h2o reads no environment: its configuration is written from the settings.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=SCRIPTDIR/../served-root.sh
. "$here/../served-root.sh"
user=
[ "$(id -u)" -ne 0 ] || user=${BRANDINFO_USER:-www-data}
docroot=${BRANDINFO_DOCROOT:-/var/www/html}
cgi_dir=${BRANDINFO_CGI_DIR:-$docroot/cgi-bin}

# Quoted for YAML: no value can end its quotes.
quoted() { printf "'%s'" "$(printf %s "$1" | sed "s/'/''/g")"; }

# Only the program, the entries of a host's paths: its URL is the file alone, handed to
# fastcgi-cgi; the rest of /cgi-bin/ a folder that never exists (404). fastcgi.timeout.io: h2o's
# own limit on a FastCGI answer's silence (30 s unless set), kept above the program's 55 s
# deadline.
program_paths() {
    echo "      /cgi-bin:"
    echo "        file.dir: /nonexistent"
    echo "      /cgi-bin/brandinfo.cgi:"
    echo "        file.file: $(quoted "$cgi_dir/brandinfo.cgi")"
    echo "        file.custom-handler:"
    echo "          extension: .cgi"
    echo "          fastcgi.spawn: exec /usr/share/h2o/fastcgi-cgi"
    echo "          fastcgi.timeout.io: 90000"
}

if [ "${1:-}" = --enable ]; then
    file=$2
    [ -n "$user" ] || { echo "h2o.sh: --enable needs root" >&2; exit 1; }
    [ "$(grep -c '^user: ' "$file")" = 1 ] && [ "$(grep -cx '    paths:' "$file")" = 1 ] ||
        { echo "h2o.sh: $file has not exactly one 'user:' and one '    paths:' line" >&2; exit 1; }
    program_paths >"$file.program"
    sed -e "s/^user: .*/user: $(quoted "$user")/" -e "/^    paths:\$/r $file.program" "$file" >"$file.new"
    rm "$file.program"
    mv "$file.new" "$file"
    exit 0
fi

served_run_dir h2o
# http1-request-timeout: how long an idle keep-alive connection is kept (10 s unless set), which
# is also how long a stopping h2o waits for a browser's.
{
    [ -z "$user" ] || echo "user: $(quoted "$user")"
    echo "http1-request-timeout: 5"
    echo "listen:"
    echo "  host: $(quoted "${BRANDINFO_ADDRESS:-0.0.0.0}")"
    echo "  port: ${BRANDINFO_PORT:-80}"
    echo "hosts:"
    echo "  default:"
    echo "    paths:"
    echo "      /:"
    echo "        file.dir: $(quoted "$docroot")"
    program_paths
} >"$run/h2o.conf"

serve h2o -c "$run/h2o.conf"
