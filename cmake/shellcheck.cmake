# SPDX-License-Identifier: MIT
# Fails unless shellcheck finds nothing at warning level or above in any shell script of the
# tree: each file whose first line starts sh, bash or BusyBox's sh (the device's own scripts,
# which say `# shellcheck shell=dash`: ash is checked as the POSIX shell it is closest to), and
# each sourced *.sh library, checked from the top of the tree with the files they source (-x).
# A finding that is meant stays, with a
# `# shellcheck disable=SCnnnn # why` line above it.
#   cmake -DSOURCE_DIR=... -DSHELLCHECK=... -P cmake/shellcheck.cmake
if(NOT SHELLCHECK)
    if(DEFINED ENV{CI} AND NOT "$ENV{CI}" STREQUAL "")
        message(FATAL_ERROR "shellcheck not found (package shellcheck, tools/packages/build.txt)")
    endif()
    message("shellcheck not found: the shell scripts are not checked")
    return()
endif()
file(GLOB_RECURSE candidates RELATIVE ${SOURCE_DIR}
    ${SOURCE_DIR}/.ci/* ${SOURCE_DIR}/bench/* ${SOURCE_DIR}/cmake/* ${SOURCE_DIR}/debian/*
    ${SOURCE_DIR}/deploy/* ${SOURCE_DIR}/packaging/* ${SOURCE_DIR}/tests/* ${SOURCE_DIR}/tools/*)
set(scripts "")
foreach(candidate IN LISTS candidates)
    if(candidate MATCHES "\\.sh$")
        list(APPEND scripts ${candidate})
        continue()
    endif()
    file(STRINGS ${SOURCE_DIR}/${candidate} first LIMIT_COUNT 1)
    if(first MATCHES "^#! *(/usr)?/bin/(env +)?(ba|da)?sh( |$)" OR first MATCHES "^#! *(/usr)?/bin/busybox +sh( |$)")
        list(APPEND scripts ${candidate})
    endif()
endforeach()
list(LENGTH scripts count)
message("shellcheck -x -S warning over ${count} shell scripts")
execute_process(COMMAND ${SHELLCHECK} -x -S warning ${scripts}
    WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "shellcheck found problems in the shell scripts above")
endif()
