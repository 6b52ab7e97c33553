// A UART's view of a serial line, bit by bit: what a receiver set to one
// rate and character format makes of what a sender at another put on the
// wire.  The simulated scale uses it to give a reader at the wrong rate the
// garbage a real line would, and the tests use it to show what each
// candidate setting of the detector would receive (a pseudo-terminal
// carries whole bytes only, so data bits and parity cannot be mismatched
// on one).
//
// The sender's characters go out back to back: a start bit (0), the data
// bits least significant first, the parity bit if any, the stop bits (1);
// the line idles at 1 before and after.  The receiver hunts for a falling
// edge, checks the start bit at its middle (a 1 there was a glitch), then
// samples every bit at its middle by its own clock.  A 0 where the first
// stop bit belongs is a framing error; all zeros through the stop bit is a
// break, delivered as a NUL byte (as a terminal without break handling
// does) and then awaiting the line's return to 1.  After any other framing
// error a line still at 0 is taken as the next start bit, as 16550-style
// UARTs do.  Bytes with framing or parity errors are delivered as sampled,
// as a terminal without parity checking (INPCK) passes them on.
//
// Header-only and standard C++ alone, for the simulator and the tests on
// every system.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace uart {

struct line_format {
    std::uint32_t baud = 9600;
    int data_bits = 8;  // 5..8
    char parity = 'N';  // 'N', 'E' or 'O'
    int stop_bits = 1;  // 1 or 2
};

// What the receiver hands on, with the counts a driver keeps.
struct received {
    std::string bytes;
    std::uint64_t framing = 0, parity = 0, breaks = 0;
};

namespace detail {

inline int ones(unsigned v) {
    int n = 0;
    for (; v != 0; v &= v - 1) ++n;
    return n;
}

// The parity bit that makes the character's count of ones even (E) or odd (O).
inline int parity_bit(unsigned data, char parity) {
    const int odd_ones = ones(data) & 1;
    return parity == 'E' ? odd_ones : 1 - odd_ones;
}

// The sender's bits, one per bit time of its rate.
inline std::vector<std::uint8_t> wire_bits(std::string_view bytes, const line_format& f) {
    std::vector<std::uint8_t> bits;
    bits.reserve(bytes.size() * static_cast<std::size_t>(f.data_bits + 4));
    const unsigned mask = (1u << f.data_bits) - 1;
    for (const char c : bytes) {
        const unsigned data = static_cast<unsigned char>(c) & mask;
        bits.push_back(0);
        for (int i = 0; i < f.data_bits; ++i) bits.push_back(static_cast<std::uint8_t>((data >> i) & 1));
        if (f.parity != 'N') bits.push_back(static_cast<std::uint8_t>(parity_bit(data, f.parity)));
        for (int i = 0; i < f.stop_bits; ++i) bits.push_back(1);
    }
    return bits;
}

}  // namespace detail

// The bytes (and error counts) a receiver at `receiver` gets from `bytes`
// sent at `sender`, on a line idle before and after.  The same format at
// both ends gives the bytes back, cut to the data bits.
inline received receive(std::string_view bytes, const line_format& sender, const line_format& receiver) {
    received out;
    const std::vector<std::uint8_t> bits = detail::wire_bits(bytes, sender);
    const double ts = 1.0 / sender.baud;    // one sender bit, in seconds
    const double tr = 1.0 / receiver.baud;  // one receiver bit
    const double end = static_cast<double>(bits.size()) * ts;
    const auto level = [&](double t) -> int {
        if (t < 0 || t >= end) return 1;
        return bits[static_cast<std::size_t>(t / ts)];
    };
    // The first falling edge at or after t (a sender bit boundary where a 0
    // follows a 1), or a negative value when none is left.
    const auto next_fall = [&](double t) -> double {
        std::size_t k = t <= 0 ? 0 : static_cast<std::size_t>(std::ceil(t / ts - 1e-9));
        for (; k < bits.size(); ++k) {
            if (bits[k] == 0 && (k == 0 || bits[k - 1] == 1)) return static_cast<double>(k) * ts;
        }
        return -1;
    };
    // A sliver past the edge: the receiver's first sample of a new level.
    const double settle = tr / 32;
    double hunt = 0;
    double start = -1;  // a start bit already taken (after a framing error)
    while (true) {
        double t0 = start;
        start = -1;
        if (t0 < 0) {
            t0 = next_fall(hunt);
            if (t0 < 0) break;
            t0 += settle;
            if (level(t0 + tr / 2) != 0) {  // a glitch, not a start bit
                hunt = t0 + tr / 2;
                continue;
            }
        }
        unsigned data = 0;
        for (int i = 0; i < receiver.data_bits; ++i) {
            if (level(t0 + (1.5 + i) * tr) != 0) data |= 1u << i;
        }
        double at = t0 + (1.5 + receiver.data_bits) * tr;
        int parity_sample = 0;
        if (receiver.parity != 'N') {
            parity_sample = level(at);
            at += tr;
        }
        const int stop = level(at);
        if (stop == 0 && data == 0 && parity_sample == 0) {
            ++out.breaks;
            out.bytes.push_back('\0');
            // A break lasts until the line returns to 1.
            double t = at;
            while (t < end && level(t) == 0) t += ts / 2;
            hunt = t;
            continue;
        }
        if (receiver.parity != 'N' && parity_sample != detail::parity_bit(data, receiver.parity)) ++out.parity;
        out.bytes.push_back(static_cast<char>(data));
        if (stop == 0) {
            ++out.framing;
            // The 0 seen may be the next start bit: take it as one.
            start = at - tr / 2;
            continue;
        }
        hunt = at;
    }
    return out;
}

}  // namespace uart
