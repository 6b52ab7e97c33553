#include "http_server.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform.hpp"

#ifndef WEIGHTD_HTTP_THREADS
#define WEIGHTD_HTTP_THREADS 2
#endif

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// One deadline covers a whole request, from the first wait to the last byte,
// so a client trickling a byte at a time is dropped as surely as a silent
// one.  The same deadline bounds writing the answer to a client that stops
// reading.
constexpr auto request_deadline = std::chrono::seconds(5);
constexpr std::uint32_t header_limit = 8 * 1024;
constexpr std::uint64_t body_limit = 8 * 1024;
constexpr auto drain_deadline = std::chrono::seconds(2);
constexpr std::size_t drain_limit = 1024 * 1024;
constexpr auto accept_retry_pause = std::chrono::milliseconds(100);

class session : public std::enable_shared_from_this<session> {
public:
    session(tcp::socket socket, const application& app)
        : stream_(std::move(socket)), buffer_(header_limit + body_limit + 1024), app_(app) {}

    void start() {
        asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_request(); });
    }

private:
    void read_request() {
        parser_.emplace();
        parser_->header_limit(header_limit);
        parser_->body_limit(body_limit);
        stream_.expires_after(request_deadline);
        bhttp::async_read(stream_, buffer_, *parser_,
                          [self = shared_from_this()](error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(error_code ec) {
        if (ec) {
            if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
                // Malformed or oversized: say so, then hang up, since the
                // rest of the stream cannot be trusted to frame requests.
                unsigned status = 400;
                if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) status = 431;
                if (ec == bhttp::error::body_limit) status = 413;
                answer_error(status);
            } else {
                close();
            }
            return;
        }
        respond(parser_->get());
    }

    void respond(const bhttp::request<bhttp::string_body>& req) {
        std::string_view target = req.target();
        std::string_view path = target.substr(0, target.find('?'));
        response r;
        auto route = app_.routes.find(std::string(path));
        if (route == app_.routes.end()) {
            r = {404, "text/plain", "Not Found\n", {}};
        } else {
            auto h = route->second.find(std::string(req.method_string()));
            if (h == route->second.end()) {
                std::string allow;
                for (const auto& m : route->second) allow += (allow.empty() ? "" : ", ") + m.first;
                r = {405, "text/plain", "Method Not Allowed\n", {{"Allow", allow}}};
            } else {
                try {
                    r = h->second();
                } catch (const std::exception&) {
                    r = {500, "text/plain", "Internal Server Error\n", {}};
                }
            }
        }
        send(std::move(r), req.version(), req.keep_alive());
    }

    void answer_error(unsigned status) {
        const char* text = status == 431 ? "Request Header Fields Too Large\n"
                           : status == 413 ? "Payload Too Large\n"
                                           : "Bad Request\n";
        rejected_ = true;
        send({status, "text/plain", text, {}}, 11, false);
    }

    void send(response r, unsigned version, bool keep_alive) {
        res_ = {};
        res_.version(version);
        res_.result(r.status);
        res_.set(bhttp::field::content_type, r.content_type);
        for (auto& [name, value] : r.headers) res_.set(name, value);
        res_.body() = std::move(r.body);
        res_.keep_alive(keep_alive);
        res_.prepare_payload();
        stream_.expires_after(request_deadline);
        bhttp::async_write(stream_, res_, [self = shared_from_this()](error_code ec, std::size_t) {
            self->on_write(ec);
        });
    }

    void on_write(error_code ec) {
        if (ec) return;  // the stream is closed with the session
        if (rejected_) {
            drain();
            return;
        }
        if (!res_.keep_alive()) {
            close();
            return;
        }
        read_request();
    }

    // After refusing a request, the client may still be sending it.  Closing
    // with unread data makes the kernel reset the connection, and the client
    // may lose the answer it has not read yet; so stop sending, read and
    // discard for a short while, then close.
    void drain() {
        if (!drain_started_) {
            drain_started_ = true;
            error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            stream_.expires_after(drain_deadline);
        }
        buffer_.clear();
        stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](error_code ec, std::size_t n) {
            self->drained_ += n;
            if (ec || self->drained_ > drain_limit) {
                self->close();
                return;
            }
            self->drain();
        });
    }

    void close() {
        error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.socket().close(ignored);
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    bhttp::response<bhttp::string_body> res_;
    const application& app_;
    bool rejected_ = false;
    bool drain_started_ = false;
    std::size_t drained_ = 0;
};

// Accepts on the first loop and hands each connection to the loops in
// turn.  Every loop runs on one thread of its own, so a connection's
// handlers never run concurrently and need no strand, and the threads share
// no queue or lock: sharing one loop between threads cost more than all of
// a request's own work.
class listener : public std::enable_shared_from_this<listener> {
public:
    listener(const std::vector<std::unique_ptr<asio::io_context>>& loops, tcp::acceptor acceptor,
             const application& app)
        : loops_(loops), acceptor_(std::move(acceptor)), retry_(*loops.front()), app_(app) {}

    void accept() {
        asio::io_context& target = *loops_[next_];
        next_ = (next_ + 1) % loops_.size();
        acceptor_.async_accept(target, [self = shared_from_this()](error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted) return;
            if (ec) {
                // Usually out of descriptors: pause instead of spinning on
                // the same error, and let closing sessions free some.
                self->retry_.expires_after(accept_retry_pause);
                self->retry_.async_wait([self](error_code wait_ec) {
                    if (!wait_ec) self->accept();
                });
                return;
            }
            error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            std::make_shared<session>(std::move(socket), self->app_)->start();
            self->accept();
        });
    }

private:
    const std::vector<std::unique_ptr<asio::io_context>>& loops_;
    std::size_t next_ = 0;
    tcp::acceptor acceptor_;
    asio::steady_timer retry_;
    const application& app_;
};

tcp::endpoint resolve(asio::io_context& ioc, const std::string& host, std::uint16_t port) {
    error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (!ec) return {address, port};
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
    if (ec || results.empty()) {
        throw std::runtime_error("cannot resolve listening address \"" + host + "\": " +
                                 (ec ? ec.message() : "no address"));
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
#ifndef _WIN32
    // Lets a restarted service bind while old connections linger in
    // TIME_WAIT.  Not on Windows, where the same option lets a second
    // process steal a port that is in use.
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
    acceptor.bind(endpoint, ec);
    if (ec) throw fail("bind", ec);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw fail("listen", ec);
    return acceptor;
}

std::atomic<bool> stop_requested{false};
std::atomic<asio::io_context*> running_loop{nullptr};

}  // namespace

void stop() noexcept {
    stop_requested = true;
    if (auto* ioc = running_loop.load()) ioc->stop();
}

void serve(const application& app, const std::string& host, std::uint16_t port,
           const listening_handler& listening) {
    platform::raise_open_file_limit();
    constexpr int threads = WEIGHTD_HTTP_THREADS > 0 ? WEIGHTD_HTTP_THREADS : 1;
    std::vector<std::unique_ptr<asio::io_context>> loops;
    for (int i = 0; i < threads; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
    asio::io_context& ioc = *loops.front();

    const std::string shown = host + " port " + std::to_string(port);
    std::optional<tcp::acceptor> acceptor;
    try {
        acceptor.emplace(listen_on(ioc, resolve(ioc, host, port), shown));
    } catch (...) {
        std::throw_with_nested(std::runtime_error("http::serve: opening the listening socket"));
    }
    const tcp::endpoint bound = acceptor->local_endpoint();
    std::make_shared<listener>(loops, std::move(*acceptor), app)->accept();

    // A stop asked for before this point is seen here; one asked for later
    // finds the loop.
    running_loop = &ioc;
    if (stop_requested) ioc.stop();
    if (listening) listening(bound.address().to_string(), bound.port());

    // The other loops run until the first one stops, with or without
    // connections of their own.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
    std::vector<std::thread> helpers;
    for (int i = 1; i < threads; ++i) {
        keep.push_back(asio::make_work_guard(*loops[i]));
        helpers.emplace_back([&loop = *loops[i]] { loop.run(); });
    }
    ioc.run();
    for (int i = 1; i < threads; ++i) loops[i]->stop();
    for (auto& t : helpers) t.join();
    running_loop = nullptr;
}

}  // namespace http
