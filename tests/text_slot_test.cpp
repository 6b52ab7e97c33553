// The record's text slots fed arbitrary bytes: whatever comes (runs of
// continuation bytes, lone lead bytes, broken sequences, texts far longer
// than the slot), a slot keeps a start of the text of at most its number
// of characters as the views show them, cuts valid UTF-8 between
// characters, and never writes past its own words.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "record/text_slot.hpp"
#include "slot_check.hpp"

namespace {

template <std::size_t N>
void check(const std::string& text) {
    const char* fault = slot_check::fault<N>(text);
    ASSERT_EQ(fault, nullptr) << fault << ": slot of " << N << ", " << text.size() << " bytes";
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
