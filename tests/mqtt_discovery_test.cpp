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

struct stale_case {
    const char* name;
    const char* marker;
    std::vector<std::string> removed;
};

void PrintTo(const stale_case& c, std::ostream* os) { *os << c.name; }

class MqttDiscoveryMarker : public testing::TestWithParam<stale_case> {};

TEST_P(MqttDiscoveryMarker, RemovesWhatItNamesAndThisRunDoesNotDescribe) {
    const device d{"ha", "site/a", "scale-3", "1.0"};
    const auto current = descriptions(d, "kg");
    EXPECT_EQ(stale(GetParam().marker, current), GetParam().removed);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Markers, MqttDiscoveryMarker,
    testing::Values(
        stale_case{"OwnMarker", R"({"topics":["ha/sensor/scale-3/weight/config","ha/binary_sensor/scale-3/stable/config"]})", {}},
        stale_case{"OtherPrefix", R"({"topics":["old/sensor/scale-3/weight/config","ha/binary_sensor/scale-3/stable/config"]})",
                   {"old/sensor/scale-3/weight/config"}},
        stale_case{"NamedTwice", R"({"topics":["x/config","x/config"]})", {"x/config"}},
        stale_case{"WildcardsAndNonStringsSkipped", R"({"topics":["a/#","a/+/b","",7,null,"y/config"]})", {"y/config"}},
        stale_case{"NotJson", "homeassistant", {}},
        stale_case{"Empty", "", {}},
        stale_case{"TopicsNotAList", R"({"topics":"x/config"})", {}},
        stale_case{"NotAnObject", R"(["x/config"])", {}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// The marker this run writes names exactly what it describes, so the next
// run with the same settings removes nothing.
TEST(MqttDiscovery, TheMarkerOfARunRemovesNothingOfTheSameRun) {
    const auto current = descriptions({"homeassistant", "weightd/host", "weightd-host-8080", "1.0"}, "");
    ASSERT_EQ(current.size(), 2u);
    EXPECT_EQ(current[0].topic, "homeassistant/sensor/weightd-host-8080/weight/config");
    EXPECT_EQ(current[1].topic, "homeassistant/binary_sensor/weightd-host-8080/stable/config");
    EXPECT_TRUE(stale(marker(current), current).empty());
    EXPECT_EQ(stale(marker(current), {}).size(), 2u);
}

}  // namespace
