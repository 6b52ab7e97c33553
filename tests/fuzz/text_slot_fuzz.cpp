// libFuzzer target for the state record's text slots: the input's bytes go
// into slots of several sizes, over an earlier text of the same input, and
// every check of tests/support/slot_check.hpp must hold (nothing written
// past the slot, a start of the text of as many characters as fit, valid
// UTF-8 cut between characters).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "slot_check.hpp"

namespace {

void require(const char* fault, std::size_t slot) {
    if (fault) {
        std::fprintf(stderr, "broken invariant (slot of %zu): %s\n", slot, fault);
        std::abort();
    }
}

template <std::size_t... N>
void check_all(std::string_view text, std::string_view before) {
    (require(slot_check::fault<N>(text, before), N), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The sizes the record uses (64, 200, 256, 272) and small ones, where
    // every cut is near the end.
    check_all<1, 3, 64, 200, 256, 272>(bytes, {});
    // A shorter text over a longer one: no byte of the first shows.
    check_all<1, 3, 64, 200>(bytes.substr(size / 2), bytes);
    return 0;
}
