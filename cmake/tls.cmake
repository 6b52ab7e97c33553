# TLS for the HTTP listener ("TlsCertificate", "TlsKey"): built where OpenSSL
# is found (Debian's libssl-dev); the Windows build has none, and refuses
# the keys.  WEIGHTD_TLS=OFF leaves TLS out on Linux too.
#
# The TLS code and OpenSSL live in a module of their own, weightd-tls.so,
# beside the executable (and installed beside it), which the service loads
# only when the TLS keys are set: linked into the executable, OpenSSL alone
# would add some 2 MiB to every service's memory, TLS or not.  The module
# carries its own copy of the core code the session needs (linked from
# weightd_core, built position-independent for it) and exports one name.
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
  set_target_properties(weightd_core PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_sources(weightd_core PRIVATE src/serve/tls_loaded.cpp src/platform/tls_module_posix.cpp)
  # The installed module's folder, where the executable is installed
  # (cmake/packaging.cmake), for an executable run from elsewhere.
  target_compile_definitions(weightd_core PRIVATE
    WEIGHTD_TLS_MODULE_DIR="${CMAKE_INSTALL_PREFIX}/lib/weightd")
  target_compile_definitions(weightd_core PUBLIC WEIGHTD_TLS=1)

  add_library(weightd-tls MODULE src/serve/tls.cpp)
  set_target_properties(weightd-tls PROPERTIES PREFIX "" POSITION_INDEPENDENT_CODE ON
    LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/tls-module.map)
  target_compile_definitions(weightd-tls PRIVATE ${WEIGHTD_CORE_PRIVATE_DEFINITIONS})
  target_link_libraries(weightd-tls PRIVATE weightd_core OpenSSL::SSL OpenSSL::Crypto)
  # Only the entry is exported; the core's copy and Boost's code stay the
  # module's own.  Every symbol resolved at link time.
  target_link_options(weightd-tls PRIVATE -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/tls-module.map
    -Wl,--no-undefined)
  message(STATUS "HTTPS: built (OpenSSL ${OPENSSL_VERSION}), as the module weightd-tls.so")
else()
  target_sources(weightd_core PRIVATE src/serve/tls_none.cpp)
  target_compile_definitions(weightd_core PUBLIC WEIGHTD_TLS=0)
  message(STATUS "HTTPS: not built")
endif()
