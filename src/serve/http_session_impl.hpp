// A connection's session, over a plain socket (http_session.cpp) or TLS
// (tls.cpp): one template, so both serve by the same code.  The session
// only reads requests and writes answers; what a request gets comes from
// dispatch (http_dispatch.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio.hpp>

#include "platform/platform_socket.hpp"
#include "serve/answer_cache.hpp"
#include "serve/http_application.hpp"
#include "serve/http_dispatch.hpp"
#include "serve/http_message.hpp"

namespace http {
namespace session_detail {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using tcp = asio::ip::tcp;

// One deadline covers a whole request, from the first wait to the last byte,
// so a client trickling a byte at a time is dropped as surely as a silent
// one.  The same deadline bounds writing the answer to a client that stops
// reading.
inline constexpr auto request_deadline = std::chrono::seconds(5);
inline constexpr std::uint32_t header_limit = 8 * 1024;
inline constexpr std::uint64_t body_limit = 8 * 1024;
inline constexpr auto drain_deadline = std::chrono::seconds(2);
inline constexpr std::size_t drain_limit = 1024 * 1024;

inline constexpr char continue_answer[] = "HTTP/1.1 100 Continue\r\n\r\n";

// Transport is plain_transport (below) or TLS's (tls.cpp): its
// stream, whether it is secure, the stream's socket (lowest()), and for TLS
// the handshake and the hand-over of a kept connection.  Over TLS a read or
// a write cannot be tried on the non-blocking socket (either may need the
// other), so a secure session reads and writes only asynchronously.
template <class Transport>
class session : public std::enable_shared_from_this<session<Transport>> {
    using stream_type = typename Transport::stream;
    static constexpr bool secure = Transport::secure;
    using std::enable_shared_from_this<session<Transport>>::shared_from_this;

public:
    session(stream_type stream, std::shared_ptr<void> hold, const application& app, answer_cache& cache,
            std::atomic<std::size_t>& open_sessions)
        : socket_(std::move(stream)),
          hold_(std::move(hold)),
          timer_(lowest().get_executor()),
          buffer_(header_limit + body_limit + 1024),
          app_(app),
          cache_(cache),
          open_sessions_(open_sessions) {
        ++open_sessions_;
    }
    ~session() { --open_sessions_; }
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    void start() {
        asio::dispatch(lowest().get_executor(), [self = shared_from_this()] {
            // For write_bytes' first attempt; the asynchronous operations
            // work either way.
            error_code ignored;
            self->lowest().non_blocking(true, ignored);
            self->deadline_ = clock::now() + request_deadline;
            self->watch();
            if constexpr (secure) {
                // Under the first request's deadline: a client that stalls
                // in the handshake goes like one that stalls in its request.
                Transport::handshake(self->socket_, [self](const error_code& ec) {
                    if (ec) {
                        self->close();
                        return;
                    }
                    self->read_request();
                });
            } else {
                self->read_request();
            }
        });
    }

private:
    using clock = std::chrono::steady_clock;

    tcp::socket& lowest() { return Transport::lowest(socket_); }

    // Every wait has a deadline, kept by one timer per connection that is
    // not re-armed for each request: a request only moves deadline_ on,
    // and the timer, when it fires before that, waits again until then.
    // Past the deadline it closes the socket, which ends the pending
    // operation.
    void watch() {
        timer_.expires_at(deadline_);
        timer_.async_wait([self = shared_from_this()](error_code ec) {
            if (ec || self->finished_) return;
            if (clock::now() >= self->deadline_) {
                self->close();
                return;
            }
            self->watch();
        });
    }

    void set_deadline(clock::duration d) {
        const auto at = clock::now() + d;
        const bool sooner = at < deadline_;
        deadline_ = at;
        if (sooner) {
            timer_.cancel();
            watch();
        }
    }

    void read_request() {
        // The previous request's fields go first, so their block is free.
        parser_.reset();
        parser_.emplace(std::piecewise_construct, std::make_tuple(),
                        std::make_tuple(arena_allocator<char>(fields_arena_)));
        parser_->header_limit(header_limit);
        parser_->body_limit(body_limit);
        set_deadline(request_deadline);
        if constexpr (secure) {
            // Beast parses what the buffer holds first, then reads through TLS.
            bhttp::async_read_header(socket_, buffer_, *parser_,
                                     [self = shared_from_this()](error_code ec, std::size_t) { self->on_header(ec); });
        } else if (buffer_.size() > 0) {
            // Pipelined: the next request is here already.  Posted, so a long
            // batch does not nest one answer's calls inside the last's.
            asio::post(lowest().get_executor(), [self = shared_from_this()] { self->read_header(); });
        } else {
            await_bytes();
        }
    }

    // The head of a request is read when the socket has bytes, not tried at
    // once: right after an answer the client's next request is not there
    // yet, and a read would only fail and cost a system call.
    void await_bytes() {
        const std::size_t size = beast::read_size(buffer_, 65536);
        if (size == 0) {
            read_header();  // full: the parser reports the overflow
            return;
        }
        reader_.async_read(socket_, buffer_.prepare(size), shared_from_this(), &session::on_bytes, this);
    }

    static void on_bytes(void* owner, const error_code& ec, std::size_t n) {
        auto* self = static_cast<session*>(owner);
        self->buffer_.commit(n);
        // At the end of the stream the parser reads once more itself: it
        // tells a clean end from a request cut short.
        if (ec && ec != asio::error::eof) {
            self->on_header(ec);
            return;
        }
        self->read_header();
    }

    // Reads (non-blocking) and parses what has come; waits again for a head
    // cut short.
    void read_header() {
        error_code ec;
        bhttp::read_header(socket_, buffer_, *parser_, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            await_bytes();
            return;
        }
        on_header(ec);
    }

    void on_header(error_code ec) {
        if (ec) {
            on_read(ec);
            return;
        }
        if (parser_->is_done()) {
            on_read(ec);
            return;
        }
        // A client that sent "Expect: 100-continue" holds its body back
        // until told to go on; without the interim answer it would wait
        // (curl: a second) before sending it anyway.
        // (HTTP/1.0 has no interim answers.)
        auto expect = parser_->get().find(bhttp::field::expect);
        if (parser_->get().version() >= 11 && expect != parser_->get().end() &&
            iequals(expect->value(), "100-continue")) {
            asio::async_write(socket_, asio::buffer(continue_answer, sizeof continue_answer - 1),
                              [self = shared_from_this()](error_code write_ec, std::size_t) {
                                  if (write_ec) {
                                      self->close();
                                      return;
                                  }
                                  self->read_body();
                              });
            return;
        }
        read_body();
    }

    void read_body() {
        bhttp::async_read(socket_, buffer_, *parser_,
                          [self = shared_from_this()](error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(error_code ec) {
        if (!ec) {
            send(dispatch(app_, cache_, parser_->get(), res_));
            return;
        }
        // Malformed or oversized: say so, then hang up, since the rest of
        // the stream cannot be trusted to frame requests.
        const unsigned status = refusal_status(ec);
        if (status == 0) {
            close();
            return;
        }
        rejected_ = true;
        send(refuse(app_, status, parser_ ? &parser_->get() : nullptr, res_));
    }

    void send(reply r) {
        keep_alive_ = r.keep_alive;
        keep_ = std::move(r.keep);
        if (r.kept) {
            const std::string_view bytes = *r.kept;
            write_answer(bytes, std::move(r.kept));
            return;
        }
        if (keep_) {
            set_deadline(request_deadline);
            bhttp::async_write(socket_, res_,
                               [self = shared_from_this()](error_code ec, std::size_t) { self->on_write(ec); });
            return;
        }
        // Rendered into the loop's scratch string and written at once,
        // like a kept answer; only what does not fit needs a copy.
        // Over TLS the write is asynchronous and the loop's scratch is
        // shared: the session's own string, kept between requests, takes it.
        std::string& bytes = secure ? own_ : cache_.scratch();
        render(res_, bytes);
        write_answer(bytes, nullptr);
    }

    // held: the string bytes lies in, if it outlives this call; otherwise
    // what is left after the first attempt is copied (over TLS: all of it,
    // into the session's own string, unless it is that already).
    void write_answer(std::string_view bytes, std::shared_ptr<std::string> held) {
        if constexpr (secure) {
            asio::const_buffer out;
            if (held) {
                out_ = std::move(held);
                out = asio::buffer(bytes.data(), bytes.size());
            } else {
                if (bytes.data() != own_.data()) own_.assign(bytes);
                out = asio::buffer(own_);
            }
            set_deadline(request_deadline);
            asio::async_write(socket_, out, [self = shared_from_this()](error_code ec, std::size_t) {
                self->out_.reset();
                self->on_write(ec);
            });
        } else {
            write_plain(bytes, std::move(held));
        }
    }

    void write_plain(std::string_view bytes, std::shared_ptr<std::string> held) {
        error_code ec;
        const std::size_t n = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
        if (!ec && n == bytes.size()) {
            on_write(ec);
            return;
        }
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
            on_write(ec);
            return;
        }
        std::size_t at = n;
        if (!held) {
            held = std::make_shared<std::string>(bytes.substr(n));
            at = 0;
        }
        out_ = std::move(held);
        set_deadline(request_deadline);
        asio::async_write(socket_, asio::buffer(*out_) + at, [self = shared_from_this()](error_code ec, std::size_t) {
            self->out_.reset();
            self->on_write(ec);
        });
    }

    void on_write(error_code ec) {
        if (keep_) {
            // A head without a length "needs the end of stream": that is
            // the stream's own end, not a failure.
            finished_ = true;
            timer_.cancel();
            if (!ec || ec == bhttp::error::end_of_stream) {
                // Still an open connection for the descriptor reserve.
                ++open_sessions_;
                std::shared_ptr<void> counted(nullptr, [&n = open_sessions_](void*) { --n; });
                keep_(Transport::hand_over(std::move(socket_), std::move(hold_)), std::move(counted));
            }
            return;
        }
        if (ec) {
            close();
            return;
        }
        if (rejected_) {
            drain();
            return;
        }
        if (!keep_alive_) {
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
            lowest().shutdown(tcp::socket::shutdown_send, ignored);
            set_deadline(drain_deadline);
        }
        buffer_.clear();
        socket_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](error_code ec, std::size_t n) {
            self->drained_ += n;
            if (ec || self->drained_ > drain_limit) {
                self->close();
                return;
            }
            self->drain();
        });
    }

    // The end of the connection: the session goes once the handlers of its
    // pending operations have run.
    void close() {
        finished_ = true;
        timer_.cancel();
        error_code ignored;
        lowest().shutdown(tcp::socket::shutdown_send, ignored);
        lowest().close(ignored);
    }

    stream_type socket_;
    std::shared_ptr<void> hold_;  // TLS: the context the stream was made with
    platform::socket_reader reader_;
    asio::steady_timer timer_;
    clock::time_point deadline_;
    beast::flat_buffer buffer_;
    field_arena fields_arena_;  // before the parser, which allocates from it
    std::optional<request_parser> parser_;
    answer_message res_;
    std::shared_ptr<std::string> out_;  // a cached answer being written
    std::string own_;                   // TLS: an answer being written
    keeper keep_;
    const application& app_;
    answer_cache& cache_;
    std::atomic<std::size_t>& open_sessions_;
    bool keep_alive_ = false;
    bool finished_ = false;
    bool rejected_ = false;
    bool drain_started_ = false;
    std::size_t drained_ = 0;
};

// A plain connection: the socket itself.
struct plain_transport {
    using stream = tcp::socket;
    static constexpr bool secure = false;
    static tcp::socket& lowest(tcp::socket& s) { return s; }
    static kept_connection hand_over(tcp::socket&& s, std::shared_ptr<void>) { return {std::move(s), nullptr}; }
};

}  // namespace session_detail
}  // namespace http
