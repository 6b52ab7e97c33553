// Connection handling of the HTTP side against the running service: keep-
// alive, deadlines for idle and slow clients, and malformed requests.
#include <gtest/gtest.h>

#include <thread>

#include "harness.hpp"
#include "proc_probe.hpp"

namespace {

using namespace harness;
using probe::socket_conn;

const auto never = [](const std::string&) { return false; };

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
    socket_conn c(dir.port);
    ASSERT_TRUE(c.send_all(get_keep_alive));
    c.receive_until([](const std::string& r) { return r.size() >= 100; }, 5s);
    std::string first = c.received;
    EXPECT_NE(first.find(body), std::string::npos) << first;
    // Three requests in one write, answered in order on the same connection.
    c.received.clear();
    ASSERT_TRUE(c.send_all(get_keep_alive + "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n" + get_keep_alive));
    c.receive_until([](const std::string& r) { return r.find(body, r.find("404")) != std::string::npos; }, 5s);
    const std::string& replies = c.received;
    auto ok1 = replies.find("200 OK");
    auto nf = replies.find("404");
    auto ok2 = replies.find("200 OK", nf);
    EXPECT_TRUE(ok1 < nf && nf < ok2 && ok2 != std::string::npos) << replies;
}

TEST_F(Http, IdleAndTricklingClientsAreDroppedWhilePollersAreServed) {
    socket_conn idle(dir.port);
    socket_conn trickle(dir.port);
    ASSERT_TRUE(idle.ok());
    ASSERT_TRUE(trickle.ok());
    std::vector<socket_conn> crowd;
    for (int i = 0; i < 100; ++i) crowd.emplace_back(dir.port);

    // One byte a second: a deadline per byte would never fire.
    const std::string request = get_keep_alive;
    auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < request.size() && std::chrono::steady_clock::now() - start < 20s; ++i) {
        if (!trickle.send_all(request.substr(i, 1))) break;
        trickle.receive_until(never, 1s);
        if (trickle.closed_by_peer) break;
        // Pollers get through meanwhile.
        if (i % 4 == 0) {
            auto r = http_get(dir.port);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->body, body);
        }
    }
    EXPECT_TRUE(trickle.closed_by_peer) << "a client sending one byte a second was never dropped";

    idle.receive_until(never, 15s);
    EXPECT_TRUE(idle.closed_by_peer) << "a silent client was never dropped";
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
        socket_conn conn(dir.port);
        ASSERT_TRUE(conn.ok());
        conn.send_all(c.request);
        conn.receive_until(never, 10s);
        const std::string& reply = conn.received;
        EXPECT_TRUE(conn.closed_by_peer);
        EXPECT_EQ(reply.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << reply.substr(0, 200);
    }
    auto r = http_get(dir.port);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, body);
}

}  // namespace
