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
unset(_brandinfo_target_root)
