// The simulated scale against the real service: every reading form it
// offers is read back as the weight it sent, and its unplug is seen by the
// service as a failed read followed by a re-open.  Its answers to zero, tare
// and clear tare, as the service's reader (in this process) takes them.
#include <gtest/gtest.h>

#include <signal.h>

#include "harness.hpp"
#include "reader_thread.hpp"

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
    child start_sim(const std::vector<std::string>& options) {
        return harness::start_sim(link, options, dir.root.path);
    }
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

struct command_case {
    const char* name;
    std::vector<std::string> sim;  // the simulator's options
    const char* algorithm;
    nlohmann::json keys;
    scale_command command;
    command_outcome ends;
    std::optional<std::uint64_t> weight_after;  // the weight the readings then show
};

void PrintTo(const command_case& c, std::ostream* os) { *os << c.name; }

class SimCommand : public testing::TestWithParam<command_case> {
protected:
    temp_dir root;
    fs::path link = root.path / "scale";
};

// Zero is refused in motion and beyond 2 % of the capacity (here of --max,
// 1000) from the power-up zero; tare in motion; each protocol says so its
// own way, or only its readings show what happened.
TEST_P(SimCommand, AnsweredAsTheScaleWould) {
    const command_case& c = GetParam();
    std::vector<std::string> options = {"--rate", "20"};
    options.insert(options.end(), c.sim.begin(), c.sim.end());
    child sim = harness::start_sim(link, options, root.path);
    reader_thread reader;
    nlohmann::json keys = c.keys;
    keys["ComPort"] = link.string();
    keys["CommandTimeoutMs"] = 1000;
    ASSERT_TRUE(reader.start(c.algorithm, keys));
    // A reading first, so motion and the weight are the simulator's own.
    ASSERT_TRUE(wait_until([] { return status::weights_published() >= 2; })) << sim.err();
    outcomes got;
    submit_command(c.command, got.taker());
    const auto r = got.first(5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->outcome, c.ends) << r->reason << " / " << r->answer;
    if (c.weight_after) {
        EXPECT_TRUE(wait_until([&] { return latest_weight.load() == *c.weight_after; }, 3s)) << latest_weight.load();
    }
}

using o = command_outcome;
constexpr auto zero = scale_command::zero, tare = scale_command::tare, clear = scale_command::clear_tare;
const std::vector<std::string> ramp = {"--pattern", "ramp", "--weight", "100", "--min", "100", "--max", "1000"};
std::vector<std::string> sim(const char* format, std::vector<std::string> more) {
    more.insert(more.begin(), {"--format", format});
    return more;
}
std::vector<std::string> moving(const char* format) { return sim(format, ramp); }

// clang-format off
INSTANTIATE_TEST_SUITE_P(EachProtocol, SimCommand, testing::Values(
    command_case{"sics_zero", sim("sics", {"--weight", "10"}), "SICS", {}, zero, o::done, 0},
    command_case{"sics_zero_beyond_range", sim("sics", {"--weight", "125"}), "SICS", {}, zero, o::out_of_range, 125},
    command_case{"sics_zero_in_motion", moving("sics"), "SICS", {}, zero, o::not_possible, {}},
    command_case{"sics_tare", sim("sics", {"--weight", "125"}), "SICS", {}, tare, o::done, 0},
    command_case{"sics_tare_in_motion", moving("sics"), "SICS", {}, tare, o::not_possible, {}},
    command_case{"sics_clear_tare", sim("sics", {"--weight", "125", "--tare", "25"}), "SICS", {}, clear, o::done, 125},
    command_case{"sma_zero", sim("sma", {"--weight", "10"}), "SMA", {}, zero, o::done, 0},
    command_case{"sma_zero_beyond_range", sim("sma", {"--weight", "125"}), "SMA", {}, zero, o::not_possible, 125},
    command_case{"sma_tare", sim("sma", {"--weight", "125"}), "SMA", {}, tare, o::done, 0},
    command_case{"sma_tare_in_motion", moving("sma"), "SMA", {}, tare, o::not_possible, {}},
    command_case{"sma_clear_tare", sim("sma", {"--weight", "125", "--tare", "25"}), "SMA", {}, clear, o::done, 125},
    command_case{"toledo_zero", sim("toledo", {"--weight", "10"}), "TOLEDO", {}, zero, o::done, 0},
    command_case{"toledo_zero_beyond_range", sim("toledo", {"--weight", "125"}), "TOLEDO", {}, zero, o::timed_out, 125},
    command_case{"toledo_tare", sim("toledo-short", {"--weight", "125"}), "TOLEDO", {}, tare, o::done, 0},
    command_case{"toledo_clear_tare", sim("toledo", {"--weight", "125", "--tare", "25"}), "TOLEDO", {{"ClearTareCommand", "C\r\n"}}, clear, o::done, 125},
    command_case{"alg3_zero", sim("stx-etx", {"--weight", "10"}), "ALG3", {{"ZeroCommand", "Z"}}, zero, o::done, 0},
    command_case{"alg1_tare", sim("mixed", {"--weight", "125"}), "ALG1", {{"TareCommand", "T\r\n"}}, tare, o::done, 0}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
