#include "scale/detection.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "config/config_keys.hpp"
#include "record/json_text.hpp"
#include "scale/receive_buffer.hpp"
#include "scale/utf8.hpp"

namespace detection {

namespace {

// Frames that give only a weight (ALG1-ALG3) are any text between their
// delimiters, so random bytes make some: a scale's frame is short printable
// text.
constexpr std::size_t longest_plain_frame = 66;

bool printable(char32_t c) {
    return (c >= 0x20 && c < 0x7F) || c == '\r' || c == '\n' || c == '\t' || (c >= 0xA0 && decimal_digit_value(c) >= 0);
}

bool plausible_plain_frame(std::u32string_view frame) {
    if (frame.size() > longest_plain_frame || frame.size() < 2) return false;
    return std::all_of(frame.begin() + 1, frame.end() - 1, printable);
}

// A whole-buffer parser (ALG4) takes the last number of any text: it counts
// only where nothing framed does as well, and only on printable text.
constexpr double unframed_discount = 0.9;

// Shares of bad bytes below this are a frame cut by the change of setting,
// not the setting's fault.
constexpr double slack = 0.05;

// Enough weights to call a format found: two frames, or for a whole-buffer
// parser, which takes a weight only every min_length characters or so, one
// from a stream at least twice that long.
bool enough(const format_result& f, std::size_t bytes) {
    if (!f.alg->frames->delimited) return f.weights >= 1 && bytes >= 2 * f.alg->min_length;
    return f.weights >= 2;
}

format_result try_format(const algorithm& a, const std::vector<std::uint8_t>& bytes) {
    format_result r;
    r.alg = &a;
    std::size_t chars = 0, in_frames = 0;
    const bool delimited = a.frames->delimited;
    const publish_fn publish = [&](std::uint64_t, std::u32string_view text) {
        if (!delimited || plausible_plain_frame(text)) {
            ++r.frames;
            ++r.weights;
            in_frames += text.size();
        }
    };
    const frame_fn on_frame = [&](const protocol::frame_result& f, std::u32string_view text) {
        using result = protocol::frame_result;
        switch (f.what) {
            case result::with_value: ++r.weights; [[fallthrough]];
            case result::no_value:
            case result::scale_error:
            case result::answer:
                ++r.frames;
                in_frames += text.size();
                break;
            case result::bad_checksum: ++r.bad; break;
            case result::ignored: break;
        }
    };
    std::u32string buffer;
    utf8_state decoder;
    // A byte at a time, as a slow line delivers them: ALG4 takes a weight
    // at each non-digit after enough text.
    for (const std::uint8_t b : bytes) {
        const std::size_t old_size = buffer.size();
        if (a.read_frame)
            buffer.push_back(b);
        else
            decode_utf8(decoder, &b, 1, buffer);
        chars += buffer.size() - old_size;
        take_decoded(buffer, old_size, &a, publish, &on_frame);
    }
    take_silence(buffer, &a, publish, &on_frame);
    if (chars == 0) return r;
    if (!delimited) {
        if (!enough(r, bytes.size())) return r;
        const auto shown = std::count_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return printable(b); });
        r.coverage = unframed_discount * static_cast<double>(shown) / static_cast<double>(bytes.size());
    } else {
        r.coverage = std::min(1.0, static_cast<double>(in_frames) / static_cast<double>(chars));
    }
    return r;
}

// Within slack counts as equal, so that the order of preference decides.
int compare_shares(double a, double b) {
    if (std::fabs(a - b) <= slack) return 0;
    return a > b ? 1 : -1;
}

std::string parity_name(serial::parity p) {
    switch (p) {
        case serial::parity::even: return "E";
        case serial::parity::odd: return "O";
        default: return "N";
    }
}

std::string padded(std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

std::string errors_text(const std::optional<line_errors>& e) {
    if (!e) return "-";
    return std::to_string(e->framing + e->parity + e->overrun + e->breaks);
}

}  // namespace

std::string name_of(const line_setting& s) {
    return std::to_string(s.baud_rate) + " " + std::to_string(s.data_bits) + parity_name(s.parity) +
           std::to_string(s.stop_bits);
}

std::optional<line_setting> parse_setting(std::string_view text) {
    const std::size_t sep = text.find_first_of("- ");
    if (sep == std::string_view::npos || text.size() != sep + 4) return std::nullopt;
    line_setting s;
    const auto [end, err] = std::from_chars(text.data(), text.data() + sep, s.baud_rate);
    if (err != std::errc() || end != text.data() + sep || s.baud_rate == 0) return std::nullopt;
    const std::string_view format = text.substr(sep + 1);
    if (format[0] < '5' || format[0] > '8' || (format[2] != '1' && format[2] != '2')) return std::nullopt;
    s.data_bits = format[0] - '0';
    s.stop_bits = format[2] - '0';
    switch (format[1]) {
        case 'N': s.parity = serial::parity::none; break;
        case 'E': s.parity = serial::parity::even; break;
        case 'O': s.parity = serial::parity::odd; break;
        default: return std::nullopt;
    }
    return s;
}

std::optional<std::vector<line_setting>> parse_settings(std::string_view text) {
    std::vector<line_setting> list;
    for (;;) {
        const std::size_t comma = text.find(',');
        const auto one = parse_setting(text.substr(0, comma));
        if (!one) return std::nullopt;
        list.push_back(*one);
        if (comma == std::string_view::npos) return list;
        text = text.substr(comma + 1);
    }
}

const std::vector<line_setting>& technician_order() {
    using serial::parity;
    static const std::vector<line_setting> order{
        {9600, 8, parity::none, 1},   {9600, 7, parity::even, 1},  {2400, 7, parity::even, 1},
        {4800, 7, parity::even, 1},   {19200, 8, parity::none, 1}, {1200, 7, parity::even, 1},
        {2400, 8, parity::none, 1},   {4800, 8, parity::none, 1},  {38400, 8, parity::none, 1},
        {115200, 8, parity::none, 1}, {9600, 7, parity::odd, 1},
    };
    return order;
}

verdict judge(const std::vector<std::uint8_t>& bytes, const std::optional<line_errors>& errors,
              algorithm_rows formats) {
    verdict v;
    v.bytes = bytes.size();
    v.errors = errors;
    for (const algorithm& a : formats) v.formats.push_back(try_format(a, bytes));
    for (std::size_t i = 0; i < v.formats.size(); ++i) {
        const format_result& f = v.formats[i];
        if (!enough(f, bytes.size())) continue;
        if (v.best >= 0) {
            const format_result& b = v.formats[static_cast<std::size_t>(v.best)];
            const int c = compare_shares(f.coverage, b.coverage);
            if (c < 0 || (c == 0 && f.alg->detect_rank >= b.alg->detect_rank)) continue;
        }
        v.best = static_cast<int>(i);
    }
    if (bytes.empty()) return v;
    const auto high = std::count_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b >= 0x80; });
    double bad = static_cast<double>(high);
    if (errors) bad += static_cast<double>(errors->framing + errors->parity + errors->overrun + errors->breaks);
    const double share = bad / static_cast<double>(bytes.size());
    v.cleanliness = share <= slack ? 1.0 : std::max(0.0, 1.0 - share);
    const format_result* best = v.best_format();
    v.readable = best && best->coverage >= 0.5;
    return v;
}

std::vector<std::size_t> rank(const std::vector<trial>& trials) {
    std::vector<std::size_t> order(trials.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto coverage = [](const verdict& v) { return v.best_format() ? v.best_format()->coverage : 0.0; };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t ia, std::size_t ib) {
        const verdict& a = trials[ia].heard;
        const verdict& b = trials[ib].heard;
        if (a.readable != b.readable) return a.readable;
        if (a.readable) return compare_shares(a.cleanliness, b.cleanliness) > 0;
        const int c = compare_shares(coverage(a), coverage(b));
        if (c != 0) return c > 0;
        return (a.bytes > 0) > (b.bytes > 0);
    });
    return order;
}

bool beyond_doubt(const trial& t) {
    const format_result* f = t.heard.best_format();
    return t.heard.readable && f->coverage >= 0.9 && compare_shares(t.heard.cleanliness, 1.0) == 0;
}

std::string table(const std::vector<trial>& trials, const std::vector<std::size_t>& order) {
    std::string text = "Setting      Bytes  Errors  Format  Frames  Score\n";
    for (const std::size_t i : order) {
        const trial& t = trials[i];
        std::string line = padded(name_of(t.setting), 11);
        if (!t.failure.empty()) {
            text += line + "  failed: " + t.failure + "\n";
            continue;
        }
        const verdict& v = t.heard;
        char bytes[16];
        std::snprintf(bytes, sizeof bytes, "%7zu", v.bytes);
        line += bytes;
        line += "  " + padded(errors_text(v.errors), 6);
        const format_result* f = v.best_format();
        line += "  " + padded(f ? f->alg->name : "-", 6);
        char rest[48];
        const double score = v.readable ? v.cleanliness * f->coverage : 0.0;
        std::snprintf(rest, sizeof rest, "  %6zu  %.2f", f ? f->frames : 0, score);
        line += rest;
        if (v.bytes == 0)
            line += "  silent";
        else if (t.asked)
            line += "  answered";
        else if (!v.readable)
            line += "  unreadable";
        text += line + "\n";
    }
    return text;
}

std::vector<std::string> config_lines(const std::string& device, const trial& t) {
    const auto line = [](config_key key, const std::string& value) { return quoted_key(key) + ": " + value; };
    std::vector<std::string> lines{
        line(config_key::com_port, json_string(device)),
        line(config_key::baud_rate, std::to_string(t.setting.baud_rate)),
        line(config_key::data_bits, std::to_string(t.setting.data_bits)),
        line(config_key::parity, std::string("\"") + parity_name(t.setting.parity) + "\""),
        line(config_key::stop_bits, std::to_string(t.setting.stop_bits)),
    };
    const format_result* f = t.heard.best_format();
    if (f) lines.push_back(line(config_key::parser_algorithm, std::string("\"") + f->alg->name + "\""));
    if (f && t.asked && f->alg->read_request) {
        lines.push_back(line(config_key::poll_command, json_string(f->alg->read_request)));
    }
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) lines[i] += ',';
    return lines;
}

std::string what_was_seen(const std::vector<trial>& trials) {
    std::size_t with_bytes = 0, failed = 0;
    const trial* most = nullptr;
    for (const trial& t : trials) {
        if (!t.failure.empty()) ++failed;
        if (t.heard.bytes == 0) continue;
        ++with_bytes;
        if (!most || t.heard.bytes > most->heard.bytes) most = &t;
    }
    std::string text;
    if (!most) {
        text = "no byte at any setting";
    } else {
        text = "bytes at " + std::to_string(with_bytes) + (with_bytes == 1 ? " setting" : " settings") + " (most " +
               std::to_string(most->heard.bytes) + " at " + name_of(most->setting) + ") but no frames of any format";
    }
    if (failed > 0) text += "; " + std::to_string(failed) + " failed (the port refused the setting, or a write)";
    return text;
}

}  // namespace detection
