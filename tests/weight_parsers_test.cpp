#include "scale/weight_parsers.hpp"

#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Control characters as literal pieces, so a text reads like the scale's
// output: STX "125" CR ETX.
#define STX U"\x02"
#define ETX U"\x03"
#define LF U"\x0A"
#define CR U"\x0D"

constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();

struct parse_case {
    const char* algorithm;
    std::u32string text;
    weight_result expected;
};

std::u32string repeat(char32_t c, std::size_t n) { return std::u32string(n, c); }

std::string printable(const std::u32string& text) {
    std::ostringstream out;
    for (const char32_t c : text) {
        if (c >= 0x20 && c < 0x7F)
            out << static_cast<char>(c);
        else
            out << "<U+" << std::hex << std::uppercase << static_cast<std::uint32_t>(c) << std::dec << ">";
    }
    return out.str();
}

std::string printable(const weight_result& w) { return w ? std::to_string(*w) : "nothing"; }

// Runs each case through the dispatcher, as the reader does.
void check_cases(const std::vector<parse_case>& cases) {
    for (const auto& c : cases) {
        const nlohmann::json config = {{"ParserAlgorithm", c.algorithm}};
        const weight_result got = parse_weight(c.text, config);
        EXPECT_EQ(got, c.expected) << c.algorithm << " on \"" << printable(c.text) << "\" gave " << printable(got)
                                   << ", expected " << printable(c.expected);
    }
}

TEST(WeightParsers, DocumentedExamples) {
    const std::u32string reading = U"W:+125kg" CR LF;
    check_cases({
        {"ALG1", STX U"+012.3kg" ETX, 123},
        {"ALG1", STX U"ST,GS" ETX, std::nullopt},
        {"ALG1", STX U"ST,GS,+025kg" CR LF ETX, 25},

        {"ALG2", STX U"125" CR ETX, 125},
        {"ALG2", STX U"12,34" CR ETX, std::nullopt},
        {"ALG2", STX U"0,025,0" CR ETX, 25},
        {"ALG2", STX U"A12B345C6D7" CR ETX, 345},
        {"ALG2", STX U"125" ETX, std::nullopt},
        {"ALG2", STX U"1" LF U"2,3,4" CR ETX, std::nullopt},

        {"ALG3", STX U"+025.5kg" ETX, 25},
        {"ALG3", STX U"12" LF U"5" ETX, std::nullopt},
        {"ALG3", STX U"1" LF STX U"2" ETX, 2},
        {"ALG3", STX U"kg" ETX, std::nullopt},

        {"ALG4", reading, std::nullopt},
        {"ALG4", reading + U"W:+126kg" CR LF, 126},
        {"ALG4", repeat(U'x', 19) + U"7", 7},
        {"ALG4", repeat(U'x', 18) + U"7", std::nullopt},
        {"ALG4", repeat(U'x', 25), std::nullopt},
        {"ALG4", reading + U"W:+126kg" CR LF U"W:+12", 12},

        {"alg1", STX U"+012.3kg" ETX, std::nullopt},
        {"alg2", STX U"125" CR ETX, std::nullopt},
        {"alg3", STX U"+025.5kg" ETX, std::nullopt},
        {"alg4", reading + reading, std::nullopt},
        {"ALG5", STX U"125" CR ETX, std::nullopt},

        // Arabic-Indic three and four.
        {"ALG1", STX U"\u0663\u0664" ETX, 34},
        {"ALG4", U"W:7" + repeat(U'x', 15) + U"\u0663\u0664", 7},
        {"ALG4", repeat(U'\u0663', 25), std::nullopt},
    });
}

TEST(WeightParsers, FramingAndDigits) {
    check_cases({
        // ALG1 needs no framing and reads digits of any script, in order.
        {"ALG1", U"abc5", 5},
        {"ALG1", U"\uFF15kg\u0967", 51},
        {"ALG1", U"\u00B2\u2460", std::nullopt},  // superscript and circled digits are not Nd

        // The content may hold further STX; a CR or ETX before any STX plays
        // no part; the first qualifying STX wins.
        // clang-format off
        {"ALG2", STX STX U"5" CR, 5},
        {"ALG2", STX U"1" STX U"2,3" CR, 2},
        {"ALG2", CR STX U"5" CR, 5},
        {"ALG2", STX U"1" LF STX U"7" CR, 7},
        {"ALG2", STX U"1" CR STX U"2" CR, 1},
        {"ALG2", STX U"7" ETX U"8,9" CR, 8},  // ETX is only a separator here
        {"ALG2", STX U"5" LF CR, std::nullopt},
        {"ALG2", STX U"5", std::nullopt},
        {"ALG2", STX U"\uFF11\uFF12" CR, 12},
        {"ALG2", STX U"1\u0662" U"3" CR, 123},  // scripts mix within a run

        {"ALG3", STX U"12" CR U"5" ETX, 12},
        {"ALG3", ETX STX U"4" ETX, 4},
        {"ALG3", STX U"1" STX U"2" ETX, 1},
        {"ALG3", STX U"1" LF STX LF STX U"9" ETX, 9},
        {"ALG3", STX U"kg\u0967\u0968.5" ETX, 12},
        {"ALG3", U"5" STX U"kg" ETX U"6", std::nullopt},

        // The threshold counts code points, not bytes, and only ASCII digits
        // count: a fullwidth digit splits runs.
        {"ALG4", repeat(U'\u00E9', 19) + U"7", 7},
        {"ALG4", U"12\uFF1334" + repeat(U'x', 15), 34},
        {"ALG4", U"W:12\u0663\u0664" + repeat(U'x', 14), 12},
        {"ALG4", repeat(U'x', 20) + U"0", 0},
    });
    // clang-format on
}

TEST(WeightParsers, NumberSize) {
    const std::u32string zeros = repeat(U'0', 40);
    check_cases({
        {"ALG1", U"18446744073709551615", max64},
        {"ALG1", U"18446744073709551616", std::nullopt},
        {"ALG1", U"184467440737095516150", std::nullopt},
        {"ALG1", U"99999999999999999999999999999999999999", std::nullopt},
        {"ALG1", zeros + U"7", 7},
        {"ALG1", zeros + U"18446744073709551615", max64},
        {"ALG1", zeros, 0},
        // The joined digits count, not each field.
        {"ALG1", STX U"1844674407370955161.5kg" ETX, max64},
        {"ALG1", STX U"1844674407370955161.6kg" ETX, std::nullopt},

        // Only the chosen run's size matters.
        {"ALG2", STX U"1,18446744073709551616,2" CR, std::nullopt},
        {"ALG2", STX U"18446744073709551616,5,99999999999999999999" CR, 5},
        {"ALG2", STX U"18446744073709551616" CR, std::nullopt},
        {"ALG2", STX + zeros + U"7" CR, 7},

        {"ALG3", STX U"18446744073709551616" ETX, std::nullopt},
        {"ALG3", STX U"5kg 99999999999999999999999" ETX, 5},
        {"ALG3", STX + zeros + U"18446744073709551615" ETX, max64},

        {"ALG4", U"99999999999999999999999 W:5", 5},
        {"ALG4", U"W:18446744073709551616", std::nullopt},
        {"ALG4", U"W:18446744073709551615", max64},
        {"ALG4", zeros + U"7", 7},
    });
}

TEST(WeightParsers, DispatcherReadsParserAlgorithmExactly) {
    // ALG1 gives 12 on this text; every other algorithm gives nothing.
    const std::u32string text = STX U"1" LF U"2" ETX;
    ASSERT_EQ(parse_alg1(text), 12u);

    EXPECT_EQ(parse_weight(text, nlohmann::json::object()), 12u) << "missing key falls back to ALG1";
    EXPECT_EQ(parse_weight(text, nlohmann::json{{"parseralgorithm", "ALG2"}}), 12u);

    const std::vector<nlohmann::json> refused = {
        // clang-format off
        nullptr, 1, true, nlohmann::json::array({"ALG1"}), nlohmann::json::object({{"ALG1", 1}}),
        "", "ALG1 ", " ALG1", "Alg1", "ALG", "ALG10", std::string("ALG1\0", 5),
    };
    // clang-format on
    for (const auto& value : refused)
        EXPECT_EQ(parse_weight(text, {{"ParserAlgorithm", value}}), std::nullopt) << value.dump();
}

TEST(WeightParsers, LongInputs) {
    // Shapes that make a scan restart at every STX or digit blow up in time
    // if it is not a single pass; here they must simply give the right answer.
    const std::size_t n = 1 << 20;
    const std::u32string stx_then_lf = repeat(STX[0], n) + LF;
    EXPECT_EQ(parse_alg2(stx_then_lf + STX U"5" CR), 5u);
    EXPECT_EQ(parse_alg3(stx_then_lf + STX U"5" ETX), 5u);
    EXPECT_EQ(parse_alg2(stx_then_lf), std::nullopt);

    EXPECT_EQ(parse_alg1(repeat(U'0', n) + U"7"), 7u);
    EXPECT_EQ(parse_alg4(U"7" + repeat(U'x', n)), 7u);
    EXPECT_EQ(parse_alg4(repeat(U'x', n) + U"7"), 7u);
    EXPECT_EQ(parse_alg4(repeat(U'9', n)), std::nullopt);
}

TEST(DecimalDigitValue, KnownCharacters) {
    const std::
        vector<std::pair<char32_t, int>>
            cases =
                {
                    {U'0', 0},      {U'9', 9},      {U'/', -1},       {U':', -1},   {0, -1},
                    {0x0660, 0},    {0x0669, 9},    {0x065F, -1},     {0x066A, -1},  // Arabic-Indic
                    {0xFF10, 0},    {0xFF19, 9},    {0xFF1A, -1},                    // fullwidth
                    {0x1D7CE, 0},   {0x1D7D7, 9},   {0x1D7D8, 0},     {0x1D7FF, 9},  // adjacent math runs
                    {0x1D800, -1},  {0x1FBF9, 9},   {0x00B2, -1},     {0x2460, -1}, {0x0F2A, -1},
                    {0x1369, -1},  // numeric but not Nd
                    {0x10FFFF, -1}, {0x110000, -1}, {0xFFFFFFFF, -1},
                };
    for (const auto& [c, value] : cases)
        EXPECT_EQ(decimal_digit_value(c), value) << std::hex << "U+" << static_cast<std::uint32_t>(c);
}

// Every code point against the database the table was built from.
TEST(DecimalDigitValue, AgreesWithUnicodeData) {
    std::ifstream in("/usr/share/unicode/UnicodeData.txt");
    if (!in) GTEST_SKIP() << "UnicodeData.txt not installed";
    std::map<char32_t, int> nd;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string f; std::getline(split, f, ';');) fields.push_back(f);
        if (fields.size() > 6 && fields[2] == "Nd")
            nd[static_cast<char32_t>(std::stoul(fields[0], nullptr, 16))] = std::stoi(fields[6]);
    }
    ASSERT_GE(nd.size(), 600u);
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        const auto it = nd.find(c);
        const int expected = it == nd.end() ? -1 : it->second;
        ASSERT_EQ(decimal_digit_value(c), expected) << std::hex << "U+" << static_cast<std::uint32_t>(c);
    }
}

}  // namespace
