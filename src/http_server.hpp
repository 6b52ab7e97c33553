// A small HTTP/1.1 server on Boost.Beast: one event loop, a fixed number of
// threads, and a deadline on every request so idle or slow clients cannot
// hold up those that poll.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace http {

struct response {
    unsigned status = 200;
    std::string content_type = "text/plain";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

using handler = std::function<response()>;

// The route table: exact method and path to a handler.  Paths that match no
// route answer 404; a known path with another method answers 405.
struct application {
    std::map<std::string, std::map<std::string, handler>> routes;  // path -> method -> handler

    void route(const std::string& method, const std::string& path, handler h) {
        routes[path][method] = std::move(h);
    }
};

// Called once the server listens, with the address and the port it got
// (the system's choice when asked for port 0).
using listening_handler = std::function<void(const std::string& address, std::uint16_t port)>;

// Serves app on host:port until stop() is called, then returns.  Throws
// std::runtime_error if the address cannot be resolved or bound.  The
// calling thread is one of the loops' threads.
void serve(const application& app, const std::string& host, std::uint16_t port,
           const listening_handler& listening = {});

// Makes serve() return soon, from any thread, also before serve() began
// (it then returns as soon as it has set up).
void stop() noexcept;

}  // namespace http
