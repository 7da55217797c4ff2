# SPDX-License-Identifier: MIT
# The test service's bus files, written at install time (tests/service/CMakeLists.txt sets
# service_user and service_files): Exec= names the program where this install puts it.
set(name com.quorl.BasicDeviceInfo1)
file(WRITE ${service_files}/${name}.conf
"<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"
 \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">
<busconfig>
  <policy user=\"${service_user}\">
    <allow own=\"${name}\"/>
  </policy>
</busconfig>
")
file(WRITE ${service_files}/${name}.service
"[D-BUS Service]
Name=${name}
Exec=${CMAKE_INSTALL_PREFIX}/libexec/deviceinfo-test-service
User=${service_user}
")
file(INSTALL ${service_files}/${name}.conf DESTINATION ${CMAKE_INSTALL_PREFIX}/share/dbus-1/system.d)
file(INSTALL ${service_files}/${name}.service
    DESTINATION ${CMAKE_INSTALL_PREFIX}/share/dbus-1/system-services)
