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
  COMPILE_DEFINITIONS "WEIGHTD_VERSION_MAJOR=${PROJECT_VERSION_MAJOR};WEIGHTD_VERSION_MINOR=${PROJECT_VERSION_MINOR};WEIGHTD_VERSION_PATCH=${PROJECT_VERSION_PATCH}"
  INCLUDE_DIRECTORIES ${_messages}
  OBJECT_DEPENDS "${_messages}/weightd_messages.rc;${_messages}/MSG00409.bin")
add_dependencies(weightd weightd_messages)
