// libFuzzer target for the reader's stateful path: random bytes, split into
// random reads with random silent turns between them, go through the real
// decode_utf8 (its state carried from read to read), take_text and
// take_idle.  After every turn the result is compared with the unbounded
// reference reader (tests/support/reference_reader.hpp) fed the same reads:
// the text each read decodes to, and every weight published so far.  Also
// checked: each weight is what its reported text parses to, and the buffer
// stays within its bound.
//
// Input layout (FuzzedDataProvider): the algorithm and the split (one byte
// per turn: a silent turn, or the length of the next read) come from the
// end of the input, the line's bytes from the front, so mutations of the
// bytes and of the split stay independent.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "reference_reader.hpp"
#include "scale/receive_buffer.hpp"
#include "scale/utf8.hpp"
#include "scale/weight_parsers.hpp"

namespace {

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "broken invariant: %s\n", what);
        std::abort();
    }
}

bool ends_in_ascii_digit(const std::u32string& s) { return !s.empty() && s.back() >= U'0' && s.back() <= U'9'; }

// ALG4 needs this many characters before it takes a weight; the reader
// keeps no more than that of a buffer that gave none.
constexpr std::size_t alg4_chars = 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // "alg3" is no algorithm (names are case-sensitive): frames are cut and dropped.
    static const char* const names[] = {"ALG1", "ALG2", "ALG3", "ALG4", "alg3"};
    const std::string algorithm = names[in.ConsumeIntegralInRange<int>(0, 4)];
    const nlohmann::json config = {{"ParserAlgorithm", algorithm}};
    const bool alg4 = algorithm == "ALG4";

    // The reader as it runs.
    utf8_state decoder;
    std::u32string buffer, text;
    std::vector<std::uint64_t> published;
    const publish_fn publish = [&](std::uint64_t weight, std::u32string_view from) {
        published.push_back(weight);
        if (alg4) {
            require(parse_alg4(from) == weight, "an ALG4 weight is what its buffer parses to");
        } else {
            require(from.size() >= 2 && from.front() == U'\x02' && from.back() == U'\x03',
                    "a frame runs from STX to ETX");
            require(parse_weight(from, config) == weight, "a weight is what its frame parses to");
        }
    };

    // The reference: the line's bytes so far, decoded from where the last
    // complete character ended (the same as decoding them all at once).
    reference::reader model(algorithm);
    std::string line;
    std::size_t decoded = 0;

    while (in.remaining_bytes() > 0) {
        const auto step = in.ConsumeIntegral<std::uint8_t>();
        // Mostly short reads, as a slow line gives them, now and then a long one.
        const std::size_t length = step < 32 ? 0 : step >= 240 ? 1024 : 1 + (step - 32) % 112;
        const std::string bytes = in.ConsumeBytesAsString(length);
        if (bytes.empty()) {
            // A read that returned nothing: the line fell silent.
            take_idle(buffer, algorithm, config, publish);
            model.idle();
        } else {
            text.clear();
            decode_utf8(decoder, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), text);
            take_text(buffer, text, algorithm, config, publish);

            line += bytes;
            std::size_t complete = 0;
            const std::u32string fresh = reference::decode_utf8(std::string_view(line).substr(decoded), &complete);
            decoded += complete;
            require(text == fresh, "a read decodes to the characters its bytes complete");
            model.read(fresh);
        }
        require(published == model.weights, "the same weights as the unbounded reader, in order");
        if (alg4) {
            require(ends_in_ascii_digit(buffer) || buffer.size() <= alg4_chars,
                    "ALG4 keeps at most 20 characters unless a number may go on");
        } else {
            require(buffer.size() <= max_pending_frame, "a pending frame stays within its bound");
            require(buffer.empty() || buffer.front() == U'\x02', "the buffer is empty or one pending frame");
        }
    }
    return 0;
}
