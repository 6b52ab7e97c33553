// Decoding a scale's reading text into what a person reads off the display:
// value, sign, unit, stability and gross/net.  Pure; it never changes the
// published weight, which stays what the configured parser gives.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace reading {

struct decoded {
    std::optional<std::string> value;  // decimal, as sent but without sign or leading zeros: "25.5"
    std::optional<bool> negative;
    std::optional<std::string> unit;  // "kg", "g", "lb", "oz", "t"
    std::optional<bool> stable;       // ST true, US false
    std::optional<bool> overload;     // OL
    std::optional<bool> net;          // NT true, GS false
};

// The reading in text (UTF-8, control characters allowed), or nothing when
// the text holds no such reading.
std::optional<decoded> decode(std::string_view text);

}  // namespace reading
