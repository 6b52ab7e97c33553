// The event loops of an HTTP server: one io_context per thread, made and
// owned here, in order (the first accepts, and the event streams' first hub
// wakes the others).  While they exist, any unit can ask a loop's place
// among them, and a watchdog can probe whether each runs what is posted.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace http {

class event_loops {
public:
    explicit event_loops(std::size_t count);
    ~event_loops();
    event_loops(const event_loops&) = delete;
    event_loops& operator=(const event_loops&) = delete;

    std::size_t size() const noexcept { return loops_.size(); }
    boost::asio::io_context& operator[](std::size_t i) const noexcept { return *loops_[i]; }
    boost::asio::io_context& first() const noexcept { return *loops_.front(); }

    // The watchdog's probe: whether every loop ran the no-op that the
    // previous call posted to it (the first call: true); then posts a new
    // one to each loop that did.  Nothing is posted unless a watchdog asks.
    // Calls must not overlap.
    bool progressing() noexcept;

    // The place of loop among those of the event_loops that made it (0 for
    // the first), or npos for a loop none of them made.
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    static std::size_t index_of(const boost::asio::io_context& loop) noexcept;

private:
    std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
    std::vector<std::shared_ptr<std::atomic<bool>>> ran_;  // the last no-op posted there has run
};

}  // namespace http
