#!/bin/sh
# SPDX-License-Identifier: MIT
# The brand information as a shell CGI would give it with GLib's gdbus tool: gdbus makes the call
# and prints the reply as GVariant text, one sed turns that into the program's document. Plain
# values only: a quote, a backslash or an empty dictionary would need a real converter.
set -eu
if ! reply=$(gdbus call --system --dest com.quorl.BasicDeviceInfo1 \
    --object-path /com/quorl/BasicDeviceInfo1 --method com.quorl.BasicDeviceInfo1.Get \
    "['Brand', 'ProdFullName', 'ProdShortName', 'ProdNbr', 'ProdType']" 2>&1); then
    logger -p user.err -t brandinfo "Can not get the Brand Information: $reply"
    printf 'Status: 500 Internal Server Error\r\n\r\n'
    exit 0
fi
# ({'Brand': 'Quorl', 'ProdNbr': 'Q100-E'},) becomes one member per line.
printf 'Content-Type: application/json\r\n\r\n{\n  "Brand": {\n'
printf '%s\n' "$reply" | sed -e "s/^({'/    \"/" -e "s/'},)\$/\"/" \
    -e "s/', '/\",\\n    \"/g" -e "s/': '/\": \"/g"
printf '  }\n}'
