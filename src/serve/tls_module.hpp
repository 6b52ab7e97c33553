// The HTTPS module's interface: the table of functions the service reaches
// TLS through.  The module (weightd-tls.so, cmake/tls.cmake) carries
// OpenSSL, so a service without the TLS keys never maps it: the service
// loads the module only when it first needs TLS (tls_loaded.cpp).
//
// The table passes C++ objects (the application, the answer cache, the
// loop) by reference: the module is built with the service, by the same
// compiler from the same tree, and holds no copy of the core: what it uses
// of it binds at load time to the executable's own (cmake/tls.cmake).  The version says the
// table's shape; a module whose version or size is not this build's is
// refused.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "serve/http_application.hpp"

namespace http {

class answer_cache;
class tls_certificates;
struct tls_files;

struct tls_module_api {
    std::uint32_t version;  // tls_module_version
    std::uint32_t size;     // sizeof(tls_module_api)
    std::shared_ptr<tls_certificates> (*load)(const tls_files& files);
    std::chrono::milliseconds (*recheck_interval)();
    void (*watch)(const std::shared_ptr<tls_certificates>& certificates);
    void (*start_session)(boost::asio::ip::tcp::socket socket, tls_certificates& certificates, const application& app,
                          answer_cache& cache, std::atomic<std::size_t>& open_sessions);
};

// Raised whenever the table or what it passes changes.
inline constexpr std::uint32_t tls_module_version = 2;

// The module's one exported name.
inline constexpr const char* tls_module_entry = "weightd_tls_module";

}  // namespace http

// The module's entry point (tls.cpp): the table.
extern "C" const http::tls_module_api* weightd_tls_module();
