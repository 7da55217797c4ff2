#!/bin/sh
# SPDX-License-Identifier: MIT
# The brand information as a shell CGI would give it with the system's own tools: busctl makes
# the call and prints the reply as JSON, jq turns it into the program's document.
set -eu
if ! reply=$(busctl --system --json=short call com.quorl.BasicDeviceInfo1 \
    /com/quorl/BasicDeviceInfo1 com.quorl.BasicDeviceInfo1 Get \
    as 5 Brand ProdFullName ProdShortName ProdNbr ProdType 2>&1); then
    logger -p user.err -t brandinfo "Can not get the Brand Information: $reply"
    printf 'Status: 500 Internal Server Error\r\n\r\n'
    exit 0
fi
printf 'Content-Type: application/json\r\n\r\n'
printf '%s' "$reply" | jq --join-output --indent 2 '{Brand: .data[0]}'
