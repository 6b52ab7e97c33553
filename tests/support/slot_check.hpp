// What a text slot of the state record must do with any bytes, checked for
// the slot unit test and its fuzz target: keep a start of the text, of at
// most its number of characters as a reader of /status sees them, as many
// as fit, a valid UTF-8 text cut between characters, and nothing written
// past the slot.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "record/text_slot.hpp"

namespace slot_check {

// Characters as the views show them: the text as the JSON library renders
// it (what is not UTF-8 replaced by U+FFFD) and parses back, counted by
// the lead bytes of that valid UTF-8.
inline std::size_t shown_chars(std::string_view text) {
    const std::string shown = nlohmann::json::parse(
        nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    std::size_t n = 0;
    for (unsigned char c : shown) n += (c & 0xC0) != 0x80;
    return n;
}

inline bool valid_utf8(std::string_view text) {
    try {
        (void)nlohmann::json(std::string(text)).dump();
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

// A slot with a guard behind it: a write past the slot's words lands there.
template <std::size_t N>
struct guarded {
    static constexpr std::uint64_t pattern = 0x5A5A5A5A5A5A5A5Aull;
    status::text_slot<N> slot;
    std::array<std::uint64_t, 64> guard;
    guarded() { guard.fill(pattern); }
    bool intact() const {
        for (auto g : guard)
            if (g != pattern) return false;
        return true;
    }
};

// Sets text into a slot of N characters (one already holding other text
// when before is given) and reads it back: nullptr if all holds, else what
// broke.
template <std::size_t N>
const char* fault(std::string_view text, std::string_view before = {}) {
    auto g = std::make_unique<guarded<N>>();
    if (!before.empty()) g->slot.set(before);
    g->slot.set(text);
    if (!g->intact()) return "written past the slot";
    const auto kept = g->slot.get();
    if (!kept) return "the text is absent";
    if (kept->size() > text.size() || text.compare(0, kept->size(), *kept) != 0) return "not a start of the text";
    if (kept->size() > 4 * N) return "more bytes than N characters take";
    const std::size_t want = std::min(N, shown_chars(text));
    const std::size_t chars = shown_chars(*kept);
    if (chars > want) return "more characters than the slot holds";
    if (chars < want) return "fewer characters than fit";
    if (valid_utf8(text) && !valid_utf8(*kept)) return "a valid text cut inside a character";
    return nullptr;
}

}  // namespace slot_check
