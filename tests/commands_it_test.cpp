// POST /zero, /tare and /tare/clear through the running service against
// the simulated scale (scale_sim): what each protocol's answer becomes in
// HTTP, the door in front of them (off, tokens, preflights, other
// methods), a silent scale, two commands at once, an unplugged line, and
// the line and count each command leaves.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.hpp"

namespace {

using namespace harness;
using nlohmann::json;

constexpr const char* token = "till-token-0123456789abcdef";
const http_client::header_list authorized = {{"Authorization", std::string("Bearer ") + token}};

class HttpCommands : public testing::Test {
protected:
    // The simulated scale (with --trace, so its "asked" lines show what
    // reached it) and the service reading it, with commands on.
    void start(std::vector<std::string> sim_options, const std::string& algorithm, const json& keys = json::object()) {
        sim_options.insert(sim_options.begin(), "--trace");
        sim = start_sim(link, sim_options, dir.root.path);
        config c = config().port(dir.port).com_port(link.string()).alg(algorithm).set("CommandTimeoutMs", 1000);
        c.set("CommandToken", token);
        c.with(keys);
        dir.write_config(c);
        service = dir.start_ready();
        ASSERT_TRUE(wait_until([&] { return status()["port_open"] == true; })) << service.err();
    }
    json status() {
        auto r = http_client::get(dir.port, "/status");
        return r ? json::parse(r->body, nullptr, false) : json();
    }
    std::optional<http_client::response> post(const std::string& path,
                                              const http_client::header_list& headers = authorized) {
        return http_client::get(dir.port, path, "POST", headers, 10s);
    }
    std::string metrics() {
        auto r = http_client::get(dir.port, "/metrics");
        return r ? r->body : "";
    }

    service_dir dir;
    fs::path link = dir.root.path / "scale";
    child sim, service;
};

struct scale_case {
    const char* name;
    std::vector<std::string> sim;
    const char* algorithm;
    json keys;
    const char* path;
    int status;
    const char* outcome;
    std::optional<double> value_after;  // the 200 answer's reading
};
void PrintTo(const scale_case& c, std::ostream* os) { *os << c.name; }

class HttpCommandAnswers : public HttpCommands, public testing::WithParamInterface<scale_case> {};

// The simulator refuses a zero in motion and beyond 2 % of --max (1000)
// from its power-up zero, a tare in motion; each protocol says so its own
// way, or only its readings show it.
TEST_P(HttpCommandAnswers, TheScalesAnswerBecomesTheHttpAnswer) {
    const scale_case& c = GetParam();
    std::vector<std::string> options = {"--rate", "20"};
    options.insert(options.end(), c.sim.begin(), c.sim.end());
    start(options, c.algorithm, c.keys);
    ASSERT_TRUE(wait_until([&] { return status()["counts"]["frames"] >= 2; })) << status().dump();

    const auto r = post(c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    EXPECT_EQ(r->header("Cache-Control"), "no-store");
    const json body = json::parse(r->body, nullptr, false);
    const std::string command = std::string(c.path) == "/tare/clear" ? "clear_tare" : std::string(c.path).substr(1);
    EXPECT_EQ(body["command"], command) << r->body;
    EXPECT_EQ(body["outcome"], c.outcome) << r->body;
    if (c.status == 200) {
        ASSERT_TRUE(body["reading"].is_object()) << r->body;
        EXPECT_EQ(body["reading"]["state"], "live");
        if (c.value_after) {
            EXPECT_EQ(body["reading"]["value"], *c.value_after) << r->body;
        }
    } else {
        EXPECT_TRUE(body["reason"].is_string()) << r->body;
    }
    if (c.status != 501) {
        EXPECT_NE(sim.out().find("asked"), std::string::npos) << sim.out();
    }

    // One line and one count for the command.
    const std::string line = "weightd: command " + command + " from 127.0.0.1: " + c.outcome + "\n";
    EXPECT_TRUE(wait_until([&] { return occurrences(service.err(), line) == 1; })) << service.err();
    EXPECT_EQ(occurrences(service.err(), "weightd: command "), 1u) << service.err();
    EXPECT_NE(metrics().find("\nweightd_commands_total{command=\"" + command + "\",outcome=\"" + c.outcome + "\"} 1\n"),
              std::string::npos)
        << metrics();
}

const std::vector<std::string> ramp = {"--pattern", "ramp", "--weight", "100", "--min", "100", "--max", "1000"};
std::vector<std::string> sim(const char* format, std::vector<std::string> more) {
    more.insert(more.begin(), {"--format", format});
    return more;
}
std::vector<std::string> moving(const char* format) { return sim(format, ramp); }

// clang-format off
INSTANTIATE_TEST_SUITE_P(EachProtocol, HttpCommandAnswers, testing::Values(
    scale_case{"sics_zero", sim("sics", {"--weight", "10"}), "SICS", {}, "/zero", 200, "done", 0},
    scale_case{"sics_zero_in_motion", moving("sics"), "SICS", {}, "/zero", 409, "not_possible", {}},
    scale_case{"sics_zero_beyond_range", sim("sics", {"--weight", "125"}), "SICS", {}, "/zero", 422, "out_of_range", {}},
    scale_case{"sics_tare", sim("sics", {"--weight", "125"}), "SICS", {}, "/tare", 200, "done", 0},
    scale_case{"sics_clear_tare", sim("sics", {"--weight", "125", "--tare", "25"}), "SICS", {}, "/tare/clear", 200, "done", 125},
    scale_case{"sma_zero", sim("sma", {"--weight", "10"}), "SMA", {}, "/zero", 200, "done", 0},
    scale_case{"sma_zero_beyond_range", sim("sma", {"--weight", "125"}), "SMA", {}, "/zero", 409, "not_possible", {}},
    scale_case{"sma_tare_in_motion", moving("sma"), "SMA", {}, "/tare", 409, "not_possible", {}},
    scale_case{"sma_tare", sim("sma", {"--weight", "125"}), "SMA", {}, "/tare", 200, "done", 0},
    scale_case{"toledo_zero", sim("toledo", {"--weight", "10"}), "TOLEDO", {}, "/zero", 200, "done", 0},
    scale_case{"toledo_zero_beyond_range", sim("toledo", {"--weight", "125"}), "TOLEDO", {}, "/zero", 504, "timed_out", {}},
    scale_case{"toledo_tare", sim("toledo-short", {"--weight", "125"}), "TOLEDO", {}, "/tare", 200, "done", 0},
    scale_case{"alg3_without_a_command", sim("stx-etx", {"--weight", "10"}), "ALG3", {}, "/zero", 501, "unsupported", {}},
    scale_case{"alg3_zero_key", sim("stx-etx", {"--weight", "10"}), "ALG3", {{"ZeroCommand", "Z"}}, "/zero", 200, "done", 0}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// A scale that sends one reading and then nothing, answering no command:
// the first command times out, a second sent meanwhile is busy at once.
TEST_F(HttpCommands, ASilentScaleTimesOutAndASecondCommandMeanwhileIsBusy) {
    start({"--send", "S S      1.00 kg\\r\\n"}, "SICS", {{"CommandTimeoutMs", 3000}});
    http_client::connection first(dir.port);
    ASSERT_TRUE(first.send_request("POST", "/zero", authorized));
    // Nothing shows the first has reached the reader but its end: a
    // moment, well within its 3 s.
    std::this_thread::sleep_for(300ms);
    const auto busy = post("/tare");
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 409);
    EXPECT_EQ(json::parse(busy->body)["outcome"], "busy") << busy->body;
    const auto timed_out = first.read(10s);
    ASSERT_TRUE(timed_out);
    EXPECT_EQ(timed_out->status, 504) << timed_out->body;
    EXPECT_EQ(json::parse(timed_out->body)["outcome"], "timed_out");
    // The connection goes on.
    const auto after = first.request("GET", "/health");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

// A scale that sends nothing unasked and answers a zero with a reading:
// each command is written at once, not when the reader's read and pause on
// the silent line run out (200 and 50 ms).  The bound is generous; before,
// every one took over 200 ms.
TEST_F(HttpCommands, OnASilentLineEachCommandIsWrittenAtOnce) {
    start({"--format", "sma", "--weight", "10", "--on-request"}, "SMA");
    http_client::connection c(dir.port);
    std::vector<long long> took;
    for (int i = 0; i < 5; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto r = c.request("POST", "/zero", authorized, {}, 10s);
        took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
    }
    std::sort(took.begin(), took.end());
    EXPECT_LT(took[2], 150) << "ms, fastest " << took.front() << ", slowest " << took.back();
}

// A client that goes while its command waits is forgotten: no answer, no
// line; the reader still ends and counts the command, and the scale is
// free for the next.
TEST_F(HttpCommands, AClientThatGoesIsForgottenAndTheScaleFreedAtTheTimeout) {
    start({"--send", "S S      1.00 kg\\r\\n"}, "SICS");
    {
        http_client::connection gone(dir.port);
        ASSERT_TRUE(gone.send_request("POST", "/zero", authorized));
        std::this_thread::sleep_for(300ms);
    }
    const std::string counted = "\nweightd_commands_total{command=\"zero\",outcome=\"timed_out\"} 1\n";
    ASSERT_TRUE(wait_until([&] { return metrics().find(counted) != std::string::npos; })) << metrics();
    EXPECT_EQ(occurrences(service.err(), "weightd: command "), 0u) << service.err();
    const auto next = post("/tare");
    ASSERT_TRUE(next);
    EXPECT_EQ(json::parse(next->body)["outcome"], "timed_out") << next->body;
}

// Wrong tokens again and again are answered later and later, by a timer:
// meanwhile every loop serves other connections.
TEST_F(HttpCommands, ASlowedRefusalLeavesTheLoopsServing) {
    start({"--format", "sics", "--weight", "10", "--rate", "20"}, "SICS");
    const http_client::header_list wrong = {{"Authorization", "Bearer not-the-token-at-all"}};
    // 5 at once, then 125, 250 and 500 ms: the next waits 1 s.
    for (int i = 0; i < 8; ++i) {
        const auto r = post("/zero", wrong);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 401);
    }
    http_client::connection slowed(dir.port);
    ASSERT_TRUE(slowed.send_request("POST", "/zero", wrong));
    for (int i = 0; i < 4; ++i) {
        http_client::connection other(dir.port);
        const auto r = other.request("GET", "/health");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    EXPECT_FALSE(slowed.read(0ms)) << "answered before the others";
    const auto refused = slowed.read(5s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->header("WWW-Authenticate"), "Bearer realm=\"weightd\", error=\"invalid_token\"");
    // And the right token passes at once, refused ones before it or not.
    const auto right = post("/zero");
    ASSERT_TRUE(right);
    EXPECT_EQ(right->status, 200) << right->body;
}

// The line unplugged: 503 at once, nothing written.
TEST_F(HttpCommands, AnUnpluggedScaleAnswers503) {
    start({"--format", "sics", "--weight", "10", "--unplug-for", "30"}, "SICS");
    sim.signal(SIGUSR1);
    ASSERT_TRUE(wait_until([&] { return status()["port_open"] == false; }));
    const auto r = post("/zero");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503) << r->body;
    EXPECT_EQ(json::parse(r->body)["outcome"], "port_closed");
    EXPECT_EQ(sim.out().find("asked"), std::string::npos) << sim.out();
}

struct door_case {
    const char* name;
    bool commands_on;
    http_client::header_list headers;
    int status;
    const char* challenge;  // WWW-Authenticate, "" for none
};
void PrintTo(const door_case& c, std::ostream* os) { *os << c.name; }

class HttpCommandDoor : public HttpCommands, public testing::WithParamInterface<door_case> {};

TEST_P(HttpCommandDoor, OnlyTheTokenReachesTheScale) {
    const door_case& c = GetParam();
    start({"--format", "sics", "--weight", "10", "--rate", "20"}, "SICS",
          c.commands_on ? json::object() : json{{"CommandToken", nullptr}});
    const auto r = post("/zero", c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_EQ(r->header("WWW-Authenticate"), c.challenge);
    EXPECT_EQ(r->header("Cache-Control"), "no-store");
    if (c.status == 403) {
        EXPECT_NE(r->body.find("CommandToken"), std::string::npos) << r->body;
    }
    EXPECT_EQ(sim.out().find("asked") != std::string::npos, c.status == 200) << sim.out();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Tokens, HttpCommandDoor, testing::Values(
    door_case{"commands_off", false, authorized, 403, ""},
    door_case{"no_token", true, {}, 401, "Bearer realm=\"weightd\""},
    door_case{"wrong_token", true, {{"Authorization", "Bearer not-the-token-at-all"}}, 401, "Bearer realm=\"weightd\", error=\"invalid_token\""},
    door_case{"right_token", true, authorized, 200, ""}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// Other methods on a command path never reach the scale; a listed page's
// preflight may send POST with the token, another page's may not.
TEST_F(HttpCommands, OtherMethodsAndOtherPagesAreRefusedBeforeTheScale) {
    start({"--format", "sics", "--weight", "10", "--rate", "20"}, "SICS",
          {{"AllowOrigin", json::array({"http://till.example"})}});
    for (const char* method : {"GET", "HEAD", "PUT"}) {
        for (const char* path : {"/zero", "/tare", "/tare/clear"}) {
            const auto r = http_client::get(dir.port, path, method, authorized);
            ASSERT_TRUE(r) << method << " " << path;
            EXPECT_EQ(r->status, 405) << method << " " << path;
            EXPECT_EQ(r->header("Allow"), "OPTIONS, POST") << method << " " << path;
        }
    }
    const http_client::header_list asks = {{"Access-Control-Request-Method", "POST"},
                                           {"Access-Control-Request-Headers", "authorization"}};
    auto listed = asks, other = asks;
    listed.emplace_back("Origin", "http://till.example");
    other.emplace_back("Origin", "http://elsewhere.example");
    const auto ok = http_client::get(dir.port, "/tare", "OPTIONS", listed);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 204);
    EXPECT_EQ(ok->header("Access-Control-Allow-Origin"), "http://till.example");
    EXPECT_EQ(ok->header("Access-Control-Allow-Methods"), "POST");
    EXPECT_EQ(ok->header("Access-Control-Allow-Headers"), "Authorization");
    const auto refused = http_client::get(dir.port, "/tare", "OPTIONS", other);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->has("Access-Control-Allow-Origin"));
    EXPECT_FALSE(refused->has("Access-Control-Allow-Methods"));
    EXPECT_FALSE(refused->has("Access-Control-Allow-Headers"));
    EXPECT_EQ(sim.out().find("asked"), std::string::npos) << sim.out();
    EXPECT_EQ(occurrences(service.err(), "weightd: command "), 0u) << service.err();
}

}  // namespace
