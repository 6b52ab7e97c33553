// A connection's session, over a plain socket (http_session.cpp) or TLS
// (tls.cpp): one template, so both serve by the same code.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio.hpp>

#include "platform/platform_socket.hpp"
#include "serve/answer_cache.hpp"
#include "serve/cors.hpp"
#include "serve/http_application.hpp"
#include "serve/http_date.hpp"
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

// Splits a request target into path and query.  Besides the origin form
// ("/path?query") an HTTP/1.1 server must accept the absolute form
// ("http://host:port/path?query"), which proxies send; its scheme and
// authority name this server and are dropped.  An absolute form without a
// path means "/".
inline void split_target(std::string_view target, std::string_view& path, std::string_view& query) {
    if (!target.empty() && target.front() != '/') {
        for (std::string_view scheme : {"http://", "https://"}) {
            if (target.size() >= scheme.size() && iequals(target.substr(0, scheme.size()), scheme)) {
                const auto rest = target.find_first_of("/?", scheme.size());
                if (rest == std::string_view::npos || target[rest] == '?') {
                    path = "/";
                    query = rest == std::string_view::npos ? std::string_view() : target.substr(rest + 1);
                    return;
                }
                target = target.substr(rest);
                break;
            }
        }
    }
    const auto mark = target.find('?');
    path = target.substr(0, mark);
    query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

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

    void respond(const request_message& req) {
        request view;
        view.method = req.method_string();
        split_target(req.target(), view.path, view.query);
        view.fields = static_cast<const request_fields*>(&req);
        origin_ = cors::origin_index(app_, view);
        const unsigned version = req.version();
        const bool keep_alive = req.keep_alive();
        response r;
        bool head_only = false;
        answer_cache::slot* cached = nullptr;
        auto route = app_.routes.find(view.path);
        if (route == app_.routes.end()) {
            r = {404, "text/plain", "Not Found\n", {}};
        } else {
            auto h = route->second.find(view.method);
            // HEAD is GET without the body, unless a route says otherwise.
            if (h == route->second.end() && view.method == "HEAD") {
                h = route->second.find("GET");
                head_only = h != route->second.end();
            }
            if (h != route->second.end()) {
                const route_entry& e = h->second;
                std::uint64_t seen = 0;
                if (e.version) {
                    // Read before the handler runs: an answer that does not
                    // say its version is at least as new as this.
                    cached = cache_.find(e, version, keep_alive, head_only, origin_);
                    seen = e.version();
                    const auto now = now_second();
                    if (cached && (cached->fresh(seen, now) || cached->redate(seen, now, date_now()))) {
                        write_bytes(cached->bytes, keep_alive);
                        return;
                    }
                }
                try {
                    r = e.handle(view);
                } catch (const std::exception&) {
                    r = {500, "text/plain", "Internal Server Error\n", {}};
                    cached = nullptr;
                }
                if (cached && !r.keep) {
                    const std::uint64_t shown = r.version.value_or(seen);
                    fill(std::move(r), version, keep_alive, head_only);
                    cached->store(res_, shown, now_second());
                    write_bytes(cached->bytes, keep_alive);
                    return;
                }
            } else if (view.method == "OPTIONS") {
                r = cors::preflight(view, allowed_methods(route->second), app_.allowed_origins.empty() || origin_ != 0);
            } else {
                r = {405, "text/plain", "Method Not Allowed\n", {{"Allow", allowed_methods(route->second)}}};
            }
        }
        send(std::move(r), version, keep_alive, head_only);
    }

    // The methods a path answers: its routes', HEAD where it has GET, and OPTIONS.
    static std::string allowed_methods(const application::methods& methods) {
        std::set<std::string_view> names;
        for (const auto& m : methods) names.insert(m.first);
        if (names.count("GET")) names.insert("HEAD");
        names.insert("OPTIONS");
        std::string allow;
        for (auto m : names) {
            if (!allow.empty()) allow += ", ";
            allow += m;
        }
        return allow;
    }

    void answer_error(unsigned status) {
        const char* text = status == 431   ? "Request Header Fields Too Large\n"
                           : status == 413 ? "Payload Too Large\n"
                                           : "Bad Request\n";
        rejected_ = true;
        // The fields read so far (all of them, for a body too large) are
        // whole lines: their Origin still counts, so the page sees the status.
        origin_ = 0;
        if (parser_) {
            request view;
            view.fields = static_cast<const request_fields*>(&parser_->get());
            origin_ = cors::origin_index(app_, view);
        }
        send({status, "text/plain", text, {}}, 11, false);
    }

    // Puts the answer into res_ with the headers every answer carries.
    // head_only: the answer to HEAD, with GET's status and headers (its
    // Content-Length included) and no body.
    void fill(response r, unsigned version, bool keep_alive, bool head_only) {
        res_ = {};
        res_.version(version);
        res_.result(r.status);
        res_.set(bhttp::field::date, date_now());
        if (!r.content_type.empty()) res_.set(bhttp::field::content_type, r.content_type);
        for (auto& [name, value] : app_.common_headers) res_.set(name, value);
        if (!app_.allowed_origins.empty()) {
            // Caches between here and the browser must keep one answer per origin.
            res_.set(bhttp::field::vary, "Origin");
            if (origin_ != 0) res_.set(bhttp::field::access_control_allow_origin, app_.allowed_origins[origin_ - 1]);
        }
        for (auto& [name, value] : r.headers) res_.set(name, value);
        const bool stream = static_cast<bool>(r.keep);
        keep_ = head_only ? nullptr : std::move(r.keep);
        if (stream) {
            // The stream's body ends with the connection.
            res_.keep_alive(false);
        } else {
            res_.body() = std::move(r.body);
            res_.keep_alive(keep_alive);
            // A 204 carries no Content-Length at all.
            if (r.status != 204) res_.prepare_payload();
            if (head_only) res_.body().clear();  // the length stays GET's
        }
        keep_alive_ = res_.keep_alive();
    }

    void send(response r, unsigned version, bool keep_alive, bool head_only = false) {
        fill(std::move(r), version, keep_alive, head_only);
        if (!keep_) {
            // Rendered into the loop's scratch string and written at once,
            // like a kept answer; only what does not fit needs a copy.
            // Over TLS the write is asynchronous and the loop's scratch is
            // shared: the session's own string, kept between requests, takes it.
            std::string& bytes = secure ? own_ : cache_.scratch();
            render(res_, bytes);
            write_answer(bytes, nullptr);
            return;
        }
        set_deadline(request_deadline);
        bhttp::async_write(socket_, res_,
                           [self = shared_from_this()](error_code ec, std::size_t) { self->on_write(ec); });
    }

    // A whole answer already rendered, in one write.  On a plain socket it
    // nearly always fits the socket's buffer at once, so it is tried right here: the wait
    // for the next request then starts without a round through the loop
    // (which would also poll for events once more).  What does not fit
    // goes out asynchronously, the bytes held until written.
    void write_bytes(std::shared_ptr<std::string> bytes, bool keep_alive) {
        keep_alive_ = keep_alive;
        const std::string_view view = *bytes;
        write_answer(view, std::move(bytes));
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
    std::size_t origin_ = 0;  // the request's cors::origin_index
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
