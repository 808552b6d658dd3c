# Cross-builds for macOS with zig's clang, its macOS libc headers and its
# libSystem stubs (see scripts/check-macos):
#
#   cmake -S . -B build-macos -DCMAKE_TOOLCHAIN_FILE=cmake/zig-macos.cmake \
#     -DTOVIRA_ZIG=<path of zig> -DTOVIRA_ZIG_TARGET=x86_64-macos.12.0 \
#     -DTOVIRA_MACOS_PREFIX=<folder with the target's libusb: include/, lib/, lib/pkgconfig/>
#
# TOVIRA_ZIG_TARGET is <x86_64 or aarch64>-macos.<version>.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOVIRA_ZIG TOVIRA_ZIG_TARGET TOVIRA_MACOS_PREFIX)

if(NOT TOVIRA_ZIG OR NOT TOVIRA_ZIG_TARGET)
  message(FATAL_ERROR "zig-macos.cmake needs TOVIRA_ZIG and TOVIRA_ZIG_TARGET")
endif()
if(NOT TOVIRA_ZIG_TARGET MATCHES "^(x86_64|aarch64)-macos\\.([0-9.]+)$")
  message(FATAL_ERROR "TOVIRA_ZIG_TARGET must be x86_64-macos.<version> or aarch64-macos.<version>")
endif()
if(CMAKE_MATCH_1 STREQUAL "aarch64")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
else()
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
endif()
set(CMAKE_OSX_ARCHITECTURES ${CMAKE_SYSTEM_PROCESSOR} CACHE STRING "" FORCE)
set(CMAKE_OSX_DEPLOYMENT_TARGET ${CMAKE_MATCH_2} CACHE STRING "" FORCE)
# zig brings its own headers and stubs: no SDK.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)

# CMake runs a compiler as one program: small scripts that call zig with
# its subcommand and the target.
set(_zig_wrappers ${CMAKE_BINARY_DIR}/zig-${TOVIRA_ZIG_TARGET})
foreach(_tool c++ cc ar ranlib)
  if(_tool MATCHES "^c")
    set(_args "${_tool} -target ${TOVIRA_ZIG_TARGET}")
  else()
    set(_args "${_tool}")
  endif()
  file(WRITE ${_zig_wrappers}/zig-${_tool} "#!/bin/sh\nexec \"${TOVIRA_ZIG}\" ${_args} \"$@\"\n")
  file(CHMOD ${_zig_wrappers}/zig-${_tool} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CMAKE_CXX_COMPILER ${_zig_wrappers}/zig-c++)
set(CMAKE_C_COMPILER ${_zig_wrappers}/zig-cc)
set(CMAKE_AR ${_zig_wrappers}/zig-ar CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB ${_zig_wrappers}/zig-ranlib CACHE FILEPATH "" FORCE)

# Libraries and packages of the target only, from its prefix; programs of the host.
if(TOVIRA_MACOS_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${TOVIRA_MACOS_PREFIX})
  set(ENV{PKG_CONFIG_LIBDIR} ${TOVIRA_MACOS_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
