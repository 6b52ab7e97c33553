// A format added as the table would add one: its parser, its framer and its
// row, all in this file, and nothing else changed.  The receive buffer
// frames it and the detector scores it from the row alone.
//
// The format: a line scale's "<value> <unit>" ended by a CR alone (no
// framing in the table ends a line so), "OL" past its range.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scale/algorithms.hpp"
#include "scale/detection.hpp"
#include "scale/receive_buffer.hpp"

namespace {

using protocol::frame_result;

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// The parser: one line, its CR included.
frame_result parse_line(std::u32string_view frame, bool with_reading) {
    frame_result out;
    if (frame.empty() || frame.back() != U'\r') return out;
    std::string ascii;
    for (const char32_t c : frame.substr(0, frame.size() - 1)) {
        if (c < 0x20 || c >= 0x7F) return out;
        ascii += static_cast<char>(c);
    }
    const std::string_view text = trimmed(ascii);
    if (text == "OL") {
        out.what = frame_result::no_value;
        out.reading.overload = true;
        return out;
    }
    const std::size_t space = text.rfind(' ');
    if (space == std::string_view::npos) return out;
    const std::string_view value = trimmed(text.substr(0, space)), unit = text.substr(space + 1);
    std::string_view digits = value;
    if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
    std::uint64_t whole = 0;
    std::size_t points = 0, count = 0;
    for (const char c : digits) {
        if (c == '.') {
            ++points;
        } else if (c >= '0' && c <= '9') {
            ++count;
            if (points == 0) whole = whole * 10 + static_cast<std::uint64_t>(c - '0');
        } else {
            return out;
        }
    }
    if (count == 0 || count > 18 || points > 1 || unit.empty()) return out;
    out.what = frame_result::with_value;
    out.weight = whole;
    if (with_reading) {
        out.reading.display = std::string(value);
        out.reading.unit = std::string(unit);
        out.reading.overload = false;
    }
    return out;
}

// The framer: each line up to its CR, none longer than the row allows.
void cut_cr_lines(std::u32string& buffer, std::size_t fresh, bool at_end, const frame_sink& to) {
    if (at_end) return;
    std::size_t pos = 0;
    for (std::size_t cr = buffer.find(U'\r', fresh); cr != std::u32string::npos; cr = buffer.find(U'\r', pos)) {
        to.give(std::u32string_view(buffer).substr(pos, cr + 1 - pos));
        pos = cr + 1;
    }
    buffer.erase(0, pos);
    // Too long for a line already, whatever follows: so is a stand-in.
    if (buffer.size() > to.max_frame) buffer.assign(to.max_frame + 1, U'x');
}
const framer cr_lines{cut_cr_lines, true};

// The row.
const algorithm line_scale{"LINE", weight_of<parse_line>, &cr_lines, 32, 0, "[LINE] Weight: ", 0, parse_line};

std::u32string bytes(const std::string& s) {
    std::u32string out;
    for (const unsigned char c : s) out += static_cast<char32_t>(c);
    return out;
}

// Each piece a read (empty: a read that brought nothing), as the reader
// feeds the buffer; what each frame gave, "w:<weight>" or "none".
std::vector<std::string> feed(const std::vector<std::string>& reads, bool with_on_frame = true) {
    std::u32string buffer;
    std::vector<std::string> seen;
    const publish_fn publish = [&](std::uint64_t w, std::u32string_view) { seen.push_back("w:" + std::to_string(w)); };
    const frame_fn on_frame = [&](const frame_result& r, std::u32string_view) {
        if (r.what == frame_result::with_value) seen.push_back("w:" + std::to_string(r.weight));
        if (r.what == frame_result::no_value) seen.push_back("none");
    };
    for (const std::string& read : reads) {
        if (read.empty()) {
            take_silence(buffer, &line_scale, publish, with_on_frame ? &on_frame : nullptr);
        } else {
            const std::size_t old_size = buffer.size();
            buffer += bytes(read);
            take_decoded(buffer, old_size, &line_scale, publish, with_on_frame ? &on_frame : nullptr);
        }
        EXPECT_LE(buffer.size(), line_scale.max_frame + 1) << "bounded by the row";
    }
    return seen;
}

std::vector<std::string> one_byte_each(const std::string& s) {
    std::vector<std::string> out;
    for (const char c : s) out.emplace_back(1, c);
    return out;
}

using seen = std::vector<std::string>;

TEST(TableRow, TheReceiveBufferFramesANewFormatByItsRow) {
    const std::string a = "  12.50 kg\r", b = " -3 lb\r";
    struct {
        const char* name;
        std::vector<std::string> reads;
        seen want;
    } cases[] = {
        {"two lines in one read", {a + b}, {"w:12", "w:3"}},
        {"a byte a read", one_byte_each(a + "OL\r" + b), {"w:12", "none", "w:3"}},
        {"silence does not end a line", {"  12.5", "", "0 kg\r"}, {"w:12"}},
        {"junk lines give nothing", {"\x01\x02zz\r" + a + "kg\r"}, {"w:12"}},
        {"an overlong line is junk, however it ends", {std::string(100, '7'), " kg\r" + b}, {"w:3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(feed(c.reads), c.want);
    }
    // Without a frame report, the weights are published.
    EXPECT_EQ(feed({a + "OL\r" + b}, false), (seen{"w:12", "w:3"}));
    EXPECT_EQ(line_scale.parse(bytes(a)), 12u);
}

std::vector<std::uint8_t> repeated(const std::string& frame, int n = 5) {
    std::vector<std::uint8_t> out;
    for (int i = 0; i < n; ++i) out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

TEST(TableRow, TheDetectorScoresANewFormatByItsRow) {
    std::vector<algorithm> rows(all_algorithms().begin(), all_algorithms().end());
    rows.push_back(line_scale);
    const algorithm_rows with_line{rows.data(), rows.data() + rows.size()};

    const detection::verdict v = detection::judge(repeated("  12.50 kg\r"), std::nullopt, with_line);
    ASSERT_TRUE(v.readable);
    EXPECT_STREQ(v.best_format()->alg->name, "LINE");
    EXPECT_EQ(v.best_format()->frames, 5u);
    EXPECT_EQ(v.best_format()->weights, 5u);
    // Without its row the same bytes are only numbers in text (ALG4's).
    const detection::verdict without = detection::judge(repeated("  12.50 kg\r"), std::nullopt);
    ASSERT_TRUE(without.best_format());
    EXPECT_STREQ(without.best_format()->alg->name, "ALG4");

    // The new row takes nothing from the formats already there.
    for (const std::string& frame : {std::string("S S      1.25 kg\r\n"), std::string("\n 1G        1.25kg \r"),
                                     std::string("\x02+00125kg\r\x03"), std::string("OL\r")}) {
        const detection::verdict before = detection::judge(repeated(frame), std::nullopt);
        const detection::verdict after = detection::judge(repeated(frame), std::nullopt, with_line);
        SCOPED_TRACE(frame);
        EXPECT_EQ(after.readable, before.readable);
        EXPECT_EQ(after.best, before.best);
    }
}

}  // namespace
