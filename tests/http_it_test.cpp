// Connection handling of the HTTP side against the running service: keep-
// alive, deadlines for idle and slow clients, and malformed requests.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "harness.hpp"

namespace {

using namespace harness;

struct connection {
    int fd = -1;
    explicit connection(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~connection() {
        if (fd >= 0) ::close(fd);
    }
    bool send(const std::string& s) const {
        return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
    }
    // Everything that arrives until the timeout, or until the peer closes
    // (closed is then set).
    std::string receive(std::chrono::milliseconds timeout, bool* closed = nullptr,
                        std::size_t enough = SIZE_MAX) const {
        std::string data;
        auto end = std::chrono::steady_clock::now() + timeout;
        if (closed) *closed = false;
        while (data.size() < enough) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[65536];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                if (closed) *closed = true;
                break;
            }
            data.append(buf, static_cast<std::size_t>(n));
        }
        return data;
    }
};

const std::string get_keep_alive = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string body = R"({"weight":0,"sensor1":1,"sensor2":1})";

class Http : public testing::Test {
protected:
    void SetUp() override {
        dir.write_config(service_dir::config_with(dir.port, ""));
        service = dir.start_ready();
        ASSERT_TRUE(service.running());
    }
    service_dir dir;
    child service;
};

TEST_F(Http, KeepAliveAndPipelinedRequestsAreAllAnswered) {
    connection c(dir.port);
    ASSERT_TRUE(c.send(get_keep_alive));
    std::string first = c.receive(5s, nullptr, 100);
    EXPECT_NE(first.find(body), std::string::npos) << first;
    // Three requests in one write, answered in order on the same connection.
    ASSERT_TRUE(c.send(get_keep_alive + "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n" + get_keep_alive));
    std::string replies;
    wait_until([&] {
        replies += c.receive(100ms);
        return replies.find(body, replies.find("404")) != std::string::npos;
    }, 5s);
    auto ok1 = replies.find("200 OK");
    auto nf = replies.find("404");
    auto ok2 = replies.find("200 OK", nf);
    EXPECT_TRUE(ok1 < nf && nf < ok2 && ok2 != std::string::npos) << replies;
}

TEST_F(Http, IdleAndTricklingClientsAreDroppedWhilePollersAreServed) {
    connection idle(dir.port);
    connection trickle(dir.port);
    ASSERT_GE(idle.fd, 0);
    ASSERT_GE(trickle.fd, 0);
    std::vector<std::unique_ptr<connection>> crowd;
    for (int i = 0; i < 100; ++i) crowd.push_back(std::make_unique<connection>(dir.port));

    // One byte a second: a deadline per byte would never fire.
    const std::string request = get_keep_alive;
    bool trickle_closed = false;
    auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < request.size() && std::chrono::steady_clock::now() - start < 20s; ++i) {
        if (!trickle.send(request.substr(i, 1))) break;
        auto got = trickle.receive(1s, &trickle_closed);
        if (trickle_closed) break;
        // Pollers get through meanwhile.
        if (i % 4 == 0) {
            auto r = http_get(dir.port);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->body, body);
        }
    }
    EXPECT_TRUE(trickle_closed) << "a client sending one byte a second was never dropped";

    bool idle_closed = false;
    idle.receive(15s, &idle_closed);
    EXPECT_TRUE(idle_closed) << "a silent client was never dropped";
    EXPECT_TRUE(http_get(dir.port));
}

struct bad_request {
    const char* name;
    std::string request;
    int status;
};

TEST_F(Http, MalformedOrOversizedRequestsGetA4xxAndAClose) {
    const bad_request cases[] = {
        {"garbage", std::string("\x16\x03\x01\x00\xff\xfe garbage\r\n\r\n", 18), 400},
        {"bad request line", "GET\r\n\r\n", 400},
        {"bad version", "GET / HTTP/9\r\n\r\n", 400},
        {"huge header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n", 431},
        {"huge request line", "GET /" + std::string(64 * 1024, 'a') + " HTTP/1.1\r\n\r\n", 431},
        {"huge body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + std::string(20000, 'b'), 413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connection conn(dir.port);
        ASSERT_GE(conn.fd, 0);
        conn.send(c.request);
        bool closed = false;
        std::string reply;
        wait_until([&] {
            reply += conn.receive(200ms, &closed);
            return closed;
        }, 10s);
        EXPECT_TRUE(closed);
        EXPECT_EQ(reply.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << reply.substr(0, 200);
    }
    auto r = http_get(dir.port);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, body);
}

}  // namespace
