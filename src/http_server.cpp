#include "http_server.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform.hpp"
#include "platform_socket.hpp"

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

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") of a time in seconds since
// 1970, by the civil-from-days rule, so no system call or locale is
// involved.  Written into text, which it returns.
std::string_view http_date(std::int64_t t, char (&text)[40]) {
    static const char* const days[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::int64_t z = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    const std::int64_t secs = t - z * 86400;
    const char* weekday = days[((z % 7) + 7) % 7];
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2);
    const int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", weekday, static_cast<int>(day),
                  months[month - 1], static_cast<int>(year), static_cast<int>(secs / 3600),
                  static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
    return {text, n > 0 ? static_cast<std::size_t>(n) : 0};
}

std::int64_t now_second() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The Date of an answer now.  Each loop thread formats it at most once a
// second, into a buffer of its own.
std::string_view date_now() {
    thread_local std::int64_t shown_second = -1;
    thread_local char text[40];
    thread_local std::string_view shown;
    const auto now = now_second();
    if (now != shown_second) {
        shown_second = now;
        shown = http_date(now, text);
    }
    return shown;
}

bool iequals(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

// Splits a request target into path and query.  Besides the origin form
// ("/path?query") an HTTP/1.1 server must accept the absolute form
// ("http://host:port/path?query"), which proxies send; its scheme and
// authority name this server and are dropped.  An absolute form without a
// path means "/".
void split_target(std::string_view target, std::string_view& path, std::string_view& query) {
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

const char continue_answer[] = "HTTP/1.1 100 Continue\r\n\r\n";

// A request's header fields, each one allocation, live in a block of the
// session's own that is reused for every request, so a keep-alive request
// costs no heap allocation; what does not fit comes from the heap.  The
// block is free again once the request's fields are gone.
class field_arena {
public:
    void* allocate(std::size_t n, std::size_t align) {
        const std::size_t at = (used_ + align - 1) / align * align;
        if (n <= sizeof block_ && at <= sizeof block_ - n) {
            used_ = at + n;
            ++live_;
            return block_ + at;
        }
        return ::operator new(n);
    }
    void deallocate(void* p) noexcept {
        const auto a = reinterpret_cast<std::uintptr_t>(p);
        const auto b = reinterpret_cast<std::uintptr_t>(block_);
        if (a >= b && a < b + sizeof block_) {
            if (--live_ == 0) used_ = 0;
        } else {
            ::operator delete(p);
        }
    }

private:
    // Holds the few fields of a polling client's request (curl's, wrk's, a
    // point-of-sale library's); a browser's longer ones spill to the heap.
    alignas(std::max_align_t) unsigned char block_[1024];
    std::size_t used_ = 0;
    std::size_t live_ = 0;
};

template <class T>
struct arena_allocator {
    using value_type = T;
    field_arena* arena;

    explicit arena_allocator(field_arena& a) noexcept : arena(&a) {}
    template <class U>
    arena_allocator(const arena_allocator<U>& other) noexcept : arena(other.arena) {}
    T* allocate(std::size_t n) { return static_cast<T*>(arena->allocate(n * sizeof(T), alignof(T))); }
    void deallocate(T* p, std::size_t) noexcept { arena->deallocate(p); }
    template <class U>
    bool operator==(const arena_allocator<U>& other) const noexcept {
        return arena == other.arena;
    }
    template <class U>
    bool operator!=(const arena_allocator<U>& other) const noexcept {
        return arena != other.arena;
    }
};

using request_fields = bhttp::basic_fields<arena_allocator<char>>;
using request_parser = bhttp::request_parser<bhttp::string_body, arena_allocator<char>>;
using request_message = bhttp::request<bhttp::string_body, request_fields>;
using answer_message = bhttp::response<bhttp::string_body>;

// The bytes of a whole answer as Beast would write them.
void render(answer_message& msg, std::string& out) {
    out.clear();
    bhttp::serializer<false, bhttp::string_body> sr(msg);
    error_code ec;
    while (!ec && !sr.is_done()) {
        sr.next(ec, [&](error_code&, const auto& buffers) {
            std::size_t n = 0;
            for (auto b : beast::buffers_range_ref(buffers)) {
                out.append(static_cast<const char*>(b.data()), b.size());
                n += b.size();
            }
            sr.consume(n);
        });
    }
}

// The answers of cached routes as one event loop last rendered them: per
// route, per kind of request (HTTP/1.0 or 1.1, keep-alive or not, HEAD or
// GET), the bytes with the version and the second they were rendered for.
// Only the loop's own thread touches it; a session writing the bytes holds
// them, so a new rendering while a write is under way goes to a new string.
class answer_cache {
public:
    struct slot {
        std::shared_ptr<std::string> bytes;
        std::uint64_t version = 0;
        std::int64_t second = -1;
        std::size_t date_at = std::string::npos;  // where the Date value is in bytes

        bool fresh(std::uint64_t v, std::int64_t now) const { return bytes && version == v && second == now; }

        // Renders the message into the slot: into the old string unless a
        // write still uses it.
        void store(answer_message& msg, std::uint64_t v, std::int64_t now) {
            if (!bytes || bytes.use_count() > 1) bytes = std::make_shared<std::string>();
            render(msg, *bytes);
            version = v;
            second = now;
            const auto field = bytes->find("\r\nDate: ");
            date_at = field == std::string::npos ? field : field + 8;
        }

        // Only the second moved on: the new Date goes over the old one (an
        // IMF-fixdate has a fixed width), and the handler need not run.
        bool redate(std::uint64_t v, std::int64_t now, std::string_view date) {
            if (!bytes || version != v || date_at == std::string::npos) return false;
            if (bytes->compare(date_at + date.size(), 2, "\r\n") != 0) return false;
            if (bytes.use_count() > 1) bytes = std::make_shared<std::string>(*bytes);
            bytes->replace(date_at, date.size(), date.data(), date.size());
            second = now;
            return true;
        }
    };

    // Where a loop renders an answer that is not kept, to write it at once.
    std::string& scratch() { return scratch_; }

    // The slot of this route and kind of request; nullptr for HTTP
    // versions other than 1.0 and 1.1.
    slot* find(const route_entry& route, unsigned version, bool keep_alive, bool head_only) {
        if (version != 10 && version != 11) return nullptr;
        const std::size_t kind = (version == 11 ? 4 : 0) + (keep_alive ? 2 : 0) + (head_only ? 1 : 0);
        for (auto& e : entries_) {
            if (e.route == &route) return &e.kinds[kind];
        }
        entries_.push_back({&route, {}});
        return &entries_.back().kinds[kind];
    }

private:
    struct entry {
        const route_entry* route;
        std::array<slot, 8> kinds;
    };
    std::deque<entry> entries_;  // a deque: slots stay where they are
    std::string scratch_;
};

class session : public std::enable_shared_from_this<session> {
public:
    session(tcp::socket socket, const application& app, answer_cache& cache, std::atomic<std::size_t>& open_sessions)
        : socket_(std::move(socket)),
          timer_(socket_.get_executor()),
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
        asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
            // For write_bytes' first attempt; the asynchronous operations
            // work either way.
            error_code ignored;
            self->socket_.non_blocking(true, ignored);
            self->deadline_ = clock::now() + request_deadline;
            self->watch();
            self->read_request();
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
        if (buffer_.size() > 0) {
            // Pipelined: the next request is here already.  Posted, so a long
            // batch does not nest one answer's calls inside the last's.
            asio::post(socket_.get_executor(), [self = shared_from_this()] { self->read_header(); });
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
                    // The version is read before the handler runs: its
                    // answer is at least as new as the version it is kept
                    // under.
                    cached = cache_.find(e, version, keep_alive, head_only);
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
                    fill(std::move(r), version, keep_alive, head_only);
                    cached->store(res_, seen, now_second());
                    write_bytes(cached->bytes, keep_alive);
                    return;
                }
            } else if (view.method == "OPTIONS") {
                r = preflight(view, allowed_methods(route->second));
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

    // A browser asks before a cross-origin request that carries custom
    // headers or a JSON content type; without this answer it sends none.
    // Access-Control-Allow-Origin comes with the common headers.
    static response preflight(const request& req, std::string methods) {
        response r{204, "", "", {{"Access-Control-Allow-Methods", std::move(methods)}}};
        if (auto asked = req.header("Access-Control-Request-Headers")) {
            r.headers.emplace_back("Access-Control-Allow-Headers", std::string(*asked));
        }
        r.headers.emplace_back("Access-Control-Max-Age", "600");
        // Sent by browsers when a public page calls a private address.
        if (auto pna = req.header("Access-Control-Request-Private-Network"); pna && iequals(*pna, "true")) {
            r.headers.emplace_back("Access-Control-Allow-Private-Network", "true");
        }
        return r;
    }

    void answer_error(unsigned status) {
        const char* text = status == 431 ? "Request Header Fields Too Large\n"
                           : status == 413 ? "Payload Too Large\n"
                                           : "Bad Request\n";
        rejected_ = true;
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
            std::string& bytes = cache_.scratch();
            render(res_, bytes);
            write_answer(bytes, nullptr);
            return;
        }
        set_deadline(request_deadline);
        bhttp::async_write(socket_, res_, [self = shared_from_this()](error_code ec, std::size_t) {
            self->on_write(ec);
        });
    }

    // A whole answer already rendered, in one write.  It nearly always
    // fits the socket's buffer at once, so it is tried right here: the wait
    // for the next request then starts without a round through the loop
    // (which would also poll for events once more).  What does not fit
    // goes out asynchronously, the bytes held until written.
    void write_bytes(std::shared_ptr<std::string> bytes, bool keep_alive) {
        keep_alive_ = keep_alive;
        const std::string_view view = *bytes;
        write_answer(view, std::move(bytes));
    }

    // held: the string bytes lies in, if it outlives this call; otherwise
    // what is left after the first attempt is copied.
    void write_answer(std::string_view bytes, std::shared_ptr<std::string> held) {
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
                keep_(std::move(socket_), std::move(counted));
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
            socket_.shutdown(tcp::socket::shutdown_send, ignored);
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
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        socket_.close(ignored);
    }

    tcp::socket socket_;
    platform::socket_reader reader_;
    asio::steady_timer timer_;
    clock::time_point deadline_;
    beast::flat_buffer buffer_;
    field_arena fields_arena_;  // before the parser, which allocates from it
    std::optional<request_parser> parser_;
    answer_message res_;
    std::shared_ptr<std::string> out_;  // a cached answer being written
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
    listener(const std::vector<std::unique_ptr<asio::io_context>>& loops, std::vector<answer_cache>& caches,
             tcp::acceptor acceptor, const application& app, std::atomic<std::size_t>& open_sessions,
             std::size_t max_sessions)
        : loops_(loops),
          caches_(caches),
          acceptor_(std::move(acceptor)),
          retry_(*loops.front()),
          app_(app),
          open_sessions_(open_sessions),
          max_sessions_(max_sessions) {}

    void accept() {
        if (open_sessions_ >= max_sessions_) {
            pause();
            return;
        }
        asio::io_context& target = *loops_[next_];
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
            std::make_shared<session>(std::move(socket), self->app_, cache, self->open_sessions_)->start();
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

    const std::vector<std::unique_ptr<asio::io_context>>& loops_;
    std::vector<answer_cache>& caches_;  // one per loop, used only there
    std::size_t next_ = 0;
    tcp::acceptor acceptor_;
    asio::steady_timer retry_;
    const application& app_;
    std::atomic<std::size_t>& open_sessions_;
    const std::size_t max_sessions_;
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
    // Lets a restarted service bind while old connections linger in
    // TIME_WAIT, where that cannot let another process take a port in use.
    if (platform::reuse_address_is_safe()) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) throw fail("bind", ec);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw fail("listen", ec);
    return acceptor;
}

std::atomic<bool> stop_requested{false};
std::atomic<asio::io_context*> running_loop{nullptr};

// Runs one loop, keeping what escapes it for serve() to report, and stops
// the first loop so that serve() winds everything down.
void run_loop(asio::io_context& loop, asio::io_context& first, std::exception_ptr& failure) {
    try {
        loop.run();
    } catch (...) {
        failure = std::current_exception();
        first.stop();
    }
}

// The watchdog's probe: a no-op posted to each loop, checked at the next
// probe.  Nothing is posted unless a watchdog asks.
struct loop_probe {
    std::mutex mutex;
    std::vector<asio::io_context*> loops;
    std::vector<std::shared_ptr<std::atomic<bool>>> ran;  // the last no-op posted there has run
} probe;

// The loops of a serve() call, known to the probe for as long as they exist.
struct probe_registration {
    explicit probe_registration(const std::vector<std::unique_ptr<asio::io_context>>& loops) {
        std::lock_guard<std::mutex> lock(probe.mutex);
        for (const auto& l : loops) {
            probe.loops.push_back(l.get());
            probe.ran.push_back(std::make_shared<std::atomic<bool>>(true));
        }
    }
    ~probe_registration() {
        std::lock_guard<std::mutex> lock(probe.mutex);
        probe.loops.clear();
        probe.ran.clear();
    }
    probe_registration(const probe_registration&) = delete;
    probe_registration& operator=(const probe_registration&) = delete;
};

}  // namespace

std::optional<std::string_view> request::header(std::string_view name) const {
    const auto& f = *static_cast<const request_fields*>(fields);
    auto it = f.find(name);
    if (it == f.end()) return std::nullopt;
    return it->value();
}

std::optional<std::string_view> request::param(std::string_view name) const {
    std::string_view rest = query;
    while (!rest.empty()) {
        const auto end = rest.find('&');
        std::string_view pair = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const auto eq = pair.find('=');
        if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    }
    return std::nullopt;
}

bool loops_progressing() noexcept {
    try {
        std::lock_guard<std::mutex> lock(probe.mutex);
        if (probe.loops.empty()) return false;
        bool all = true;
        for (std::size_t i = 0; i < probe.loops.size(); ++i) {
            auto ran = probe.ran[i];
            if (!ran->load()) {
                all = false;  // still waiting for the last one
                continue;
            }
            ran->store(false);
            asio::post(*probe.loops[i], [ran] { ran->store(true); });
        }
        return all;
    } catch (...) {
        return false;
    }
}

void stop() noexcept {
    stop_requested = true;
    if (auto* ioc = running_loop.load()) ioc->stop();
}

void serve(const application& app, const std::string& host, std::uint16_t port,
           const listening_handler& listening) {
    platform::raise_open_file_limit();
    // The build sets WEIGHTD_HTTP_THREADS (a CMake cache option, 2 by default).
    constexpr int threads = WEIGHTD_HTTP_THREADS > 0 ? WEIGHTD_HTTP_THREADS : 1;
    // Declared before the loops: sessions count themselves out when the
    // loops are destroyed.
    std::atomic<std::size_t> open_sessions{0};
    // Declared before the loops, whose sessions use them.
    std::vector<answer_cache> caches(threads);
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
    std::make_shared<listener>(loops, caches, std::move(*acceptor), app, open_sessions, session_limit())->accept();

    // A stop asked for before this point is seen here; one asked for later
    // finds the loop.
    running_loop = &ioc;
    const probe_registration probed(loops);
    if (stop_requested) ioc.stop();
    if (listening) listening(bound.address().to_string(), bound.port());

    // The other loops run until the first one stops, with or without
    // connections of their own.  A failure in any loop stops the first one,
    // then all are stopped and joined before it is reported.
    std::vector<std::exception_ptr> failures(threads);
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
    std::vector<std::thread> helpers;
    try {
        for (int i = 1; i < threads; ++i) {
            keep.push_back(asio::make_work_guard(*loops[i]));
            helpers.emplace_back(
                [&loop = *loops[i], &ioc, &failure = failures[i], i] {
                    platform::name_this_thread(("http " + std::to_string(i)).c_str());
                    run_loop(loop, ioc, failure);
                });
        }
    } catch (...) {
        failures[0] = std::current_exception();  // no thread for a loop
        ioc.stop();
    }
    run_loop(ioc, ioc, failures[0]);
    for (int i = 1; i < threads; ++i) loops[i]->stop();
    for (auto& t : helpers) t.join();
    running_loop = nullptr;
    for (int i = 0; i < threads; ++i) {
        if (!failures[i]) continue;
        try {
            std::rethrow_exception(failures[i]);
        } catch (...) {
            std::throw_with_nested(
                std::runtime_error("http::serve: an exception escaped event loop " + std::to_string(i)));
        }
    }
}

}  // namespace http
