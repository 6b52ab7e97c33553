#include "http_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace http_client {

namespace {

bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool is_token_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Beyond this a head is not an answer but a runaway stream.
constexpr std::size_t max_head = 64 * 1024;

// The record of answers (WEIGHTD_ANSWERS): one file per process, JSON
// lines, each answer once (a test that polls a thousand times records the
// same GET / once), bounded so a heavy test cannot fill the disk.
class answer_log {
public:
    static answer_log& get() {
        static answer_log log;
        return log;
    }

    void add(nlohmann::ordered_json entry) {
        if (fd_ < 0) return;
        std::string line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        std::lock_guard<std::mutex> lock(mutex_);
        if (written_ + line.size() > max_file || !seen_.insert(std::hash<std::string>{}(line)).second) return;
        if (seen_.size() > max_entries) seen_.clear();
        entry["test"] = test_;
        line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        if (::write(fd_, line.data(), line.size()) > 0) written_ += line.size();
    }

    bool on() const { return fd_ >= 0; }

private:
    // A test that asks thousands of times (the /status consistency test)
    // shows nothing new past its first answers, and every byte kept here
    // is checked after the suite, on a busy machine too.
    static constexpr std::size_t max_file = 2u << 20;
    static constexpr std::size_t max_entries = 200000;

    answer_log() {
        const char* dir = std::getenv("WEIGHTD_ANSWERS");
        if (!dir || !*dir) return;
        // The test this process runs, for the checker's messages.
        std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
        std::string arg, program;
        while (std::getline(cmdline, arg, '\0')) {
            if (program.empty()) program = arg.substr(arg.rfind('/') + 1);
            if (arg.rfind("--gtest_filter=", 0) == 0) test_ = arg.substr(15);
        }
        if (test_.empty()) test_ = program;
        const std::string path = std::string(dir) + "/" + program + "-" + std::to_string(::getpid()) + ".jsonl";
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }

    int fd_ = -1;
    std::string test_;
    std::mutex mutex_;
    std::size_t written_ = 0;
    std::unordered_set<std::size_t> seen_;
};

// Bodies past this are recorded cut, and their check is left out.
constexpr std::size_t max_recorded_body = 256 * 1024;

}  // namespace

std::string response::header(std::string_view name) const {
    for (const auto& [n, v] : fields)
        if (iequal(n, name)) return v;
    return {};
}

std::size_t response::count(std::string_view name) const {
    return static_cast<std::size_t>(
        std::count_if(fields.begin(), fields.end(), [&](const auto& f) { return iequal(f.first, name); }));
}

void response_parser::expect(std::string_view method) { head_requests_.push_back(method == "HEAD"); }

void response_parser::feed(std::string_view bytes) {
    if (state_ == state::failed) return;
    in_.append(bytes.data(), bytes.size());
    parse();
}

void response_parser::closed() {
    if (state_ == state::until_close) {
        current_.body += in_;
        in_.clear();
        complete();
    } else if (state_ != state::failed && (state_ != state::head || !in_.empty())) {
        fail("the connection closed in the middle of an answer");
    }
}

std::optional<response> response_parser::next() {
    if (ready_.empty()) return std::nullopt;
    response r = std::move(ready_.front());
    ready_.pop_front();
    return r;
}

std::string response_parser::take_partial_body() {
    std::string b = std::move(current_.body);
    current_.body.clear();
    return b;
}

void response_parser::fail(std::string why) {
    state_ = state::failed;
    error_ = std::move(why);
}

void response_parser::complete() {
    ready_.push_back(std::move(current_));
    current_ = response{};
    state_ = state::head;
}

bool response_parser::parse_head() {
    const auto end = in_.find("\r\n\r\n");
    if (end == std::string::npos) {
        if (in_.size() > max_head) fail("no end of the head within " + std::to_string(max_head) + " bytes");
        return false;
    }
    response r;
    r.head = in_.substr(0, end + 4);
    in_.erase(0, end + 4);
    std::string_view head(r.head);
    head.remove_suffix(2);  // the blank line
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        const auto eol = head.find("\r\n");
        lines.push_back(head.substr(0, eol));
        head.remove_prefix(eol + 2);
    }
    for (auto line : lines) {
        if (line.find('\n') != std::string_view::npos || line.find('\r') != std::string_view::npos) {
            fail("a bare CR or LF in the head");
            return false;
        }
    }
    // HTTP/1.1 200 OK
    const std::string_view status_line = lines.at(0);
    const auto sp1 = status_line.find(' ');
    if (sp1 == std::string_view::npos || status_line.substr(0, 5) != "HTTP/") {
        fail("bad status line: " + std::string(status_line));
        return false;
    }
    r.version = std::string(status_line.substr(0, sp1));
    const std::string_view code = status_line.substr(sp1 + 1, 3);
    if (code.size() != 3 || !all_digits(code) || (status_line.size() > sp1 + 4 && status_line[sp1 + 4] != ' ')) {
        fail("bad status line: " + std::string(status_line));
        return false;
    }
    r.status = std::stoi(std::string(code));
    if (status_line.size() > sp1 + 5) r.reason = std::string(status_line.substr(sp1 + 5));
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const auto colon = line.find(':');
        const std::string_view name = colon == std::string_view::npos ? line : line.substr(0, colon);
        if (colon == std::string_view::npos || name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) {
            fail("bad header line: " + std::string(line));
            return false;
        }
        r.fields.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
    }
    current_ = std::move(r);

    if (current_.status >= 100 && current_.status < 200) {
        complete();  // interim: no body, and the request still awaits its answer
        return true;
    }
    bool head_request = false;
    if (!head_requests_.empty()) {
        head_request = head_requests_.front();
        head_requests_.pop_front();
    }
    if (head_request || current_.status == 204 || current_.status == 304) {
        complete();
        return true;
    }
    if (current_.has("Transfer-Encoding")) {
        std::string te = current_.header("Transfer-Encoding");
        for (auto& c : te) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto last = te.rfind(',');
        current_.chunked = trim(last == std::string::npos ? te : std::string_view(te).substr(last + 1)) == "chunked";
        state_ = current_.chunked ? state::chunk_size : state::until_close;
        return true;
    }
    if (current_.has("Content-Length")) {
        std::string length;
        for (const auto& [n, v] : current_.fields) {
            if (!iequal(n, "Content-Length")) continue;
            if (!all_digits(v) || v.size() > 15 || (!length.empty() && v != length)) {
                fail("bad Content-Length: " + v);
                return false;
            }
            length = v;
        }
        left_ = std::stoull(length);
        state_ = state::length;
        if (left_ == 0) complete();
        return true;
    }
    state_ = state::until_close;
    return true;
}

void response_parser::parse() {
    for (;;) {
        switch (state_) {
            case state::failed: return;
            case state::head:
                if (in_.empty() || !parse_head()) return;
                break;
            case state::length: {
                const std::size_t n = std::min(left_, in_.size());
                current_.body.append(in_, 0, n);
                in_.erase(0, n);
                left_ -= n;
                if (left_ > 0) return;
                complete();
                break;
            }
            case state::chunk_size: {
                const auto eol = in_.find("\r\n");
                if (eol == std::string::npos) {
                    if (in_.size() > 1024) fail("no end of a chunk-size line");
                    return;
                }
                std::string_view size = std::string_view(in_).substr(0, eol);
                size = trim(size.substr(0, size.find(';')));
                if (size.empty() || size.size() > 12 || !std::all_of(size.begin(), size.end(), [](char c) {
                        return std::isxdigit(static_cast<unsigned char>(c));
                    })) {
                    fail("bad chunk size: " + std::string(size));
                    return;
                }
                left_ = std::stoull(std::string(size), nullptr, 16);
                in_.erase(0, eol + 2);
                state_ = left_ == 0 ? state::trailers : state::chunk_data;
                break;
            }
            case state::chunk_data: {
                const std::size_t n = std::min(left_, in_.size());
                current_.body.append(in_, 0, n);
                in_.erase(0, n);
                left_ -= n;
                if (left_ > 0) return;
                state_ = state::chunk_end;
                break;
            }
            case state::chunk_end:
                if (in_.size() < 2) return;
                if (in_.compare(0, 2, "\r\n") != 0) {
                    fail("chunk data not followed by CRLF");
                    return;
                }
                in_.erase(0, 2);
                state_ = state::chunk_size;
                break;
            case state::trailers: {
                const auto eol = in_.find("\r\n");
                if (eol == std::string::npos) return;
                const bool last = eol == 0;
                in_.erase(0, eol + 2);
                if (last) complete();
                break;
            }
            case state::until_close:
                current_.body += in_;
                in_.clear();
                return;
        }
    }
}

connection::connection(int port, ms connect_timeout, int receive_buffer) : socket_(port, false, receive_buffer) {
    if (!socket_.ok()) return;
    pollfd p{socket_.fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, static_cast<int>(connect_timeout.count())) != 1 ||
        ::getsockopt(socket_.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        socket_.close();
        return;
    }
    // Small requests go out at once, not held back for an acknowledgement.
    int one = 1;
    ::setsockopt(socket_.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// OpenSSL over the connection's non-blocking socket.
class tls_layer {
public:
    tls_layer() = default;
    tls_layer(const tls_layer&) = delete;
    tls_layer& operator=(const tls_layer&) = delete;
    ~tls_layer() {
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
    }
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
};

namespace {

std::string openssl_error() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "no OpenSSL error";
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

// Waits for what SSL_get_error asked for; false if time ran out or it
// asked for something else.
bool wait_for(int fd, int ssl_error, std::chrono::steady_clock::time_point end) {
    short events = 0;
    if (ssl_error == SSL_ERROR_WANT_READ) events = POLLIN;
    if (ssl_error == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events == 0) return false;
    const auto left = std::chrono::duration_cast<ms>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, static_cast<int>(left.count())) == 1;
}

}  // namespace

connection::connection(int port, const tls_options& tls, ms connect_timeout, int receive_buffer)
    : connection(port, connect_timeout, receive_buffer) {
    if (!ok()) {
        tls_error_ = "no TCP connection";
        return;
    }
    auto fail = [&](std::string why) {
        tls_error_ = std::move(why);
        socket_.close();
    };
    auto layer = std::make_shared<tls_layer>();
    layer->ctx = SSL_CTX_new(TLS_client_method());
    if (!layer->ctx) {
        fail("SSL_CTX_new: " + openssl_error());
        return;
    }
    SSL_CTX_set_min_proto_version(layer->ctx, TLS1_2_VERSION);
    // A close without close_notify is the end of the stream too, as for a
    // browser (receive() takes any failure for the close), but not a clean
    // one: OpenSSL's option to ignore it would make the two look alike.
    if (!tls.cipher_suites.empty()) {
        SSL_CTX_set_min_proto_version(layer->ctx, TLS1_3_VERSION);
        if (SSL_CTX_set_ciphersuites(layer->ctx, tls.cipher_suites.c_str()) != 1) {
            fail("cipher suites: " + openssl_error());
            return;
        }
    }
    if (SSL_CTX_load_verify_locations(layer->ctx, tls.ca_file.c_str(), nullptr) != 1) {
        fail("CA " + tls.ca_file + ": " + openssl_error());
        return;
    }
    SSL_CTX_set_verify(layer->ctx, SSL_VERIFY_PEER, nullptr);
    layer->ssl = SSL_new(layer->ctx);
    if (!layer->ssl || SSL_set_fd(layer->ssl, socket_.fd) != 1) {
        fail("SSL_new: " + openssl_error());
        return;
    }
    SSL_set_tlsext_host_name(layer->ssl, tls.server_name.c_str());
    X509_VERIFY_PARAM* param = SSL_get0_param(layer->ssl);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, tls.server_name.c_str()) != 1) {
        ERR_clear_error();
        X509_VERIFY_PARAM_set1_host(param, tls.server_name.c_str(), 0);
    }
    const auto end = std::chrono::steady_clock::now() + connect_timeout;
    for (;;) {
        const int r = SSL_connect(layer->ssl);
        if (r == 1) break;
        const int e = SSL_get_error(layer->ssl, r);
        if (wait_for(socket_.fd, e, end)) continue;
        const long verify = SSL_get_verify_result(layer->ssl);
        std::string why =
            e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? "handshake timed out" : openssl_error();
        if (verify != X509_V_OK) why += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
        {
            fail("TLS handshake: " + why);
            return;
        }
    }
    tls_ = std::move(layer);
}

std::string connection::peer_serial() const {
    if (!tls_) return {};
    X509* cert = SSL_get_peer_certificate(tls_->ssl);
    if (!cert) return {};
    std::string serial;
    if (BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(cert), nullptr)) {
        if (char* hex = BN_bn2hex(bn)) {
            serial = hex;
            OPENSSL_free(hex);
        }
        BN_free(bn);
    }
    X509_free(cert);
    return serial;
}

bool connection::send(std::string_view bytes, ms timeout) {
    untracked_ = true;
    asked_.clear();
    return transmit(bytes, timeout);
}

bool connection::transmit(std::string_view bytes, ms timeout) {
    if (!ok()) return false;
    if (!tls_) return socket_.send_all(std::string(bytes), timeout);
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!bytes.empty()) {
        const int r = SSL_write(tls_->ssl, bytes.data(), static_cast<int>(bytes.size()));
        if (r > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(r));
            continue;
        }
        if (!wait_for(socket_.fd, SSL_get_error(tls_->ssl, r), end)) {
            ERR_clear_error();
            return false;
        }
    }
    return true;
}

void connection::asked(std::string_view method, std::string_view target) {
    untracked_ = false;
    asked_.clear();
    asked_.emplace_back(method, target);
}

void connection::record(const response& r) {
    if (r.status < 200) return;  // an interim answer: the request's final one is still to come
    std::pair<std::string, std::string> request;
    if (!asked_.empty()) {
        request = std::move(asked_.front());
        asked_.pop_front();
    }
    if (!answer_log::get().on()) return;
    nlohmann::ordered_json e;
    e["kind"] = "answer";
    if (!untracked_ && !request.first.empty()) {
        e["method"] = request.first;
        e["target"] = request.second.substr(0, 2048);
    }
    e["status"] = r.status;
    e["headers"] = nlohmann::json::array();
    for (const auto& [name, value] : r.fields) e["headers"].push_back({name, value});
    e["body"] = r.body.substr(0, max_recorded_body);
    e["body_cut"] = r.body.size() > max_recorded_body;
    answer_log::get().add(std::move(e));
}

bool connection::send_request(std::string_view method, std::string_view target, const header_list& extra,
                              std::string_view body, ms timeout) {
    auto given = [&](std::string_view name) {
        return std::any_of(extra.begin(), extra.end(), [&](const auto& h) { return iequal(h.first, name); });
    };
    std::string r;
    r.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    if (!given("Host")) r += "Host: 127.0.0.1\r\n";
    for (const auto& [n, v] : extra) r += n + ": " + v + "\r\n";
    if (!body.empty() && !given("Content-Length") && !given("Transfer-Encoding"))
        r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r += "\r\n";
    r.append(body);
    parser_.expect(method);
    asked_.emplace_back(method, target);
    return transmit(r, timeout);
}

bool connection::receive(ms timeout) {
    if (!ok() || socket_.closed_by_peer) return false;
    if (tls_) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            char chunk[16384];
            const int r = SSL_read(tls_->ssl, chunk, sizeof chunk);
            if (r > 0) {
                socket_.received.append(chunk, static_cast<std::size_t>(r));
                continue;
            }
            const int e = SSL_get_error(tls_->ssl, r);
            if (e == SSL_ERROR_ZERO_RETURN && (SSL_get_shutdown(tls_->ssl) & SSL_RECEIVED_SHUTDOWN))
                close_notify_ = true;
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                // The close (with or without close_notify), or a reset.
                ERR_clear_error();
                socket_.closed_by_peer = true;
                break;
            }
            if (!socket_.received.empty() || !wait_for(socket_.fd, e, end)) break;
        }
    } else {
        socket_.receive_until([](const std::string& got) { return !got.empty(); }, timeout);
    }
    const bool got = !socket_.received.empty();
    parser_.feed(socket_.received);
    socket_.received.clear();
    if (socket_.closed_by_peer) parser_.closed();
    return got;
}

std::optional<response> connection::read(ms timeout, bool keep_interim) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    bool last_look = false;
    for (;;) {
        while (auto r = parser_.next()) {
            record(*r);
            if (keep_interim || r->status >= 200) return r;
        }
        if (parser_.failed() || !ok() || socket_.closed_by_peer || last_look) return std::nullopt;
        auto left = std::chrono::duration_cast<ms>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // Out of time: still take what has already arrived.
            left = ms(0);
            last_look = true;
        }
        receive(left);
    }
}

std::optional<response> connection::request(std::string_view method, std::string_view target, const header_list& extra,
                                            std::string_view body, ms timeout) {
    if (!send_request(method, target, extra, body, timeout)) return std::nullopt;
    return read(timeout);
}

std::vector<response> connection::read_until_close(ms timeout) {
    std::vector<response> all;
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        while (auto r = parser_.next()) {
            record(*r);
            all.push_back(std::move(*r));
        }
        if (parser_.failed() || !ok() || socket_.closed_by_peer) return all;
        const auto left = std::chrono::duration_cast<ms>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return all;
        receive(left);
    }
}

bool connection::wait_closed(ms timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (ok() && !socket_.closed_by_peer) {
        const auto left = std::chrono::duration_cast<ms>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        receive(left);
    }
    return socket_.closed_by_peer;
}

std::vector<response> responses_in(std::string_view bytes) {
    response_parser p;
    p.feed(bytes);
    p.closed();
    std::vector<response> all;
    while (auto r = p.next()) all.push_back(std::move(*r));
    return all;
}

std::optional<response> exchange(int port, std::string_view raw_request, ms timeout) {
    connection c(port, timeout);
    if (!c.ok()) return std::nullopt;
    c.parser().expect(raw_request.substr(0, raw_request.find(' ')));
    const bool sent = c.send(raw_request, timeout);
    // Its request line names what it asks, when it has one.
    const auto line = raw_request.substr(0, raw_request.find_first_of("\r\n"));
    const auto sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 != std::string_view::npos && sp2 > sp1 && line.substr(sp2 + 1).rfind("HTTP/", 0) == 0)
        c.asked(line.substr(0, sp1), line.substr(sp1 + 1, sp2 - sp1 - 1));
    if (!sent) {
        // The server may answer and close before taking everything.
        return c.read(ms(0));
    }
    return c.read(timeout);
}

std::optional<response> get(int port, std::string_view target, std::string_view method, const header_list& extra,
                            ms timeout) {
    connection c(port, timeout);
    if (!c.ok()) return std::nullopt;
    header_list headers = {{"Connection", "close"}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return c.request(method, target, headers, {}, timeout);
}

std::optional<response> get(int port, const tls_options& tls, std::string_view target, ms timeout) {
    connection c(port, tls, timeout);
    if (!c.ok()) return std::nullopt;
    return c.request("GET", target, {{"Connection", "close"}}, {}, timeout);
}

// ---- event streams ---------------------------------------------------------

event_stream::event_stream(int port, std::string_view target, const header_list& extra, ms timeout, int receive_buffer)
    : conn_(port, timeout, receive_buffer), target_(target) {
    open(target, extra, timeout);
}

event_stream::event_stream(int port, const tls_options& tls, std::string_view target, ms timeout)
    : conn_(port, tls, timeout), target_(target) {
    open(target, {}, timeout);
}

void event_stream::open(std::string_view target, const header_list& extra, ms timeout) {
    header_list headers = {{"Accept", "text/event-stream"}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    if (!conn_.send_request("GET", target, headers, {}, timeout)) {
        ended_ = true;
        return;
    }
    // The head, or a whole answer that is no stream.
    const auto end = std::chrono::steady_clock::now() + timeout;
    auto& p = conn_.parser();
    for (;;) {
        while (auto r = p.next()) {
            if (r->status < 200) continue;
            conn_.record(*r);
            head_ = std::move(r);
            ended_ = true;
            text_ = std::move(head_->body);
            head_->body.clear();
            take_lines();
            return;
        }
        if (p.head_ready()) {
            head_ = p.partial();
            head_->body.clear();
            conn_.record(*head_);
            text_ = p.take_partial_body();
            take_lines();
            return;
        }
        const auto left = std::chrono::duration_cast<ms>(end - std::chrono::steady_clock::now());
        if (p.failed() || conn_.closed_by_peer() || !conn_.ok() || left.count() <= 0) {
            ended_ = true;
            return;
        }
        conn_.receive(left);
    }
}

const response& event_stream::head() const {
    static const response none;
    return head_ ? *head_ : none;
}

std::optional<event> event_stream::next(ms timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    auto& p = conn_.parser();
    for (bool first = true;; first = false) {
        while (!events_.empty()) {
            event e = std::move(events_.front());
            events_.pop_front();
            if (std::find(ignored_.begin(), ignored_.end(), e.name) == ignored_.end()) return e;
        }
        if (ended_) return std::nullopt;
        const auto left = std::chrono::duration_cast<ms>(end - std::chrono::steady_clock::now());
        // Time up: still take what has arrived, once.
        if (left.count() <= 0 && !first) return std::nullopt;
        conn_.receive(std::max(left, ms(0)));
        text_ += p.take_partial_body();
        if (auto r = p.next()) {  // the server ended the answer
            text_ += r->body;
            ended_ = true;
        }
        if (p.failed() || conn_.closed_by_peer() || !conn_.ok()) ended_ = true;
        take_lines();
    }
}

void event_stream::take_lines() {
    std::size_t at = 0;
    if (!bom_checked_ && text_.size() >= 3) {
        if (text_.compare(0, 3, "\xEF\xBB\xBF") == 0) at = 3;
        bom_checked_ = true;
    }
    if (skip_lf_ && !text_.empty()) {
        if (text_[0] == '\n') at = 1;
        skip_lf_ = false;
    }
    for (;;) {
        const auto eol = text_.find_first_of("\r\n", at);
        if (eol == std::string::npos) break;
        std::string line = text_.substr(at, eol - at);
        at = eol + 1;
        if (text_[eol] == '\r') {
            if (at < text_.size()) {
                if (text_[at] == '\n') ++at;
            } else {
                skip_lf_ = true;  // a CRLF cut between two reads
            }
        }
        if (line.empty()) {
            if (!data_.empty()) {
                data_.pop_back();  // the newline after the last data line
                event e;
                if (!type_.empty()) e.name = type_;
                e.data = std::move(data_);
                e.id = last_id_;
                if (answer_log::get().on()) {
                    nlohmann::ordered_json r;
                    r["kind"] = "event";
                    r["target"] = target_.substr(0, 2048);
                    r["event"] = e.name;
                    r["data"] = e.data.substr(0, max_recorded_body);
                    answer_log::get().add(std::move(r));
                }
                events_.push_back(std::move(e));
            }
            type_.clear();
            data_.clear();
            continue;
        }
        if (line[0] == ':') {
            ++comments_;
            continue;
        }
        const auto colon = line.find(':');
        std::string field = line.substr(0, colon);
        std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
        if (!value.empty() && value[0] == ' ') value.erase(0, 1);
        if (field == "event") {
            type_ = value;
        } else if (field == "data") {
            data_ += value + "\n";
        } else if (field == "id") {
            if (value.find('\0') == std::string::npos) last_id_ = value;
        } else if (field == "retry") {
            if (all_digits(value)) retry_ = std::stol(value.substr(0, 15));
        }
    }
    text_.erase(0, at);
}

}  // namespace http_client
