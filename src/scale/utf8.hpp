// UTF-8 both ways: decoding what the scale sends into code points, which
// survives reads ending mid-character, and encoding a weight's text back for
// the state record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The decoder's state carries an incomplete sequence (at most 3 bytes'
// worth) into the next call.  Bytes that cannot belong to a valid sequence
// are dropped without swallowing the valid character after them (E2 41
// gives "A"; FF vanishes).
struct utf8_state {
    char32_t code_point = 0;
    int needed = 0;              // continuation bytes still expected
    unsigned char lower = 0x80;  // allowed range of the next continuation byte
    unsigned char upper = 0xBF;
};
// Appends the characters of data to out.
void decode_utf8(utf8_state& state, const std::uint8_t* data, std::size_t size, std::u32string& out);

// The first 256 characters of text as UTF-8, into out (its memory reused),
// which is what the state record keeps of a weight's text.
void to_utf8(std::u32string_view text, std::string& out);
