// The straightforward reader the real one must agree with: it keeps every
// character, cuts frames from the first STX to the first ETX after it, and
// runs ALG4 on the whole buffer after each read, unless the buffer ends in
// a digit that the next read may continue; a silent read (idle) settles it.  Unbounded and slow on
// purpose; the unit tests and the stateful fuzzer compare the bounded
// reader (take_text) against it.  Also a whole-text UTF-8 decoder written
// independently of the reader's incremental one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "scale/weight_parsers.hpp"

namespace reference {

// Decodes UTF-8 as the reader does (a byte that cannot belong to a valid
// sequence is dropped, the byte that broke a sequence starts afresh, so
// E2 41 gives "A"; overlong forms, surrogates and values past U+10FFFF are
// invalid).  A sequence still incomplete at the end is left undecoded:
// *complete is set to how many bytes were decoded (or dropped) for good.
inline std::u32string decode_utf8(const std::uint8_t* p, std::size_t n, std::size_t* complete = nullptr) {
    std::u32string out;
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t b = p[i];
        if (b < 0x80) {
            out += static_cast<char32_t>(b);
            ++i;
            continue;
        }
        std::size_t len;
        char32_t cp;
        std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2, cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3, cp = b & 0x0F;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4, cp = b & 0x07;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            ++i;
            continue;
        }
        std::size_t k = 1;
        for (; k < len && i + k < n; ++k) {
            const std::uint8_t c = p[i + k];
            if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) break;
            cp = cp << 6 | (c & 0x3F);
        }
        if (k < len && i + k == n) break;  // may still be completed by what follows
        if (k == len) out += cp;
        i += k;
    }
    if (complete) *complete = i;
    return out;
}

inline std::u32string decode_utf8(std::string_view bytes, std::size_t* complete = nullptr) {
    return decode_utf8(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), complete);
}

// The reader without a port: read() is what happens after a read brought
// bytes (their text may be empty), idle() after a read that brought none;
// weights collects every weight published, in order.
struct reader {
    explicit reader(std::string algorithm)
        : algorithm(std::move(algorithm)), config({{"ParserAlgorithm", this->algorithm}}) {}

    // A read brought text (maybe none, if its bytes made no character yet).
    void read(std::u32string_view text) {
        buffer += text;
        if (algorithm == "ALG4") {
            const bool run_may_go_on = !buffer.empty() && buffer.back() >= U'0' && buffer.back() <= U'9';
            if (!run_may_go_on) alg4();
            return;
        }
        for (;;) {
            const auto s = buffer.find(U'\x02');
            if (s == std::u32string::npos) break;
            const auto e = buffer.find(U'\x03', s);
            if (e == std::u32string::npos) break;
            if (auto w = parse_weight(buffer.substr(s, e - s + 1), config)) weights.push_back(*w);
            buffer.erase(0, e + 1);
        }
    }

    // A read brought nothing: the line fell silent.
    void idle() {
        if (algorithm == "ALG4") alg4();
    }

    // ALG4 on the whole buffer; a weight empties it.
    void alg4() {
        if (auto w = parse_alg4(buffer)) {
            weights.push_back(*w);
            buffer.clear();
        }
    }

    std::string algorithm;
    nlohmann::json config;
    std::u32string buffer;
    std::vector<std::uint64_t> weights;
};

// Every weight the reference reader gives for text arriving in these
// reads; an empty one stands for a silent read.
inline std::vector<std::uint64_t> weights_of(const std::string& algorithm, const std::vector<std::u32string>& reads) {
    reader r(algorithm);
    for (const auto& t : reads) {
        if (t.empty())
            r.idle();
        else
            r.read(t);
    }
    return r.weights;
}

}  // namespace reference
