// GET "/events" against the running service and a scale on a pty: what a
// subscriber is sent on connect and after each frame, that a subscriber
// that stops reading is coalesced and finally dropped without costing the
// others, the bound on streams, many subscribers, and a stop with streams
// open.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <memory>
#include <thread>
#include <vector>

#include "frames.hpp"
#include "harness.hpp"
#include "metrics_scrape.hpp"
#include "proc_probe.hpp"

namespace {

using namespace harness;
using clock_type = std::chrono::steady_clock;

std::string body(unsigned long long w) { return R"({"weight":)" + std::to_string(w) + R"(,"sensor1":1,"sensor2":1})"; }
const std::string open_running = R"({"port_open":true,"reader":"running"})";

bool is_weight(const http_client::event& e, unsigned long long w) { return e.name == "weight" && e.data == body(w); }

// Whether the service still holds the stream, seen from the client's side
// without reading it: a close or a reset moves the connection's state on.
bool held(http_client::event_stream& s) {
    tcp_info info{};
    socklen_t len = sizeof info;
    return ::getsockopt(s.conn().socket().fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
           info.tcpi_state == TCP_ESTABLISHED;
}

class Events : public testing::Test {
protected:
    void SetUp() override {
        probe::raise_fd_limit();
        dir.write_config(config().port(dir.port).com_port(scale.port()).alg("ALG3"));
        service = dir.start_ready();
        ASSERT_TRUE(service.running());
        // The port is open once a weight came through.
        scale.send(frame(1));
        ASSERT_TRUE(wait_for_weight(dir.port, 1));
    }
    // A stream past its first two events.
    std::unique_ptr<http_client::event_stream> subscribe(int receive_buffer = 0) {
        auto s = std::make_unique<http_client::event_stream>(dir.port, "/events", http_client::header_list{}, 5s,
                                                             receive_buffer);
        s->ignore("reading");  // its own test: reading_it_test
        EXPECT_EQ(s->head().status, 200);
        EXPECT_EQ(s->until([](const http_client::event& e) { return e.name == "status"; }).size(), 2u);
        return s;
    }
    long rss() const { return probe::rss_kib(service.pid); }

    service_dir dir;
    pty_scale scale{dir.root.path / "scale"};
    child service;
};

TEST_F(Events, ConnectGivesRetryWeightAndStatusThenEveryPublishedWeightAndPortChange) {
    http_client::event_stream s(dir.port);
    s.ignore("reading");
    ASSERT_TRUE(s.ok());
    const http_client::response& head = s.head();
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Type"), "text/event-stream");
    EXPECT_EQ(head.header("Cache-Control"), "no-store");
    EXPECT_EQ(head.header("Access-Control-Allow-Origin"), "*");
    EXPECT_FALSE(head.has("Content-Length"));

    auto weight = s.next();
    auto state = s.next();
    ASSERT_TRUE(weight && state);
    EXPECT_EQ(s.retry(), 1000);
    EXPECT_EQ(weight->name, "weight");
    EXPECT_EQ(weight->data, http_client::get(dir.port)->body);
    EXPECT_EQ(weight->data, body(1));
    EXPECT_EQ(state->name, "status");
    EXPECT_EQ(state->data, open_running);

    // One event per frame, a repeated weight included: it tells a page the
    // scale is alive.
    for (unsigned long long w : {2, 3, 3, 3, 250000, 0, 0}) {
        scale.send(frame(w));
        auto e = s.next(2s);
        ASSERT_TRUE(e) << "no event for " << w;
        EXPECT_TRUE(is_weight(*e, w)) << e->name << " " << e->data;
    }

    scale.unplug();
    auto closed = s.next(5s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->name, "status");
    EXPECT_EQ(closed->data, R"({"port_open":false,"reader":"running"})");
    scale.plug();
    auto reopened = s.next(10s);
    // A miss shows whether the reader never reopened (its last error, its
    // counts) or the stream missed an open it made.
    ASSERT_TRUE(reopened) << "/status: " << [&] {
        auto r = http_client::get(dir.port, "/status");
        return r ? r->body : std::string("no answer");
    }() << "\n" << service.err();
    EXPECT_EQ(reopened->name, "status");
    EXPECT_EQ(reopened->data, open_running);
    scale.send(frame(44));
    auto after = s.next(2s);
    ASSERT_TRUE(after);
    EXPECT_TRUE(is_weight(*after, 44));
    EXPECT_EQ(s.comments(), 0u) << "a ping before 15 s";
}

TEST(EventsWithoutScale, AStoppedReaderIsTheFirstStatus) {
    // No "ComPort" and no "ParserAlgorithm": the reader stops at once.
    service_dir dir;
    dir.write_config(config().port(dir.port));
    child service = dir.start_ready();
    ASSERT_TRUE(wait_until([&] {
        auto r = http_client::get(dir.port, "/status");
        return r && r->body.find(R"("reader":"stopped")") != std::string::npos;
    }));
    http_client::event_stream s(dir.port);
    auto got = s.until([](const http_client::event& e) { return e.name == "status"; });
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(is_weight(got[0], 0));
    EXPECT_EQ(got[1].data, R"({"port_open":false,"reader":"stopped"})");
}

TEST_F(Events, AReaderThatPausesGetsTheLatestWeightAndCostsNoMemory) {
    auto fast = subscribe();
    auto slow = subscribe(4096);
    // Warm: the paths the pause uses have run once.
    for (unsigned long long w = 10; w < 20; ++w) scale.send(frame(w));
    ASSERT_TRUE(wait_for_weight(dir.port, 19));
    slow->until([](const http_client::event& e) { return is_weight(e, 19); }, 5s);
    fast->until([](const http_client::event& e) { return is_weight(e, 19); }, 5s);
    const long before = rss();

    // The slow one reads nothing while 1,000 weights are published, each
    // on its own: the next frame goes once GET / shows the last (sent at a
    // pace instead, a busy machine lets frames pile up into one read, which
    // publishes only its last weight).  The fast one reads all along and
    // misses none.
    const unsigned long long first = 1000, last = 1999;
    std::size_t fast_got = 0;
    bool fast_has_last = false;
    auto count = [&](const http_client::event& e) {
        fast_got += e.name == "weight";
        return fast_has_last = is_weight(e, last);
    };
    for (unsigned long long w = first; w <= last; ++w) {
        scale.send(frame(w));
        ASSERT_TRUE(wait_for_weight(dir.port, w));
        while (auto e = fast->next(0ms)) count(*e);
    }
    if (!fast_has_last) fast->until(count, 5s);
    const long during = rss();

    auto got = slow->until([&](const http_client::event& e) { return is_weight(e, last); }, 10s);
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(is_weight(got.back(), last)) << got.back().data;
    // Kernel buffers hold some; the rest was coalesced into the latest.
    EXPECT_LT(got.size(), (last - first + 1) / 2) << "no coalescing: the service queued every event";
    EXPECT_GE(fast_got, (last - first + 1) * 9 / 10);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // their shadow and quarantine grow
    EXPECT_LT(during - before, 512) << "RSS grew from " << before << " KiB to " << during << " KiB";
#else
    (void)during;
    (void)before;
#endif
    EXPECT_TRUE(current_weight(dir.port) == last);
}

TEST_F(Events, AThousandSubscribersAllGetEachWeight) {
    std::vector<std::unique_ptr<http_client::event_stream>> subs;
    for (int i = 0; i < 1000; ++i) {
        subs.push_back(subscribe());
        ASSERT_EQ(subs.back()->head().status, 200) << "stream " << i;
    }
    for (unsigned long long w : {500, 501}) {
        scale.send(frame(w));
        int missing = 0;
        for (auto& s : subs) {
            auto e = s->next(5s);
            if (!e || !is_weight(*e, w)) ++missing;
        }
        EXPECT_EQ(missing, 0) << "of weight " << w;
    }
    auto r = http_client::get(dir.port);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, body(501));
}

// Consecutive connections go to the loops in turn, so these streams take
// each loop alone in turn, the others holding none.
TEST_F(Events, AStreamAloneOnAnyLoopGetsEachWeight) {
    for (unsigned long long w : {600, 601, 602, 603}) {
        auto s = subscribe();
        scale.send(frame(w));
        auto e = s->next(2s);
        ASSERT_TRUE(e) << "no event for " << w;
        EXPECT_TRUE(is_weight(*e, w)) << e->name << " " << e->data;
    }
}

// Honest about the 30 s (and the 15 s of the pings): it runs beside the
// other tests.
TEST_F(Events, ASubscriberThatStopsReadingIsDroppedAfterThirtySecondsAndOnlyIt) {
    auto healthy = subscribe();
    auto stalled = subscribe(4096);

    // Enough events to fill what the kernel holds for the stalled one,
    // each published on its own (see above).
    const auto start = clock_type::now();
    bool healthy_has_last = false;
    for (unsigned long long w = 100; w < 700; ++w) {
        scale.send(frame(w));
        ASSERT_TRUE(wait_for_weight(dir.port, w));
        while (auto e = healthy->next(0ms)) healthy_has_last = is_weight(*e, 699);
    }
    const auto filled = clock_type::now();
    if (!healthy_has_last) {
        ASSERT_FALSE(healthy->until([](const http_client::event& e) { return is_weight(e, 699); }, 5s).empty());
    }

    // Still held well before its time, while GET "/" and the healthy one
    // keep working; then dropped.
    std::this_thread::sleep_until(start + 25s);
    EXPECT_TRUE(held(*stalled)) << "dropped before 30 s";
    EXPECT_TRUE(held(*healthy));
    ASSERT_TRUE(wait_until([&] { return !held(*stalled); }, 20s)) << "not dropped within 45 s";
    const auto dropped = clock_type::now();
    EXPECT_GE(dropped - start, 29s);
    EXPECT_LE(dropped - filled, 32s);
    EXPECT_TRUE(held(*healthy));
    EXPECT_EQ(current_weight(dir.port), 699u);

    scale.send(frame(7777));
    auto e = healthy->until([](const http_client::event& ev) { return ev.name == "weight"; }, 5s);
    ASSERT_FALSE(e.empty());
    EXPECT_TRUE(is_weight(e.back(), 7777));
    // Over 30 s, the keep-alive comment came (every 15 s).
    EXPECT_GE(healthy->comments(), 1u);
}

// /status and /metrics count the streams open now: up with each, down as
// each closes; a HEAD of /events holds none.
TEST_F(Events, StatusAndMetricsCountTheOpenStreams) {
    auto counted = [&] {
        auto r = http_client::get(dir.port, "/status");
        const long in_status = r ? nlohmann::json::parse(r->body).value("event_streams", -1L) : -1L;
        const auto m = scrape_metrics(dir.port, dir.root.path);
        return m.value("weightd_event_streams", -1L) == in_status ? in_status : -2L;
    };
    EXPECT_EQ(counted(), 0);
    std::vector<std::unique_ptr<http_client::event_stream>> subs;
    for (int i = 0; i < 3; ++i) subs.push_back(subscribe());
    EXPECT_EQ(counted(), 3);
    ASSERT_EQ(http_client::get(dir.port, "/events", "HEAD")->status, 200);
    EXPECT_EQ(counted(), 3);
    subs.erase(subs.begin(), subs.begin() + 2);
    EXPECT_TRUE(wait_until([&] { return counted() == 1; }, 2s)) << counted();
    subs.clear();
    EXPECT_TRUE(wait_until([&] { return counted() == 0; }, 2s)) << counted();
}

TEST_F(Events, BeyondTheBoundANewStreamGets503AndGetsKeepWorking) {
    // Streams take at most half of the connections: the bound is 4096
    // where the descriptor limit (the service raises it to the hard one)
    // leaves twice as many.
    rlimit nofile{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &nofile), 0);
    if (nofile.rlim_max < 2 * 4096 + 256) GTEST_SKIP() << "the hard descriptor limit is " << nofile.rlim_max;
    std::vector<std::unique_ptr<http_client::event_stream>> subs;
    for (int i = 0; i < 4096; ++i) {
        subs.push_back(std::make_unique<http_client::event_stream>(dir.port));
        ASSERT_EQ(subs.back()->head().status, 200) << "stream " << i;
    }
    http_client::event_stream refused(dir.port);
    EXPECT_EQ(refused.head().status, 503);
    EXPECT_EQ(refused.head().header("Access-Control-Allow-Origin"), "*");
    auto r = http_client::get(dir.port);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);

    // A place freed is a place to take.
    subs.pop_back();
    std::unique_ptr<http_client::event_stream> again;
    EXPECT_TRUE(wait_until([&] {
        again = std::make_unique<http_client::event_stream>(dir.port);
        return again->head().status == 200;
    }));
}

TEST_F(Events, SigtermWithFiveHundredOpenStreamsExitsZeroWithinASecond) {
    std::vector<std::unique_ptr<http_client::event_stream>> subs;
    for (int i = 0; i < 500; ++i) subs.push_back(subscribe());
    scale.send(frame(5));
    ASSERT_TRUE(subs.back()->next(2s));
    const auto t0 = clock_type::now();
    service.signal(SIGTERM);
    ASSERT_TRUE(stopped_cleanly(service, 2s));
    const auto took = clock_type::now() - t0;
    EXPECT_LT(took, 1s);
    // The streams end with the process.
    for (auto* s : {subs.front().get(), subs.back().get()}) {
        s->until([](const http_client::event&) { return false; }, 2s);
        EXPECT_TRUE(s->ended());
    }
}

// At a low descriptor limit the bound on streams follows the connections
// the service may hold (half of them): with the bound reached, a stream
// more gets the usual 503 and GET / is still answered.  A bound of 4096
// alone let streams take every connection, and both waited in the backlog.
TEST(EventsAtALowDescriptorLimit, StreamsLeaveConnectionsForRequests) {
    probe::raise_fd_limit();
    constexpr std::size_t limit = 256;
    service_dir dir;
    dir.write_config(config().port(dir.port));
    child service = spawn({"/usr/bin/prlimit", "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit),
                           (dir.install / "weightd").string()},
                          dir.work);
    dir.port = listening_port(service);
    ASSERT_NE(dir.port, 0) << service.err();
    ASSERT_TRUE(service.running()) << service.err();

    std::vector<std::unique_ptr<http_client::event_stream>> streams;
    int refused = 0;
    while (streams.size() < limit) {
        auto s = std::make_unique<http_client::event_stream>(dir.port, "/events", http_client::header_list{}, 2s);
        if (s->head().status != 200) {
            refused = s->head().status;
            break;
        }
        streams.push_back(std::move(s));
    }
    ASSERT_EQ(refused, 503) << "after " << streams.size() << " streams (0: no answer within 2 s)";
    EXPECT_LE(streams.size(), limit / 2);
    EXPECT_GE(streams.size(), limit / 4);
    for (int i = 0; i < 3; ++i) {
        auto r = http_client::get(dir.port, "/", "GET", {}, 2s);
        ASSERT_TRUE(r) << "GET / not answered with " << streams.size() << " streams open";
        EXPECT_EQ(r->status, 200);
    }
    auto again = http_client::get(dir.port, "/events", "GET", {}, 2s);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 503);
    EXPECT_EQ(again->header("Retry-After"), "5");
    EXPECT_EQ(again->body, "Too many event streams\n");
    EXPECT_TRUE(service.running()) << service.err();
}

}  // namespace
