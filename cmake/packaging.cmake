# Debian packages, made by `cpack -G DEB` in a build configured by packaging/build-debs:
#   brandinfo                 the CGI program, /usr/lib/cgi-bin/brandinfo.cgi
#   quorllog-standin          the stand-in log library (not made when the device's own is linked)
#   brandinfo-dbgsym,
#   quorllog-standin-dbgsym   the debug information split off the stripped binaries
# The program needs a libquorllog, not necessarily the stand-in, so dpkg-shlibdeps is kept from
# naming the stand-in's package: the program's package depends on the virtual package quorllog
# instead, which the stand-in provides, and so may a device's own log library package.
set(BRANDINFO_DEB_MAINTAINER "brandinfo maintainers <brandinfo@example.org>" CACHE STRING
    "Maintainer field of the Debian packages")
set(BRANDINFO_DEB_QUORLLOG_DEPENDS "quorllog" CACHE STRING
    "What the program's Debian package depends on for its log library")

# The changelog's latest entry must be this version: a release that forgets it ships a package
# whose changelog speaks of another version.
set(_brandinfo_changelog "${PROJECT_SOURCE_DIR}/packaging/changelog")
file(STRINGS "${_brandinfo_changelog}" _brandinfo_changelog_top LIMIT_COUNT 1)
if(NOT _brandinfo_changelog_top MATCHES "^brandinfo \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/changelog starts with '${_brandinfo_changelog_top}', "
        "not with the project's version ${PROJECT_VERSION}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_brandinfo_changelog}")
# Compressed without name and time stamp, so that equal sources give equal packages.
file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/packaging")
execute_process(COMMAND gzip -9nc "${_brandinfo_changelog}"
    OUTPUT_FILE "${PROJECT_BINARY_DIR}/packaging/changelog.gz" COMMAND_ERROR_IS_FATAL ANY)

# component → package, and the target whose debug information goes into <package>-dbgsym.
set(_brandinfo_packages program)
set(_brandinfo_package_program brandinfo)
set(_brandinfo_target_program brandinfo.cgi)
set(_brandinfo_destination_program "${BRANDINFO_CGI_DIR}")
if(TARGET quorllog AND NOT BRANDINFO_DEVICE_QUORLLOG)
    get_target_property(_brandinfo_quorllog_type quorllog TYPE)
    if(_brandinfo_quorllog_type STREQUAL "SHARED_LIBRARY")
        list(APPEND _brandinfo_packages quorllog)
        set(_brandinfo_package_quorllog quorllog-standin)
        set(_brandinfo_target_quorllog quorllog)
        set(_brandinfo_destination_quorllog "${CMAKE_INSTALL_LIBDIR}")
    endif()
endif()

# What each package needs in Debian but a plain `cmake --install` does not: these rules are
# EXCLUDE_FROM_ALL, so only a component install (as cpack does) runs them.
set(CPACK_COMPONENTS_ALL)
foreach(component IN LISTS _brandinfo_packages)
    set(package ${_brandinfo_package_${component}})
    string(TOUPPER ${component} upper)
    list(APPEND CPACK_COMPONENTS_ALL ${component} ${component}_dbgsym)

    foreach(suffix IN ITEMS "" _dbgsym)
        set(part ${component}${suffix})
        string(REPLACE _ - name "${package}${suffix}")
        install(FILES packaging/copyright "${PROJECT_BINARY_DIR}/packaging/changelog.gz"
            DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${name}"
            COMPONENT ${part} EXCLUDE_FROM_ALL)
        if(EXISTS "${PROJECT_SOURCE_DIR}/packaging/lintian/${name}")
            install(FILES "packaging/lintian/${name}"
                DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides"
                COMPONENT ${part} EXCLUDE_FROM_ALL)
        endif()
    endforeach()

    # The package gets the binary stripped, its -dbgsym package the debug information, taken from
    # the unstripped binary of the build tree.
    get_target_property(type ${_brandinfo_target_${component}} TYPE)
    string(COMPARE EQUAL "${type}" SHARED_LIBRARY shared)
    install(CODE "
        set(FILE \"\${CMAKE_INSTALL_PREFIX}/${_brandinfo_destination_${component}}/$<TARGET_FILE_NAME:${_brandinfo_target_${component}}>\")
        set(STRIP \"${CMAKE_STRIP}\")
        set(SHARED ${shared})
        include(\"${PROJECT_SOURCE_DIR}/packaging/strip.cmake\")"
        COMPONENT ${component} EXCLUDE_FROM_ALL)
    install(CODE "
        set(BINARY \"$<TARGET_FILE:${_brandinfo_target_${component}}>\")
        set(OBJCOPY \"${CMAKE_OBJCOPY}\")
        set(READELF \"${CMAKE_READELF}\")
        include(\"${PROJECT_SOURCE_DIR}/packaging/split-debug.cmake\")"
        COMPONENT ${component}_dbgsym EXCLUDE_FROM_ALL)

    set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
    set(CPACK_DEBIAN_${upper}_DBGSYM_PACKAGE_NAME ${package}-dbgsym)
    set(CPACK_DEBIAN_${upper}_DBGSYM_PACKAGE_SECTION debug)
    set(CPACK_DEBIAN_${upper}_DBGSYM_PACKAGE_DEPENDS "${package} (= ${PROJECT_VERSION})")
    set(CPACK_DEBIAN_${upper}_DBGSYM_PACKAGE_SHLIBDEPS OFF)
    set(CPACK_DEBIAN_${upper}_DBGSYM_DESCRIPTION "debug symbols for ${package}
The debug information split off the binaries of ${package}. Debuggers
find it under /usr/lib/debug/.build-id by each binary's build ID.")
endforeach()

# Debian's name for the target architecture, from the compiler's multiarch triplet.
find_program(BRANDINFO_DPKG_ARCHITECTURE dpkg-architecture)
if(BRANDINFO_DPKG_ARCHITECTURE AND CMAKE_LIBRARY_ARCHITECTURE)
    execute_process(
        COMMAND "${BRANDINFO_DPKG_ARCHITECTURE}" -t${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
        OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
        ERROR_QUIET)
endif()

# The directory of the log library linked, so that dpkg-shlibdeps finds libquorllog.so.* there
# and, as no installed package owns that copy, adds no dependency for it. (With the stand-in
# package installed on the build machine, it goes on to that one, whose shlibs file names
# quorllog: the field then names quorllog twice, which apt and lintian accept.)
if(BRANDINFO_DEVICE_QUORLLOG)
    get_filename_component(_brandinfo_quorllog_dir "${QUORLLOG_LIBRARY}" DIRECTORY)
else()
    get_target_property(_brandinfo_quorllog_dir quorllog BINARY_DIR)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brandinfo)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${BRANDINFO_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE brandinfo)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${_brandinfo_quorllog_dir}")
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/packaging/cpack-project.cmake")

set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_DEPENDS "${BRANDINFO_DEB_QUORLLOG_DEPENDS}")
set(CPACK_DEBIAN_PROGRAM_DESCRIPTION [=[CGI program that answers with the device's brand information
brandinfo.cgi answers every HTTP request with the device's brand, product
names, product number and product type as a JSON document, read in one call
from the device-information service on the system D-Bus; or with status 500
when the bus or the service fails. The web server's CGI module runs it from
/usr/lib/cgi-bin.
.
It needs a quorllog log library: the device platform's own, or the package
quorllog-standin.]=])

set(CPACK_DEBIAN_QUORLLOG_PACKAGE_SECTION libs)
# One quorllog at a time: the stand-in gives way to the device's own library. Its shlibs file
# names the virtual package too, so what links against it needs any quorllog.
set(CPACK_DEBIAN_QUORLLOG_PACKAGE_PROVIDES quorllog)
set(CPACK_DEBIAN_QUORLLOG_PACKAGE_CONFLICTS quorllog)
set(CPACK_DEBIAN_QUORLLOG_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/shlibs" "${PROJECT_SOURCE_DIR}/packaging/triggers")
set(CPACK_DEBIAN_QUORLLOG_DESCRIPTION [=[stand-in for the device's quorllog log library
libquorllog.so.0 with quorl_log_syslog(), which sends GLib's log messages to
the system log, for machines without the device platform's own log library,
such as development and test machines.
.
It provides the virtual package quorllog and conflicts with every other
provider of it.]=])

include(CPack)

unset(_brandinfo_changelog)
unset(_brandinfo_changelog_top)
unset(_brandinfo_quorllog_dir)
unset(_brandinfo_quorllog_type)
