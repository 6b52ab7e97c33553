// The service end to end on a pseudo-terminal: bytes written by a fake scale
// come out of GET /.  The pty is reached through a symlink so an "unplug"
// (closing the master) and "re-plug" (a new pty at the same link) look to
// the service like a device going away and coming back.  The commands the
// reader sends on request, which no answer of the service shows yet, are
// tested on the reader run in this process (reader_thread.hpp).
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
#include "reader_thread.hpp"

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

// ---- commands to the scale, the reader in this process -------------------

using harness::counted;
using harness::outcomes;
using harness::wait_for;

// The reader in this process (reader_thread.hpp) on a pty scale.
class ReaderCommands : public testing::Test {
protected:
    void start(const std::string& algorithm, nlohmann::json keys = nlohmann::json::object()) {
        keys["ComPort"] = scale.port();
        ASSERT_TRUE(reader.start(algorithm, keys));
        scale.receive(0);
    }
    void stop() { reader.stop(); }

    // Reached by a link: a re-plugged pty may get another number, and the
    // old one may by then be another process's scale.
    harness::temp_dir links;
    harness::pty_scale scale{links.path / "scale"};
    harness::reader_thread reader;
};

constexpr auto zero = scale_command::zero, tare = scale_command::tare, clear = scale_command::clear_tare;
using outcome = command_outcome;

struct command_case {
    const char* algorithm;
    nlohmann::json keys;
    scale_command command;
    std::string written;  // what the scale is sent
    std::string answer;   // what it sends back
    outcome ends;
};

void PrintTo(const command_case& c, std::ostream* os) {
    *os << c.algorithm << " " << command_name(c.command) << " " << outcome_name(c.ends);
}

std::string toledo_frame(bool net, bool motion, const char* digits) {
    std::string f = "\x02";
    f += static_cast<char>(0x2C);  // XXXX.XX, x1
    f += static_cast<char>(0x10 | (net ? 0x01 : 0) | (motion ? 0x08 : 0));
    f += static_cast<char>(0x20);
    return f + digits + "\r";
}

// LF s r n m f value(10) unit(3) CR.
std::string sma_frame(const std::string& head, const std::string& value) {
    return "\n" + head + " " + std::string(10 - value.size(), ' ') + value + "kg \r";
}

class ReaderCommand : public ReaderCommands, public testing::WithParamInterface<command_case> {};

// The reader writes each protocol's own command (or the key's), and the
// scale's answer, or the reading that shows it, ends it.
TEST_P(ReaderCommand, WrittenAndEndedByWhatTheScaleSends) {
    const command_case& c = GetParam();
    start(c.algorithm, c.keys);
    outcomes got;
    ASSERT_NE(submit_command(c.command, got.taker()), 0u);
    EXPECT_EQ(scale.receive(c.written.size()), c.written);
    scale.send(c.answer);
    const std::optional<command_result> r = got.first();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->outcome, c.ends) << r->reason;
    EXPECT_EQ(got.calls(), 1u);
    EXPECT_EQ(counted(c.command, c.ends), 1u);
    if (c.ends == outcome::done) {
        EXPECT_TRUE(r->reading || c.answer.find(" A\r") != std::string::npos);
    }
    // An answer is neither a weight nor text that failed to parse (which
    // a silence would show by now).
    std::this_thread::sleep_for(400ms);
    const status::snapshot s = status::read();
    EXPECT_FALSE(s.last_unparsed_text) << *s.last_unparsed_text;
    EXPECT_FALSE(s.unparsed_for_ms) << "bytes counted as not parsing for " << *s.unparsed_for_ms << " ms";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(EachProtocol, ReaderCommand, testing::Values(
    command_case{"SICS", {}, zero, "Z\r\n", "Z A\r\n", outcome::done},
    command_case{"SICS", {}, zero, "Z\r\n", "Z I\r\n", outcome::not_possible},
    command_case{"SICS", {}, zero, "Z\r\n", "S S      1.00 kg\r\nZ +\r\n", outcome::out_of_range},
    command_case{"SICS", {}, tare, "T\r\n", "T S      1.25 kg\r\n", outcome::done},
    command_case{"SICS", {}, tare, "T\r\n", "T I\r\n", outcome::not_possible},
    command_case{"SICS", {}, clear, "TAC\r\n", "TAC A\r\n", outcome::done},
    command_case{"SICS", {}, clear, "TAC\r\n", "ES\r\n", outcome::unsupported},
    command_case{"SMA", {}, zero, "\nZ\r", sma_frame("Z1G ", "0.00"), outcome::done},
    command_case{"SMA", {}, zero, "\nZ\r", sma_frame("E1G ", "----------"), outcome::not_possible},
    command_case{"SMA", {}, tare, "\nT\r", sma_frame(" 1G ", "2.00") + sma_frame("Z1N ", "0.00"), outcome::done},
    command_case{"SMA", {}, clear, "\nC\r", sma_frame(" 1G ", "2.00"), outcome::done},
    command_case{"TOLEDO", {}, zero, "Z", toledo_frame(false, true, "000000") + toledo_frame(false, false, "000000"), outcome::done},
    command_case{"TOLEDO", {}, tare, "T", toledo_frame(true, false, "000000"), outcome::done},
    command_case{"TOLEDO", {{"ClearTareCommand", "C\r\n"}}, clear, "C\r\n", toledo_frame(false, false, "001250"), outcome::done},
    command_case{"ALG3", {{"ZeroCommand", "\u00ffZ"}}, zero, "\xffZ", "\x02+00012kg\x03\x02+00000kg\x03", outcome::done},
    command_case{"ALG1", {{"TareCommand", "T\r"}}, tare, "T\r", "\x02ST,NT,+0.000kg\x03", outcome::done},
    command_case{"ALG4", {{"ClearTareCommand", "C"}}, clear, "C", "W:+125kg\r\nW:+125kg\r\n", outcome::done}));
// clang-format on

TEST_F(ReaderCommands, NothingConfirmsItWithinTheTimeout) {
    start("TOLEDO", {{"CommandTimeoutMs", 300}});
    outcomes got;
    const auto sent = std::chrono::steady_clock::now();
    submit_command(zero, got.taker());
    EXPECT_EQ(scale.receive(1), "Z");
    scale.send(toledo_frame(false, false, "001250"));  // not zeroed
    const auto r = got.first();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->outcome, outcome::timed_out) << r->reason;
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 300ms);
    EXPECT_EQ(counted(zero, outcome::timed_out), 1u);
}

TEST_F(ReaderCommands, OneAtATimeAndNoPollOverAnAwaitedAnswer) {
    start("SICS", {{"PollCommand", "SI\r\n"}, {"PollIntervalMs", 50}});
    EXPECT_EQ(scale.receive(8, 1s), "SI\r\nSI\r\n");
    outcomes first, second;
    ASSERT_NE(submit_command(tare, first.taker()), 0u);
    // The second is refused at once, on this thread.
    EXPECT_EQ(submit_command(zero, second.taker()), 0u);
    ASSERT_EQ(second.calls(), 1u);
    EXPECT_EQ(second.first()->outcome, outcome::busy);
    // The command goes out, and then nothing more while its answer is awaited.
    const std::string written = scale.receive(64, 400ms);
    EXPECT_NE(written.find("T\r\n"), std::string::npos) << written;
    EXPECT_EQ(written.substr(written.find("T\r\n")), "T\r\n") << "a poll was written after the command";
    scale.send("T S      0.50 kg\r\n");
    ASSERT_TRUE(first.first());
    EXPECT_EQ(first.first()->outcome, outcome::done);
    ASSERT_TRUE(first.first()->reading);
    EXPECT_EQ(first.first()->reading->tare, "0.50");
    // Polls resume.
    EXPECT_EQ(scale.receive(4, 1s), "SI\r\n");
    EXPECT_EQ(counted(zero, outcome::busy), 1u);
}

TEST_F(ReaderCommands, RefusedAtOnceWhereNothingCanBeSent) {
    outcomes before;
    EXPECT_EQ(submit_command(zero, before.taker()), 0u);
    ASSERT_EQ(before.calls(), 1u);
    EXPECT_EQ(before.first()->outcome, outcome::port_closed);

    start("ALG3");  // no command without a key
    EXPECT_FALSE(command_supported(zero));
    outcomes none;
    EXPECT_EQ(submit_command(zero, none.taker()), 0u);
    ASSERT_EQ(none.calls(), 1u);
    EXPECT_EQ(none.first()->outcome, outcome::unsupported);
    stop();

    start("SICS");
    EXPECT_TRUE(command_supported(zero) && command_supported(tare) && command_supported(clear));
    scale.unplug();
    ASSERT_TRUE(wait_for([] { return !status::read().port_open; }));
    outcomes closed;
    EXPECT_EQ(submit_command(zero, closed.taker()), 0u);
    EXPECT_EQ(closed.first()->outcome, outcome::port_closed);
    scale.plug();
}

TEST_F(ReaderCommands, TheLineGoingEndsTheCommandInFlight) {
    start("SICS");
    outcomes got;
    submit_command(zero, got.taker());
    EXPECT_EQ(scale.receive(3), "Z\r\n");
    scale.unplug();
    const auto r = got.first();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->outcome, outcome::port_closed) << r->reason;
    scale.plug();
    ASSERT_TRUE(wait_for([] { return status::read().port_open; }));
    // And the next one goes out on the new line.
    outcomes next;
    ASSERT_NE(submit_command(zero, next.taker()), 0u);
    EXPECT_EQ(scale.receive(3), "Z\r\n");
    scale.send("Z A\r\n");
    ASSERT_TRUE(next.first());
    EXPECT_EQ(next.first()->outcome, outcome::done);
}

TEST_F(ReaderCommands, AWriteTheLineDoesNotTakeFailsLikeAPollsAndEndsTheCommand) {
    // A scale that sends XOFF and never XON holds the line up.
    start("TOLEDO", {{"FlowControl", "xonxoff"}});
    scale.send("\x13");
    std::this_thread::sleep_for(100ms);
    outcomes got;
    ASSERT_NE(submit_command(zero, got.taker()), 0u);
    const auto r = got.first();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->outcome, outcome::port_closed);
    EXPECT_NE(r->reason.find("write error"), std::string::npos) << r->reason;
    EXPECT_GE(status::read().count.read_errors, 1u);
    EXPECT_TRUE(wait_for([] { return status::read().port_open; }));
}

TEST_F(ReaderCommands, AForgottenCommandIsToldToNobodyButStillHoldsTheScale) {
    start("SICS");
    outcomes got;
    const command_ticket t = submit_command(zero, got.taker());
    EXPECT_EQ(scale.receive(3), "Z\r\n");
    forget_command(t);
    outcomes other;
    EXPECT_EQ(submit_command(tare, other.taker()), 0u);
    EXPECT_EQ(other.first()->outcome, outcome::busy);
    scale.send("Z A\r\n");
    ASSERT_TRUE(wait_for([] { return counted(zero, outcome::done) == 1; }));
    EXPECT_EQ(got.calls(), 0u);
    stop();
    EXPECT_EQ(got.calls(), 0u);
}

}  // namespace
