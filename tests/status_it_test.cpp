// /status, /health and /metrics of the running service on a simulated
// scale: they follow the port through absent, open, unplugged and re-opened
// with exact counts, tell a stopped reader and an unknown algorithm, and
// turn stale when no weight comes.  /metrics is read by the Prometheus
// client library's own parser, each family's type checked against a table
// (tests/metrics_check.py).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "metrics_scrape.hpp"
#include "proc_probe.hpp"

namespace {

using namespace harness;
using json = nlohmann::json;

class StatusViews : public testing::Test {
protected:
    void start(const config& c) {
        dir.write_config(c);
        service = dir.start_ready();
        ASSERT_TRUE(service.running());
    }
    void start_alg(const std::string& algorithm) {
        start(config().port(dir.port).com_port(scale.port()).alg(algorithm));
    }

    http_client::response get(const std::string& target) {
        auto r = http_client::get(dir.port, target);
        if (!r) throw std::runtime_error("no answer to GET " + target);
        return *r;
    }
    json status() { return json::parse(get("/status").body); }
    // The first /status for which pred holds (the last one seen on timeout,
    // with a failure).
    json status_when(const std::function<bool(const json&)>& pred) {
        json s;
        bool met = wait_until([&] {
            s = status();
            return pred(s);
        });
        EXPECT_TRUE(met) << "never seen; last: " << s.dump();
        return s;
    }
    std::pair<unsigned, std::string> health(const std::string& query = "") {
        auto r = get("/health" + query);
        return {static_cast<unsigned>(r.status), r.body};
    }
    // /metrics as the parser read it, every family's type checked: sample
    // name to value (null for NaN).
    json metrics() { return scrape_metrics(dir.port, dir.root.path); }

    service_dir dir;
    pty_scale scale{dir.root.path / "scale", pty_scale::line::raw, false};
    child service;
};

std::string health_body(const std::string& status) { return json{{"status", status}}.dump(); }

TEST_F(StatusViews, FollowThePortThroughAbsentOpenUnpluggedAndReopenedWithExactCounts) {
    start_alg("ALG3");
    const std::string device = scale.port();

    // Absent: opens fail, nothing read.
    json s = status_when([](const json& j) { return j["counts"]["open_failures"] >= 1; });
    EXPECT_EQ(s["reader"], "running");
    EXPECT_EQ(s["reader_error"], nullptr);
    EXPECT_EQ(s["algorithm"], "ALG3");
    EXPECT_EQ(s["algorithm_known"], true);
    EXPECT_EQ(s["device"], device);
    EXPECT_EQ(s["port_open"], false);
    EXPECT_EQ(s["port_description"], nullptr);
    // What the service will open, seen while nothing is open.
    EXPECT_EQ(s["port_settings"], device + " 9600 8N1");
    EXPECT_EQ(s["weight"], 0);
    EXPECT_EQ(s["weight_age_ms"], nullptr);
    EXPECT_EQ(s["last_byte_age_ms"], nullptr);
    ASSERT_TRUE(s["last_error"].is_string()) << s.dump();
    EXPECT_EQ(s["last_text"], nullptr);
    EXPECT_EQ(s["reading"]["state"], "none");
    EXPECT_EQ(s["reading"]["value"], nullptr);
    EXPECT_EQ(s["counts"], (json{{"opens", 0},
                                 {"open_failures", s["counts"]["open_failures"]},
                                 {"read_errors", 0},
                                 {"unexpected_errors", 0},
                                 {"bytes", 0},
                                 {"frames", 0},
                                 {"weights", 0},
                                 {"checksum_errors", 0},
                                 {"scale_errors", 0}}));
    EXPECT_TRUE(s["uptime_ms"].is_number_unsigned());
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(s["host"], host);
    EXPECT_EQ(health(), std::make_pair(503u, health_body("port closed: " + s["last_error"].get<std::string>())));
    json m = metrics();
    EXPECT_EQ(m["weightd_port_open"], 0);
    EXPECT_EQ(m["weightd_reader_running"], 1);
    EXPECT_EQ(m["weightd_opens_total"], 0);
    EXPECT_GE(m["weightd_open_failures_total"], 1);
    EXPECT_EQ(m["weightd_weight_age_seconds"], nullptr);
    EXPECT_EQ(m["weightd_bytes_total"], 0);
    EXPECT_FALSE(m.contains("weightd_reading_value{unit=\"\"}")) << m.dump();  // absent, not NaN
    EXPECT_FALSE(m.contains("weightd_reading_stable")) << m.dump();
    EXPECT_EQ(m["weightd_build_info{version=\"" + s["version"].get<std::string>() + "\"}"], 1);

    // Open, then two frames.
    scale.plug();
    s = status_when([](const json& j) { return j["port_open"] == true; });
    const json failures = s["counts"]["open_failures"];
    EXPECT_EQ(s["counts"]["opens"], 1);
    ASSERT_TRUE(s["port_description"].is_string());
    EXPECT_NE(s["port_description"].get<std::string>().find(device), std::string::npos) << s.dump();
    EXPECT_EQ(health(), std::make_pair(200u, std::string(R"({"status":"ok"})")));
    EXPECT_EQ(health("?max_age_ms=600000"), std::make_pair(503u, health_body("no weight yet")));
    scale.send("\x02+00125kg\x03");
    scale.send("\x02+00007kg\x03");
    s = status_when([](const json& j) { return j["counts"]["weights"] == 2; });
    EXPECT_EQ(s["weight"], 7);
    EXPECT_EQ(get("/").body, R"({"weight":7,"sensor1":1,"sensor2":1})");
    EXPECT_EQ(s["counts"], (json{{"opens", 1},
                                 {"open_failures", failures},
                                 {"read_errors", 0},
                                 {"unexpected_errors", 0},
                                 {"bytes", 20},
                                 {"frames", 2},
                                 {"weights", 2},
                                 {"checksum_errors", 0},
                                 {"scale_errors", 0}}));
    EXPECT_EQ(s["last_text"], "\x02+00007kg\x03");
    EXPECT_EQ(s["reading"]["value"], 7);
    EXPECT_EQ(s["reading"]["display"], "7");
    EXPECT_EQ(s["reading"]["unit"], "kg");
    EXPECT_TRUE(s["weight_age_ms"].is_number()) << s.dump();
    EXPECT_TRUE(s["last_byte_age_ms"].is_number()) << s.dump();
    EXPECT_EQ(health("?max_age_ms=600000"), std::make_pair(200u, std::string(R"({"status":"ok"})")));
    m = metrics();
    EXPECT_EQ(m["weightd_weight"], 7);
    EXPECT_EQ(m["weightd_port_open"], 1);
    EXPECT_EQ(m["weightd_opens_total"], 1);
    EXPECT_EQ(m["weightd_open_failures_total"], failures);
    EXPECT_EQ(m["weightd_bytes_total"], 20);
    EXPECT_EQ(m["weightd_frames_total"], 2);
    EXPECT_EQ(m["weightd_weights_total"], 2);
    EXPECT_TRUE(m["weightd_weight_age_seconds"].is_number());
    EXPECT_EQ(m["weightd_reading_value{unit=\"kg\"}"], 7) << m.dump();
    EXPECT_FALSE(m.contains("weightd_reading_stable")) << m.dump();  // the text does not say

    // Unplugged: one read error, the weight kept.
    scale.unplug();
    s = status_when([](const json& j) { return j["port_open"] == false; });
    EXPECT_EQ(s["counts"]["read_errors"], 1);
    EXPECT_EQ(s["counts"]["opens"], 1);
    EXPECT_EQ(s["weight"], 7);
    ASSERT_TRUE(s["last_error"].is_string());
    const auto closed = health();
    EXPECT_EQ(closed.first, 503u);
    EXPECT_EQ(closed.second.rfind(R"({"status":"port closed: )", 0), 0u) << closed.second;
    m = metrics();
    EXPECT_EQ(m["weightd_port_open"], 0);
    EXPECT_EQ(m["weightd_read_errors_total"], 1);
    EXPECT_EQ(m["weightd_weight"], 7);

    // Re-opened: counting goes on from where it was.
    scale.plug();
    s = status_when([](const json& j) { return j["port_open"] == true; });
    EXPECT_EQ(s["counts"]["opens"], 2);
    EXPECT_EQ(health(), std::make_pair(200u, std::string(R"({"status":"ok"})")));
    scale.send("\x02+009.5kg\x03");  // the same length, with a decimal
    s = status_when([](const json& j) { return j["counts"]["weights"] == 3; });
    EXPECT_EQ(s["weight"], 9);
    EXPECT_EQ(s["counts"]["bytes"], 30);
    EXPECT_EQ(s["counts"]["frames"], 3);
    EXPECT_EQ(s["counts"]["read_errors"], 1);
    EXPECT_EQ(s["counts"]["unexpected_errors"], 0);
    m = metrics();
    EXPECT_EQ(m["weightd_opens_total"], 2);
    EXPECT_EQ(m["weightd_weights_total"], 3);
    EXPECT_EQ(m["weightd_reading_value{unit=\"kg\"}"], 9.5) << m.dump();
}

// The process_* families are the service's own figures, as /proc shows
// them from outside.
// Commands are off without "CommandToken" and on with it; the views say
// which, which commands the scale takes (ALG3 none of its own, one by its
// key; SICS all three), every command's count by outcome from 0, and the
// token itself shows in no answer and no line.
TEST_F(StatusViews, CommandsShowOnOrOffWhatTheScaleTakesAndTheTokenNowhere) {
    const std::string token = "Zq7-never.shown_anywhere";
    struct case_ {
        bool on;
        const char* algorithm;
        const char* zero_command;  // nullptr: the protocol's own
        json supported;
    };
    const case_ cases[] = {
        {false, "ALG3", nullptr, {{"zero", false}, {"tare", false}, {"clear_tare", false}}},
        {true, "ALG3", "Z\r\n", {{"zero", true}, {"tare", false}, {"clear_tare", false}}},
        {true, "SICS", nullptr, {{"zero", true}, {"tare", true}, {"clear_tare", true}}},
    };
    for (const case_& k : cases) {
        SCOPED_TRACE(std::string(k.algorithm) + (k.on ? ", CommandToken set" : ", no CommandToken"));
        config c = config().port(dir.port).com_port(scale.port()).alg(k.algorithm);
        if (k.on) c.set("CommandToken", token);
        if (k.zero_command) c.set("ZeroCommand", k.zero_command);
        start(c);
        // The reader says what it takes as it starts, maybe after HTTP listens.
        const json commands =
            status_when([&](const json& j) { return j["commands"]["supported"] == k.supported; })["commands"];
        EXPECT_EQ(commands, (json{{"enabled", k.on}, {"mqtt", false}, {"supported", k.supported}, {"last", nullptr}}));
        const json m = metrics();
        EXPECT_EQ(m["weightd_commands_enabled"], k.on ? 1 : 0);
        for (const char* command : {"zero", "tare", "clear_tare"}) {
            for (const char* outcome : {"off", "unauthorized", "done", "not_possible", "busy", "out_of_range",
                                        "timed_out", "port_closed", "unsupported"}) {
                const std::string key =
                    std::string("weightd_commands_total{command=\"") + command + "\",outcome=\"" + outcome + "\"}";
                EXPECT_EQ(m[key], 0) << key;
            }
        }
        std::string seen = get("/status").body + get("/metrics").body + get("/").body;
        service.signal(SIGTERM);
        EXPECT_EQ(service.wait_exit(), 0);
        seen += service.err() + service.out();
        EXPECT_EQ(seen.find(token.substr(0, 12)), std::string::npos);
    }
}

TEST_F(StatusViews, ProcessFiguresAreTheServicesOwn) {
    const double launched = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    start_alg("ALG3");
    const pid_t pid = service.pid;
    // A service still growing (the sanitizers' start-up) moves between any
    // two readings: the scrape's figure is held between one taken before
    // it and one after.
    const double rss_before = probe::rss_kib(pid) * 1024.0;
    const json m = metrics();
    const double rss_after = probe::rss_kib(pid) * 1024.0;
    const double started = m.value("process_start_time_seconds", 0.0);
    EXPECT_GT(started, launched - 0.02);
    EXPECT_LT(started, launched + 5.0);
    // The scrape's own connection is open while it is counted, and closed
    // by the time the test counts.
    const double fds = m.value("process_open_fds", 0.0);
    EXPECT_GE(fds, probe::fd_count(pid));
    EXPECT_LE(fds, probe::fd_count(pid) + 2);
    EXPECT_EQ(m.value("process_max_fds", 0.0), static_cast<double>(probe::soft_fd_limit(pid)));
    const double rss = m.value("process_resident_memory_bytes", 0.0);
    EXPECT_GE(rss, std::min(rss_before, rss_after) - (1 << 20));
    EXPECT_LE(rss, std::max(rss_before, rss_after) + (1 << 20));
    EXPECT_GE(m.value("process_virtual_memory_bytes", 0.0), m.value("process_resident_memory_bytes", 0.0));
    const double cpu = m.value("process_cpu_seconds_total", -1.0);
    EXPECT_GE(cpu, 0.0);
    EXPECT_LT(cpu, 5.0);
}

TEST_F(StatusViews, EveryViewIsUncachedAndReadableFromOtherOrigins) {
    start_alg("ALG3");
    const std::pair<const char*, const char*> views[] = {
        {"/", "application/json"},
        {"/status", "application/json"},
        {"/status?max_age_ms=5", "application/json"},
        {"/reading", "application/json"},
        {"/reading?max_age_ms=5", "application/json"},
        {"/health", "application/json"},
        {"/health?max_age_ms=5", "application/json"},
        {"/metrics", "text/plain; version=0.0.4"},
    };
    for (const auto& [target, type] : views) {
        SCOPED_TRACE(target);
        auto r = get(target);
        EXPECT_EQ(r.header("Content-Type"), type);
        EXPECT_EQ(r.header("Cache-Control"), "no-store");
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    }
    for (const char* method : {"POST", "PUT", "DELETE"}) {
        for (const char* target : {"/status", "/reading", "/health", "/metrics"}) {
            SCOPED_TRACE(std::string(method) + " " + target);
            auto r = http_client::get(dir.port, target, method);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 405);
        }
    }
    EXPECT_EQ(get("/status/").status, 404);
    EXPECT_EQ(get("/healthz").status, 404);
    EXPECT_EQ(get("/reading/").status, 404);
}

TEST_F(StatusViews, AStoppedReaderOrAnUnknownAlgorithmIsToldAndReportedOnce) {
    struct stop_case {
        const char* name;
        std::function<void(config&)> setup;  // may also prepare the working directory
        const char* reader;                  // "running" or "stopped"
        const char* health_starts;
        const char* stderr_has;
    };
    const stop_case cases[] = {
        {"no ParserAlgorithm", [](config& c) { c.erase("ParserAlgorithm"); }, "stopped",
         "reader stopped: no \"ParserAlgorithm\"", "serial reader stopped: "},
        {"serial log not writable", [this](config&) { fs::create_directory(dir.work / "serial_log.txt"); }, "stopped",
         "reader stopped: serial log not writable", "serial reader stopped: "},
        {"unknown algorithm", [](config& c) { c.alg("ALG9"); }, "running", "unknown algorithm: ALG9",
         "is none of ALG1, ALG2, ALG3, ALG4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service = child();
        fs::remove_all(dir.work / "serial_log.txt");
        scale.plug();
        config cfg = config().port(0).com_port(scale.port()).alg("ALG3");  // a new port at each start
        c.setup(cfg);
        start(cfg);

        json s = status_when([&](const json& j) {
            return j["reader"] == c.reader && (j["reader"] == "stopped" || j["port_open"] == true);
        });
        const auto [code, body] = health();
        EXPECT_EQ(code, 503u);
        const std::string reason = json::parse(body)["status"];
        EXPECT_EQ(reason.rfind(c.health_starts, 0), 0u) << reason;
        json m = metrics();
        if (std::string(c.reader) == "stopped") {
            EXPECT_EQ(s["reader_error"], reason.substr(std::string("reader stopped: ").size()));
            EXPECT_EQ(m["weightd_reader_running"], 0);
        } else {
            EXPECT_EQ(s["algorithm_known"], false);
            EXPECT_EQ(m["weightd_reader_running"], 1);
            // Frames are cut and give no weight.
            scale.send("\x02+00125kg\x03");
            s = status_when([](const json& j) { return j["counts"]["frames"] == 1; });
            EXPECT_EQ(s["counts"]["weights"], 0);
            EXPECT_EQ(s["weight"], 0);
        }
        EXPECT_TRUE(wait_until([&] { return service.err().find(c.stderr_has) != std::string::npos; }));
        EXPECT_EQ(occurrences(service.err(), c.stderr_has), 1u) << service.err();
        scale.unplug();
    }
}

TEST_F(StatusViews, HealthWithMaxAgeTurnsStaleWhenBytesComeButNoWeight) {
    start_alg("ALG3");
    scale.plug();
    status_when([](const json& j) { return j["port_open"] == true; });

    // Bytes, but never a frame the parser takes.
    const std::string noise = "no frame in this text at all, ";
    for (int i = 0; i < 10; ++i) scale.send(noise);
    json s = status_when([&](const json& j) { return j["counts"]["bytes"] == 10 * noise.size(); });
    EXPECT_EQ(s["counts"]["frames"], 0);
    EXPECT_TRUE(s["last_byte_age_ms"].is_number());
    EXPECT_EQ(health(), std::make_pair(200u, std::string(R"({"status":"ok"})")));
    EXPECT_EQ(health("?max_age_ms=200"), std::make_pair(503u, health_body("no weight yet")));

    // A weight, then nothing: fresh, then stale past the age asked for.
    scale.send("\x02+00042kg\x03");
    status_when([](const json& j) { return j["counts"]["weights"] == 1; });
    EXPECT_EQ(health("?max_age_ms=600000").first, 200u);
    EXPECT_EQ(json::parse(get("/reading?max_age_ms=600000").body)["state"], "live");
    std::pair<unsigned, std::string> stale;
    EXPECT_TRUE(wait_until([&] { return (stale = health("?max_age_ms=150")).first == 503; }));
    // The reading turns stale alike, in /reading and in /status.
    json r = json::parse(get("/reading?max_age_ms=150").body);
    EXPECT_EQ(r["state"], "stale") << r.dump();
    EXPECT_GT(r["age_ms"].get<long>(), 150) << r.dump();
    EXPECT_EQ(status()["reading"]["state"], "live");  // not yet 3 s
    EXPECT_EQ(json::parse(get("/status?max_age_ms=150").body)["reading"]["state"], "stale");
    EXPECT_EQ(r["value"], 42);
    const std::string reason = json::parse(stale.second)["status"];
    ASSERT_EQ(reason.rfind("stale: last weight ", 0), 0u) << reason;
    EXPECT_GT(std::stol(reason.substr(19)), 150) << reason;
    EXPECT_EQ(reason.substr(reason.size() - 7), " ms ago") << reason;
    EXPECT_EQ(health("?max_age_ms=600000").first, 200u);
    EXPECT_EQ(health("?other=1&max_age_ms=600000").first, 200u);

    for (const char* bad : {"?max_age_ms=", "?max_age_ms", "?max_age_ms=abc", "?max_age_ms=-1", "?max_age_ms=1.5",
                            "?max_age_ms=99999999999999999999"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(health(bad).first, 400u);
        for (const std::string path : {"/reading", "/status"}) {
            auto refused = get(path + bad);
            EXPECT_EQ(refused.status, 400) << path;
            EXPECT_EQ(json::parse(refused.body)["error"], "max_age_ms must be a whole number of milliseconds");
            EXPECT_EQ(refused.header("Access-Control-Allow-Origin"), "*");
        }
    }
}

// A scale sending as fast as the line takes frames, each with a weight of
// its own, and /status asked over and over meanwhile: every answer shows
// the weight, the reading and the text of one and the same frame, however
// the publications fall between the members' reads.
TEST_F(StatusViews, EachStatusShowsTheWeightAndTheReadingOfOneFrame) {
    scale.plug();
    start_alg("ALG3");
    status_when([](const json& j) { return j["port_open"] == true; });
    std::atomic<bool> done{false};
    std::thread sending([&] {
        // Weights from 100000 up, so that every frame is as long as the last.
        for (unsigned long long w = 100000; !done; w = w == 999999 ? 100000 : w + 1) {
            try {
                scale.send("\x02+" + std::to_string(w) + "kg\x03", 2s);
            } catch (const std::exception&) {
                return;  // the service stopped reading: the answers say why
            }
        }
    });
    // Several connections, so the answers' reads overlap the reader's
    // publications from more than one thread.
    constexpr int askers = 4, answers_each = 5000;
    std::vector<std::vector<std::string>> faults(askers);
    std::vector<int> checked(askers, 0);
    std::vector<std::thread> asking;
    for (int a = 0; a < askers; ++a) {
        asking.emplace_back([&, a] {
            http_client::connection c(dir.port);
            for (int i = 0; i < answers_each && faults[a].size() < 5; ++i) {
                auto r = c.request("GET", "/status");
                if (!r || r->status != 200) {
                    faults[a].push_back("no answer");
                    return;
                }
                const json s = json::parse(r->body);
                if (s["weight"] == 0) continue;  // no frame yet
                ++checked[a];
                const json& reading = s["reading"];
                const std::string text = "\x02+" + s["weight"].dump() + "kg\x03";
                if (reading["value"] != s["weight"] || s["last_text"] != text) {
                    faults[a].push_back("weight " + s["weight"].dump() + ", reading " + reading["value"].dump() +
                                        ", text " + s["last_text"].dump());
                }
            }
        });
    }
    for (auto& t : asking) t.join();
    done = true;
    sending.join();
    std::vector<std::string> all;
    int total = 0;
    for (int a = 0; a < askers; ++a) {
        all.insert(all.end(), faults[a].begin(), faults[a].end());
        total += checked[a];
    }
    EXPECT_EQ(all, std::vector<std::string>{});
    EXPECT_GT(total, askers * answers_each / 2) << "too few answers showed a weight";
    const json s = status();
    EXPECT_GT(s["counts"]["weights"].get<long>(), 1000) << s.dump();
}

}  // namespace

// The hint's window shortened (test-only variable) so that appearing and
// clearing take seconds, not tens of them.
class StatusHint : public StatusViews {
protected:
    void SetUp() override { ::setenv("WEIGHTD_TEST_HINT_MS", "1500", 1); }
    void TearDown() override { ::unsetenv("WEIGHTD_TEST_HINT_MS"); }

    // Sends noise every 100 ms until pred holds (a failure after 10 s).
    json noise_until(const std::function<bool(const json&)>& pred) {
        json s;
        const bool met = wait_until([&] {
            scale.send("\x01garbled \xff\xfe\r");
            s = status();
            return pred(s);
        });
        EXPECT_TRUE(met) << "never seen; last: " << s.dump();
        return s;
    }
};

TEST_F(StatusHint, BytesThatNeverParseAreHintedUntilAFrameParsesOrTheLineFallsSilent) {
    const std::string hint =
        "bytes arrive but nothing parses as ALG3: the line settings or \"ParserAlgorithm\" may be wrong; try "
        "weightd --detect";
    start_alg("ALG3");
    scale.plug();
    json s = status_when([](const json& j) { return j["port_open"] == true; });
    EXPECT_EQ(s["hint"], nullptr);
    EXPECT_EQ(s["last_unparsed_text"], nullptr);
    EXPECT_EQ(s["line_errors"], nullptr) << "a pseudo-terminal keeps no error counts";
    EXPECT_FALSE(metrics().contains("weightd_line_errors_total{kind=\"framing\"}"));

    // Noise: no hint before the window has passed, then the hint in
    // /status and as plain /health's reason.
    const auto began = std::chrono::steady_clock::now();
    s = noise_until([](const json& j) { return j["hint"] != nullptr; });
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1500));
    EXPECT_EQ(s["hint"], hint);
    EXPECT_EQ(health(), std::make_pair(503u, health_body(hint)));
    EXPECT_EQ(health("?max_age_ms=600000"), std::make_pair(503u, health_body("no weight yet")));
    // As decoded: the bytes that are not UTF-8 are no text.
    ASSERT_TRUE(s["last_unparsed_text"].is_string()) << s.dump();
    EXPECT_NE(s["last_unparsed_text"].get<std::string>().find("\x01garbled \r\x01"), std::string::npos) << s.dump();
    EXPECT_EQ(s["last_text"], nullptr);

    // A frame that parses clears it at once; the noise stays shown beside it.
    scale.send("\x02+00042kg\x03");
    s = status_when([](const json& j) { return j["counts"]["weights"] == 1; });
    EXPECT_EQ(s["hint"], nullptr) << s.dump();
    EXPECT_EQ(health(), std::make_pair(200u, std::string(R"({"status":"ok"})")));
    EXPECT_EQ(s["last_text"], "\x02+00042kg\x03");
    EXPECT_TRUE(s["last_unparsed_text"].is_string()) << s.dump();

    // Noise again, then silence: a silent scale is no wrong setting.
    noise_until([](const json& j) { return j["hint"] != nullptr; });
    s = status_when([](const json& j) { return j["hint"] == nullptr; });
    EXPECT_GT(s["last_byte_age_ms"].get<long>(), 1500) << s.dump();
    EXPECT_EQ(health().first, 200u);
}

// A scale that has only frames without a value to send (an overload shown
// as dashes, a busy answer) is read, not unreadable: past the hint's window
// no hint, and plain /health stays ok.
TEST_F(StatusHint, FramesWithoutAValueAreNoHintThatNothingParses) {
    struct valueless_case {
        const char* name;
        const char* algorithm;
        std::string frame;
    };
    const valueless_case cases[] = {
        {"SMA over capacity", "SMA", "\nO1G  ----------kg \r"},
        {"SMA zero error", "SMA", "\nE1G  ----------kg \r"},
        {"SICS busy", "SICS", "S I\r\n"},
        {"SICS overload", "SICS", "S +\r\n"},
        {"SICS underload", "SICS", "S -\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service = child();
        scale.plug();
        start(config().port(0).com_port(scale.port()).alg(c.algorithm));
        status_when([](const json& j) { return j["port_open"] == true; });
        // Longer than the window (1.5 s), a frame every 100 ms, and at
        // least ten frames taken (a busy machine may take fewer in the time).
        json s;
        const auto from = std::chrono::steady_clock::now();
        for (;;) {
            scale.send(c.frame);
            std::this_thread::sleep_for(100ms);
            s = status();
            if (s["hint"] != nullptr) break;
            const auto spent = std::chrono::steady_clock::now() - from;
            if ((spent >= 2500ms && s["counts"]["frames"].get<long>() >= 10) || spent > 30s) break;
        }
        EXPECT_EQ(s["hint"], nullptr) << s.dump();
        EXPECT_GE(s["counts"]["frames"].get<long>(), 10) << s.dump();
        EXPECT_EQ(s["counts"]["weights"], 0) << s.dump();
        EXPECT_EQ(s["reading"]["value"], nullptr) << s.dump();
        EXPECT_EQ(s["reading"]["state"], "live") << s.dump();
        EXPECT_EQ(health(), std::make_pair(200u, std::string(R"({"status":"ok"})")));
        scale.unplug();
    }
}
