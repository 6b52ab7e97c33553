// HTTP misuse against the running service: whatever clients send, and
// however they go away, the service neither crashes nor hangs nor keeps
// anything of theirs, and GET / still answers exactly afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "proc_probe.hpp"

namespace {

using namespace harness;
using probe::socket_conn;
using namespace std::string_literals;

const std::string weight_body = R"({"weight":0,"sensor1":1,"sensor2":1})";
const std::string get_root = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

class HttpMisuse : public testing::Test {
protected:
    static void SetUpTestSuite() { probe::raise_fd_limit(); }
    void SetUp() override {
        dir.write_config(config().port(dir.port));
        service = dir.start_ready();
        ASSERT_TRUE(service.running());
        ASSERT_TRUE(http_client::get(dir.port));
        ASSERT_TRUE(wait_until([&] { return probe::fd_count(service.pid) > 0; }));
        baseline_fds = settled_fds();
    }
    void TearDown() override {
        // Whatever happened, the service is still there and still right.
        EXPECT_TRUE(service.running()) << service.err();
        auto r = http_client::get(dir.port);
        ASSERT_TRUE(r) << "GET / no longer answered";
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, weight_body);
        // Every connection of the test is gone, so are its descriptors.
        EXPECT_TRUE(wait_until([&] { return probe::fd_count(service.pid) == baseline_fds; }, 10s))
            << probe::fd_count(service.pid) << " descriptors open, " << baseline_fds << " before the test";
    }
    int settled_fds() {
        int n = probe::fd_count(service.pid);
        wait_until(
            [&] {
                std::this_thread::sleep_for(50ms);
                int m = probe::fd_count(service.pid);
                std::swap(n, m);
                return n == m;
            },
            2s);
        return n;
    }

    service_dir dir;
    child service;
    int baseline_fds = 0;
};

// The status of the first whole answer in what a connection received, 0 if none.
int status_of(const std::string& received) {
    const auto replies = http_client::responses_in(received);
    return replies.empty() ? 0 : replies[0].status;
}

TEST_F(HttpMisuse, MalformedOrOversizedRequestsGetA4xxAndAClose) {
    struct bad {
        const char* name;
        std::string request;
        int status;  // 0: any 4xx will do
    };
    const bad cases[] = {
        {"garbage", std::string("\x16\x03\x01\x00\xff\xfe garbage\r\n\r\n", 18), 400},
        {"bad request line", "GET\r\n\r\n", 400},
        {"bad version", "GET / HTTP/9\r\n\r\n", 400},
        {"huge header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n", 431},
        {"huge request line", "GET /" + std::string(64 * 1024, 'a') + " HTTP/1.1\r\n\r\n", 431},
        {"huge body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + std::string(20000, 'b'), 413},
        {"double space", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", 0},
        {"extra word", "GET / HTTP/1.1 extra\r\nHost: x\r\n\r\n", 0},
        {"NUL in method", "G\0T / HTTP/1.1\r\nHost: x\r\n\r\n"s, 0},
        {"control byte in target", "GET /\x01 HTTP/1.1\r\nHost: x\r\n\r\n", 0},
        {"no method", " / HTTP/1.1\r\nHost: x\r\n\r\n", 0},
        {"other protocol", "GET / FTP/1.1\r\nHost: x\r\n\r\n", 0},
        {"header without colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", 0},
        {"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 0},
        {"bad content length", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 0},
        {"two content lengths", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 0},
        {"bad chunk size", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 0},
        {"TLS hello", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"s + std::string(500, '\x5a'), 0},
    };
    // All at once: a case the server wrongly waits on shows as a missing
    // answer, not as a slow test.
    std::vector<http_client::connection> conns;
    for (const auto& c : cases) {
        conns.emplace_back(dir.port);
        ASSERT_TRUE(conns.back().ok());
        conns.back().send(c.request);  // the server may hang up before taking an oversized one whole
    }
    for (std::size_t i = 0; i < conns.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Well inside the 5 s request deadline: a malformed request is
        // recognised, not timed out.
        EXPECT_TRUE(conns[i].wait_closed(3s)) << "still open";
        const auto replies = conns[i].read_until_close(0ms);
        ASSERT_EQ(replies.size(), 1u) << conns[i].parser().error();
        EXPECT_EQ(replies[0].version, "HTTP/1.1");
        if (cases[i].status != 0) {
            EXPECT_EQ(replies[0].status, cases[i].status) << replies[0].head;
        } else {
            EXPECT_TRUE(replies[0].status >= 400 && replies[0].status < 500) << replies[0].head;
        }
    }
}

TEST_F(HttpMisuse, SixteenMebibyteRequestLineIsRefusedWithoutBeingRead) {
    const long rss_before = probe::rss_kib(service.pid);
    socket_conn c(dir.port);
    ASSERT_TRUE(c.ok());
    std::string line = "GET /" + std::string(16 * 1024 * 1024, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n";
    // Write until the server hangs up; it must do so long before 16 MiB.
    std::size_t sent = 0;
    auto end = std::chrono::steady_clock::now() + 15s;
    while (sent < line.size() && std::chrono::steady_clock::now() < end) {
        long n = c.send_some(line.data() + sent, line.size() - sent);
        if (n < 0) break;
        sent += static_cast<std::size_t>(n);
        c.drain();
        if (c.closed_by_peer) break;
        pollfd p{c.fd, POLLOUT | POLLIN, 0};
        ::poll(&p, 1, 100);
    }
    EXPECT_LT(sent, line.size()) << "the server read all 16 MiB of one request line";
    EXPECT_TRUE(c.wait_closed(5s));
    // The 431 may be lost to the reset that unread data causes; if it
    // arrived, it is the right one.
    if (!c.received.empty()) {
        EXPECT_EQ(status_of(c.received), 431) << c.received.substr(0, 200);
    }
    EXPECT_LT(probe::rss_kib(service.pid) - rss_before, 4 * 1024) << "KiB grown";
}

TEST_F(HttpMisuse, LongPipelinedBatchIsAnsweredInOrder) {
    // A client that writes 2000 requests before reading the first answer:
    // the answers must come back complete and in order, not be dropped
    // when the server's send buffer fills.
    constexpr int count = 2000;
    std::string batch;
    std::vector<int> expected;
    for (int i = 0; i < count; ++i) {
        bool miss = i % 7 == 3;
        batch += miss ? "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n" : get_root;
        expected.push_back(miss ? 404 : 200);
    }
    socket_conn c(dir.port);
    ASSERT_TRUE(c.ok());
    std::size_t sent = 0;
    auto end = std::chrono::steady_clock::now() + 20s;
    std::vector<int> statuses;
    http_client::response_parser answers;
    while (statuses.size() < expected.size() && std::chrono::steady_clock::now() < end && !c.closed_by_peer) {
        if (sent < batch.size()) {
            long n = c.send_some(batch.data() + sent, batch.size() - sent);
            ASSERT_GE(n, 0);
            sent += static_cast<std::size_t>(n);
        }
        pollfd p{c.fd, static_cast<short>(POLLIN | (sent < batch.size() ? POLLOUT : 0)), 0};
        ::poll(&p, 1, 100);
        c.drain();
        answers.feed(c.received);
        c.received.clear();
        while (auto r = answers.next()) {
            statuses.push_back(r->status);
            if (r->status == 200) {
                ASSERT_EQ(r->body, weight_body);
            }
        }
        ASSERT_FALSE(answers.failed()) << answers.error();
    }
    EXPECT_FALSE(c.closed_by_peer);
    EXPECT_EQ(statuses, expected);
}

TEST_F(HttpMisuse, ClientsVanishingMidRequestOrMidAnswerLeaveNothingBehind) {
    std::mt19937 random(7);
    std::vector<socket_conn> conns;
    for (int i = 0; i < 300; ++i) {
        conns.emplace_back(dir.port);
        ASSERT_TRUE(conns.back().ok());
        // Cut the request anywhere, or send it whole and leave before
        // the answer is read.
        std::size_t cut = std::uniform_int_distribution<std::size_t>(1, get_root.size())(random);
        ASSERT_TRUE(conns.back().send_all(get_root.substr(0, cut)));
    }
    for (std::size_t i = 0; i < conns.size(); ++i) {
        if (i % 2)
            conns[i].reset();
        else
            conns[i].close();
    }
    // The descriptors must be released well before the request deadline
    // would do it; TearDown waits up to 10 s.
}

// Requests alternately found and not, and the statuses they get.
std::pair<std::string, std::vector<int>> pipelined(int count) {
    std::string batch;
    std::vector<int> statuses;
    for (int i = 0; i < count; ++i) {
        batch += i % 2 ? "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n" : get_root;
        statuses.push_back(i % 2 ? 404 : 200);
    }
    return {batch, statuses};
}

std::vector<int> statuses_in(const std::string& received) {
    std::vector<int> s;
    for (const auto& r : http_client::responses_in(received)) s.push_back(r.status);
    return s;
}

bool answered_once(const std::string& received) { return statuses_in(received).size() == 1; }

// A client's FIN that comes with its last requests, the bytes and the end
// in one segment, raises no event after those bytes: the service must
// still see the end, answer everything and close well before the 5 s
// request deadline would.
TEST_F(HttpMisuse, AClientThatHalfClosesGetsEveryAnswerThenTheClose) {
    struct half_close {
        const char* name;
        int answered_before;  // keep-alive exchanges first
        int requests;
    };
    // The service reads a connection's first, second and later requests
    // in ways of their own.
    const half_close cases[] = {
        {"one request", 0, 1},
        {"pipelined", 0, 5},
        {"pipelined after an answer", 1, 5},
        {"pipelined after three answers", 3, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        socket_conn conn(dir.port);
        ASSERT_TRUE(conn.ok());
        std::vector<int> expected;
        for (int i = 0; i < c.answered_before; ++i) {
            ASSERT_TRUE(conn.send_all(get_root));
            expected.push_back(200);
            ASSERT_TRUE(conn.receive_until([&](const std::string& r) { return statuses_in(r) == expected; }, 5s));
        }
        // Once the service waits on the connection, so the segment is news to it.
        ASSERT_TRUE(probe::wait_all_asleep(service.pid));
        auto [batch, statuses] = pipelined(c.requests);
        expected.insert(expected.end(), statuses.begin(), statuses.end());
        ASSERT_TRUE(conn.send_and_half_close(batch));
        EXPECT_TRUE(conn.wait_closed(1s)) << "still open 1 s after the client's FIN";
        EXPECT_EQ(statuses_in(conn.received), expected);
    }
}

// A reset that follows a client's last requests ends its connection at
// once, whether or not the answers could be written.
TEST_F(HttpMisuse, AClientThatResetsAfterItsRequestsIsDroppedAtOnce) {
    const std::string batch = pipelined(3).first;
    std::vector<socket_conn> conns;
    for (int i = 0; i < 200; ++i) {
        conns.emplace_back(dir.port);
        ASSERT_TRUE(conns.back().ok());
        if (i % 2) {
            ASSERT_TRUE(conns.back().send_all(get_root));
            ASSERT_TRUE(conns.back().receive_until(answered_once, 5s));
        }
    }
    for (auto& c : conns) {
        ASSERT_TRUE(c.send_all(batch));
        c.reset();
    }
    EXPECT_TRUE(wait_until([&] { return probe::fd_count(service.pid) == baseline_fds; }, 1s))
        << probe::fd_count(service.pid) << " descriptors open 1 s after the resets, " << baseline_fds << " before";
}

TEST_F(HttpMisuse, ThousandConnectionsAtOnceAreAllAnswered) {
    constexpr int count = 1000;
    std::vector<socket_conn> conns;
    conns.reserve(count);
    for (int i = 0; i < count; ++i) {
        conns.emplace_back(dir.port, false);
        ASSERT_TRUE(conns.back().ok()) << "connect " << i;
    }
    std::vector<pollfd> fds(count);
    std::vector<bool> sent(count, false), done(count, false);
    std::vector<http_client::response_parser> answers(count);
    int answered = 0;
    auto end = std::chrono::steady_clock::now() + 30s;
    while (answered < count && std::chrono::steady_clock::now() < end) {
        for (int i = 0; i < count; ++i) {
            fds[i] = {conns[i].fd, static_cast<short>(done[i] ? 0 : sent[i] ? POLLIN : POLLOUT), 0};
        }
        if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
        for (int i = 0; i < count; ++i) {
            if (done[i] || !fds[i].revents) continue;
            if (!sent[i]) {
                sent[i] = conns[i].send_all(get_root);
                ASSERT_TRUE(sent[i]) << "send " << i;
                continue;
            }
            conns[i].drain();
            answers[i].feed(conns[i].received);
            conns[i].received.clear();
            if (conns[i].closed_by_peer) answers[i].closed();
            auto r = answers[i].next();
            if (r || conns[i].closed_by_peer || answers[i].failed()) {
                done[i] = true;
                ++answered;
                EXPECT_TRUE(r && r->status == 200 && r->body == weight_body)
                    << i << ": " << (r ? r->head : answers[i].error());
            }
        }
    }
    EXPECT_EQ(answered, count);
}

TEST_F(HttpMisuse, BinaryGarbageIsRefusedOrDroppedWithinTheDeadline) {
    std::mt19937 random(12345);
    std::vector<socket_conn> conns;
    for (std::size_t size : {1u, 2u, 3u, 16u, 100u, 1000u, 4096u, 8191u, 8192u, 8193u, 20000u, 65536u}) {
        for (int variant = 0; variant < 4; ++variant) {
            std::string garbage(size, '\0');
            for (auto& ch : garbage) ch = static_cast<char>(random());
            // Some with a plausible start, so the parser gets further in.
            if (variant == 1)
                garbage.replace(0, std::min<std::size_t>(size, 5),
                                std::string("GET /").substr(0, std::min<std::size_t>(size, 5)));
            if (variant == 2 && size > 16) garbage.replace(0, 16, "GET / HTTP/1.1\r\n");
            conns.emplace_back(dir.port);
            ASSERT_TRUE(conns.back().ok());
            // The server may hang up before taking it all.
            conns.back().send_all(garbage, 2s);
        }
    }
    for (auto& c : conns) {
        // A fragment that could still become a request is given the 5 s
        // request deadline, and no more.
        EXPECT_TRUE(c.wait_closed(8s)) << "still open after " << c.received.size() << " bytes of answer";
        if (!c.received.empty()) {
            int status = status_of(c.received);
            EXPECT_TRUE(status >= 400 && status < 500) << c.received.substr(0, 100);
        }
    }
}

// More keep-alive clients than the service has descriptors for: it keeps a
// reserve for the rest of the process, so meanwhile the reader still logs,
// re-opens its port after an unplug and takes frames; once the clients
// leave, everyone is served again.
TEST(DescriptorReserve, ClientsCannotTakeTheDescriptorsTheReaderNeeds) {
    probe::raise_fd_limit();
    constexpr int limit = 256, reserve = 64, clients = 400;
    service_dir dir;
    pty_scale scale{dir.root.path / "scale"};
    dir.write_config(config().port(dir.port).com_port(scale.port()).alg("ALG3"));
    child service = spawn({"/usr/bin/prlimit", "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit),
                           (dir.install / "weightd").string()},
                          dir.work);
    dir.port = listening_port(service);
    ASSERT_NE(dir.port, 0) << service.err();
    const auto log = [&] { return read_file(dir.work / "serial_log.txt"); };
    ASSERT_TRUE(wait_until([&] { return occurrences(log(), "Serial port opened successfully\n") == 1; })) << log();
    scale.send("\x02 5 \x03");
    ASSERT_TRUE(wait_for_weight(dir.port, 5)) << service.err();

    // Each client asks once; those the service took answer, the rest wait
    // in the backlog.
    std::vector<std::unique_ptr<http_client::connection>> crowd;
    for (int i = 0; i < clients; ++i) {
        crowd.push_back(std::make_unique<http_client::connection>(dir.port));
        ASSERT_TRUE(crowd.back()->send_request("GET", "/"));
    }
    std::vector<http_client::connection*> served;
    std::vector<bool> answered(clients, false);
    auto collect = [&] {
        for (int i = 0; i < clients; ++i) {
            if (!answered[i] && crowd[i]->read(2ms)) {
                answered[i] = true;
                served.push_back(crowd[i].get());
            }
        }
        return served.size();
    };
    ASSERT_TRUE(wait_until([&] { return collect() >= static_cast<std::size_t>(limit - 2 * reserve); }))
        << served.size() << " clients served, " << probe::fd_count(service.pid) << " descriptors open";
    // Served clients ask again now and then, so the request deadline does
    // not end their connections and free descriptors.
    auto last_round = std::chrono::steady_clock::now();
    auto keep_busy = [&] {
        if (std::chrono::steady_clock::now() - last_round < 1s) return;
        last_round = std::chrono::steady_clock::now();
        for (auto* c : served) c->request("GET", "/");
    };
    int most_fds = 0;
    auto held = [&](const std::function<bool()>& pred) {
        return wait_until([&] {
            keep_busy();
            collect();
            most_fds = std::max(most_fds, probe::fd_count(service.pid));
            return pred();
        });
    };
    EXPECT_FALSE(held([&] { return served.size() == static_cast<std::size_t>(clients); })) << "every client was taken";

    scale.unplug();
    ASSERT_TRUE(held([&] { return occurrences(log(), "Serial read error: ") == 1; })) << log();
    scale.plug();
    EXPECT_TRUE(held([&] { return occurrences(log(), "Serial port opened successfully\n") == 2; }))
        << log() << service.err();
    scale.send("\x02 7 \x03");
    EXPECT_TRUE(held([&] {
        auto r = served.front()->request("GET", "/");
        return r && r->body == R"({"weight":7,"sensor1":1,"sensor2":1})";
    }));
    EXPECT_LE(most_fds, limit - reserve / 2) << "the reserve was used by clients";
    EXPECT_EQ(service.err().find("skipped"), std::string::npos) << service.err();

    // The clients leave: new ones are served, and the reader is alive.
    crowd.clear();
    EXPECT_TRUE(wait_for_weight(dir.port, 7));
    scale.send("\x02 9 \x03");
    EXPECT_TRUE(wait_for_weight(dir.port, 9)) << log() << service.err();
    EXPECT_TRUE(service.running());
}

// Clients that half-close or reset right after their last requests,
// hundreds a second, at a low descriptor limit: each connection must end
// as soon as it is answered, or they fill the connections the limit leaves
// and GET / waits in the backlog.  A half-closing client asks once and
// waits for the answer before its last requests, so that they reach a
// service that waits on the connection (a client slower than the service).
TEST(DescriptorPressure, ClientsThatHalfCloseOrResetDoNotCrowdOutOthers) {
    probe::raise_fd_limit();
    service_dir dir;
    dir.write_config(config().port(dir.port));
    child service = spawn({"/usr/bin/prlimit", "--nofile=256:256", (dir.install / "weightd").string()}, dir.work);
    dir.port = listening_port(service);
    ASSERT_NE(dir.port, 0) << service.err();
    ASSERT_TRUE(service.running()) << service.err();

    const auto [batch, last_statuses] = pipelined(3);
    std::vector<int> statuses{200};
    statuses.insert(statuses.end(), last_statuses.begin(), last_statuses.end());
    std::vector<socket_conn> half_closed;  // until the service closes them
    int clients = 0, short_answered = 0;
    const auto collect = [&] {
        for (std::size_t i = half_closed.size(); i-- > 0;) {
            half_closed[i].drain();
            if (!half_closed[i].closed_by_peer) continue;
            if (statuses_in(half_closed[i].received) != statuses) ++short_answered;
            half_closed[i] = std::move(half_closed.back());
            half_closed.pop_back();
        }
    };
    int probes = 0;
    const auto end = std::chrono::steady_clock::now() + 3s;
    auto next_probe = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
        // About 300 clients a second, one in three resetting.
        for (int i = 0; i < 3; ++i, ++clients) {
            socket_conn c(dir.port);
            ASSERT_TRUE(c.ok()) << "connect " << clients;
            if (i == 2) {
                c.send_all(batch);
                c.reset();
            } else {
                ASSERT_TRUE(c.send_all(get_root));
                ASSERT_TRUE(c.receive_until(answered_once, 2s)) << "client " << clients << " not answered within 2 s, "
                                                                << half_closed.size() << " half-closed still open";
                ASSERT_TRUE(c.send_and_half_close(batch));
                half_closed.push_back(std::move(c));
            }
        }
        collect();
        if (std::chrono::steady_clock::now() >= next_probe) {
            // Answered in milliseconds when a connection is free; 2 s is
            // well under the 5 s that a held connection waits.
            auto r = http_client::get(dir.port, "/", "GET", {}, 2s);
            ASSERT_TRUE(r && r->status == 200) << "probe " << probes << " not answered within 2 s after " << clients
                                               << " clients, " << half_closed.size() << " half-closed still open";
            ++probes;
            next_probe += 100ms;
        }
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(wait_until(
        [&] {
            collect();
            return half_closed.empty();
        },
        2s))
        << half_closed.size() << " half-closed connections still open";
    EXPECT_EQ(short_answered, 0) << "half-closed clients closed before all their answers";
    EXPECT_GE(probes, 20);
    EXPECT_TRUE(service.running()) << service.err();
}

}  // namespace
