// HTTPS on the listener: the certificate and key the service serves with,
// renewed without a restart, and the sessions that speak TLS.
//
// How it works: the pair is loaded once before serving, and a failure to
// load either file, or a key that is not the certificate's, stops the
// start with the file's name (and key) and the reason, the system's or
// OpenSSL's.  Only regular files are read: each is opened without waiting
// and refused, unread, when the open descriptor is a FIFO, a device or a
// socket (platform::read_regular_file), so no file can hold the start,
// --check-config or a renewal for good.  While serving, a thread of its
// own reads both files every recheck interval and compares a SHA-256 of
// their bytes with the last look's (a renewal that keeps size and time,
// as cp -p does, is seen too); when either changed, a new OpenSSL context
// is loaded there and handed, under a lock, to the accepting loop, which
// takes it for the connections accepted after it, while open ones keep
// theirs.  No file is ever read on an HTTP loop.  A renewal that fails
// (a file unreadable or not regular, no PEM, a key of another pair) keeps
// the old pair and is said once on standard error.  A TLS session is the plain
// session over Beast's SSL stream, its handshake under the first request's
// deadline; a client that begins in plain HTTP gets a 400 saying the port
// speaks HTTPS, in the clear, and no TLS engine.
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

#include <boost/asio/ip/tcp.hpp>

#include "serve/http_application.hpp"

namespace http {

class answer_cache;

struct tls_files {
    std::string certificate;  // PEM, the server's certificate first, then its chain
    std::string key;          // PEM, the certificate's private key
};

// The pair in use, what the files held when it was loaded, and the thread
// that renews it.
class tls_certificates;

// Loads and checks the pair; throws std::runtime_error naming the file (or
// both, for a key that does not match) and OpenSSL's reason.
std::shared_ptr<tls_certificates> load_tls(const tls_files& files);

// How often the files are looked at: 30 s, or the test-only environment
// variable WEIGHTD_TEST_TLS_RECHECK_MS.
std::chrono::milliseconds tls_recheck_interval();

// Looks at the files every tls_recheck_interval() on a thread of its own,
// never on an HTTP loop, until certificates is destroyed (with the
// listener).  Throws std::system_error when no thread can be started.
void watch_tls(const std::shared_ptr<tls_certificates>& certificates);

// As start_session, over TLS with the pair in use now; called on the loop
// that accepts.
void start_tls_session(boost::asio::ip::tcp::socket socket, tls_certificates& certificates, const application& app,
                       answer_cache& cache, std::atomic<std::size_t>& open_sessions);

}  // namespace http
