# SPDX-License-Identifier: MIT
# Every source names its licence: a test of the lint label checks it.
add_test(NAME licence-lines
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -P ${CMAKE_CURRENT_LIST_DIR}/licence-lines.cmake)
set_tests_properties(licence-lines PROPERTIES LABELS lint)

# The program's bounds as the tests read them (tests/expected/bounds) and as its code has them.
add_test(NAME bounds
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -P ${CMAKE_CURRENT_LIST_DIR}/bounds.cmake)
set_tests_properties(bounds PROPERTIES LABELS lint)

# Each list a document gives of one of the project's tables (servers, device kinds, a kind's
# servers, failure cases) against the table.
add_test(NAME doc-lists
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -P ${CMAKE_CURRENT_LIST_DIR}/doc-lists.cmake)
set_tests_properties(doc-lists PROPERTIES LABELS lint)

# Every fault of tests/expected/faults still applies to the tree, and every check it names is a
# test of this build: the data of tools/mutants moves with the product and the tests.
add_test(NAME mutants-data
    COMMAND ${PROJECT_SOURCE_DIR}/tools/mutants --lint ${PROJECT_BINARY_DIR})
set_tests_properties(mutants-data PROPERTIES LABELS lint)

# Every shell script of the tree, clean at shellcheck's warning level (cmake/shellcheck.cmake).
find_program(SHELLCHECK NAMES shellcheck)
add_test(NAME shellcheck
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DSHELLCHECK=${SHELLCHECK}
        -P ${CMAKE_CURRENT_LIST_DIR}/shellcheck.cmake)
set_tests_properties(shellcheck PROPERTIES LABELS lint
    SKIP_REGULAR_EXPRESSION "shellcheck not found: the shell scripts are not checked")

# debian/tests/control's Depends against the table of web servers, which autopkgtest cannot read.
add_test(NAME web-servers-depends
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/web-servers-depends ${PROJECT_SOURCE_DIR})
set_tests_properties(web-servers-depends PROPERTIES LABELS lint)

# The one reader of the table of web servers against broken copies of it (cmake/web-servers-reader).
add_test(NAME web-servers-reader COMMAND ${CMAKE_CURRENT_LIST_DIR}/web-servers-reader ${PROJECT_SOURCE_DIR})
set_tests_properties(web-servers-reader PROPERTIES LABELS lint)

# Every script a document names is executable, as the documents start it (cmake/doc-scripts).
add_test(NAME doc-scripts COMMAND ${CMAKE_CURRENT_LIST_DIR}/doc-scripts ${PROJECT_SOURCE_DIR})
set_tests_properties(doc-scripts PROPERTIES LABELS lint)

# The committed .clang-tidy over the program and the test support, from this build's compile
# commands, where clang-tidy is installed. A cross build's commands are for its cross compiler.
find_program(RUN_CLANG_TIDY NAMES run-clang-tidy run-clang-tidy-14)
if(RUN_CLANG_TIDY AND NOT CMAKE_CROSSCOMPILING)
    add_test(NAME clang-tidy
        COMMAND ${RUN_CLANG_TIDY} -p ${PROJECT_BINARY_DIR} -quiet
            ^${PROJECT_SOURCE_DIR}/cgi/ ^${PROJECT_SOURCE_DIR}/deviceinfo/
            ^${PROJECT_SOURCE_DIR}/quorllog-standin/ ^${PROJECT_SOURCE_DIR}/tests/support/)
    # Its time is all CPU time: on a small machine busy with other stages it takes minutes, and
    # nothing it checks depends on how long.
    set_tests_properties(clang-tidy PROPERTIES LABELS lint TIMEOUT 1800)
else()
    message(STATUS "clang-tidy not found or a cross build: no clang-tidy test")
endif()

# The committed .clang-format is the layout of every C and C++ source: a test of the lint label
# checks it, where clang-format is installed.
find_program(CLANG_FORMAT NAMES clang-format)
if(NOT CLANG_FORMAT)
    message(STATUS "clang-format not found: no layout test")
    return()
endif()
file(GLOB_RECURSE formatted_sources CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/cgi/*.cpp ${PROJECT_SOURCE_DIR}/cgi/*.h
    ${PROJECT_SOURCE_DIR}/deviceinfo/*.cpp ${PROJECT_SOURCE_DIR}/deviceinfo/*.h
    ${PROJECT_SOURCE_DIR}/quorllog-standin/*.c ${PROJECT_SOURCE_DIR}/quorllog-standin/*.h
    ${PROJECT_SOURCE_DIR}/tests/*.cpp ${PROJECT_SOURCE_DIR}/tests/*.h
    ${PROJECT_SOURCE_DIR}/bench/*.c ${PROJECT_SOURCE_DIR}/bench/*.cpp
    ${PROJECT_SOURCE_DIR}/fuzz/*.cpp ${PROJECT_SOURCE_DIR}/fuzz/*.h
    ${PROJECT_SOURCE_DIR}/tools/*.c)
add_test(NAME clang-format COMMAND ${CLANG_FORMAT} --dry-run --Werror ${formatted_sources})
set_tests_properties(clang-format PROPERTIES LABELS lint)
