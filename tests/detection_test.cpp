// The detector's judgement without a port: a UART bit model (the
// simulator's, tools/uart_model.hpp) gives what each candidate setting
// would receive from a scale, with the error counts a driver keeps, which
// a pseudo-terminal cannot show (it carries whole bytes, no parity).
#include "scale/detection.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "uart_model.hpp"

namespace {

using detection::line_setting;
using serial::parity;

uart::line_format format_of(const line_setting& s) {
    return {s.baud_rate, s.data_bits,
            s.parity == parity::none   ? 'N'
            : s.parity == parity::even ? 'E'
                                       : 'O',
            s.stop_bits};
}

// What a candidate setting receives of frames sent one by one with the
// line idle between, as a scale sends its readings.
detection::trial heard_at(const std::vector<std::string>& frames, const uart::line_format& sender,
                          const line_setting& candidate, bool with_counts = true) {
    std::vector<std::uint8_t> bytes;
    detection::line_errors errors;
    for (const auto& f : frames) {
        const uart::received r = uart::receive(f, sender, format_of(candidate));
        bytes.insert(bytes.end(), r.bytes.begin(), r.bytes.end());
        errors.framing += r.framing;
        errors.parity += r.parity;
        errors.breaks += r.breaks;
    }
    detection::trial t;
    t.setting = candidate;
    t.heard = detection::judge(bytes, with_counts ? std::optional(errors) : std::nullopt);
    return t;
}

std::vector<std::string> repeated(const std::string& frame, int n = 5) { return std::vector<std::string>(n, frame); }

std::string toledo_frame() {
    // STX, SWA (point XXXX.XX, x1), SWB (kg), SWC, weight, tare, CR, checksum.
    std::string f =
        "\x02\x2C\x10\x20"
        "001250"
        "000000"
        "\r";
    unsigned sum = 0;
    for (unsigned char c : f) sum += c & 0x7F;
    return f + static_cast<char>((0x100 - (sum & 0xFF)) & 0x7F);
}

TEST(UartModel, TheSameFormatAtBothEndsGivesTheBytesBack) {
    const std::string text = "S S      1.25 kg\r\n\x02+00125kg\x03";
    for (const uart::line_format f : {uart::line_format{9600, 8, 'N', 1}, uart::line_format{2400, 7, 'E', 1},
                                      uart::line_format{1200, 7, 'O', 2}, uart::line_format{115200, 8, 'E', 1}}) {
        const uart::received r = uart::receive(text, f, f);
        EXPECT_EQ(r.bytes, text) << f.baud << " " << f.data_bits << f.parity << f.stop_bits;
        EXPECT_EQ(r.framing + r.parity + r.breaks, 0u);
    }
}

TEST(UartModel, WrongRatesAndFormatsGiveWhatAReceiverWould) {
    const std::string text = "S S      1.25 kg\r\n";
    // A receiver four times too fast sees every sender bit four times: the
    // start bit alone fills a character's first data bits, and zeros run
    // into the stop bit.
    const uart::received fast = uart::receive(text, {2400, 8, 'N', 1}, {9600, 8, 'N', 1});
    EXPECT_NE(fast.bytes, text);
    EXPECT_GT(fast.bytes.size(), text.size());
    EXPECT_GT(fast.framing + fast.breaks, 0u);
    const uart::received slow = uart::receive(text, {9600, 8, 'N', 1}, {2400, 8, 'N', 1});
    EXPECT_LT(slow.bytes.size(), text.size());
    // 0x00 at 1200 spans nine bits of zeros, more than a 9600 character:
    // a break, delivered as NUL.
    const uart::received brk = uart::receive(std::string(1, '\0'), {1200, 8, 'N', 1}, {9600, 8, 'N', 1});
    EXPECT_EQ(brk.breaks, 1u);
    EXPECT_EQ(brk.bytes, std::string(1, '\0'));
    // 7E1 read as 8N1: the parity bit becomes bit 7 (' ' has one bit set,
    // so its even parity bit is 1); 8N1 read as 7E1: a parity error for
    // every character with an odd count of ones.
    const uart::received as8 = uart::receive(" S", {9600, 7, 'E', 1}, {9600, 8, 'N', 1});
    EXPECT_EQ(as8.bytes, "\xA0S");
    const uart::received as7 = uart::receive(" S", {9600, 8, 'N', 1}, {9600, 7, 'E', 1});
    EXPECT_EQ(as7.bytes, " S");
    EXPECT_EQ(as7.parity, 1u);
}

// Each scale at its own setting, every candidate of the technician's list
// judged on what the bit model delivers to it: the right rate, data bits
// and parity come first, with the format.
struct scale_case {
    const char* name;
    std::vector<std::string> frames;
    line_setting sent;
    const char* format;
};

void PrintTo(const scale_case& c, std::ostream* os) { *os << c.name; }

class FindsTheLine : public testing::TestWithParam<scale_case> {};

TEST_P(FindsTheLine, BestIsTheScalesOwnSetting) {
    const scale_case& c = GetParam();
    std::vector<detection::trial> trials;
    for (const line_setting& s : detection::technician_order())
        trials.push_back(heard_at(c.frames, format_of(c.sent), s));
    const auto order = detection::rank(trials);
    const detection::trial& best = trials[order.front()];
    SCOPED_TRACE(detection::table(trials, order));
    ASSERT_TRUE(best.heard.readable);
    EXPECT_EQ(detection::name_of(best.setting), detection::name_of(c.sent));
    EXPECT_STREQ(best.heard.best_format()->alg->name, c.format);
    // The run stops at the first trial beyond doubt: it must be the best
    // of the whole list.
    for (std::size_t i = 0; i < trials.size(); ++i) {
        if (detection::beyond_doubt(trials[i])) {
            EXPECT_EQ(i, order.front()) << detection::name_of(trials[i].setting);
            break;
        }
    }
    // Another rate reads nothing.
    for (const auto& t : trials) {
        if (t.setting.baud_rate != c.sent.baud_rate) {
            EXPECT_FALSE(t.heard.readable) << detection::name_of(t.setting);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Detection, FindsTheLine,
    testing::Values(scale_case{"sics_7e1", repeated("S S      1.25 kg\r\n"), {9600, 7, parity::even, 1}, "SICS"},
                    scale_case{"sics_8n1", repeated("S D     12.50 kg\r\n"), {9600, 8, parity::none, 1}, "SICS"},
                    scale_case{"toledo_7o1", repeated(toledo_frame()), {9600, 7, parity::odd, 1}, "TOLEDO"},
                    scale_case{"sma_2400_8n1", repeated("\n 1G        1.25kg \r"), {2400, 8, parity::none, 1}, "SMA"},
                    scale_case{"alg3_4800_7e1", repeated("\x02+00125kg\x03"), {4800, 7, parity::even, 1}, "ALG3"},
                    scale_case{"alg2_1200_7e1", repeated("\x02+00125kg\r\x03"), {1200, 7, parity::even, 1}, "ALG2"},
                    scale_case{"alg4_19200", repeated("W:+125kg\r\n", 8), {19200, 8, parity::none, 1}, "ALG4"}),
    [](const testing::TestParamInfo<scale_case>& i) { return std::string(i.param.name); });

TEST(Detection, WithoutErrorCountsTheSameBytesTieAndTheListOrderDecides) {
    // What a pseudo-terminal shows: 7E1 data at 9600 is read alike at 8N1
    // and 7E1 when no parity bit is seen, and 9600 8N1 comes first.
    const auto frames = repeated("S S      1.25 kg\r\n");
    const line_setting sent{9600, 8, parity::none, 1};
    std::vector<detection::trial> trials{heard_at(frames, format_of(sent), {9600, 7, parity::even, 1}, false),
                                         heard_at(frames, format_of(sent), sent, false)};
    ASSERT_TRUE(trials[0].heard.readable && trials[1].heard.readable);
    EXPECT_EQ(detection::rank(trials).front(), 0u);
}

TEST(Detection, SilenceAndNoiseAreNothingReadable) {
    std::mt19937 random(7);
    std::vector<std::uint8_t> noise(20000);
    for (auto& b : noise) b = static_cast<std::uint8_t>(random());
    // Noise with STX and ETX in it often, and digits between.
    std::vector<std::uint8_t> framed_noise;
    for (int i = 0; i < 2000; ++i) {
        framed_noise.push_back(i % 7 == 0 ? 0x02 : i % 7 == 5 ? 0x03 : static_cast<std::uint8_t>(random()));
    }
    for (const auto* bytes : {&noise, &framed_noise}) {
        const detection::verdict v = detection::judge(*bytes, std::nullopt);
        EXPECT_FALSE(v.readable) << (v.best_format() ? v.best_format()->alg->name : "-");
    }
    std::vector<detection::trial> trials(2);
    trials[1].heard = detection::judge(noise, std::nullopt);
    trials[1].setting = {2400, 7, parity::even, 1};
    EXPECT_FALSE(detection::judge({}, std::nullopt).readable);
    EXPECT_EQ(detection::what_was_seen(trials),
              "bytes at 1 setting (most 20000 at 2400 7E1) but no frames of any format");
    EXPECT_EQ(detection::what_was_seen({detection::trial{}}), "no byte at any setting");
}

TEST(Detection, ConfigLinesAreTheKeysOfAWorkingConfiguration) {
    const uart::line_format sent{2400, 7, 'E', 1};
    detection::trial t = heard_at(repeated("S S      1.25 kg\r\n"), sent, {2400, 7, parity::even, 1});
    t.asked = true;
    std::string object = "{";
    for (const auto& l : detection::config_lines("COM3", t)) object += l + "\n";
    const nlohmann::json config = nlohmann::json::parse(object + "}");
    EXPECT_EQ(config, nlohmann::json::parse(R"({"ComPort": "COM3", "BaudRate": 2400, "DataBits": 7, "Parity": "E",
        "StopBits": 1, "ParserAlgorithm": "SICS", "PollCommand": "SI\r\n"})"));
    // Unasked, the scale sends by itself: no poll command.
    t.asked = false;
    EXPECT_EQ(detection::config_lines("COM3", t).back(), "\"ParserAlgorithm\": \"SICS\"");
}

TEST(Detection, SettingsLists) {
    ASSERT_TRUE(detection::parse_settings("9600-8N1,2400-7E1,4800 7O2"));
    EXPECT_EQ(detection::name_of(detection::parse_settings("9600-8N1,2400-7E1,4800 7O2")->back()), "4800 7O2");
    for (const char* bad : {"", "9600", "9600-8X1", "9600-9N1", "9600-8N3", "0-8N1", "9600-8N1,", "x-8N1", "9600-8N1x"})
        EXPECT_FALSE(detection::parse_settings(bad)) << bad;
    EXPECT_EQ(detection::technician_order().size(), 11u);
}

}  // namespace
