// Decoding and buffering of what the scale sends, without a port: the
// reader's take_text() is fed text in chunks as reads would bring it.  And
// the reader itself, in this process on a pseudo-terminal scale, with the
// commands it sends on request.
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "pty_scale.hpp"
#include "reader_thread.hpp"
#include "reference_reader.hpp"
#include "scale/receive_buffer.hpp"
#include "scale/utf8.hpp"
#include "scale/weight_parsers.hpp"

namespace {

std::u32string decode_chunks(const std::vector<std::string>& chunks) {
    utf8_state st;
    std::u32string out;
    for (const auto& c : chunks) {
        decode_utf8(st, reinterpret_cast<const std::uint8_t*>(c.data()), c.size(), out);
    }
    return out;
}

TEST(DecodeUtf8, DropsInvalidBytesAndKeepsWhatFollows) {
    struct {
        const char* name;
        std::vector<std::string> chunks;
        std::u32string expected;
    } cases[] = {
        // clang-format off
        {"ascii", {"+025.5kg\r\n"}, U"+025.5kg\r\n"},
        {"truncated then ascii", {"\xE2\x41"}, U"A"},
        {"ff vanishes", {"1\xFF" "2"}, U"12"},
        {"stray continuation", {"\x80\xBF" "7"}, U"7"},
        {"overlong slash", {"\xC0\xAF" "x"}, U"x"},
        {"overlong three-byte", {"\xE0\x80\xAF" "x"}, U"x"},
        {"surrogate", {"\xED\xA0\x80" "x"}, U"x"},
        {"past U+10FFFF", {"\xF4\x90\x80\x80" "x"}, U"x"},
        {"two-byte digit", {"\xD9\xA3\xD9\xA4"}, U"\u0663\u0664"},
        {"four-byte", {"\xF0\x9F\x98\x80"}, U"\U0001F600"},
        {"broken sequence restarts at a lead byte", {"\xE2\x82\xD9\xA3"}, U"\u0663"},
        // A character split between two reads is completed, not lost.
        {"split two-byte", {"\x02\xD9", "\xA3\x03"}, U"\x02\u0663\x03"},
        {"split three-byte", {"\xE2", "\x82", "\xAC"}, U"\u20AC"},
        {"split four-byte", {"\xF0\x9F\x98", "\x80"}, U"\U0001F600"},
        {"split then invalid", {"\xE2\x82", "A"}, U"A"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_chunks(c.chunks), c.expected);
    }
}

// Feeds the chunks through take_text and returns every weight published,
// plus the buffer left behind.  An empty chunk is a read that brought
// nothing (the line fell silent).
struct feed_result {
    std::vector<std::uint64_t> weights;
    std::u32string buffer;
};

feed_result feed(const std::string& algorithm, const std::vector<std::u32string>& chunks) {
    nlohmann::json config = {{"ParserAlgorithm", algorithm}};
    feed_result r;
    auto publish = [&](std::uint64_t w) { r.weights.push_back(w); };
    for (const auto& c : chunks) {
        if (c.empty()) {
            take_idle(r.buffer, algorithm, config, publish);
        } else {
            take_text(r.buffer, c, algorithm, config, publish);
        }
    }
    return r;
}

using W = std::vector<std::uint64_t>;

TEST(TakeText, FramingAsTheScaleSendsIt) {
    struct {
        const char* name;
        const char* algorithm;
        std::vector<std::u32string> chunks;
        W weights;
    } cases[] = {
        // clang-format off
        {"two frames in one read, leading text dropped", "ALG3",
         {U"xx\x02+025.5kg\x03\x02+026.0kg\x03"}, {25, 26}},
        {"frame split between reads", "ALG3", {U"\x02+0", U"17", U"kg\x03"}, {17}},
        {"CR after ETX is outside the frame", "ALG2", {U"\x02" U"125\x03\r"}, {}},
        {"CR inside the frame", "ALG2", {U"\x02" U"125\r\x03"}, {125}},
        {"stale ETX before the STX", "ALG3", {U"\x03\x02" U"12", U",5\x03"}, {12}},
        {"unknown name cuts and discards", "alg3", {U"\x02" U"12\x03\x02" U"13\x03"}, {}},
        {"ALG1 joins the frame's digits", "ALG1", {U"\x02ST,GS,+025kg\r\n\x03"}, {25}},
        {"no ETX ever", "ALG3", {U"\x02" U"12", U"34", U"56"}, {}},
        {"ALG4 gathers 20 characters", "ALG4", {U"W:+125kg\r\n", U"W:+126kg\r\n"}, {126}},
        {"ALG4 takes a number that ends the read", "ALG4", {U"W:+125kg\r\nW:+126kg\r\nW:+127kg"}, {127}},
        {"ALG4 waits for a run at the end of a read", "ALG4", {U"W:+125kg\r\nW:+126kg\r\nW:+12"}, {}},
        {"ALG4 run completed by the next read", "ALG4", {U"W:+125kg\r\nW:+126kg\r\nW:+12", U"7kg"}, {127}},
        {"ALG4 run completed by silence", "ALG4", {U"W:+125kg\r\nW:+126kg\r\nW:+127", U""}, {127}},
        {"silence without a pending run", "ALG4", {U"W:+125kg\r\nW:+1", U"", U""}, {}},
        {"silence changes nothing for frames", "ALG3", {U"\x02" U"12", U"", U"\x03"}, {12}},
        {"ALG4 starts afresh after a weight", "ALG4",
         {U"W:+125kg\r\nW:+126kg\r\n", U"W:+7kg\r\n", U"abcdefghijklm"}, {126, 7}},
        {"ALG4 ignores non-ASCII digits", "ALG4", {U"abcdefghijklmnopqrstuvwxyz\u0663\u0664"}, {}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(feed(c.algorithm, c.chunks).weights, c.weights);
    }
}

TEST(TakeText, Alg4NeverPublishesANumberCutByAReadBoundary) {
    const std::u32string stream = U"W:+125kg\r\nW:+126kg\r\nW:+127kg\r\nW:+128";
    for (std::size_t at = 0; at <= stream.size(); ++at) {
        SCOPED_TRACE("split at " + std::to_string(at));
        const W weights = feed("ALG4", {stream.substr(0, at), stream.substr(at), U""}).weights;
        // Each weight is one the scale sent whole, never a piece of one.
        ASSERT_FALSE(weights.empty());
        for (auto w : weights) EXPECT_TRUE(w >= 125 && w <= 128) << w;
    }
}

TEST(TakeText, Alg4ReadsThatAllEndInsideANumberKeepTheBufferSmall) {
    // Every read ends inside a number, so every buffer is held back; the
    // digits that can still matter, leading zeros and all, survive the cut.
    nlohmann::json config = {{"ParserAlgorithm", "ALG4"}};
    std::u32string buffer;
    W weights;
    auto publish = [&](std::uint64_t w) { weights.push_back(w); };
    std::size_t largest = 0;
    for (int i = 0; i < 100000; ++i) {
        take_text(buffer, U"W:+12kg\r\nW:+0012", "ALG4", config, publish);
        largest = std::max(largest, buffer.size());
    }
    EXPECT_LE(largest, 4096u + 32);
    EXPECT_TRUE(weights.empty());
    take_text(buffer, U"3kg\r\n", "ALG4", config, publish);
    EXPECT_EQ(weights, W{123});
}

TEST(TakeText, BufferLeftBehindHoldsOnlyAPendingFrame) {
    // clang-format off
    EXPECT_EQ(feed("ALG3", {U"\x02" U"1\x03" U"junk\x03junk\x02" U"2"}).buffer, U"\x02" U"2");
    // clang-format on
    EXPECT_EQ(feed("ALG3", {U"text without any frame"}).buffer, U"");
}

TEST(TakeText, BoundedBufferGivesTheSameWeightsAsAnUnboundedOne) {
    // Runs of digits long enough to overflow 64 bits, and long stretches
    // without any, are what bounding could get wrong.
    const std::u32string pieces[] = {U"\x02",
                                     U"\x03",
                                     U"\r",
                                     U"\n",
                                     U"kg",
                                     U"W:+",
                                     U"0",
                                     U"7",
                                     U"123",
                                     U"99999999999",
                                     U"00000000000000000000",
                                     U"abcdefghijklmnopqrstu",
                                     U"\u0663",
                                     U" "};
    std::mt19937 rng(12345);
    for (const char* algorithm : {"ALG1", "ALG2", "ALG3", "ALG4"}) {
        for (int round = 0; round < 300; ++round) {
            std::vector<std::u32string> chunks;
            int n_chunks = 1 + static_cast<int>(rng() % 12);
            for (int i = 0; i < n_chunks; ++i) {
                std::u32string chunk;
                int n = static_cast<int>(rng() % 8);
                for (int k = 0; k < n; ++k) chunk += pieces[rng() % std::size(pieces)];
                chunks.push_back(chunk);
            }
            SCOPED_TRACE(std::string(algorithm) + " round " + std::to_string(round));
            ASSERT_EQ(feed(algorithm, chunks).weights, reference::weights_of(algorithm, chunks));
        }
    }
}

TEST(TakeText, TenMegabytesWithoutFramingOrDigitsKeepTheBufferSmall) {
    const std::u32string letters(64 * 1024, U'a');
    const std::u32string digits(64 * 1024, U'9');      // one endless run, too long for any weight
    const std::u32string pending = U"\x02" + letters;  // a frame that never ends
    struct {
        const char* algorithm;
        const std::u32string& chunk;
        std::size_t bound;
    } cases[] = {
        {"ALG3", letters, 0},
        {"ALG3", pending, max_pending_frame},
        {"ALG4", letters, 20},
        {"ALG4", digits, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.algorithm);
        nlohmann::json config = {{"ParserAlgorithm", c.algorithm}};
        std::u32string buffer;
        std::size_t largest = 0;
        W weights;
        for (int i = 0; i < 160; ++i) {  // 160 reads of 64 Ki characters: 10 MiB
            take_text(buffer, c.chunk, c.algorithm, config, [&](std::uint64_t w) { weights.push_back(w); });
            largest = std::max(largest, buffer.size());
        }
        EXPECT_LE(largest, c.bound);
        EXPECT_TRUE(weights.empty());
        // And the stream still works once the scale behaves.
        // clang-format off
        take_text(buffer, U"\x03\x02" U"42kg\x03 W:+42kg\r\n", c.algorithm, config,
                  [&](std::uint64_t w) { weights.push_back(w); });
        // clang-format on
        EXPECT_EQ(weights, W{42});
    }
}

// ---- the reader on a pseudo-terminal: commands ---------------------------

using namespace std::chrono_literals;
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

    harness::pty_scale scale;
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
