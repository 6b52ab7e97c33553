#include "scale/receive_buffer.hpp"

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

void cut_frames(std::u32string& buffer, std::size_t old_size, weight_parser parser, const publish_fn& publish) {
    // The buffer kept from earlier reads is empty or one pending frame (an
    // STX and no ETX), so the search for its ETX starts in the new text.
    std::size_t pos = 0;
    std::size_t etx_from = old_size;
    for (;;) {
        const std::size_t s = buffer.find(STX, pos);
        if (s == std::u32string::npos) {
            pos = buffer.size();  // nothing before an STX can join a frame
            break;
        }
        const std::size_t e = buffer.find(ETX, std::max(s + 1, etx_from));
        if (e == std::u32string::npos) {
            pos = s;
            break;
        }
        status::frame_cut();
        const std::u32string_view frame = std::u32string_view(buffer).substr(s, e - s + 1);
        if (parser) {
            if (auto weight = parser(frame)) publish(*weight, frame);
        }
        pos = e + 1;
        etx_from = 0;
    }
    buffer.erase(0, pos);

    if (buffer.size() > max_pending_frame) {
        // Give up the oldest pending frames: keep from the first STX that
        // leaves no more than the limit, or nothing.
        const std::size_t next = buffer.find(STX, buffer.size() - max_pending_frame);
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

void take_whole(std::u32string& buffer, const algorithm& a, const publish_fn& publish) {
    if (auto weight = a.parse(buffer)) {
        publish(*weight, buffer);
        buffer.clear();
    } else {
        shrink_unparsed_buffer(buffer, a.min_length);
    }
}

void give_frame(std::u32string_view frame, const algorithm& a, const publish_fn& publish, const frame_fn* on_frame) {
    status::frame_cut();
    // The reading of a frame is taken later, if it is the one that counts.
    const protocol::frame_result r = a.read_frame(frame, false);
    if (on_frame && *on_frame)
        (*on_frame)(r, frame);
    else if (r.what == protocol::frame_result::with_value)
        publish(r.weight, frame);
}

void cut_toledo(std::u32string& buffer, bool at_end, const algorithm& a, const publish_fn& publish,
                const frame_fn* on_frame) {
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
        give_frame(std::u32string_view(buffer).substr(span.begin, span.end - span.begin), a, publish, on_frame);
        pos = span.end;
    }
    buffer.erase(0, pos);
}

constexpr char32_t LF = 0x0A;
constexpr char32_t CR = 0x0D;

void cut_lines(std::u32string& buffer, std::size_t old_size, const algorithm& a, const publish_fn& publish,
               const frame_fn* on_frame) {
    // What was kept holds no LF.
    std::size_t pos = 0;
    for (std::size_t from = old_size;;) {
        const std::size_t lf = buffer.find(LF, from);
        if (lf == std::u32string::npos) break;
        give_frame(std::u32string_view(buffer).substr(pos, lf + 1 - pos), a, publish, on_frame);
        pos = from = lf + 1;
    }
    buffer.erase(0, pos);
    // A line already too long to be read stays so, whatever follows: a
    // stand-in that long gives the same result, within bounds.
    if (buffer.size() > protocol::sics_max_line) buffer.assign(protocol::sics_max_line + 1, U'x');
}

void cut_lf_cr(std::u32string& buffer, const algorithm& a, const publish_fn& publish, const frame_fn* on_frame) {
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
        give_frame(std::u32string_view(buffer).substr(start, cr + 1 - start), a, publish, on_frame);
        pos = cr + 1;
    }
    buffer.erase(0, pos);
    if (buffer.size() > protocol::sma_frame_length) {
        // Too long for a frame unless a new LF comes: the same for a stand-in.
        buffer.assign(protocol::sma_frame_length + 1, U'x');
        buffer[0] = LF;
    }
}

}  // namespace

void take_decoded(std::u32string& buffer, std::size_t old_size, const algorithm* a, weight_parser parser,
                  const publish_fn& publish, const frame_fn* on_frame) {
    if (a && a->read_frame) {
        switch (a->frames) {
            case framing::toledo: cut_toledo(buffer, false, *a, publish, on_frame); return;
            case framing::crlf_lines: cut_lines(buffer, old_size, *a, publish, on_frame); return;
            default: cut_lf_cr(buffer, *a, publish, on_frame); return;
        }
    }
    if (a && a->frames == framing::whole_buffer) {
        // The number at the end may go on in the next read.
        if (ends_in_ascii_digit(buffer) && a->parse(buffer)) {
            if (buffer.size() > held_limit) shrink_held_buffer(buffer, a->min_length);
            return;
        }
        take_whole(buffer, *a, publish);
        return;
    }
    cut_frames(buffer, old_size, parser, publish);
}

void take_silence(std::u32string& buffer, const algorithm* a, const publish_fn& publish, const frame_fn* on_frame) {
    // A Toledo frame that ends in CR has no checksum after all.
    if (a && a->read_frame && a->frames == framing::toledo) cut_toledo(buffer, true, *a, publish, on_frame);
    // Only a buffer held back for its final digit can give a weight now.
    if (a && a->frames == framing::whole_buffer && ends_in_ascii_digit(buffer)) take_whole(buffer, *a, publish);
}

void take_text(std::u32string& buffer, std::u32string_view text, const std::string& algorithm_name,
               const nlohmann::json& config, const publish_fn& publish, const frame_fn* on_frame) {
    const std::size_t old_size = buffer.size();
    buffer.append(text);
    take_decoded(buffer, old_size, find_algorithm(algorithm_name), parser_for(config), publish, on_frame);
}

void take_text(std::u32string& buffer, std::u32string_view text, const std::string& algorithm_name,
               const nlohmann::json& config, const std::function<void(std::uint64_t)>& publish) {
    take_text(buffer, text, algorithm_name, config, [&](std::uint64_t w, std::u32string_view) { publish(w); });
}

void take_idle(std::u32string& buffer, const std::string& algorithm_name, const nlohmann::json&,
               const publish_fn& publish, const frame_fn* on_frame) {
    take_silence(buffer, find_algorithm(algorithm_name), publish, on_frame);
}

void take_idle(std::u32string& buffer, const std::string& algorithm_name, const nlohmann::json& config,
               const std::function<void(std::uint64_t)>& publish) {
    take_idle(buffer, algorithm_name, config, [&](std::uint64_t w, std::u32string_view) { publish(w); });
}
