// A text that one thread writes and any thread reads, without either
// waiting: the slots of the state record.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace status {

// The bytes at text[i] that a reader shows as one character: a whole
// well-formed UTF-8 sequence, or else the longest start of one (at least
// the byte itself), which the views replace by one U+FFFD as the JSON
// library does.  Never more than 4.
inline std::size_t char_length(std::string_view text, std::size_t i) noexcept {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t needed = 0;
    unsigned char lower = 0x80, upper = 0xBF;  // the next byte's range
    if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        needed = 2;
        if (b == 0xE0) lower = 0xA0;  // overlong
        if (b == 0xED) upper = 0x9F;  // UTF-16 surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        needed = 3;
        if (b == 0xF0) lower = 0x90;  // overlong
        if (b == 0xF4) upper = 0x8F;  // past U+10FFFF
    }
    std::size_t n = 1;
    while (needed > 0 && i + n < text.size()) {
        const auto c = static_cast<unsigned char>(text[i + n]);
        if (c < lower || c > upper) break;
        lower = 0x80;
        upper = 0xBF;
        ++n;
        --needed;
    }
    return n;
}

// The longest start of text that holds at most max_chars characters as a
// reader shows them (see char_length) and at most max_bytes bytes, cut
// between characters, so a valid UTF-8 text stays valid.  Bytes that are
// not UTF-8 count one character each, never none: a run of stray
// continuation bytes is cut like any other text.
inline std::string_view first_chars(std::string_view text, std::size_t max_chars, std::size_t max_bytes) noexcept {
    std::size_t i = 0;
    for (std::size_t chars = 0; chars < max_chars && i < text.size(); ++chars) {
        const std::size_t n = char_length(text, i);
        if (n > max_bytes - i) break;
        i += n;
    }
    return text.substr(0, i);
}

// A text that one thread writes and any thread reads, without either
// waiting: a seqlock whose words are atomics, so a reader that races a
// write copies a torn text, sees the sequence moved, and retries.  Words
// are stored with release and loaded with acquire instead of fences, which
// cost the same on common hardware and which ThreadSanitizer understands.
template <std::size_t MaxChars>
class text_slot {
public:
    // The first MaxChars characters of text (see first_chars).
    void set(std::string_view text) noexcept { store(first_chars(text, MaxChars, bytes), true); }
    void clear() noexcept { store({}, false); }

    std::optional<std::string> get() const {
        std::array<char, bytes> copy;
        for (;;) {
            const std::uint32_t before = seq_.load(std::memory_order_acquire);
            if (before & 1) {
                std::this_thread::yield();
                continue;
            }
            const std::uint32_t length = length_.load(std::memory_order_acquire);
            const bool present = present_.load(std::memory_order_acquire);
            const std::size_t n = length < bytes ? length : bytes;
            for (std::size_t w = 0; w < (n + 7) / 8; ++w) {
                const std::uint64_t word = words_[w].load(std::memory_order_acquire);
                for (std::size_t k = 0; k < 8 && w * 8 + k < n; ++k) {
                    copy[w * 8 + k] = static_cast<char>((word >> (8 * k)) & 0xFF);
                }
            }
            if (seq_.load(std::memory_order_relaxed) != before) continue;
            if (!present) return std::nullopt;
            return std::string(copy.data(), n);
        }
    }

private:
    // Four bytes are the most a UTF-8 character takes.
    static constexpr std::size_t bytes = MaxChars * 4;

    void store(std::string_view text, bool present) noexcept {
        // set() cuts to this already; the words end here whatever comes.
        if (text.size() > bytes) text = text.substr(0, bytes);
        const std::uint32_t s = seq_.load(std::memory_order_relaxed);
        seq_.store(s + 1, std::memory_order_relaxed);
        for (std::size_t w = 0; w < (text.size() + 7) / 8; ++w) {
            std::uint64_t word = 0;
            for (std::size_t k = 0; k < 8 && w * 8 + k < text.size(); ++k) {
                word |= std::uint64_t(static_cast<unsigned char>(text[w * 8 + k])) << (8 * k);
            }
            words_[w].store(word, std::memory_order_release);
        }
        length_.store(static_cast<std::uint32_t>(text.size()), std::memory_order_release);
        present_.store(present, std::memory_order_release);
        seq_.store(s + 2, std::memory_order_release);
    }

    std::atomic<std::uint32_t> seq_{0};
    std::atomic<std::uint32_t> length_{0};
    std::atomic<bool> present_{false};
    std::array<std::atomic<std::uint64_t>, (bytes + 7) / 8> words_{};
};

}  // namespace status
