// Cached routes of the HTTP server in this process: the kept answer is the
// one the handler would give, for every kind of request, follows its
// version at once, keeps its Date current, and stays whole while the
// version changes under several loops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "serve/http_server.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

std::atomic<std::uint64_t> value{1};
std::atomic<std::uint64_t> changes{0};  // the cached route's version
std::atomic<int> handler_runs{0};

// Like the reader: the value first, then the count that announces it.
void set_value(std::uint64_t v) {
    value = v;
    ++changes;
}

http::response answer(const http::request&) {
    ++handler_runs;
    return {
        200, "application/json", "{\"value\":" + std::to_string(value.load()) + "}", {{"Cache-Control", "no-store"}}};
}

// One server for the whole suite.
class HttpCache : public testing::Test {
protected:
    static void SetUpTestSuite() {
        static http::application app;
        app.common_headers = {{"Access-Control-Allow-Origin", "*"}};
        app.get("/", answer).cached([] { return changes.load(); });
        app.get("/plain", answer);  // the same handler, not cached
        std::atomic<int> bound{0};
        static http::server http_server(app);
        served = &http_server;
        server = std::thread([&bound] {
            http_server.serve("127.0.0.1", 0, [&bound](const std::string&, std::uint16_t p) { bound = p; });
        });
        while (bound == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        port = static_cast<std::uint16_t>(bound.load());
    }
    static void TearDownTestSuite() {
        served->stop();
        server.join();
    }

    static std::thread server;
    static http::server* served;
    static std::uint16_t port;
};
std::thread HttpCache::server;
http::server* HttpCache::served = nullptr;
std::uint16_t HttpCache::port = 0;

struct client {
    asio::io_context ioc;
    tcp::socket s{ioc};
    std::string in;  // received, not yet taken

    explicit client(std::uint16_t port) { s.connect({asio::ip::make_address("127.0.0.1"), port}); }

    void send(const std::string& request) { asio::write(s, asio::buffer(request)); }

    // The next whole answer (head and body as received); "" if the
    // connection ended first.
    std::string answer(bool head_only = false) {
        for (;;) {
            const auto end = in.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::size_t length = 0;
                const auto cl = in.find("Content-Length: ");
                if (!head_only && cl != std::string::npos && cl < end) length = std::stoul(in.substr(cl + 16));
                if (in.size() >= end + 4 + length) {
                    std::string a = in.substr(0, end + 4 + length);
                    in.erase(0, a.size());
                    return a;
                }
            }
            if (!receive()) return "";
        }
    }
    bool receive() {
        char buf[4096];
        error_code ec;
        const std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) return false;
        in.append(buf, n);
        return true;
    }
    // Whether the server closes the connection now (nothing more comes).
    bool closed() { return in.empty() && !receive(); }

    std::string get(const std::string& target = "/") {
        send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        return answer();
    }
};

std::string body_of(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

std::string date_of(const std::string& answer) {
    const auto at = answer.find("\r\nDate: ");
    return at == std::string::npos ? "" : answer.substr(at + 8, answer.find("\r\n", at + 8) - at - 8);
}

// The answer with its Date value blanked out.
std::string undated(std::string answer) {
    const auto at = answer.find("\r\nDate: ");
    if (at != std::string::npos) answer.erase(at + 8, answer.find("\r\n", at + 8) - at - 8);
    return answer;
}

std::string imf_date(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

TEST_F(HttpCache, TheKeptAnswerFollowsTheVersionAtOnceOnEveryLoop) {
    // Connections go to the loops in turn: two of them reach both.
    client a(port), b(port);
    // Back to an earlier value too: a new count all the same.
    for (std::uint64_t v : {7, 8, 7, 123456789}) {
        set_value(v);
        const std::string want = "{\"value\":" + std::to_string(v) + "}";
        for (client* c : {&a, &b}) {
            EXPECT_EQ(body_of(c->get()), want);
            EXPECT_EQ(body_of(c->get()), want) << "the kept answer";
        }
    }
    // Kept: asking again does not run the handler.
    const int runs = handler_runs;
    for (int i = 0; i < 5; ++i) a.get();
    EXPECT_EQ(handler_runs, runs);
}

TEST_F(HttpCache, EachKindOfRequestGetsWhatTheHandlerWouldGive) {
    struct request_case {
        const char* name;
        const char* request;  // with %s for the target
        bool head;
        bool closes;
    };
    const request_case cases[] = {
        {"1.1 keep-alive", "GET %s HTTP/1.1\r\nHost: x\r\n\r\n", false, false},
        {"1.1 close", "GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false, true},
        {"1.0", "GET %s HTTP/1.0\r\n\r\n", false, true},
        {"1.0 keep-alive", "GET %s HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, false},
        {"HEAD 1.1", "HEAD %s HTTP/1.1\r\nHost: x\r\n\r\n", true, false},
        {"HEAD 1.1 close", "HEAD %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true, true},
        {"HEAD 1.0", "HEAD %s HTTP/1.0\r\n\r\n", true, true},
    };
    set_value(42);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto ask = [&](const char* target) {
            char request[200];
            std::snprintf(request, sizeof request, k.request, target);
            client c(port);
            c.send(request);
            std::string a = c.answer(k.head);
            if (k.closes) {
                EXPECT_TRUE(c.closed()) << target << ": the connection stays open";
            } else {
                // Still open, and the next request is answered.
                c.send(request);
                EXPECT_EQ(undated(c.answer(k.head)), undated(a)) << target;
            }
            return a;
        };
        const std::string plain = ask("/plain");
        ASSERT_NE(plain.find("200 OK"), std::string::npos) << plain;
        // The first asks the handler, the second gets the kept bytes.
        for (int i = 0; i < 2; ++i) EXPECT_EQ(undated(ask("/")), undated(plain));
    }
}

TEST_F(HttpCache, TheDateStaysCurrentAcrossSecondBoundaries) {
    set_value(5);
    client c(port);
    const int runs = handler_runs;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2200);
    std::vector<std::string> seen;
    while (std::chrono::steady_clock::now() < end) {
        // The clock the server reads (std::time may lag it by a tick).
        const std::time_t before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        const std::string a = c.get();
        const std::time_t after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        const std::string date = date_of(a);
        ASSERT_TRUE(date == imf_date(before) || date == imf_date(after))
            << date << " outside " << imf_date(before) << " .. " << imf_date(after);
        ASSERT_EQ(body_of(a), "{\"value\":5}");
        if (seen.empty() || seen.back() != date) seen.push_back(date);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(seen.size(), 2u);
    // A new second needs a new Date, not a new body.
    EXPECT_LE(handler_runs - runs, 1);
}

TEST_F(HttpCache, AnswersStayWholeWhileTheVersionChangesUnderSeveralLoops) {
    set_value(0);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (std::uint64_t v = 1; v <= 3000; ++v) {
            set_value(v);
            if (v % 16 == 0) std::this_thread::yield();
        }
        done = true;
    });
    std::vector<std::thread> readers;
    std::atomic<int> faults{0};
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            client c(port);
            std::uint64_t last = 0;
            while (!done) {
                const std::string body = body_of(c.get());
                const auto v = std::stoull(body.substr(9));
                // Never older than an answer already seen on this connection.
                if (body != "{\"value\":" + std::to_string(v) + "}" || v < last) ++faults;
                last = v;
            }
            if (body_of(c.get()) != "{\"value\":3000}") ++faults;
        });
    }
    writer.join();
    for (auto& t : readers) t.join();
    EXPECT_EQ(faults, 0);
}

}  // namespace
