#include "scale/weight_parsers.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "scale/unicode_digits.hpp"

namespace {

constexpr char32_t STX = 0x02;
constexpr char32_t ETX = 0x03;
constexpr char32_t LF = 0x0A;
constexpr char32_t CR = 0x0D;

using digit_value_fn = int (*)(char32_t) noexcept;

int ascii_digit_value(char32_t c) noexcept { return c >= U'0' && c <= U'9' ? static_cast<int>(c - U'0') : -1; }

// Appends one decimal digit.  Once the value has overflowed it stays empty,
// so a too-long number can never come back wrapped.
void append_digit(weight_result& value, int digit) noexcept {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const auto d = static_cast<std::uint64_t>(digit);
    if (value && *value <= (max - d) / 10)
        *value = *value * 10 + d;
    else
        value.reset();
}

// Advances pos to the next digit, or to the end of the text.
void skip_separators(std::u32string_view text, std::size_t& pos, digit_value_fn digit) noexcept {
    while (pos < text.size() && digit(text[pos]) < 0) ++pos;
}

// Reads the digit run at pos and leaves pos just after it.  Nothing if the
// run's value does not fit.
weight_result read_run(std::u32string_view text, std::size_t& pos, digit_value_fn digit) noexcept {
    weight_result value = 0;
    for (int d; pos < text.size() && (d = digit(text[pos])) >= 0; ++pos) append_digit(value, d);
    return value;
}

// The text strictly between the first STX that is followed by `end` before
// any LF, and that `end`.  Every STX between two terminators (LF or `end`)
// meets the same terminator first, so only the earliest STX since the last
// LF needs remembering, which keeps this a single pass.
std::optional<std::u32string_view> framed_content(std::u32string_view text, char32_t end) noexcept {
    constexpr std::size_t none = std::u32string_view::npos;
    std::size_t stx = none;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t c = text[i];
        if (c == end) {
            if (stx != none) return text.substr(stx + 1, i - stx - 1);
        } else if (c == LF) {
            stx = none;
        } else if (c == STX && stx == none) {
            stx = i;
        }
    }
    return std::nullopt;
}

}  // namespace

int decimal_digit_value(char32_t c) noexcept {
    if (c < 0x80) return ascii_digit_value(c);
    const char32_t* const end = nd_run_starts + nd_run_count;
    const char32_t* const next = std::upper_bound(nd_run_starts, end, c);
    if (next == nd_run_starts) return -1;
    const char32_t offset = c - next[-1];
    return offset < 10 ? static_cast<int>(offset) : -1;
}

weight_result parse_alg1(std::u32string_view text) noexcept {
    weight_result value = 0;
    bool any_digit = false;
    for (const char32_t c : text) {
        const int d = decimal_digit_value(c);
        if (d < 0) continue;
        any_digit = true;
        append_digit(value, d);
        if (!value) return std::nullopt;
    }
    return any_digit ? value : std::nullopt;
}

weight_result parse_alg2(std::u32string_view text) noexcept {
    const auto content = framed_content(text, CR);
    if (!content) return std::nullopt;

    // Three or more runs give the second, so scanning can stop at the third.
    weight_result first, second;
    std::size_t runs = 0;
    std::size_t pos = 0;
    for (;;) {
        skip_separators(*content, pos, decimal_digit_value);
        if (pos == content->size()) break;
        if (++runs == 3) return second;
        (runs == 1 ? first : second) = read_run(*content, pos, decimal_digit_value);
    }
    return runs == 1 ? first : std::nullopt;
}

weight_result parse_alg3(std::u32string_view text) noexcept {
    const auto content = framed_content(text, ETX);
    if (!content) return std::nullopt;
    std::size_t pos = 0;
    skip_separators(*content, pos, decimal_digit_value);
    if (pos == content->size()) return std::nullopt;
    return read_run(*content, pos, decimal_digit_value);
}

weight_result parse_alg4(std::u32string_view text) noexcept {
    if (text.size() < alg4_min_length) return std::nullopt;
    // The buffer can be large and the wanted run is at its end: walk back
    // to the start of the last run and read it forward from there.
    std::size_t pos = text.size();
    while (pos > 0 && ascii_digit_value(text[pos - 1]) < 0) --pos;
    if (pos == 0) return std::nullopt;
    while (pos > 0 && ascii_digit_value(text[pos - 1]) >= 0) --pos;
    return read_run(text, pos, ascii_digit_value);
}
