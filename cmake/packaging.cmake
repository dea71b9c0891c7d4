# SPDX-License-Identifier: MIT
# Installation of xpursuit and its man page, and the Debian package built from them by cpack.
include(GNUInstallDirs)

install(TARGETS xpursuit RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Section 6, where the other X desktop toys keep theirs.
install(FILES ${PROJECT_SOURCE_DIR}/man/xpursuit.6 DESTINATION ${CMAKE_INSTALL_MANDIR}/man6)

# The package is made only where xpursuit is the top-level project, not inside bench/'s.
if(NOT CMAKE_SOURCE_DIR STREQUAL PROJECT_SOURCE_DIR)
  return()
endif()

set(CPACK_PACKAGE_NAME xpursuit)
set(CPACK_PACKAGE_VENDOR "xpursuit developers")
set(CPACK_PACKAGE_CONTACT "xpursuit developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "pursuit scene played on the X desktop background")
set(CPACK_PACKAGE_DESCRIPTION "xpursuit paints an animated police chase on the root window
(or a virtual root) of an X display: a runaway car, six pursuit cars with
flashing roof lights, six helicopters and two growing crowds of spectators,
until it is stopped with a signal.")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps (from dpkg-dev) reads the libraries the binary links against, libx11-6
# among them, with their minimum versions; without it the list is written out by hand.
find_program(XPURSUIT_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(XPURSUIT_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libx11-6, libc6")
endif()

include(CPack)
