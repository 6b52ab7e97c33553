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

// The first max_chars characters of UTF-8 text, cut on a character boundary.
inline std::string_view first_chars(std::string_view text, std::size_t max_chars) noexcept {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b & 0xC0) != 0x80) {
            if (chars == max_chars) return text.substr(0, i);
            ++chars;
        }
    }
    return text;
}

// A text that one thread writes and any thread reads, without either
// waiting: a seqlock whose words are atomics, so a reader that races a
// write copies a torn text, sees the sequence moved, and retries.  Words
// are stored with release and loaded with acquire instead of fences, which
// cost the same on common hardware and which ThreadSanitizer understands.
template <std::size_t MaxChars>
class text_slot {
public:
    void set(std::string_view text) noexcept { store(first_chars(text, MaxChars), true); }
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
