#include "serve/event_loops.hpp"

#include <algorithm>
#include <mutex>

#include <boost/asio/post.hpp>

namespace http {
namespace {

// Every event_loops alive, so that index_of can find a loop's owner.
std::mutex registry_mutex;
std::vector<const event_loops*> registry;

}  // namespace

event_loops::event_loops(std::size_t count) {
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
        // One thread runs each loop: Asio may leave out its locking.
        loops_.push_back(std::make_unique<boost::asio::io_context>(1));
        ran_.push_back(std::make_shared<std::atomic<bool>>(true));
    }
    std::lock_guard<std::mutex> lock(registry_mutex);
    registry.push_back(this);
}

event_loops::~event_loops() {
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        registry.erase(std::remove(registry.begin(), registry.end(), this), registry.end());
    }
    // Sessions and event hubs, which live in the loops, go with them, here.
    loops_.clear();
}

bool event_loops::progressing() noexcept {
    try {
        bool all = true;
        for (std::size_t i = 0; i < loops_.size(); ++i) {
            auto ran = ran_[i];
            if (!ran->load()) {
                all = false;  // still waiting for the last one
                continue;
            }
            ran->store(false);
            boost::asio::post(*loops_[i], [ran] { ran->store(true); });
        }
        return all;
    } catch (...) {
        return false;
    }
}

std::size_t event_loops::index_of(const boost::asio::io_context& loop) noexcept {
    std::lock_guard<std::mutex> lock(registry_mutex);
    for (const event_loops* owner : registry) {
        for (std::size_t i = 0; i < owner->loops_.size(); ++i) {
            if (owner->loops_[i].get() == &loop) return i;
        }
    }
    return npos;
}

}  // namespace http
