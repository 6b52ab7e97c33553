// Serial port on POSIX terminals (termios), with Linux extras for
// non-standard speeds.
#include "platform/serial_port.hpp"
#include "platform/serial_port_baud.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#if defined(__linux__)
#include <linux/serial.h>
#endif
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/eventfd.h>
#endif

namespace serial {

namespace {

std::string errno_text(int err) { return std::system_category().message(err); }

using detail::fail;

[[noreturn]] void fail(const std::string& device, const std::string& what, int err) {
    fail(device, what, errno_text(err));
}

// Errors by which a driver says the device itself is gone.
bool is_gone(int err) { return err == EIO || err == ENXIO || err == ENODEV; }

// After this many reads in a row where poll() said "readable" but read()
// found nothing, the device is treated as broken: a line that keeps
// signalling data it never delivers is as useless as an unplugged one, and
// returning 0 for ever is exactly the silence callers must not see.
constexpr int max_spurious_wakeups = 100;

// The standard rates termios can name.  Others need the Linux path.
bool standard_speed(std::uint32_t baud, speed_t& code) {
    struct entry {
        std::uint32_t baud;
        speed_t code;
    };
    static const entry table[] = {
        {50, B50},           {75, B75},       {110, B110},     {134, B134},     {150, B150},       {200, B200},
        {300, B300},         {600, B600},     {1200, B1200},   {1800, B1800},   {2400, B2400},     {4800, B4800},
        {9600, B9600},       {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
#ifdef B460800
        {460800, B460800},
#endif
#ifdef B500000
        {500000, B500000},
#endif
#ifdef B576000
        {576000, B576000},
#endif
#ifdef B921600
        {921600, B921600},
#endif
#ifdef B1000000
        {1000000, B1000000},
#endif
#ifdef B1152000
        {1152000, B1152000},
#endif
#ifdef B1500000
        {1500000, B1500000},
#endif
#ifdef B2000000
        {2000000, B2000000},
#endif
#ifdef B2500000
        {2500000, B2500000},
#endif
#ifdef B3000000
        {3000000, B3000000},
#endif
#ifdef B3500000
        {3500000, B3500000},
#endif
#ifdef B4000000
        {4000000, B4000000},
#endif
    };
    for (const auto& e : table) {
        if (e.baud == baud) {
            code = e.code;
            return true;
        }
    }
    return false;
}

tcflag_t size_flag(int data_bits) {
    switch (data_bits) {
        case 5: return CS5;
        case 6: return CS6;
        case 7: return CS7;
        default: return CS8;
    }
}

// Raw 8-bit transparent line, as cfmakeraw() would make it, spelled out so
// each choice is visible, plus the framing and speed asked for.
void make_raw(termios& t, const settings& s) {
    // Input: no break handling, no CR/NL translation, no parity marking or
    // stripping, no XON/XOFF: 0x0D, 0x11, 0x13 and 0xFF arrive as sent.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY);
#ifdef IUCLC
    t.c_iflag &= ~static_cast<tcflag_t>(IUCLC);
#endif
#ifdef IMAXBEL
    t.c_iflag &= ~static_cast<tcflag_t>(IMAXBEL);
#endif
    // Output: nothing is post-processed (poll commands go out as written).
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    // Local: no line editing, no echo, no signals from received bytes.
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN);
    // Control: ignore modem status lines (CLOCAL), enable the receiver,
    // no hardware handshake, and the requested character format.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
#ifdef CRTSCTS
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
#endif
#ifdef CMSPAR
    t.c_cflag &= ~static_cast<tcflag_t>(CMSPAR);
#endif
    t.c_cflag |= CLOCAL | CREAD | size_flag(s.data_bits);
    if (s.parity != parity::none) t.c_cflag |= PARENB;
    if (s.parity == parity::odd) t.c_cflag |= PARODD;
    if (s.stop_bits == 2) t.c_cflag |= CSTOPB;
    if (s.flow == flow_control::xonxoff) {
        // Both ways: the scale may pause us, and the driver pauses it.
        t.c_iflag |= IXON | IXOFF;
        t.c_cc[VSTART] = 0x11;
        t.c_cc[VSTOP] = 0x13;
    }
#ifdef CRTSCTS
    if (s.flow == flow_control::rtscts) t.c_cflag |= CRTSCTS;
#endif
    // VMIN 1, VTIME 0: with O_NONBLOCK an empty queue then reads as EAGAIN,
    // so a read() of 0 can only mean end of file (hangup).  VMIN 0 would
    // make "no data yet" and "device gone" look alike.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

// A pseudo-terminal (the simulated scale, a Wine COM mapping) carries whole
// bytes and has no character format: Linux forces CS8 without parity on it
// whatever was asked.  Unix98 pty slaves have majors 136 to 143.
bool is_pseudo_terminal(int fd) {
#if defined(__linux__)
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const unsigned m = major(st.st_rdev);
    return m >= 136 && m <= 143;
#else
    (void)fd;
    return false;
#endif
}

// Confirms the driver kept the format: some refuse 5 data bits or parity
// quietly and report what they really did, which would garble every byte.
void check_applied(const settings& s, const termios& t, bool pseudo) {
    if ((t.c_lflag & ICANON) != 0 || (t.c_iflag & ICRNL) != 0) fail(s.device, "raw mode refused by the device");
    if (((t.c_iflag & IXON) != 0) != (s.flow == flow_control::xonxoff))
        fail(s.device, "XON/XOFF setting refused by the device");
    if (pseudo) return;
#ifdef CRTSCTS
    if (((t.c_cflag & CRTSCTS) != 0) != (s.flow == flow_control::rtscts))
        fail(s.device, "RTS/CTS setting refused by the device");
#else
    if (s.flow == flow_control::rtscts) fail(s.device, "RTS/CTS flow control not supported here");
#endif
    if ((t.c_cflag & CSIZE) != size_flag(s.data_bits))
        fail(s.device, std::to_string(s.data_bits) + " data bits refused by the device");
    const bool par = (t.c_cflag & PARENB) != 0;
    const bool odd = (t.c_cflag & PARODD) != 0;
    if (par != (s.parity != parity::none) || (par && odd != (s.parity == parity::odd)))
        fail(s.device, "parity setting refused by the device");
    if (((t.c_cflag & CSTOPB) != 0) != (s.stop_bits == 2))
        fail(s.device, std::to_string(s.stop_bits) + " stop bits refused by the device");
}

// The driver's error counters, or nothing where it keeps none: a
// pseudo-terminal answers TIOCGICOUNT with ENOTTY or EINVAL.
std::optional<line_error_counts> driver_error_counts(int fd) noexcept {
#if defined(__linux__) && defined(TIOCGICOUNT)
    serial_icounter_struct c{};
    if (::ioctl(fd, TIOCGICOUNT, &c) != 0) return std::nullopt;
    line_error_counts n;
    n.framing = static_cast<unsigned>(c.frame);
    n.parity = static_cast<unsigned>(c.parity);
    n.overrun = static_cast<unsigned>(c.overrun) + static_cast<unsigned>(c.buf_overrun);
    n.breaks = static_cast<unsigned>(c.brk);
    return n;
#else
    (void)fd;
    return std::nullopt;
#endif
}

}  // namespace

struct port::impl {
    settings cfg;
    int fd = -1;
    int spurious = 0;
    // Whether this handle set the terminal's exclusive flag.  The flag
    // belongs to the terminal, not the descriptor: a handle that merely got
    // in (root passes it) and then lost the lock must leave the holder's
    // flag alone.
    bool exclusive = false;
    // The settings found at the open, to put back at the close.
    bool restore = false;
    termios found{};
    // The driver's counters at the open (they run for the life of the
    // device, not of a descriptor); none: the driver keeps none.
    std::optional<line_error_counts> errors_at_open;

    impl() = default;
    impl(const impl&) = delete;
    impl& operator=(const impl&) = delete;
    ~impl() { release(); }

    // Lifts the exclusive flag if this handle set it, so a re-open (ours or
    // another program's) is not refused while the terminal lives on.
    void give_up_exclusive() noexcept {
        if (exclusive) ::ioctl(fd, TIOCNXCL);
        exclusive = false;
    }

    void put_back_settings() noexcept {
        if (restore) ::tcsetattr(fd, TCSANOW, &found);
        restore = false;
    }

    // Closes without reporting: for failed opens and the destructor.
    void release() noexcept {
        if (fd < 0) return;
        put_back_settings();
        give_up_exclusive();
        ::close(fd);
        fd = -1;
    }
};

port port::open(const settings& s) {
    detail::check_settings(s);
    const std::string& dev = s.device;

    auto p = std::make_unique<impl>();
    p->cfg = s;

    // O_NONBLOCK: neither wait for carrier on open nor block in read();
    // waiting is poll()'s job, with the timeout.
    p->fd = ::open(dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (p->fd < 0) {
        const int err = errno;
        if (err == EBUSY) fail(dev, "in use by another program", err);
        if (err == EACCES) fail(dev, "cannot open (is the user in the serial group, e.g. dialout?)", err);
        fail(dev, "cannot open", err);
    }
    if (!::isatty(p->fd)) fail(dev, "not a serial device", errno);

    // Two readers on one line would each get half the bytes.  flock() stops
    // any cooperating program, root included; TIOCEXCL makes the kernel
    // refuse further opens by anyone else but root.
    if (::flock(p->fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK) fail(dev, "in use by another program (locked)");
        fail(dev, "cannot lock", err);
    }
    if (::ioctl(p->fd, TIOCEXCL) != 0) fail(dev, "cannot claim exclusive access", errno);
    p->exclusive = true;

    termios t{};
    if (::tcgetattr(p->fd, &t) != 0) fail(dev, "cannot read line settings", errno);
    p->found = t;
    p->restore = s.restore_on_close;
    make_raw(t, s);
    speed_t code{};
    const bool standard = standard_speed(s.baud_rate, code);
    const std::string rate = "baud rate " + std::to_string(s.baud_rate);
    if (standard && (::cfsetispeed(&t, code) != 0 || ::cfsetospeed(&t, code) != 0)) fail(dev, rate + " refused", errno);
    if (::tcsetattr(p->fd, TCSANOW, &t) != 0) {
        const int err = errno;
        fail(dev, (err == EINVAL ? rate + " or line format refused" : std::string("cannot set line settings")), err);
    }

    if (!standard) {
        std::uint32_t actual = 0;
        const int err = detail::set_any_baud(p->fd, s.baud_rate, actual);
        if (err != 0) fail(dev, rate + " refused", err);
        if (!detail::close_enough(s.baud_rate, actual))
            fail(dev, rate + " refused by the device (it runs at " + std::to_string(actual) + ")");
    }

    termios applied{};
    if (::tcgetattr(p->fd, &applied) != 0) fail(dev, "cannot read line settings back", errno);
    check_applied(s, applied, is_pseudo_terminal(p->fd));
    if (standard && ::cfgetospeed(&applied) != code) fail(dev, rate + " refused by the device");

    p->errors_at_open = driver_error_counts(p->fd);

    port result;
    result.impl_ = std::move(p);
    return result;
}

// A descriptor that turns readable for good once raised: an eventfd, or
// where there is none a pipe with one byte written into it.
struct wake_signal::impl {
    int read_fd = -1;
    int write_fd = -1;
};

wake_signal::wake_signal() : impl_(std::make_unique<impl>()) {
#if defined(__linux__)
    impl_->read_fd = impl_->write_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl_->read_fd < 0) fail("wake signal", "cannot create", errno);
#else
    int fds[2];
    if (::pipe(fds) != 0) fail("wake signal", "cannot create", errno);
    for (int fd : fds) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    impl_->read_fd = fds[0];
    impl_->write_fd = fds[1];
#endif
}

wake_signal::~wake_signal() {
    ::close(impl_->read_fd);
    if (impl_->write_fd != impl_->read_fd) ::close(impl_->write_fd);
}

void wake_signal::raise() noexcept {
    // Never read back: the descriptor stays readable.  A full pipe or
    // counter is already raised.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n =
        ::write(impl_->write_fd, &one, impl_->read_fd == impl_->write_fd ? sizeof one : 1);
}

void wake_signal::lower() noexcept {
    std::uint64_t taken[16];
    while (::read(impl_->read_fd, taken, impl_->read_fd == impl_->write_fd ? sizeof taken[0] : sizeof taken) > 0) {}
}

port::port() noexcept = default;
port::port(port&&) noexcept = default;
port& port::operator=(port&&) noexcept = default;
port::~port() = default;

bool port::is_open() const noexcept { return impl_ && impl_->fd >= 0; }

std::size_t port::bytes_waiting() {
    if (!is_open()) throw serial_error("serial port: not open");
    int n = 0;
    if (::ioctl(impl_->fd, FIONREAD, &n) != 0) {
        const int err = errno;
        if (is_gone(err)) fail(impl_->cfg.device, "device disconnected", err);
        fail(impl_->cfg.device, "cannot count bytes waiting", err);
    }
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::chrono::milliseconds port::read_timeout() const noexcept { return impl_->cfg.read_timeout; }

std::size_t port::read_some(std::uint8_t* buffer, std::size_t n, std::chrono::milliseconds timeout,
                            const wake_signal* wake, bool& woken) {
    impl& p = *impl_;
    const std::string& dev = p.cfg.device;
    using clock = std::chrono::steady_clock;
    // Bytes already queued are taken without poll(), which on a terminal
    // first waits for the driver's pending input work and costs more than
    // the read itself.  Nothing queued, or a failure, goes the poll() way,
    // which waits and names what went wrong.
    const ssize_t queued = ::read(p.fd, buffer, n);
    if (queued > 0) {
        p.spurious = 0;
        return static_cast<std::size_t>(queued);
    }
    const auto deadline = clock::now() + timeout;

    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
        pollfd fds[2] = {{p.fd, POLLIN, 0}, {wake ? wake->impl_->read_fd : -1, POLLIN, 0}};
        const pollfd& pfd = fds[0];
        const int ready = ::poll(fds, wake ? 2 : 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready < 0) {
            if (errno == EINTR) continue;
            fail(dev, "cannot wait for data", errno);
        }
        if (ready == 0) return 0;  // timeout: the line was silent
        // Woken with the line quiet: nothing is read.  With bytes too, they
        // are taken as any others.
        if (pfd.revents == 0) {
            woken = true;
            return 0;
        }
        if (pfd.revents & POLLNVAL) fail(dev, "device disconnected (descriptor no longer valid)");
        if (pfd.revents & POLLERR) fail(dev, "device disconnected (error on the line)");
        // Hangup with data still queued: take the data first; the next
        // read then meets the hangup alone.
        if (!(pfd.revents & POLLIN)) fail(dev, "device disconnected (hangup)");

        const ssize_t got = ::read(p.fd, buffer, n);
        if (got > 0) {
            p.spurious = 0;
            return static_cast<std::size_t>(got);
        }
        if (got == 0) fail(dev, "device disconnected (end of file)");
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            // Readable by poll() but nothing there: report an empty read and
            // let the caller pause, rather than spin here.
            if (++p.spurious >= max_spurious_wakeups) fail(dev, "device disconnected (signals data but delivers none)");
            return 0;
        }
        if (is_gone(err)) fail(dev, "device disconnected", err);
        fail(dev, "read failed", err);
    }
}

void port::write(const std::uint8_t* bytes, std::size_t n, std::chrono::milliseconds timeout) {
    if (!is_open()) throw serial_error("serial port: not open");
    impl& p = *impl_;
    const std::string& dev = p.cfg.device;
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    // The descriptor is non-blocking: a full output queue waits in poll(),
    // never in write().
    while (n > 0) {
        const ssize_t put = ::write(p.fd, bytes, n);
        if (put > 0) {
            bytes += put;
            n -= static_cast<std::size_t>(put);
            continue;
        }
        const int err = errno;
        if (put < 0 && err == EINTR) continue;
        if (put < 0 && err != EAGAIN && err != EWOULDBLOCK) {
            if (is_gone(err)) fail(dev, "device disconnected", err);
            fail(dev, "write failed", err);
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) fail(dev, "write timed out (is the line held up by flow control?)");
        pollfd pfd{p.fd, POLLOUT, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (ready < 0 && errno != EINTR) fail(dev, "cannot wait to write", errno);
        if (ready > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)))
            fail(dev, "device disconnected (while writing)");
    }
}

bool port::wait(std::chrono::milliseconds timeout, const wake_signal& wake) noexcept {
    if (!is_open()) return true;
    using clock = std::chrono::steady_clock;
    const bool endless = timeout.count() < 0;
    const auto deadline = clock::now() + (endless ? std::chrono::milliseconds(0) : timeout);
    for (;;) {
        int ms = -1;
        if (!endless) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
            ms = left > 0 ? static_cast<int>(std::min<long long>(left, INT_MAX)) : 0;
        }
        // POLLHUP and POLLERR come unasked, so an unplug ends the wait too.
        pollfd pfd[2] = {{impl_->fd, POLLIN, 0}, {wake.impl_->read_fd, POLLIN, 0}};
        const int ready = ::poll(pfd, 2, ms);
        if (ready < 0 && errno == EINTR) continue;
        return ready != 0;
    }
}

std::optional<line_error_counts> port::line_errors() {
    if (!is_open() || !impl_->errors_at_open) return std::nullopt;
    const std::optional<line_error_counts> now = driver_error_counts(impl_->fd);
    if (!now) return std::nullopt;
    // The driver's counters are unsigned ints that wrap; a difference in
    // that width survives one wrap.
    auto since = [](std::uint64_t now_n, std::uint64_t then_n) -> std::uint64_t {
        return static_cast<unsigned>(static_cast<unsigned>(now_n) - static_cast<unsigned>(then_n));
    };
    const line_error_counts& at_open = *impl_->errors_at_open;
    line_error_counts n;
    n.framing = since(now->framing, at_open.framing);
    n.parity = since(now->parity, at_open.parity);
    n.overrun = since(now->overrun, at_open.overrun);
    n.breaks = since(now->breaks, at_open.breaks);
    return n;
}

void port::close() {
    if (!is_open()) return;
    // A gone device refuses these; the close still runs.
    impl_->put_back_settings();
    impl_->give_up_exclusive();
    const int fd = impl_->fd;
    impl_->fd = -1;
    // On Linux the descriptor is released even when close() reports EINTR.
    if (::close(fd) != 0 && errno != EINTR) fail(impl_->cfg.device, "close failed", errno);
}

bool device_present(const std::string& device) noexcept {
    struct stat st {};
    return !device.empty() && ::stat(device.c_str(), &st) == 0;
}

std::string port::description() const {
    if (!impl_) return "(no serial port)";
    return describe(impl_->cfg);
}

}  // namespace serial
