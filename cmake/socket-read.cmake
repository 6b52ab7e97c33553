# Which read a connection's bytes come through (src/platform/platform_socket.hpp).
#
# The Linux read (src/platform/platform_socket_linux.cpp) is an operation of Asio's
# own epoll reactor and saves a system call per keep-alive request, but it
# is written against names in Asio's detail namespace, which any Boost
# release may change, and relies on what the reactor does with them (the
# events epoll last reported, re-arming with the registered events, a read
# that reports the socket exhausted).  A compile proves the names only, so
# it is built only for a Boost on which its behaviour tests ran (the list
# below), and there only where cmake/socket-read-probe.cpp, which uses those
# names as that file does, compiles against it.  Everywhere else (Windows, another Boost)
# the portable read (src/platform/platform_socket_portable.cpp, plain
# async_read_some) is built.
# WEIGHTD_PORTABLE_SOCKET_READ=ON builds the portable read on Linux too, so
# both can be tested on one machine.
#
# Sets WEIGHTD_SOCKET_READ to "epoll" or "portable" (the tests read it).
option(WEIGHTD_PORTABLE_SOCKET_READ "Build the portable socket read even where the epoll reactor's read compiles" OFF)

# The Boost releases the read's behaviour tests ran on: the system's (1.74)
# in the normal build, and 1.81 in scripts/test-boost181, which builds the
# service and those tests against it and runs them.  Another release is
# added here once they pass on it.
set(WEIGHTD_EPOLL_READ_TESTED_BOOST 1.74.0 1.81.0)

if(WIN32)
  set(WEIGHTD_SOCKET_READ portable)
  set(_socket_read_why "not Linux")
elseif(WEIGHTD_PORTABLE_SOCKET_READ)
  set(WEIGHTD_SOCKET_READ portable)
  set(_socket_read_why "WEIGHTD_PORTABLE_SOCKET_READ is ON")
elseif(NOT Boost_VERSION IN_LIST WEIGHTD_EPOLL_READ_TESTED_BOOST)
  set(WEIGHTD_SOCKET_READ portable)
  list(JOIN WEIGHTD_EPOLL_READ_TESTED_BOOST ", " _tested)
  set(_socket_read_why "Boost ${Boost_VERSION}: the epoll reactor's read is tested on Boost ${_tested} only, see WEIGHTD_EPOLL_READ_TESTED_BOOST in cmake/socket-read.cmake")
else()
  # Probed again only when the Boost, the compiler or the probe changes:
  # compiling Asio's reactor would cost seconds of every configure.
  get_target_property(_boost_include Boost::headers INTERFACE_INCLUDE_DIRECTORIES)
  file(MD5 ${CMAKE_CURRENT_LIST_DIR}/socket-read-probe.cpp _probe_md5)
  set(_socket_read_key "${Boost_VERSION}|${_boost_include}|${CMAKE_CXX_COMPILER}|${CMAKE_CXX_FLAGS}|${_probe_md5}")
  if(NOT "${WEIGHTD_EPOLL_READ_PROBED_FOR}" STREQUAL "${_socket_read_key}")
    set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)  # compiled, never linked
    try_compile(_epoll_read_compiles ${CMAKE_BINARY_DIR}/socket-read-probe
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/socket-read-probe.cpp
      COMPILE_DEFINITIONS -DBOOST_ASIO_NO_DEPRECATED
      LINK_LIBRARIES Boost::headers Threads::Threads
      CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF
      OUTPUT_VARIABLE _socket_read_output)
    unset(CMAKE_TRY_COMPILE_TARGET_TYPE)
    set(WEIGHTD_EPOLL_READ_COMPILES ${_epoll_read_compiles} CACHE INTERNAL "cmake/socket-read-probe.cpp compiles")
    set(WEIGHTD_EPOLL_READ_PROBED_FOR "${_socket_read_key}" CACHE INTERNAL "what the probe was compiled against")
    if(_epoll_read_compiles)
      file(REMOVE ${CMAKE_BINARY_DIR}/socket-read-probe.log)
    else()
      file(WRITE ${CMAKE_BINARY_DIR}/socket-read-probe.log "${_socket_read_output}")
    endif()
  endif()
  if(WEIGHTD_EPOLL_READ_COMPILES)
    set(WEIGHTD_SOCKET_READ epoll)
  else()
    set(WEIGHTD_SOCKET_READ portable)
    set(_socket_read_why "Asio's epoll reactor differs from what platform_socket_linux.cpp needs, see ${CMAKE_BINARY_DIR}/socket-read-probe.log")
  endif()
endif()

if(WEIGHTD_SOCKET_READ STREQUAL "epoll")
  target_sources(weightd_core PRIVATE src/platform/platform_socket_linux.cpp)
  message(STATUS "Socket read: Asio's epoll reactor (Boost ${Boost_VERSION})")
else()
  target_sources(weightd_core PRIVATE src/platform/platform_socket_portable.cpp)
  message(STATUS "Socket read: portable async_read_some (${_socket_read_why})")
endif()
