// A small HTTP/1.1 server on Boost.Beast: one event loop per thread, a
// deadline on every request so idle or slow clients cannot hold up those
// that poll, and a route table the application declares.
//
// How it works: Beast's parser reads each request within fixed limits (its
// header fields in a small block of the connection's own); the server finds
// the route by exact path and method and calls its handler with a view of
// the request; the handler's response goes out with the headers every
// answer carries (Date, the application's common headers), rendered into one
// buffer and written with one call.  A route may declare its answer cached:
// each loop then keeps the rendered bytes until the route's version changes,
// and writes only a new Date into them as seconds pass.  Each connection has
// one timer for its deadline, moved on per request rather than re-armed,
// and reads its requests through platform::socket_reader, whose waits cost
// no system call of their own on Linux.
//
// Units: http_application (what is served), event_loops (the loops and
// their probe), http_listener (accepting), http_session (one connection's
// reads and writes), http_dispatch (what a request gets), answer_cache,
// http_date, http_message (Beast's forms), cors.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "serve/http_application.hpp"
#include "serve/tls.hpp"

namespace http {

class event_loops;

// Called once the server listens, with the address and the port it got
// (the system's choice when asked for port 0).
using listening_handler = std::function<void(const std::string& address, std::uint16_t port)>;

class server {
public:
    // app must outlive the server.
    explicit server(const application& app);
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // Serves the application on host:port until stop() is called, then
    // returns; once per server.  Throws std::runtime_error if the address
    // cannot be resolved or bound, and if an exception escaped one of the
    // event loops (after stopping and joining all of them).  The calling
    // thread is one of the loops' threads.  With tls, the port speaks HTTPS
    // only; a pair that does not load throws before anything listens.
    void serve(const std::string& host, std::uint16_t port, const listening_handler& listening = {},
               const tls_files* tls = nullptr);

    // Makes serve() return soon, from any thread, also before serve() began
    // (it then returns as soon as it has set up).
    void stop() noexcept;

    // For a watchdog: whether every event loop of the running serve() ran
    // the no-op that the previous call posted to it (the first call: true);
    // then posts a new one to each loop that did.  False while serve() is
    // not running.  Safe from any thread.
    bool loops_progressing() noexcept;

private:
    const application& app_;
    std::atomic<bool> stop_requested_{false};
    std::mutex loops_mutex_;
    event_loops* loops_ = nullptr;  // while serve() runs, under loops_mutex_
};

}  // namespace http
