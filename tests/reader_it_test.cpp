// The service end to end on a pseudo-terminal: bytes written by a fake scale
// come out of GET /.  The pty is reached through a symlink so an "unplug"
// (closing the master) and "re-plug" (a new pty at the same link) look to
// the service like a device going away and coming back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <thread>

#include "harness.hpp"
#include "proc_probe.hpp"

namespace {

using namespace harness;

class Reader : public testing::Test {
protected:
    // A service whose config points at the scale's link; port 0 at every
    // start, as some tests start it again.
    void start(const std::string& algorithm, const std::function<void(config&)>& adjust = {}) {
        config c = config().port(0).com_port(scale.port());
        if (!algorithm.empty()) c.alg(algorithm);
        if (adjust) adjust(c);
        dir.write_config(c);
        service = dir.start_ready();
        ASSERT_TRUE(service.running());
    }
    std::string serial_log() const { return read_file(dir.work / "serial_log.txt"); }
    // A count of the reader's record ("bytes", "frames", ...) as GET /status shows it.
    std::uint64_t count(const std::string& name) const {
        const auto r = http_client::get(dir.port, "/status");
        const auto s = r ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
        const nlohmann::json::json_pointer at("/counts/" + name);
        return s.is_object() && s.contains(at) ? s[at].get<std::uint64_t>() : 0;
    }
    bool wait_log(const std::string& what, std::size_t times = 1, std::chrono::milliseconds t = 10s) {
        return wait_until([&] { return occurrences(serial_log(), what) >= times; }, t);
    }
    void start_plugged(const std::string& algorithm) {
        scale.plug();
        start(algorithm);
        ASSERT_TRUE(wait_log("Serial port opened successfully\n")) << serial_log();
    }

    service_dir dir;
    // Unplugged until a test plugs it; the line left as the kernel makes it,
    // so the service's own raw set-up is what the ALG2 case relies on.
    pty_scale scale{dir.root.path / "scale", pty_scale::line::as_opened, false};
    child service;
};

struct algorithm_case {
    const char* algorithm;
    const char* bytes;
    unsigned long long weight;
    const char* console;
};

void PrintTo(const algorithm_case& c, std::ostream* os) { *os << c.algorithm; }

class ReaderAlgorithm : public Reader, public testing::WithParamInterface<algorithm_case> {};

TEST_P(ReaderAlgorithm, FromBytesToTheHttpAnswer) {
    const auto& c = GetParam();
    start_plugged(c.algorithm);
    scale.send(c.bytes);
    EXPECT_TRUE(wait_for_weight(dir.port, c.weight)) << service.out();
    EXPECT_TRUE(wait_until([&] { return service.out().find(c.console) != std::string::npos; })) << service.out();
    EXPECT_EQ(service.out().rfind("Serial port opened: ", 0), 0u) << service.out();
    EXPECT_EQ(serial_log(), "Serial port opened successfully\n");
}

INSTANTIATE_TEST_SUITE_P(
    Each, ReaderAlgorithm,
    testing::Values(algorithm_case{"ALG1", "\x02ST,GS,+0125kg\r\n\x03", 125, "[ALG1-3] Weight: 125\n"},
                    // The CR reaches the parser only if the port is raw (no CR-to-LF).
                    algorithm_case{"ALG2", "\x02 0,0125,0 \r\x03", 125, "[ALG1-3] Weight: 125\n"},
                    algorithm_case{"ALG3", "xx\x02+025.5kg\x03\x02+026.0kg\x03", 26,
                                   "[ALG1-3] Weight: 25\n[ALG1-3] Weight: 26\n"},
                    algorithm_case{"ALG4", "W:+125kg\r\nW:+126kg\r\n", 126, "[ALG4] Weight: 126\n"}),
    [](const auto& info) { return std::string(info.param.algorithm); });

TEST_F(Reader, FrameAndCharacterSplitAcrossReads) {
    start_plugged("ALG3");
    // Arabic-Indic three and four, with the first character's two bytes in
    // different reads.
    scale.send("\x02\xD9");
    std::this_thread::sleep_for(300ms);
    scale.send("\xA3\xD9\xA4");
    std::this_thread::sleep_for(300ms);
    scale.send("kg\x03");
    EXPECT_TRUE(wait_for_weight(dir.port, 34)) << service.out();
}

TEST_F(Reader, FramesTheAlgorithmCannotReadGiveNoWeight) {
    // After the frame under test comes one that ALG2 reads as 77.  Once the
    // reader has cut both (and published what it publishes), everything
    // before the sentinel can be judged.
    // clang-format off
    const std::string sentinel = "\x02" "77\r\x03";
    struct { const char* algorithm; const char* bytes; unsigned long long weight; } cases[] = {
        {"ALG2", "\x02" "125\x03\r", 77},  // the CR falls outside the frame
        {"alg3", "\x02" "125\x03", 0},      // names are case-sensitive: no frame gives a weight
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.algorithm);
        service = child();
        scale.unplug();
        start_plugged(c.algorithm);
        scale.send(c.bytes + sentinel);
        ASSERT_TRUE(wait_until([&] { return count("frames") >= 2 && current_weight(dir.port) == c.weight; }))
            << count("frames") << " frames, weight " << current_weight(dir.port).value_or(0);
        if (c.weight) {
            // Its line follows the stored weight; none came before it.
            EXPECT_TRUE(wait_until([&] { return service.out().find("Weight: 77\n") != std::string::npos; }));
            EXPECT_EQ(occurrences(service.out(), "Weight"), 1u) << service.out();
        } else {
            EXPECT_EQ(service.out().find("Weight"), std::string::npos) << service.out();
        }
        fs::remove(dir.work / "serial_log.txt");
    }
}

TEST_F(Reader, AbsentDeviceIsRetriedAboutOnceASecondUntilItAppears) {
    start("ALG3");
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_log("Serial open failed: ", 2)) << serial_log();
    scale.plug();
    ASSERT_TRUE(wait_log("Serial port opened successfully\n")) << serial_log();
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    std::string log = serial_log();
    EXPECT_LE(occurrences(log, "Serial open failed: "), static_cast<std::size_t>(elapsed.count()) + 2) << log;
    EXPECT_NE(log.find(scale.link().string()), std::string::npos) << log;
    scale.send("\x02+5kg\x03");
    EXPECT_TRUE(wait_for_weight(dir.port, 5));
}

TEST_F(Reader, UnplugKeepsTheWeightAndTheBufferAcrossTheReopen) {
    start_plugged("ALG3");
    scale.send("\x02 7 \x03");
    ASSERT_TRUE(wait_for_weight(dir.port, 7));
    scale.send("\x02 12");  // a frame the unplug cuts in two
    // An unplug throws away what the reader has not read yet.
    ASSERT_TRUE(wait_until([&] { return count("bytes") >= 9; })) << count("bytes");
    scale.unplug();
    ASSERT_TRUE(wait_log("Serial read error: ")) << serial_log();
    EXPECT_EQ(current_weight(dir.port), 7u);
    scale.plug();
    ASSERT_TRUE(wait_log("Serial port opened successfully\n", 2)) << serial_log();
    scale.send(",5\x03");
    EXPECT_TRUE(wait_for_weight(dir.port, 12)) << serial_log();
    EXPECT_EQ(occurrences(serial_log(), "Serial read error: "), 1u) << serial_log();
}

TEST_F(Reader, RejectedSerialSettingsAreRetriedWhileHttpAnswers) {
    struct {
        const char* key;
        nlohmann::json value;
    } cases[] = {
        {"DataBits", 9},
        {"Parity", "n"},
        {"StopBits", "1"},
    };
    scale.plug();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        service = child();
        fs::remove(dir.work / "serial_log.txt");
        // A later duplicate key overrides the valid one given before it.
        start("ALG3", [&](config& cfg) { cfg.duplicate(c.key, c.value); });
        ASSERT_TRUE(wait_log("Serial open failed: ", 2)) << serial_log();
        std::string log = serial_log();
        EXPECT_NE(log.find("\"" + std::string(c.key) + "\""), std::string::npos) << log;
        EXPECT_EQ(log.find("opened successfully"), std::string::npos) << log;
        EXPECT_EQ(current_weight(dir.port), 0u);
    }
}

// errno of an open of device by an unprivileged user (nobody), 0 if it
// opened: root passes a terminal's exclusive flag, so only such an open
// shows whether the flag is set.
int unprivileged_open_error(const std::string& device) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls: the test process has threads.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(255);
        const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ::_exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_F(Reader, SecondInstanceOnTheSamePortLeavesTheFirstOneExclusive) {
    scale.plug();
    // Opened up, so the check below meets the exclusive flag, not the mode.
    ASSERT_EQ(::chmod(scale.device().c_str(), 0666), 0);
    ASSERT_EQ(unprivileged_open_error(scale.device()), 0);
    start("ALG3");
    ASSERT_TRUE(wait_log("Serial port opened successfully\n")) << serial_log();
    ASSERT_EQ(unprivileged_open_error(scale.device()), EBUSY);

    service_dir second;
    second.write_config(config().port(second.port).com_port(scale.port()).alg("ALG3"));
    child loser = second.start_ready();
    const auto second_log = [&] { return read_file(second.work / "serial_log.txt"); };
    // Each failed open (one a second) must leave the flag alone.
    ASSERT_TRUE(wait_until([&] { return occurrences(second_log(), "Serial open failed: ") >= 2; })) << second_log();
    EXPECT_NE(second_log().find("in use"), std::string::npos) << second_log();
    EXPECT_EQ(unprivileged_open_error(scale.device()), EBUSY);

    // And the winner still gets every reading.
    scale.send("\x02 W:+135kg \x03");
    EXPECT_TRUE(wait_for_weight(dir.port, 135)) << service.out();
    EXPECT_EQ(current_weight(second.port), 0u);
}

TEST_F(Reader, WithoutParserAlgorithmTheReaderEndsAndTheWeightStaysZero) {
    scale.plug();
    start("");
    EXPECT_TRUE(wait_until([&] { return service.err().find("ParserAlgorithm") != std::string::npos; }))
        << service.err();
    // Ended means the port is not held: nothing can take the scale's bytes.
    EXPECT_FALSE(scale.listened_to());
    EXPECT_EQ(current_weight(dir.port), 0u);
    EXPECT_FALSE(fs::exists(dir.work / "serial_log.txt"));
    EXPECT_TRUE(service.running());
}

TEST_F(Reader, UnwritableSerialLogEndsTheReaderButNotTheService) {
    fs::create_directory(dir.work / "serial_log.txt");  // not writable, even by root
    scale.plug();
    start("ALG3");
    EXPECT_TRUE(wait_until([&] { return service.err().find("serial_log.txt") != std::string::npos; })) << service.err();
    // The reader closed its port as it ended: nothing can take the scale's bytes.
    EXPECT_FALSE(scale.listened_to());
    EXPECT_EQ(current_weight(dir.port), 0u);
    EXPECT_TRUE(service.running());
}

TEST_F(Reader, EndlessTextWithoutFramingOrDigitsKeepsMemoryFlat) {
    for (const char* algorithm : {"ALG3", "ALG4"}) {
        SCOPED_TRACE(algorithm);
        service = child();
        scale.unplug();
        fs::remove(dir.work / "serial_log.txt");
        start_plugged(algorithm);
        const std::string chunk(64 * 1024, 'a');
        scale.send(chunk);
        ASSERT_TRUE(wait_for_weight(dir.port, 0));
        [[maybe_unused]] long before = probe::rss_kib(service.pid);
        for (int i = 0; i < 160; ++i) scale.send(chunk);  // 10 MiB
        scale.send("\x02 42 \x03 W:+42kg\r\n");
        ASSERT_TRUE(wait_for_weight(dir.port, 42)) << service.out();
        [[maybe_unused]] long after = probe::rss_kib(service.pid);
#ifndef __SANITIZE_ADDRESS__  // its quarantine keeps freed memory resident
        // Kept whole, 10 MiB would take 40 MiB as decoded text.
        EXPECT_LT(after - before, 8 * 1024) << before << " KiB before, " << after << " KiB after";
#endif
    }
}

}  // namespace
