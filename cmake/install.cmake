# SPDX-License-Identifier: MIT
# Install layout, for `cmake --install`, firmware builds and the Debian packages (debian/).
# The CGI program goes where Debian's web servers look for CGI programs: /usr/lib/cgi-bin with the
# prefix /usr. That folder has no architecture in its name, so not CMAKE_INSTALL_LIBDIR, which is
# lib/<multiarch> on Debian.
set(BRANDINFO_CGI_DIR "lib/cgi-bin" CACHE PATH
    "Where brandinfo.cgi is installed, relative to the prefix")
install(TARGETS brandinfo.cgi RUNTIME DESTINATION "${BRANDINFO_CGI_DIR}" COMPONENT program)
# The build RUNPATH comes from the link line (cgi/CMakeLists.txt), which CMake does not rewrite.
install(CODE "set(_brandinfo_cgi_dir [[${BRANDINFO_CGI_DIR}]])" COMPONENT program)
install(CODE [[
    if(NOT IS_ABSOLUTE "${_brandinfo_cgi_dir}")
        set(_brandinfo_cgi_dir "${CMAKE_INSTALL_PREFIX}/${_brandinfo_cgi_dir}")
    endif()
    file(RPATH_REMOVE FILE "$ENV{DESTDIR}${_brandinfo_cgi_dir}/brandinfo.cgi")
]] COMPONENT program)

# The bus policy without which the system bus denies the program its one call: the web server's
# user may call Get on the device-information service. Packages put bus policies under
# share/dbus-1/system.d (the bus reads /usr/share/dbus-1/system.d with the prefix /usr);
# /etc/dbus-1/system.d is the administrator's.
set(BRANDINFO_WEB_USER "www-data" CACHE STRING
    "The user the web server runs brandinfo.cgi as: the bus policy lets it call the service")
# The name goes into an XML attribute: only what a user name may hold (Debian's adduser takes
# letters, digits, '.', '_' and '-', and a final '$'), never a quote, '<' or '&'.
if(NOT BRANDINFO_WEB_USER MATCHES "^[A-Za-z0-9_.][A-Za-z0-9_.-]*[$]?$")
    message(FATAL_ERROR "BRANDINFO_WEB_USER '${BRANDINFO_WEB_USER}' is not a user name the bus "
        "policy can hold: letters, digits, '.', '_', '-' (not first) and a final '$' only")
endif()
configure_file("${PROJECT_SOURCE_DIR}/deploy/dbus/com.quorl.BasicDeviceInfo1-webui.conf.in"
    "${PROJECT_BINARY_DIR}/dbus/com.quorl.BasicDeviceInfo1-webui.conf" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/dbus/com.quorl.BasicDeviceInfo1-webui.conf"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/dbus-1/system.d" COMPONENT program)

# The stand-in log library, when built as a shared library: the file and its SONAME link, which is
# all the program needs at run time. The development link (libquorllog.so) stays out: nothing
# installed links against the stand-in.
if(NOT BRANDINFO_DEVICE_QUORLLOG)
    get_target_property(_brandinfo_quorllog_type quorllog TYPE)
    if(_brandinfo_quorllog_type STREQUAL "SHARED_LIBRARY")
        install(TARGETS quorllog
            LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT quorllog NAMELINK_SKIP)
    endif()
    unset(_brandinfo_quorllog_type)
endif()
