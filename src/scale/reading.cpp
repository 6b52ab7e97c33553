#include "scale/reading.hpp"

#include <cstddef>

namespace reading {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_mark(char c) { return c == '.' || c == ','; }
bool is_space(char c) { return c == ' ' || c == '\t'; }

// Words are runs of ASCII letters and of bytes >= 0x80 (UTF-8 sequences),
// so digits inside binary noise or foreign words never pass for a number.
bool is_word(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u >= 0x80;
}

std::size_t word_end(std::string_view text, std::size_t i) {
    while (i < text.size() && is_word(text[i])) ++i;
    return i;
}

std::optional<std::string> unit_of(std::string_view word) {
    struct spelling {
        std::string_view sent, unit;
    };
    static constexpr spelling units[] = {{"kg", "kg"},  {"g", "g"},   {"lb", "lb"},
                                         {"lbs", "lb"}, {"oz", "oz"}, {"t", "t"}};
    for (const auto& u : units) {
        if (u.sent.size() != word.size()) continue;
        bool same = true;
        for (std::size_t k = 0; k < word.size(); ++k) {
            const char c = word[k];
            same = same && (c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c) == u.sent[k];
        }
        if (same) return std::string(u.unit);
    }
    return std::nullopt;
}

void note_token(std::string_view word, decoded& d) {
    if (!d.overload) {
        if (word == "ST") d.stable = true, d.overload = false;
        if (word == "US") d.stable = false, d.overload = false;
        if (word == "OL") d.overload = true;
    }
    if (!d.net) {
        if (word == "GS") d.net = false;
        if (word == "NT") d.net = true;
    }
}

// "025,50" -> "25.50", ".5" -> "0.5": one digit stays before the point.
std::string normalized(std::string_view digits) {
    std::string v(digits);
    for (char& c : v)
        if (c == ',') c = '.';
    const std::size_t point = v.find('.') == std::string::npos ? v.size() : v.find('.');
    std::size_t zeros = 0;
    while (zeros + 1 < point && v[zeros] == '0') ++zeros;
    v.erase(0, zeros);
    if (v[0] == '.') v.insert(0, "0");
    return v;
}

}  // namespace

std::optional<decoded> decode(std::string_view text) {
    decoded d;
    std::optional<decoded> with_unit, first;
    int numbers = 0;
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        if (is_word(text[i])) {
            const std::size_t end = word_end(text, i);
            note_token(text.substr(i, end - i), d);
            i = end;
            continue;
        }
        const bool starts = is_digit(text[i]) || (text[i] == '.' && i + 1 < n && is_digit(text[i + 1]));
        if (!starts) {
            ++i;
            continue;
        }
        const std::size_t begin = i;
        while (i < n && (is_digit(text[i]) || is_mark(text[i]))) ++i;
        std::size_t end = i;
        while (is_mark(text[end - 1])) --end;  // a trailing mark separates fields
        i = end;
        std::size_t marks = 0;
        for (std::size_t k = begin; k < end; ++k) marks += is_mark(text[k]);
        std::size_t after = end;
        while (after < n && is_space(text[after])) ++after;
        const auto unit = after < n && is_word(text[after]) ? unit_of(text.substr(after, word_end(text, after) - after))
                                                            : std::nullopt;
        const bool glued = (begin > 0 && is_word(text[begin - 1])) || (end < n && is_word(text[end]) && !unit);
        if (marks > 1 || glued) continue;

        std::size_t sign = begin;
        while (sign > 0 && is_space(text[sign - 1])) --sign;
        decoded r;
        r.value = normalized(text.substr(begin, end - begin));
        r.negative = sign > 0 && text[sign - 1] == '-';
        r.unit = unit;
        if (unit && !with_unit) with_unit = r;
        if (++numbers == 1) first = r;
    }
    if (!with_unit && numbers != 1) return std::nullopt;
    const decoded& chosen = with_unit ? *with_unit : *first;
    d.value = chosen.value;
    d.negative = chosen.negative;
    d.unit = chosen.unit;
    return d;
}

}  // namespace reading
