// A connection's session, over a plain socket (plain_transport, below) or
// TLS (tls.cpp's tls_transport): one template, so both serve by the same
// code.  The session only reads requests and writes answers; what a request
// gets comes from dispatch (http_dispatch.hpp).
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
// A request whose route answers later keeps its connection for the route's
// own time and this much more: the route answers first (its timeout's
// answer included), the deadline only ends a wait no answer ended.
inline constexpr auto answer_margin = std::chrono::seconds(2);
inline constexpr std::size_t drain_limit = 1024 * 1024;

inline constexpr char continue_answer[] = "HTTP/1.1 100 Continue\r\n\r\n";

// Called as each session ends, with how many are still open: once a crowd
// has gone (half of the most open since the last time, and many), the
// memory its connections held goes back to the system (http_session.cpp).
void session_ended(std::size_t still_open) noexcept;

inline bool would_block(const error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

// Transport<session> is what differs between a plain connection and TLS,
// made with the session it reports to (its owner) and the session's
// further constructor arguments:
//   stream_type, stream()  what Beast's reads and writes go through
//   socket()               the TCP socket under it
//   start()                readies the connection (TLS: the handshake),
//                          then calls owner.on_ready(ec); TLS calls
//                          owner.on_plain_http() instead when the client
//                          began in plain HTTP
//   read_head(buffer, parser)  reads a request's head into the parser,
//                          then calls owner.on_head(ec)
//   scratch(cache)         the string an answer is rendered into
//   write(bytes, held)     writes a whole answer, then calls
//                          owner.on_written(ec), and owner.on_write_waits()
//                          first if it has to wait for the client; held
//                          owns the bytes if they outlive the call
//   hand_over()            the connection for a route that keeps it
//   watch()                while an answer is awaited: reads what the
//                          client sends into owner.watch_buffer() (a
//                          pipelined request, left there for the next
//                          read), then calls
//                          owner.on_watched(ec), an error (eof included)
//                          when the client went
//   stop_watching()        ends watch's read (operation_aborted)
//   finish()               ends the connection after its last answer
//                          (TLS: close_notify first, under the deadline
//                          owner.on_closing_waits() sets), then calls
//                          owner.close()
//   end_idle()             the same for a connection whose deadline passed
//                          while it waited for a request with nothing of it
//                          come: it calls owner.close() at once, or later
//                          after a goodbye under owner.on_closing_waits()
// Each holds its owner (owner.shared_from_this()) while it waits.
template <template <class> class Transport>
class session : public std::enable_shared_from_this<session<Transport>> {
    using transport = Transport<session>;
    friend transport;
    using std::enable_shared_from_this<session>::shared_from_this;

public:
    // more: the transport's own arguments, after the socket.
    template <class... More>
    session(const application& app, answer_cache& cache, std::atomic<std::size_t>& open_sessions, tcp::socket socket,
            More&&... more)
        : transport_(*this, std::move(socket), std::forward<More>(more)...),
          timer_(transport_.socket().get_executor()),
          io_(std::make_unique<io_state>()),
          app_(app),
          cache_(cache),
          open_sessions_(open_sessions) {
        ++open_sessions_;
    }
    ~session() {
        forget_wait();
        session_ended(--open_sessions_);
    }
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    void start() {
        asio::dispatch(transport_.socket().get_executor(), [self = shared_from_this()] {
            // For a plain write's first attempt; the asynchronous
            // operations work either way.
            error_code ignored;
            self->transport_.socket().non_blocking(true, ignored);
            // Once per connection: the commands' door and lines name it.
            self->peer_ = self->transport_.socket().remote_endpoint(ignored);
            // The first request's deadline covers the start too: a client
            // that stalls in the TLS handshake goes like one that stalls
            // in its request.
            self->deadline_ = clock::now() + request_deadline;
            self->watch();
            self->transport_.start();
        });
    }

private:
    using clock = std::chrono::steady_clock;

    // Every wait has a deadline, kept by one timer per connection that is
    // not re-armed for each request: a request only moves deadline_ on,
    // and the timer, when it fires before that, waits again until then.
    // Past the deadline it closes the socket, which ends the pending
    // operation.
    void watch() {
        timer_.expires_at(deadline_);
        timer_.async_wait([self = shared_from_this()](error_code ec) {
            if (ec || self->finished_) return;
            if (clock::now() >= self->deadline_) self->time_out();
            if (!self->finished_) self->watch();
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

    // Idle between requests, the connection may end with a goodbye;
    // anywhere else it just closes.
    void time_out() {
        if (between_requests_ && io_->buffer.size() == 0)
            transport_.end_idle();
        else
            close();
    }

    // A goodbye that waits for the client: under a short deadline.
    void on_closing_waits() { set_deadline(drain_deadline); }

    void on_ready(const error_code& ec) {
        if (ec) {
            close();
            return;
        }
        read_request();
    }

    // Plain HTTP on a port that speaks TLS: told so, then drained as any
    // refused request.  Nothing of the request is read before the answer.
    void on_plain_http() {
        error_code ignored;
        rejected_ = true;
        send(refuse_plain_http(app_, transport_.socket().local_endpoint(ignored).port(), io_->res));
    }

    void read_request() {
        // The previous request's fields go first, so their block is free.
        io_->parser.reset();
        io_->parser.emplace(std::piecewise_construct, std::make_tuple(),
                            std::make_tuple(arena_allocator<char>(io_->arena)));
        io_->parser->header_limit(header_limit);
        io_->parser->body_limit(body_limit);
        set_deadline(request_deadline);
        between_requests_ = true;
        transport_.read_head(io_->buffer, *io_->parser);
    }

    void on_head(const error_code& ec) {
        between_requests_ = false;
        if (ec || io_->parser->is_done()) {
            on_read(ec);
            return;
        }
        // A client that sent "Expect: 100-continue" holds its body back
        // until told to go on; without the interim answer it would wait
        // (curl: a second) before sending it anyway.
        // (HTTP/1.0 has no interim answers.)
        auto expect = io_->parser->get().find(bhttp::field::expect);
        if (io_->parser->get().version() >= 11 && expect != io_->parser->get().end() &&
            iequals(expect->value(), "100-continue")) {
            asio::async_write(transport_.stream(), asio::buffer(continue_answer, sizeof continue_answer - 1),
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
        bhttp::async_read(transport_.stream(), io_->buffer, *io_->parser,
                          [self = shared_from_this()](error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(const error_code& ec) {
        if (!ec) {
            send(dispatch(app_, cache_, io_->parser->get(), io_->res, &peer_));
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
        send(refuse(app_, status, io_->parser ? &io_->parser->get() : nullptr, io_->res));
    }

    void send(reply r) {
        if (r.later) {
            park(std::move(r));
            return;
        }
        keep_alive_ = r.keep_alive;
        keep_ = std::move(r.keep);
        if (r.kept) {
            const std::string_view bytes = *r.kept;
            transport_.write(bytes, std::move(r.kept));
            return;
        }
        if (keep_) {
            set_deadline(request_deadline);
            bhttp::async_write(transport_.stream(), io_->res,
                               [self = shared_from_this()](error_code ec, std::size_t) { self->on_written(ec); });
            return;
        }
        // Rendered and written at once, like a kept answer.
        std::string& bytes = transport_.scratch(cache_);
        render(io_->res, bytes);
        transport_.write(bytes, nullptr);
    }

    // The route answers later: the connection waits under the route's time,
    // and meanwhile watches the client, whose going ends the wait.
    void park(reply r) {
        later_kind_ = r.kind;
        parked_ = true;
        set_deadline(r.wait_at_most + answer_margin);
        // Every loop is an io_context.
        auto& loop =
            static_cast<asio::io_context&>(asio::query(transport_.socket().get_executor(), asio::execution::context));
        std::weak_ptr<session> me = shared_from_this();
        cancel_fn cancel = r.later(loop, [me](response answer) {
            if (auto s = me.lock()) s->on_answer(std::move(answer));
        });
        if (!parked_) return;  // answered at once
        cancel_ = std::move(cancel);
        // A wait costs the connection alone, unless a request already came
        // behind this one.
        if (io_->buffer.size() == 0) io_.reset();
        watch_client();
    }

    void watch_client() {
        // A client that filled the buffer meanwhile is no longer watched:
        // the deadline alone ends its wait.
        if (io_ && beast::read_size(io_->buffer, 4096) == 0) return;
        watching_ = true;
        transport_.watch();
    }

    // Where the transport's watch puts what the client sends.
    beast::flat_buffer& watch_buffer() {
        if (!io_) io_ = std::make_unique<io_state>();
        return io_->buffer;
    }

    void on_answer(response answer) {
        if (!parked_ || finished_) return;
        parked_ = false;
        cancel_ = nullptr;
        if (!io_) io_ = std::make_unique<io_state>();
        reply out = answer_later(app_, later_kind_, std::move(answer), io_->res);
        if (watching_) {
            // Written once the watch has given the socket back.
            held_ = true;
            held_keep_alive_ = out.keep_alive;
            transport_.stop_watching();
            return;
        }
        send(std::move(out));
    }

    void on_watched(const error_code& ec) {
        watching_ = false;
        if (finished_) return;
        if (held_) {
            held_ = false;
            reply out;
            out.keep_alive = held_keep_alive_;
            send(std::move(out));
            return;
        }
        if (ec) {
            close();  // the client went: so does its wait
            return;
        }
        watch_client();
    }

    // The connection goes before the answer came: the route forgets the wait.
    void forget_wait() noexcept {
        if (!parked_) return;
        parked_ = false;
        cancel_fn cancel = std::move(cancel_);
        cancel_ = nullptr;
        if (cancel) cancel();
    }

    // The write waits for the client: under a deadline of its own.
    void on_write_waits() { set_deadline(request_deadline); }

    void on_written(const error_code& ec) {
        if (keep_) {
            // A head without a length "needs the end of stream": that is
            // the stream's own end, not a failure.
            finished_ = true;
            timer_.cancel();
            if (!ec || ec == bhttp::error::end_of_stream) {
                // Still an open connection for the descriptor reserve.
                ++open_sessions_;
                std::shared_ptr<void> counted(nullptr, [&n = open_sessions_](void*) { --n; });
                keep_(transport_.hand_over(), std::move(counted));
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
            transport_.finish();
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
            transport_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            set_deadline(drain_deadline);
        }
        io_->buffer.clear();
        // From the socket itself: what is thrown away needs no decrypting
        // (and a TLS port's plain HTTP has no TLS stream).
        transport_.socket().async_read_some(io_->buffer.prepare(4096),
                                            [self = shared_from_this()](error_code ec, std::size_t n) {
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
        forget_wait();
        finished_ = true;
        timer_.cancel();
        error_code ignored;
        transport_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        transport_.socket().close(ignored);
    }

    transport transport_;
    asio::steady_timer timer_;
    clock::time_point deadline_;
    tcp::endpoint peer_;
    // What reads requests and writes answers: apart, so that a connection
    // waiting for a later answer frees it meanwhile.
    struct io_state {
        beast::flat_buffer buffer{header_limit + body_limit + 1024};
        field_arena arena;  // before the parser, which allocates from it
        std::optional<request_parser> parser;
        answer_message res;
    };
    std::unique_ptr<io_state> io_;
    keeper keep_;
    cancel_fn cancel_;        // a later answer's, while it is awaited
    answer_kind later_kind_;  // the request the later answer is for
    const application& app_;
    answer_cache& cache_;
    std::atomic<std::size_t>& open_sessions_;
    bool keep_alive_ = false;
    bool finished_ = false;
    bool rejected_ = false;
    bool drain_started_ = false;
    bool between_requests_ = false;  // a request's head is awaited
    bool parked_ = false;            // a later answer is awaited
    bool watching_ = false;          // the transport's watch is under way
    bool held_ = false;              // the later answer, rendered, waits for the watch to end
    bool held_keep_alive_ = false;
    std::size_t drained_ = 0;
};

// A plain connection: the socket itself, read through
// platform::socket_reader and written at once where the socket takes it.
template <class Owner>
class plain_transport {
public:
    using stream_type = tcp::socket;

    plain_transport(Owner& owner, tcp::socket socket) : owner_(owner), socket_(std::move(socket)) {}

    tcp::socket& stream() { return socket_; }
    tcp::socket& socket() { return socket_; }

    void start() { owner_.on_ready(error_code()); }

    void read_head(beast::flat_buffer& buffer, request_parser& parser) {
        buffer_ = &buffer;
        parser_ = &parser;
        if (buffer.size() > 0) {
            // Pipelined: the next request is here already.  Posted, so a long
            // batch does not nest one answer's calls inside the last's.
            asio::post(socket_.get_executor(), [this, self = owner_.shared_from_this()] { parse_head(); });
        } else {
            await_bytes();
        }
    }

    // The loop's: the answer is written before anything else renders.
    std::string& scratch(answer_cache& cache) { return cache.scratch(); }

    // A whole answer nearly always fits the socket's buffer at once, so it
    // is tried right here: the wait for the next request then starts
    // without a round through the loop (which would also poll for events
    // once more).  What does not fit goes out asynchronously, the bytes
    // held until written: held, or a copy of what is left.
    void write(std::string_view bytes, std::shared_ptr<std::string> held) {
        error_code ec;
        const std::size_t n = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
        if ((!ec && n == bytes.size()) || (ec && !would_block(ec))) {
            owner_.on_written(ec);
            return;
        }
        std::size_t at = n;
        if (!held) {
            held = std::make_shared<std::string>(bytes.substr(n));
            at = 0;
        }
        out_ = std::move(held);
        owner_.on_write_waits();
        asio::async_write(socket_, asio::buffer(*out_) + at,
                          [this, self = owner_.shared_from_this()](error_code ec, std::size_t) {
                              out_.reset();
                              self->on_written(ec);
                          });
    }

    kept_connection hand_over() { return {std::move(socket_), nullptr}; }

    // Waits for the socket without a buffer: most clients send nothing
    // while they wait.
    void watch() {
        socket_.async_wait(tcp::socket::wait_read, [this, self = owner_.shared_from_this()](error_code ec) {
            if (!ec) ec = take_waiting();
            self->on_watched(ec);
        });
    }
    void stop_watching() {
        error_code ignored;
        socket_.cancel(ignored);
    }

    // The close is the goodbye.
    void finish() { owner_.close(); }
    void end_idle() { owner_.close(); }

private:
    // The head of a request is read when the socket has bytes, not tried at
    // once: right after an answer the client's next request is not there
    // yet, and a read would only fail and cost a system call.
    void await_bytes() {
        const std::size_t size = beast::read_size(*buffer_, 65536);
        if (size == 0) {
            parse_head();  // full: the parser reports the overflow
            return;
        }
        reader_.async_read(socket_, buffer_->prepare(size), owner_.shared_from_this(), &plain_transport::on_bytes,
                           this);
    }

    static void on_bytes(void* self, const error_code& ec, std::size_t n) {
        auto* t = static_cast<plain_transport*>(self);
        t->buffer_->commit(n);
        // At the end of the stream the parser reads once more itself: it
        // tells a clean end from a request cut short.
        if (ec && ec != asio::error::eof) {
            t->owner_.on_head(ec);
            return;
        }
        t->parse_head();
    }

    // What the client sent: all of it into the buffer (the socket then
    // raises a new edge for what comes next), or as much as it holds.
    // Readable with nothing to read is the client's close.
    error_code take_waiting() {
        error_code ec;
        if (socket_.available(ec) == 0 && !ec) return asio::error::eof;
        beast::flat_buffer& buffer = owner_.watch_buffer();
        while (!ec) {
            const std::size_t size = beast::read_size(buffer, 4096);
            if (size == 0) break;
            buffer.commit(socket_.read_some(buffer.prepare(size), ec));
        }
        return would_block(ec) ? error_code() : ec;
    }

    // Reads (non-blocking) and parses what has come; waits again for a head
    // cut short.
    void parse_head() {
        error_code ec;
        bhttp::read_header(socket_, *buffer_, *parser_, ec);
        if (would_block(ec)) {
            await_bytes();
            return;
        }
        owner_.on_head(ec);
    }

    Owner& owner_;
    tcp::socket socket_;
    platform::socket_reader reader_;
    beast::flat_buffer* buffer_ = nullptr;  // read_head's, until on_head
    request_parser* parser_ = nullptr;
    std::shared_ptr<std::string> out_;  // an answer being written
};

}  // namespace session_detail
}  // namespace http
