# SPDX-License-Identifier: MIT
# Installation in the layout of Debian's X desktop toys, and the Debian package cpack makes of it.
#
# <prefix>/games holds the programs, <prefix>/share/man/man6 their manual pages (gzipped),
# <prefix>/share/doc/xpursuit the copyright file, the Debian changelog and the README; with
# the host program come its desktop entry, the icons and the AppStream metainfo. cpack -G DEB
# installs the same tree under /usr. scripts/package is the front door for a package build:
# it adds the hardening flags and the source date that make two builds of a commit identical.
include(GNUInstallDirs)

set(XPURSUIT_HOMEPAGE "" CACHE STRING
  "Home page named by the package, the metainfo and the copyright file (none when empty)")
# AppStream wants a reverse-DNS id; the project has no domain of its own, and this one claims
# nobody else's.
set(XPURSUIT_APPSTREAM_ID "x11.xpursuit.xpursuit" CACHE STRING "AppStream component id")

set(xpursuit_gamesdir games)
set(xpursuit_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/xpursuit)
set(xpursuit_generated ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${xpursuit_generated} ${PROJECT_BINARY_DIR}/man)
set(xpursuit_built_files)

# The desktop entry, the icons and the metainfo launch the host, so they come with it.
if(TARGET xpursuit_desktop)
  set(xpursuit_with_host ON)
else()
  set(xpursuit_with_host OFF)
endif()

# ---- Packager, version and dates --------------------------------------------------

# Who signs the changelog and the Maintainer field, found as Debian's own tools find it.
set(XPURSUIT_PACKAGER_NAME "$ENV{DEBFULLNAME}")
set(XPURSUIT_PACKAGER_EMAIL "$ENV{DEBEMAIL}")
if(XPURSUIT_PACKAGER_EMAIL MATCHES "^(.*[^ ]) *<([^<>]+)>$") # DEBEMAIL="Name <address>"
  if(NOT XPURSUIT_PACKAGER_NAME)
    set(XPURSUIT_PACKAGER_NAME "${CMAKE_MATCH_1}")
  endif()
  set(XPURSUIT_PACKAGER_EMAIL "${CMAKE_MATCH_2}")
endif()
find_program(XPURSUIT_GIT git)
foreach(field name email)
  string(TOUPPER ${field} upper)
  if(NOT XPURSUIT_PACKAGER_${upper} AND XPURSUIT_GIT)
    execute_process(COMMAND ${XPURSUIT_GIT} -C ${PROJECT_SOURCE_DIR} config user.${field}
      OUTPUT_VARIABLE XPURSUIT_PACKAGER_${upper} OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endforeach()
if(XPURSUIT_PACKAGER_NAME AND XPURSUIT_PACKAGER_EMAIL)
  set(XPURSUIT_PACKAGER "${XPURSUIT_PACKAGER_NAME} <${XPURSUIT_PACKAGER_EMAIL}>")
else()
  set(XPURSUIT_PACKAGER "")
  message(STATUS "No packager name and address: the Debian changelog is not made and cpack "
    "-G DEB stops. Set DEBFULLNAME and DEBEMAIL (or git config user.name and user.email) "
    "and configure again.")
endif()

# CHANGELOG.md's newest version must be this one.
set(xpursuit_changelog_md ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${xpursuit_changelog_md} ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/changelog.awk)
file(STRINGS ${xpursuit_changelog_md} xpursuit_newest REGEX "^## " LIMIT_COUNT 1)
if(NOT xpursuit_newest MATCHES "^## ${PROJECT_VERSION} ")
  message(FATAL_ERROR "CHANGELOG.md: the newest entry is '${xpursuit_newest}', "
    "not version ${PROJECT_VERSION} of project(VERSION)")
endif()

# The newest changelog entry is dated by the last commit, as is everything cpack writes.
set(xpursuit_source_date "$ENV{SOURCE_DATE_EPOCH}")
if(NOT xpursuit_source_date AND XPURSUIT_GIT)
  execute_process(COMMAND ${XPURSUIT_GIT} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
    OUTPUT_VARIABLE xpursuit_source_date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

find_program(XPURSUIT_AWK NAMES awk mawk gawk REQUIRED)
find_program(XPURSUIT_GZIP gzip REQUIRED)

# xpursuit_changelog(MODE OUTPUT): CHANGELOG.md converted by packaging/changelog.awk.
function(xpursuit_changelog mode output)
  execute_process(COMMAND ${XPURSUIT_AWK} -v mode=${mode} -v package=xpursuit
      -v "maintainer=${XPURSUIT_PACKAGER}" -v "newest_epoch=${xpursuit_source_date}"
      -f ${PROJECT_SOURCE_DIR}/packaging/changelog.awk ${xpursuit_changelog_md}
    OUTPUT_VARIABLE text ERROR_VARIABLE problem RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${problem}")
  endif()
  set(${output} "${text}" PARENT_SCOPE)
endfunction()

# xpursuit_gzip(FILE): FILE.gz made at build time, with neither name nor date inside (-9n).
function(xpursuit_gzip file)
  add_custom_command(OUTPUT ${file}.gz
    COMMAND ${XPURSUIT_GZIP} -9nkf ${file}
    DEPENDS ${file} VERBATIM)
  set(xpursuit_built_files ${xpursuit_built_files} ${file}.gz PARENT_SCOPE)
endfunction()

# ---- Programs ----------------------------------------------------------------------

install(TARGETS xpursuit RUNTIME DESTINATION ${xpursuit_gamesdir})
set(xpursuit_programs $<TARGET_FILE_NAME:xpursuit>)
if(xpursuit_with_host)
  install(TARGETS xpursuit_desktop RUNTIME DESTINATION ${xpursuit_gamesdir})
  list(APPEND xpursuit_programs $<TARGET_FILE_NAME:xpursuit_desktop>)
endif()
# A stripped install (cmake --install --strip, and every cpack package) also drops the
# compiler's .comment and the .note section, as dh_strip does: neither is read at run time.
find_program(XPURSUIT_OBJCOPY NAMES ${CMAKE_OBJCOPY} objcopy)
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(program ${xpursuit_programs})
      execute_process(COMMAND \"${XPURSUIT_OBJCOPY}\" --remove-section=.comment --remove-section=.note
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${xpursuit_gamesdir}/\${program}\"
        COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()")

# ---- Manual pages: every man/NAME.6.in, with the version filled in -----------------

file(GLOB xpursuit_man_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.6.in)
foreach(source IN LISTS xpursuit_man_sources)
  get_filename_component(page ${source} NAME_WLE)
  configure_file(${source} ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
  xpursuit_gzip(${PROJECT_BINARY_DIR}/man/${page})
  install(FILES ${PROJECT_BINARY_DIR}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man6)
endforeach()

# ---- Documentation -----------------------------------------------------------------

if(XPURSUIT_HOMEPAGE)
  set(XPURSUIT_COPYRIGHT_SOURCE "\nSource: ${XPURSUIT_HOMEPAGE}")
  set(XPURSUIT_METAINFO_URL "  <url type=\"homepage\">${XPURSUIT_HOMEPAGE}</url>\n")
else()
  set(XPURSUIT_COPYRIGHT_SOURCE "")
  set(XPURSUIT_METAINFO_URL "")
endif()
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${xpursuit_generated}/copyright @ONLY)
install(FILES ${xpursuit_generated}/copyright DESTINATION ${xpursuit_docdir})

if(XPURSUIT_PACKAGER)
  xpursuit_changelog(debian text)
  # Rewritten only when it changes, so that a configure alone rebuilds nothing.
  file(WRITE ${xpursuit_generated}/changelog.new "${text}")
  configure_file(${xpursuit_generated}/changelog.new ${xpursuit_generated}/changelog COPYONLY)
  xpursuit_gzip(${xpursuit_generated}/changelog)
  install(FILES ${xpursuit_generated}/changelog.gz DESTINATION ${xpursuit_docdir})
endif()

# Documents over 4 kB go in gzipped (-9n), as Debian's policy asks and dh_compress does.
foreach(document README.md CHANGELOG.md)
  file(SIZE ${PROJECT_SOURCE_DIR}/${document} size)
  if(size GREATER 4096)
    configure_file(${PROJECT_SOURCE_DIR}/${document} ${xpursuit_generated}/${document} COPYONLY)
    xpursuit_gzip(${xpursuit_generated}/${document})
    install(FILES ${xpursuit_generated}/${document}.gz DESTINATION ${xpursuit_docdir})
  else()
    install(FILES ${PROJECT_SOURCE_DIR}/${document} DESTINATION ${xpursuit_docdir})
  endif()
endforeach()

# ---- Desktop entry, icons and metainfo ---------------------------------------------

add_executable(xpursuit_icon ${PROJECT_SOURCE_DIR}/packaging/icon.cpp)
target_include_directories(xpursuit_icon PRIVATE ${PROJECT_SOURCE_DIR}/src)
set_target_properties(xpursuit_icon PROPERTIES OUTPUT_NAME xpursuit-icon
  RUNTIME_OUTPUT_DIRECTORY ${xpursuit_generated})
set(xpursuit_icon_files)
foreach(size 32 64 128)
  list(APPEND xpursuit_icon_files ${xpursuit_generated}/icons/xpursuit-${size}.png)
endforeach()
list(APPEND xpursuit_icon_files ${xpursuit_generated}/icons/xpursuit.svg)
add_custom_command(OUTPUT ${xpursuit_icon_files}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${xpursuit_generated}/icons
  COMMAND xpursuit_icon ${xpursuit_generated}/icons
  DEPENDS xpursuit_icon VERBATIM)
list(APPEND xpursuit_built_files ${xpursuit_icon_files})

xpursuit_changelog(appstream XPURSUIT_METAINFO_RELEASES)
set(xpursuit_metainfo ${xpursuit_generated}/${XPURSUIT_APPSTREAM_ID}.metainfo.xml)
configure_file(${PROJECT_SOURCE_DIR}/packaging/xpursuit.metainfo.xml.in ${xpursuit_metainfo} @ONLY)

if(xpursuit_with_host)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/xpursuit.desktop
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)
  install(FILES ${xpursuit_metainfo} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/metainfo)
  foreach(size 32 64 128)
    install(FILES ${xpursuit_generated}/icons/xpursuit-${size}.png
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/${size}x${size}/apps
      RENAME xpursuit.png)
  endforeach()
  install(FILES ${xpursuit_generated}/icons/xpursuit.svg
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps)
endif()

add_custom_target(xpursuit_packaging_files ALL DEPENDS ${xpursuit_built_files})

# ---- The Debian package ------------------------------------------------------------

# The package is made only where xpursuit is the top-level project, not inside bench/'s.
if(NOT CMAKE_SOURCE_DIR STREQUAL PROJECT_SOURCE_DIR)
  return()
endif()

set(CPACK_PACKAGE_NAME xpursuit)
set(CPACK_PACKAGE_VENDOR "The xpursuit authors")
set(CPACK_PACKAGE_CONTACT "${XPURSUIT_PACKAGER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "police chase played on the X desktop background")
set(CPACK_PACKAGE_DESCRIPTION "xpursuit paints an animated police chase on the root window (or a virtual
root) of an X display: a white runaway car, six pursuit cars with flashing
roof lights, six helicopters and two growing crowds of spectators, until it
is stopped with a signal.")
if(xpursuit_with_host)
  string(APPEND CPACK_PACKAGE_DESCRIPTION "

xpursuit-desktop, started from the menu, gives the chase a window of its
own over the wallpaper and under every other window, so that it shows on
desktops with a compositor, desktop icons or a screen saver.")
endif()
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: the shared libraries both programs link against, with their minimum versions, as
# dpkg-shlibdeps (dpkg-dev) reads them from the binaries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# xpursuit in a window of its own, for desktops that hide the root window (scripts/run --window).
set(CPACK_DEBIAN_PACKAGE_SUGGESTS xserver-xephyr)
if(XPURSUIT_HOMEPAGE)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${XPURSUIT_HOMEPAGE}")
endif()
# Checked when cpack runs, so that a missing packager stops it with the way to set one.
configure_file(${PROJECT_SOURCE_DIR}/packaging/cpack_checks.cmake.in
  ${xpursuit_generated}/cpack_checks.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${xpursuit_generated}/cpack_checks.cmake)

include(CPack)
