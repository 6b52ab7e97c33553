// The makers' protocols end to end: the simulated scale speaks each one,
// sending by itself or answering the service's poll command, and the
// service publishes the weight and the reading it carries.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "http_client.hpp"

namespace {

using namespace harness;
using nlohmann::json;

struct protocol_case {
    const char* name;
    const char* format;
    const char* algorithm;
    const char* poll;  // the command a scale in request mode answers
    std::vector<std::string> sim;
    unsigned long long weight;
    const char* display;
    bool net;
};

void PrintTo(const protocol_case& c, std::ostream* os) { *os << c.name; }

json status_of(int port) {
    auto r = http_client::get(port, "/status");
    if (!r || r->status != 200) return nullptr;
    return json::parse(r->body, nullptr, false);
}

class Protocol : public testing::TestWithParam<std::tuple<protocol_case, bool>> {
protected:
    child start_sim(std::vector<std::string> options) {
        options.insert(options.begin(), "--trace");
        return harness::start_sim(link, options, dir.root.path);
    }
    std::string serial_log() const { return read_file(dir.work / "serial_log.txt"); }

    service_dir dir;
    fs::path link = dir.root.path / "scale";
};

// 1250 counts with two decimals is 12.50; less a tare of 2000 it is -7.50.
const protocol_case cases[] = {
    {"toledo_checksum_net", "toledo", "TOLEDO", "P\r\n", {"--tare", "2000"}, 7, "-7.50", true},
    {"toledo_short_no_checksum", "toledo-short", "TOLEDO", "P\r\n", {"--checksum", "off"}, 12, "12.50", false},
    {"sics", "sics", "SICS", "SI\r\n", {}, 12, "12.50", false},
    {"sma_net", "sma", "SMA", "\nW\r", {"--tare", "2000"}, 7, "-7.50", true},
};

TEST_P(Protocol, WeightAndReadingArrive) {
    const auto& [c, on_request] = GetParam();
    std::vector<std::string> options = {"--format", c.format, "--weight", "1250", "--decimals", "2"};
    options.insert(options.end(), c.sim.begin(), c.sim.end());
    if (on_request)
        options.push_back("--on-request");
    else
        options.insert(options.end(), {"--rate", "20"});
    child sim = start_sim(options);
    config cfg = config().port(dir.port).com_port(link.string()).alg(c.algorithm);
    if (on_request) cfg.set("PollCommand", c.poll).set("PollIntervalMs", 100);
    dir.write_config(cfg);
    child service = dir.start_ready();

    ASSERT_TRUE(wait_for_weight(dir.port, c.weight)) << serial_log() << sim.out();
    const json s = status_of(dir.port);
    ASSERT_TRUE(s.is_object());
    const json& r = s["reading"];
    EXPECT_EQ(r["display"], c.display) << s.dump();
    EXPECT_EQ(r["unit"], "kg");
    EXPECT_EQ(r["stable"], true);
    if (c.algorithm != std::string("SICS")) {
        EXPECT_EQ(r["net"], c.net);
    }
    EXPECT_EQ(s["counts"]["checksum_errors"], 0);
    if (on_request) {
        // Asked about ten times a second, each answer one weight.
        const auto asked = occurrences(sim.out(), "asked ");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_GE(occurrences(sim.out(), "asked "), asked + 3) << sim.out();
        EXPECT_LE(occurrences(sim.out(), "asked "), asked + 8) << sim.out();
    } else {
        EXPECT_EQ(occurrences(sim.out(), "asked "), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, Protocol, testing::Combine(testing::ValuesIn(cases), testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_on_request" : "_continuous");
                         });

class ProtocolEdges : public Protocol {};

TEST_F(ProtocolEdges, OverloadPublishesNoWeightAndErrorAnswersAreCounted) {
    // SIR is no command this scale knows: every poll earns an ES, then the
    // overload answer to SI.
    child sim = start_sim({"--format", "sics", "--weight", "1250", "--capacity", "1000", "--on-request"});
    dir.write_config(config()
                         .port(dir.port)
                         .com_port(link.string())
                         .alg("SICS")
                         .set("PollCommand", "SIR\r\nSI\r\n")
                         .set("PollIntervalMs", 50));
    child service = dir.start_ready();
    ASSERT_TRUE(wait_until([&] {
        const json s = status_of(dir.port);
        return s.is_object() && s["counts"]["scale_errors"].get<int>() >= 3 && s["reading"].is_object() &&
               s["reading"]["overload"] == true;
    })) << status_of(dir.port).dump()
        << sim.out();
    const json s = status_of(dir.port);
    EXPECT_EQ(s["weight"], 0);
    EXPECT_EQ(s["counts"]["weights"], 0);
    EXPECT_EQ(s["reading"]["value"], nullptr);
    EXPECT_EQ(current_weight(dir.port), 0u);
}

// Frames of the makers' manuals that carry no load, or a unit or status
// word A that a manual allows: a weight first, then the frame, and what
// GET "/", the count of weights and the reading make of it.
TEST_F(ProtocolEdges, FramesOfTheManualsPublishWhatTheyCarry) {
    // SMA: LF s r n m f, the value in 10, the unit in 3, CR.
    const auto sma = [](const std::string& head, const std::string& value) {
        return "\n" + head + " " + std::string(10 - value.size(), ' ') + value + "kg \r";
    };
    // Toledo: STX SWA SWB SWC, six digits, CR; SWA 0x28 is bit 5 and x1.
    const auto toledo = [](unsigned a, unsigned c, const std::string& digits) {
        return std::string{'\x02', static_cast<char>(a), '\x10', static_cast<char>(c)} + digits + "\r";
    };
    struct sent_case {
        const char* name;
        const char* algorithm;
        std::string first, then;
        unsigned long long weight;  // GET "/" after both
        int weights;
        json reading;  // members of the reading after both
    };
    // clang-format off
    const sent_case cases[] = {
        {"sma over capacity keeps its value", "SMA", sma(" 1G ", "7.25"), sma("O1G ", "1234.5"), 7, 1,
         {{"display", "1234.5"}, {"overload", true}, {"underload", false}}},
        {"sma under capacity", "SMA", sma(" 1G ", "7.25"), sma("U1G ", "-12.0"), 7, 1,
         {{"display", "-12.0"}, {"overload", false}, {"underload", true}}},
        {"sma tare frame", "SMA", sma(" 1G ", "7.25"), sma(" 1T ", "1.50"), 7, 1,
         {{"value", nullptr}, {"tare", 1.5}, {"unit", "kg"}}},
        {"toledo status word A with bit 6", "TOLEDO", toledo(0x2A, 0x20, "000007"), toledo(0x6C, 0x20, "001250"), 12,
         2, {{"display", "12.50"}, {"unit", "kg"}}},
        {"toledo tonnes", "TOLEDO", toledo(0x2A, 0x20, "000007"), toledo(0x2C, 0x22, "001250"), 12, 2,
         {{"display", "12.50"}, {"unit", "t"}}},
    };
    // clang-format on
    for (const sent_case& c : cases) {
        SCOPED_TRACE(c.name);
        service_dir service_at;
        pty_scale scale(service_at.root.path / "scale");
        service_at.write_config(config().port(0).com_port(scale.port()).alg(c.algorithm));
        child service = service_at.start_ready();
        ASSERT_TRUE(scale.wait_listener(std::chrono::seconds(10)));
        scale.send(c.first);
        ASSERT_TRUE(wait_for_weight(service_at.port, 7));
        scale.send(c.then);
        const auto shows = [&](const json& s) {
            if (!s.is_object() || s["counts"]["frames"] != 2) return false;
            for (const auto& [key, value] : c.reading.items())
                if (s["reading"][key] != value) return false;
            return true;
        };
        EXPECT_TRUE(wait_until([&] { return shows(status_of(service_at.port)); })) << status_of(service_at.port).dump();
        const json s = status_of(service_at.port);
        EXPECT_EQ(s["counts"]["weights"], c.weights) << s.dump();
        EXPECT_EQ(current_weight(service_at.port), c.weight);
    }
}

TEST_F(ProtocolEdges, AWrongChecksumIsDroppedAndCounted) {
    // STX SWA SWB SWC 000042 CR and a checksum one off, then the same
    // frame with its right checksum (0x70) and a different weight.
    child sim =
        start_sim({"--send", "\\x02\\x2a\\x10\\x20000042\\r\\x00", "--send", "\\x02\\x2a\\x10\\x20000043\\r\\x70"});
    dir.write_config(config().port(dir.port).com_port(link.string()).alg("TOLEDO"));
    child service = dir.start_ready();
    ASSERT_TRUE(wait_for_weight(dir.port, 43)) << serial_log() << sim.out();
    const json s = status_of(dir.port);
    EXPECT_EQ(s["counts"]["checksum_errors"], 1) << s.dump();
    EXPECT_EQ(s["counts"]["weights"], 1);
}

TEST_F(ProtocolEdges, APollTheLineDoesNotTakeFailsLikeAReadAndTheLineIsReopened) {
    // A scale that sends XOFF and never XON holds the line up: no poll
    // gets out.
    pty_scale scale(link);
    dir.write_config(config()
                         .port(dir.port)
                         .com_port(scale.port())
                         .alg("SICS")
                         .set("FlowControl", "xonxoff")
                         .set("PollCommand", "SI\r\n")
                         .set("PollIntervalMs", 50));
    child service = dir.start_ready();
    ASSERT_TRUE(wait_until([&] { return serial_log().find("Serial port opened successfully") != std::string::npos; }))
        << serial_log();
    scale.send("\x13");
    ASSERT_TRUE(wait_until([&] {
        const std::string log = serial_log();
        const auto failed = log.find("Serial write error: ");
        return failed != std::string::npos && log.find("write timed out", failed) != std::string::npos &&
               log.find("Serial port opened successfully", failed) != std::string::npos;
    })) << serial_log();
    EXPECT_TRUE(current_weight(dir.port));
    const json s = status_of(dir.port);
    EXPECT_GE(s["counts"]["read_errors"].get<int>(), 1) << s.dump();
}

}  // namespace
