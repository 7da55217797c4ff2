# SPDX-License-Identifier: MIT
# Cross build for 64-bit Arm Linux with glibc, with Debian's cross compiler
# (g++-aarch64-linux-gnu). The target's libraries come from one of two places:
#   - Debian's multiarch packages (libglib2.0-dev:arm64, libjansson-dev:arm64), the default;
#   - a device SDK's sysroot: cmake -DCMAKE_SYSROOT=/path/to/sysroot ...
# Programs built here run on this machine under qemu-user (CMAKE_CROSSCOMPILING_EMULATOR), which is
# how the tests run the arm64 binaries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Debian's cross compiler brings a C library of its own (libc6-dev-arm64-cross, under
# /usr/aarch64-linux-gnu) and prefers it to the sysroot's: its headers come before the sysroot's,
# its start files and libc.so too. A device's sysroot is what the program must be built against,
# so with one the compiler's header path is listed anew without that folder (the compiler's own
# C++ and intrinsics headers stay), and -B puts the sysroot's start files and libraries first.
function(brandinfo_sysroot_libc language compiler)
    if(language STREQUAL "CXX")
        set(source_language c++)
    else()
        set(source_language c)
    endif()
    # In the C locale: the list's heading and end are what is looked for.
    execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C
            ${compiler} --sysroot=${CMAKE_SYSROOT} -x ${source_language} -E -v /dev/null
        OUTPUT_QUIET ERROR_VARIABLE report RESULT_VARIABLE failed)
    set(list_pattern ".*#include <...> search starts here:\n(.*)\nEnd of search list.*")
    if(failed OR NOT report MATCHES "${list_pattern}")
        message(FATAL_ERROR "${compiler} names no header search path: ${report}")
    endif()
    string(REGEX REPLACE "${list_pattern}" "\\1" search "${report}")
    string(REGEX REPLACE "\n +" ";" search "${search}")
    file(REAL_PATH "${CMAKE_SYSROOT}" sysroot)
    set(flags "-nostdinc")
    foreach(dir IN LISTS search)
        string(STRIP "${dir}" dir)
        file(REAL_PATH "${dir}" real)
        string(FIND "${real}/" "${sysroot}/" in_sysroot)
        # The compiler's own copy of the C library's headers, outside the sysroot.
        if(NOT in_sysroot EQUAL 0 AND real MATCHES "/${CMAKE_LIBRARY_ARCHITECTURE}/include$")
            continue()
        endif()
        string(APPEND flags " -isystem ${dir}")
    endforeach()
    string(APPEND flags " -B${CMAKE_SYSROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/")
    set(CMAKE_${language}_FLAGS_INIT "${flags}" PARENT_SCOPE)
endfunction()

# pkg-config must see the target's .pc files only: a host one would hand the compiler x86-64
# libraries. PKG_CONFIG_LIBDIR replaces pkg-config's search path (PKG_CONFIG_PATH would only add to
# it); pkg_check_modules runs at configure time, when this environment is set.
if(CMAKE_SYSROOT)
    set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")
    set(ENV{PKG_CONFIG_LIBDIR}
        "${CMAKE_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${CMAKE_SYSROOT}/usr/lib/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
    # Libraries and headers from the sysroot alone, programs from the build machine.
    set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
    set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
    set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
    set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
    set(_brandinfo_target_root "${CMAKE_SYSROOT}")
    brandinfo_sysroot_libc(C "${CMAKE_C_COMPILER}")
    brandinfo_sysroot_libc(CXX "${CMAKE_CXX_COMPILER}")
else()
    unset(ENV{PKG_CONFIG_SYSROOT_DIR})
    set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
    set(_brandinfo_target_root "/")
endif()
unset(ENV{PKG_CONFIG_PATH})

# qemu-user runs one arm64 program; the dynamic loader and libraries it loads are looked up under
# -L (multiarch: the loader /lib/ld-linux-aarch64.so.1 of libc6:arm64). A program under qemu that
# starts another arm64 program needs this prefix too: without binfmt_misc the kernel refuses it.
if(NOT BRANDINFO_EMULATOR)
    find_program(BRANDINFO_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static NO_CMAKE_FIND_ROOT_PATH)
    if(BRANDINFO_QEMU_AARCH64)
        set(BRANDINFO_EMULATOR "${BRANDINFO_QEMU_AARCH64};-L;${_brandinfo_target_root}")
    endif()
endif()
if(BRANDINFO_EMULATOR)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${BRANDINFO_EMULATOR}")
endif()
# GNUInstallDirs gives the multiarch library folder (lib/aarch64-linux-gnu under the prefix /usr)
# to native builds only; a cross build for a target of Debian's layout needs it as much.
if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$"
        AND EXISTS "${_brandinfo_target_root}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}")
    set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH
        "Object code libraries (lib)")
endif()
unset(_brandinfo_target_root)
