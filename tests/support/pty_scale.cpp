#include "pty_scale.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace harness {

namespace {

[[noreturn]] void fail(const std::string& what, int err = errno) {
    throw std::runtime_error("pty: " + what + ": " + std::strerror(err));
}

}  // namespace

pty_scale::pty_scale(std::filesystem::path link, line mode, bool plugged)
    : link_(std::move(link)), line_(link_.string(), mode) {
    if (plugged) plug();
}

std::string pty_scale::port() const { return link_.empty() ? device() : link_.string(); }

std::string pty_scale::receive(std::size_t want, std::chrono::milliseconds timeout) const {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (master() < 0) return got;
        char buf[256];
        const ssize_t n = ::read(master(), buf, want == 0 ? sizeof buf : std::min(sizeof buf, want - got.size()));
        if (n > 0) {
            got.append(buf, static_cast<std::size_t>(n));
            if (got.size() >= want && want != 0) return got;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return got;  // EIO: nobody has the slave open
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (want == 0 || left.count() <= 0) return got;
        pollfd p{master(), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
}

std::size_t pty_scale::send_some(std::string_view bytes) const {
    if (!plugged()) throw std::runtime_error("pty: send while unplugged");
    const long n = line_.write_some(bytes);
    if (n < 0) fail("write to " + device());
    return static_cast<std::size_t>(n);
}

void pty_scale::send(std::string_view bytes, std::chrono::milliseconds timeout) const {
    std::size_t done = 0;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (done < bytes.size()) {
        const std::size_t n = send_some(bytes.substr(done));
        done += n;
        if (n > 0) {
            deadline = std::chrono::steady_clock::now() + timeout;  // the reader is taking bytes
            continue;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw std::runtime_error("pty: the reader stopped taking bytes, " + std::to_string(done) + " of " +
                                     std::to_string(bytes.size()) + " sent");
        pollfd p{master(), POLLOUT, 0};
        // A master whose slave is closed reports POLLHUP at once: do not spin.
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 10))) > 0 && !(p.revents & POLLOUT))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void pty_scale::dribble(std::string_view bytes, std::chrono::milliseconds gap) const {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        send(bytes.substr(i, 1));
        std::this_thread::sleep_for(gap);
    }
}

bool pty_scale::wait_listener(std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!listened_to()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

termios pty_scale::line_settings() const {
    termios t{};
    // A pty master reports its slave's settings.
    if (::tcgetattr(master(), &t) != 0) fail("tcgetattr " + device());
    return t;
}

}  // namespace harness
