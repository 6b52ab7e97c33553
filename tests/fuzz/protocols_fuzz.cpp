// libFuzzer target for the protocols' framing (TOLEDO, SICS, SMA): random
// bytes, split into random reads with random silent turns between them, go
// through take_text and take_idle as the reader feeds them (one code point
// a byte).  After every turn the frames cut so far are compared with those
// an unbounded reference finds in the whole stream at once, which knows
// only where the silences fell; the buffer must stay within its bound.
//
// Input layout (FuzzedDataProvider): the protocol from the end of the
// input, then per turn one byte of split and the read's bytes.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "scale/protocols.hpp"
#include "scale/receive_buffer.hpp"

namespace {

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "broken invariant: %s\n", what);
        std::abort();
    }
}

unsigned low7(char32_t c) { return static_cast<unsigned>(c) & 0x7F; }
bool digit(char32_t c) { return low7(c) >= '0' && low7(c) <= '9'; }

// The reference framings, over the whole stream.  silent: the offsets at
// which the line fell silent (the stream had that many bytes then).
std::vector<std::u32string> toledo_frames(const std::u32string& t, const std::set<std::size_t>& silent) {
    std::vector<std::u32string> out;
    const std::size_t n = t.size();
    std::size_t s = 0;
    while (s < n) {
        if (low7(t[s]) != 0x02 || s + 1 >= n || (low7(t[s + 1]) & 0x20) == 0) {  // status word A: bit 5
            ++s;
            continue;
        }
        // Frame of 6 digits then CR, or 12 digits then CR, after 3 status bytes.
        std::size_t cr = 0;
        bool ok = s + 10 < n;
        for (std::size_t i = s + 4; ok && i < s + 10; ++i) ok = digit(t[i]);
        if (ok && low7(t[s + 10]) == 0x0D) {
            cr = s + 10;
        } else if (ok && s + 16 < n) {
            for (std::size_t i = s + 10; ok && i < s + 16; ++i) ok = digit(t[i]);
            if (ok && low7(t[s + 16]) == 0x0D) cr = s + 16;
        }
        if (cr == 0) {
            ++s;
            continue;
        }
        unsigned sum = 0;
        for (std::size_t i = s; i <= cr; ++i) sum += low7(t[i]);
        const unsigned check = (0u - sum) & 0x7F;
        std::size_t end;
        if (cr + 1 >= n || silent.count(cr + 1)) {
            end = cr + 1;  // nothing came before the silence
        } else if (low7(t[cr + 1]) != 0x02) {
            end = cr + 2;
        } else if (check != 0x02) {
            end = cr + 1;
        } else if (cr + 2 >= n || silent.count(cr + 2)) {
            end = cr + 2;
        } else {
            const unsigned after = low7(t[cr + 2]);
            end = (after & 0x20) != 0 ? cr + 1 : cr + 2;
        }
        out.push_back(t.substr(s, end - s));
        s = end;
    }
    return out;
}

std::vector<std::u32string> sics_frames(const std::u32string& t) {
    std::vector<std::u32string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] != U'\n') continue;
        out.push_back(t.substr(start, i + 1 - start));
        start = i + 1;
    }
    return out;
}

std::vector<std::u32string> sma_frames(const std::u32string& t) {
    std::vector<std::u32string> out;
    std::size_t after_cr = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] != U'\r') continue;
        const std::size_t lf = t.rfind(U'\n', i);
        if (lf != std::u32string::npos && lf >= after_cr) out.push_back(t.substr(lf, i + 1 - lf));
        after_cr = i + 1;
    }
    return out;
}

// What a frame gave, as one comparable text.
std::string summary(const protocol::frame_result& r) {
    std::string s = std::to_string(static_cast<int>(r.what)) + ":" + std::to_string(r.weight) + ":" +
                    r.reading.display.value_or("-") + ":" + r.reading.unit.value_or("-");
    for (const auto& f : {r.reading.stable, r.reading.net, r.reading.overload, r.reading.underload})
        s += f ? (*f ? '1' : '0') : '-';
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    static const char* const names[] = {"TOLEDO", "SICS", "SMA"};
    const int which = in.ConsumeIntegralInRange<int>(0, 2);
    const std::string algorithm = names[which];
    const nlohmann::json config = {{"ParserAlgorithm", algorithm}};
    auto parse = which == 0 ? protocol::parse_toledo : which == 1 ? protocol::parse_sics : protocol::parse_sma;

    std::u32string buffer, stream;
    std::set<std::size_t> silent;
    std::vector<std::string> cut;
    std::vector<std::u32string> cut_frames;
    const publish_fn publish = [](std::uint64_t, std::u32string_view) { require(false, "frames go to on_frame"); };
    const frame_fn on_frame = [&](const protocol::frame_result& r, std::u32string_view frame) {
        const protocol::frame_result full = parse(frame, true);
        require(r.what == full.what && r.weight == full.weight, "the quick parse agrees with the full one");
        cut.push_back(summary(full));
        cut_frames.emplace_back(frame);
    };

    while (in.remaining_bytes() > 0) {
        const auto step = in.ConsumeIntegral<std::uint8_t>();
        const std::size_t length = step < 32 ? 0 : 1 + (step - 32) % 64;
        const std::string bytes = in.ConsumeBytesAsString(length);
        if (bytes.empty()) {
            take_idle(buffer, algorithm, config, publish, &on_frame);
            silent.insert(stream.size());
        } else {
            std::u32string text;
            for (unsigned char c : bytes) text += static_cast<char32_t>(c);
            take_text(buffer, text, algorithm, config, publish, &on_frame);
            stream += text;
        }
        require(buffer.size() <= 80, "the buffer stays bounded");
    }
    // The end of the input is a silence too.
    take_idle(buffer, algorithm, config, publish, &on_frame);
    silent.insert(stream.size());

    const std::vector<std::u32string> frames = which == 0   ? toledo_frames(stream, silent)
                                               : which == 1 ? sics_frames(stream)
                                                            : sma_frames(stream);
    std::vector<std::string> expected;
    for (const auto& f : frames) expected.push_back(summary(parse(f, true)));
    if (which == 0) require(cut_frames == frames, "the Toledo frames of the unbounded reference, byte for byte");
    require(cut == expected, "what the unbounded reference's frames give, in order");
    return 0;
}
