// Server-Sent Events for GET "/events": every weight the reader publishes,
// every change of the port or the reader, and the reading object after
// each reading and each such change, pushed to browsers.
//
// How it works: each HTTP event loop has a hub of its own (an asio service
// of that loop) holding the loop's subscribers.  The hub is a bell of the
// state record: the reader thread's ring() only ors the change into an
// atomic and, when none was pending and the loop has subscribers, posts one
// wake-up onto the loop; the first loop's hub, once woken, posts the other
// loops' wake-ups, so that the reader never wakes two loops at one instant
// (they were then at times queued on one CPU).  On the loop, the hub renders
// the new event once and offers it to each subscriber.  A subscriber keeps
// no queue, only the sequence numbers of what it was sent: when its socket
// takes data again it gets the hub's latest weight, status and reading, so a slow
// reader costs a few hundred bytes at most and never delays the reader, the
// other subscribers or GET "/".  A subscriber whose socket has accepted
// nothing for stall_limit is dropped; a ": ping" comment goes out every
// ping_every so proxies keep the stream.  The hub's one timer runs only
// while the loop has subscribers.  The loop's other reader of the record
// (the waits for a settled reading) is woken by the same hub.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "record/status.hpp"
#include "serve/http_application.hpp"

namespace events {

// Open streams at most, over all loops, however many connections the
// server may hold; a new one beyond the bound answers 503.
constexpr std::size_t max_streams = 4096;
constexpr std::chrono::seconds ping_every{15};
constexpr std::chrono::seconds stall_limit{30};

// Streams hold their connections for hours: at a low descriptor limit
// max_streams of them would take every connection the server accepts, and
// GET "/" would wait in the backlog.  So the bound is half of max_sessions
// (the server's connections at most), and at most max_streams.  Called
// before serving; until then the bound is max_streams.
void fit_to_sessions(std::size_t max_sessions) noexcept;

// A place among the streams the bound allows, held from the request until
// its stream ends.  An empty place (the bound reached) holds nothing.
class place {
public:
    place() = default;
    place(place&& o) noexcept : held_(o.held_) { o.held_ = false; }
    place& operator=(place&& o) noexcept;
    ~place();
    // Takes a place if fewer than the bound are held.
    static place take() noexcept;
    explicit operator bool() const noexcept { return held_; }

private:
    void release() noexcept;
    bool held_ = false;
};

// The route of GET "/events": a stream while a place is free, else 503.
http::response route();

// Takes over a connection (plain or TLS) whose answer's head (status line and headers) was
// written: from here on it carries "retry: 1000", the current weight,
// status and reading, then every change.  counted is kept as long as the stream.  Runs
// on the socket's own loop.
void subscribe(http::kept_connection connection, place p, std::shared_ptr<void> counted);

// The server stops: ends loop's streams (TLS ones with close_notify), then
// calls done.  Called on loop.
void end_streams(boost::asio::io_context& loop, std::function<void()> done);

// Told on its loop, after each change the record rings (a weight, a
// reading, the port or the reader), what the record holds then: read once
// for the loop's streams and this.
class wake_listener {
public:
    virtual void woken(const status::snapshot& now) = 0;

protected:
    ~wake_listener() = default;
};

// While listener is set, loop's hub is woken by the record as it is for a
// stream, and tells it; nullptr stops that.  Called on loop.  A change the
// reader makes after this returns is told: what the caller reads of the
// record after it misses nothing.
void wake_on_changes(boost::asio::io_context& loop, wake_listener* listener);

// Streams open now (places held), over all loops.
std::size_t open_streams() noexcept;

}  // namespace events
