// The HTTPS module's code (weightd-tls.so, cmake/tls.cmake): the service
// reaches it through the table at the end (tls_module.hpp).
#include "serve/tls.hpp"

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "platform/files.hpp"
#include "platform/output.hpp"
#include "platform/process.hpp"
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

// What a file may hold at most: a certificate with a long chain is some
// tens of KiB; the bound keeps a stray large file out of memory.
constexpr std::size_t pem_limit = 16 * 1024 * 1024;

// The bytes of both files, the key's wiped when done with.
struct pair_bytes {
    std::string certificate, key;

    pair_bytes() = default;
    pair_bytes(const pair_bytes&) = delete;
    pair_bytes& operator=(const pair_bytes&) = delete;
    ~pair_bytes() {
        if (!key.empty()) OPENSSL_cleanse(&key[0], key.size());
    }
};

std::string certificate_named(const tls_files& files) {
    return "the TLS certificate \"" + files.certificate + "\" (\"TlsCertificate\")";
}
std::string key_named(const tls_files& files) {
    return "the TLS key \"" + files.key + "\" (\"TlsKey\") for the certificate \"" + files.certificate + "\"";
}

// Reads both, regular files only (a FIFO would hold the read for good);
// throws naming the file and the reason.
void read_pair(const tls_files& files, pair_bytes& into) {
    try {
        into.certificate = platform::read_regular_file(files.certificate, pem_limit);
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot load " + certificate_named(files) + ": " + e.what());
    }
    try {
        into.key = platform::read_regular_file(files.key, pem_limit);
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot load " + key_named(files) + ": " + e.what());
    }
}

// What the pair holds, by content: a renewal that keeps both files' size
// and time (cp -p, rsync -t) is a renewal all the same.
std::string digest_of(const pair_bytes& bytes) {
    std::string out;
    for (const std::string* text : {&bytes.certificate, &bytes.key}) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (EVP_Digest(text->data(), text->size(), md, &size, EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("cannot hash the TLS files: " + openssl_reason());
        out.append(reinterpret_cast<const char*>(md), size);
    }
    return out;
}

struct bio_free {
    void operator()(BIO* b) const { BIO_free(b); }
};
using bio_ptr = std::unique_ptr<BIO, bio_free>;

bio_ptr memory_bio(const std::string& bytes) {
    bio_ptr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio) throw std::runtime_error("out of memory: " + openssl_reason());
    return bio;
}

// What SSL_CTX_use_certificate_chain_file does, from bytes already read:
// the server's certificate, then each of its chain.
bool use_certificate_chain(SSL_CTX* native, const std::string& pem) {
    const bio_ptr in = memory_bio(pem);
    pem_password_cb* const callback = SSL_CTX_get_default_passwd_cb(native);
    void* const user = SSL_CTX_get_default_passwd_cb_userdata(native);
    X509* const first = PEM_read_bio_X509_AUX(in.get(), nullptr, callback, user);
    if (!first) return false;
    const bool used = SSL_CTX_use_certificate(native, first) == 1;
    X509_free(first);
    if (!used || ERR_peek_error() != 0) return false;
    SSL_CTX_clear_chain_certs(native);
    while (X509* ca = PEM_read_bio_X509(in.get(), nullptr, callback, user)) {
        if (SSL_CTX_add0_chain_cert(native, ca) != 1) {
            X509_free(ca);
            return false;
        }
    }
    // The chain's end reads as no further start line.
    const unsigned long last = ERR_peek_last_error();
    if (ERR_GET_LIB(last) != ERR_LIB_PEM || ERR_GET_REASON(last) != PEM_R_NO_START_LINE) return false;
    ERR_clear_error();
    return true;
}

bool use_private_key(SSL_CTX* native, const std::string& pem) {
    const bio_ptr in = memory_bio(pem);
    EVP_PKEY* const key = PEM_read_bio_PrivateKey(in.get(), nullptr, SSL_CTX_get_default_passwd_cb(native),
                                                  SSL_CTX_get_default_passwd_cb_userdata(native));
    if (!key) {
        // As the file's loader says it, should the decoder have said nothing.
        if (ERR_peek_error() == 0) SSLerr(0, ERR_R_PEM_LIB);
        return false;
    }
    const bool used = SSL_CTX_use_PrivateKey(native, key) == 1;
    EVP_PKEY_free(key);
    return used;
}

std::shared_ptr<ssl::context> load_context(const tls_files& files, const pair_bytes& bytes) {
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
    if (!use_certificate_chain(native, bytes.certificate)) {
        throw std::runtime_error("cannot load " + certificate_named(files) + ": " + openssl_reason());
    }
    if (!use_private_key(native, bytes.key)) {
        throw std::runtime_error("cannot load " + key_named(files) + ": " + openssl_reason());
    }
    if (SSL_CTX_check_private_key(native) != 1) {
        throw std::runtime_error("the TLS key \"" + files.key + "\" is not the key of the certificate \"" +
                                 files.certificate + "\": " + openssl_reason());
    }
    return context;
}

// How often the files are looked at: 30 s, or the test-only environment
// variable WEIGHTD_TEST_TLS_RECHECK_MS.
std::chrono::milliseconds recheck_interval() {
    if (const char* ms = std::getenv("WEIGHTD_TEST_TLS_RECHECK_MS"); ms && *ms) {
        const long v = std::strtol(ms, nullptr, 10);
        if (v > 0) return std::chrono::milliseconds(v);
    }
    return std::chrono::seconds(30);
}

}  // namespace

// The pair in use, and the thread that renews it.  The files are read only
// there (and once before serving): a slow or stuck read never holds up an
// HTTP loop.  The accepting loop takes the context of the moment under the
// lock, once per connection.
class tls_certificates {
public:
    explicit tls_certificates(tls_files files) : files_(std::move(files)) {
        pair_bytes bytes;
        read_pair(files_, bytes);
        look_ = digest_of(bytes);
        context_ = load_context(files_, bytes);
    }

    ~tls_certificates() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (renewal_.joinable()) renewal_.join();
    }

    tls_certificates(const tls_certificates&) = delete;
    tls_certificates& operator=(const tls_certificates&) = delete;

    std::shared_ptr<ssl::context> context() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return context_;
    }

    // Looks at the files every recheck interval, on a thread of its own,
    // until this is destroyed.
    void watch() {
        if (renewal_.joinable()) return;
        renewal_ = std::thread([this] {
            platform::name_this_thread("tls-renewal");
            const auto interval = recheck_interval();
            std::unique_lock<std::mutex> lock(mutex_);
            while (!wake_.wait_for(lock, interval, [this] { return stopping_; })) {
                lock.unlock();
                try {
                    recheck();
                } catch (...) {
                    // No memory even for the look: tried again at the next.
                }
                lock.lock();
            }
        });
    }

private:
    // Loads the pair anew if either file's content changed since the last
    // look, or it could not be read then or now.
    void recheck() {
        pair_bytes bytes;
        std::string look, error;
        try {
            read_pair(files_, bytes);
            look = digest_of(bytes);
        } catch (const std::exception& e) {
            error = e.what();
            look = "unread: " + error;
        }
        if (look == look_) return;
        look_ = look;
        try {
            if (!error.empty()) throw std::runtime_error(error);
            auto context = load_context(files_, bytes);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                context_ = std::move(context);
            }
            if (failing_) platform::error_line("weightd: the renewed TLS certificate and key are in use");
            failing_ = false;
        } catch (const std::exception& e) {
            // Said once: the next look tries again only when a file changes
            // again, and a failure after a failure stays quiet.
            if (!failing_)
                platform::error_line(std::string("weightd: keeping the TLS certificate in use: ") + e.what());
            failing_ = true;
        }
    }

    const tls_files files_;
    std::string look_;  // the digests of the files, or why they could not be read
    bool failing_ = false;
    mutable std::mutex mutex_;  // over context_ and stopping_
    std::condition_variable wake_;
    std::shared_ptr<ssl::context> context_;
    bool stopping_ = false;
    std::thread renewal_;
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
        waiter* prev_ = nullptr;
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
        w.prev_ = last_;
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

    // In constant time: thousands may wait, each leaving at its deadline.
    void unlink(waiter& w) {
        (w.prev_ ? w.prev_->next_ : first_) = w.next_;
        (w.next_ ? w.next_->prev_ : last_) = w.prev_;
        w.queued_ = false;
        w.prev_ = w.next_ = nullptr;
    }

    std::size_t under_way_ = 0;
    waiter* first_ = nullptr;
    waiter* last_ = nullptr;
    bool stopping_ = false;
};

asio::execution_context::id handshake_queue::id;

// Whether a connection's first byte is text, so plain HTTP (a method's
// first letter, or the empty lines a request may follow), and so no TLS
// record: a record begins with its type, 20 to 24 (a ClientHello 22), and
// a hello in the old SSLv2 form with a byte of its high bit set.  Anything
// else goes to the engine, which ends what it cannot read, as it always
// did: an HTTP answer would mean nothing to a client that sends binary.
constexpr bool plain_text(unsigned char first) {
    return (first >= 0x20 && first < 0x7f) || first == '\r' || first == '\n' || first == '\t';
}

// A TLS connection: Beast's SSL stream over the socket, made with the
// certificates' context of the moment.  The stream, and with it OpenSSL's
// engine and Asio's buffers, is made only once the client has sent
// something that is not plain HTTP (told apart by its first byte, peeked
// at, not taken) and a handshake place is free: a connection that sends
// nothing costs no more than a plain one.  A read or a write cannot be tried on the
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
            // The first byte, left in the socket for the engine.
            unsigned char first = 0;
            if (!ec) socket_.receive(asio::buffer(&first, 1), tcp::socket::message_peek, ec);
            if (ec) {
                self->on_ready(ec);
                return;
            }
            if (plain_text(first)) {
                self->on_plain_http();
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
    // in it already.  Without a stream it is the answer to plain HTTP,
    // written in the clear under the deadline the connection began with.
    void write(std::string_view bytes, std::shared_ptr<std::string> held) {
        asio::const_buffer out;
        if (held) {
            out_ = std::move(held);
            out = asio::buffer(bytes.data(), bytes.size());
        } else {
            if (bytes.data() != own_.data()) own_.assign(bytes);
            out = asio::buffer(own_);
        }
        auto done = [this, self = owner_.shared_from_this()](const error_code& ec, std::size_t) {
            out_.reset();
            self->on_written(ec);
        };
        if (!stream_) {
            asio::async_write(socket_, out, std::move(done));
            return;
        }
        owner_.on_write_waits();
        asio::async_write(*stream_, out, std::move(done));
    }

    // A read through TLS: the client's close_notify or close ends it.
    void watch() {
        boost::beast::flat_buffer& buffer = owner_.watch_buffer();
        stream_->async_read_some(buffer.prepare(boost::beast::read_size(buffer, 4096)),
                                 [&buffer, self = owner_.shared_from_this()](const error_code& ec, std::size_t n) {
                                     buffer.commit(n);
                                     self->on_watched(ec);
                                 });
    }
    void stop_watching() {
        error_code ignored;
        socket().cancel(ignored);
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

std::shared_ptr<tls_certificates> load(const tls_files& files) { return std::make_shared<tls_certificates>(files); }

void watch(const std::shared_ptr<tls_certificates>& certificates) { certificates->watch(); }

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
