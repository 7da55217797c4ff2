#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The brand information as a Python CGI would give it, with dbus-python and the json module."""
import json
import sys
import syslog

import dbus

NAMES = ["Brand", "ProdFullName", "ProdShortName", "ProdNbr", "ProdType"]


def main():
    try:
        # No introspection: the same one call as the program makes.
        service = dbus.SystemBus().get_object(
            "com.quorl.BasicDeviceInfo1", "/com/quorl/BasicDeviceInfo1", introspect=False)
        reply = service.Get(NAMES, dbus_interface="com.quorl.BasicDeviceInfo1")
    except dbus.DBusException as error:
        syslog.syslog(syslog.LOG_ERR, f"Can not get the Brand Information: {error}")
        sys.stdout.write("Status: 500 Internal Server Error\r\n\r\n")
        return
    # indent=2 writes the same layout as the program's JSON library; dicts keep the reply's order.
    brand = {str(key): str(value) for key, value in reply.items()}
    body = json.dumps({"Brand": brand}, indent=2, ensure_ascii=False)
    sys.stdout.buffer.write(b"Content-Type: application/json\r\n\r\n" + body.encode())


main()
