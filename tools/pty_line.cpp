#include "pty_line.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

pty_line::pty_line(std::string link, setup how) : link_(std::move(link)), how_(how) {}

pty_line::~pty_line() { unplug(); }

void pty_line::plug() {
    unplug();
    const int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    int s = -1;
    // Whatever step fails leaves nothing open; its errno is taken first.
    const auto fail = [&](const std::string& what, int err = errno) {
        if (s >= 0) ::close(s);
        if (m >= 0) ::close(m);
        throw std::runtime_error(what + ": " + std::strerror(err));
    };
    if (m < 0) fail("posix_openpt");
    if (::grantpt(m) != 0) fail("grantpt");
    if (::unlockpt(m) != 0) fail("unlockpt");
    char name[256];
    if (::ptsname_r(m, name, sizeof name) != 0) fail("ptsname");
    if (::fcntl(m, F_SETFL, O_NONBLOCK) != 0) fail("fcntl O_NONBLOCK");

    // Opened and closed once: set up, and the master reports POLLHUP
    // until a reader opens the slave.
    s = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (s < 0) fail(std::string("open ") + name);
    if (how_ == setup::raw) {
        termios t{};
        if (::tcgetattr(s, &t) != 0) fail(std::string("tcgetattr ") + name);
        t.c_iflag &=
            ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
        t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
        t.c_cflag |= CS8 | CLOCAL | CREAD;
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        if (::tcsetattr(s, TCSANOW, &t) != 0) fail(std::string("tcsetattr ") + name);
    }
    ::close(s);
    s = -1;

    if (!link_.empty()) {
        const std::string temp = link_ + ".tmp" + std::to_string(::getpid());
        ::unlink(temp.c_str());
        if (::symlink(name, temp.c_str()) != 0) fail("symlink " + temp);
        if (::rename(temp.c_str(), link_.c_str()) != 0) {
            const int err = errno;
            ::unlink(temp.c_str());
            fail("rename " + temp + " to " + link_, err);
        }
    }
    master_ = m;
    device_ = name;
}

int pty_line::unplug() {
    if (master_ < 0) return 0;
    int err = 0;
    if (!link_.empty() && ::unlink(link_.c_str()) != 0 && errno != ENOENT) err = errno;
    ::close(master_);
    master_ = -1;
    return err;
}

bool pty_line::listened_to() const {
    pollfd p{master_, 0, 0};
    return master_ >= 0 && ::poll(&p, 1, 0) >= 0 && !(p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

long pty_line::write_some(std::string_view bytes) const {
    for (;;) {
        const ssize_t n = ::write(master_, bytes.data(), bytes.size());
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}
