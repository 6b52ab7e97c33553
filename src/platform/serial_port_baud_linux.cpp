// Must not include <termios.h>: see serial_port_baud.hpp.
#include "platform/serial_port_baud.hpp"

#include <cerrno>

#if defined(__linux__)
#include <asm/termbits.h>
#include <sys/ioctl.h>
#endif

namespace serial::detail {

#if defined(__linux__)

int set_any_baud(int fd, std::uint32_t baud, std::uint32_t& actual) noexcept {
    struct termios2 tio {};
    if (::ioctl(fd, TCGETS2, &tio) != 0) return errno;

    // Output and input speed both from c_ospeed/c_ispeed, not the Bnnn codes.
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    tio.c_ospeed = baud;
    tio.c_ispeed = baud;
    if (::ioctl(fd, TCSETS2, &tio) != 0) return errno;

    // Drivers may round to what their clock can divide, or keep the old
    // speed without complaint; the caller judges the rate read back.
    struct termios2 got {};
    if (::ioctl(fd, TCGETS2, &got) != 0) return errno;
    actual = got.c_ospeed;
    return 0;
}

#else

int set_any_baud(int, std::uint32_t, std::uint32_t&) noexcept { return ENOTSUP; }

#endif

}  // namespace serial::detail
