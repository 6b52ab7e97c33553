// The POSIX serial layer against pseudo-terminals: the test holds the master
// side and plays the scale; the port under test opens the slave.
#include "platform/serial_port.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <termios.h>
#include <unistd.h>

#include "pty_scale.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;

using harness::pty_scale;
// The scale's side is a pty left as the kernel makes it, so every setting
// seen is the port's own doing.
constexpr auto as_opened = pty_scale::line::as_opened;

std::string text(const bytes& b) { return std::string(b.begin(), b.end()); }

serial::settings line(const std::string& device) {
    serial::settings s;
    s.device = device;
    return s;  // 9600 8N1, 200 ms, as the reader opens it
}

// Reads the way the reader does until `count` bytes came, giving up after a
// bounded number of turns so a broken port fails instead of hanging.
bytes receive(serial::port& p, std::size_t count) {
    bytes got;
    for (int turn = 0; turn < 100 && got.size() < count; ++turn) {
        const std::size_t waiting = p.bytes_waiting();
        std::uint8_t buf[512];
        const std::size_t want = waiting ? std::min(waiting, sizeof buf) : 1;
        const std::size_t n = p.read(buf, want);
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

bytes all_byte_values() {
    bytes b;
    for (int v = 0; v < 256; ++v) b.push_back(static_cast<std::uint8_t>(v));
    return b;
}

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const serial::serial_error& e) {
        return e.what();
    }
    return "(no serial_error)";
}

TEST(SerialPort, DeliversEveryByteValueUnchanged) {
    // CR, LF, STX/ETX, XON/XOFF, the interrupt, quit and EOF characters,
    // 0xFF: a cooked or stripping line would translate or swallow some.
    pty_scale scale{{}, as_opened};
    auto p = serial::port::open(line(scale.device()));
    const bytes sent = all_byte_values();
    scale.send(text(sent));
    EXPECT_EQ(receive(p, sent.size()), sent);
}

TEST(SerialPort, BytesWaitingCountsWhatArrived) {
    pty_scale scale{{}, as_opened};
    auto p = serial::port::open(line(scale.device()));
    const bytes frame = {0x02, '+', '2', '5', 'k', 'g', 0x0D, 0x03};
    scale.send(text(frame));
    std::size_t waiting = 0;
    for (int i = 0; i < 100 && waiting < frame.size(); ++i) {
        waiting = p.bytes_waiting();
        if (waiting < frame.size()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(waiting, frame.size());
    std::uint8_t buf[16];
    ASSERT_EQ(p.read(buf, waiting), frame.size());
    EXPECT_EQ(bytes(buf, buf + frame.size()), frame);
    EXPECT_EQ(p.bytes_waiting(), 0u);
}

TEST(SerialPort, SilentLineReadsNothingAfterTheTimeout) {
    pty_scale scale{{}, as_opened};
    auto s = line(scale.device());
    s.read_timeout = std::chrono::milliseconds(50);
    auto p = serial::port::open(s);
    std::uint8_t buf[4];
    EXPECT_EQ(p.read(buf, 1), 0u);
    EXPECT_EQ(p.read(buf, sizeof buf), 0u);
    EXPECT_TRUE(p.is_open());
}

TEST(SerialPort, ByteArrivingDuringTheWaitIsReturned) {
    pty_scale scale{{}, as_opened};
    auto s = line(scale.device());
    s.read_timeout = std::chrono::seconds(20);  // far longer than the sender's delay
    auto p = serial::port::open(s);
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        scale.send("7");
    });
    std::uint8_t buf[8];
    const std::size_t n = p.read(buf, sizeof buf);
    sender.join();
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(buf[0], '7');
}

// An unplug must surface as an error within a few calls, whichever call the
// caller happens to make, never as empty reads for ever.
TEST(SerialPort, UnplugIsAnErrorNotSilence) {
    struct step {
        const char* name;
        bool ask_waiting_first;
        bool data_in_flight;
    };
    for (const step c : {step{"read only", false, false}, step{"waiting then read", true, false},
                         step{"with queued data", true, true}}) {
        SCOPED_TRACE(c.name);
        pty_scale scale{{}, as_opened};
        auto p = serial::port::open(line(scale.device()));
        if (c.data_in_flight) scale.send("123");
        scale.unplug();
        std::string err;
        for (int turn = 0; turn < 20 && err.empty(); ++turn) {
            try {
                std::uint8_t buf[16];
                const std::size_t waiting = c.ask_waiting_first ? p.bytes_waiting() : 0;
                p.read(buf, waiting ? waiting : 1);
            } catch (const serial::serial_error& e) {
                err = e.what();
            }
        }
        EXPECT_NE(err.find("disconnected"), std::string::npos) << err;
        EXPECT_NE(err.find(scale.device()), std::string::npos) << err;
        p.close();  // a gone device still closes
        EXPECT_FALSE(p.is_open());
    }
}

// A wait on a silent line, the reader's when nothing comes, ends for each
// of the things that matter, long before its timeout, and read() then says
// which.
TEST(SerialPort, WaitEndsForAByteAnUnplugOrTheWakeSignal) {
    using namespace std::chrono;
    enum class then { byte, disconnected, silence };
    struct step {
        const char* name;
        std::function<void(pty_scale&, serial::wake_signal&)> cause;
        then read;
    };
    const step steps[] = {
        {"a byte", [](pty_scale& s, serial::wake_signal&) { s.send("7"); }, then::byte},
        {"an unplug", [](pty_scale& s, serial::wake_signal&) { s.unplug(); }, then::disconnected},
        {"the wake signal", [](pty_scale&, serial::wake_signal& w) { w.raise(); }, then::silence},
    };
    // Far longer than the cause's delay (and the 10 s allowed); a wait
    // that missed the cause fails the test rather than hanging it.
    const auto long_wait = seconds(20);
    auto waited = [long_wait](serial::port& p, serial::wake_signal& w) {
        const auto start = steady_clock::now();
        EXPECT_TRUE(p.wait(long_wait, w)) << "timed out";
        return duration_cast<milliseconds>(steady_clock::now() - start).count();
    };
    for (const step& c : steps) {
        SCOPED_TRACE(c.name);
        pty_scale scale{{}, as_opened};
        auto s = line(scale.device());
        s.read_timeout = milliseconds(50);
        auto p = serial::port::open(s);
        serial::wake_signal wake;
        std::thread cause([&] {
            std::this_thread::sleep_for(milliseconds(100));
            c.cause(scale, wake);
        });
        EXPECT_LT(waited(p, wake), 10'000);
        cause.join();
        std::uint8_t buf[8];
        if (c.read == then::disconnected) {
            EXPECT_NE(error_of([&] { p.read(buf, sizeof buf); }).find("disconnected"), std::string::npos);
            continue;
        }
        EXPECT_EQ(p.read(buf, sizeof buf), c.read == then::byte ? 1u : 0u);
        // Raised stays raised: a wait begun later ends at once too.
        if (c.read == then::silence) {
            EXPECT_LT(waited(p, wake), 10'000);
        }
    }
}

// A read given the wake signal ends when it is raised, long before its
// timeout, having read nothing; bytes on the line are read all the same,
// raised or not, and once lowered a silence is a silence again.
TEST(SerialPort, ReadEndsForTheWakeSignalButNeverLeavesBytes) {
    using namespace std::chrono;
    pty_scale scale{{}, as_opened};
    auto p = serial::port::open(line(scale.device()));
    serial::wake_signal wake;
    std::uint8_t buf[8];
    bool woken = false;
    std::thread raise([&] {
        std::this_thread::sleep_for(milliseconds(100));
        wake.raise();
    });
    const auto start = steady_clock::now();
    EXPECT_EQ(p.read(buf, sizeof buf, seconds(20), wake, woken), 0u);
    raise.join();
    EXPECT_TRUE(woken);
    EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - start).count(), 10'000);
    scale.send("42");
    for (int i = 0; i < 1000 && p.bytes_waiting() < 2; ++i) std::this_thread::sleep_for(milliseconds(5));
    EXPECT_EQ(p.read(buf, sizeof buf, seconds(20), wake, woken), 2u);
    EXPECT_FALSE(woken);
    wake.lower();
    EXPECT_EQ(p.read(buf, sizeof buf, milliseconds(50), wake, woken), 0u);
    EXPECT_FALSE(woken);
}

TEST(SerialPort, WaitOnASilentLineEndsAfterItsTimeoutSayingSo) {
    pty_scale scale{{}, as_opened};
    auto p = serial::port::open(line(scale.device()));
    serial::wake_signal wake;
    EXPECT_FALSE(p.wait(std::chrono::milliseconds(50), wake));
    EXPECT_FALSE(p.wait(std::chrono::milliseconds(0), wake));
    EXPECT_TRUE(p.is_open());
}

TEST(SerialPort, SecondOpenIsRefusedAsInUseUntilTheFirstCloses) {
    pty_scale scale{{}, as_opened};
    auto first = serial::port::open(line(scale.device()));
    const std::string err = error_of([&] { serial::port::open(line(scale.device())); });
    EXPECT_NE(err.find("in use"), std::string::npos) << err;
    EXPECT_NE(err.find(scale.device()), std::string::npos) << err;

    first.close();
    auto again = serial::port::open(line(scale.device()));
    EXPECT_TRUE(again.is_open());
    scale.send("x");
    EXPECT_EQ(receive(again, 1), bytes{'x'});
}

TEST(SerialPort, OpenFailuresNameTheDeviceAndTheCause) {
    struct bad {
        const char* device;
        int data_bits;
        int stop_bits;
        std::uint32_t baud;
        const char* cause;
    };
    const bad cases[] = {
        {"/dev/no-such-scale", 8, 1, 9600, "No such file or directory"},
        {"/dev/null", 8, 1, 9600, "not a serial device"},
        {"/dev/no-such-scale", 9, 1, 9600, "data bits 9"},
        {"/dev/no-such-scale", 8, 3, 9600, "stop bits 3"},
        {"/dev/no-such-scale", 8, 1, 0, "baud rate 0"},
    };
    for (const bad& c : cases) {
        SCOPED_TRACE(c.cause);
        serial::settings s = line(c.device);
        s.data_bits = c.data_bits;
        s.stop_bits = c.stop_bits;
        s.baud_rate = c.baud;
        const std::string err = error_of([&] { serial::port::open(s); });
        EXPECT_NE(err.find(c.device), std::string::npos) << err;
        EXPECT_NE(err.find(c.cause), std::string::npos) << err;
    }
}

TEST(SerialPort, AppliesLineFormatAndDescribesIt) {
    struct row {
        std::uint32_t baud;
        int data_bits;
        serial::parity parity;
        int stop_bits;
        tcflag_t kept;
        speed_t speed;
        const char* described;
    };
    // A pty forces CS8 without parity and keeps the rest, so the stop bits
    // and the odd/even choice show what was asked.
    const row rows[] = {
        {9600, 8, serial::parity::none, 1, 0, B9600, " 9600 8N1"},
        {19200, 7, serial::parity::even, 2, CSTOPB, B19200, " 19200 7E2"},
        {1200, 5, serial::parity::odd, 1, PARODD, B1200, " 1200 5O1"},
        // Not a termios code: carried as a number (BOTHER, reported as
        // CBAUDEX with no rate bits).
        {12345, 8, serial::parity::none, 1, 0, CBAUDEX, " 12345 8N1"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.described);
        pty_scale scale{{}, as_opened};
        serial::settings s = line(scale.device());
        s.baud_rate = r.baud;
        s.data_bits = r.data_bits;
        s.parity = r.parity;
        s.stop_bits = r.stop_bits;
        auto p = serial::port::open(s);
        const termios t = scale.line_settings();
        EXPECT_EQ(t.c_cflag & (PARODD | CSTOPB), r.kept);
        EXPECT_EQ(t.c_cflag & CBAUD, r.speed);
        EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t{CLOCAL | CREAD});
        EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
        EXPECT_EQ(p.description(), scale.device() + r.described);
    }
}

TEST(SerialPort, ClosedPortRefusesUseAndCanBeReopened) {
    pty_scale scale{{}, as_opened};
    serial::port p;
    EXPECT_FALSE(p.is_open());
    EXPECT_NE(error_of([&] { p.bytes_waiting(); }), "(no serial_error)");

    p = serial::port::open(line(scale.device()));
    serial::port moved = std::move(p);
    EXPECT_TRUE(moved.is_open());
    moved.close();
    EXPECT_FALSE(moved.is_open());
    std::uint8_t buf[1];
    EXPECT_NE(error_of([&] { moved.read(buf, 1); }), "(no serial_error)");
    moved.close();  // closing twice is harmless

    moved = serial::port::open(line(scale.device()));
    scale.send("z");
    EXPECT_EQ(receive(moved, 1), bytes{'z'});
}

}  // namespace

namespace {

TEST(SerialPort, FlowControlIsAppliedAsAsked) {
    struct row {
        serial::flow_control flow;
        tcflag_t iflag, cflag;
        const char* described;
    };
    const row rows[] = {
        {serial::flow_control::none, 0, 0, " 9600 8N1"},
        {serial::flow_control::xonxoff, IXON | IXOFF, 0, " 9600 8N1 xonxoff"},
        {serial::flow_control::rtscts, 0, CRTSCTS, " 9600 8N1 rtscts"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.described);
        pty_scale scale{{}, as_opened};
        serial::settings s = line(scale.device());
        s.flow = r.flow;
        auto p = serial::port::open(s);
        const termios t = scale.line_settings();
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF), r.iflag);
        EXPECT_EQ(t.c_cflag & CRTSCTS, r.cflag);
        EXPECT_EQ(p.description(), scale.device() + r.described);
    }
}

TEST(SerialPort, WriteReachesTheScaleAndGivesUpOnALineThatTakesNothing) {
    pty_scale scale{{}, as_opened};
    auto p = serial::port::open(line(scale.device()));
    const std::string command = "SI\r\n";
    p.write(reinterpret_cast<const std::uint8_t*>(command.data()), command.size(), std::chrono::milliseconds(100));
    std::string got;
    for (int turn = 0; turn < 200 && got != command; ++turn) {
        char buf[64];
        const ssize_t n = ::read(scale.master(), buf, sizeof buf);
        if (n > 0)
            got.append(buf, static_cast<std::size_t>(n));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(got, command);

    // Nobody reads the other end: the queue fills and the write gives up
    // after its timeout instead of blocking.
    const std::vector<std::uint8_t> block(4096, 'x');
    std::string error = "(no serial_error)";
    for (int i = 0; i < 1000 && error == "(no serial_error)"; ++i)
        error = error_of([&] { p.write(block.data(), block.size(), std::chrono::milliseconds(50)); });
    EXPECT_NE(error.find("write timed out"), std::string::npos) << error;
}

}  // namespace
