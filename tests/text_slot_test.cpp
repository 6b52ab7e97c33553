// The record's text slots fed arbitrary bytes: whatever comes (runs of
// continuation bytes, lone lead bytes, broken sequences, texts far longer
// than the slot), a slot keeps a start of the text of at most its number
// of characters as the views show them, cuts valid UTF-8 between
// characters, and never writes past its own words.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "record/text_slot.hpp"

namespace {

// Characters as a reader of /status sees them: the text as the JSON
// library renders it (what is not UTF-8 replaced) and parses back, counted
// by the lead bytes of that valid UTF-8.
std::size_t shown_chars(const std::string& text) {
    const std::string shown =
        nlohmann::json::parse(nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    std::size_t n = 0;
    for (unsigned char c : shown) n += (c & 0xC0) != 0x80;
    return n;
}

bool valid_utf8(const std::string& text) {
    try {
        (void)nlohmann::json(text).dump();
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

// A slot with a guard behind it: a write past the slot's words lands there.
template <std::size_t N>
struct guarded {
    status::text_slot<N> slot;
    std::array<std::uint64_t, 64> guard;
    guarded() { guard.fill(0x5A5A5A5A5A5A5A5Aull); }
    bool guard_intact() const {
        for (auto g : guard)
            if (g != 0x5A5A5A5A5A5A5A5Aull) return false;
        return true;
    }
};

template <std::size_t N>
void check(const std::string& text) {
    auto g = std::make_unique<guarded<N>>();
    g->slot.set(text);
    ASSERT_TRUE(g->guard_intact()) << "wrote past a slot of " << N << " for " << text.size() << " bytes";
    const auto kept = g->slot.get();
    ASSERT_TRUE(kept);
    ASSERT_LE(kept->size(), text.size());
    ASSERT_EQ(text.compare(0, kept->size(), *kept), 0) << "not a start of the text";
    ASSERT_LE(kept->size(), 4 * N);
    // As many characters as fit, the way a reader counts them.
    const std::size_t chars = shown_chars(*kept);
    ASSERT_EQ(chars, std::min(N, shown_chars(text))) << N << " " << text.size();
    if (valid_utf8(text)) {
        ASSERT_TRUE(valid_utf8(*kept)) << "a valid text cut inside a character";
    }
}

template <std::size_t... N>
void check_all(const std::string& text) {
    (check<N>(text), ...);
}

std::string repeated(const std::string& piece, std::size_t bytes) {
    std::string s;
    while (s.size() < bytes) s += piece;
    s.resize(bytes);
    return s;
}

TEST(TextSlot, AdversarialBytesOfEveryLengthStayInTheSlot) {
    // clang-format off
    const std::vector<std::string> pieces = {
        "\x80", "\xBF", "\x80\xBF\x9F",               // stray continuation bytes
        "\xF0", "\xE2", "\xC3", "\xFF", "\xC0\xC1",   // lone leads, bytes never in UTF-8
        "\xF0\x9F\x98", "\xE2\x82", "\xF4\x90\x80",   // sequences broken off, past U+10FFFF
        "\xED\xA0\x80", "\xE0\x80\x80",               // a surrogate, an overlong form
        "\xF0\x9F\x98\x80", "\xE2\x82\xAC", "\xC3\xA9", "a",  // valid characters
        "\xF0\x9F\x98\x80\x80\x80\x80",               // a valid one with continuation bytes after it
        "a\x80\x80\x80\x80\x80\x80\x80",
    };
    // clang-format on
    for (const auto& piece : pieces) {
        SCOPED_TRACE(testing::PrintToString(piece));
        for (std::size_t bytes = 0; bytes <= 1100; bytes += bytes < 40 ? 1 : 37)
            check_all<1, 3, 64, 200>(repeated(piece, bytes));
        check_all<1, 200, 256>(repeated(piece, 70000));
    }
}

TEST(TextSlot, RandomBytesOfAllLengthsStayInTheSlot) {
    std::mt19937 rng(20240611);
    // Mostly continuation bytes and leads, the mixtures that count wrong.
    std::uniform_int_distribution<int> kind(0, 9), any(0, 255), cont(0x80, 0xBF), lead(0xC0, 0xFF);
    for (std::size_t bytes = 0; bytes <= 1200; bytes += 1 + bytes / 64) {
        for (int round = 0; round < 8; ++round) {
            std::string text(bytes, '\0');
            for (auto& c : text) {
                const int k = kind(rng);
                c = static_cast<char>(k < 5 ? cont(rng) : k < 8 ? lead(rng) : any(rng));
            }
            check_all<1, 7, 200, 256>(text);
        }
    }
}

TEST(TextSlot, AValidTextKeepsItsFirstCharactersWhole) {
    const std::string smile = "\xF0\x9F\x98\x80";
    status::text_slot<3> slot;
    slot.set("ab" + smile + "cd");
    EXPECT_EQ(slot.get(), "ab" + smile);
    slot.set(repeated(smile, 400));
    EXPECT_EQ(slot.get(), smile + smile + smile);
    slot.clear();
    EXPECT_EQ(slot.get(), std::nullopt);
    slot.set("");
    EXPECT_EQ(slot.get(), "");
}

}  // namespace
