# BRANDINFO_STATIC_DEPS: GLib, GIO and jansson linked statically, for a device where the start-up
# of the shared libraries is too dear. Included by cmake/dependencies.cmake once PkgConfig::GIO
# and PkgConfig::JANSSON exist; it turns both into their static forms for every target.
if(NOT BRANDINFO_STATIC_DEPS)
    return()
endif()

# The device's log library links its own shared GLib: its log writer would be set in that copy,
# never in the program's static one, and no message would reach the system log.
if(BRANDINFO_DEVICE_QUORLLOG)
    message(FATAL_ERROR
        "BRANDINFO_STATIC_DEPS cannot be used with BRANDINFO_DEVICE_QUORLLOG: the device's "
        "libquorllog.so sets its log writer in its own shared GLib, not in the program's static "
        "one, so the program's log messages would never reach the system log. Turn one of the "
        "two off.")
endif()

# Debian ships no static libmount, so it stays shared, and with it what it loads itself (its
# static closure from pkg-config): a second, static copy of those in the program would only add
# start-up work and run their constructors twice.
pkg_check_modules(MOUNT REQUIRED mount)
set(_brandinfo_shared_libraries ${MOUNT_STATIC_LIBRARIES})
# glibc's own libraries stay shared, as glibc itself does.
list(APPEND _brandinfo_shared_libraries c m dl pthread rt resolv)

# Every library of the pkg-config --static link line: an archive where there is one and it may be
# static, else the shared library by name.
function(_brandinfo_static_link_items prefix out)
    set(items)
    foreach(name IN LISTS ${prefix}_STATIC_LIBRARIES)
        set(archive _BRANDINFO_ARCHIVE_${name})
        if(NOT name IN_LIST _brandinfo_shared_libraries)
            find_library(${archive} NAMES lib${name}.a HINTS ${${prefix}_STATIC_LIBRARY_DIRS})
        endif()
        if(${archive})
            list(APPEND items "${${archive}}")
        else()
            list(APPEND items "${name}")
        endif()
    endforeach()
    list(REMOVE_DUPLICATES items)
    set(${out} "${items}" PARENT_SCOPE)
endfunction()

foreach(prefix IN ITEMS GIO JANSSON)
    _brandinfo_static_link_items(${prefix} items)
    message(STATUS "Linking ${prefix} statically: ${items}")
    # A group, so that the archives find each other whatever order CMake keeps of repeated items.
    string(REPLACE ";" "," grouped "${items}")
    set_target_properties(PkgConfig::${prefix} PROPERTIES
        INTERFACE_LINK_LIBRARIES "$<LINK_GROUP:RESCAN,${grouped}>"
        INTERFACE_LINK_OPTIONS "${${prefix}_STATIC_LDFLAGS_OTHER}"
        INTERFACE_COMPILE_OPTIONS "${${prefix}_STATIC_CFLAGS_OTHER}"
        INTERFACE_INCLUDE_DIRECTORIES "${${prefix}_STATIC_INCLUDE_DIRS}")
endforeach()
unset(_brandinfo_shared_libraries)
