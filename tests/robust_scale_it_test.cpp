// A scale that misbehaves: random bytes, 0xFF floods, endless text, frames
// that never end, a frame dribbled one byte per read, thousands of frames in
// one read.  The service keeps answering, its memory stays bounded, and the
// weights it prints are exactly those that the same bytes give when handed
// to the reader's text handling in one piece: how the line happens to cut
// the stream into reads changes nothing.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "metrics_scrape.hpp"
#include "proc_probe.hpp"
#include "scale/receive_buffer.hpp"
#include "scale/utf8.hpp"

namespace {

using namespace harness;

std::vector<std::string> weight_lines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("Weight:") != std::string::npos) lines.push_back(line);
    }
    return lines;
}

// The weight lines the reader's text handling gives for the whole stream.
std::vector<std::string> model_lines(const std::string& stream, const std::string& algorithm) {
    const nlohmann::json config = {{"ParserAlgorithm", algorithm}};
    utf8_state state;
    std::u32string text, buffer;
    decode_utf8(state, reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size(), text);
    std::vector<std::string> lines;
    const std::string prefix = algorithm == "ALG4" ? "[ALG4] Weight: " : "[ALG1-3] Weight: ";
    // Fed as a line of 4 KiB reads would be; the frame algorithms' results
    // do not depend on where reads end.
    for (std::size_t at = 0; at < text.size(); at += 4096) {
        take_text(buffer, std::u32string_view(text).substr(at, 4096), algorithm, config,
                  [&](std::uint64_t w) { lines.push_back(prefix + std::to_string(w)); });
    }
    return lines;
}

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string s(size, '\0');
    for (auto& ch : s) ch = static_cast<char>(random());
    return s;
}

std::string repeated(const std::string& piece, std::size_t total) {
    std::string s;
    s.reserve(total + piece.size());
    while (s.size() < total) s += piece;
    return s;
}

class MisbehavingScale : public testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite() {
#if defined(__SANITIZE_ADDRESS__)
        // Freed blocks parked in the sanitizer's quarantine would look like
        // growth; keep it small in the services this test starts.
        std::string options = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
        setenv("ASAN_OPTIONS", (options + ":quarantine_size_mb=2:thread_local_quarantine_size_kb=64").c_str(), 1);
#endif
    }
    void start(const std::string& algorithm) {
        dir.write_config(config().port(dir.port).com_port(scale.port()).alg(algorithm));
        service = dir.start_ready();
        ASSERT_TRUE(service.running());
        ASSERT_TRUE(wait_until([&] {
            return read_file(dir.work / "serial_log.txt").find("opened successfully") != std::string::npos;
        })) << read_file(dir.work / "serial_log.txt");
    }
    // Sends a piece and adds it to the record of the whole stream.
    void send(const std::string& bytes) {
        scale.send(bytes);
        stream += bytes;
    }
    void dribble(const std::string& bytes) {
        scale.dribble(bytes);
        stream += bytes;
    }
    bool wait_lines(std::size_t n, std::chrono::milliseconds t = 30s) {
        return wait_until([&] { return weight_lines(service.out()).size() >= n || !service.running(); }, t);
    }

    service_dir dir;
    pty_scale scale{dir.root.path / "scale"};
    child service;
    std::string stream;
};

TEST_P(MisbehavingScale, FrameAlgorithmsGiveEveryCompleteFramesWeightWhateverComesAround) {
    const std::string algorithm = GetParam();
    start(algorithm);

    // Thousands of frames in one write; the pty hands them over in reads
    // of a few KiB, each holding hundreds of frames.
    std::string burst;
    for (int i = 1; i <= 5000; ++i) burst += "\x02+" + std::to_string(i) + "kg\r\x03";
    send(burst);
    ASSERT_TRUE(wait_lines(5000)) << weight_lines(service.out()).size();
    const long warm = probe::rss_kib(service.pid);

    // A frame with a two-byte digit, one byte per read.
    // clang-format off
    dribble("\x02+0\xd9\xa7" "12kg\r\x03");
    send(random_bytes(1 << 20, 42));
    send("\x03");                     // ends a frame the noise may have left open
    send(std::string(4 << 20, '\xff'));
    send("\x02+1\xff\xff" "2kg\r\x03");  // 0xFF vanishes even inside a frame
    // clang-format on
    // A frame that never ends: given up, so its digits never count.
    send("\x02" + repeated("+12345kg\r", 4 << 20));
    send("\x03\x02+99kg\r\x03");
    // Endless readings with no framing at all.
    send(repeated("W:+123kg\r\n", 4 << 20));
    send("\x02+4711kg\r\x03");

    const std::vector<std::string> expected = model_lines(stream, algorithm);
    ASSERT_FALSE(expected.empty());
    ASSERT_TRUE(wait_for_weight(dir.port, std::stoull(expected.back().substr(expected.back().rfind(' ') + 1)), 30s));
    ASSERT_TRUE(wait_lines(expected.size()));
    EXPECT_EQ(weight_lines(service.out()), expected);
    // Kept, the 12 MiB of floods would take 48 MiB as decoded text.
    EXPECT_LT(probe::rss_kib(service.pid) - warm, 8 * 1024) << warm << " KiB after the burst";
    EXPECT_TRUE(service.running());

    if (algorithm == std::string("ALG3")) {
        // Spot checks that do not rely on the reader's own text handling.
        const auto lines = weight_lines(service.out());
        ASSERT_GE(lines.size(), 5003u);
        EXPECT_EQ(lines[0], "[ALG1-3] Weight: 1");
        EXPECT_EQ(lines[4999], "[ALG1-3] Weight: 5000");
        EXPECT_EQ(lines[lines.size() - 3], "[ALG1-3] Weight: 12");
        EXPECT_EQ(lines[lines.size() - 2], "[ALG1-3] Weight: 99");
        EXPECT_EQ(lines.back(), "[ALG1-3] Weight: 4711");
    }
}

INSTANTIATE_TEST_SUITE_P(Algorithms, MisbehavingScale, testing::Values("ALG1", "ALG2", "ALG3"),
                         [](const auto& info) { return std::string(info.param); });

TEST(MisbehavingScaleAlg4, InvalidBytesDoNotCountAndOverlongRunsNeverShrinkIntoWeights) {
    service_dir dir;
    pty_scale scale{dir.root.path / "scale"};
    dir.write_config(config().port(dir.port).com_port(scale.port()).alg("ALG4"));
    child service = dir.start_ready();
    ASSERT_TRUE(wait_until(
        [&] { return read_file(dir.work / "serial_log.txt").find("opened successfully") != std::string::npos; }));
    auto lines = [&] { return weight_lines(service.out()); };

    // 100,000 bytes of 0xFF are no characters: five characters are not
    // yet the twenty ALG4 waits for.  The reading that completes them is
    // the sentinel: a reader that took the 5 too early shows it before the 7.
    scale.send("W:+5k" + std::string(100000, '\xff'));
    scale.send("g W:+7kg and more text\r\n");
    ASSERT_TRUE(wait_for_weight(dir.port, 7));

    // A digit run far too long for any weight, however it is cut up, and
    // then a reading that must arrive after it.
    scale.send(std::string(2 << 20, '9'));
    scale.send(" kg with no more digits\r\n");
    scale.send("W:+42kg and no more digits\r\n");
    ASSERT_TRUE(wait_for_weight(dir.port, 42));
    const std::vector<std::string> expected = {"[ALG4] Weight: 7", "[ALG4] Weight: 42"};
    wait_until([&] { return lines().size() >= expected.size(); });  // a line follows its weight
    EXPECT_EQ(lines(), expected);

    // Noise, then a clean reading is still found.
    const long before = probe::rss_kib(service.pid);
    scale.send(random_bytes(1 << 20, 7));
    scale.send(std::string(30, 'x') + " W:+77kg and no more digits\r\n");
    ASSERT_TRUE(wait_for_weight(dir.port, 77, 20s));
    // The console line goes out after the weight is published, from a
    // thread of its own: GET / may show 77 before the line is written.
    wait_until([&] { return lines().back() == "[ALG4] Weight: 77"; });
    EXPECT_EQ(lines().back(), "[ALG4] Weight: 77");
    EXPECT_LT(probe::rss_kib(service.pid) - before, 8 * 1024);
    EXPECT_TRUE(service.running());
}

// Control characters that come with a unit reach no view: a line end left
// before CR LF is trimmed, a unit garbled by one is no unit at all.
TEST(MisbehavingScaleUnits, ControlCharactersInAUnitReachNoView) {
    service_dir dir;
    pty_scale scale{dir.root.path / "scale"};
    dir.write_config(config().port(dir.port).com_port(scale.port()).alg("SICS"));
    child service = dir.start_ready();
    ASSERT_TRUE(scale.wait_listener(10s));
    struct unit_case {
        const char* line;
        unsigned long long weight;
        nlohmann::json unit;  // as /reading gives it
        const char* sample;   // in /metrics
    };
    const unit_case cases[] = {
        {"S S     11.50 kg\r\r\n", 11, "kg", "weightd_reading_value{unit=\"kg\"} 11.5"},
        {"S S     12.50 k\x07g\r\n", 12, nullptr, "weightd_reading_value{unit=\"\"} 12.5"},
        {"S S     13.50 lb\x01\r\n", 13, nullptr, "weightd_reading_value{unit=\"\"} 13.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        scale.send(c.line);
        ASSERT_TRUE(wait_for_weight(dir.port, c.weight));
        const auto reading = http_client::get(dir.port, "/reading");
        ASSERT_TRUE(reading);
        EXPECT_EQ(nlohmann::json::parse(reading->body)["unit"], c.unit) << reading->body;
        const auto metrics = http_client::get(dir.port, "/metrics");
        ASSERT_TRUE(metrics);
        EXPECT_NE(metrics->body.find(std::string("\n") + c.sample + "\n"), std::string::npos) << metrics->body;
        EXPECT_EQ(std::count_if(metrics->body.begin(), metrics->body.end(),
                                [](char ch) { return (ch < 0x20 && ch != '\n') || ch == 0x7f; }),
                  0);
        // The parser of the Prometheus client library reads it.
        EXPECT_TRUE(scrape_metrics(dir.port, dir.root.path).is_object());
    }
}

}  // namespace
