// Text as a JSON string, the one way the service writes one: as nlohmann's
// dump() would (no spaces, UTF-8 kept, bytes that are not UTF-8 replaced by
// U+FFFD, \b \f \n \r \t and the other control characters escaped).
#pragma once

#include <string>
#include <string_view>

// Appends the quoted, escaped text to out.
void append_json_string(std::string& out, std::string_view text);

inline std::string json_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_json_string(out, text);
    return out;
}
