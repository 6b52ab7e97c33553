// Decoding and buffering of what the scale sends, without a port: the
// reader's take_text() is fed text in chunks as reads would bring it.
#include <gtest/gtest.h>

#include <random>
#include <vector>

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

}  // namespace
