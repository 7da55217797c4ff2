# Read by cpack (CPACK_PROJECT_CONFIG_FILE) when it makes the packages.

# dpkg-shlibdeps takes the architecture from the environment: a cross build's binaries must be
# read with that architecture's objdump and resolved against its multiarch libraries.
set(ENV{DEB_HOST_ARCH} "${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")

# Each package's description begins with its own synopsis line; cpack would put the project's
# summary before it.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
