# SPDX-License-Identifier: MIT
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

# Debian ships no static libmount, so it stays shared, and with it libselinux, which GIO calls
# itself and libmount loads anyway: a second, static copy would run libselinux's constructor a
# second time and cost the loader more look-ups than it saves. Everything else GLib needs is
# linked statically, libpcre2-8 included (libselinux loads the shared one for its own use).
pkg_check_modules(MOUNT REQUIRED mount)
set(_brandinfo_shared_libraries ${MOUNT_STATIC_LIBRARIES})
list(REMOVE_ITEM _brandinfo_shared_libraries pcre2-8)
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

# Most of what the dynamic loader still does at start-up is binding libmount, libblkid and
# libselinux, all linked with -z now, to libc: about a thousand symbol look-ups, each going
# through the program's list of shared objects in order. libc first in that list finds most of
# them at once, after the program itself (2.5 % of a request); no library here defines a symbol
# of libc's, so none binds elsewhere than before. libc comes again at the end of the command
# line, where the compiler driver puts it.
# --as-needed keeps every library nothing calls off that list whatever the toolchain's default;
# --exclude-libs keeps the static copies private, so that libselinux uses its own shared
# libpcre2-8 rather than the program's. -no-pie spares the loader relocating the program's own
# image, now most of GLib, at every start (0.7 % of a request); the price is that this image,
# unlike the libraries, the stack and the heap, sits at the same address in every process.
set_property(TARGET PkgConfig::GIO APPEND PROPERTY INTERFACE_LINK_OPTIONS
    "LINKER:--as-needed" "LINKER:--exclude-libs,ALL"
    "LINKER:--push-state,--no-as-needed,-lc,--pop-state" "-no-pie")
