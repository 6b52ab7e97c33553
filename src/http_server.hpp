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

// Serves app on host:port until SIGINT or SIGTERM (Ctrl+C or console close
// on Windows), then returns.  Throws std::runtime_error if the address cannot
// be resolved or bound.  The calling thread is one of the loop's threads.
void serve(const application& app, const std::string& host, std::uint16_t port);

}  // namespace http
