// The HTTPS module's code (weightd-tls.so, cmake/tls.cmake): the service
// reaches it through the table at the end (tls_module.hpp).
#include "serve/tls.hpp"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "platform/output.hpp"
#include "serve/asio_statics.hpp"
#include "serve/http_session_impl.hpp"
#include "serve/tls_module.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using error_code = boost::system::error_code;
using tcp = asio::ip::tcp;

using tls_stream = boost::beast::ssl_stream<tcp::socket>;

// OpenSSL's reason for the last failure, the earliest error of its queue
// (the one that names the cause; those after it name the callers).
std::string openssl_reason() {
    unsigned long first = ERR_get_error();
    while (ERR_get_error() != 0) {}
    if (first == 0) return "no reason given";
    char text[256];
    ERR_error_string_n(first, text, sizeof text);
    return text;
}

// What a file looked like: a renewal changes its size or its time, or
// both (a rename over it replaces the file and its time alike).
struct file_look {
    bool found = false;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type time;

    bool operator==(const file_look& o) const { return found == o.found && size == o.size && time == o.time; }
    bool operator!=(const file_look& o) const { return !(*this == o); }
};

file_look look_at(const std::string& path) {
    file_look l;
    std::error_code ec;
    l.time = std::filesystem::last_write_time(path, ec);
    if (ec) return l;
    l.size = std::filesystem::file_size(path, ec);
    l.found = !ec;
    return l;
}

std::shared_ptr<ssl::context> load_context(const tls_files& files) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = context->native_handle();
    // TLS 1.2 and 1.3 only; no renegotiation, which a client could use to
    // make the server work.
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // No server-side session cache: it would keep up to 20,000 sessions,
    // megabytes for a small service; clients resume with tickets, which
    // the server keeps nothing for.
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
    ERR_clear_error();
    if (SSL_CTX_use_certificate_chain_file(native, files.certificate.c_str()) != 1) {
        throw std::runtime_error("cannot load the TLS certificate \"" + files.certificate +
                                 "\" (\"TlsCertificate\"): " + openssl_reason());
    }
    if (SSL_CTX_use_PrivateKey_file(native, files.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("cannot load the TLS key \"" + files.key + "\" (\"TlsKey\") for the certificate \"" +
                                 files.certificate + "\": " + openssl_reason());
    }
    if (SSL_CTX_check_private_key(native) != 1) {
        throw std::runtime_error("the TLS key \"" + files.key + "\" is not the key of the certificate \"" +
                                 files.certificate + "\": " + openssl_reason());
    }
    return context;
}

}  // namespace

class tls_certificates {
public:
    explicit tls_certificates(tls_files files)
        : files_(std::move(files)),
          certificate_look_(look_at(files_.certificate)),
          key_look_(look_at(files_.key)),
          context_(load_context(files_)) {}

    const std::shared_ptr<ssl::context>& context() const { return context_; }

    // Loads the pair anew if a file moved since the last look.
    void recheck() {
        const file_look certificate = look_at(files_.certificate);
        const file_look key = look_at(files_.key);
        if (certificate == certificate_look_ && key == key_look_) return;
        certificate_look_ = certificate;
        key_look_ = key;
        try {
            context_ = load_context(files_);
            if (failing_) platform::error_line("weightd: the renewed TLS certificate and key are in use");
            failing_ = false;
        } catch (const std::exception& e) {
            // Said once: the next look tries again only when a file moves
            // again, and a failure after a failure stays quiet.
            if (!failing_)
                platform::error_line(std::string("weightd: keeping the TLS certificate in use: ") + e.what());
            failing_ = true;
        }
    }

private:
    const tls_files files_;
    file_look certificate_look_, key_look_;
    std::shared_ptr<ssl::context> context_;
    bool failing_ = false;
};

namespace {

// A kept TLS connection (an event stream).
class kept_tls final : public secure_stream {
public:
    kept_tls(std::shared_ptr<ssl::context> context, tls_stream s)
        : context_(std::move(context)), stream_(std::move(s)) {}

    tcp::socket& socket() override { return boost::beast::get_lowest_layer(stream_); }
    void async_write(asio::const_buffer data, done_fn done) override {
        asio::async_write(stream_, data, std::move(done));
    }
    void async_read_some(asio::mutable_buffer into, done_fn done) override {
        stream_.async_read_some(into, std::move(done));
    }
    void async_goodbye(std::function<void()> done) override {
        stream_.async_shutdown([done = std::move(done)](const error_code&) { done(); });
    }

private:
    std::shared_ptr<ssl::context> context_;  // outlives the stream, made with it
    tls_stream stream_;
};

// How many TLS handshakes one loop carries at once.  A handshake holds
// its SSL engine and buffers (some 100 KiB); past this many, connections
// ready for theirs wait, oldest first, for one to end, each under its
// first request's deadline.  Waiting, not refusing: a crowd of clients
// reconnecting at once (tablets after the Wi-Fi came back) is served in
// turn instead of being turned away, and a waiting connection costs its
// session alone, no TLS, until its turn or its deadline.
constexpr std::size_t handshakes_at_once = 32;

// One loop's handshakes under way, and the connections waiting for one.
// Used on the loop's thread only.
class handshake_queue final : public asio::execution_context::service {
public:
    // A connection ready for its handshake.
    class waiter {
    public:
        // Its turn (a place is taken for it): called from another
        // connection's handler or destructor, so it must only post.
        virtual void admitted() = 0;

    protected:
        waiter() = default;
        ~waiter() = default;

    private:
        friend class handshake_queue;
        waiter* next_ = nullptr;
        bool queued_ = false;
    };

    static asio::execution_context::id id;

    explicit handshake_queue(asio::execution_context& loop) : service(loop) {}

    // true: the place is w's now; false: w waits for admitted().
    bool enter(waiter& w) {
        if (under_way_ < handshakes_at_once) {
            ++under_way_;
            return true;
        }
        w.queued_ = true;
        w.next_ = nullptr;
        (last_ ? last_->next_ : first_) = &w;
        last_ = &w;
        return false;
    }

    // A handshake ended: its place goes to the oldest waiter.
    void leave() {
        if (first_ && !stopping_) {
            waiter* w = first_;
            unlink(*w);
            w->admitted();
            return;
        }
        --under_way_;
    }

    // A waiter that goes before its turn.
    void forget(waiter& w) {
        if (w.queued_) unlink(w);
    }

private:
    // The loop is going: its connections go without their turns.
    void shutdown() override { stopping_ = true; }

    void unlink(waiter& w) {
        waiter* before = nullptr;
        for (waiter* at = first_; at != &w; at = at->next_) before = at;
        (before ? before->next_ : first_) = w.next_;
        if (last_ == &w) last_ = before;
        w.queued_ = false;
        w.next_ = nullptr;
    }

    std::size_t under_way_ = 0;
    waiter* first_ = nullptr;
    waiter* last_ = nullptr;
    bool stopping_ = false;
};

asio::execution_context::id handshake_queue::id;

// A TLS connection: Beast's SSL stream over the socket, made with the
// certificates' context of the moment.  The stream, and with it OpenSSL's
// engine and Asio's buffers, is made only once the client has sent
// something and a handshake place is free: a connection that sends nothing
// costs no more than a plain one.  A read or a write cannot be tried on the
// non-blocking socket (either may need the other), so it reads and writes
// only asynchronously.
template <class Owner>
class tls_transport final : handshake_queue::waiter {
public:
    using stream_type = tls_stream;

    tls_transport(Owner& owner, tcp::socket socket, std::shared_ptr<ssl::context> context)
        : owner_(owner), context_(std::move(context)), socket_(std::move(socket)) {}
    tls_transport(const tls_transport&) = delete;
    tls_transport& operator=(const tls_transport&) = delete;
    ~tls_transport() {
        if (!queue_) return;
        queue_->forget(*this);
        end_turn();
    }

    tls_stream& stream() { return *stream_; }
    tcp::socket& socket() { return stream_ ? boost::beast::get_lowest_layer(*stream_) : socket_; }

    // Waits for the client's first bytes, then for a handshake place.
    void start() {
        socket_.async_wait(tcp::socket::wait_read, [this, self = owner_.shared_from_this()](error_code ec) {
            // Readable with nothing to read is the client's close: no
            // engine is made only to see that.
            if (!ec && socket_.available(ec) == 0 && !ec) ec = asio::error::eof;
            if (ec) {
                self->on_ready(ec);
                return;
            }
            queue_ = &asio::use_service<handshake_queue>(asio::query(socket_.get_executor(), asio::execution::context));
            if (queue_->enter(*this)) handshake();
        });
    }

    // Beast parses what the buffer holds first, then reads through TLS.
    void read_head(boost::beast::flat_buffer& buffer, request_parser& parser) {
        boost::beast::http::async_read_header(
            *stream_, buffer, parser, [this, self = owner_.shared_from_this()](const error_code& ec, std::size_t) {
                if (ending_)
                    goodbye();
                else
                    self->on_head(ec);
            });
    }

    // close_notify, so that the client can tell this end from a cut (an
    // event stream or an answer framed by the close has no other), then
    // the close, once the client answers in kind or closes, or at the
    // deadline.
    void finish() {
        owner_.on_closing_waits();
        goodbye();
    }

    // An idle connection that has had its handshake says goodbye too; the
    // read waiting for its next request goes first.
    void end_idle() {
        if (!stream_ || turn_) {
            owner_.close();
            return;
        }
        ending_ = true;
        owner_.on_closing_waits();
        error_code ignored;
        socket().cancel(ignored);
    }

    // The loop's scratch string is shared and the write asynchronous: the
    // connection's own string, kept between requests, takes the answer.
    std::string& scratch(answer_cache&) { return own_; }

    // held: the string bytes lies in, held until written; without it the
    // bytes are copied into the connection's own string, unless they are
    // in it already.
    void write(std::string_view bytes, std::shared_ptr<std::string> held) {
        asio::const_buffer out;
        if (held) {
            out_ = std::move(held);
            out = asio::buffer(bytes.data(), bytes.size());
        } else {
            if (bytes.data() != own_.data()) own_.assign(bytes);
            out = asio::buffer(own_);
        }
        owner_.on_write_waits();
        asio::async_write(*stream_, out, [this, self = owner_.shared_from_this()](const error_code& ec, std::size_t) {
            out_.reset();
            self->on_written(ec);
        });
    }

    kept_connection hand_over() {
        tcp::socket unused(stream_->get_executor());
        return {std::move(unused), std::make_unique<kept_tls>(std::move(context_), std::move(*stream_))};
    }

private:
    void admitted() override {
        turn_ = true;
        if (auto self = owner_.weak_from_this().lock())
            asio::post(socket_.get_executor(), [this, self] { handshake(); });
    }

    void handshake() {
        turn_ = true;
        stream_.emplace(std::move(socket_), *context_);
        stream_->async_handshake(ssl::stream_base::server,
                                 [this, self = owner_.shared_from_this()](const error_code& ec) {
                                     end_turn();
                                     self->on_ready(ec);
                                 });
    }

    void goodbye() {
        stream_->async_shutdown([self = owner_.shared_from_this()](const error_code&) { self->close(); });
    }

    void end_turn() {
        if (!turn_) return;
        turn_ = false;
        queue_->leave();
    }

    Owner& owner_;
    std::shared_ptr<ssl::context> context_;  // outlives the stream, made with it
    tcp::socket socket_;                     // until the stream takes it
    std::optional<tls_stream> stream_;
    handshake_queue* queue_ = nullptr;  // the loop's, once the client sent
    bool turn_ = false;                 // holds a handshake place
    bool ending_ = false;               // idle too long: a goodbye is due
    std::shared_ptr<std::string> out_;  // a kept answer being written
    std::string own_;                   // an answer being written
};

// How often the files are looked at: 30 s, or the test-only environment
// variable WEIGHTD_TEST_TLS_RECHECK_MS.
std::chrono::milliseconds recheck_interval() {
    if (const char* ms = std::getenv("WEIGHTD_TEST_TLS_RECHECK_MS"); ms && *ms) {
        const long v = std::strtol(ms, nullptr, 10);
        if (v > 0) return std::chrono::milliseconds(v);
    }
    return std::chrono::seconds(30);
}

void recheck_later(const std::shared_ptr<tls_certificates>& certificates,
                   const std::shared_ptr<asio::steady_timer>& timer) {
    timer->expires_after(recheck_interval());
    timer->async_wait([certificates, timer](const error_code& ec) {
        if (ec) return;
        certificates->recheck();
        recheck_later(certificates, timer);
    });
}

std::shared_ptr<tls_certificates> load(const tls_files& files) { return std::make_shared<tls_certificates>(files); }

void watch(const std::shared_ptr<tls_certificates>& certificates, asio::io_context& loop) {
    recheck_later(certificates, std::make_shared<asio::steady_timer>(loop));
}

void start_session(tcp::socket socket, tls_certificates& certificates, const application& app, answer_cache& cache,
                   std::atomic<std::size_t>& open_sessions) {
    std::make_shared<session_detail::session<tls_transport>>(app, cache, open_sessions, std::move(socket),
                                                             certificates.context())
        ->start();
}

constexpr tls_module_api table = {tls_module_version, sizeof(tls_module_api), load, recheck_interval, watch,
                                  start_session};

}  // namespace

}  // namespace http

const http::tls_module_api* weightd_tls_module() { return &http::table; }
