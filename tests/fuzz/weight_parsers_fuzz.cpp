// libFuzzer target: arbitrary bytes, decoded as the serial reader decodes
// them, go to every parser.  Each result is checked against a deliberately
// naive model of the algorithm (quadratic scans, numbers compared as digit
// strings), and against a few properties that hold whatever the model says.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "reference_reader.hpp"
#include "scale/weight_parsers.hpp"

namespace {

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "broken invariant: %s\n", what);
        std::abort();
    }
}

// UTF-8 as the reader takes it, decoded by the tests' reference decoder.
std::u32string decode(std::string_view bytes) { return reference::decode_utf8(bytes); }

constexpr char32_t STX = 0x02, ETX = 0x03, LF = 0x0A, CR = 0x0D;

using digits = std::vector<int>;

int ascii_value(char32_t c) { return c >= U'0' && c <= U'9' ? int(c - U'0') : -1; }

std::vector<digits> runs_of(std::u32string_view text, int (*value)(char32_t)) {
    std::vector<digits> runs;
    bool in_run = false;
    for (const char32_t c : text) {
        const int d = value(c);
        if (d < 0) {
            in_run = false;
            continue;
        }
        if (!in_run) runs.emplace_back();
        runs.back().push_back(d);
        in_run = true;
    }
    return runs;
}

// The number a digit sequence spells, if it fits: compared as a string
// against the largest 64-bit value rather than computed with overflow checks.
weight_result number(const digits& ds) {
    std::string s;
    for (const int d : ds) s += static_cast<char>('0' + d);
    s.erase(0, s.find_first_not_of('0'));
    const std::string max = "18446744073709551615";
    if (s.size() > max.size() || (s.size() == max.size() && s > max)) return std::nullopt;
    return s.empty() ? 0 : std::stoull(s);
}

std::optional<std::u32string_view> model_content(std::u32string_view text, char32_t end) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != STX) continue;
        for (std::size_t j = i + 1; j < text.size(); ++j) {
            if (text[j] == end) return text.substr(i + 1, j - i - 1);
            if (text[j] == LF) break;
        }
    }
    return std::nullopt;
}

weight_result model_alg1(std::u32string_view text) {
    digits all;
    for (const auto& run : runs_of(text, decimal_digit_value)) all.insert(all.end(), run.begin(), run.end());
    return all.empty() ? std::nullopt : number(all);
}

weight_result model_alg2(std::u32string_view text) {
    const auto content = model_content(text, CR);
    if (!content) return std::nullopt;
    const auto runs = runs_of(*content, decimal_digit_value);
    if (runs.size() == 1) return number(runs[0]);
    if (runs.size() >= 3) return number(runs[1]);
    return std::nullopt;
}

weight_result model_alg3(std::u32string_view text) {
    const auto content = model_content(text, ETX);
    if (!content) return std::nullopt;
    const auto runs = runs_of(*content, decimal_digit_value);
    return runs.empty() ? std::nullopt : number(runs[0]);
}

weight_result model_alg4(std::u32string_view text) {
    if (text.size() < 20) return std::nullopt;
    const auto runs = runs_of(text, ascii_value);
    return runs.empty() ? std::nullopt : number(runs.back());
}

bool is_value_of_some_run(weight_result w, std::u32string_view text, int (*value)(char32_t)) {
    for (const auto& run : runs_of(text, value))
        if (number(run) == w) return true;
    return false;
}

void check_decoder() {
    require(decode("\xE2\x41") == U"A", "E2 41 decodes to A");
    // clang-format off
    require(decode("a\xFF" "b") == U"ab", "FF vanishes");
    require(decode("\xE2\x82\xAC") == U"\u20AC", "euro sign");
    require(decode("\xF0\x9F\x98\x80") == U"\U0001F600", "four-byte sequence");
    require(decode("\xED\xA0\x80" "1").size() == 1, "surrogates are dropped");
    require(decode("\xC0\xB1" "2") == U"2", "overlong forms are dropped");
    // clang-format on
    require(decode("\xF0\x9F\x98") == U"", "truncated sequence at the end vanishes");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    check_decoder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::u32string text = reference::decode_utf8(data, size);

    const weight_result w1 = parse_alg1(text);
    const weight_result w2 = parse_alg2(text);
    const weight_result w3 = parse_alg3(text);
    const weight_result w4 = parse_alg4(text);

    require(w1 == model_alg1(text), "ALG1 matches the model");
    require(w2 == model_alg2(text), "ALG2 matches the model");
    require(w3 == model_alg3(text), "ALG3 matches the model");
    require(w4 == model_alg4(text), "ALG4 matches the model");

    require(!w2 || is_value_of_some_run(w2, text, decimal_digit_value), "ALG2 gives the value of a digit run");
    require(!w3 || is_value_of_some_run(w3, text, decimal_digit_value), "ALG3 gives the value of a digit run");
    require(text.size() >= 20 || !w4, "ALG4 gives nothing on fewer than 20 characters");
    require(!w4 || is_value_of_some_run(w4, text, ascii_value), "ALG4 gives the value of an ASCII digit run");
    require(!w1 == (runs_of(text, decimal_digit_value).empty() || !model_alg1(text)),
            "ALG1 gives nothing only without digits or on overflow");

    const weight_result expected[] = {w1, w2, w3, w4};
    const char* const names[] = {"ALG1", "ALG2", "ALG3", "ALG4"};
    for (int i = 0; i < 4; ++i)
        require(parse_weight(text, {{"ParserAlgorithm", names[i]}}) == expected[i],
                "the dispatcher applies the named parser");
    require(!parse_weight(text, {{"ParserAlgorithm", "alg3"}}), "an unknown name gives nothing");
    return 0;
}
