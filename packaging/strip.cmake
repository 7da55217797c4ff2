# Strips an installed binary as Debian's packaging tools do: the symbol table and the .comment
# and .note sections go, and a shared library keeps only the symbols its users link against.
# The debug information goes into the -dbgsym package (split-debug.cmake). Run at install time,
# from cmake/packaging.cmake, with FILE (the installed binary), STRIP and SHARED set.
function(brandinfo_strip)
    set(file "$ENV{DESTDIR}${FILE}")
    set(options --remove-section=.comment --remove-section=.note)
    if(SHARED)
        list(APPEND options --strip-unneeded)
    endif()
    execute_process(COMMAND "${STRIP}" ${options} "${file}" COMMAND_ERROR_IS_FATAL ANY)
endfunction()
brandinfo_strip()
