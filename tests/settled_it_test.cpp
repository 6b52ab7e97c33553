// GET /reading?stable=true: a request that waits for a settled reading
// (stable, live, with a value) from a SICS scale on a pty, answered by the
// frame that settles it, at once when it already is, at its timeout with
// the reason, at once or meanwhile with 503 when the port or the reader
// goes; many at once; a client that goes away frees its wait; the
// connection goes on after the answer.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.hpp"

namespace {

using namespace harness;
using nlohmann::json;

constexpr const char* in_motion = "S D      1.25 kg\r\n";
constexpr const char* settled_frame = "S S      2.50 kg\r\n";

// The object without its age, which differs by the moment it was rendered.
json ageless(json r) {
    if (r.is_object()) r.erase("age_ms");
    return r;
}

json body_of(const std::optional<http_client::response>& r) {
    return r ? json::parse(r->body, nullptr, false) : json();
}

class Settled : public testing::Test {
protected:
    void start(bool plugged = true, const std::string& algorithm = "SICS") {
        config c = config().port(dir.port).com_port(scale.port()).alg(algorithm);
        if (algorithm.empty()) c.erase("ParserAlgorithm");
        dir.write_config(c);
        service = dir.start_ready();
        if (plugged) {
            scale.plug();
            ASSERT_TRUE(scale.wait_listener(10s));
            ASSERT_TRUE(wait_until([&] { return status()["port_open"] == true; }));
        }
    }
    json status() { return body_of(http_client::get(dir.port, "/status")); }
    json reading() { return body_of(http_client::get(dir.port, "/reading")); }
    // Sends a frame and waits until the service shows it.
    void show(const std::string& frame, const std::string& display) {
        scale.send(frame);
        ASSERT_TRUE(wait_until([&] { return reading()["display"] == display; })) << reading().dump();
    }
    std::optional<http_client::response> ask(const std::string& query, http_client::ms timeout = 5s) {
        return http_client::get(dir.port, "/reading?" + query, "GET", {}, timeout);
    }

    service_dir dir;
    pty_scale scale{dir.root.path / "scale", pty_scale::line::raw, false};
    child service;
};

TEST_F(Settled, TheNextStableReadingAnswersAWaitingRequestAndTheConnectionGoesOn) {
    start();
    show(in_motion, "1.25");
    http_client::connection c(dir.port);
    ASSERT_TRUE(c.send_request("GET", "/reading?stable=true&timeout_ms=20000", {{"Origin", "http://till.example"}}));
    // Still waiting: readings in motion do not answer it.
    EXPECT_FALSE(c.read(500ms));
    scale.send(in_motion);
    EXPECT_FALSE(c.read(300ms));
    scale.send(settled_frame);
    auto r = c.read(5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    EXPECT_EQ(r->header("Cache-Control"), "no-store");
    EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "*");
    const json got = json::parse(r->body);
    EXPECT_EQ(got["value"], 2.5) << r->body;
    EXPECT_EQ(got["stable"], true);
    EXPECT_EQ(got["state"], "live");
    // The very object GET /reading gives.
    EXPECT_EQ(ageless(got), ageless(reading()));

    // Keep-alive: the same connection serves on, a wait again included,
    // which the settled reading now answers at once (the read would time
    // out long before the request's own 30 s).
    auto weight = c.request("GET", "/");
    ASSERT_TRUE(weight);
    EXPECT_EQ(weight->body, R"({"weight":2,"sensor1":1,"sensor2":1})");
    auto again = c.request("GET", "/reading?stable=true&timeout_ms=30000", {}, {}, 5s);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    EXPECT_EQ(ageless(json::parse(again->body)), ageless(got));
    auto head = c.request("HEAD", "/reading?stable=true&timeout_ms=30000");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());
    EXPECT_FALSE(head->header("Content-Length").empty());

    // A request pipelined behind a waiting one is kept and answered after it.
    show(in_motion, "1.25");
    ASSERT_TRUE(
        c.send("GET /reading?stable=true&timeout_ms=20000 HTTP/1.1\r\nHost: x\r\n\r\nGET /health HTTP/1.1\r\nHost: "
               "x\r\n\r\n"));
    EXPECT_FALSE(c.read(300ms));
    scale.send(settled_frame);
    auto first = c.read(5s), second = c.read(5s);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(json::parse(first->body)["stable"], true);
    EXPECT_EQ(second->body, R"({"status":"ok"})");
}

TEST_F(Settled, AnsweredAtOnceOrAtTheTimeoutWithTheReason) {
    start();
    // Plugged, nothing sent yet.
    auto none = ask("stable=true&timeout_ms=100");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 504);
    EXPECT_EQ(body_of(none)["reason"], "no reading") << none->body;
    EXPECT_EQ(body_of(none)["reading"]["state"], "none");

    struct reason_case {
        const char* frame;
        bool (*shown)(const json& reading);  // the frame is in (each case's differs from the last's)
        const char* reason;
    };
    const reason_case cases[] = {
        {in_motion, [](const json& r) { return r["display"] == "1.25"; }, "in motion"},
        {"S +\r\n", [](const json& r) { return r["overload"] == true; }, "no value"},
        {"S -\r\n", [](const json& r) { return r["underload"] == true; }, "no value"},
        // Busy: a reading without a value.
        {"S I\r\n", [](const json& r) { return r["value"].is_null() && r["underload"].is_null(); }, "no value"},
    };
    for (const reason_case& c : cases) {
        SCOPED_TRACE(c.frame);
        scale.send(c.frame);
        ASSERT_TRUE(wait_until([&] { return c.shown(reading()); })) << reading().dump();
        for (const char* timeout : {"0", "150"}) {
            auto r = ask(std::string("stable=true&timeout_ms=") + timeout);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 504);
            EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "*");
            const json b = body_of(r);
            EXPECT_EQ(b["reason"], c.reason) << r->body;
            // The last reading, as GET /reading gives it.
            EXPECT_EQ(ageless(b["reading"]), ageless(reading()));
        }
    }
    // A settled reading: at once, whatever the timeout.
    show(settled_frame, "2.50");
    auto r = ask("stable=true&timeout_ms=30000");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(ageless(body_of(r)), ageless(reading()));
    // Settled, but older than the age asked for.
    std::this_thread::sleep_for(50ms);
    auto old = ask("stable=true&timeout_ms=0&max_age_ms=10");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->status, 504);
    EXPECT_EQ(body_of(old)["reason"], "stale");
}

TEST_F(Settled, APortThatClosesOrAStoppedReaderAnswers503) {
    start();
    show(in_motion, "1.25");
    http_client::connection c(dir.port);
    ASSERT_TRUE(c.send_request("GET", "/reading?stable=true&timeout_ms=20000"));
    EXPECT_FALSE(c.read(300ms));
    scale.unplug();
    auto r = c.read(5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    const json b = json::parse(r->body);
    EXPECT_EQ(b["reason"], "port closed") << r->body;
    EXPECT_EQ(b["reading"]["state"], "disconnected");
    EXPECT_EQ(b["reading"]["display"], "1.25");
    // Closed: at once, without waiting.
    auto closed = c.request("GET", "/reading?stable=true&timeout_ms=30000");
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->status, 503);
    EXPECT_EQ(json::parse(closed->body)["reason"], "port closed");
}

TEST_F(Settled, AStoppedReaderAnswers503AtOnce) {
    start(false, "");
    ASSERT_TRUE(wait_until([&] { return status()["reader"] == "stopped"; }));
    auto r = ask("stable=true&timeout_ms=30000");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(body_of(r)["reason"], "reader stopped") << r->body;
    EXPECT_EQ(body_of(r)["reading"]["state"], "stopped");
}

TEST_F(Settled, BadParametersAnswer400AndOthersLeaveTheReadingAsItWas) {
    start();
    show(in_motion, "1.25");
    for (const char* query : {"stable=yes", "stable=", "stable", "stable=TRUE", "stable=1",
                              "stable=true&timeout_ms=", "stable=true&timeout_ms=abc", "stable=true&timeout_ms=-1",
                              "stable=true&timeout_ms=30001", "stable=true&timeout_ms=1e3",
                              "stable=true&timeout_ms=99999999999999", "timeout_ms=x", "stable=true&max_age_ms=x"}) {
        SCOPED_TRACE(query);
        auto r = ask(query);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400);
        EXPECT_TRUE(body_of(r)["error"].is_string()) << r->body;
        EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "*");
    }
    // Without stable=true: today's reading at once, in motion or not.
    for (const char* query : {"stable=false", "stable=false&timeout_ms=30000", "timeout_ms=5"}) {
        SCOPED_TRACE(query);
        auto r = ask(query);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(ageless(body_of(r)), ageless(reading()));
    }
    auto preflight = http_client::get(dir.port, "/reading?stable=true", "OPTIONS",
                                      {{"Origin", "http://till.example"}, {"Access-Control-Request-Method", "GET"}});
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->status, 204);
    EXPECT_NE(preflight->header("Access-Control-Allow-Methods").find("GET"), std::string::npos);
}

TEST_F(Settled, ManyWaitsAreWokenByOneReadingAndAClientThatGoesFreesItsWait) {
    probe::raise_fd_limit();
    start();
    show(in_motion, "1.25");
    // (A connection of the requests above may still be closing.)
    const int before = probe::fd_count(service.pid);
    // Waits that go away: their connections close on the service's side
    // long before their own timeout.
    int with = 0;
    {
        std::vector<std::unique_ptr<http_client::connection>> gone;
        for (int i = 0; i < 50; ++i) {
            gone.push_back(std::make_unique<http_client::connection>(dir.port));
            ASSERT_TRUE(gone.back()->send_request("GET", "/reading?stable=true&timeout_ms=30000"));
        }
        ASSERT_TRUE(wait_until([&] { return probe::fd_count(service.pid) >= before + 49; }, 5s))
            << probe::fd_count(service.pid) << " descriptors, " << before << " before";
        with = probe::fd_count(service.pid);
        gone.front()->socket().reset();  // a reset as well as closes
    }
    EXPECT_TRUE(wait_until([&] { return probe::fd_count(service.pid) <= with - 50; }, 5s))
        << probe::fd_count(service.pid) << " descriptors, " << with << " with the 50";

    constexpr int many = 200;
    std::vector<std::unique_ptr<http_client::connection>> waiting;
    for (int i = 0; i < many; ++i) {
        waiting.push_back(std::make_unique<http_client::connection>(dir.port));
        ASSERT_TRUE(waiting.back()->send_request("GET", "/reading?stable=true&timeout_ms=30000"));
    }
    ASSERT_TRUE(wait_until([&] { return probe::fd_count(service.pid) >= before + many - 1; }, 5s));
    EXPECT_FALSE(waiting.back()->read(200ms));
    scale.send(settled_frame);
    int answered = 0;
    for (auto& c : waiting) {
        auto r = c->read(5s);
        if (r && r->status == 200 && json::parse(r->body)["display"] == "2.50") ++answered;
    }
    EXPECT_EQ(answered, many);

    // Waits still parked when the service stops do not hold up its stop.
    scale.send(in_motion);
    ASSERT_TRUE(wait_until([&] { return reading()["stable"] == false; }));
    for (auto& c : waiting) ASSERT_TRUE(c->send_request("GET", "/reading?stable=true&timeout_ms=30000"));
    EXPECT_FALSE(waiting.back()->read(200ms));
    service.signal(SIGTERM);
    EXPECT_TRUE(stopped_cleanly(service));
}

}  // namespace
