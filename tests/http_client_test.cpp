// The tests' HTTP client, which every black-box test trusts to tell a right
// answer from a wrong one: framing by length, chunks and close, answers
// without bodies, malformed answers, and event streams as a browser reads
// them.  Bytes come from a canned loopback server, cut at every position.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "http_client.hpp"
#include "proc_probe.hpp"

namespace {

using namespace std::chrono_literals;

std::vector<http_client::response> parse_in_pieces(const std::string& bytes, std::size_t cut, bool close,
                                                   const std::vector<std::string>& methods = {}) {
    http_client::response_parser p;
    for (const auto& m : methods) p.expect(m);
    p.feed(bytes.substr(0, cut));
    p.feed(bytes.substr(cut));
    if (close) p.closed();
    EXPECT_FALSE(p.failed()) << p.error();
    std::vector<http_client::response> all;
    while (auto r = p.next()) all.push_back(*r);
    return all;
}

TEST(ResponseParser, FramesAnswersHoweverTheBytesArrive) {
    const std::string length = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n\r\nhello";
    const std::string chunked =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "4;ext=1\r\nwiki\r\n6\r\npedia \r\nE\r\nin \r\n\r\nchunks.\r\n0\r\nTrailer: t\r\n\r\n";
    const std::string no_body = "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n";
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    struct {
        const char* name;
        std::string bytes;
        bool close;
        std::vector<std::string> methods;
        std::vector<int> statuses;
        std::vector<std::string> bodies;
    } cases[] = {
        // clang-format off
        {"length, pipelined", length + length, false, {}, {200, 200}, {"hello", "hello"}},
        {"chunked, then length", chunked + length, false, {}, {200, 200}, {"wikipedia in \r\n\r\nchunks.", "hello"}},
        {"204 has no body", no_body + length, false, {}, {204, 200}, {"", "hello"}},
        {"HEAD answer has no body", length.substr(0, length.size() - 5) + length, false, {"HEAD", "GET"},
         {200, 200}, {"", "hello"}},
        {"interim answer first", interim + length, false, {}, {100, 200}, {"", "hello"}},
        {"body framed by the close", "HTTP/1.1 200 OK\r\n\r\nuntil the end", true, {}, {200}, {"until the end"}},
    };
    // clang-format on
    for (const auto& c : cases) {
        for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
            SCOPED_TRACE(std::string(c.name) + ", cut at " + std::to_string(cut));
            const auto all = parse_in_pieces(c.bytes, cut, c.close, c.methods);
            std::vector<int> statuses;
            std::vector<std::string> bodies;
            for (const auto& r : all) {
                statuses.push_back(r.status);
                bodies.push_back(r.body);
            }
            ASSERT_EQ(statuses, c.statuses);
            ASSERT_EQ(bodies, c.bodies);
        }
    }
    const auto r = parse_in_pieces(length, 0, false).at(0);
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_EQ(r.reason, "OK");
    EXPECT_EQ(r.header("x-a"), "1");
    EXPECT_EQ(r.count("Content-Length"), 1u);
    EXPECT_EQ(r.head, length.substr(0, length.size() - 5));
}

TEST(ResponseParser, MalformedAnswersAreErrorsNotResponses) {
    const char* cases[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
        "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n",
        "HTTP/1.1 2000 OK\r\n\r\n",
        "ICY 200 OK\r\n\r\n",
        "HTTP/1.1 200 OK\r\nBad Header: x\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXY",
    };
    for (const char* bytes : cases) {
        SCOPED_TRACE(bytes);
        http_client::response_parser p;
        p.feed(bytes);
        EXPECT_TRUE(p.failed());
        EXPECT_FALSE(p.next());
    }
    http_client::response_parser cut;
    cut.feed("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort");
    cut.closed();
    EXPECT_TRUE(cut.failed());
    EXPECT_FALSE(cut.next());
}

// A loopback server that answers its one connection with canned pieces.
struct canned_server {
    probe::loopback_listener listener;
    const int port = listener.port;
    std::thread thread;

    explicit canned_server(std::vector<std::string> pieces, bool close_after) {
        thread = std::thread([this, pieces = std::move(pieces), close_after] {
            const int fd = listener.accept();
            std::string request;
            char buf[1024];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            for (const auto& piece : pieces) {
                ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
                std::this_thread::sleep_for(5ms);  // separate reads for the client
            }
            if (!close_after) {
                // Held open until the client goes.
                while (::recv(fd, buf, sizeof buf, 0) > 0) {}
            }
            ::close(fd);
        });
    }
    ~canned_server() { thread.join(); }
};

TEST(EventStream, EventsAsABrowserDispatchesThem) {
    const std::string body =
        "\xEF\xBB\xBF: hello\n\n"
        "event: weight\ndata: {\"weight\":1}\n\n"
        "data: two\r\ndata: lines\r\n\r\n"
        "id: 7\rdata:no space\r\r"
        "event: empty\n\n"  // no data: not dispatched
        "retry: 1500\ndata\n\n"
        "data: cut";
    std::vector<std::string> pieces = {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n"};
    for (std::size_t at = 0; at < body.size(); at += 7) pieces.push_back(body.substr(at, 7));
    canned_server server(pieces, true);

    http_client::event_stream s(server.port);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s.head().status, 200);
    EXPECT_EQ(s.head().header("Content-Type"), "text/event-stream");
    auto events = s.until([](const http_client::event&) { return false; }, 5s);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].name, "weight");
    EXPECT_EQ(events[0].data, "{\"weight\":1}");
    EXPECT_EQ(events[1].name, "message");
    EXPECT_EQ(events[1].data, "two\nlines");
    EXPECT_EQ(events[2].data, "no space");
    EXPECT_EQ(events[2].id, "7");
    EXPECT_EQ(events[3].data, "");
    EXPECT_EQ(events[3].id, "7");
    EXPECT_EQ(s.comments(), 1u);
    EXPECT_EQ(s.retry(), 1500);
    EXPECT_TRUE(s.ended());  // and the unfinished last event is dropped
}

TEST(EventStream, ChunkedStreamWaitsWithinItsTimeout) {
    canned_server server({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "b\r\ndata: one\n\n\r\n"}, false);
    http_client::event_stream s(server.port);
    ASSERT_TRUE(s.ok());
    auto e = s.next(5s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->data, "one");
    EXPECT_FALSE(s.next(100ms));  // nothing more: a bounded wait, not a hang
    EXPECT_FALSE(s.ended());
}

}  // namespace
