// HTTPS on the listener: the certificate and key the service serves with,
// renewed without a restart, and the sessions that speak TLS.
//
// How it works: the pair is loaded once before serving, and a failure to
// load either file, or a key that is not the certificate's, stops the
// start with the file's name and OpenSSL's reason.  While serving, a timer
// on the first loop (the accepting one) looks at both files' size and
// modification time every recheck interval; when either moved, a new
// OpenSSL context is loaded there and taken for the connections accepted
// after it, while open ones keep theirs.  A renewal that fails keeps the
// old pair and is said once on standard error.  A TLS session is the plain
// session over Beast's SSL stream, its handshake under the first request's
// deadline.
//
// Built only where OpenSSL is (cmake/tls.cmake), into the HTTPS module
// that the first call loads (tls_module.hpp: then any call may throw
// std::runtime_error naming the module and why it did not load); elsewhere
// load_tls() says the build has no TLS.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "serve/http_application.hpp"

namespace http {

class answer_cache;

struct tls_files {
    std::string certificate;  // PEM, the server's certificate first, then its chain
    std::string key;          // PEM, the certificate's private key
};

// The pair in use, and what the files looked like when it was loaded.
class tls_certificates;

// Loads and checks the pair; throws std::runtime_error naming the file (or
// both, for a key that does not match) and OpenSSL's reason.
std::shared_ptr<tls_certificates> load_tls(const tls_files& files);

// How often the files are looked at: 30 s, or the test-only environment
// variable WEIGHTD_TEST_TLS_RECHECK_MS.
std::chrono::milliseconds tls_recheck_interval();

// Looks at the files every tls_recheck_interval() on loop (the one that
// accepts) until the loop stops.
void watch_tls(const std::shared_ptr<tls_certificates>& certificates, boost::asio::io_context& loop);

// As start_session, over TLS with the pair in use now; called on the loop
// that watches the files.
void start_tls_session(boost::asio::ip::tcp::socket socket, tls_certificates& certificates, const application& app,
                       answer_cache& cache, std::atomic<std::size_t>& open_sessions);

}  // namespace http
