# SPDX-License-Identifier: MIT
# Installation in the layout of Debian's X desktop toys.
#
# <prefix>/games holds the programs, <prefix>/share/man/man6 their manual pages (gzipped),
# <prefix>/share/doc/xpursuit the copyright file, the README and CHANGELOG.md; with the host
# program come its desktop entry, the icons and the AppStream metainfo. The Debian packages
# (debian/, built by scripts/package) install this tree under /usr, split in two, with the
# documentation installed by debhelper instead.
include(GNUInstallDirs)

set(XPURSUIT_HOMEPAGE "" CACHE STRING
  "Home page named by the metainfo and the copyright file (none when empty)")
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

# ---- Version ---------------------------------------------------------------------

# CHANGELOG.md's newest version must be this one.
set(xpursuit_changelog_md ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${xpursuit_changelog_md} ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/changelog.awk)
file(STRINGS ${xpursuit_changelog_md} xpursuit_newest REGEX "^## " LIMIT_COUNT 1)
if(NOT xpursuit_newest MATCHES "^## ${PROJECT_VERSION} ")
  message(FATAL_ERROR "CHANGELOG.md: the newest entry is '${xpursuit_newest}', "
    "not version ${PROJECT_VERSION} of project(VERSION)")
endif()

find_program(XPURSUIT_AWK NAMES awk mawk gawk REQUIRED)
find_program(XPURSUIT_GZIP gzip REQUIRED)

# xpursuit_changelog(MODE OUTPUT): CHANGELOG.md converted by packaging/changelog.awk.
function(xpursuit_changelog mode output)
  execute_process(COMMAND ${XPURSUIT_AWK} -v mode=${mode}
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

# The Plasma wallpaper plugin's metainfo: an add-on of plasmashell, named by the plugin's Id.
if(TARGET xpursuit_plasma)
  set(xpursuit_plasma_metainfo ${xpursuit_generated}/${XPURSUIT_PLASMA_ID}.metainfo.xml)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/x11.xpursuit.wallpaper.metainfo.xml.in
    ${xpursuit_plasma_metainfo} @ONLY)
  install(FILES ${xpursuit_plasma_metainfo} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/metainfo)
endif()

add_custom_target(xpursuit_packaging_files ALL DEPENDS ${xpursuit_built_files})
