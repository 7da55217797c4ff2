# Installs the debug information of BINARY (a file of the build tree) as
# <prefix>/lib/debug/.build-id/<xx>/<rest>.debug, where debuggers look it up by the binary's
# build ID. Run at install time, from cmake/packaging.cmake, with BINARY, OBJCOPY and READELF set.
function(brandinfo_split_debug)
    execute_process(COMMAND "${READELF}" -n "${BINARY}"
        OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
    if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
        message(FATAL_ERROR "${BINARY} has no build ID: its debug information could not be found")
    endif()
    set(id_dir "${CMAKE_MATCH_1}")
    set(id_rest "${CMAKE_MATCH_2}")
    set(debug_file "${BINARY}.debug")
    execute_process(
        COMMAND "${OBJCOPY}" --only-keep-debug --compress-debug-sections "${BINARY}" "${debug_file}"
        COMMAND_ERROR_IS_FATAL ANY)
    file(INSTALL "${debug_file}"
        DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/debug/.build-id/${id_dir}"
        RENAME "${id_rest}.debug"
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()
brandinfo_split_debug()
