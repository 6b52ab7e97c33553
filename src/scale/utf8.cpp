#include "scale/utf8.hpp"

void decode_utf8(utf8_state& st, const std::uint8_t* data, std::size_t size, std::u32string& out) {
    // Written in place, no more than one character per byte, and cut to
    // what was written: cheaper than growing the string a character at a
    // time.
    const std::size_t start = out.size();
    out.resize(start + size);
    char32_t* const first = &out[0] + start;
    char32_t* o = first;
    std::size_t i = 0;
    while (i < size) {
        if (st.needed == 0) {
            // Plain ASCII, what scales send nearly always.
            while (i < size && data[i] < 0x80) *o++ = data[i++];
            if (i == size) break;
        }
        const unsigned char b = data[i++];
        if (st.needed > 0) {
            if (b >= st.lower && b <= st.upper) {
                st.lower = 0x80;
                st.upper = 0xBF;
                st.code_point = (st.code_point << 6) | (b & 0x3F);
                if (--st.needed == 0) *o++ = st.code_point;
                continue;
            }
            // The sequence broke off: drop what it had and look at this
            // byte afresh, since it may start a valid character.
            st = utf8_state{};
        }
        if (b < 0x80) {
            *o++ = b;
        } else if (b >= 0xC2 && b <= 0xDF) {
            st.needed = 1;
            st.code_point = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            // Excludes overlong forms (E0) and UTF-16 surrogates (ED).
            if (b == 0xE0) st.lower = 0xA0;
            if (b == 0xED) st.upper = 0x9F;
            st.needed = 2;
            st.code_point = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            // Excludes overlong forms (F0) and code points past U+10FFFF (F4).
            if (b == 0xF0) st.lower = 0x90;
            if (b == 0xF4) st.upper = 0x8F;
            st.needed = 3;
            st.code_point = b & 0x07;
        }
        // Any other byte (stray continuation, C0, C1, F5-FF) is dropped.
    }
    out.resize(start + static_cast<std::size_t>(o - first));
}

void to_utf8(std::u32string_view text, std::string& out) {
    out.clear();
    std::size_t chars = 0;
    for (char32_t c : text) {
        if (++chars > 256) break;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
}
