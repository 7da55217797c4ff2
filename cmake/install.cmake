# The CGI program goes where web servers look for CGI programs; the stand-in log library, when
# built, into the library directory.
set(BRANDINFO_CGI_DIR "${CMAKE_INSTALL_LIBDIR}/cgi-bin" CACHE PATH
    "Where brandinfo.cgi is installed, relative to the prefix")
install(TARGETS brandinfo.cgi RUNTIME DESTINATION "${BRANDINFO_CGI_DIR}" COMPONENT program)
