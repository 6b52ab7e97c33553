# The executable's Windows resources: the version information and the Event
# Log message table (windmc compiles src/platform/weightd_messages.mc; windres then
# compiles src/platform/weightd.rc, which includes the result).
enable_language(RC)
string(REGEX REPLACE "windres$" "windmc" _windmc "${CMAKE_RC_COMPILER}")
find_program(WEIGHTD_WINDMC NAMES ${_windmc} x86_64-w64-mingw32-windmc windmc REQUIRED)

set(_messages ${CMAKE_BINARY_DIR}/messages)
file(MAKE_DIRECTORY ${_messages})
add_custom_command(
  OUTPUT ${_messages}/weightd_messages.rc ${_messages}/weightd_messages.h ${_messages}/MSG00409.bin
  COMMAND ${WEIGHTD_WINDMC} -r ${_messages} -h ${_messages} ${PROJECT_SOURCE_DIR}/src/platform/weightd_messages.mc
  DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/weightd_messages.mc
  COMMENT "Compiling the Event Log message table")
add_custom_target(weightd_messages DEPENDS ${_messages}/weightd_messages.rc)

target_sources(weightd PRIVATE src/platform/weightd.rc)
set_source_files_properties(src/platform/weightd.rc PROPERTIES
  INCLUDE_DIRECTORIES ${_messages}
  OBJECT_DEPENDS "${_messages}/weightd_messages.rc;${_messages}/MSG00409.bin")
target_compile_definitions(weightd PRIVATE WEIGHTD_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
  WEIGHTD_VERSION_MINOR=${PROJECT_VERSION_MINOR} WEIGHTD_VERSION_PATCH=${PROJECT_VERSION_PATCH})
add_dependencies(weightd weightd_messages)

# The same service with the next minor version, in next/weightd.exe, for
# the installer's upgrade test (scripts/test-windows): its own definition
# of the version keeps the library's out of the link.
if(WEIGHTD_TESTS)
  math(EXPR _next_minor "${PROJECT_VERSION_MINOR} + 1")
  set(_next ${PROJECT_VERSION_MAJOR}.${_next_minor}.0)
  add_executable(weightd_next src/main/start.cpp src/record/version.cpp src/platform/weightd.rc)
  target_link_libraries(weightd_next PRIVATE weightd_core)
  target_compile_definitions(weightd_next PRIVATE WEIGHTD_VERSION="${_next}"
    WEIGHTD_VERSION_MAJOR=${PROJECT_VERSION_MAJOR} WEIGHTD_VERSION_MINOR=${_next_minor} WEIGHTD_VERSION_PATCH=0)
  set_target_properties(weightd_next PROPERTIES OUTPUT_NAME weightd RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/next)
  add_dependencies(weightd_next weightd_messages)
  file(WRITE ${CMAKE_BINARY_DIR}/next/VERSION "${_next}\n")
endif()
