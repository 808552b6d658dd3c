# What `cmake --install` and `cpack` put on a user's machine:
#  - component "cli": the tool's man page, shell completions and (on Linux)
#    the udev rule; the tool itself is installed by cli/ (component
#    "Unspecified" until it names one) and packaged together with them;
#  - component "dev": the link and client library, the loopback link of the
#    emulated console for embedders' own tests, their headers, a CMake package
#    (find_package(tovira), targets tovira::tovira and tovira::emu) and
#    pkg-config files (tovira, tovira-emu).

include(CMakePackageConfigHelpers)

set(TOVIRA_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

# Each place below is derived anew at every configure, from the prefix and
# the system, so that a build folder configured first for /usr/local and
# then for /usr (a .deb) puts every file where /usr wants it. A value given
# on the command line (or in the cache) overrides the derived one.
set(TOVIRA_CMAKE_PACKAGE_DIR "" CACHE STRING
    "Where the CMake package files go (relative to the prefix); empty: derived")
set(TOVIRA_BASH_COMPLETION_DIR "" CACHE STRING
    "Where the bash completion goes (relative to the prefix); empty: derived")
set(TOVIRA_ZSH_COMPLETION_DIR "" CACHE STRING
    "Where the zsh completion goes (relative to the prefix); empty: derived")
set(TOVIRA_UDEV_RULES_DIR "" CACHE STRING
    "Where the udev rule goes on Linux (relative to the prefix); empty: derived")

# A cache of an earlier configure holds the place derived then: taken as
# derived, not as a choice of the user's.
foreach(_var TOVIRA_CMAKE_PACKAGE_DIR TOVIRA_BASH_COMPLETION_DIR TOVIRA_ZSH_COMPLETION_DIR TOVIRA_UDEV_RULES_DIR)
  get_property(_help CACHE ${_var} PROPERTY HELPSTRING)
  if(NOT _help MATCHES "empty: derived")
    if("${${_var}}" MATCHES "^(lib(/[^/]+)?/cmake/tovira|share/bash-completion/completions|share/zsh/(site-functions|vendor-completions)|lib/udev/rules\\.d)$")
      set_property(CACHE ${_var} PROPERTY VALUE "")
    endif()
    set_property(CACHE ${_var} PROPERTY HELPSTRING "A place relative to the prefix; empty: derived")
  endif()
endforeach()

# GNUInstallDirs keeps the libdir of the first configure; Debian's is the
# multiarch one under /usr.
set(_tovira_libdir "${CMAKE_INSTALL_LIBDIR}")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" AND EXISTS "/etc/debian_version" AND CMAKE_LIBRARY_ARCHITECTURE
   AND CMAKE_INSTALL_LIBDIR STREQUAL "lib")
  set(_tovira_libdir "lib/${CMAKE_LIBRARY_ARCHITECTURE}")
endif()
set(TOVIRA_LIBDIR "${_tovira_libdir}")
set(_tovira_derived_cmake "${_tovira_libdir}/cmake/tovira")
set(_tovira_derived_bash "${CMAKE_INSTALL_DATADIR}/bash-completion/completions")
# Debian's zsh looks in vendor-completions for packaged completions;
# everything else (Homebrew, /usr/local) uses site-functions.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" AND EXISTS "/etc/debian_version")
  set(_tovira_derived_zsh "${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions")
else()
  set(_tovira_derived_zsh "${CMAKE_INSTALL_DATADIR}/zsh/site-functions")
endif()
# Not the multiarch libdir: udev reads <prefix>/lib/udev/rules.d.
set(_tovira_derived_udev "lib/udev/rules.d")
foreach(_place CMAKE_PACKAGE BASH_COMPLETION ZSH_COMPLETION UDEV_RULES)
  string(TOLOWER "${_place}" _key)
  string(REGEX REPLACE "_.*" "" _key "${_key}")
  if(NOT TOVIRA_${_place}_DIR STREQUAL "")
    set(TOVIRA_${_place}_INSTALL_DIR "${TOVIRA_${_place}_DIR}")
  else()
    set(TOVIRA_${_place}_INSTALL_DIR "${_tovira_derived_${_key}}")
  endif()
endforeach()
# Where the build writes what check-packaging and users look up.
file(WRITE ${PROJECT_BINARY_DIR}/packaging/install-dirs.txt
"libdir=${TOVIRA_LIBDIR}
cmake=${TOVIRA_CMAKE_PACKAGE_INSTALL_DIR}
bash=${TOVIRA_BASH_COMPLETION_INSTALL_DIR}
zsh=${TOVIRA_ZSH_COMPLETION_INSTALL_DIR}
udev=${TOVIRA_UDEV_RULES_INSTALL_DIR}
")

# ---- The tool's extras ------------------------------------------------------

# Debian wants man pages and changelogs compressed (gzip -9n, no name or
# time inside, so that builds agree); elsewhere the page goes as it is.
find_program(TOVIRA_GZIP gzip)
mark_as_advanced(TOVIRA_GZIP)
function(tovira_gzip source target)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  execute_process(COMMAND ${TOVIRA_GZIP} -9n -c ${source} OUTPUT_FILE ${target} RESULT_VARIABLE _status)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "gzip of ${source} failed: ${_status}")
  endif()
endfunction()
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND TOVIRA_GZIP)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging)
  tovira_gzip(${TOVIRA_PACKAGING_DIR}/tovira-cli.1 ${PROJECT_BINARY_DIR}/packaging/tovira-cli.1.gz)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/tovira-cli.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT cli)
else()
  install(FILES ${TOVIRA_PACKAGING_DIR}/tovira-cli.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT cli)
endif()
# The completions as the build wrote them from the command table (tools/).
if(TOVIRA_COMPLETION_FILES)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/completions/tovira-cli.bash
          DESTINATION ${TOVIRA_BASH_COMPLETION_INSTALL_DIR} RENAME tovira-cli COMPONENT cli)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/completions/_tovira-cli
          DESTINATION ${TOVIRA_ZSH_COMPLETION_INSTALL_DIR} COMPONENT cli)
endif()
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  install(FILES ${TOVIRA_PACKAGING_DIR}/60-tovira.rules
          DESTINATION ${TOVIRA_UDEV_RULES_INSTALL_DIR} COMPONENT cli)
endif()

# Every Debian package carries its copyright file (Debian's machine-readable
# format), made from LICENSE so that the two never differ.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE _tovira_license)
  string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" _tovira_match "${_tovira_license}")
  set(_tovira_holder "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "\n+$" "" _tovira_text "${_tovira_license}")
  # The text goes indented by one blank, an empty line as " .".
  string(REPLACE "\n\n" "\n.\n" _tovira_text "${_tovira_text}")
  string(REPLACE "\n" "\n " _tovira_text "${_tovira_text}")
  file(WRITE ${PROJECT_BINARY_DIR}/packaging/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: tovira-cli
Source: https://github.com/tovira-project/tovira-cli

Files: *
Copyright: ${_tovira_holder}
License: Expat
 ${_tovira_text}
")
  install(FILES ${PROJECT_BINARY_DIR}/packaging/copyright
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tovira-cli COMPONENT cli)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/copyright
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libtovira-dev COMPONENT dev)
  # And its changelog, of this version.
  if(TOVIRA_GZIP)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TOVIRA_PACKAGING_DIR}/debian/changelog.in)
    configure_file(${TOVIRA_PACKAGING_DIR}/debian/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
    tovira_gzip(${PROJECT_BINARY_DIR}/packaging/changelog ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
    install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tovira-cli COMPONENT cli)
    install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libtovira-dev COMPONENT dev)
  endif()
endif()

# ---- The library for embedding programs ---------------------------------------

# tovira::tovira gathers the rooms a program that talks to consoles needs;
# tovira::emu adds the emulated console and its loopback link.
set(_tovira_exported tovira tovira_client tovira_link tovira_proto tovira_posix tovira_emu)
set(_tovira_headers
  client/file_client.h
  client/result.h
  emu/card_service.h
  emu/device.h
  emu/loopback_link.h
  link/handshake.h
  link/link.h
  proto/bytes.h
  proto/frame.h
  proto/handshake.h
  proto/ops.h
  proto/records.h
  proto/status.h)
add_library(tovira::emu ALIAS tovira_emu)

install(TARGETS ${_tovira_exported} EXPORT toviraTargets
        ARCHIVE DESTINATION ${TOVIRA_LIBDIR} COMPONENT dev)
# The headers keep their folders, so installed code includes them exactly as
# the tree does ("link/link.h") with include/tovira on its include path.
foreach(_h IN LISTS _tovira_headers)
  get_filename_component(_dir ${_h} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${_h}
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tovira/${_dir} COMPONENT dev)
endforeach()

install(EXPORT toviraTargets NAMESPACE tovira:: FILE toviraTargets.cmake
        DESTINATION ${TOVIRA_CMAKE_PACKAGE_INSTALL_DIR} COMPONENT dev)
configure_package_config_file(${TOVIRA_PACKAGING_DIR}/toviraConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/packaging/toviraConfig.cmake
                              INSTALL_DESTINATION ${TOVIRA_CMAKE_PACKAGE_INSTALL_DIR})
# 0.x releases promise nothing across minor versions.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(_tovira_compat SameMinorVersion)
else()
  set(_tovira_compat SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/toviraConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY ${_tovira_compat})
install(FILES ${PROJECT_BINARY_DIR}/packaging/toviraConfig.cmake
              ${PROJECT_BINARY_DIR}/packaging/toviraConfigVersion.cmake
        DESTINATION ${TOVIRA_CMAKE_PACKAGE_INSTALL_DIR} COMPONENT dev)

# pkg-config files that find their prefix from their own location, so the
# same files work after `cmake --install --prefix <anywhere>`, in the .deb and
# in a Homebrew cellar.
if(IS_ABSOLUTE "${TOVIRA_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(TOVIRA_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(TOVIRA_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(TOVIRA_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH _up "/prefix/${TOVIRA_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" _up "${_up}")
  set(TOVIRA_PC_PREFIX "\${pcfiledir}/${_up}")
  set(TOVIRA_PC_LIBDIR "\${prefix}/${TOVIRA_LIBDIR}")
  set(TOVIRA_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
foreach(_pc tovira tovira-emu)
  configure_file(${TOVIRA_PACKAGING_DIR}/${_pc}.pc.in ${PROJECT_BINARY_DIR}/packaging/${_pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/${_pc}.pc
          DESTINATION ${TOVIRA_LIBDIR}/pkgconfig COMPONENT dev)
endforeach()

# ---- Debian packages: tovira-cli (the tool) and libtovira-dev (the library) ---

set(CPACK_PACKAGE_NAME tovira-cli)
set(CPACK_PACKAGE_VENDOR "Tovira")
set(CPACK_PACKAGE_CONTACT "Tovira developers <tovira@users.noreply.github.com>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# CPack puts this summary above every package's own description unless it
# is its default; each package's first line is its summary instead.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://github.com/tovira-project/tovira-cli")
set(CPACK_OUTPUT_FILE_PREFIX "${PROJECT_BINARY_DIR}/packages")
set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\.git/" "/build[^/]*/" "/\\.cache/")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENTS_ALL Unspecified cli dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME tovira-cli)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "Manage a Nintendo Switch SD card over USB
tovira-cli lists, downloads, uploads, creates, renames and removes files on
the SD card of a console that runs the Tovira sysmodule, over a USB cable.
A udev rule lets the desktop user reach the console without root.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${TOVIRA_PACKAGING_DIR}/debian/postinst)
find_program(TOVIRA_DPKG_SHLIBDEPS dpkg-shlibdeps)
mark_as_advanced(TOVIRA_DPKG_SHLIBDEPS)
if(TOVIRA_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libusb-1.0-0 (>= 2:1.0.20), libc6, libstdc++6")
endif()

set(CPACK_DEBIAN_DEVEL_PACKAGE_NAME libtovira-dev)
set(CPACK_DEBIAN_DEVEL_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVEL_PACKAGE_DEPENDS "libusb-1.0-0-dev, pkgconf | pkg-config")
set(CPACK_DEBIAN_DEVEL_DESCRIPTION
    "USB link and file-transfer client of tovira-cli, for embedding
Static libraries and headers of the link and the file-transfer client that
tovira-cli runs, and the loopback link to an in-process emulated console for
tests, with a CMake package (find_package(tovira)) and pkg-config files.")

include(CPack)
cpack_add_component_group(tools)
cpack_add_component_group(devel)
cpack_add_component(Unspecified GROUP tools)
cpack_add_component(cli GROUP tools)
cpack_add_component(dev GROUP devel)
