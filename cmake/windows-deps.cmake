# Dependencies of the cross-compiled Windows build.
#
# Boost and nlohmann-json are header-only, so Debian's copies serve the cross
# compiler too.  They live in /usr/include beside glibc's headers, which must
# never reach a Windows compile: the compiler sees a directory holding links
# to just those two libraries.
set(WEIGHTD_WIN_INCLUDE ${CMAKE_BINARY_DIR}/win-include)
file(MAKE_DIRECTORY ${WEIGHTD_WIN_INCLUDE})
foreach(lib IN ITEMS boost nlohmann)
  if(NOT EXISTS /usr/include/${lib})
    message(FATAL_ERROR "/usr/include/${lib} is missing: install libboost-dev and nlohmann-json3-dev")
  endif()
  file(CREATE_LINK /usr/include/${lib} ${WEIGHTD_WIN_INCLUDE}/${lib} SYMBOLIC)
endforeach()

file(STRINGS /usr/include/boost/version.hpp _boost_version REGEX "^#define BOOST_VERSION [0-9]+")
string(REGEX REPLACE ".* ([0-9]+)$" "\\1" _boost_version "${_boost_version}")
if(_boost_version LESS 107400)
  message(FATAL_ERROR "Boost 1.74 or newer needed, found ${_boost_version}")
endif()

# Imported targets with the names the native build gets from find_package;
# imported include directories are system ones, so their warnings stay out
# of -Werror builds.
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${WEIGHTD_WIN_INCLUDE})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${WEIGHTD_WIN_INCLUDE})

# The MQTT client library, cross-built from Debian's source package of
# mosquitto at the Linux package's version (scripts/windows-mosquitto), kept
# in the build directory once built.
set(WEIGHTD_WIN_MOSQUITTO ${CMAKE_BINARY_DIR}/mosquitto)
execute_process(
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/windows-mosquitto ${WEIGHTD_WIN_MOSQUITTO} ${CMAKE_TOOLCHAIN_FILE}
  RESULT_VARIABLE _mosquitto_rc)
if(NOT _mosquitto_rc EQUAL 0)
  message(FATAL_ERROR "cross-building libmosquitto failed (scripts/windows-mosquitto)")
endif()
add_library(mosquitto::mosquitto STATIC IMPORTED)
set_target_properties(mosquitto::mosquitto PROPERTIES
  IMPORTED_LOCATION ${WEIGHTD_WIN_MOSQUITTO}/install/lib/libmosquitto_static.a
  INTERFACE_INCLUDE_DIRECTORIES ${WEIGHTD_WIN_MOSQUITTO}/install/include
  INTERFACE_COMPILE_DEFINITIONS LIBMOSQUITTO_STATIC
  INTERFACE_LINK_LIBRARIES ws2_32)

# GoogleTest compiled for Windows from Debian's sources (package googletest),
# as GTest::gtest and GTest::gtest_main.
macro(weightd_windows_gtest)
  set(_gtest_src /usr/src/googletest/googletest)
  if(NOT EXISTS ${_gtest_src}/CMakeLists.txt)
    message(FATAL_ERROR "${_gtest_src} is missing: install googletest")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_SHARED_LIBS OFF)
  # Built once, by our flags minus our warnings: its own code is not ours to fix.
  set(_saved_options "")
  get_directory_property(_saved_options COMPILE_OPTIONS)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
  add_subdirectory(${_gtest_src} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${_saved_options}")
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
endmacro()

# CTest runs the test executables under Wine, in a prefix inside the build
# directory unless WINEPREFIX says otherwise, so a test run never creates or
# alters ~/.wine.
find_program(WEIGHTD_WINE wine)
if(WEIGHTD_WINE)
  file(WRITE ${CMAKE_BINARY_DIR}/wine-run
    "#!/bin/sh\n"
    "export WINEPREFIX=\"\${WINEPREFIX:-${CMAKE_BINARY_DIR}/wineprefix}\"\n"
    "export WINEDEBUG=\"\${WINEDEBUG:--all}\"\n"
    "exec \"${WEIGHTD_WINE}\" \"$@\"\n")
  file(CHMOD ${CMAKE_BINARY_DIR}/wine-run PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
endif()
