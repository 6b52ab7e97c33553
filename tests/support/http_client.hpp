// HTTP/1.1 as the tests and the benchmark tool speak it to a server on
// 127.0.0.1: a response parser that frames answers by Content-Length, by
// chunked coding or by the close (and knows that HEAD, 1xx, 204 and 304
// answers carry no body), keep-alive connections built on it, one-shot
// requests, and a reader of Server-Sent Events streams that hands out whole
// events.  Every wait is bounded by a timeout; nothing here blocks for ever
// or depends on a test framework.  A connection may speak TLS (OpenSSL over
// the same socket), verifying the server against a CA the test made.
//
// With WEIGHTD_ANSWERS naming a directory, every final answer a connection
// reads (its request's method and target, status, headers, body) and every
// event of a stream is appended to a file of this process there, as JSON
// lines, so tests/answers_check.py can hold them against the service's
// OpenAPI description.  Answers to raw bytes (send()) are recorded without
// their request, since nothing tells which bytes they answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proc_probe.hpp"

namespace http_client {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;
// Header lines in the order given: name, value.
using header_list = std::vector<std::pair<std::string, std::string>>;

struct response {
    std::string version;  // "HTTP/1.1"
    int status = 0;
    std::string reason;
    std::string head;    // status line and header lines as received, up to and including the blank line
    header_list fields;  // as received, values without surrounding blanks
    std::string body;    // with any chunked coding removed
    bool chunked = false;

    // The value of the first header of that name (case-insensitive), "" if absent.
    std::string header(std::string_view name) const;
    // How many header lines have that name.
    std::size_t count(std::string_view name) const;
    bool has(std::string_view name) const { return count(name) > 0; }
};

// Cuts a stream of answers into responses, however the bytes arrive.
class response_parser {
public:
    // Announces the method of the next request whose answer is still to
    // come (answers to HEAD have no body); unannounced answers count as GET.
    void expect(std::string_view method);
    // Adds received bytes and parses what is complete.
    void feed(std::string_view bytes);
    // The peer closed: an answer framed by the close ends here; one cut
    // short anywhere else is an error.
    void closed();
    // The oldest complete answer not yet taken (1xx answers included).
    std::optional<response> next();
    // Whether the answer being received has its head (status, headers) yet;
    // its body so far is partial().body.
    bool head_ready() const { return state_ != state::head && state_ != state::failed; }
    const response& partial() const { return current_; }
    // Takes the body received so far of the answer in progress (for streams
    // that never end, like event streams).
    std::string take_partial_body();
    bool failed() const { return state_ == state::failed; }
    const std::string& error() const { return error_; }
    // Bytes fed that belong to no complete answer yet.
    std::size_t pending() const { return in_.size(); }

private:
    enum class state { head, length, chunk_size, chunk_data, chunk_end, trailers, until_close, failed };
    void parse();
    bool parse_head();
    void complete();
    void fail(std::string why);

    state state_ = state::head;
    std::string in_;
    response current_;
    std::size_t left_ = 0;  // body or chunk bytes still to come
    std::deque<bool> head_requests_;
    std::deque<response> ready_;
    std::string error_;
};

// TLS for a connection: the server's certificate must chain to ca_file
// and name server_name; cipher_suites, if set, are the TLS 1.3 suites
// offered (OpenSSL's names), and then only TLS 1.3 is spoken.
struct tls_options {
    std::string ca_file;
    std::string server_name = "localhost";
    std::string cipher_suites;
};
class tls_layer;

// A connection to 127.0.0.1:port that may carry many requests.
class connection {
public:
    // receive_buffer: as for probe::socket_conn.
    explicit connection(int port, ms connect_timeout = 5s, int receive_buffer = 0);
    // Over TLS: connected once the handshake is done and the server's
    // certificate verified; otherwise not ok(), and tls_error() says why.
    connection(int port, const tls_options& tls, ms connect_timeout = 5s, int receive_buffer = 0);
    // Connected (and not closed by this side).
    bool ok() const { return socket_.ok(); }
    // TLS: why the handshake failed ("" if it did not); the serial number
    // of the server's certificate (hex, as openssl prints it).
    const std::string& tls_error() const { return tls_error_; }
    std::string peer_serial() const;
    // The server closed (or reset) the connection.
    bool closed_by_peer() const { return socket_.closed_by_peer; }
    // TLS: the server ended it with close_notify (SSL_read gave
    // SSL_ERROR_ZERO_RETURN), not by a bare close that could be a cut.
    bool close_notify() const { return close_notify_; }
    // The socket underneath (its fd, reset(), ...).
    probe::socket_conn& socket() { return socket_; }
    // The parser of this connection's answers (its error() after a failed read).
    response_parser& parser() { return parser_; }

    // Sends bytes as they are; false if the peer went away or time ran out.
    // Answers read after it are recorded without their request.
    bool send(std::string_view bytes, ms timeout = 5s);
    // The next answer to come is to this request (for raw requests whose
    // method and target are known, as exchange() sends them).
    void asked(std::string_view method, std::string_view target);
    // Sends "METHOD target HTTP/1.1" with Host, the extra headers, and the
    // body with its Content-Length when there is one.
    bool send_request(std::string_view method, std::string_view target, const header_list& extra = {},
                      std::string_view body = {}, ms timeout = 5s);
    // The next answer; interim (1xx) answers are skipped unless keep_interim.
    // Nothing on timeout, on a close before a whole answer, or a malformed one
    // (then parser().error() says why).
    std::optional<response> read(ms timeout = 5s, bool keep_interim = false);
    // send_request, then read.
    std::optional<response> request(std::string_view method, std::string_view target, const header_list& extra = {},
                                    std::string_view body = {}, ms timeout = 5s);
    // Every answer until the peer closes (or time runs out; then the last
    // element is whatever was complete by then).
    std::vector<response> read_until_close(ms timeout = 5s);
    // Waits for the peer to close, reading and parsing what it sends meanwhile.
    bool wait_closed(ms timeout);
    // Hands what arrives within the timeout to the parser (and the close,
    // if the peer closed); false if nothing came.
    bool receive(ms timeout);

private:
    friend class event_stream;
    bool transmit(std::string_view bytes, ms timeout);
    // Appends a final answer to the record of answers, with its request.
    void record(const response& r);

    probe::socket_conn socket_;
    response_parser parser_;
    std::shared_ptr<tls_layer> tls_;
    std::string tls_error_;
    // Requests sent and not yet answered, oldest first; once raw bytes were
    // sent the answers can no longer be paired with them.
    std::deque<std::pair<std::string, std::string>> asked_;
    bool untracked_ = false;
    bool close_notify_ = false;
};

// Every whole answer in bytes received up to a close (the last may be framed by it).
std::vector<response> responses_in(std::string_view bytes);
// A whole request on a fresh connection, sent as it is; the first final answer.
std::optional<response> exchange(int port, std::string_view raw_request, ms timeout = 5s);
// One request with "Connection: close" on a fresh connection.
std::optional<response> get(int port, std::string_view target = "/", std::string_view method = "GET",
                            const header_list& extra = {}, ms timeout = 5s);
// The same over TLS.
std::optional<response> get(int port, const tls_options& tls, std::string_view target = "/", ms timeout = 5s);

// One event of a text/event-stream, as a browser's EventSource dispatches it.
struct event {
    std::string name = "message";  // the "event" field, "message" if none
    std::string data;              // "data" lines joined by "\n"
    std::string id;                // the last event id in force
};

// A GET of an event stream, read event by event.  Fields are parsed as a
// browser does: lines end in CR, LF or CRLF, a blank line dispatches, ":"
// starts a comment, an event without data is not dispatched.
class event_stream {
public:
    // Connects, asks for target with "Accept: text/event-stream" and the
    // extra headers, and waits for the answer's head.  receive_buffer > 0
    // keeps the client's kernel buffer that small (a reader that stalls
    // soon fills it).
    explicit event_stream(int port, std::string_view target = "/events", const header_list& extra = {}, ms timeout = 5s,
                          int receive_buffer = 0);
    // The same over TLS.
    event_stream(int port, const tls_options& tls, std::string_view target = "/events", ms timeout = 5s);
    // Connected and the head arrived (whatever its status).
    bool ok() const { return head_.has_value(); }
    // The answer's status and headers (body empty); status 0 if none came.
    const response& head() const;
    // The next event; nothing on timeout or once the stream ended.  With no
    // time left (0 ms) it takes only what has already arrived.
    std::optional<event> next(ms timeout = 5s);
    // Events until pred(event) holds for one (included), time runs out or the stream ends.
    template <class Pred>
    std::vector<event> until(Pred pred, ms timeout = 5s) {
        std::vector<event> got;
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<ms>(end - std::chrono::steady_clock::now());
            auto e = next(left.count() > 0 ? left : ms(0));
            if (!e) return got;
            got.push_back(*e);
            if (pred(got.back())) return got;
        }
    }
    // Comment lines (": ...") seen so far, such as keep-alive pings.
    std::size_t comments() const { return comments_; }
    // Events of this name are no longer dispatched, as for a page that
    // listens to the others only.
    void ignore(std::string name) { ignored_.push_back(std::move(name)); }
    // The last "retry" value seen, -1 if none.
    long retry() const { return retry_; }
    // The server ended the stream (or the answer was no stream at all).
    bool ended() const { return ended_; }
    connection& conn() { return conn_; }

private:
    void open(std::string_view target, const header_list& extra, ms timeout);
    void take_lines();
    connection conn_;
    std::string target_;
    std::optional<response> head_;
    std::string text_;  // body text not yet cut into lines
    bool skip_lf_ = false;
    bool bom_checked_ = false;
    std::deque<event> events_;
    std::string type_, data_;  // of the event being gathered
    std::string last_id_;
    std::size_t comments_ = 0;
    long retry_ = -1;
    std::vector<std::string> ignored_;
    bool ended_ = false;
};

}  // namespace http_client
