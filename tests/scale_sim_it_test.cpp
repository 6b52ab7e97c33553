// The simulated scale against the real service: every reading form it
// offers is read back as the weight it sent, and its unplug is seen by the
// service as a failed read followed by a re-open.
#include <gtest/gtest.h>

#include <signal.h>

#include "harness.hpp"

namespace {

using namespace harness;

struct form_case {
    const char* format;
    const char* algorithm;
};

void PrintTo(const form_case& c, std::ostream* os) { *os << c.format; }

class ScaleSim : public testing::TestWithParam<form_case> {
protected:
    child start_service(const std::string& algorithm) {
        dir.write_config(config().port(dir.port).com_port(link.string()).alg(algorithm));
        return dir.start_ready();
    }
    child start_sim(const std::vector<std::string>& options) { return harness::start_sim(link, options, dir.root.path); }
    std::string serial_log() const { return read_file(dir.work / "serial_log.txt"); }

    service_dir dir;
    fs::path link = dir.root.path / "scale";
};

TEST_P(ScaleSim, EveryFormReadsBackAsTheWeightSent) {
    child sim = start_sim({"--format", GetParam().format, "--weight", "321", "--rate", "20"});
    child service = start_service(GetParam().algorithm);
    EXPECT_TRUE(wait_for_weight(dir.port, 321)) << serial_log() << service.out();
}

INSTANTIATE_TEST_SUITE_P(Forms, ScaleSim,
                         testing::Values(form_case{"stx-etx", "ALG3"}, form_case{"stx-cr-etx", "ALG2"},
                                         form_case{"mixed", "ALG1"}, form_case{"stream", "ALG4"}),
                         [](const auto& info) {
                             std::string n = info.param.format;
                             for (auto& ch : n)
                                 if (ch == '-') ch = '_';
                             return n;
                         });

TEST_F(ScaleSim, UnplugIsAReadErrorAndTheWeightResumesAfterReplug) {
    child sim = start_sim({"--pattern", "ramp", "--weight", "100", "--min", "100", "--max", "100000", "--rate", "20",
                           "--unplug-for", "1"});
    child service = start_service("ALG3");
    ASSERT_TRUE(wait_until([&] { return current_weight(dir.port).value_or(0) >= 100; }));
    sim.signal(SIGUSR1);
    ASSERT_TRUE(wait_until([&] { return serial_log().find("Serial read error: ") != std::string::npos; }))
        << serial_log();
    auto held = current_weight(dir.port).value_or(0);
    ASSERT_TRUE(wait_until([&] {
        std::string log = serial_log();
        return log.find("Serial port opened successfully", log.find("Serial read error: ")) != std::string::npos;
    })) << serial_log();
    EXPECT_TRUE(wait_until([&] { return current_weight(dir.port).value_or(0) > held; })) << serial_log();
}

}  // namespace
