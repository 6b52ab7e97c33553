// Connection handling of the HTTP side against the running service: keep-
// alive, deadlines for idle and slow clients, and what every answer carries.
// Malformed requests are in robust_http_it_test.cpp.
#include <gtest/gtest.h>

#include <ctime>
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
    http_client::connection c(dir.port);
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

TEST_F(Http, ABatchThatArrivesWholeIsAnsweredWhenReadsEndOnARequest) {
    // 32-byte requests, so a read of any power-of-two size ends exactly
    // between two of them with more still in the socket: the server must
    // read on without any further bytes arriving to wake it.
    const std::string request = "GET / HTTP/1.1\r\nHost: xxxxxx\r\n\r\n";
    ASSERT_EQ(request.size(), 32u);
    for (int count : {16, 64, 256}) {
        http_client::connection c(dir.port);
        std::string batch;
        for (int i = 0; i < count; ++i) batch += request;
        ASSERT_TRUE(c.send(batch));
        for (int i = 0; i < count; ++i) {
            auto r = c.read();
            ASSERT_TRUE(r) << count << " requests, answer " << i << ": " << c.parser().error();
            ASSERT_EQ(r->status, 200);
        }
    }
}

TEST_F(Http, AHeadThatComesInPiecesIsAnsweredOnceWhole) {
    // Each piece is read whole and leaves the socket empty; only the next
    // piece's arrival can wake the server for the rest.  Twice on the same
    // connection, the second time after an answer.
    http_client::connection c(dir.port);
    for (int round = 0; round < 2; ++round) {
        for (const char* piece : {"GET / HT", "TP/1.1\r\nHo", "st: x\r\n", "\r\n"}) {
            ASSERT_TRUE(c.send(piece));
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        auto r = c.read();
        ASSERT_TRUE(r) << "round " << round << ": " << c.parser().error();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, body);
    }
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
            auto r = http_client::get(dir.port);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->body, body);
        }
    }
    EXPECT_TRUE(trickle.closed_by_peer) << "a client sending one byte a second was never dropped";

    idle.receive_until(never, 15s);
    EXPECT_TRUE(idle.closed_by_peer) << "a silent client was never dropped";
    EXPECT_TRUE(http_client::get(dir.port));
}

// A Date value is an IMF-fixdate of the present: it reads back to a time
// within a few seconds of now, and writing that time again gives the same
// text (so the weekday matches the date).
testing::AssertionResult is_date_of_now(const std::string& value) {
    std::tm tm{};
    const char* end = strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (!end || *end) return testing::AssertionFailure() << "not an IMF-fixdate: \"" << value << '"';
    const std::time_t t = timegm(&tm);
    char again[64];
    std::tm normal{};
    gmtime_r(&t, &normal);
    std::strftime(again, sizeof again, "%a, %d %b %Y %H:%M:%S GMT", &normal);
    if (value != again) return testing::AssertionFailure() << value << " is written " << again;
    if (std::abs(std::difftime(t, std::time(nullptr))) > 3) {
        return testing::AssertionFailure() << value << " is not now";
    }
    return testing::AssertionSuccess();
}

TEST_F(Http, EveryAnswerCarriesDateAndAllowOriginWhateverItsStatus) {
    struct answer_case {
        const char* name;
        std::string request;
        int status;
    };
    const answer_case cases[] = {
        {"weight", get_keep_alive, 200},
        {"unknown path", "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"other method", "DELETE / HTTP/1.1\r\nHost: x\r\n\r\n", 405},
        {"malformed", "GET\r\n\r\n", 400},
        {"huge header", "GET / HTTP/1.1\r\nX-Big: " + std::string(20 * 1024, 'a') + "\r\n\r\n", 431},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = http_client::exchange(dir.port, c.request);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "*");
        EXPECT_TRUE(is_date_of_now(r->header("Date")));
    }
}

TEST_F(Http, AbsoluteFormTargetsAreServedLikeTheirPath) {
    const std::pair<std::string, int> targets[] = {
        {"http://127.0.0.1/", 200},       {"HTTP://scale.local:8080/?x=1", 200},
        {"http://scale.local", 200},  // no path: the root
        {"http://scale.local?x=1", 200},  {"https://scale.local/", 200},
        {"http://scale.local/nope", 404}, {"http:/", 404},  // neither form
    };
    for (const auto& [target, status] : targets) {
        SCOPED_TRACE(target);
        auto r = http_client::exchange(dir.port, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, status);
        if (status == 200) {
            EXPECT_EQ(r->body, body);
        }
    }
}

TEST_F(Http, ExpectContinueGetsAnInterimAnswerBeforeTheBodyIsSent) {
    http_client::connection c(dir.port);
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    // The client holds its body back until told to go on.
    auto interim = c.read(3s, true);
    ASSERT_TRUE(interim) << c.parser().error();
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(c.send("hello"));
    auto r = c.read();
    ASSERT_TRUE(r) << c.parser().error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, body);

    // HTTP/1.0 knows no interim answers: the first answer is the final one.
    http_client::connection old(dir.port);
    ASSERT_TRUE(old.send("GET / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello"));
    auto direct = old.read(3s, true);
    ASSERT_TRUE(direct) << old.parser().error();
    EXPECT_EQ(direct->status, 200);

    // A body too large for any route is refused at once, not invited.
    http_client::connection big(dir.port);
    ASSERT_TRUE(big.send("GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1000000\r\n\r\n"));
    auto refused = big.read(3s, true);
    ASSERT_TRUE(refused) << big.parser().error();
    EXPECT_EQ(refused->status, 413);
}

}  // namespace
