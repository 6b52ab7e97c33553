// The makers' protocols, frame by frame as their manuals lay them out, and
// framed by the receive buffer from a stream (junk, splits, checksums).
#include "scale/protocols.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scale/algorithms.hpp"
#include "scale/reading.hpp"
#include "scale/receive_buffer.hpp"
#include "scale/weight_parsers.hpp"

namespace {

using protocol::frame_result;

std::u32string bytes(const std::string& s) {
    std::u32string out;
    for (unsigned char c : s) out += static_cast<char32_t>(c);
    return out;
}

std::string checksum_of(const std::string& frame) {
    unsigned sum = 0;
    for (unsigned char c : frame) sum += c & 0x7F;
    return std::string(1, static_cast<char>((0x100 - (sum & 0xFF)) & 0x7F));
}

enum class sum { none, right, wrong };

// STX SWA SWB SWC weight [tare] CR [checksum].  SWA carries bit 5 and the
// increment x1 (bits 4-3 = 01) besides the decimal code.
std::string toledo(unsigned code, unsigned b, unsigned c, const std::string& weight, const std::string& tare = "",
                   sum s = sum::none, unsigned a_extra = 0) {
    std::string f = "\x02";
    f += static_cast<char>(0x28 | code | a_extra);
    f += static_cast<char>(b);
    f += static_cast<char>(c);
    f += weight + tare + "\r";
    if (s == sum::right) f += checksum_of(f);
    if (s == sum::wrong) f += static_cast<char>((checksum_of(f)[0] + 1) & 0x7F);
    return f;
}

// LF s r n m f value unit CR: status, range, mode and motion in head, the
// value right-aligned in 10, the unit left-aligned in 3.
std::string sma(const std::string& head, const std::string& value, const std::string& unit) {
    return "\n" + head + " " + std::string(10 - value.size(), ' ') + value + unit + std::string(3 - unit.size(), ' ') +
           "\r";
}

// What a frame is expected to say; unset members are expected absent.
struct expect {
    using text = std::optional<std::string>;
    using flag = std::optional<bool>;
    expect(frame_result::kind what_, std::uint64_t weight_ = 0, text display_ = {}, text unit_ = {}, flag stable_ = {},
           flag net_ = {}, flag overload_ = {}, flag underload_ = {}, text tare_ = {})
        : what(what_),
          weight(weight_),
          display(std::move(display_)),
          unit(std::move(unit_)),
          stable(stable_),
          net(net_),
          overload(overload_),
          underload(underload_),
          tare(std::move(tare_)) {}
    frame_result::kind what;
    std::uint64_t weight;
    text display, unit;
    flag stable, net, overload, underload;
    text tare;
};

struct frame_case {
    const char* name;
    frame_result (*parse)(std::u32string_view, bool);
    std::string frame;
    expect want;
};

constexpr unsigned kg = 0x10, net = 0x01, minus = 0x02, range = 0x04, motion = 0x08;
constexpr auto none = std::nullopt;

// clang-format off
const std::vector<frame_case> frame_cases = {
    // Toledo: every decimal code, each status bit that changes the reading.
    {"toledo XXXX00", protocol::parse_toledo, toledo(0, kg, 0, "000123"), {frame_result::with_value, 12300, "12300", "kg", true, false, false, none}},
    {"toledo XXXXX0", protocol::parse_toledo, toledo(1, kg, 0, "000123"), {frame_result::with_value, 1230, "1230", "kg", true, false, false, none}},
    {"toledo XXXXXX", protocol::parse_toledo, toledo(2, kg, 0, "001234"), {frame_result::with_value, 1234, "1234", "kg", true, false, false, none}},
    {"toledo XXXXX.X", protocol::parse_toledo, toledo(3, kg, 0, "012345"), {frame_result::with_value, 1234, "1234.5", "kg", true, false, false, none}},
    {"toledo XXXX.XX", protocol::parse_toledo, toledo(4, kg, 0, "001250"), {frame_result::with_value, 12, "12.50", "kg", true, false, false, none}},
    {"toledo XXX.XXX zero", protocol::parse_toledo, toledo(5, kg, 0, "000000"), {frame_result::with_value, 0, "0.000", "kg", true, false, false, none}},
    {"toledo XX.XXXX", protocol::parse_toledo, toledo(6, kg, 0, "012345"), {frame_result::with_value, 1, "1.2345", "kg", true, false, false, none}},
    {"toledo X.XXXXX", protocol::parse_toledo, toledo(7, kg, 0, "012345"), {frame_result::with_value, 0, "0.12345", "kg", true, false, false, none}},
    {"toledo negative", protocol::parse_toledo, toledo(4, kg | minus, 0, "001250"), {frame_result::with_value, 12, "-12.50", "kg", true, false, false, none}},
    {"toledo net", protocol::parse_toledo, toledo(4, kg | net, 0, "001250"), {frame_result::with_value, 12, "12.50", "kg", true, true, false, none}},
    {"toledo motion", protocol::parse_toledo, toledo(4, kg | motion, 0, "001250"), {frame_result::with_value, 12, "12.50", "kg", false, false, false, none}},
    {"toledo lb", protocol::parse_toledo, toledo(4, 0, 0, "001250"), {frame_result::with_value, 12, "12.50", "lb", true, false, false, none}},
    {"toledo grams override kg", protocol::parse_toledo, toledo(2, kg, 0x01, "000500"), {frame_result::with_value, 500, "500", "g", true, false, false, none}},
    {"toledo print request changes nothing", protocol::parse_toledo, toledo(4, kg, 0x08, "001250"), {frame_result::with_value, 12, "12.50", "kg", true, false, false, none}},
    {"toledo parity bits ignored", protocol::parse_toledo, toledo(4, kg | 0x80, 0x80, "001250", "", sum::none, 0x80), {frame_result::with_value, 12, "12.50", "kg", true, false, false, none}},
    {"toledo out of range: no value", protocol::parse_toledo, toledo(4, kg | range, 0, "999999"), {frame_result::no_value, 0, none, "kg", true, false, true, none}},
    {"toledo long with tare", protocol::parse_toledo, toledo(4, kg | net, 0, "001250", "000150"), {frame_result::with_value, 12, "12.50", "kg", true, true, false, none, "1.50"}},
    {"toledo short, checksum right", protocol::parse_toledo, toledo(4, kg, 0, "001250", "", sum::right), {frame_result::with_value, 12, "12.50", "kg", true, false, false, none}},
    {"toledo long, checksum right", protocol::parse_toledo, toledo(4, kg, 0, "001250", "000150", sum::right), {frame_result::with_value, 12, "12.50", "kg", true, false, false, none, "1.50"}},
    {"toledo short, checksum wrong", protocol::parse_toledo, toledo(4, kg, 0, "001250", "", sum::wrong), {frame_result::bad_checksum}},
    {"toledo long, checksum wrong", protocol::parse_toledo, toledo(4, kg, 0, "001250", "000150", sum::wrong), {frame_result::bad_checksum}},
    {"toledo status word A without bit 5", protocol::parse_toledo, std::string("\x02\x08\x10\x00" "001250\r", 11), {frame_result::ignored}},
    // One maker's indicators send bit 6 of status word A set as well.
    {"toledo status word A with bit 6", protocol::parse_toledo, toledo(4, kg, 0, "001250", "", sum::right, 0x40), {frame_result::with_value, 12, "12.50", "kg", true, false, false, none}},
    // Status word C bits 2-0: 000 lb or kg as word B says, 001 g, 010 t; no
    // unit for the codes no manual gives, rather than one the scale never showed.
    {"toledo tonnes override kg", protocol::parse_toledo, toledo(5, kg, 0x02, "002500"), {frame_result::with_value, 2, "2.500", "t", true, false, false, none}},
    {"toledo tonnes override lb", protocol::parse_toledo, toledo(5, 0, 0x02, "002500"), {frame_result::with_value, 2, "2.500", "t", true, false, false, none}},
    {"toledo unit code 011", protocol::parse_toledo, toledo(4, kg, 0x03, "001250"), {frame_result::with_value, 12, "12.50", none, true, false, false, none}},
    {"toledo unit code 100", protocol::parse_toledo, toledo(4, kg, 0x04, "001250"), {frame_result::with_value, 12, "12.50", none, true, false, false, none}},

    // SICS: the answers to SI, S, SIR and SR.
    {"sics stable", protocol::parse_sics, "S S     100.00 g\r\n", {frame_result::with_value, 100, "100.00", "g", true, none, false, false}},
    {"sics dynamic negative", protocol::parse_sics, "S D     -12.50 kg\r\n", {frame_result::with_value, 12, "-12.50", "kg", false, none, false, false}},
    {"sics zero keeps its decimals", protocol::parse_sics, "S S      0.000 kg\r\n", {frame_result::with_value, 0, "0.000", "kg", true, none, false, false}},
    {"sics leading zeros dropped", protocol::parse_sics, "S S    0012.50 lb\r\n", {frame_result::with_value, 12, "12.50", "lb", true, none, false, false}},
    {"sics overload", protocol::parse_sics, "S +\r\n", {frame_result::no_value, 0, none, none, none, none, true, false}},
    {"sics underload", protocol::parse_sics, "S -\r\n", {frame_result::no_value, 0, none, none, none, none, false, true}},
    {"sics busy", protocol::parse_sics, "S I\r\n", {frame_result::no_value}},
    {"sics syntax error", protocol::parse_sics, "ES\r\n", {frame_result::scale_error}},
    {"sics transmission error", protocol::parse_sics, "ET\r\n", {frame_result::scale_error}},
    {"sics logical error", protocol::parse_sics, "EL\r\n", {frame_result::scale_error}},
    {"sics other answer", protocol::parse_sics, "I4 A \"0123456789\"\r\n", {frame_result::ignored}},
    {"sics value not a number", protocol::parse_sics, "S S     12.5.0 g\r\n", {frame_result::ignored}},
    // A unit is letters: a line end left over is trimmed, a control
    // character inside it means it was garbled on the line, and then the
    // frame names no unit rather than one the scale never showed.
    {"sics CR CR LF", protocol::parse_sics, "S S     12.50 kg\r\r\n", {frame_result::with_value, 12, "12.50", "kg", true, none, false, false}},
    {"sics CR CR LF without a unit", protocol::parse_sics, "S S     12.50\r\r\n", {frame_result::with_value, 12, "12.50", none, true, none, false, false}},
    {"sics tab after the unit", protocol::parse_sics, "S S     12.50 kg\t\r\n", {frame_result::with_value, 12, "12.50", "kg", true, none, false, false}},
    {"sics bell inside the unit", protocol::parse_sics, "S S     12.50 k\x07g\r\n", {frame_result::with_value, 12, "12.50", none, true, none, false, false}},
    {"sics control after the unit", protocol::parse_sics, "S S     12.50 kg\x1b\r\n", {frame_result::with_value, 12, "12.50", none, true, none, false, false}},
    {"sics delete before the unit", protocol::parse_sics, "S S     12.50 \x7fkg\r\n", {frame_result::with_value, 12, "12.50", none, true, none, false, false}},
    // SICS: the answers to zero, tare and clear tare are no weights, nor noise.
    {"sics zero done", protocol::parse_sics, "Z A\r\n", {frame_result::answer}},
    {"sics tare done", protocol::parse_sics, "T S      0.50 kg\r\n", {frame_result::answer}},
    {"sics clear tare refused", protocol::parse_sics, "TAC I\r\n", {frame_result::answer}},

    // SMA: LF s r n m f value(10) unit(3) CR.
    {"sma gross stable", protocol::parse_sma, sma(" 1G ", "12.50", "kg"), {frame_result::with_value, 12, "12.50", "kg", true, false, false, false}},
    {"sma centre of zero", protocol::parse_sma, sma("Z1G ", "0.000", "kg"), {frame_result::with_value, 0, "0.000", "kg", true, false, false, false}},
    {"sma net in motion", protocol::parse_sma, sma(" 1NM", "-3.25", "lb"), {frame_result::with_value, 3, "-3.25", "lb", false, true, false, false}},
    {"sma high-resolution net", protocol::parse_sma, sma(" 2n ", "1.2345", "kg"), {frame_result::with_value, 1, "1.2345", "kg", true, true, false, false}},
    {"sma high-resolution gross", protocol::parse_sma, sma(" 2g ", "250", "g"), {frame_result::with_value, 250, "250", "g", true, false, false, false}},
    // A tare frame carries the tare, not the load.
    {"sma tare", protocol::parse_sma, sma(" 1T ", "1.50", "oz"), {frame_result::no_value, 0, none, "oz", true, none, false, false, "1.50"}},
    {"sma tonnes", protocol::parse_sma, sma(" 1G ", "2.500", "t"), {frame_result::with_value, 2, "2.500", "t", true, false, false, false}},
    // Over and under capacity: the value shown is no valid weight, yet the reading keeps it.
    {"sma over capacity", protocol::parse_sma, sma("O1G ", "1234.5", "kg"), {frame_result::no_value, 0, "1234.5", "kg", true, false, true, false}},
    {"sma under capacity", protocol::parse_sma, sma("U1NM", "-12.0", "kg"), {frame_result::no_value, 0, "-12.0", "kg", false, true, false, true}},
    {"sma over capacity, dashes", protocol::parse_sma, sma("O1G ", "----------", "kg"), {frame_result::no_value, 0, none, "kg", true, false, true, false}},
    {"sma under capacity, dashes", protocol::parse_sma, sma("U1G ", "----------", "kg"), {frame_result::no_value, 0, none, "kg", true, false, false, true}},
    {"sma zero error", protocol::parse_sma, sma("E1G ", "----------", "kg"), {frame_result::no_value, 0, none, "kg", true, false, false, false}},
    {"sma tare error", protocol::parse_sma, sma("T1N ", "----------", "kg"), {frame_result::no_value, 0, none, "kg", true, true, false, false}},
    {"sma initial zero error", protocol::parse_sma, sma("I1G ", "----------", "kg"), {frame_result::no_value, 0, none, "kg", true, false, false, false}},
    {"sma unknown status", protocol::parse_sma, sma("X1G ", "12.50", "kg"), {frame_result::ignored}},
    {"sma range a letter", protocol::parse_sma, sma(" xG ", "12.50", "kg"), {frame_result::ignored}},
    {"sma range a space", protocol::parse_sma, sma("  G ", "12.50", "kg"), {frame_result::ignored}},
    {"sma range a control character", protocol::parse_sma, sma(" \x01G ", "12.50", "kg"), {frame_result::ignored}},
    {"sma range with bit 7 set", protocol::parse_sma, sma(" \xb1G ", "12.50", "kg"), {frame_result::ignored}},
    {"sma control inside the unit", protocol::parse_sma, sma(" 1G ", "12.50", "k\x01g"), {frame_result::with_value, 12, "12.50", none, true, false, false, false}},
    {"sma control after the unit", protocol::parse_sma, sma(" 1G ", "12.50", "kg\x07"), {frame_result::with_value, 12, "12.50", none, true, false, false, false}},
    {"sma tab after the unit", protocol::parse_sma, sma(" 1G ", "12.50", "kg\t"), {frame_result::with_value, 12, "12.50", "kg", true, false, false, false}},
    {"sma short value field", protocol::parse_sma, "\n 1G  12.50kg \r", {frame_result::ignored}},
};
// clang-format on

TEST(Protocols, EachFrameGivesItsReading) {
    for (const auto& c : frame_cases) {
        SCOPED_TRACE(c.name);
        const frame_result r = c.parse(bytes(c.frame), true);
        ASSERT_EQ(r.what, c.want.what);
        // Without the reading, the same verdict and weight.
        const frame_result quick = c.parse(bytes(c.frame), false);
        EXPECT_EQ(quick.what, r.what);
        EXPECT_EQ(quick.weight, r.weight);
        if (r.what == frame_result::ignored || r.what == frame_result::bad_checksum) continue;
        EXPECT_EQ(r.weight, c.want.weight);
        EXPECT_EQ(r.reading.display, c.want.display);
        EXPECT_EQ(r.reading.unit, c.want.unit);
        EXPECT_EQ(r.reading.stable, c.want.stable);
        EXPECT_EQ(r.reading.net, c.want.net);
        EXPECT_EQ(r.reading.overload, c.want.overload);
        EXPECT_EQ(r.reading.underload, c.want.underload);
        EXPECT_EQ(r.reading.tare, c.want.tare);
        if (c.want.display) {
            // value is the display without its sign, negative the sign.
            const bool negative = c.want.display->front() == '-';
            EXPECT_EQ(r.reading.negative, negative);
            EXPECT_EQ(r.reading.value, c.want.display->substr(negative ? 1 : 0));
        } else {
            EXPECT_FALSE(r.reading.value);
        }
    }
}

// ---- framing ---------------------------------------------------------------

struct seen {
    std::vector<std::string> frames;  // "w:<weight>", "none", "checksum", "error"
};

// Feeds the pieces as reads, a silent turn after each piece marked by an
// empty one, and a silence at the end.
seen feed(const char* algorithm, const std::vector<std::string>& pieces) {
    const nlohmann::json config = {{"ParserAlgorithm", algorithm}};
    std::u32string buffer;
    seen s;
    const publish_fn publish = [](std::uint64_t, std::u32string_view) { FAIL() << "frames go to on_frame"; };
    const frame_fn on_frame = [&](const frame_result& r, std::u32string_view) {
        switch (r.what) {
            case frame_result::with_value: s.frames.push_back("w:" + std::to_string(r.weight)); break;
            case frame_result::no_value: s.frames.push_back("none"); break;
            case frame_result::bad_checksum: s.frames.push_back("checksum"); break;
            case frame_result::scale_error: s.frames.push_back("error"); break;
            case frame_result::answer: s.frames.push_back("answer"); break;
            case frame_result::ignored: break;
        }
    };
    for (const std::string& p : pieces) {
        if (p.empty())
            take_idle(buffer, algorithm, config, publish, &on_frame);
        else
            take_text(buffer, bytes(p), algorithm, config, publish, &on_frame);
        EXPECT_LE(buffer.size(), 80u) << "the buffer stays bounded";
    }
    take_idle(buffer, algorithm, config, publish, &on_frame);
    return s;
}

std::vector<std::string> one_byte_each(const std::string& s) {
    std::vector<std::string> out;
    for (char c : s) out.emplace_back(1, c);
    return out;
}

// A short frame without tare whose checksum is 02, the STX's own value.
std::string frame_summing_to_stx() {
    for (int w = 0; w < 1000000; ++w) {
        char digits[8];
        std::snprintf(digits, sizeof digits, "%06d", w);
        const std::string f = toledo(2, kg, 0, digits);
        if (checksum_of(f) == "\x02") return f;
    }
    return {};
}

TEST(Protocols, ToledoFramesAreCutFromAStream) {
    const std::string a = toledo(2, kg, 0, "000011"), b = toledo(2, kg, 0, "000022", "000001");
    const std::string a_sum = toledo(2, kg, 0, "000011", "", sum::right);
    const std::string b_sum = toledo(2, kg, 0, "000022", "000001", sum::right);
    const std::string bad = toledo(2, kg, 0, "000033", "", sum::wrong);
    const std::vector<std::string> both = {"w:11", "w:22"};

    EXPECT_EQ(feed("TOLEDO", {a + b}).frames, both) << "without checksums, back to back";
    EXPECT_EQ(feed("TOLEDO", {a_sum + b_sum}).frames, both) << "with checksums";
    EXPECT_EQ(feed("TOLEDO", one_byte_each(a_sum + b + a)).frames, (std::vector<std::string>{"w:11", "w:22", "w:11"}))
        << "split into single bytes";
    EXPECT_EQ(feed("TOLEDO", {"junk\r\x02zz" + a_sum + "\x7f\x01", "99\r" + b_sum}).frames, both)
        << "junk and a false STX between frames";
    EXPECT_EQ(feed("TOLEDO", one_byte_each(toledo(2, kg, 0, "000011", "", sum::right, 0x40) + b)).frames, both)
        << "status word A with bit 6 set";
    EXPECT_EQ(feed("TOLEDO", {a_sum + bad + b_sum}).frames, (std::vector<std::string>{"w:11", "checksum", "w:22"}));
    // A frame ending in CR waits for its checksum; silence says there is none.
    EXPECT_EQ(feed("TOLEDO", {a, "", b}).frames, both) << "request mode: each answer then silence";

    const std::string x = frame_summing_to_stx();
    ASSERT_FALSE(x.empty());
    const std::string xw = "w:" + std::to_string(std::stoul(x.substr(4, 6)));
    EXPECT_EQ(feed("TOLEDO", {x + checksum_of(x) + a_sum}).frames, (std::vector<std::string>{xw, "w:11"}))
        << "a checksum of 02 followed by the next frame";
    EXPECT_EQ(feed("TOLEDO", {x + a}).frames, (std::vector<std::string>{xw, "w:11"}))
        << "no checksum, and the next STX is not taken for one";
    EXPECT_EQ(feed("TOLEDO", one_byte_each(x + checksum_of(x) + a_sum)).frames, (std::vector<std::string>{xw, "w:11"}));
}

TEST(Protocols, SicsAndSmaFramesAreCutFromAStream) {
    const std::string s1 = "S S      1.000 kg\r\n", s2 = "S D      2.000 kg\r\n";
    EXPECT_EQ(feed("SICS", {s1 + "S +\r\n" + s2 + "ES\r\nS I\r\nZ A\r\n"}).frames,
              (std::vector<std::string>{"w:1", "none", "w:2", "error", "none", "answer"}));
    EXPECT_EQ(feed("SICS", one_byte_each("\x11" + s1 + s2)).frames, (std::vector<std::string>{"w:1", "w:2"}));
    EXPECT_EQ(feed("SICS", {std::string(500, 'x'), s1, std::string(100, '5') + "\r\n", s2}).frames,
              (std::vector<std::string>{"w:2"}))
        << "an overlong line is junk, however it ends";

    const std::string m1 = sma(" 1G ", "1.000", "kg"), m2 = sma(" 1N ", "2.000", "kg");
    EXPECT_EQ(feed("SMA", {m1 + "\r\n" + m2}).frames, (std::vector<std::string>{"w:1", "w:2"}));
    EXPECT_EQ(feed("SMA", one_byte_each("junk\n\n" + m1 + "\n" + m2)).frames, (std::vector<std::string>{"w:1", "w:2"}))
        << "the last LF before CR starts the frame";
    EXPECT_EQ(feed("SMA", {"\n" + std::string(300, ' '), m1.substr(1), m2}).frames, (std::vector<std::string>{"w:2"}));
}

TEST(Protocols, WeightAloneThroughTheTable) {
    // parse_weight picks the protocols by name like the others.
    EXPECT_EQ(parse_weight(bytes("S S     -25.50 kg\r\n"), {{"ParserAlgorithm", "SICS"}}), 25u);
    EXPECT_EQ(parse_weight(bytes("S +\r\n"), {{"ParserAlgorithm", "SICS"}}), std::nullopt);
    EXPECT_EQ(parse_weight(bytes(sma(" 1G ", "7.250", "kg")), {{"ParserAlgorithm", "SMA"}}), 7u);
    EXPECT_EQ(parse_weight(bytes(toledo(3, kg, 0, "000255")), {{"ParserAlgorithm", "TOLEDO"}}), 25u);
}

// The row's own commands are framed as the row says every command is
// (what --check-config holds a "PollCommand" to).
TEST(Protocols, EachRowsCommandsHaveItsFraming) {
    for (const algorithm& a : all_algorithms()) {
        SCOPED_TRACE(a.name);
        const std::string_view starts = a.command_starts, ends = a.command_ends;
        std::vector<const char*> own(std::begin(a.commands.bytes), std::end(a.commands.bytes));
        own.push_back(a.read_request);
        for (const char* c : own) {
            if (!c) continue;
            const std::string_view v = c;
            EXPECT_EQ(v.substr(0, starts.size()), starts) << c;
            EXPECT_TRUE(v.size() >= ends.size() && v.substr(v.size() - ends.size()) == ends) << c;
        }
    }
}

// What each protocol's answer, or reading, says of the command awaited:
// its row of the table of algorithms decides, as the reader asks it.
TEST(CommandAnswers, EachProtocolsAnswersEndTheCommand) {
    using o = command_outcome;
    constexpr auto zero = scale_command::zero, tare = scale_command::tare, clear = scale_command::clear_tare;
    struct answer_case {
        const char* algorithm;
        scale_command command;
        std::string frame;
        std::optional<o> outcome;  // none: no answer to it, keep waiting
        const char* reason = "";
    };
    // clang-format off
    const answer_case cases[] = {
        {"SICS", zero, "Z A\r\n", o::done},
        {"SICS", zero, "Z I\r\n", o::not_possible, "not possible now"},
        {"SICS", zero, "Z +\r\n", o::out_of_range, "above the zero range"},
        {"SICS", zero, "Z -\r\n", o::out_of_range, "below the zero range"},
        {"SICS", zero, "S S      1.00 kg\r\n", std::nullopt},  // a reading on its way
        {"SICS", zero, "T S      1.00 kg\r\n", std::nullopt},  // another command's answer
        {"SICS", tare, "T S      1.25 kg\r\n", o::done},
        {"SICS", tare, "T I\r\n", o::not_possible, "not possible now"},
        {"SICS", tare, "T +\r\n", o::out_of_range, "above the tare range"},
        {"SICS", tare, "T -\r\n", o::out_of_range, "below the tare range"},
        {"SICS", tare, "TAC A\r\n", std::nullopt},
        {"SICS", clear, "TAC A\r\n", o::done},
        {"SICS", clear, "TAC I\r\n", o::not_possible, "not possible now"},
        {"SICS", clear, "T S      1.25 kg\r\n", std::nullopt},
        {"SICS", zero, "ES\r\n", o::unsupported, "the scale does not know the command"},
        {"SICS", tare, "EL\r\n", o::not_possible, "the scale could not carry it out"},
        {"SMA", zero, sma("Z1G ", "0.00", "kg"), o::done},
        {"SMA", zero, sma(" 1G ", "1.00", "kg"), std::nullopt},
        {"SMA", zero, sma("E1G ", "----------", "kg"), o::not_possible, "zero error"},
        {"SMA", zero, "\n?\r", o::unsupported, "the scale does not know the command"},
        {"SMA", tare, sma("Z1N ", "0.00", "kg"), o::done},
        {"SMA", tare, sma(" 1G ", "1.00", "kg"), std::nullopt},
        {"SMA", tare, sma("T1G ", "----------", "kg"), o::not_possible, "tare error"},
        {"SMA", clear, sma(" 1G ", "1.25", "kg"), o::done},
        {"SMA", clear, sma("Z1N ", "0.00", "kg"), std::nullopt},
        {"SMA", clear, "junk", std::nullopt},
    };
    // clang-format on
    for (const answer_case& c : cases) {
        SCOPED_TRACE(std::string(c.algorithm) + " " + command_name(c.command) + " " + c.frame);
        const algorithm* row = find_algorithm(c.algorithm);
        ASSERT_TRUE(row && row->commands.answer);
        const std::optional<command_verdict> v = row->commands.answer(c.command, bytes(c.frame));
        ASSERT_EQ(v.has_value(), c.outcome.has_value());
        if (!v) continue;
        EXPECT_EQ(v->outcome, *c.outcome);
        if (v->outcome != o::done) {
            EXPECT_STREQ(v->reason, c.reason);
        }
    }
    // The tare taken comes back with the answer.
    const auto v = find_algorithm("SICS")->commands.answer(tare, bytes("T S     01.250 kg\r\n"));
    ASSERT_TRUE(v && v->reading);
    EXPECT_EQ(v->reading->tare, "1.250");
    EXPECT_EQ(v->reading->unit, "kg");
}

TEST(CommandAnswers, WhereTheScaleDoesNotAnswerTheReadingsShowIt) {
    constexpr auto zero = scale_command::zero, tare = scale_command::tare, clear = scale_command::clear_tare;
    struct reading_case {
        const char* algorithm;
        scale_command command;
        std::string frame;  // a Toledo frame, or the plain formats' text
        bool confirms;
    };
    // clang-format off
    const reading_case cases[] = {
        {"TOLEDO", zero, toledo(4, kg, 0, "000000"), true},
        {"TOLEDO", zero, toledo(4, kg | motion, 0, "000000"), false},
        {"TOLEDO", zero, toledo(4, kg | net, 0, "000000"), false},  // net zero is no zeroed scale
        {"TOLEDO", zero, toledo(4, kg, 0, "000010"), false},
        {"TOLEDO", tare, toledo(4, kg | net, 0, "000000"), true},
        {"TOLEDO", tare, toledo(4, kg, 0, "001250"), false},
        {"TOLEDO", clear, toledo(4, kg, 0, "001250"), true},
        {"TOLEDO", clear, toledo(4, kg | net, 0, "000000"), false},
        {"ALG3", zero, "\x02+00000kg\x03", true},
        {"ALG1", zero, "\x02US,GS,+00000kg\x03", false},  // in motion
        {"ALG3", tare, "\x02+00015kg\x03", false},
        {"ALG1", tare, "\x02ST,NT,+0.000kg\x03", true},
        {"ALG4", clear, "W:+125kg\r\n", true},
        {"ALG1", clear, "\x02US,GS,+00125kg\x03", false},
    };
    // clang-format on
    for (const reading_case& c : cases) {
        SCOPED_TRACE(std::string(c.algorithm) + " " + command_name(c.command) + " " + c.frame);
        const algorithm* row = find_algorithm(c.algorithm);
        ASSERT_TRUE(row && !row->commands.answer && row->commands.confirms);
        const std::optional<status::reading> r =
            row->read_frame ? row->read_frame(bytes(c.frame), true).reading : reading::decode(c.frame);
        ASSERT_TRUE(r);
        EXPECT_EQ(row->commands.confirms(c.command, *r), c.confirms);
    }
}

}  // namespace
