# TLS for the HTTP listener ("TlsCertificate", "TlsKey"): built where OpenSSL
# is found (Debian's libssl-dev); the Windows build has none, and refuses
# the keys.  WEIGHTD_TLS=OFF leaves TLS out on Linux too.
#
# The TLS code and OpenSSL live in a module of their own, weightd-tls.so,
# beside the executable (and installed beside it), which the service loads
# only when the TLS keys are set: linked into the executable, OpenSSL alone
# would add some 2 MiB to every service's memory, TLS or not.
#
# The module is tls.cpp and OpenSSL only, no copy of the core: what it uses
# of the core (functions, Asio's and Beast's template instances, their
# static members such as Asio's per-thread state and service ids, inline
# functions' statics) binds at load time to the executable's own.  So the
# executable exports exactly those names: the ones tls.cpp's object leaves
# undefined or defines weakly (weightd-exports.list, made from it by
# tls-exports.cmake), handed to the linker as a dynamic list.  The module
# keeps default visibility and no version script, so that its weak copies
# are interposed by the executable's; what the executable lacks (the TLS
# session's own instances) stays the module's, one copy still.  A program
# that loads the module (the service, bench/alloc_count) links with
# weightd_export_for_tls(target).
#
# Sets WEIGHTD_TLS_BUILT to ON or OFF and defines
# WEIGHTD_TLS as 1 or 0 for the core and what links it (the tests).
option(WEIGHTD_TLS "Build HTTPS where OpenSSL is found" ON)

set(WEIGHTD_TLS_BUILT OFF)
if(WEIGHTD_TLS AND NOT WIN32)
  find_package(OpenSSL 1.1.1)
  if(OPENSSL_FOUND)
    set(WEIGHTD_TLS_BUILT ON)
  endif()
endif()

if(WEIGHTD_TLS_BUILT)
  target_sources(weightd_core PRIVATE src/serve/tls_loaded.cpp src/platform/tls_module_posix.cpp)
  # The installed module's folder, where the executable is installed
  # (cmake/packaging.cmake), for an executable run from elsewhere.
  target_compile_definitions(weightd_core PRIVATE
    WEIGHTD_TLS_MODULE_DIR="${CMAKE_INSTALL_PREFIX}/lib/weightd")
  target_compile_definitions(weightd_core PUBLIC WEIGHTD_TLS=1)

  # The core's headers and definitions, not its code.
  add_library(weightd_tls_code OBJECT src/serve/tls.cpp)
  # A module's code, whatever the build does for the executable (the
  # sanitizer builds make no position-independent executable).
  set_target_properties(weightd_tls_code PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_definitions(weightd_tls_code PRIVATE ${WEIGHTD_CORE_PRIVATE_DEFINITIONS}
    $<TARGET_PROPERTY:weightd_core,INTERFACE_COMPILE_DEFINITIONS>)
  target_include_directories(weightd_tls_code PRIVATE $<TARGET_PROPERTY:weightd_core,INTERFACE_INCLUDE_DIRECTORIES>)
  target_link_libraries(weightd_tls_code PRIVATE nlohmann_json::nlohmann_json Boost::headers OpenSSL::SSL)

  add_library(weightd-tls MODULE $<TARGET_OBJECTS:weightd_tls_code>)
  set_target_properties(weightd-tls PROPERTIES PREFIX "")
  target_link_libraries(weightd-tls PRIVATE OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

  set(WEIGHTD_TLS_EXPORTS ${CMAKE_BINARY_DIR}/weightd-exports.list)
  add_custom_command(OUTPUT ${WEIGHTD_TLS_EXPORTS}
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} "-DOBJECTS=$<TARGET_OBJECTS:weightd_tls_code>"
      -DOUT=${WEIGHTD_TLS_EXPORTS} -P ${PROJECT_SOURCE_DIR}/cmake/tls-exports.cmake
    DEPENDS weightd_tls_code $<TARGET_OBJECTS:weightd_tls_code> ${PROJECT_SOURCE_DIR}/cmake/tls-exports.cmake
    COMMENT "Names the executable exports to the HTTPS module" VERBATIM)
  add_custom_target(weightd_tls_exports DEPENDS ${WEIGHTD_TLS_EXPORTS})

  # Asio's loop statics, defined in the program itself (src/serve/asio_statics.cpp).
  add_library(weightd_asio_statics OBJECT src/serve/asio_statics.cpp)
  target_compile_definitions(weightd_asio_statics PRIVATE ${WEIGHTD_CORE_PRIVATE_DEFINITIONS}
    $<TARGET_PROPERTY:weightd_core,INTERFACE_COMPILE_DEFINITIONS>)
  target_include_directories(weightd_asio_statics PRIVATE $<TARGET_PROPERTY:weightd_core,INTERFACE_INCLUDE_DIRECTORIES>)
  target_link_libraries(weightd_asio_statics PRIVATE Boost::headers)

  function(weightd_export_for_tls target)
    add_dependencies(${target} weightd_tls_exports weightd-tls)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:weightd_asio_statics>)
    target_link_options(${target} PRIVATE -Wl,--dynamic-list=${WEIGHTD_TLS_EXPORTS})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${WEIGHTD_TLS_EXPORTS})
  endfunction()
  message(STATUS "HTTPS: built (OpenSSL ${OPENSSL_VERSION}), as the module weightd-tls.so")
else()
  target_sources(weightd_core PRIVATE src/serve/tls_none.cpp)
  target_compile_definitions(weightd_core PUBLIC WEIGHTD_TLS=0)
  function(weightd_export_for_tls target)
  endfunction()
  message(STATUS "HTTPS: not built")
endif()
