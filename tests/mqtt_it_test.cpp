// The service publishing to a real broker (Debian's mosquitto, started by
// the test on a free port): what arrives, when, what survives a broker
// restart or a killed service, authentication, and the bad settings.  The
// scales are the simulator, unplugged with SIGUSR1.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "metrics_scrape.hpp"
#include "mqtt_broker.hpp"
#include "proc_probe.hpp"

namespace {

using namespace harness;
using nlohmann::json;

std::string body_of(unsigned long long weight) {
    return "{\"weight\":" + std::to_string(weight) + ",\"sensor1\":1,\"sensor2\":1}";
}

std::string get_body(int port) {
    auto r = http_client::get(port);
    return r ? r->body : "";
}

// A simulated scale at a link inside dir; args are scale_sim's options.
child start_scale(const fs::path& dir, const fs::path& link, std::vector<std::string> args) {
    args.insert(args.begin(), {SCALE_SIM_EXE, "--link", link.string(), "--format", "stx-etx"});
    return spawn(args, dir);
}

// A service on port that reads link with ALG3 and publishes under topic.
config mqtt_config(int port, const fs::path& link, int broker_port, const std::string& topic) {
    return config()
        .port(port)
        .com_port(link.string())
        .alg("ALG3")
        .set("MqttBroker", "127.0.0.1:" + std::to_string(broker_port))
        .set("MqttTopic", topic);
}

std::vector<unsigned long long> weights_in(const std::vector<mqtt_message>& messages) {
    std::vector<unsigned long long> out;
    for (const auto& m : messages) out.push_back(json::parse(m.payload).at("weight").get<unsigned long long>());
    return out;
}

bool status_says(const std::vector<mqtt_message>& status, bool port_open) {
    return std::any_of(status.begin(), status.end(),
                       [&](const mqtt_message& m) { return json::parse(m.payload).at("port_open") == port_open; });
}

TEST(Mqtt, WeightsInOrderRetainedStateForLateSubscribersAndPortChanges) {
    mqtt_broker broker;
    mqtt_subscriber early(broker.port, "scale/#");
    service_dir dir;
    fs::path link = dir.root.path / "scale";
    // 24 readings 1000..1023, 125 ms apart (slower than the coalescing), then
    // the line stays plugged and silent.
    child scale = start_scale(dir.root.path, link,
                              {"--pattern", "ramp", "--weight", "1000", "--max", "5000", "--rate", "8", "--count", "24",
                               "--unplug-for", "1"});
    dir.write_config(mqtt_config(dir.port, link, broker.port, "scale/a"));
    child service = dir.start_ready();

    ASSERT_TRUE(wait_for_weight(dir.port, 1023, 15s)) << get_body(dir.port);
    ASSERT_TRUE(early.wait_last("scale/a/weight", body_of(1023), 2s)) << early.last("scale/a/weight").value_or("none");

    // Each message is the GET "/" body; the readings come in order, from
    // the scale's first one (no weight 0 before it).
    const auto readings = weights_in(early.on("scale/a/weight"));
    ASSERT_FALSE(readings.empty());
    EXPECT_TRUE(std::is_sorted(readings.begin(), readings.end())) << testing::PrintToString(readings);
    EXPECT_EQ(std::adjacent_find(readings.begin(), readings.end()), readings.end()) << testing::PrintToString(readings);
    EXPECT_GE(readings.front(), 1000u);
    // A reading is held back only when one went out less than 100 ms before,
    // so from the first one sent (the connection is made while readings
    // already come, sooner or later on a busy machine) hardly any is missing.
    EXPECT_LE(readings.front(), 1012u) << testing::PrintToString(readings);
    EXPECT_GE(readings.size() + 2, 1023 - readings.front() + 1) << testing::PrintToString(readings);
    for (const auto& m : early.on("scale/a/weight")) {
        EXPECT_EQ(m.payload, body_of(json::parse(m.payload).at("weight").get<unsigned long long>()));
    }

    // A subscriber that comes late gets the retained state at once.
    mqtt_subscriber late(broker.port, "scale/a/#");
    ASSERT_TRUE(late.wait([](const auto& all) { return all.size() >= 3; }, 2s));
    EXPECT_EQ(late.last("scale/a/weight"), get_body(dir.port));
    EXPECT_EQ(late.last("scale/a/online"), "online");
    auto status = late.on("scale/a/status");
    ASSERT_EQ(status.size(), 1u);
    json s = json::parse(status[0].payload);
    EXPECT_EQ(s.at("port_open"), true);
    EXPECT_EQ(s.at("mqtt").at("connected"), true);
    for (const auto& m : late.messages()) EXPECT_TRUE(m.retained) << m.topic;

    // Unplug and re-plug: the status says so each time, retained.
    late.clear();
    scale.signal(SIGUSR1);
    EXPECT_TRUE(wait_until([&] { return status_says(late.on("scale/a/status"), false); }, 5s));
    EXPECT_TRUE(wait_until([&] { return status_says(late.on("scale/a/status"), true); }, 10s));
    mqtt_subscriber after(broker.port, "scale/a/status");
    ASSERT_TRUE(after.wait([](const auto& all) { return !all.empty(); }, 2s));
    EXPECT_EQ(json::parse(after.messages().front().payload).at("counts").at("opens"), 2);
    EXPECT_TRUE(after.messages().front().retained);
}

// Before the scale's first reading nothing of it is retained: a late
// subscriber would take a weight 0, or an empty reading, for what the scale
// said.  Availability and status are there from the start.
TEST(Mqtt, NothingOfTheScaleIsRetainedBeforeItsFirstReading) {
    mqtt_broker broker;
    mqtt_subscriber early(broker.port, "quiet/#");
    service_dir dir;
    pty_scale scale{dir.root.path / "scale"};
    dir.write_config(mqtt_config(dir.port, scale.port(), broker.port, "quiet"));
    child service = dir.start_ready();
    ASSERT_TRUE(scale.wait_listener(5s));
    ASSERT_TRUE(early.wait_last("quiet/online", "online"));
    ASSERT_TRUE(wait_until([&] { return status_says(early.on("quiet/status"), true); }, 5s));

    // What a late subscriber is given at once ends before anything new, so
    // everything before the first weight was retained.
    mqtt_subscriber late(broker.port, "quiet/#");
    ASSERT_TRUE(late.wait([](const auto& all) { return all.size() >= 2; }, 2s));
    scale.send("\x02+00400kg\x03");
    ASSERT_TRUE(late.wait_last("quiet/weight", body_of(400), 2s));
    ASSERT_TRUE(late.wait(
        [](const auto& all) {
            return std::any_of(all.begin(), all.end(),
                               [](const mqtt_message& m) { return m.topic == "quiet/reading"; });
        },
        2s));
    std::vector<std::string> retained;
    for (const auto& m : late.messages()) {
        if (m.retained) retained.push_back(m.topic);
    }
    std::sort(retained.begin(), retained.end());
    EXPECT_EQ(retained, (std::vector<std::string>{"quiet/online", "quiet/status"}));
    for (auto* sub : {&early, &late}) {
        EXPECT_EQ(weights_in(sub->on("quiet/weight")), std::vector<unsigned long long>{400});
        for (const auto& m : sub->on("quiet/reading")) EXPECT_EQ(json::parse(m.payload).at("state"), "live");
    }

    // From now on it is there for whoever comes.
    mqtt_subscriber after(broker.port, "quiet/#");
    ASSERT_TRUE(after.wait([](const auto& all) { return all.size() >= 4; }, 2s));
    EXPECT_EQ(after.last("quiet/weight"), body_of(400));
    EXPECT_EQ(json::parse(after.last("quiet/reading").value_or("{}")).value("state", ""), "live");
}

TEST(Mqtt, ReadingsFasterThanTenASecondAreCoalescedAndTheLatestGoesOut) {
    mqtt_broker broker;
    mqtt_subscriber sub(broker.port, "fast/#");
    service_dir dir;
    fs::path link = dir.root.path / "scale";
    dir.write_config(mqtt_config(dir.port, link, broker.port, "fast"));
    child service = dir.start_ready();
    ASSERT_TRUE(sub.wait_last("fast/online", "online"));
    sub.clear();

    // 300 readings in 1.5 s.
    child scale =
        start_scale(dir.root.path, link,
                    {"--pattern", "ramp", "--weight", "1", "--max", "100000", "--rate", "200", "--count", "300"});
    ASSERT_TRUE(wait_for_weight(dir.port, 300, 15s)) << get_body(dir.port);
    ASSERT_TRUE(sub.wait_last("fast/weight", body_of(300), 2s)) << sub.last("fast/weight").value_or("none");
    // The reading follows the same rule; the latest is the last weight's.
    EXPECT_TRUE(wait_until(
        [&] {
            auto last = sub.last("fast/reading");
            return last && json::parse(*last).at("value") == 300;
        },
        2s))
        << sub.last("fast/reading").value_or("none");
    for (const char* topic : {"fast/weight", "fast/reading"}) {
        SCOPED_TRACE(topic);
        auto messages = sub.on(topic);
        ASSERT_FALSE(messages.empty());
        auto span = messages.back().at - messages.front().at;
        // At most one per 100 ms (a broker may bunch deliveries, so allow one more).
        auto allowed =
            static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::milliseconds>(span).count() / 100 + 2);
        EXPECT_LE(messages.size(), allowed)
            << messages.size() << " messages in " << std::chrono::duration_cast<std::chrono::milliseconds>(span).count()
            << " ms";
        EXPECT_GE(messages.size(), 5u);
    }
    auto weights = weights_in(sub.on("fast/weight"));
    EXPECT_TRUE(std::is_sorted(weights.begin(), weights.end()));
}

// The publisher sleeps on its socket until the keep-alive (11 s) unless the
// reader's bell wakes it: a reading after a silent spell goes out at once.
TEST(Mqtt, AReadingAfterASilentSpellGoesOutAtOnce) {
    mqtt_broker broker;
    mqtt_subscriber sub(broker.port, "spell/weight");
    service_dir dir;
    pty_scale scale{dir.root.path / "scale"};
    dir.write_config(mqtt_config(dir.port, scale.port(), broker.port, "spell"));
    child service = dir.start_ready();
    ASSERT_TRUE(scale.wait_listener(5s));
    for (unsigned long long w : {500ull, 501ull}) {
        std::this_thread::sleep_for(1s);
        const auto sent = std::chrono::steady_clock::now();
        scale.send("\x02+00" + std::to_string(w) + "kg\x03");
        ASSERT_TRUE(sub.wait_last("spell/weight", body_of(w), 5s)) << service.err();
        // Well before the keep-alive would have woken it.
        EXPECT_LT(sub.on("spell/weight").back().at - sent, 1s);
    }
}

// Asleep between keep-alives, the publisher still pings in time: a broker
// drops a client silent for 1.5 keep-alives (15 s), and one that stops
// answering is found out at the next look (the ping 11 s after the last
// traffic, the missing answer 11 s later).  The longest MQTT test: both
// services run side by side.
TEST(Mqtt, AsleepBetweenKeepAlivesThePublisherPingsInTimeAndFindsASilentBroker) {
    mqtt_broker kept, silenced;
    const tcp_relay to_kept(kept.port);  // counts the connections made to it
    service_dir a, b;
    a.write_config(mqtt_config(a.port, a.root.path / "none", to_kept.port, "kept"));
    b.write_config(mqtt_config(b.port, b.root.path / "none", silenced.port, "silenced"));
    mqtt_subscriber sub(kept.port, "kept/online"), sub_b(silenced.port, "silenced/online");
    child sa = a.start_ready(), sb = b.start_ready();
    ASSERT_TRUE(sub.wait_last("kept/online", "online"));
    ASSERT_TRUE(sub_b.wait_last("silenced/online", "online"));
    silenced.signal(SIGSTOP);
    const auto stopped = std::chrono::steady_clock::now();
    const std::string lost = "weightd: MQTT connection to 127.0.0.1:" + std::to_string(silenced.port) +
                             " lost: no answer to the keep-alive ping (10 s); reconnecting";
    EXPECT_TRUE(wait_until([&] { return sb.err().find(lost) != std::string::npos; }, 30s)) << sb.err();
    EXPECT_GT(std::chrono::steady_clock::now() - stopped, 15s);
    silenced.signal(SIGCONT);

    // Over 20 s, past the broker's 15 s: the first connection is still the one.
    EXPECT_EQ(sa.err().find("lost"), std::string::npos) << sa.err();
    EXPECT_EQ(to_kept.accepted(), 1u);
    EXPECT_EQ(sub.on("kept/online").size(), 1u);
    auto status = http_client::get(a.port, "/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(json::parse(status->body).at("mqtt").at("connected"), true);
}

// With "MqttDiscovery" the scale describes itself to home-automation tools:
// retained descriptions of a weight sensor and a stable flag that name the
// topics to read, once the first reading tells the unit and again when it
// changes; dropping the key removes them.
TEST(Mqtt, DiscoveryDescribesTheScaleByTopicsThatCarryWhatTheySayAndIsRemovedWithTheKey) {
    mqtt_broker broker;
    mqtt_subscriber early(broker.port, "#");
    service_dir dir;
    pty_scale scale{dir.root.path / "scale"};
    // Characters a topic level or identifier cannot take become "_".
    const config described = mqtt_config(dir.port, scale.port(), broker.port, "site/scale 7")
                                 .set("MqttClientId", "scale 7/\u00e9")
                                 .set("MqttDiscovery", "ha");
    const std::string node = "scale_7___";
    const std::string weight_config = "ha/sensor/" + node + "/weight/config",
                      stable_config = "ha/binary_sensor/" + node + "/stable/config";
    dir.write_config(described);
    child service = dir.start_ready();
    ASSERT_TRUE(scale.wait_listener(5s));
    // Nothing is described before the first reading (it would name no
    // unit); from it on each description once, the sensor's with its unit.
    ASSERT_TRUE(early.wait([&](const auto&) { return early.last("site/scale 7/discovery").has_value(); }))
        << service.err();
    auto reading_of = [&](int value) {
        return early.wait([&](const auto&) {
            const auto r = early.last("site/scale 7/reading");
            return r && json::parse(*r).at("value") == value;
        });
    };
    EXPECT_TRUE(early.on(weight_config).empty());  // it would have come before the marker
    scale.send("\x02+00399kg\x03");
    ASSERT_TRUE(reading_of(399));
    scale.send("\x02+00400kg\x03");
    ASSERT_TRUE(reading_of(400));
    ASSERT_EQ(early.on(weight_config).size(), 1u);
    EXPECT_EQ(early.on(stable_config).size(), 1u);
    EXPECT_EQ(json::parse(*early.last(weight_config)).value("unit_of_measurement", ""), "kg");

    // What a tool finds when it comes: both retained, as JSON.
    mqtt_subscriber tool(broker.port, "ha/#");
    ASSERT_TRUE(tool.wait([&](const auto&) { return tool.last(weight_config) && tool.last(stable_config); }));
    for (const auto& m : tool.messages()) EXPECT_TRUE(m.retained) << m.topic;
    const json weight = json::parse(*tool.last(weight_config)), stable = json::parse(*tool.last(stable_config));
    EXPECT_EQ(weight.at("device_class"), "weight");
    EXPECT_EQ(weight.at("state_class"), "measurement");
    EXPECT_EQ(weight.at("value_template"), "{{ value_json.value }}");
    EXPECT_EQ(weight.at("unique_id"), node + "_weight");
    EXPECT_EQ(stable.at("unique_id"), node + "_stable");
    const std::string page = "http://127.0.0.1:" + std::to_string(dir.port) + "/ui";
    for (const json* c : {&weight, &stable}) {
        EXPECT_EQ(c->at("availability_mode"), "all");
        EXPECT_EQ(c->at("availability").size(), 2u);
        for (const auto& a : c->at("availability")) {
            EXPECT_EQ(a.at("payload_available"), "online");
            EXPECT_EQ(a.at("payload_not_available"), "offline");
        }
        const json& dev = c->at("device");
        EXPECT_EQ(dev.at("identifiers"), json::array({node}));
        EXPECT_EQ(dev.at("name"), "scale 7/\u00e9");
        EXPECT_EQ(dev.at("manufacturer"), "weightd");
        EXPECT_EQ(dev.at("model"), "weightd");
        EXPECT_EQ(dev.at("configuration_url"), page);
        EXPECT_FALSE(dev.at("sw_version").get<std::string>().empty());
        EXPECT_EQ(c->at("origin"), (json{{"name", "weightd"}, {"sw_version", dev.at("sw_version")}}));
    }
    EXPECT_NE(stable.at("value_template").get<std::string>().find("value_json.stable"), std::string::npos);

    // The topics and the page they name carry what they say.
    const auto ui = http_client::get(dir.port, "/ui");
    ASSERT_TRUE(ui);
    EXPECT_EQ(ui->status, 200);
    const std::string state_topic = weight.at("state_topic"),
                      availability = weight.at("availability").at(0).at("topic");
    EXPECT_EQ(stable.at("state_topic"), state_topic);
    EXPECT_EQ(weight.at("availability").at(1).at("topic"), state_topic);
    mqtt_subscriber reader(broker.port, state_topic), online(broker.port, availability);
    ASSERT_TRUE(reader.wait([](const auto& all) { return !all.empty(); }, 2s));
    const json reading = json::parse(*reader.last(state_topic));
    EXPECT_EQ(reading.at("value"), 400);
    EXPECT_EQ(reading.at("unit"), weight.at("unit_of_measurement"));
    EXPECT_TRUE(reading.contains("stable"));
    EXPECT_TRUE(online.wait_last(availability, "online", 2s));

    // The scale changes its unit: the sensor is described again, once.
    scale.send("\x02+00882lb\x03");
    ASSERT_TRUE(reading_of(882));
    ASSERT_EQ(early.on(weight_config).size(), 2u);
    EXPECT_EQ(json::parse(*early.last(weight_config)).value("unit_of_measurement", ""), "lb");

    // Without the key, the next run removes them (an empty retained message).
    service.signal(SIGTERM);
    ASSERT_TRUE(stopped_cleanly(service));
    early.clear();
    dir.write_config(config(described).erase("MqttDiscovery").port(0));
    child plain = dir.start_ready();
    EXPECT_TRUE(early.wait_last(weight_config, "", 5s)) << plain.err();
    EXPECT_TRUE(early.wait_last(stable_config, "", 5s));
    mqtt_subscriber after(broker.port, "#");
    ASSERT_TRUE(after.wait_last("site/scale 7/online", "online", 2s));
    std::this_thread::sleep_for(200ms);
    for (const auto& m : after.messages()) {
        EXPECT_NE(m.topic.rfind("ha/", 0), 0u) << m.topic << " is still retained";
        EXPECT_NE(m.topic, "site/scale 7/discovery") << "the marker is still retained";
    }
}

// The default client id names no port: a service that listens on another
// port is still the same device (each start here gets a new port).  An
// upgrade from a run whose id named the port (an earlier default,
// "weightd-<host name>-<port>") removes that run's descriptions, so the old
// device does not linger.
TEST(Mqtt, TheDefaultClientIdOutlivesAPortChangeAndAnUpgradeLeavesNoOldDevice) {
    mqtt_broker broker;
    mqtt_subscriber tool(broker.port, "#");
    service_dir dir;
    pty_scale scale{dir.root.path / "scale"};
    char name[256] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    std::string node = std::string("weightd-") + name;
    for (char& c : node) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') c = '_';
    }
    const std::string weight_config = "ha/sensor/" + node + "/weight/config";
    const config base = mqtt_config(dir.port, scale.port(), broker.port, "").erase("MqttTopic").set("MqttDiscovery", "ha");
    auto run = [&](const config& c) {
        dir.write_config(c);
        child service = dir.start_ready();
        if (!scale.wait_listener(5s)) ADD_FAILURE() << "the port was not opened";
        scale.send("\x02+00400kg\x03");
        return service;
    };
    // The earlier run, under its default of the time.
    child earlier = run(config(base).set("MqttClientId", std::string("weightd-") + name + "-8080"));
    const std::string old_config = "ha/sensor/" + node + "-8080/weight/config";
    ASSERT_TRUE(tool.wait([&](const auto&) { return tool.last(old_config).has_value(); })) << earlier.err();
    earlier.signal(SIGTERM);
    ASSERT_TRUE(stopped_cleanly(earlier));

    for (int start = 0; start < 2; ++start) {
        child service = run(base);
        ASSERT_TRUE(tool.wait([&](const auto&) { return tool.on(weight_config).size() == std::size_t(start) + 1; }))
            << service.err();
        EXPECT_EQ(json::parse(*tool.last(weight_config)).at("device").at("configuration_url"),
                  "http://127.0.0.1:" + std::to_string(dir.port) + "/ui");
        EXPECT_TRUE(tool.wait_last(old_config, "", 5s)) << "the earlier run's device is still described";
        service.signal(SIGTERM);
        ASSERT_TRUE(stopped_cleanly(service));
    }
    for (const auto& m : tool.on(weight_config)) EXPECT_NE(m.payload, "") << "removed by a later start";
}

// What Home Assistant shows of descriptions in worlds of retained messages
// (topic to payload): one {"available", "state"} per world for each
// description, rendered by tests/ha_templates_check.py with Jinja2.
// Skips without Jinja2.
json shown_by_templates(const fs::path& scratch, const std::vector<std::string>& configs, const json& worlds) {
    const fs::path file = scratch / "templates.json";
    write_file(file, json{{"configs", configs}, {"worlds", worlds}}.dump());
    const fs::path script = fs::path(METRICS_CHECK).parent_path() / "ha_templates_check.py";
    child check = spawn({"/usr/bin/python3", script.string(), file.string()}, scratch);
    const auto rc = check.wait_exit(30s);
    if (rc == 77) return nullptr;
    EXPECT_EQ(rc, 0) << check.err();
    return rc == 0 ? json::parse(check.out()) : json::array();
}

// Home Assistant shows the weight only while the reading is live: each
// reading state the service publishes (from this run: live, stale after a
// silent spell with the port open, disconnected, stopped) rendered through the descriptions'
// templates as it renders them.  The last reading a stop leaves says
// "stopped", before "offline".
TEST(Mqtt, DiscoveredEntitiesAreAvailableOnlyWhileTheReadingIsLiveAndAStopLeavesItStopped) {
    auto broker = std::make_unique<mqtt_broker>();
    service_dir dir;
    pty_scale scale{dir.root.path / "scale"};
    dir.write_config(
        mqtt_config(dir.port, scale.port(), broker->port, "t").set("MqttClientId", "scale-t").set("MqttDiscovery", "ha"));
    child service = dir.start_ready();
    ASSERT_TRUE(scale.wait_listener(5s));
    std::map<std::string, std::string> readings;  // state to payload
    auto sub = std::make_unique<mqtt_subscriber>(broker->port, "#");
    auto reading_says = [&](const char* state) {
        const bool came = sub->wait([&](const auto&) {
            const auto r = sub->last("t/reading");
            return r && json::parse(*r).at("state") == state;
        });
        if (came) readings[state] = *sub->last("t/reading");
        return came;
    };
    scale.send("\x02ST,GS,+0012.21kg\x03");
    ASSERT_TRUE(reading_says("live")) << service.err();
    const std::string weight_config = "ha/sensor/scale-t/weight/config",
                      stable_config = "ha/binary_sensor/scale-t/stable/config";
    ASSERT_TRUE(sub->wait([&](const auto&) { return sub->last(weight_config) && sub->last(stable_config); }));
    const std::vector<std::string> configs = {*sub->last(weight_config), *sub->last(stable_config)};
    // Past 3 s without a frame the reading is stale, and says so by
    // itself: the port stays open, so nothing else would change.
    const auto silent_from = std::chrono::steady_clock::now();
    ASSERT_TRUE(reading_says("stale")) << service.err();
    EXPECT_GE(std::chrono::steady_clock::now() - silent_from, 2900ms);
    scale.unplug();
    ASSERT_TRUE(reading_says("disconnected"));
    scale.plug();
    scale.send("\x02ST,GS,+0012.21kg\x03");
    ASSERT_TRUE(reading_says("live"));
    service.signal(SIGTERM);
    ASSERT_TRUE(stopped_cleanly(service));
    EXPECT_TRUE(reading_says("stopped"));
    EXPECT_TRUE(sub->wait_last("t/online", "offline", 2s));
    // Retained as the last word, before "offline", with the last value.
    const mqtt_subscriber late(broker->port, "t/#");
    ASSERT_TRUE(late.wait_last("t/online", "offline", 2s));
    ASSERT_TRUE(late.last("t/reading"));
    EXPECT_EQ(json::parse(*late.last("t/reading")).at("state"), "stopped");
    EXPECT_EQ(json::parse(*late.last("t/reading")).at("value"), 12.21);
    const auto all = sub->messages();
    const auto stopped_at = std::find_if(all.begin(), all.end(), [](const mqtt_message& m) {
        return m.topic == "t/reading" && json::parse(m.payload).at("state") == "stopped";
    });
    EXPECT_LT(stopped_at - all.begin(), std::find_if(all.begin(), all.end(), [](const mqtt_message& m) {
                                            return m.topic == "t/online" && m.payload == "offline";
                                        }) - all.begin());

    json worlds = json::array();
    for (const auto& [state, payload] : readings) {
        worlds.push_back({{"t/online", "online"}, {"t/reading", payload}});
        worlds.push_back({{"t/online", "offline"}, {"t/reading", payload}});
    }
    const json shown = shown_by_templates(dir.root.path, configs, worlds);
    if (shown.is_null()) GTEST_SKIP() << "no Jinja2 (python3-jinja2)";
    ASSERT_EQ(shown.size(), 2u);
    std::size_t w = 0;
    for (const auto& [state, payload] : readings) {
        for (const bool online : {true, false}) {
            const std::string where = state + (online ? ", online" : ", offline");
            EXPECT_EQ(shown[0][w].at("available"), online && state == "live") << where;
            EXPECT_EQ(shown[1][w].at("available"), online && state == "live") << where;
            EXPECT_EQ(shown[0][w].at("state"), "12.21") << where;
            EXPECT_EQ(shown[1][w].at("state"), "ON") << where;
            std::printf("[ rendered ] reading %-12s service %-7s -> weight %s, stable %s\n", state.c_str(),
                        online ? "online" : "offline", shown[0][w].dump().c_str(), shown[1][w].dump().c_str());
            ++w;
        }
    }
}

// Anyone who may publish to <prefix>/discovery can write the marker: only
// the retained one the subscription brings is read (the record an earlier
// run left), and of what it names only topics of a description's form are
// emptied, of whatever node under whatever prefix.
TEST(Mqtt, OnlyTheRetainedMarkerIsReadAndOnlyDescriptionsAreEmptied) {
    mqtt_broker broker;
    mqtt_subscriber tool(broker.port, "#");
    const std::string own_old = "old/sensor/scale-9/weight/config";
    const std::vector<std::string> foreign = {"plant/valve/state", "ha/sensor/pump 2/weight/config",
                                              "/old/sensor/scale-9/weight/config", "m/sensor/scale-9/weight"};
    for (const auto& t : foreign) tool.publish(t, "kept", true);
    tool.publish(own_old, "kept", true);
    json named = json::array({own_old});
    for (const auto& t : foreign) named.push_back(t);
    const std::string marker = json{{"topics", named}}.dump();

    service_dir dir;
    const config described = mqtt_config(dir.port, dir.root.path / "none", broker.port, "m")
                                 .set("MqttClientId", "scale-9")
                                 .set("MqttDiscovery", "ha");
    dir.write_config(described);
    child live = dir.start_ready();
    ASSERT_TRUE(tool.wait([](const auto& all) {
        return std::any_of(all.begin(), all.end(), [](const mqtt_message& m) { return m.topic == "m/discovery"; });
    })) << live.err();
    // Published now, both reach the running service as live messages.
    tool.publish("m/discovery", marker, false);
    tool.publish("m/discovery", marker, true);
    std::this_thread::sleep_for(500ms);
    live.signal(SIGTERM);
    ASSERT_TRUE(stopped_cleanly(live));

    // The next run finds the retained one.
    child next = dir.start_ready();
    ASSERT_TRUE(tool.wait_last(own_old, "", 5s)) << next.err();
    EXPECT_EQ(tool.on(own_old).size(), 2u) << "emptied before it was retained";
    mqtt_subscriber late(broker.port, "#");
    ASSERT_TRUE(late.wait_last("m/online", "online", 2s));
    for (const auto& t : foreign) {
        EXPECT_EQ(late.last(t), "kept") << t;
        EXPECT_EQ(tool.on(t).size(), 1u) << t << " was emptied";
    }
}

// A marker of a hundred thousand topics costs the publisher no more than
// reading it: the readings go on flowing.
TEST(Mqtt, AHugeDiscoveryMarkerDoesNotHoldUpTheReadings) {
    mqtt_broker broker;
    mqtt_subscriber sub(broker.port, "h/#");
    json named = json::array();
    for (int i = 0; i < 100000; ++i) named.push_back("plant/line" + std::to_string(i) + "/state");
    sub.publish("h/discovery", json{{"topics", named}}.dump(), true);

    service_dir dir;
    pty_scale scale{dir.root.path / "scale"};
    dir.write_config(mqtt_config(dir.port, scale.port(), broker.port, "h").set("MqttDiscovery", "ha"));
    child service = dir.start_ready();
    ASSERT_TRUE(scale.wait_listener(5s));
    const auto from = std::chrono::steady_clock::now();
    for (int w = 500; w < 540; ++w) {
        scale.send("\x02+00" + std::to_string(w) + "kg\x03");
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(sub.wait_last("h/weight", body_of(539), 15s)) << service.err();
    // The longest wait for a weight, with a slow machine's margin.
    auto last = from;
    std::chrono::steady_clock::duration longest{};
    for (const auto& m : sub.on("h/weight")) {
        longest = std::max(longest, m.at - last);
        last = m.at;
    }
    EXPECT_LT(longest, 3s);
}

// Commands over MQTT ("MqttCommands", no "CommandToken"): the simulated
// scale (with --trace, so its "asked" lines show what reached it) and the
// service reading it, publishing under "c"; a subscriber to everything.
class MqttCommands : public testing::Test {
protected:
    void start(std::vector<std::string> sim_options, const std::string& algorithm, const json& keys = json::object()) {
        sim_options.insert(sim_options.begin(), "--trace");
        sim = start_sim(link, sim_options, dir.root.path);
        config c = mqtt_config(dir.port, link, broker.port, "c").alg(algorithm).set("CommandTimeoutMs", 1000);
        c.set("MqttCommands", true);
        c.with(keys);
        dir.write_config(c);
        service = dir.start_ready();
        ASSERT_TRUE(wait_until([&] { return status()["port_open"] == true; })) << service.err();
        // It subscribes before it says it is online.
        ASSERT_TRUE(sub.wait_last("c/online", "online")) << service.err();
    }
    json status() {
        auto r = http_client::get(dir.port, "/status");
        return r ? json::parse(r->body, nullptr, false) : json();
    }
    std::vector<json> results() const {
        std::vector<json> out;
        for (const auto& m : sub.on("c/command/result")) out.push_back(json::parse(m.payload, nullptr, false));
        return out;
    }
    bool wait_results(std::size_t n, std::chrono::milliseconds timeout = 10s) const {
        return wait_until([&] { return sub.on("c/command/result").size() >= n; }, timeout);
    }

    mqtt_broker broker;
    mqtt_subscriber sub{broker.port, "c/#"};
    service_dir dir;
    fs::path link = dir.root.path / "scale";
    child sim, service;
};

struct mqtt_command_case {
    const char* name;
    std::vector<std::string> sim;
    const char* algorithm;
    const char* command;
    const char* outcome;
    std::optional<double> value_after;  // the done result's reading
};
void PrintTo(const mqtt_command_case& c, std::ostream* os) { *os << c.name; }

class MqttCommandResults : public MqttCommands, public testing::WithParamInterface<mqtt_command_case> {};

// Any message on a command topic is that command, without a token; its end
// is published once, as POST answers it, and leaves the same line and count.
TEST_P(MqttCommandResults, TheScalesAnswerBecomesTheResult) {
    const mqtt_command_case& c = GetParam();
    std::vector<std::string> options = {"--rate", "20"};
    options.insert(options.end(), c.sim.begin(), c.sim.end());
    start(options, c.algorithm);
    ASSERT_TRUE(wait_until([&] { return status()["counts"]["frames"] >= 2; })) << status().dump();
    EXPECT_EQ(status()["commands"]["mqtt"], true);
    EXPECT_EQ(status()["commands"]["enabled"], false);

    sub.publish(std::string("c/command/") + c.command, "PRESS", false);
    ASSERT_TRUE(wait_results(1)) << service.err();
    const json result = results().front();
    EXPECT_EQ(result["command"], c.command) << result.dump();
    EXPECT_EQ(result["outcome"], c.outcome) << result.dump();
    if (std::string(c.outcome) == "done") {
        ASSERT_TRUE(result["reading"].is_object()) << result.dump();
        EXPECT_EQ(result["reading"]["state"], "live");
        if (c.value_after) {
            EXPECT_EQ(result["reading"]["value"], *c.value_after) << result.dump();
        }
    } else {
        EXPECT_TRUE(result["reason"].is_string()) << result.dump();
    }
    EXPECT_EQ(sim.out().find("asked") != std::string::npos, std::string(c.outcome) != "unsupported") << sim.out();

    const std::string line = std::string("weightd: command ") + c.command + " from mqtt: " + c.outcome + "\n";
    EXPECT_TRUE(wait_until([&] { return occurrences(service.err(), line) == 1; })) << service.err();
    EXPECT_EQ(occurrences(service.err(), "weightd: command "), 1u) << service.err();
    const auto metrics = http_client::get(dir.port, "/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_NE(metrics->body.find(std::string("\nweightd_commands_total{command=\"") + c.command + "\",outcome=\"" +
                                 c.outcome + "\"} 1\n"),
              std::string::npos)
        << metrics->body;
    EXPECT_EQ(status()["commands"]["last"]["client"], "mqtt");

    // Not retained: one who subscribes now is given nothing.
    mqtt_subscriber late(broker.port, "c/command/result");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(late.messages().empty()) << late.messages().front().payload;
    EXPECT_EQ(sub.on("c/command/result").size(), 1u);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Scales, MqttCommandResults, testing::Values(
    // "Z A" holds no weight: the next reading shows the zero.
    mqtt_command_case{"sics_zero", {"--format", "sics", "--weight", "10"}, "SICS", "zero", "done", 0},
    mqtt_command_case{"sics_clear_tare", {"--format", "sics", "--weight", "125", "--tare", "25"}, "SICS", "clear_tare", "done", 125},
    mqtt_command_case{"sics_zero_beyond_range", {"--format", "sics", "--weight", "125"}, "SICS", "zero", "out_of_range", {}},
    // The scale's answer holds the reading.
    mqtt_command_case{"sma_tare", {"--format", "sma", "--weight", "125"}, "SMA", "tare", "done", 0},
    // Refused at once, inside the submission, on the MQTT thread itself.
    mqtt_command_case{"alg3_without_a_command", {"--format", "stx-etx", "--weight", "10"}, "ALG3", "zero", "unsupported", {}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// While a command waits for a scale that does not answer, the publisher
// goes on: a second command is busy at once, long before the first times
// out, and the readings keep flowing.
TEST_F(MqttCommands, AWaitingCommandHoldsUpNeitherTheNextNorTheReadings) {
    // Beyond the zero range: the readings never show the zero.
    start({"--format", "stx-etx", "--weight", "125", "--rate", "20"}, "ALG3",
          {{"ZeroCommand", "Z"}, {"TareCommand", "T"}, {"CommandTimeoutMs", 3000}});
    ASSERT_TRUE(wait_until([&] { return !sub.on("c/reading").empty(); })) << service.err();
    sub.publish("c/command/zero", "", false);
    std::this_thread::sleep_for(300ms);
    const auto readings_before = sub.on("c/reading").size();
    sub.publish("c/command/tare", "", false);
    ASSERT_TRUE(wait_results(1, 2s)) << service.err();
    EXPECT_EQ(results()[0]["command"], "tare");
    EXPECT_EQ(results()[0]["outcome"], "busy");
    ASSERT_TRUE(wait_results(2, 10s)) << service.err();
    EXPECT_EQ(results()[1]["command"], "zero");
    EXPECT_EQ(results()[1]["outcome"], "timed_out");
    EXPECT_GT(sub.on("c/reading").size(), readings_before);
}

// Without "MqttCommands" nothing subscribes to the command topics (the
// bytes the service sent name none) and a message there does nothing.  With
// it, a command retained at the broker, handed over at every connect, is
// never carried out; a live one is.
TEST_F(MqttCommands, OffByDefaultAndARetainedCommandIsNeverCarriedOut) {
    const tcp_relay to_broker(broker.port);
    sub.publish("c/command/tare", "", true);
    start({"--format", "sics", "--weight", "10", "--rate", "20"}, "SICS",
          {{"MqttCommands", nullptr}, {"MqttBroker", "127.0.0.1:" + std::to_string(to_broker.port)}});
    EXPECT_EQ(status()["commands"]["mqtt"], false);
    sub.publish("c/command/zero", "", false);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(to_broker.sent(0).find("c/command/"), std::string::npos);
    EXPECT_TRUE(sub.on("c/command/result").empty());
    EXPECT_EQ(sim.out().find("asked"), std::string::npos) << sim.out();
    EXPECT_EQ(occurrences(service.err(), "weightd: command "), 0u) << service.err();

    service.signal(SIGTERM);
    ASSERT_TRUE(stopped_cleanly(service));
    sub.clear();
    config on = mqtt_config(0, link, to_broker.port, "c").alg("SICS").set("MqttCommands", true);
    dir.write_config(on);
    service = dir.start_ready();
    ASSERT_TRUE(sub.wait_last("c/online", "online")) << service.err();
    EXPECT_NE(to_broker.sent(1).find("c/command/tare"), std::string::npos);
    sub.publish("c/command/zero", "", false);
    ASSERT_TRUE(wait_results(1)) << service.err();
    EXPECT_EQ(results()[0]["command"], "zero");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(results().size(), 1u);
    EXPECT_EQ(occurrences(service.err(), "weightd: command "), 1u) << service.err();
    EXPECT_EQ(occurrences(sim.out(), "asked"), 1u) << sim.out();
}

// With discovery the device gains three buttons beside its sensors, each
// publishing to its command topic; without "MqttCommands" the next run
// removes them and keeps the sensors.
TEST(Mqtt, DiscoveryButtonsPressTheCommandTopicsAndGoWithTheKey) {
    mqtt_broker broker;
    mqtt_subscriber tool(broker.port, "#");
    service_dir dir;
    pty_scale scale{dir.root.path / "scale"};
    const config described = mqtt_config(dir.port, scale.port(), broker.port, "b")
                                 .set("MqttClientId", "scale-4")
                                 .set("MqttDiscovery", "ha")
                                 .set("MqttCommands", true);
    dir.write_config(described);
    child service = dir.start_ready();
    // The descriptions go out with the first reading.
    ASSERT_TRUE(scale.wait_listener(5s));
    scale.send("\x02+00400kg\x03");
    const std::string weight_config = "ha/sensor/scale-4/weight/config";
    const std::vector<std::pair<std::string, std::string>> buttons = {
        {"zero", "Zero"}, {"tare", "Tare"}, {"clear_tare", "Clear tare"}};
    auto button_config = [](const std::string& command) { return "ha/button/scale-4/" + command + "/config"; };
    ASSERT_TRUE(tool.wait([&](const auto&) {
        return tool.last(weight_config) && std::all_of(buttons.begin(), buttons.end(), [&](const auto& b) {
                   return tool.last(button_config(b.first)).has_value();
               });
    })) << service.err();
    const json sensor = json::parse(*tool.last(weight_config));
    for (const auto& [command, name] : buttons) {
        const json button = json::parse(*tool.last(button_config(command)));
        EXPECT_EQ(button.at("name"), name);
        EXPECT_EQ(button.at("unique_id"), "scale-4_" + command);
        EXPECT_EQ(button.at("command_topic"), "b/command/" + command);
        EXPECT_FALSE(button.contains("state_topic")) << button.dump();
        EXPECT_EQ(button.at("device"), sensor.at("device"));
        // Available with the service: a press on an unplugged scale is
        // answered, so it needs no live reading.
        EXPECT_EQ(button.at("availability"), json::array({sensor.at("availability").at(0)}));
        // A press: the payload the tool sends by default.
        tool.publish(button.at("command_topic"), "PRESS", false);
    }
    ASSERT_TRUE(tool.wait([](const auto& all) {
        return std::count_if(all.begin(), all.end(),
                             [](const mqtt_message& m) { return m.topic == "b/command/result"; }) == 3;
    })) << service.err();
    for (const auto& m : tool.on("b/command/result")) {
        EXPECT_EQ(json::parse(m.payload).at("outcome"), "unsupported") << m.payload;
    }

    service.signal(SIGTERM);
    ASSERT_TRUE(stopped_cleanly(service));
    tool.clear();
    dir.write_config(config(described).erase("MqttCommands").port(0));
    child plain = dir.start_ready();
    for (const auto& b : buttons) EXPECT_TRUE(tool.wait_last(button_config(b.first), "", 5s)) << b.first;
    mqtt_subscriber after(broker.port, "ha/#");
    ASSERT_TRUE(after.wait([&](const auto&) { return after.last(weight_config).has_value(); }, 2s));
    std::this_thread::sleep_for(200ms);
    for (const auto& m : after.messages()) EXPECT_EQ(m.topic.find("/button/"), std::string::npos) << m.topic;
}

TEST(Mqtt, KilledServiceLeavesItsWillAndStoppedServiceSaysGoodbye) {
    mqtt_broker broker;
    const tcp_relay to_broker(broker.port);  // sees what the stopped one sends
    mqtt_subscriber sub(broker.port, "+/online");
    service_dir killed, stopped;
    killed.write_config(mqtt_config(killed.port, killed.root.path / "none", broker.port, "killed"));
    stopped.write_config(mqtt_config(stopped.port, stopped.root.path / "none", to_broker.port, "stopped"));
    child k = killed.start_ready(), s = stopped.start_ready();
    ASSERT_TRUE(sub.wait_last("killed/online", "online"));
    ASSERT_TRUE(sub.wait_last("stopped/online", "online"));

    k.signal(SIGKILL);
    EXPECT_TRUE(sub.wait_last("killed/online", "offline", 5s));

    auto asked = std::chrono::steady_clock::now();
    s.signal(SIGTERM);
    EXPECT_TRUE(stopped_cleanly(s));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    EXPECT_TRUE(sub.wait_last("stopped/online", "offline", 2s));
    // It said goodbye (a DISCONNECT, its last packet), so the broker had no
    // will to send.
    EXPECT_EQ(to_broker.accepted(), 1u);
    EXPECT_TRUE(wait_until(
        [&] {
            const std::string sent = to_broker.sent(0);
            return sent.size() >= 2 && sent.compare(sent.size() - 2, 2, std::string("\xe0\x00", 2)) == 0;
        },
        2s));

    // Both retained for whoever asks later.
    mqtt_subscriber late(broker.port, "+/online");
    EXPECT_TRUE(late.wait_last("killed/online", "offline", 2s));
    EXPECT_TRUE(late.wait_last("stopped/online", "offline", 2s));
}

TEST(Mqtt, BrokerThatNeverAnswersDelaysNeitherReadingNorHttpNorTheStop) {
    // It takes the connection (the system's backlog does) and says nothing.
    probe::loopback_listener mute(16);
    ASSERT_TRUE(mute.ok());

    service_dir dir;
    fs::path link = dir.root.path / "scale";
    child scale = start_scale(dir.root.path, link, {"--pattern", "ramp", "--weight", "1", "--rate", "20"});
    dir.write_config(mqtt_config(dir.port, link, mute.port, "mute"));
    child service = dir.start_ready();
    ASSERT_TRUE(wait_until([&] { return current_weight(dir.port).value_or(0) > 0; }, 10s));
    auto first = current_weight(dir.port);
    EXPECT_TRUE(wait_until([&] { return current_weight(dir.port) > first; }, 5s));

    auto asked = std::chrono::steady_clock::now();
    service.signal(SIGTERM);
    EXPECT_TRUE(stopped_cleanly(service));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
}

TEST(Mqtt, ABrokerThatNeverAnswersIsReportedAsNoConnackWithinFiveSeconds) {
    probe::loopback_listener mute(16);
    ASSERT_TRUE(mute.ok());
    service_dir dir;
    dir.write_config(mqtt_config(dir.port, dir.root.path / "none", mute.port, "mute"));
    const auto started = std::chrono::steady_clock::now();
    child service = dir.start_ready();
    const std::string line =
        "weightd: MQTT cannot connect to 127.0.0.1:" + std::to_string(mute.port) + ": no CONNACK within 5 s; retrying";
    ASSERT_TRUE(wait_until([&] { return service.err().find("MQTT cannot connect") != std::string::npos; }, 9s))
        << service.err();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_NE(service.err().find(line + "\n"), std::string::npos) << service.err();
    EXPECT_GE(took, 5s);
    EXPECT_LT(took, 7s);
    auto r = http_client::get(dir.port, "/status");
    ASSERT_TRUE(r && r->status == 200);
    const json mqtt = json::parse(r->body).at("mqtt");
    EXPECT_EQ(mqtt.at("connected"), false) << mqtt;
    EXPECT_EQ(mqtt.at("last_error"), "no CONNACK within 5 s") << mqtt;
}

// A broker that takes each connection and closes it at once: the attempts
// come 1 s apart, then 2 s, then 4 s (the schedule doubles up to 30 s; its
// first gaps are enough to tell doubling from a constant or a linear one).
TEST(Mqtt, RefusedConnectionsAreRetriedAfterOneSecondThenDoubling) {
    probe::loopback_listener refusing(16);
    ASSERT_TRUE(refusing.ok());
    service_dir dir;
    dir.write_config(mqtt_config(dir.port, dir.root.path / "none", refusing.port, "backoff"));
    child service = dir.start();
    const double gaps[] = {1, 2, 4};
    std::vector<std::chrono::steady_clock::time_point> attempts;
    const auto give_up = std::chrono::steady_clock::now() + 15s;
    while (attempts.size() < std::size(gaps) + 1 && std::chrono::steady_clock::now() < give_up) {
        pollfd p{refusing.fd, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        const int fd = refusing.accept();
        attempts.push_back(std::chrono::steady_clock::now());
        if (fd >= 0) ::close(fd);
    }
    ASSERT_EQ(attempts.size(), std::size(gaps) + 1) << service.err();
    for (std::size_t i = 0; i < std::size(gaps); ++i) {
        const double gap = std::chrono::duration<double>(attempts[i + 1] - attempts[i]).count();
        SCOPED_TRACE("gap " + std::to_string(i + 1) + ": " + std::to_string(gap) + " s");
        EXPECT_GE(gap, gaps[i] - 0.05);
        EXPECT_LT(gap, gaps[i] + 0.5);
    }
    EXPECT_EQ(occurrences(service.err(), "MQTT cannot connect"), 1u) << service.err();
}

TEST(Mqtt, BrokerAbsentAtStartThenRestartedServiceRepublishesWithinFiveSeconds) {
    mqtt_broker broker;
    broker.stop();  // its port is known now, and nobody listens on it
    service_dir dir;
    fs::path link = dir.root.path / "scale";
    child scale = start_scale(dir.root.path, link, {"--pattern", "ramp", "--weight", "1", "--rate", "5"});
    dir.write_config(mqtt_config(dir.port, link, broker.port, "restart"));
    child service = dir.start_ready();
    ASSERT_TRUE(service.running());
    // HTTP and reading go on without the broker.
    ASSERT_TRUE(wait_until([&] { return current_weight(dir.port).value_or(0) > 0; }, 10s));
    auto first = current_weight(dir.port);
    ASSERT_TRUE(wait_until([&] { return current_weight(dir.port) > first; }, 10s));
    ASSERT_TRUE(wait_until([&] { return service.err().find("MQTT cannot connect") != std::string::npos; }, 5s))
        << service.err();

    auto back = [&] {
        broker.start();
        auto started = std::chrono::steady_clock::now();
        mqtt_subscriber sub(broker.port, "restart/#");
        EXPECT_TRUE(sub.wait_last("restart/online", "online", 5s));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s + 500ms);
        // Status, weight and reading, each republished: the reading goes out
        // after the weight, so a subscriber that came between them would find
        // three retained messages, not four.
        EXPECT_TRUE(sub.wait(
            [](const auto& all) {
                for (const char* topic : {"restart/status", "restart/weight", "restart/reading"}) {
                    if (std::none_of(all.begin(), all.end(), [&](const mqtt_message& m) { return m.topic == topic; }))
                        return false;
                }
                return true;
            },
            2s));
        // Retained again: a broker without persistence lost it all (online, status, weight, reading).
        mqtt_subscriber late(broker.port, "restart/#");
        EXPECT_TRUE(late.wait(
            [](const auto& all) {
                return std::count_if(all.begin(), all.end(), [](const mqtt_message& m) { return m.retained; }) == 4;
            },
            2s));
    };
    // The record shows it: not connected, and why.
    auto mqtt_status = [&] {
        auto r = http_client::get(dir.port, "/status");
        return r && r->status == 200 ? json::parse(r->body).at("mqtt") : json();
    };
    auto metrics = [&] {
        auto r = http_client::get(dir.port, "/metrics");
        return r ? r->body : "";
    };
    json away = mqtt_status();
    EXPECT_EQ(away.value("connected", true), false) << away;
    EXPECT_TRUE(away.value("last_error", json()).is_string()) << away;
    EXPECT_NE(metrics().find("\nweightd_mqtt_connected 0\n"), std::string::npos) << metrics();

    std::this_thread::sleep_for(2s);  // a few attempts while it is away
    back();
    json there = mqtt_status();
    EXPECT_EQ(there.value("connected", false), true) << there;
    // Counted once the broker has them (QoS 1: acknowledged).
    EXPECT_TRUE(wait_until([&] { return mqtt_status().value("messages", 0) >= 3; }, 2s)) << mqtt_status();
    EXPECT_NE(metrics().find("\nweightd_mqtt_connected 1\n"), std::string::npos) << metrics();
    // As a scraper reads it: every family, the MQTT ones too, of its type.
    EXPECT_EQ(scrape_metrics(dir.port, dir.root.path, true).value("weightd_mqtt_connected", 0.0), 1.0);

    // Lost while running: reading and HTTP carry on, and it comes back.
    broker.stop();
    auto before = current_weight(dir.port);
    std::this_thread::sleep_for(2s);
    EXPECT_GT(current_weight(dir.port), before);
    back();

    // One line per change between connected and not, however many attempts.
    std::string err = service.err();
    EXPECT_EQ(occurrences(err, "MQTT cannot connect"), 1u) << err;
    EXPECT_EQ(occurrences(err, "MQTT connection to"), 1u) << err;
    EXPECT_EQ(occurrences(err, "MQTT connected to"), 2u) << err;
}

// The client library and the TLS libraries it pulls in, as mapped into pid
// (HTTPS loads its own only with the TLS keys, which these services lack).
std::vector<std::string> mqtt_libraries_mapped(pid_t pid) {
    std::vector<std::string> found;
    std::string maps = read_file("/proc/" + std::to_string(pid) + "/maps");
    for (const char* lib : {"libmosquitto.so", "libssl.so", "libcrypto.so"}) {
        if (maps.find(lib) != std::string::npos) found.push_back(lib);
    }
    return found;
}

TEST(Mqtt, TheClientLibraryIsLoadedOnlyWhenABrokerIsSet) {
    service_dir without, with;
    without.write_config(config().port(without.port).com_port((without.root.path / "none").string()).alg("ALG3"));
    // Nobody listens there: loading comes before connecting.
    probe::refused_port nobody;
    with.write_config(mqtt_config(with.port, with.root.path / "none", nobody.port, "loaded"));
    child plain = without.start_ready(), publishing = with.start_ready();
    ASSERT_TRUE(plain.running()) << plain.err();
    ASSERT_TRUE(publishing.running()) << publishing.err();

    EXPECT_EQ(mqtt_libraries_mapped(plain.pid), std::vector<std::string>{}) << plain.err();
    EXPECT_TRUE(wait_until([&] { return !mqtt_libraries_mapped(publishing.pid).empty(); }, 5s));
    EXPECT_EQ(mqtt_libraries_mapped(publishing.pid).front(), "libmosquitto.so");
}

TEST(Mqtt, AClientLibraryThatCannotBeLoadedLeavesReadingAndHttpRunning) {
    // A file that is no library, found first on the library path: in a
    // plain directory, and deep in directories named by bytes that are not
    // UTF-8 (continuation bytes without a lead), so the load error, which
    // names the path, is mostly such bytes and far longer than the record's
    // 200 characters.
    const std::string stray(200, '\x80');
    for (const std::string& depth : {std::string(), stray + "/" + stray + "/" + stray + "/" + stray + "/" + stray +
                                                        "/" + stray + "/" + stray + "/" + stray}) {
        SCOPED_TRACE(depth.empty() ? "a plain path" : "a long path of stray continuation bytes");
        temp_dir libs;
        const fs::path lib_dir = libs.path / depth;
        fs::create_directories(lib_dir);
        write_file(lib_dir / "libmosquitto.so.1", "not a library\n");
        service_dir dir;
        fs::path link = dir.root.path / "scale";
        child scale = start_scale(dir.root.path, link, {"--pattern", "ramp", "--weight", "1", "--rate", "20"});
        probe::refused_port nobody;
        dir.write_config(mqtt_config(dir.port, link, nobody.port, "unloaded"));
        child service = spawn(
            {"/usr/bin/env", "LD_LIBRARY_PATH=" + lib_dir.string(), (dir.install / "weightd").string()}, dir.work);
        dir.port = listening_port(service);
        ASSERT_NE(dir.port, 0) << service.err();
        ASSERT_TRUE(wait_until([&] { return current_weight(dir.port).value_or(0) > 0 || !service.running(); }))
            << service.err();
        auto first = current_weight(dir.port);
        EXPECT_TRUE(wait_until([&] { return current_weight(dir.port) > first; }, 5s));

        auto r = http_client::get(dir.port, "/status");
        ASSERT_TRUE(r && r->status == 200);
        json mqtt = json::parse(r->body).at("mqtt");
        EXPECT_EQ(mqtt.value("connected", true), false) << mqtt;
        const std::string error = mqtt.value("last_error", "");
        EXPECT_EQ(error.rfind("cannot load libmosquitto.so.1: ", 0), 0u) << mqtt;
        if (!depth.empty()) {
            // Cut to the record's 200 characters, each stray byte one U+FFFD.
            std::size_t chars = 0;
            for (unsigned char c : error) chars += (c & 0xC0) != 0x80;
            EXPECT_EQ(chars, 200u) << error;
        }
        // Said once: nothing is retried.
        EXPECT_EQ(occurrences(service.err(), "cannot load libmosquitto.so.1"), 1u) << service.err();

        service.signal(SIGTERM);
        EXPECT_TRUE(stopped_cleanly(service));
    }
}

TEST(Mqtt, PasswordFileAuthenticationAndThePasswordAppearsNowhere) {
    const std::string user = "scale-user", password = "Pa55-w0rd-that-must-stay-secret";
    temp_dir secrets;
    fs::path file = mqtt_password_file(secrets.path, user, password);
    mqtt_broker broker("allow_anonymous false\npassword_file " + file.string());
    mqtt_subscriber sub(broker.port, "auth/#", user, password);

    service_dir good, bad;
    good.write_config(mqtt_config(good.port, good.root.path / "none", broker.port, "auth/good")
                          .set("MqttUsername", user)
                          .set("MqttPassword", password));
    bad.write_config(mqtt_config(bad.port, bad.root.path / "none", broker.port, "auth/bad")
                         .set("MqttUsername", user)
                         .set("MqttPassword", "wrong-" + password));
    child g = good.start_ready(), b = bad.start_ready();
    EXPECT_TRUE(sub.wait_last("auth/good/online", "online"));
    ASSERT_TRUE(wait_until([&] { return b.err().find("not authorised") != std::string::npos; }, 5s)) << b.err();
    EXPECT_FALSE(sub.last("auth/bad/online"));

    auto st = http_client::get(bad.port, "/status");
    ASSERT_TRUE(st);
    if (st->status == 200) {
        json s = json::parse(st->body).at("mqtt");
        EXPECT_EQ(s.at("connected"), false);
        EXPECT_NE(s.at("last_error").get<std::string>().find("not authorised"), std::string::npos);
    }

    // Everything either service wrote or serves.
    g.signal(SIGTERM);
    b.signal(SIGTERM);
    std::string seen;
    for (auto* d : {&good, &bad}) {
        for (const char* target : {"/status", "/metrics", "/"}) {
            if (auto r = http_client::get(d->port, target)) seen += r->body;
        }
    }
    EXPECT_TRUE(stopped_cleanly(g));
    EXPECT_TRUE(stopped_cleanly(b));
    seen += g.out() + g.err() + b.out() + b.err();
    for (auto* d : {&good, &bad}) {
        for (const auto& f : fs::directory_iterator(d->work)) seen += read_file(f.path());
    }
    for (const auto& m : sub.messages()) seen += m.payload;
    EXPECT_NE(seen.find("not authorised"), std::string::npos);
    EXPECT_EQ(seen.find(password), std::string::npos);
}

struct bad_setting {
    const char* name;
    const char* members;  // the Mqtt* members, JSON without braces
    const char* log_has;  // in the error log's first line
    const char* secret;   // must not appear anywhere the service wrote, or ""
};

void PrintTo(const bad_setting& c, std::ostream* os) { *os << c.name; }

class MqttBadSetting : public testing::TestWithParam<bad_setting> {};

TEST_P(MqttBadSetting, IsAStartupFailure) {
    const bad_setting& c = GetParam();
    config settings = config().port(0);
    const json members = json::parse("{" + std::string(c.members) + "}");
    for (const auto& [key, value] : members.items()) settings.set(key, value);
    service_dir dir;
    dir.write_config(settings);
    child service = dir.start();
    ASSERT_EQ(service.wait_exit(), 1);
    std::string log = read_file(dir.work / "error_log.txt");
    std::string first = log.substr(0, log.find('\n'));
    EXPECT_NE(first.find(c.log_has), std::string::npos) << log;
    EXPECT_NE(log.find("MQTT settings"), std::string::npos) << log;
    if (*c.secret) {
        EXPECT_EQ((log + service.err() + service.out()).find(c.secret), std::string::npos) << log;
    }

    // The check an administrator runs first says the same.
    child check = spawn({(dir.install / "weightd").string(), "--check-config"}, dir.work);
    EXPECT_EQ(check.wait_exit(), 1);
    EXPECT_NE(check.err().find(c.log_has), std::string::npos) << check.err();
    if (*c.secret) {
        EXPECT_EQ(check.err().find(c.secret), std::string::npos) << check.err();
    }
}

// A stray backslash in the password makes the file invalid JSON; the
// parser's report quotes the text it choked on, which must not reach the
// error log, standard error or the check's output.
TEST(Mqtt, InvalidJsonAroundThePasswordKeepsItOutOfEveryErrorText) {
    service_dir dir;
    dir.write_config(R"({"HostIP": "127.0.0.1", "Port": 0, "MqttBroker": "b", "MqttUsername": "u",
 "MqttPassword": "s3cr3t\qpass"})");
    child service = dir.start();
    ASSERT_EQ(service.wait_exit(), 1);
    const std::string log = read_file(dir.work / "error_log.txt");
    EXPECT_NE(log.find("is not valid JSON"), std::string::npos) << log;
    EXPECT_NE(log.find("line 2"), std::string::npos) << log;
    child check = spawn({(dir.install / "weightd").string(), "--check-config"}, dir.work);
    EXPECT_EQ(check.wait_exit(), 1);
    for (const std::string& text : {log, service.err(), service.out(), check.err()}) {
        EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    }
}

// The defaults are made of the host name ("weightd/<host name>",
// "weightd-<host name>"), which may hold what no topic or client id may.  The service runs in a host-name namespace of its own (root only).
TEST(Mqtt, AHostNameThatMakesNoTopicOrClientIdNeedsTheKeysSet) {
    const std::string host = "scale+\x07";
    const char* script =
        "import ctypes, os, sys\n"
        "libc = ctypes.CDLL(None, use_errno=True)\n"
        "name = os.fsencode(sys.argv[1])\n"
        "if libc.unshare(0x04000000) != 0 or libc.sethostname(name, len(name)) != 0: sys.exit(77)\n"
        "os.execv(sys.argv[2], sys.argv[2:])\n";
    service_dir dir;
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/bin/python3", "-c", script, host, (dir.install / "weightd").string()});
        child c = spawn(args, dir.work);
        c.wait_exit();
        return c;
    };
    const config defaults = config().port(0).com_port("/dev/weightd-absent").alg("ALG3").set("MqttBroker", "b");
    dir.write_config(defaults);
    child check = run({"--check-config"});
    if (check.status == 77) GTEST_SKIP() << "no host-name namespace of its own (needs root)";
    EXPECT_EQ(check.status, 1) << check.err();
    EXPECT_NE(check.err().find("2 problems"), std::string::npos) << check.err();
    EXPECT_NE(check.err().find("set \"MqttTopic\""), std::string::npos) << check.err();
    EXPECT_NE(check.err().find("set \"MqttClientId\""), std::string::npos) << check.err();
    child service = run({});
    EXPECT_EQ(service.status, 1) << service.err();
    EXPECT_NE(read_file(dir.work / "error_log.txt").find("host name"), std::string::npos) << service.err();

    dir.write_config(config(defaults).set("MqttTopic", "scale/7").set("MqttClientId", "scale-7"));
    check = run({"--check-config"});
    EXPECT_EQ(check.status, 0) << check.err();
    EXPECT_EQ(check.err(),
              "warning: ComPort: /dev/weightd-absent does not exist now (the service retries it every second)\n"
              "configuration OK\n");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Keys, MqttBadSetting,
    testing::Values(
        bad_setting{"BrokerNumber", R"("MqttBroker": 1883)", "\"MqttBroker\" must be a string", ""},
        bad_setting{"BrokerNull", R"("MqttBroker": null)", "\"MqttBroker\"", ""},
        bad_setting{"BrokerEmpty", R"("MqttBroker": "")", "empty host", ""},
        bad_setting{"BrokerNoHost", R"("MqttBroker": ":1883")", "empty host", ""},
        bad_setting{"BrokerEmptyPort", R"("MqttBroker": "broker:")", "empty port", ""},
        bad_setting{"BrokerPortZero", R"("MqttBroker": "broker:0")", "1 to 65535", ""},
        bad_setting{"BrokerPortTooLarge", R"("MqttBroker": "broker:65536")", "1 to 65535", ""},
        bad_setting{"BrokerPortNotNumber", R"("MqttBroker": "broker:18a3")", "1 to 65535", ""},
        bad_setting{"BrokerTwoColons", R"("MqttBroker": "::1:1883")", "[address]:port", ""},
        bad_setting{"BrokerOpenBracket", R"("MqttBroker": "[::1:1883")", "\"]\"", ""},
        bad_setting{"BrokerSpace", R"("MqttBroker": "my broker")", "space", ""},
        bad_setting{"TopicNumber", R"("MqttBroker": "b", "MqttTopic": 7)", "\"MqttTopic\" must be a string", ""},
        bad_setting{"TopicEmpty", R"("MqttBroker": "b", "MqttTopic": "")", "empty topic", ""},
        bad_setting{"TopicPlus", R"("MqttBroker": "b", "MqttTopic": "site/+/x")", "\"+\"", ""},
        bad_setting{"TopicHash", R"("MqttBroker": "b", "MqttTopic": "site/#")", "\"#\"", ""},
        bad_setting{"TopicWithoutBroker", R"("MqttTopic": ["a"])", "\"MqttTopic\"", ""},
        bad_setting{"TopicControl", R"("MqttBroker": "b", "MqttTopic": "site/\u0007bell")", "U+0007", ""},
        bad_setting{"TopicC1Control", R"("MqttBroker": "b", "MqttTopic": "site/\u0085")", "control character", ""},
        bad_setting{"TopicNonCharacter", R"("MqttBroker": "b", "MqttTopic": "site/\uffff")", "non-character", ""},
        bad_setting{"TopicNul", R"("MqttBroker": "b", "MqttTopic": "site/\u0000")", "\"MqttTopic\"", ""},
        bad_setting{"ClientIdControl", R"("MqttBroker": "b", "MqttClientId": "id\u001b")", "\"MqttClientId\"", ""},
        bad_setting{"ClientIdNonCharacter", R"("MqttBroker": "b", "MqttClientId": "\ufdd0")", "non-character", ""},
        bad_setting{"UsernameControl", R"("MqttBroker": "b", "MqttUsername": "u\u0001")", "\"MqttUsername\"", ""},
        bad_setting{"UsernameWithoutBroker", R"("MqttUsername": "\ufffe")", "\"MqttUsername\"", ""},
        bad_setting{"PasswordNul", R"("MqttBroker": "b", "MqttUsername": "u", "MqttPassword": "hidden\u0000pw")",
                    "\"MqttPassword\"", "hidden"},
        bad_setting{"ClientIdEmpty", R"("MqttBroker": "b", "MqttClientId": "")", "\"MqttClientId\"", ""},
        bad_setting{"ClientIdNumber", R"("MqttBroker": "b", "MqttClientId": 12)", "\"MqttClientId\"", ""},
        bad_setting{"UsernameNumber", R"("MqttBroker": "b", "MqttUsername": 12)", "\"MqttUsername\"", ""},
        bad_setting{"PasswordNumber", R"("MqttBroker": "b", "MqttUsername": "u", "MqttPassword": 987654321)",
                    "\"MqttPassword\" must be a string", "987654321"},
        bad_setting{"PasswordObject", R"("MqttBroker": "b", "MqttUsername": "u", "MqttPassword": {"p": "hidden-pw"})",
                    "\"MqttPassword\" must be a string", "hidden-pw"},
        bad_setting{"PasswordWithoutUsername", R"("MqttBroker": "b", "MqttPassword": "lonely-secret")",
                    "needs \"MqttUsername\"", "lonely-secret"},
        bad_setting{"TlsNotBoolean", R"("MqttBroker": "b", "MqttTls": "yes")", "\"MqttTls\" must be true or false", ""},
        bad_setting{"CommandsNotBoolean", R"("MqttCommands": 1)", "\"MqttCommands\" must be true or false", ""},
        bad_setting{"CaFileWithoutTls", R"("MqttBroker": "b", "MqttCaFile": "/etc/passwd")",
                    "\"MqttCaFile\" needs \"MqttTls\": true", ""},
        bad_setting{"CaFileMissing", R"("MqttBroker": "b", "MqttTls": true, "MqttCaFile": "/weightd-absent/ca.crt")",
                    "\"MqttCaFile\" must name a readable file", ""},
        bad_setting{"CaFileDirectory", R"("MqttBroker": "b", "MqttTls": true, "MqttCaFile": "/etc")",
                    "\"MqttCaFile\" must name a readable file", ""},
        bad_setting{"CertificateWithoutKey", R"("MqttBroker": "b", "MqttTls": true, "MqttCertificate": "/etc/passwd")",
                    "set both or neither", ""},
        bad_setting{"DiscoveryWildcard", R"("MqttBroker": "b", "MqttDiscovery": "ha/#")", "\"MqttDiscovery\"", ""},
        bad_setting{"DiscoveryEmpty", R"("MqttBroker": "b", "MqttDiscovery": "")", "empty topic", ""},
        bad_setting{"DiscoverySys", R"("MqttBroker": "b", "MqttDiscovery": "$SYS/ha")", "\"$\"", ""},
        bad_setting{"DiscoveryDollar", R"("MqttBroker": "b", "MqttDiscovery": "$ha")", "\"$\"", ""},
        bad_setting{"DiscoveryLeadingSlash", R"("MqttBroker": "b", "MqttDiscovery": "/ha")", "empty level", ""},
        bad_setting{"DiscoveryTrailingSlash", R"("MqttBroker": "b", "MqttDiscovery": "ha/")", "empty level", ""},
        bad_setting{"DiscoveryEmptyLevel", R"("MqttBroker": "b", "MqttDiscovery": "site//ha")", "empty level", ""},
        bad_setting{"DiscoveryNumber", R"("MqttBroker": "b", "MqttDiscovery": 1)", "\"MqttDiscovery\" must be a string", ""}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace

namespace {

// A site: fifty scales, each with its service, publishing to the site's
// broker, which bridges their topics to a central broker (Mosquitto's own
// bridge, as a central office would set it up).  A subscriber at the
// centre gets every service's readings.
TEST(MqttSite, FiftyServicesReachACentralBrokerThroughABridge) {
    constexpr int scales = 50;
    mqtt_broker central;
    mqtt_broker site(
        "connection central\n"
        "address 127.0.0.1:" +
        std::to_string(central.port) +
        "\n"
        "topic site/# out 1\n"
        "cleansession true\n"
        "restart_timeout 1\n");
    mqtt_subscriber office(central.port, "site/#");

    temp_dir links;
    std::vector<child> sims;
    std::vector<std::unique_ptr<service_dir>> dirs;
    std::vector<child> services;
    for (int i = 0; i < scales; ++i) {
        fs::path link = links.path / ("scale" + std::to_string(i));
        sims.push_back(start_scale(links.path, link, {"--weight", std::to_string(1000 + i), "--rate", "5"}));
        dirs.push_back(std::make_unique<service_dir>());
        dirs.back()->write_config(mqtt_config(dirs.back()->port, link, site.port, "site/scale" + std::to_string(i)));
        services.push_back(dirs.back()->start_ready());
        ASSERT_TRUE(services.back().running()) << services.back().err();
    }

    auto all_arrived = [&] {
        for (int i = 0; i < scales; ++i) {
            if (office.last("site/scale" + std::to_string(i) + "/weight") != body_of(1000 + i)) return false;
        }
        return true;
    };
    EXPECT_TRUE(wait_until(all_arrived, 30s));
    for (int i = 0; i < scales; ++i) {
        SCOPED_TRACE(i);
        const std::string topic = "site/scale" + std::to_string(i);
        EXPECT_EQ(office.last(topic + "/weight"), get_body(dirs[static_cast<std::size_t>(i)]->port));
        EXPECT_EQ(office.last(topic + "/online"), "online");
        auto status = office.last(topic + "/status");
        ASSERT_TRUE(status);
        EXPECT_EQ(json::parse(*status).at("port_open"), true);
    }
}

}  // namespace
