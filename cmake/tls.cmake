# TLS for the HTTP listener ("TlsCertificate", "TlsKey"): built where OpenSSL
# is found (Debian's libssl-dev); the Windows build has none, and refuses
# the keys.  WEIGHTD_TLS=OFF leaves TLS out on Linux too.
#
# The TLS code is part of the core and OpenSSL is linked with it: one copy
# of the core, and of Asio's per-thread state, serves plain and TLS
# connections alike.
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
  target_sources(weightd_core PRIVATE src/serve/tls.cpp)
  target_link_libraries(weightd_core PUBLIC OpenSSL::SSL OpenSSL::Crypto)
  target_compile_definitions(weightd_core PUBLIC WEIGHTD_TLS=1)
  message(STATUS "HTTPS: built (OpenSSL ${OPENSSL_VERSION})")
else()
  target_sources(weightd_core PRIVATE src/serve/tls_none.cpp)
  target_compile_definitions(weightd_core PUBLIC WEIGHTD_TLS=0)
  message(STATUS "HTTPS: not built")
endif()
