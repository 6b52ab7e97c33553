// Decoding a scale's reading text into what a person reads off the display:
// value, sign, unit, stability and gross/net.  Pure; it never changes the
// published weight, which stays what the configured parser gives.
//
// Accepted forms, e.g. "ST,GS,+025.5kg", "\x02US,NT,-  1,20 KG\x03\r\n",
// "+025.5kg ST GS":
// - Number: ASCII digits with at most one decimal mark, a point or a comma
//   between digits (a leading point counts, ".5" is "0.5"; a leading comma is
//   a field separator, ",5" is "5").  A comma or point after the digits ends
//   the field.  A number with two marks ("1,234.5") or glued to a word
//   ("ID7", "12kgx") is not a reading.  Leading zeros go, decimals stay as
//   sent: "025.50" is "25.50", "0.000" stays "0.000".
// - Sign: '+' or '-' before the number, spaces allowed between; no sign is
//   positive.  "-0.0" stays negative, as the display shows it.
// - Unit: kg, g, lb (also lbs), oz, t, in any letter case, right after the
//   number or after spaces, and ending at a non-letter; reported lower-case.
// - Tokens: the words ST, US, OL, GS, NT, upper-case as scales send them,
//   anywhere in the text; the first of each kind counts.  ST, US and OL
//   share one status field, so ST and US also say "not overloaded" and OL
//   leaves stability unknown.
// - Which number: the first one followed by a unit; without units, the only
//   number of the text (two unit-less numbers are ambiguous: no reading).
// Everything else (control characters, separators, other words) is skipped.
// Letters are ASCII; bytes of multi-byte UTF-8 characters count as letters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "record/status.hpp"

namespace reading {

// value, negative, unit, stable, overload, net: the record's reading.
using decoded = status::reading;

// The reading in text (UTF-8, control characters allowed), or nothing when
// the text holds no number of the forms above.
std::optional<decoded> decode(std::string_view text);

}  // namespace reading
