# SPDX-License-Identifier: MIT
# Fails unless every source of the tree names its licence in an SPDX-License-Identifier line, so
# that a firmware build's licence scan finds it in each file:
#   cmake -DSOURCE_DIR=... -P cmake/licence-lines.cmake
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
    ${SOURCE_DIR}/cgi/* ${SOURCE_DIR}/deviceinfo/* ${SOURCE_DIR}/quorllog-standin/*
    ${SOURCE_DIR}/tests/* ${SOURCE_DIR}/bench/* ${SOURCE_DIR}/fuzz/*.cpp ${SOURCE_DIR}/fuzz/*.h
    ${SOURCE_DIR}/fuzz/CMakeLists.txt ${SOURCE_DIR}/cmake/* ${SOURCE_DIR}/tools/*
    ${SOURCE_DIR}/deploy/* ${SOURCE_DIR}/packaging/* ${SOURCE_DIR}/debian/rules
    ${SOURCE_DIR}/debian/tests/* ${SOURCE_DIR}/.ci/* ${SOURCE_DIR}/CMakeLists.txt)
set(missing "")
foreach(source IN LISTS sources)
    # A recursive pattern of a file name reaches every folder, the builds' too (a package build
    # configuring in build/debs while this runs): the tree's own files only.
    if(source MATCHES "^build/")
        continue()
    endif()
    # Data and prose, not source: package lists, documents, presets, suppressions.
    if(source MATCHES "\\.(md|txt|png|json|supp)$" AND NOT source MATCHES "CMakeLists\\.txt$")
        continue()
    endif()
    file(STRINGS ${SOURCE_DIR}/${source} head LIMIT_COUNT 3)
    if(NOT head MATCHES "SPDX-License-Identifier: MIT")
        string(APPEND missing "\n  ${source}")
    endif()
endforeach()
if(missing)
    message(FATAL_ERROR "no SPDX-License-Identifier: MIT line in its first three lines:${missing}")
endif()
