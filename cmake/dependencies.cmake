# SPDX-License-Identifier: MIT
# Libraries through pkg-config imported targets.
find_package(PkgConfig REQUIRED)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(JANSSON REQUIRED IMPORTED_TARGET jansson)
include(${CMAKE_CURRENT_LIST_DIR}/static.cmake)

# Links LIBRARY after everything else TARGET links: CMake places the libraries of interface
# targets (the pkg-config ones) after the direct items, so the last one goes through an interface
# target of its own, listed after the others.
function(brandinfo_link_last target library)
    set(last ${target}_link_last)
    add_library(${last} INTERFACE)
    target_link_libraries(${last} INTERFACE ${library})
    target_link_libraries(${target} PRIVATE PkgConfig::GIO PkgConfig::JANSSON ${last})
endfunction()
