#include "pty_scale.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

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

pty_scale::pty_scale(std::filesystem::path link, line mode, bool plugged) : link_(std::move(link)), mode_(mode) {
    if (plugged) plug();
}

pty_scale::~pty_scale() { unplug(); }

void pty_scale::plug() {
    unplug();
    const int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0) fail("posix_openpt");
    char name[128];
    if (::grantpt(m) != 0 || ::unlockpt(m) != 0 || ::ptsname_r(m, name, sizeof name) != 0) {
        const int err = errno;
        ::close(m);
        fail("grantpt/unlockpt/ptsname", err);
    }
    if (::fcntl(m, F_SETFL, O_NONBLOCK) != 0) {
        const int err = errno;
        ::close(m);
        fail("O_NONBLOCK", err);
    }
    // Opening and closing the slave once puts the master into its "nobody
    // listens" (POLLHUP) state until a reader opens it; the settings stay.
    const int s = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios t{};
    if (s < 0 || ::tcgetattr(s, &t) != 0) {
        const int err = errno;
        if (s >= 0) ::close(s);
        ::close(m);
        fail(std::string("open ") + name, err);
    }
    if (mode_ == line::raw) {
        ::cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        ::tcsetattr(s, TCSANOW, &t);
    }
    ::close(s);
    master_ = m;
    device_ = name;
    if (!link_.empty()) {
        std::filesystem::path temp = link_;
        temp += ".new";
        std::error_code ec;
        std::filesystem::remove(temp, ec);
        std::filesystem::create_symlink(device_, temp);
        std::filesystem::rename(temp, link_);
    }
}

void pty_scale::unplug() {
    if (master_ < 0) return;
    // The link goes first: the closed pty's number may be reused at once,
    // and a reader following a stale link would open another test's line.
    if (!link_.empty()) {
        std::error_code ec;
        std::filesystem::remove(link_, ec);
    }
    ::close(master_);
    master_ = -1;
}

std::string pty_scale::port() const { return link_.empty() ? device_ : link_.string(); }

std::size_t pty_scale::send_some(std::string_view bytes) const {
    if (master_ < 0) throw std::runtime_error("pty: send while unplugged");
    for (;;) {
        const ssize_t n = ::write(master_, bytes.data(), bytes.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        fail("write to " + device_);
    }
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
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw std::runtime_error("pty: the reader stopped taking bytes, " + std::to_string(done) + " of " +
                                     std::to_string(bytes.size()) + " sent");
        pollfd p{master_, POLLOUT, 0};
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

bool pty_scale::listened_to() const {
    pollfd p{master_, 0, 0};
    return master_ >= 0 && ::poll(&p, 1, 0) >= 0 && !(p.revents & (POLLHUP | POLLERR | POLLNVAL));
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
    if (::tcgetattr(master_, &t) != 0) fail("tcgetattr " + device_);
    return t;
}

}  // namespace harness
