// Arbitrary line speeds on Linux, kept apart from the termios code: the
// kernel's <asm/termbits.h>, which declares termios2, clashes with the C
// library's <termios.h>, so each lives in its own translation unit.
#pragma once

#include <cstdint>

namespace serial::detail {

// Sets input and output speed of the open terminal fd to `baud` bits per
// second, any value the driver accepts (BOTHER), leaving every other setting
// alone.  Returns 0 and the speed the driver actually took in `actual`, or an
// errno value.  Where the system has no such interface, returns ENOTSUP.
int set_any_baud(int fd, std::uint32_t baud, std::uint32_t& actual) noexcept;

}  // namespace serial::detail
