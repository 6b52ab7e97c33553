#include "scale/framing.hpp"

#include <algorithm>

#include "record/status.hpp"

namespace {

constexpr char32_t STX = 0x02;
constexpr char32_t ETX = 0x03;

// A whole buffer of at least min_length characters gave no weight: its last
// digit run, if any, is too long for 64 bits, and no earlier text can
// matter again.  A min_length stand-in that ends the same way (in an
// overlong run, or not in a digit) gives the same result for any text that
// follows.
void shrink_unparsed_buffer(std::u32string& buffer, std::size_t min_length) {
    if (buffer.size() <= min_length) return;
    const char32_t last = buffer.back();
    const bool ends_in_digit = last >= U'0' && last <= U'9';
    buffer.assign(min_length, ends_in_digit ? U'9' : U'x');
}

// Each STX...ETX frame alone; no frame is longer than the row's max_frame
// while it waits for its ETX.
void cut_stx_etx(std::u32string& buffer, std::size_t fresh, bool at_end, const frame_sink& to) {
    if (at_end) return;  // silence changes nothing for frames
    // The buffer kept from earlier reads is empty or one pending frame (an
    // STX and no ETX), so the search for its ETX starts in the new text.
    std::size_t pos = 0;
    for (;;) {
        const std::size_t s = buffer.find(STX, pos);
        if (s == std::u32string::npos) {
            pos = buffer.size();  // nothing before an STX can join a frame
            break;
        }
        const std::size_t e = buffer.find(ETX, std::max(s + 1, fresh));
        if (e == std::u32string::npos) {
            pos = s;
            break;
        }
        to.give(std::u32string_view(buffer).substr(s, e - s + 1));
        pos = e + 1;
    }
    buffer.erase(0, pos);

    const std::size_t most = to.max_frame;
    if (buffer.size() > most) {
        // Give up the oldest pending frames: keep from the first STX that
        // leaves no more than the limit, or nothing.
        const std::size_t next = buffer.find(STX, buffer.size() - most);
        buffer.erase(0, next == std::u32string::npos ? buffer.size() : next);
    }
}

bool ends_in_ascii_digit(const std::u32string& buffer) {
    return !buffer.empty() && buffer.back() >= U'0' && buffer.back() <= U'9';
}

// A buffer held back for its final digits beyond this many characters is
// cut down, so a scale whose every read ends inside a number cannot make it
// grow.  Large enough that the text shown for a weight is the real one.
constexpr std::size_t held_limit = 4096;

// Only the final digit run of a held buffer can matter for any text that
// follows: the rest counts only towards min_length, which a stand-in keeps.
// Leading zeros of the run add nothing to its value.
void shrink_held_buffer(std::u32string& buffer, std::size_t min_length) {
    std::size_t run = buffer.size();
    while (run > 0 && buffer[run - 1] >= U'0' && buffer[run - 1] <= U'9') --run;
    std::size_t significant = run;
    while (significant < buffer.size() && buffer[significant] == U'0') ++significant;
    std::u32string kept(min_length, U'x');
    kept += U'0';
    kept.append(buffer, significant, std::u32string::npos);
    buffer.swap(kept);
}

void take_whole(std::u32string& buffer, const frame_sink& to) {
    if (auto weight = to.parse(buffer)) {
        to.publish(*weight, buffer);
        buffer.clear();
    } else {
        shrink_unparsed_buffer(buffer, to.min_length);
    }
}

// The whole buffer for the parser, which a weight empties.
void cut_whole_buffer(std::u32string& buffer, std::size_t, bool at_end, const frame_sink& to) {
    // Only a buffer held back for its final digit can give a weight now.
    if (at_end) {
        if (ends_in_ascii_digit(buffer)) take_whole(buffer, to);
        return;
    }
    // The number at the end may go on in the next read.
    if (ends_in_ascii_digit(buffer) && to.parse(buffer)) {
        if (buffer.size() > held_limit) shrink_held_buffer(buffer, to.min_length);
        return;
    }
    take_whole(buffer, to);
}

// A Toledo frame that ends in CR may yet get its checksum; silence says it
// has none.
void cut_toledo(std::u32string& buffer, std::size_t, bool at_end, const frame_sink& to) {
    std::size_t pos = 0;
    for (;;) {
        const protocol::toledo_span span = protocol::toledo_frame(buffer, pos, at_end);
        if (span.what == protocol::toledo_span::none) {
            pos = span.resume;
            break;
        }
        if (span.what == protocol::toledo_span::partial) {
            pos = span.begin;
            break;
        }
        to.give(std::u32string_view(buffer).substr(span.begin, span.end - span.begin));
        pos = span.end;
    }
    buffer.erase(0, pos);
}

constexpr char32_t LF = 0x0A;
constexpr char32_t CR = 0x0D;

void cut_lf_lines(std::u32string& buffer, std::size_t fresh, bool at_end, const frame_sink& to) {
    if (at_end) return;
    // What was kept holds no LF.
    std::size_t pos = 0;
    for (std::size_t from = fresh;;) {
        const std::size_t lf = buffer.find(LF, from);
        if (lf == std::u32string::npos) break;
        to.give(std::u32string_view(buffer).substr(pos, lf + 1 - pos));
        pos = from = lf + 1;
    }
    buffer.erase(0, pos);
    // A line already too long to be read stays so, whatever follows: a
    // stand-in that long gives the same result, within bounds.
    const std::size_t most = to.max_frame;
    if (buffer.size() > most) buffer.assign(most + 1, U'x');
}

void cut_lf_cr(std::u32string& buffer, std::size_t, bool at_end, const frame_sink& to) {
    if (at_end) return;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t lf = buffer.find(LF, pos);
        if (lf == std::u32string::npos) {
            pos = buffer.size();  // nothing before an LF can join a frame
            break;
        }
        const std::size_t cr = buffer.find(CR, lf + 1);
        if (cr == std::u32string::npos) {
            pos = buffer.rfind(LF);  // a later LF starts the frame afresh
            break;
        }
        const std::size_t start = buffer.rfind(LF, cr);
        to.give(std::u32string_view(buffer).substr(start, cr + 1 - start));
        pos = cr + 1;
    }
    buffer.erase(0, pos);
    const std::size_t most = to.max_frame;
    if (buffer.size() > most) {
        // Too long for a frame unless a new LF comes: the same for a stand-in.
        buffer.assign(most + 1, U'x');
        buffer[0] = LF;
    }
}

}  // namespace

namespace framing {
const framer stx_etx{cut_stx_etx, true};
const framer whole_buffer{cut_whole_buffer, false};
const framer toledo{cut_toledo, true};
const framer lf_lines{cut_lf_lines, true};
const framer lf_cr{cut_lf_cr, true};
}  // namespace framing

void frame_sink::give(std::u32string_view frame) const {
    status::frame_cut();
    if (read_frame) {
        // The reading of a frame is taken later, if it is the one that counts.
        const protocol::frame_result r = read_frame(frame, false);
        if (on_frame && *on_frame)
            (*on_frame)(r, frame);
        else if (r.what == protocol::frame_result::with_value)
            publish(r.weight, frame);
    } else if (parse) {
        if (auto weight = parse(frame)) publish(*weight, frame);
    }
}
