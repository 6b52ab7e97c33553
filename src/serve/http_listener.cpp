#include "serve/http_listener.hpp"

#include <chrono>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio.hpp>

#include "platform/process.hpp"
#include "serve/http_session.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

constexpr auto accept_retry_pause = std::chrono::milliseconds(100);

// Accepts on the first loop and hands each connection to the loops in
// turn.  Every loop runs on one thread of its own, so a connection's
// handlers never run concurrently and need no strand, and the threads share
// no queue or lock: sharing one loop between threads cost more than all of
// a request's own work.
//
// Clients must not take the descriptors the rest of the process needs (the
// reader's port and logs): at max_sessions open connections the listener
// stops accepting, and looks again every accept_retry_pause.  Further
// clients wait in the kernel's backlog meanwhile.
class listener : public std::enable_shared_from_this<listener> {
public:
    listener(const event_loops& loops, std::vector<answer_cache>& caches, tcp::acceptor acceptor,
             const application& app, std::atomic<std::size_t>& open_sessions, std::size_t max_sessions,
             std::shared_ptr<tls_certificates> tls)
        : loops_(loops),
          caches_(caches),
          acceptor_(std::move(acceptor)),
          retry_(loops.first()),
          app_(app),
          open_sessions_(open_sessions),
          max_sessions_(max_sessions),
          tls_(std::move(tls)) {}

    void accept() {
        if (open_sessions_ >= max_sessions_) {
            pause();
            return;
        }
        asio::io_context& target = loops_[next_];
        answer_cache& cache = caches_[next_];
        next_ = (next_ + 1) % loops_.size();
        acceptor_.async_accept(target, [self = shared_from_this(), &cache](error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted) return;
            if (ec) {
                // Out of descriptors all the same (other parts of the
                // process used them): pause instead of spinning on the same
                // error, and let closing sessions free some.
                self->pause();
                return;
            }
            error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            if (self->tls_)
                start_tls_session(std::move(socket), *self->tls_, self->app_, cache, self->open_sessions_);
            else
                start_session(std::move(socket), self->app_, cache, self->open_sessions_);
            self->accept();
        });
    }

private:
    void pause() {
        retry_.expires_after(accept_retry_pause);
        retry_.async_wait([self = shared_from_this()](error_code ec) {
            if (!ec) self->accept();
        });
    }

    const event_loops& loops_;
    std::vector<answer_cache>& caches_;  // one per loop, used only there
    std::size_t next_ = 0;
    tcp::acceptor acceptor_;
    asio::steady_timer retry_;
    const application& app_;
    std::atomic<std::size_t>& open_sessions_;
    const std::size_t max_sessions_;
    const std::shared_ptr<tls_certificates> tls_;  // renewed off the loops; each accept takes the pair of the moment
};

// Descriptors kept free of clients for the rest of the process: the
// reader's port and its log appends, the error log, name lookups, MQTT.
constexpr unsigned long descriptor_reserve = 64;

// How many connections may be open at once: the descriptor limit less the
// reserve and less what is open when serving starts (standard streams, the
// loops' own descriptors, the listening socket).  Counting sessions, not
// the process's descriptors, keeps the check free of system calls; the
// reserve covers what other parts open later.
std::size_t session_limit() {
    const unsigned long limit = platform::open_file_limit();
    if (limit == 0) return std::numeric_limits<std::size_t>::max();
    const unsigned long taken = descriptor_reserve + platform::open_descriptors();
    return limit > taken + 1 ? limit - taken : 1;
}

tcp::endpoint resolve(asio::io_context& ioc, const std::string& host, std::uint16_t port) {
    error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (!ec) return {address, port};
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
    if (ec || results.empty()) {
        throw std::runtime_error("cannot resolve listening address \"" + host +
                                 "\": " + (ec ? ec.message() : "no address"));
    }
    return results.begin()->endpoint();
}

tcp::acceptor listen_on(asio::io_context& ioc, const tcp::endpoint& endpoint, const std::string& shown) {
    tcp::acceptor acceptor(ioc);
    auto fail = [&](const char* step, const error_code& ec) {
        return std::runtime_error("cannot listen on " + shown + ": " + step + ": " + ec.message());
    };
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) throw fail("open", ec);
    // Lets a restarted service bind while old connections linger in
    // TIME_WAIT, where that cannot let another process take a port in use.
    if (platform::reuse_address_is_safe()) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) throw fail("bind", ec);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw fail("listen", ec);
    return acceptor;
}

}  // namespace

tcp::acceptor open_acceptor(asio::io_context& loop, const std::string& host, std::uint16_t port) {
    return listen_on(loop, resolve(loop, host, port), host + " port " + std::to_string(port));
}

void start_listener(const event_loops& loops, std::vector<answer_cache>& caches, tcp::acceptor acceptor,
                    const application& app, std::atomic<std::size_t>& open_sessions,
                    std::shared_ptr<tls_certificates> tls) {
    const std::size_t max_sessions = session_limit();
    if (app.on_session_limit) app.on_session_limit(max_sessions);
    if (tls) watch_tls(tls);
    std::make_shared<listener>(loops, caches, std::move(acceptor), app, open_sessions, max_sessions, std::move(tls))
        ->accept();
}

}  // namespace http
