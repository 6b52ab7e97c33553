// weightd --detect on a pseudo-terminal: the simulated scale sends at its
// own rate (--line), so every other rate receives what a UART would make of
// its bit stream; the detector must find the rate and the format, and the
// lines it prints must make a working config.txt.  Also: a silent line, a
// noisy one, listening only, Ctrl+C and the other stop signals, a port the
// service holds.
//
// A pty carries no data bits or parity, so these show the rate; the data
// bits and parity are shown offline (detection_test.cpp).  Each run lasts
// about a second a setting: most use a short list (WEIGHTD_DETECT_SETTINGS).
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <random>
#include <thread>

#include "harness.hpp"

namespace {

using namespace harness;

child detect(const fs::path& cwd, const std::vector<std::string>& args, const std::string& settings = {}) {
    std::vector<std::string> argv{"/usr/bin/env"};
    if (!settings.empty()) argv.push_back("WEIGHTD_DETECT_SETTINGS=" + settings);
    argv.push_back(WEIGHTD_EXE);
    argv.push_back("--detect");
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn(argv, cwd);
}

// The object the printed config.txt lines make, or null when none were printed.
nlohmann::json printed_config(const std::string& out) {
    const std::size_t at = out.find("config.txt lines for ");
    if (at == std::string::npos) return nullptr;
    const std::size_t from = out.find('\n', at);
    return nlohmann::json::parse("{" + out.substr(from) + "}", nullptr, false);
}

bool same_line(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b) &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Takes what the program under test writes to the line, for as long as it lives.
struct line_tap {
    explicit line_tap(const pty_scale& line) : line_(line), thread_([this] { run(); }) {}
    ~line_tap() { taken(); }
    std::string taken() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        return bytes_;
    }

private:
    void run() {
        while (!done_) {
            pollfd p{line_.master(), POLLIN, 0};
            if (::poll(&p, 1, 5) > 0 && (p.revents & POLLIN)) {
                char buf[512];
                const ssize_t n = ::read(line_.master(), buf, sizeof buf);
                if (n > 0) bytes_.append(buf, static_cast<std::size_t>(n));
            } else if (p.revents & POLLHUP) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }
    const pty_scale& line_;
    std::atomic<bool> done_{false};
    std::string bytes_;
    std::thread thread_;
};

struct detect_case {
    const char* name;
    std::vector<std::string> sim;  // the simulated scale's options
    const char* settings;          // the list tried
    const char* found;             // the setting it must rank first
    const char* algorithm;
    const char* poll;  // "" : none
};

void PrintTo(const detect_case& c, std::ostream* os) { *os << c.name; }

class FindsTheSimulatedScale : public testing::TestWithParam<detect_case> {};

TEST_P(FindsTheSimulatedScale, AndItsLinesMakeAWorkingConfiguration) {
    const detect_case& c = GetParam();
    temp_dir dir;
    const fs::path link = dir.path / "scale";
    child sim = start_sim(link, c.sim, dir.path);
    child run = detect(dir.path, {link.string()}, c.settings);
    ASSERT_EQ(run.wait_exit(30s), 0) << run.err();
    const std::string out = run.out();
    SCOPED_TRACE(out + run.err());
    EXPECT_NE(out.find(std::string("config.txt lines for ") + c.found + ":"), std::string::npos);
    // Clean frames end the run: no later setting could rank above them.
    std::string dashed = c.found;
    dashed[dashed.find(' ')] = '-';
    const std::string list = c.settings;
    const bool last =
        list.size() >= dashed.size() && list.compare(list.size() - dashed.size(), dashed.size(), dashed) == 0;
    const bool stopped =
        run.err().find(std::string("stopping early: no later setting can rank above ") + c.found) != std::string::npos;
    EXPECT_EQ(stopped, !last);
    const nlohmann::json lines = printed_config(out);
    ASSERT_TRUE(lines.is_object());
    EXPECT_EQ(lines["ComPort"], link.string());
    EXPECT_EQ(lines["ParserAlgorithm"], c.algorithm);
    if (*c.poll) {
        EXPECT_EQ(lines["PollCommand"], c.poll);
    } else {
        EXPECT_FALSE(lines.contains("PollCommand"));
    }

    // The service, configured by those lines alone, reads the weight.
    service_dir service;
    config cfg;
    cfg.port(service.port);
    for (const auto& [key, value] : lines.items()) cfg.set(key, value);
    service.write_config(cfg);
    child weightd = service.start_ready();
    EXPECT_TRUE(wait_for_weight(service.port, 125)) << weightd.err();
}

INSTANTIATE_TEST_SUITE_P(
    Detect, FindsTheSimulatedScale,
    testing::Values(
        detect_case{"toledo_2400",
                    {"--format", "toledo", "--line", "2400-7E1"},
                    "9600-8N1,2400-7E1,4800-7E1",
                    "2400 7E1",
                    "TOLEDO",
                    ""},
        detect_case{"sics_19200",
                    {"--format", "sics", "--line", "19200-8N1"},
                    "9600-8N1,19200-8N1,1200-7E1",
                    "19200 8N1",
                    "SICS",
                    ""},
        detect_case{"sma_1200", {"--format", "sma", "--line", "1200-7E1"}, "9600-8N1,1200-7E1", "1200 7E1", "SMA", ""},
        detect_case{"sics_asked_9600",
                    {"--format", "sics", "--on-request", "--line", "9600-8N1"},
                    "2400-7E1,9600-8N1",
                    "9600 8N1",
                    "SICS",
                    "SI\r\n"},
        detect_case{"sma_asked_4800",
                    {"--format", "sma", "--on-request", "--line", "4800-7E1"},
                    "9600-8N1,4800-7E1",
                    "4800 7E1",
                    "SMA",
                    "\nW\r"},
        detect_case{
            "alg3_9600", {"--format", "stx-etx", "--line", "9600-8N1"}, "9600-8N1,2400-7E1", "9600 8N1", "ALG3", ""},
        detect_case{
            "alg2_4800", {"--format", "stx-cr-etx", "--line", "4800-7E1"}, "9600-8N1,4800-7E1", "4800 7E1", "ALG2", ""},
        detect_case{"alg4_38400",
                    {"--format", "stream", "--rate", "10", "--line", "38400-8N1"},
                    "9600-8N1,38400-8N1",
                    "38400 8N1",
                    "ALG4",
                    ""}),
    [](const testing::TestParamInfo<detect_case>& i) { return std::string(i.param.name); });

// The whole default list on a line that never answers: every setting is
// tried and asked, only with read requests, within the bound, and the
// line is left as it was found.
TEST(Detect, SilentLineIsNothingReadableWithinTheBoundAfterOnlyReadRequests) {
    temp_dir dir;
    pty_scale line(dir.path / "scale");
    const termios before = line.line_settings();
    line_tap tap(line);
    const auto start = std::chrono::steady_clock::now();
    child run = detect(dir.path, {line.port()});
    ASSERT_EQ(run.wait_exit(90s), 1) << run.err();
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string err = run.err();
    EXPECT_LT(took, 60s);
    EXPECT_NE(err.find("weightd: [11/11] 9600 7O1: 0 bytes after read requests"), std::string::npos) << err;
    EXPECT_NE(err.find("weightd: nothing readable on " + line.port() + ": no byte at any setting"), std::string::npos)
        << err;
    std::string asked = tap.taken();
    EXPECT_FALSE(asked.empty());
    for (std::size_t at; (at = asked.find("SI\r\n\nW\r")) != std::string::npos;) asked.erase(at, 7);
    EXPECT_EQ(asked, "") << "bytes other than the read requests";
    EXPECT_TRUE(same_line(before, line.line_settings()));
}

TEST(Detect, NoiseIsNothingReadable) {
    temp_dir dir;
    pty_scale line(dir.path / "scale");
    std::atomic<bool> done{false};
    std::thread noise([&] {
        std::mt19937 random(3);
        std::string chunk(100, '\0');
        while (!done) {
            for (char& c : chunk) c = static_cast<char>(random());
            if (line.listened_to()) line.send_some(chunk);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    child run = detect(dir.path, {line.port()}, "9600-8N1,2400-7E1");
    const auto status = run.wait_exit(30s);
    done = true;
    noise.join();
    EXPECT_EQ(status, 1) << run.err();
    EXPECT_NE(run.err().find("nothing readable on " + line.port() + ": bytes at 2 settings"), std::string::npos)
        << run.err();
    EXPECT_NE(run.out().find("unreadable"), std::string::npos) << run.out();
}

// A scale that answers only when asked stays silent to a detector that
// only listens: nothing readable, and the scale heard nothing.
TEST(Detect, ListenOnlyNeverWrites) {
    temp_dir dir;
    const fs::path link = dir.path / "scale";
    child sim = start_sim(link, {"--format", "sics", "--on-request", "--trace", "--line", "9600-8N1"}, dir.path);
    child run = detect(dir.path, {link.string(), "--listen-only"}, "9600-8N1,2400-7E1");
    ASSERT_EQ(run.wait_exit(30s), 1) << run.err();
    EXPECT_NE(run.err().find("listening only"), std::string::npos) << run.err();
    EXPECT_NE(run.err().find("no byte at any setting"), std::string::npos) << run.err();
    EXPECT_EQ(sim.out().find("received"), std::string::npos) << sim.out();
}

// Ctrl+C, Ctrl+\, a closed terminal, a kill: each stops at once, and the
// port's settings are put back.
class DetectStop : public testing::TestWithParam<int> {};

TEST_P(DetectStop, StopsAtOnceAndLeavesThePortAsFound) {
    temp_dir dir;
    pty_scale line(dir.path / "scale");
    const termios before = line.line_settings();
    child run = detect(dir.path, {line.port()});
    ASSERT_TRUE(wait_until([&] { return run.err().find("[1/11]") != std::string::npos; }, 10s)) << run.err();
    run.signal(GetParam());
    EXPECT_EQ(run.wait_exit(2s), 130) << run.err();
    EXPECT_NE(run.err().find("detection stopped; " + line.port() + " is left as it was found"), std::string::npos)
        << run.err();
    EXPECT_EQ(run.out(), "");
    EXPECT_TRUE(same_line(before, line.line_settings()));
}

INSTANTIATE_TEST_SUITE_P(Signals, DetectStop, testing::Values(SIGINT, SIGQUIT, SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int>& info) {
                             return info.param == SIGINT    ? "SIGINT"
                                    : info.param == SIGQUIT ? "SIGQUIT"
                                    : info.param == SIGTERM ? "SIGTERM"
                                                            : "SIGHUP";
                         });

TEST(Detect, ThePortOfTheConfigurationHeldByTheServiceIsRefusedAsInUse) {
    temp_dir dir;
    pty_scale line(dir.path / "scale");
    service_dir service;
    service.write_config(config().port(service.port).com_port(line.port()).alg("SICS"));
    child weightd = service.start_ready();
    ASSERT_TRUE(line.wait_listener(5s));
    // No device named: "ComPort" of the configuration is the one.
    child run = detect(dir.path, {"--config", (service.install / "config.txt").string()}, "9600-8N1");
    EXPECT_EQ(run.wait_exit(10s), 1);
    EXPECT_NE(run.err().find("weightd: " + line.port() + ": in use by another program"), std::string::npos)
        << run.err();
    EXPECT_EQ(run.out(), "");
}

}  // namespace
