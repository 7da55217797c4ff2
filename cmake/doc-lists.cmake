# SPDX-License-Identifier: MIT
# Fails unless every list a document gives of one of the project's tables names each of its
# rows, and says no other number of them: where a document lists what a table holds, it marks
# the list's end, <!-- list: TABLE --> in Markdown or [list: TABLE] in a comment: the list is the
# text before it, back to a marker before, the start of its paragraph, the border of its table
# cell or the start of its comment block. A Markdown table that gives a row or a column to each
# of a table's rows is followed by <!-- table: TABLE -->: the list is the whole table, back to
# the start of its paragraph. TABLE is one of
#   servers              the web servers of the tests (tests/expected/web-servers, its blocks)
#   system-servers       those the system test starts (the blocks with a system-serve line)
#   kinds                the device kinds (tools/device/kinds/*)
#   servers-of-KIND      the servers a device kind tests (its servers table as
#                        tools/device/build --summary resolves it, the rows with the role server)
#   failure-cases        the failure cases (tests/expected/failure-cases, the first column)
# A row is named when its name is a word of the list, in any case ("Apache" for apache).
#   cmake -DSOURCE_DIR=... -P cmake/doc-lists.cmake
cmake_minimum_required(VERSION 3.25)
set(problems "")

# ---- the tables --------------------------------------------------------------------------------
# The servers as the table's one reader gives them (a line a field: NAME, FIELD, LINE, ITEM...),
# each line's name and field.
execute_process(COMMAND awk -f ${SOURCE_DIR}/deploy/web-servers.awk
        ${SOURCE_DIR}/tests/expected/web-servers
    COMMAND cut -f 1,2
    OUTPUT_VARIABLE rows ERROR_VARIABLE refused RESULTS_VARIABLE statuses)
if(NOT statuses STREQUAL "0;0")
    message(FATAL_ERROR "the table of web servers is refused: ${refused}")
endif()
string(REPLACE "\n" ";" rows "${rows}")
set(table_servers "")
set(table_system-servers "")
foreach(row IN LISTS rows)
    if(row MATCHES "^([^\t]+)\t(.+)$")
        if(NOT CMAKE_MATCH_1 IN_LIST table_servers)
            list(APPEND table_servers ${CMAKE_MATCH_1})
        endif()
        if(CMAKE_MATCH_2 STREQUAL "system-serve")
            list(APPEND table_system-servers ${CMAKE_MATCH_1})
        endif()
    endif()
endforeach()
file(GLOB kind_dirs LIST_DIRECTORIES true ${SOURCE_DIR}/tools/device/kinds/*)
set(table_kinds "")
foreach(dir IN LISTS kind_dirs)
    if(IS_DIRECTORY ${dir})
        get_filename_component(kind ${dir} NAME)
        list(APPEND table_kinds ${kind})
        # The kind's servers as it resolves them, those of a kind it starts from included.
        execute_process(COMMAND ${SOURCE_DIR}/tools/device/build --summary ${kind}
            OUTPUT_VARIABLE summary RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
            string(APPEND problems "tools/device/build --summary ${kind} failed\n")
        endif()
        string(REGEX MATCH "\n  servers [(][0-9]+[)]:\n[^\n]+(\n    [^\n]+)*" section "${summary}")
        string(REGEX MATCHALL "\n    [a-z_-]+ +[a-z_-]+ +[0-9]+ +[^ \n]*server[^\n]*" rows "${section}")
        set(table_servers-of-${kind} "")
        foreach(row IN LISTS rows)
            string(REGEX MATCH "^\n    [a-z_-]+ +([a-z_-]+) +[0-9]+ +([^ ]+)" row "${row}")
            set(name ${CMAKE_MATCH_1})
            string(REPLACE "," ";" roles "${CMAKE_MATCH_2}")
            if("server" IN_LIST roles)
                list(APPEND table_servers-of-${kind} ${name})
            endif()
        endforeach()
    endif()
endforeach()
file(STRINGS ${SOURCE_DIR}/tests/expected/failure-cases rows REGEX "^[^#|][^|]*\\|")
set(table_failure-cases "")
foreach(row IN LISTS rows)
    string(REGEX REPLACE "\\|.*" "" row "${row}")
    list(APPEND table_failure-cases "${row}")
endforeach()
# What a count of a table's rows is written before.
set(noun_servers "(web )?servers?")
set(noun_system-servers "(web )?servers?")
set(noun_kinds "(device )?kinds?")
set(noun_failure-cases "(failure )?cases|failures")
set(numbers one two three four five six seven eight nine ten eleven twelve)

# ---- the lists ---------------------------------------------------------------------------------
file(GLOB documents ${SOURCE_DIR}/README.md ${SOURCE_DIR}/docs/*.md ${SOURCE_DIR}/tests/README.md
    ${SOURCE_DIR}/debian/tests/* ${SOURCE_DIR}/tools/device/kinds/*/root/etc/init.d/*
    ${SOURCE_DIR}/tests/system/run-system-test)
set(marker_regex "<!-- (list|table): [a-z_-]+ -->|\\[list: [a-z_-]+\\]")
set(lists 0)
foreach(document IN LISTS documents)
    file(RELATIVE_PATH shown ${SOURCE_DIR} ${document})
    file(READ ${document} text)
    set(rest "${text}")
    while(rest MATCHES "(${marker_regex})")
        set(marker "${CMAKE_MATCH_1}")
        string(REGEX REPLACE "^.*(list|table): ([a-z_-]+).*$" "\\2" table "${marker}")
        string(FIND "${rest}" "${marker}" at)
        # The list runs back from its marker to the previous marker, the start of its paragraph,
        # the border of its table cell, or the start of its comment block.
        string(SUBSTRING "${rest}" 0 ${at} list_text)
        set(start_regexes "${marker_regex}" "\n[ #]*\n")
        if(NOT marker MATCHES "^<!-- table:")
            list(APPEND start_regexes "\\|")
        endif()
        if(marker MATCHES "^\\[")
            list(APPEND start_regexes "\n[^#]")
        endif()
        foreach(start_regex IN LISTS start_regexes)
            string(REGEX MATCHALL "${start_regex}" starts "${list_text}")
            if(starts)
                list(GET starts -1 start)
                string(FIND "${list_text}" "${start}" position REVERSE)
                string(LENGTH "${start}" start_length)
                math(EXPR position "${position} + ${start_length}")
                string(SUBSTRING "${list_text}" ${position} -1 list_text)
            endif()
        endforeach()
        string(LENGTH "${marker}" marker_length)
        math(EXPR next "${at} + ${marker_length}")
        string(SUBSTRING "${rest}" ${next} -1 rest)
        math(EXPR lists "${lists} + 1")

        if(NOT DEFINED table_${table})
            string(APPEND problems "\n  ${shown}: no table '${table}'")
            continue()
        endif()
        string(TOLOWER "${list_text}" lower)
        string(REGEX REPLACE "[ \n#]+" " " lower "${lower}")
        set(missing "")
        foreach(row IN LISTS table_${table})
            string(TOLOWER "${row}" row)
            string(REGEX REPLACE "([.+*?()|^$])" "\\\\\\1" row_regex "${row}")
            string(REPLACE " " " +" row_regex "${row_regex}")
            if(NOT lower MATCHES "(^|[^a-z0-9_-])${row_regex}($|[^a-z0-9_-])")
                list(APPEND missing "${row}")
            endif()
        endforeach()
        if(missing)
            string(REPLACE ";" ", " missing "${missing}")
            string(APPEND problems "\n  ${shown}: its list of ${table} leaves out ${missing}")
        endif()
        list(LENGTH table_${table} count)
        foreach(number IN LISTS numbers)
            list(FIND numbers ${number} index)
            math(EXPR index "${index} + 1")
            if(NOT index EQUAL count AND lower MATCHES "(^|[^a-z])${number} (${noun_${table}})($|[^a-z])")
                string(APPEND problems
                    "\n  ${shown}: its list of ${table} says ${number}, the table has ${count}")
            endif()
        endforeach()
    endwhile()
endforeach()

if(problems)
    message(FATAL_ERROR "a document's list and its table differ:${problems}")
endif()
message("${lists} lists of tables in the documents, each naming its table's rows")
