// What the HTTP server serves: requests as handlers see them, their
// answers, and the application's route table.
//
// Requests no route takes are answered by the server itself (404, 405, 4xx
// for malformed ones) with the application's common headers, so a browser
// page sees their real status; so are HEAD (a GET route's answer without
// its body) and OPTIONS (the CORS preflight) on a known path.  A route may
// keep its connection after the head of its answer (an event stream), or
// answer later (a request that waits for the scale).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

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
    // The connection's peer (taken once when it opened, no call per
    // request); null where none is known.
    const boost::asio::ip::tcp::endpoint* client = nullptr;
};

// A TLS connection handed to a route that keeps it: its reads and writes
// go through the TLS session, asynchronously (a TLS write may have to wait
// for a read and back, so it cannot be tried on a non-blocking socket as a
// plain one is).  One read and one write may be pending at once; closing
// socket() ends both with operation_aborted.
class secure_stream {
public:
    using done_fn = std::function<void(const boost::system::error_code& ec, std::size_t n)>;
    virtual ~secure_stream() = default;
    virtual boost::asio::ip::tcp::socket& socket() = 0;
    // Writes all of data (kept valid by the caller until done).
    virtual void async_write(boost::asio::const_buffer data, done_fn done) = 0;
    virtual void async_read_some(boost::asio::mutable_buffer into, done_fn done) = 0;
    // Sends close_notify and waits for the client's own or its close;
    // nothing else may be pending.  Closing socket() ends it too.
    virtual void async_goodbye(std::function<void()> done) = 0;
};

// A kept connection: a plain socket, or (secure set) TLS over one.
struct kept_connection {
    boost::asio::ip::tcp::socket plain;
    std::unique_ptr<secure_stream> secure;

    boost::asio::ip::tcp::socket& socket() { return secure ? secure->socket() : plain; }
};

// How a route keeps its connection (an event stream): once the head of its
// answer is written (with no Content-Length: the body ends with the
// connection), the server hands over the connection and a token that counts
// it among the open connections until the token is destroyed.
using keeper = std::function<void(kept_connection connection, std::shared_ptr<void> counted)>;

struct response;

// An answer that comes later.  The server calls the route's later_fn on the
// request's own loop with that loop and a one-shot answer_fn, and keeps the
// connection (counted among the open ones) until the answer comes: the
// route calls answer exactly once, on that loop, at once or later (a call
// after the connection went does nothing).  What later_fn returns is the
// cancel path: the server calls it, at most once and never after the
// answer, when the connection goes first (the client closed or broke it,
// the deadline passed, the server stops); the route then forgets the wait
// and must not answer.  The answer is written like any other (the common
// headers, keep-alive, HEAD without its body), and keep-alive goes on.
using answer_fn = std::function<void(response answer)>;
using cancel_fn = std::function<void()>;
using later_fn = std::function<cancel_fn(boost::asio::io_context& loop, answer_fn answer)>;

struct response {
    unsigned status = 200;
    std::string content_type = "text/plain";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // added to the common ones
    keeper keep = nullptr;                                     // set: the answer is a stream (body unused)
    // A cached route's answer: the version of what it shows, taken in the
    // same read as the body's data, so the answer is kept under the version
    // it belongs to.  Unset: kept under the version read before the
    // handler ran.
    std::optional<std::uint64_t> version = std::nullopt;
    // Set: "not yet"; the answer comes through later (the rest of this
    // response is unused).  wait_at_most: how long the route may take to
    // answer; the connection's deadline is that plus a margin, so a
    // waiting request is never cut before its own timeout.
    later_fn later = nullptr;
    std::chrono::milliseconds wait_at_most{0};
};

using handler = std::function<response(const request&)>;

// A route: its handler, and whether its answer may be kept.  A cached
// route's answer depends on the request only through its kind (HTTP
// version, keep-alive, HEAD), and changes only when its version function's
// number does; that number must never come back to an earlier value (a
// count of changes, not a value that may return).  Each event loop renders
// the handler's answer to bytes once per kind and version, keeps it under
// the version the handler says it shows (else the version read before the
// handler ran), and sends the same bytes to every such request; a new
// second only writes the new Date over the old one.  An event stream's
// answer, one that comes later, or a handler that throws, is not kept.
struct route_entry {
    handler handle;
    std::function<std::uint64_t()> version;  // set: the answer is cached
    // Set: the request headers a page of another origin may send to this
    // route ("Authorization" for a command), and to a page "AllowOrigin"
    // lets in only.  The path's preflight then offers such routes' methods
    // and these headers alone, whatever it is asked, and offers nothing to
    // other pages.  Unset: the preflight offers every method of the path
    // and echoes the headers asked for.
    std::optional<std::string> cross_origin_headers;

    route_entry& cached(std::function<std::uint64_t()> v) {
        version = std::move(v);
        return *this;
    }
    route_entry& guarded(std::string headers) {
        cross_origin_headers = std::move(headers);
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

    // Set: the origins whose pages may read the service.  An answer then
    // carries Access-Control-Allow-Origin with the request's Origin when it
    // is one of these (compared exactly: browsers send it lowercase), none
    // otherwise, and Vary: Origin either way; cached answers are kept per
    // origin.
    std::vector<std::string> allowed_origins;

    // Told once, before the first connection, how many connections the
    // server holds at most (few at a low descriptor limit), so that
    // answers that keep their connection (streams) can leave room for the
    // others.  May be empty.
    std::function<void(std::size_t max_sessions)> on_session_limit;

    // Told on each loop, while it still runs, that the server stops: ends
    // the connections the application keeps there (streams), and calls done
    // once they have gone.  The server waits for that a moment at most.
    // May be empty.
    std::function<void(boost::asio::io_context& loop, std::function<void()> done)> on_stopping;

    route_entry& route(const std::string& method, const std::string& path, handler h) {
        auto& r = routes[path][method];
        r = {std::move(h), nullptr, std::nullopt};
        return r;
    }
    route_entry& get(const std::string& path, handler h) { return route("GET", path, std::move(h)); }
};

}  // namespace http
