# SPDX-License-Identifier: MIT
# Fails unless tests/expected/bounds, which the tests read, says what the program's constants say:
# the deadline and its second alarm and the lines the deadline writes (cgi/main.cpp), the
# connection's time-out (deviceinfo/bus_connection.cpp, and the benchmark's floor contender, which
# keeps the program's), the call's (GDBus's default where the program passes -1), the log
# library's bound (the stand-in's), a patience that outlasts the deadline by 30 s or more, and the
# tests' own waits (the device's watch past the patience, a left program looked for in time).
# A change to either side alone fails here.
#   cmake -DSOURCE_DIR=... -P cmake/bounds.cmake
set(problems "")
# The one check: WHAT says ACTUAL where the file says EXPECTED.
function(expect_same what actual expected)
    if(NOT "${actual}" STREQUAL "${expected}")
        set(problems "${problems}\n  ${what}: '${actual}', tests/expected/bounds '${expected}'"
            PARENT_SCOPE)
    endif()
endfunction()
# The first group of REGEX in FILE, into VARIABLE (empty when it is not there).
function(first_match variable file regex)
    file(READ ${SOURCE_DIR}/${file} text)
    set(found "")
    if(text MATCHES "${regex}")
        set(found "${CMAKE_MATCH_1}")
    endif()
    set(${variable} "${found}" PARENT_SCOPE)
endfunction()

file(STRINGS ${SOURCE_DIR}/tests/expected/bounds rows REGEX "^[a-z-]+\\|")
foreach(row IN LISTS rows)
    string(REGEX MATCH "^([a-z-]+)\\|(.*)$" row "${row}")
    set("bound_${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
endforeach()

first_match(deadline cgi/main.cpp "process_deadline_seconds = ([0-9]+);")
expect_same("cgi/main.cpp process_deadline_seconds" "${deadline}" "${bound_deadline}")
first_match(deadline_write cgi/main.cpp "deadline_write_seconds = ([0-9]+);")
expect_same("cgi/main.cpp deadline_write_seconds" "${deadline_write}" "${bound_deadline-write}")

# The deadline's lines, in the order of the program's steps.
first_match(messages cgi/main.cpp "deadline_messages\\{([^}]*)\\}")
string(REGEX MATCHALL "\"[^\"]*\"" literals "${messages}")
set(steps log-setup query document response)
list(LENGTH literals count)
expect_same("cgi/main.cpp deadline_messages: how many" "${count}" "4")
foreach(step IN LISTS steps)
    list(FIND steps ${step} index)
    set(literal "")
    if(index LESS count)
        list(GET literals ${index} literal)
    endif()
    expect_same("cgi/main.cpp deadline_messages[${index}]" "${literal}"
        "\"${bound_deadline-message-${step}}\\n\"")
    if(NOT "${bound_deadline-message-${step}}" MATCHES " within ${bound_deadline} s,")
        string(APPEND problems "\n  deadline-message-${step} does not say the deadline, ${bound_deadline} s")
    endif()
endforeach()

first_match(connection deviceinfo/bus_connection.cpp
    "connection_time_out = ([0-9]+) \\* G_TIME_SPAN_SECOND")
expect_same("deviceinfo/bus_connection.cpp connection_time_out" "${connection}" "${bound_connection}")
first_match(floor_connection bench/floor.c "deadline = g_get_monotonic_time\\(\\) \\+ ([0-9]+) \\* G_TIME_SPAN_SECOND")
expect_same("bench/floor.c's connection wait" "${floor_connection}" "${bound_connection}")
# -1: GDBus's default time-out, 25 s; any other value is the program's own, in milliseconds.
first_match(call deviceinfo/brand_info.cpp "G_DBUS_CALL_FLAGS_NONE, (-?[0-9]+),")
if(call STREQUAL "-1")
    set(call 25)
elseif(NOT call STREQUAL "")
    math(EXPR call "${call} / 1000")
endif()
expect_same("deviceinfo/brand_info.cpp the call's time-out" "${call}" "${bound_call}")
first_match(log quorllog-standin/quorllog.c "send_bound = \\{([0-9]+), 0\\}")
expect_same("quorllog-standin/quorllog.c send_bound" "${log}" "${bound_log}")

if(NOT bound_patience MATCHES "^[0-9]+$" OR NOT bound_deadline MATCHES "^[0-9]+$")
    string(APPEND problems "\n  patience '${bound_patience}' or deadline '${bound_deadline}' not a number")
else()
    math(EXPR room "${bound_patience} - ${bound_deadline}")
    if(room LESS 30)
        string(APPEND problems "\n  patience ${bound_patience} s: not 30 s past the deadline")
    endif()
endif()
# The tests' own waits: the agent's watch outlasts the patience by the emulation's 60 s, and a
# program left behind is looked for well within the connection's time-out.
foreach(wait step left device-watch)
    if(NOT "${bound_${wait}}" MATCHES "^[0-9]+$")
        string(APPEND problems "\n  ${wait} '${bound_${wait}}' not a number of seconds")
    endif()
endforeach()
if(bound_device-watch MATCHES "^[0-9]+$" AND bound_patience MATCHES "^[0-9]+$")
    math(EXPR room "${bound_device-watch} - ${bound_patience}")
    if(room LESS 60)
        string(APPEND problems "\n  device-watch ${bound_device-watch} s: not 60 s past the patience")
    endif()
endif()
if(bound_left MATCHES "^[0-9]+$" AND bound_connection MATCHES "^[0-9]+$")
    math(EXPR room "${bound_connection} - ${bound_left}")
    if(room LESS 10)
        string(APPEND problems "\n  left ${bound_left} s: not 10 s within the connection's time-out")
    endif()
endif()

if(problems)
    message(FATAL_ERROR "the program's bounds and tests/expected/bounds differ:${problems}")
endif()
message("tests/expected/bounds agrees with the program")
