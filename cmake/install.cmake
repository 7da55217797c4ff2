# Install layout, for `cmake --install` and for the Debian packages (cmake/packaging.cmake).
# The CGI program goes where Debian's web servers look for CGI programs: /usr/lib/cgi-bin with the
# prefix /usr. That folder has no architecture in its name, so not CMAKE_INSTALL_LIBDIR, which is
# lib/<multiarch> on Debian.
set(BRANDINFO_CGI_DIR "lib/cgi-bin" CACHE PATH
    "Where brandinfo.cgi is installed, relative to the prefix")
install(TARGETS brandinfo.cgi RUNTIME DESTINATION "${BRANDINFO_CGI_DIR}" COMPONENT program)

# The stand-in log library, when built as a shared library: the file and its SONAME link, which is
# all the program needs at run time. The development link (libquorllog.so) stays out: nothing
# installed links against the stand-in.
if(NOT BRANDINFO_DEVICE_QUORLLOG)
    get_target_property(_brandinfo_quorllog_type quorllog TYPE)
    if(_brandinfo_quorllog_type STREQUAL "SHARED_LIBRARY")
        install(TARGETS quorllog
            LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT quorllog NAMELINK_SKIP)
    endif()
    unset(_brandinfo_quorllog_type)
endif()
