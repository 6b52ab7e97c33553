// The reading object of the running service, one per kind of scale frame
// and per state, and that every outlet carries the same object: GET
// /reading, /status's "reading", the "reading" event of /events and MQTT's
// <prefix>/reading on a real broker.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "mqtt_broker.hpp"

namespace {

using namespace harness;
using nlohmann::json;

// The object without its age, which differs by the moment each outlet
// rendered it.
json ageless(json r) {
    if (r.is_object()) r.erase("age_ms");
    return r;
}

json get_json(int port, const std::string& target) {
    auto r = http_client::get(port, target);
    if (!r || r->status != 200) return nullptr;
    return json::parse(r->body, nullptr, false);
}

struct reading_case {
    const char* name;
    const char* algorithm;
    std::string frame;
    const char* want;  // the object but for age_ms
};

void PrintTo(const reading_case& c, std::ostream* os) { *os << c.name; }

const reading_case frame_cases[] = {
    {"alg3_text", "ALG3", "\x02ST,GS,+0025.50kg\x03",
     R"({"value":25.5,"display":"25.50","unit":"kg","stable":true,"net":false,"tare":null,"overload":false,)"
     R"("underload":null,"state":"live"})"},
    // STX, XXXX.XX, net negative kg, 12.50 less a tare of 1.50.
    {"toledo_net_negative_tare", "TOLEDO", std::string("\x02\x2c\x13", 3) + '\0' + "001250000150\r",
     R"({"value":-12.5,"display":"-12.50","unit":"kg","stable":true,"net":true,"tare":1.5,"overload":false,)"
     R"("underload":null,"state":"live"})"},
    {"sics_dynamic", "SICS", "S D     -12.50 kg\r\n",
     R"({"value":-12.5,"display":"-12.50","unit":"kg","stable":false,"net":null,"tare":null,"overload":false,)"
     R"("underload":false,"state":"live"})"},
    {"sma_overload_dashes", "SMA", "\nO1G  ----------kg \r",
     R"({"value":null,"display":null,"unit":"kg","stable":true,"net":false,"tare":null,"overload":true,)"
     R"("underload":false,"state":"live"})"},
};

class Reading : public testing::TestWithParam<reading_case> {
protected:
    void start(const config& c) {
        dir.write_config(c);
        service = dir.start_ready();
        ASSERT_TRUE(service.running());
    }
    // Publishing under "r" to the test's broker.
    config base(const char* algorithm) const {
        return config()
            .port(dir.port)
            .com_port(scale.port())
            .alg(algorithm)
            .set("MqttBroker", "127.0.0.1:" + std::to_string(broker.port))
            .set("MqttTopic", "r");
    }
    // The last MQTT reading once it is in this state.
    json mqtt_reading(const std::string& state) {
        json last;
        wait_until(
            [&] {
                auto payload = sub.last("r/reading");
                last = payload ? json::parse(*payload, nullptr, false) : json();
                return last.is_object() && last["state"] == state;
            },
            5s);
        return last;
    }
    json reading(const std::string& query = "") { return get_json(dir.port, "/reading" + query); }
    // The object of the next "reading" event in this state (one comes
    // with every change of the port or the reader too).
    json next_reading(http_client::event_stream& s, const std::string& state) {
        auto got = s.until(
            [&](const http_client::event& e) {
                return e.name == "reading" && json::parse(e.data, nullptr, false)["state"] == state;
            },
            5s);
        if (got.empty() || got.back().name != "reading") return nullptr;
        return json::parse(got.back().data, nullptr, false);
    }

    mqtt_broker broker;
    mqtt_subscriber sub{broker.port, "r/reading"};
    service_dir dir;
    pty_scale scale{dir.root.path / "scale", pty_scale::line::raw, false};
    child service;
};

TEST_P(Reading, EveryOutletCarriesTheSameObject) {
    const reading_case& c = GetParam();
    start(base(c.algorithm));
    const json want = json::parse(c.want);

    // Before the port opens: nothing yet, the same on every outlet.
    const json none = ageless(reading());
    EXPECT_EQ(none["state"], "none") << none.dump();
    http_client::event_stream s(dir.port);
    ASSERT_EQ(s.head().status, 200);
    EXPECT_EQ(ageless(next_reading(s, "none")), none);
    // MQTT retains no reading before the first: it would stay at the broker
    // as if the scale had said it.
    ASSERT_TRUE(wait_until([&] { return get_json(dir.port, "/status")["mqtt"]["connected"] == true; }, 5s));

    scale.plug();
    ASSERT_TRUE(scale.wait_listener(10s));
    scale.send(c.frame);
    // After the weight (if the frame has one), the reading.
    auto got = s.until(
        [](const http_client::event& e) {
            return e.name == "reading" && json::parse(e.data, nullptr, false)["state"] == "live";
        },
        5s);
    ASSERT_FALSE(got.empty());
    const json event = json::parse(got.back().data, nullptr, false);
    EXPECT_EQ(ageless(event), want) << got.back().data;
    if (want["value"].is_number()) {
        // A status event (the port's open) may fall between the two.
        std::vector<std::string> order;
        for (const auto& e : got) {
            if (e.name == "weight" || e.name == "reading") order.push_back(e.name);
        }
        ASSERT_GE(order.size(), 2u);
        EXPECT_EQ(order[order.size() - 2], "weight");
    }
    EXPECT_TRUE(event["age_ms"].is_number_unsigned()) << event.dump();

    const json r = reading();
    EXPECT_EQ(ageless(r), want) << r.dump();
    EXPECT_EQ(ageless(get_json(dir.port, "/status")["reading"]), want);
    EXPECT_EQ(ageless(get_json(dir.port, "/status?max_age_ms=600000")["reading"]), want);
    EXPECT_EQ(ageless(mqtt_reading("live")), want) << sub.last("r/reading").value_or("none");
    ASSERT_FALSE(sub.on("r/reading").empty());
    EXPECT_EQ(ageless(json::parse(sub.on("r/reading").front().payload)), want);
    // Retained: a subscriber that comes later has it at once.
    mqtt_subscriber late(broker.port, "r/reading");
    ASSERT_TRUE(late.wait([](const auto& all) { return !all.empty(); }, 2s));
    EXPECT_TRUE(late.messages().front().retained);
    EXPECT_EQ(ageless(json::parse(late.messages().front().payload)), want);

    // Older than the age asked for: stale, everything else kept.
    std::this_thread::sleep_for(20ms);
    json stale = reading("?max_age_ms=10");
    EXPECT_EQ(stale["state"], "stale");
    EXPECT_GT(stale["age_ms"].get<long>(), 10);
    stale["state"] = "live";
    EXPECT_EQ(ageless(stale), want);

    // Unplugged: the last reading stays, said to be disconnected, and the
    // stream tells it.
    scale.unplug();
    json gone = next_reading(s, "disconnected");
    EXPECT_EQ(gone["state"], "disconnected") << gone.dump();
    EXPECT_EQ(ageless(reading()), ageless(gone));
    EXPECT_EQ(ageless(mqtt_reading("disconnected")), ageless(gone));
    gone["state"] = "live";
    EXPECT_EQ(ageless(gone), want);
}

INSTANTIATE_TEST_SUITE_P(Frames, Reading, testing::ValuesIn(frame_cases),
                         [](const auto& info) { return std::string(info.param.name); });

class ReadingStopped : public Reading {};

TEST_F(ReadingStopped, AStoppedReaderSaysSoEverywhere) {
    // No "ParserAlgorithm": the reader stops at once.
    start(base("ALG3").erase("ParserAlgorithm"));
    EXPECT_TRUE(wait_until([&] { return reading()["state"] == "stopped"; })) << reading().dump();
    const json full = reading();
    EXPECT_EQ(full["value"], nullptr);
    EXPECT_EQ(full["age_ms"], nullptr);
    const json r = ageless(full);
    http_client::event_stream s(dir.port);
    EXPECT_EQ(ageless(next_reading(s, "stopped")), r);
    EXPECT_EQ(ageless(get_json(dir.port, "/status")["reading"]), r);
    // MQTT has no reading to retain, only the status that says why: the
    // reading would go out before the status of the same change.
    mqtt_subscriber all(broker.port, "r/#");
    EXPECT_TRUE(all.wait(
        [](const auto& got) {
            return std::any_of(got.begin(), got.end(), [](const mqtt_message& m) {
                return m.topic == "r/status" && json::parse(m.payload)["reader"] == "stopped";
            });
        },
        5s));
    EXPECT_TRUE(all.on("r/reading").empty());
    EXPECT_FALSE(sub.last("r/reading"));
}

}  // namespace
