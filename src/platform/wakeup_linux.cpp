#include "platform/wakeup.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace platform {

wakeup::wakeup() : handle_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (handle_ < 0) throw std::system_error(errno, std::system_category(), "eventfd");
}

wakeup::~wakeup() { ::close(static_cast<int>(handle_)); }

void wakeup::signal() noexcept {
    const std::uint64_t one = 1;
    // Fails only with the counter full, which wakes the waiter all the same.
    [[maybe_unused]] auto n = ::write(static_cast<int>(handle_), &one, sizeof one);
}

wakeup::ready wakeup::wait(int socket, bool want_write, std::chrono::milliseconds timeout) noexcept {
    pollfd fds[2] = {{static_cast<int>(handle_), POLLIN, 0},
                     {socket, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0}};
    const int ms = timeout.count() < 0 ? -1 : timeout.count() > 86400000 ? 86400000 : static_cast<int>(timeout.count());
    ready r;
    // EINTR: a spurious return, which the caller takes as one.
    if (::poll(fds, socket >= 0 ? 2 : 1, ms) <= 0) return r;
    if (fds[0].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(static_cast<int>(handle_), &count, sizeof count);
        r.woken = true;
    }
    if (socket >= 0) {
        r.readable = (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        r.writable = (fds[1].revents & POLLOUT) != 0;
    }
    return r;
}

}  // namespace platform
