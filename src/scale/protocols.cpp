#include "scale/protocols.hpp"

#include <optional>
#include <string>

namespace protocol {
namespace {

constexpr char32_t STX = 0x02;
constexpr char32_t LF = 0x0A;
constexpr char32_t CR = 0x0D;

// Parity, where the line is read with 8 data bits, rides in bit 7.
unsigned low7(char32_t c) noexcept { return static_cast<unsigned>(c) & 0x7F; }
bool is_digit(char32_t c) noexcept { return c >= U'0' && c <= U'9'; }

// Status word A always has bit 5 set; bit 6 is clear in most manuals, set
// in one maker's, so it tells nothing.
bool status_word_a(unsigned c) noexcept { return (c & 0x20) != 0; }

// Status word C bits 2-0: 000 lb or kg as word B's bit 4 says, 001 g,
// 010 t.  Any other code names no unit: none rather than a guess.
std::optional<std::string> toledo_unit(unsigned b, unsigned c) {
    switch (c & 0x07) {
        case 0: return std::string((b & 0x10) ? "kg" : "lb");
        case 1: return std::string("g");
        case 2: return std::string("t");
        default: return std::nullopt;
    }
}

// Printable ASCII of the frame as a string (protocol fields are ASCII).
std::string ascii(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) out += static_cast<char>(c < 0x80 ? c : '?');
    return out;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// The unit a frame names, as sent, without its padding (spaces, tabs, a
// line end left over: "kg\r" of a line ending CR CR LF is "kg").  A control
// character inside it means the line garbled it ("k\x07g"): then none,
// rather than a unit the scale never showed in a Prometheus label or as
// Home Assistant's unit of measurement.
std::optional<std::string> unit_of(std::string_view field) {
    auto padding = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!field.empty() && padding(field.front())) field.remove_prefix(1);
    while (!field.empty() && padding(field.back())) field.remove_suffix(1);
    for (char c : field)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
    if (field.empty()) return std::nullopt;
    return std::string(field);
}

// A decimal as sent ("-0012.50", "- 12.5", "+3", ".5") into value, negative
// and display ("12.50", "-12.50"; leading zeros go, one digit stays before
// the point).  False, changing nothing, for anything else.  weight: the
// integer part of the magnitude.
bool take_decimal(std::string_view field, status::reading& r, std::uint64_t& weight) {
    field = trimmed(field);
    bool negative = false;
    if (!field.empty() && (field.front() == '-' || field.front() == '+')) {
        negative = field.front() == '-';
        field = trimmed(field.substr(1));
    }
    std::size_t digits = 0, points = 0;
    for (char c : field) {
        if (c >= '0' && c <= '9')
            ++digits;
        else if (c == '.')
            ++points;
        else
            return false;
    }
    if (digits == 0 || points > 1 || digits > 18) return false;
    std::string v(field);
    std::size_t point = v.find('.');
    if (point == std::string::npos) point = v.size();
    std::size_t zeros = 0;
    while (zeros + 1 < point && v[zeros] == '0') ++zeros;
    v.erase(0, zeros);
    if (v[0] == '.') v.insert(0, "0");
    if (v.back() == '.') v.pop_back();
    std::uint64_t whole = 0;
    for (char c : v) {
        if (c == '.') break;
        whole = whole * 10 + static_cast<std::uint64_t>(c - '0');
    }
    weight = whole;
    r.display = (negative ? "-" : "") + v;
    r.value = std::move(v);
    r.negative = negative;
    return true;
}

// A field of dashes (and padding): the scale says it has no value.
bool all_dashes(std::string_view field) {
    field = trimmed(field);
    if (field.empty()) return false;
    for (char c : field)
        if (c != '-') return false;
    return true;
}

// Six Toledo digits with the point or dummy zeros of status word A's
// bits 2-0: 000 XXXX00 and 001 XXXXX0 add zeros the line does not carry,
// 010 is a whole number, 011 to 111 put the point 1 to 5 places from the right.
std::string toledo_number(std::string_view digits, unsigned code) {
    std::string v(digits);
    if (code == 0) return v + "00";
    if (code == 1) return v + "0";
    if (code == 2) return v;
    v.insert(v.size() - (code - 2), 1, '.');
    return v;
}

}  // namespace

std::uint8_t toledo_checksum(std::u32string_view bytes) noexcept {
    unsigned sum = 0;
    for (char32_t c : bytes) sum += low7(c);
    return static_cast<std::uint8_t>((0u - sum) & 0x7F);
}

toledo_span toledo_frame(std::u32string_view text, std::size_t from, bool at_end) noexcept {
    const std::size_t n = text.size();
    auto partial = [](std::size_t begin) {
        toledo_span s;
        s.what = toledo_span::partial;
        s.begin = begin;
        return s;
    };
    auto complete = [](std::size_t begin, std::size_t end) {
        toledo_span s;
        s.what = toledo_span::complete;
        s.begin = begin;
        s.end = end;
        return s;
    };
    for (std::size_t s = from; s < n; ++s) {
        if (low7(text[s]) != STX) continue;
        // Anything but a status word A after an STX is not a frame, and the
        // search goes on after it.
        if (s + 1 >= n) return partial(s);
        if (!status_word_a(low7(text[s + 1]))) continue;
        // Six digits from i on, i left after them: the weight's, then the
        // tare's where no CR follows the weight.
        enum digits { six, cut_short, not_a_digit };
        auto six_digits = [&](std::size_t& i) {
            for (const std::size_t end = i + 6; i < end; ++i) {
                if (i >= n) return cut_short;
                if (!is_digit(low7(text[i]))) return not_a_digit;
            }
            return six;
        };
        std::size_t i = s + 4;
        digits run = six_digits(i);
        if (run == six && i < n && low7(text[i]) != CR) run = six_digits(i);
        if (run == cut_short || (run == six && i >= n)) return partial(s);
        if (run == not_a_digit || low7(text[i]) != CR) continue;
        const std::size_t cr = i;
        // The byte after CR is the checksum, unless it is the next frame's
        // STX.  A checksum can itself be 02: then the byte after it tells
        // (a status word A follows an STX, never a checksum's STX).
        if (cr + 1 >= n) return at_end ? complete(s, cr + 1) : partial(s);
        if (low7(text[cr + 1]) != STX) return complete(s, cr + 2);
        if (toledo_checksum(text.substr(s, cr + 1 - s)) != STX) return complete(s, cr + 1);
        if (cr + 2 >= n) return at_end ? complete(s, cr + 2) : partial(s);
        const unsigned after = low7(text[cr + 2]);
        return complete(s, status_word_a(after) ? cr + 1 : cr + 2);
    }
    toledo_span none;
    none.resume = n;
    return none;
}

frame_result parse_toledo(std::u32string_view frame, bool with_reading) {
    frame_result out;
    const std::size_t cr = frame.size() >= 11 && low7(frame[10]) == CR ? 10 : 16;
    if (frame.size() < cr + 1 || frame.size() > cr + 2 || low7(frame[0]) != STX || low7(frame[cr]) != CR) return out;
    if (frame.size() == cr + 2 && low7(frame[cr + 1]) != toledo_checksum(frame.substr(0, cr + 1))) {
        out.what = frame_result::bad_checksum;
        return out;
    }
    const unsigned a = low7(frame[1]), b = low7(frame[2]), c = low7(frame[3]);
    if (!status_word_a(a)) return out;
    char digits[12];
    for (std::size_t k = 4; k < cr; ++k) {
        const unsigned d = low7(frame[k]);
        if (!is_digit(d)) return out;
        digits[k - 4] = static_cast<char>(d);
    }
    const unsigned code = a & 0x07;
    if (!with_reading) {
        out.what = (b & 0x04) != 0 ? frame_result::no_value : frame_result::with_value;
        std::uint64_t w = 0;
        for (int k = 0; k < 6; ++k) w = w * 10 + static_cast<std::uint64_t>(digits[k] - '0');
        static constexpr std::uint64_t scale[] = {1, 10, 100, 1000, 10000, 100000};
        out.weight = code == 0 ? w * 100 : code == 1 ? w * 10 : w / scale[code - 2];
        if (out.what == frame_result::no_value) out.weight = 0;
        return out;
    }
    status::reading& r = out.reading;
    r.unit = toledo_unit(b, c);
    r.net = (b & 0x01) != 0;
    r.stable = (b & 0x08) == 0;
    r.overload = (b & 0x04) != 0;
    if (cr == 16) {
        std::uint64_t ignored = 0;
        status::reading tare;
        if (take_decimal(toledo_number(std::string_view(digits + 6, 6), code), tare, ignored)) r.tare = tare.value;
    }
    if (*r.overload) {
        // Out of range: the digits are no weight.
        out.what = frame_result::no_value;
        return out;
    }
    std::string number = toledo_number(std::string_view(digits, 6), code);
    if ((b & 0x02) != 0) number.insert(0, "-");
    out.what = take_decimal(number, r, out.weight) ? frame_result::with_value : frame_result::ignored;
    return out;
}

frame_result parse_sics(std::u32string_view line, bool) {
    frame_result out;
    if (line.size() > sics_max_line || line.empty() || line.back() != LF) return out;
    line.remove_suffix(1);
    // CR CR LF ends a line as well as CR LF.
    while (!line.empty() && line.back() == CR) line.remove_suffix(1);
    // Noise before the line (a stray control byte) does not spoil it.
    while (!line.empty() && (line.front() < 0x20 || line.front() >= 0x7F)) line.remove_prefix(1);
    const std::string text = ascii(line);
    const std::string_view t = trimmed(text);
    status::reading& r = out.reading;
    if (t == "ES" || t == "ET" || t == "EL") {
        out.what = frame_result::scale_error;
        return out;
    }
    // The answers to zero, tare and clear tare ("Z A", "T S  0.50 kg",
    // "TAC I"): no weight, and no noise either.
    if (t.rfind("Z ", 0) == 0 || t.rfind("T ", 0) == 0 || t.rfind("TAC ", 0) == 0) {
        out.what = frame_result::answer;
        return out;
    }
    if (t.size() < 3 || t[0] != 'S' || t[1] != ' ') return out;
    const std::string_view rest = t.substr(2);
    if (rest == "+" || rest == "-") {
        r.overload = rest == "+";
        r.underload = rest == "-";
        out.what = frame_result::no_value;
        return out;
    }
    if (rest == "I") {
        out.what = frame_result::no_value;
        return out;
    }
    if (rest.size() < 3 || (rest[0] != 'S' && rest[0] != 'D') || rest[1] != ' ') return out;
    // The value is right-aligned in ten characters, the unit after a space;
    // the last word is the unit, all before it the value.
    std::string_view body = trimmed(rest.substr(2));
    const std::size_t space = body.rfind(' ');
    std::string_view value = body, unit;
    if (space != std::string_view::npos) {
        value = body.substr(0, space);
        unit = trimmed(body.substr(space + 1));
    }
    if (!take_decimal(value, r, out.weight)) {
        // "S S  12.5" without a unit still reads; a lone number has no space.
        if (!unit.empty() || !take_decimal(body, r, out.weight)) return out;
        unit = {};
    }
    r.unit = unit_of(unit);
    r.stable = rest[0] == 'S';
    r.overload = false;
    r.underload = false;
    out.what = frame_result::with_value;
    return out;
}

frame_result parse_sma(std::u32string_view frame, bool) {
    frame_result out;
    if (frame.size() < sma_frame_length - 2 || frame.size() > sma_frame_length || frame.front() != LF ||
        frame.back() != CR)
        return out;
    const std::string c = ascii(frame.substr(1, frame.size() - 2));
    const char s = c[0], range = c[1], mode = c[2], motion = c[3];
    if (std::string_view("ZOUETI ").find(s) == std::string_view::npos || !(range >= '0' && range <= '9') ||
        std::string_view("GNTgn").find(mode) == std::string_view::npos || (motion != 'M' && motion != ' '))
        return out;
    status::reading& r = out.reading;
    r.unit = unit_of(std::string_view(c).substr(15));
    r.stable = motion != 'M';
    r.overload = s == 'O';
    r.underload = s == 'U';
    if (mode != 'T') r.net = mode == 'N' || mode == 'n';
    const std::string_view field = std::string_view(c).substr(5, 10);
    // Zero, tare and initial zero errors carry dashes, never a value.
    if (s == 'E' || s == 'T' || s == 'I' || all_dashes(field)) {
        out.what = frame_result::no_value;
        return out;
    }
    if (!take_decimal(field, r, out.weight)) return frame_result{};
    if (mode == 'T') {
        // A tare frame carries the tare, not the load.
        r.tare = std::move(r.value);
        r.value.reset();
        r.negative.reset();
        r.display.reset();
    }
    // Over and under capacity, the value shown is no valid weight: the
    // reading keeps it, and no weight is published.
    const bool weight = mode != 'T' && s != 'O' && s != 'U';
    out.what = weight ? frame_result::with_value : frame_result::no_value;
    if (!weight) out.weight = 0;
    return out;
}

}  // namespace protocol
