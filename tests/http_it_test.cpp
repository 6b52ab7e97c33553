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
        dir.write_config(config().port(dir.port));
        service = dir.start_ready();
        ASSERT_TRUE(service.running());
    }
    service_dir dir;
    child service;
};

TEST_F(Http, KeepAliveAndPipelinedRequestsAreAllAnswered) {
    http::connection c(dir.port);
    ASSERT_TRUE(c.send(get_keep_alive));
    auto first = c.read();
    ASSERT_TRUE(first) << c.parser().error();
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body, body);
    // Three requests in one write, answered in order on the same connection.
    ASSERT_TRUE(c.send(get_keep_alive + "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n" + get_keep_alive));
    std::vector<int> statuses;
    std::vector<std::string> bodies;
    for (int i = 0; i < 3; ++i) {
        auto r = c.read();
        ASSERT_TRUE(r) << "answer " << i << ": " << c.parser().error();
        statuses.push_back(r->status);
        bodies.push_back(r->body);
    }
    EXPECT_EQ(statuses, (std::vector<int>{200, 404, 200}));
    EXPECT_EQ(bodies[0], body);
    EXPECT_EQ(bodies[2], body);
    EXPECT_FALSE(c.closed_by_peer());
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
            auto r = http::get(dir.port);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->body, body);
        }
    }
    EXPECT_TRUE(trickle.closed_by_peer) << "a client sending one byte a second was never dropped";

    idle.receive_until(never, 15s);
    EXPECT_TRUE(idle.closed_by_peer) << "a silent client was never dropped";
    EXPECT_TRUE(http::get(dir.port));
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
        http::connection conn(dir.port);
        ASSERT_TRUE(conn.ok());
        conn.send(c.request);  // the server may hang up before taking it all
        const auto replies = conn.read_until_close(10s);
        EXPECT_TRUE(conn.closed_by_peer());
        ASSERT_EQ(replies.size(), 1u) << conn.parser().error();
        EXPECT_EQ(replies[0].version, "HTTP/1.1");
        EXPECT_EQ(replies[0].status, c.status) << replies[0].head;
    }
    auto r = http::get(dir.port);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, body);
}

}  // namespace
