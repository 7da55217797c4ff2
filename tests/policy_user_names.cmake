# SPDX-License-Identifier: MIT
# The bus policy made for each web user name a device may use: the name is the policy's user
# attribute and nowhere else, and no comment holds "--", which XML forbids there (dbus-daemon
# ignores a file that is not well-formed, and then denies every call).
# And the committed copy, deploy/dbus/...-webui.conf, is the one made for www-data.
#   cmake -DTEMPLATE=deploy/dbus/...-webui.conf.in -DCOMMITTED=deploy/dbus/...-webui.conf
#         -DWORK=FOLDER -P tests/policy_user_names.cmake
cmake_policy(SET CMP0053 NEW)
foreach(BRANDINFO_WEB_USER IN ITEMS www-data web--ui lighttpd httpd_user "machine$")
    set(policy "${WORK}/policy-${BRANDINFO_WEB_USER}.conf")
    configure_file("${TEMPLATE}" "${policy}" @ONLY)
    file(READ "${policy}" text)
    string(REGEX REPLACE "<!--([^-]|-[^-])*-->" "" outside "${text}")
    if(outside MATCHES "<!--")
        message(SEND_ERROR "${BRANDINFO_WEB_USER}: a comment holds \"--\" or does not end")
    endif()
    string(FIND "${outside}" "<policy user=\"${BRANDINFO_WEB_USER}\">" at)
    if(at EQUAL -1)
        message(SEND_ERROR "${BRANDINFO_WEB_USER}: no <policy user=\"${BRANDINFO_WEB_USER}\">")
    endif()
    string(REPLACE "<policy user=\"${BRANDINFO_WEB_USER}\">" "" rest "${outside}")
    string(FIND "${rest}" "${BRANDINFO_WEB_USER}" again)
    if(NOT again EQUAL -1)
        message(SEND_ERROR "${BRANDINFO_WEB_USER}: the name stands elsewhere too")
    endif()
endforeach()

file(READ "${WORK}/policy-www-data.conf" made)
file(READ "${COMMITTED}" committed)
if(NOT made STREQUAL committed)
    message(SEND_ERROR "${COMMITTED} is not the template made for www-data: make it again with "
        "sed 's/@BRANDINFO_WEB_USER@/www-data/' ${TEMPLATE}")
endif()
