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
// Requests no route takes are answered by the server itself (404, 405, 4xx
// for malformed ones) with the same common headers, so a browser page sees
// their real status; so are HEAD (a GET route's answer without its body)
// and OPTIONS (the CORS preflight) on a known path.  A route may keep its
// connection after the head of its answer (an event stream).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace http {

// One request as a handler sees it.  The views point into the server's
// buffers and are valid only during the handler's call.
struct request {
    std::string_view method;  // as sent, e.g. "GET"
    std::string_view path;    // "/status"; the absolute form's scheme and host removed
    std::string_view query;   // after '?', without it; "" if none

    // The value of the first header field with this name (case-insensitive),
    // or nullopt if the request has none.
    std::optional<std::string_view> header(std::string_view name) const;
    // The value of the first "name=value" pair of the query string with this
    // name (taken as is, not percent-decoded); nullopt if absent.  A bare
    // "name" gives "".
    std::optional<std::string_view> param(std::string_view name) const;

    const void* fields = nullptr;  // the server's header fields, read by header()
};

// How a route keeps its connection (an event stream): once the head of its
// answer is written (with no Content-Length: the body ends with the
// connection), the server hands over the socket and a token that counts it
// among the open connections until the token is destroyed.
using keeper = std::function<void(boost::asio::ip::tcp::socket socket, std::shared_ptr<void> counted)>;

struct response {
    unsigned status = 200;
    std::string content_type = "text/plain";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // added to the common ones
    keeper keep = nullptr;  // set: the answer is a stream (body unused)
};

using handler = std::function<response(const request&)>;

// A route: its handler, and whether its answer may be kept.  A cached
// route's answer depends on the request only through its kind (HTTP
// version, keep-alive, HEAD), and changes only when its version function's
// number does; that number must never come back to an earlier value (a
// count of changes, not a value that may return).  Each event loop renders
// the handler's answer to bytes once per kind and version, reads the
// version before the handler runs, and sends the same bytes to every such
// request; a new second only writes the new Date over the old one.  An
// event stream's answer, or a handler that throws, is not kept.
struct route_entry {
    handler handle;
    std::function<std::uint64_t()> version;  // set: the answer is cached

    route_entry& cached(std::function<std::uint64_t()> v) {
        version = std::move(v);
        return *this;
    }
};

// The route table: exact method and path to a handler.  Paths that match no
// route answer 404.  On a known path without a route of its own, HEAD gets
// the GET route's status and headers and no body, OPTIONS a 204 preflight
// answer (Access-Control-Allow-Methods, -Headers echoing the request's,
// -Max-Age 600, -Private-Network when asked), any other method 405 with an
// Allow header.  A handler that throws gets a 500.
struct application {
    // Transparent comparators: a request's path and method are looked up as
    // they lie in the parser's buffer, without a copy.
    using methods = std::map<std::string, route_entry, std::less<>>;
    std::map<std::string, methods, std::less<>> routes;  // path -> method -> handler

    // Header fields on every answer, the server's own 404, 405 and 4xx
    // included (e.g. Access-Control-Allow-Origin).  A route's own header of
    // the same name replaces the common one.
    std::vector<std::pair<std::string, std::string>> common_headers;

    route_entry& route(const std::string& method, const std::string& path, handler h) {
        auto& r = routes[path][method];
        r = {std::move(h), nullptr};
        return r;
    }
    route_entry& get(const std::string& path, handler h) { return route("GET", path, std::move(h)); }
};

// Called once the server listens, with the address and the port it got
// (the system's choice when asked for port 0).
using listening_handler = std::function<void(const std::string& address, std::uint16_t port)>;

// Serves app on host:port until stop() is called, then returns.  Throws
// std::runtime_error if the address cannot be resolved or bound, and if an
// exception escaped one of the event loops (after stopping and joining all
// of them).  The calling thread is one of the loops' threads.
void serve(const application& app, const std::string& host, std::uint16_t port,
           const listening_handler& listening = {});

// Makes serve() return soon, from any thread, also before serve() began
// (it then returns as soon as it has set up).
void stop() noexcept;

// For a watchdog: whether every event loop of the running serve() ran the
// no-op that the previous call posted to it (the first call: true); then
// posts a new one to each loop that did.  False while serve() is not
// running.  Safe from any thread.
bool loops_progressing() noexcept;

}  // namespace http
