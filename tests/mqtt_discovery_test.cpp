// What a marker left at the broker makes the service remove, and the node
// id the client id makes: a marker it did not write must remove nothing.
#include <gtest/gtest.h>

#include "serve/mqtt_discovery.hpp"

namespace {

using namespace mqtt::discovery;

TEST(MqttDiscovery, NodeIdKeepsLettersDigitsUnderscoreAndDash) {
    EXPECT_EQ(node_id("scale-3_B"), "scale-3_B");
    EXPECT_EQ(node_id("site/scale 7"), "site_scale_7");
    EXPECT_EQ(node_id("w+#\xc3\xa9"), "w____");  // each byte of a UTF-8 character
}

// The page as a browser elsewhere reaches it: a listener on every address
// has no address to give, so the host's name stands for it.
TEST(MqttDiscovery, ThePageIsNamedByAnAddressABrowserCanReach) {
    EXPECT_EQ(page_url("0.0.0.0", 8080, false, "scale-pc"), "http://scale-pc:8080/ui");
    EXPECT_EQ(page_url("::", 8443, true, "scale-pc"), "https://scale-pc:8443/ui");
    EXPECT_EQ(page_url("192.168.1.20", 80, false, "scale-pc"), "http://192.168.1.20:80/ui");
    EXPECT_EQ(page_url("fe80::1", 8080, false, "scale-pc"), "http://[fe80::1]:8080/ui");
}

struct stale_case {
    const char* name;
    std::string marker;
    std::vector<std::string> removed;
};

void PrintTo(const stale_case& c, std::ostream* os) { *os << c.name; }

class MqttDiscoveryMarker : public testing::TestWithParam<stale_case> {};

TEST_P(MqttDiscoveryMarker, RemovesWhatItNamesAndThisRunDoesNotDescribe) {
    const device d{"ha", "site/a", "scale-3", "1.0", ""};
    const auto current = descriptions(d, "kg");
    EXPECT_EQ(stale(GetParam().marker, current), GetParam().removed);
}

// A list of topics, as a marker's payload.
std::string marker_of(const std::vector<std::string>& topics) {
    std::string out = R"({"topics":[)";
    for (const auto& t : topics) out += (out.back() == '[' ? "\"" : ",\"") + t + "\"";
    return out + "]}";
}

const std::string old_weight = "old/sensor/scale-3/weight/config",
                  old_stable = "old/binary_sensor/scale-3/stable/config";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Markers, MqttDiscoveryMarker,
    testing::Values(
        stale_case{"OwnMarker", R"({"topics":["ha/sensor/scale-3/weight/config","ha/binary_sensor/scale-3/stable/config"]})", {}},
        stale_case{"OtherPrefix", R"({"topics":["old/sensor/scale-3/weight/config","ha/binary_sensor/scale-3/stable/config"]})",
                   {"old/sensor/scale-3/weight/config"}},
        stale_case{"DeeperPrefix", marker_of({"a/b/binary_sensor/scale-3/stable/config"}),
                   {"a/b/binary_sensor/scale-3/stable/config"}},
        stale_case{"NamedTwice", marker_of({old_weight, old_stable, old_weight}), {old_weight, old_stable}},
        // A run with another client id described another node.
        stale_case{"OtherNode", marker_of({"ha/sensor/weightd-host-8080/weight/config"}),
                   {"ha/sensor/weightd-host-8080/weight/config"}},
        // Nothing a run would have published: another shape, a node id no
        // client id gives, or under a prefix a run would not take.
        stale_case{"ForeignTopicsKept",
                   marker_of({"plant/valve/state", "ha/sensor/pu mp/weight/config", "ha/sensor/a+b/weight/config",
                              "ha/sensor//weight/config", "ha/sensor/scale-3/stable/config",
                              "ha/binary_sensor/scale-3/weight/config", "ha/sensor/scale-3/weight/config/x",
                              "sensor/scale-3/weight/config", "/sensor/scale-3/weight/config",
                              "$SYS/sensor/scale-3/weight/config", "a//sensor/scale-3/weight/config",
                              "+/sensor/scale-3/weight/config", "#/sensor/scale-3/weight/config", old_weight}),
                   {old_weight}},
        // A run with "MqttCommands" had buttons; this one has none.
        stale_case{"OldButtons", marker_of({"ha/button/scale-3/zero/config", "ha/button/scale-3/clear_tare/config",
                                            "ha/button/scale-3/weight/config", "ha/button/scale-3/zero"}),
                   {"ha/button/scale-3/zero/config", "ha/button/scale-3/clear_tare/config"}},
        stale_case{"NonStringsSkipped", R"({"topics":[7,null,["old/sensor/scale-3/weight/config"],{},"old/binary_sensor/scale-3/stable/config"]})",
                   {"old/binary_sensor/scale-3/stable/config"}},
        stale_case{"NotJson", "homeassistant", {}},
        stale_case{"Empty", "", {}},
        stale_case{"TopicsNotAList", R"({"topics":"old/sensor/scale-3/weight/config"})", {}},
        stale_case{"NotAnObject", R"(["old/sensor/scale-3/weight/config"])", {}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// Past the first entries the rest of a marker is not read, however long.
TEST(MqttDiscovery, AMarkerIsReadUpToItsBound) {
    std::vector<std::string> named(marker_topics_read - 1, "plant/valve/state");
    named.push_back(old_weight);
    named.push_back(old_stable);
    EXPECT_EQ(stale(marker_of(named), {}), std::vector<std::string>{old_weight});
    named.assign(200000, "plant/valve/state");
    named.push_back(old_weight);
    EXPECT_TRUE(stale(marker_of(named), {}).empty());
}

// The marker this run writes names exactly what it describes, so the next
// run with the same settings removes nothing.
TEST(MqttDiscovery, TheMarkerOfARunRemovesNothingOfTheSameRun) {
    const device d{"homeassistant", "weightd/host", "weightd-host-8080", "1.0", ""};
    const auto current = descriptions(d, "");
    ASSERT_EQ(current.size(), 2u);
    EXPECT_EQ(current[0].topic, "homeassistant/sensor/weightd-host-8080/weight/config");
    EXPECT_EQ(current[1].topic, "homeassistant/binary_sensor/weightd-host-8080/stable/config");
    EXPECT_TRUE(stale(marker(current), current).empty());
    EXPECT_EQ(stale(marker(current), {}).size(), 2u);
    // With the buttons, and the buttons alone once "MqttCommands" goes.
    device with_buttons = d;
    with_buttons.commands = true;
    const auto buttons = descriptions(with_buttons, "");
    ASSERT_EQ(buttons.size(), 5u);
    EXPECT_TRUE(stale(marker(buttons), buttons).empty());
    EXPECT_EQ(stale(marker(buttons), current),
              (std::vector<std::string>{buttons[2].topic, buttons[3].topic, buttons[4].topic}));
}

}  // namespace
