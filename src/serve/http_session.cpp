#include "serve/http_session.hpp"

#include <memory>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "platform/process.hpp"
#include "serve/http_session_impl.hpp"

namespace http {

namespace session_detail {
namespace {

// The freed memory of fewer connections than this is not worth a trim.
constexpr std::size_t crowd = 256;

// The most sessions seen open since memory was last given back.
std::atomic<std::size_t> most_open{0};

}  // namespace

// The allocator keeps what a crowd of connections freed (their buffers lie
// among blocks still in use, and each loop's thread has a heap of its own),
// so thousands of connections that came and went would hold their memory
// for the life of the service.  A trim returns it; it walks the heaps, so
// it runs only after a crowd has gone, not for each connection.
void session_ended(std::size_t still_open) noexcept {
    std::size_t most = most_open.load(std::memory_order_relaxed);
    while (still_open > most) {
        if (most_open.compare_exchange_weak(most, still_open, std::memory_order_relaxed)) return;
    }
    if (most - still_open < crowd || still_open > most / 2) return;
    // One of the loops trims, the others go on.
    if (!most_open.compare_exchange_strong(most, still_open, std::memory_order_relaxed)) return;
    platform::release_free_memory();
}

}  // namespace session_detail

void start_session(tcp::socket socket, const application& app, answer_cache& cache,
                   std::atomic<std::size_t>& open_sessions) {
    using session_detail::plain_transport;
    std::make_shared<session_detail::session<plain_transport>>(app, cache, open_sessions, std::move(socket))->start();
}

}  // namespace http
