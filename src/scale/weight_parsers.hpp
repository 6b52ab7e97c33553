// The four weight parsers and the dispatcher that picks one by name (the
// dispatcher is defined with the table of algorithms, algorithms.cpp).
//
// A parser takes text the reader has decoded from the scale (a sequence of
// Unicode code points) and returns the weight it holds, or nothing.  All of
// them are pure: no state, no side effects, no failure for any input.  Each
// runs in one pass over its input and allocates nothing, so the reader can
// afford to call them on every read, even on a large receive buffer.
//
// Digits.  ALG1-ALG3 accept every character of Unicode general category Nd
// (Arabic-Indic, Devanagari, fullwidth, ...) with its decimal value; ALG4
// accepts only ASCII 0-9 and treats everything else as a separator.  A digit
// run is a maximal sequence of consecutive digits, scripts may mix within
// one, and its value is the decimal number it spells.
//
// Size.  Weights are 64-bit.  When the number a parser would return (a
// digit run, or for ALG1 all digits of the text joined) exceeds UINT64_MAX,
// the result is nothing, never a wrapped or truncated value.  Leading zeros
// do not count toward the size: forty zeros followed by 7 are worth 7.  Only
// the run that would be returned matters; a run that a parser sets aside
// (ALG2's first and last, anything but ALG3's first or ALG4's last) may be
// of any length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

// A weight, or nothing when the text holds none.
using weight_result = std::optional<std::uint64_t>;

// Decimal value (0-9) of a character of Unicode general category Nd, or -1
// for any other character.
int decimal_digit_value(char32_t c) noexcept;

// ALG1, digits anywhere: every digit of the text, in order, read as one
// number.  Nothing if the text has no digit.
weight_result parse_alg1(std::u32string_view text) noexcept;

// ALG2, STX to CR.  The content is the text between the first STX that is
// followed by a CR before any LF, and that CR.  Of its digit runs: one run
// gives its value, two give nothing, three or more give the second.
weight_result parse_alg2(std::u32string_view text) noexcept;

// ALG3, STX to ETX.  The content is found as for ALG2 with ETX in place of
// CR; the result is its first digit run ("+025.5kg" gives 25).
weight_result parse_alg3(std::u32string_view text) noexcept;

// ALG4 waits for this many code points before it looks for a number, so a
// reading that is still arriving is not taken too early.
constexpr std::size_t alg4_min_length = 20;

// ALG4, last number of a stream: the last run of ASCII digits, or nothing
// if the text is shorter than alg4_min_length code points.  The whole receive buffer is
// passed, so the scan starts from the end and usually stops early.
weight_result parse_alg4(std::u32string_view text) noexcept;

// Applies the parser that config["ParserAlgorithm"] names: a name of the
// table of algorithms ("ALG1" to "ALG4"), compared exactly, case included.  Any other string, or a value
// that is not a string, gives nothing.  A configuration without the key
// (or one that is not an object) falls back to ALG1; the reader refuses to
// start without the key, so only direct callers meet the fallback.
weight_result parse_weight(std::u32string_view text, const nlohmann::json& config);

// The parser parse_weight would apply for this configuration, chosen once
// so a caller with many texts does not look the name up for each; nullptr
// where parse_weight gives nothing whatever the text.
using weight_parser = weight_result (*)(std::u32string_view) noexcept;
weight_parser parser_for(const nlohmann::json& config);
