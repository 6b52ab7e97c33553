// What a test can see of a running process from outside (Linux /proc), a
// raw loopback socket that never blocks the test, enough to tell a leak or
// a hang from a slow machine, a loopback listener to stand in for a
// server, and a port where nobody listens.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>

namespace probe {

// A "Vm...:" line of /proc/PID/status in KiB, -1 if the process is gone.
inline long status_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}
inline long rss_kib(pid_t pid) { return status_kib(pid, "VmRSS"); }
inline long peak_rss_kib(pid_t pid) { return status_kib(pid, "VmHWM"); }

// Open descriptors of the process, -1 if it is gone.
inline int fd_count(pid_t pid) {
    DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    return n;
}

// Whether every thread of the process sleeps in the kernel (state S):
// none runs, is runnable or is stopped by a tracer.  False if it is gone.
inline bool all_threads_asleep(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(tasks.c_str());
    if (!d) return false;
    bool any = false, asleep = true;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(tasks + "/" + e->d_name + "/stat");
        std::string stat;
        std::getline(in, stat);
        // The state follows the name, which is in parentheses and may hold any byte.
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size()) continue;  // ended meanwhile
        any = true;
        if (stat[close + 2] != 'S') {
            asleep = false;
            break;
        }
    }
    ::closedir(d);
    return any && asleep;
}

// Until every thread of the process sleeps (false if that takes longer
// than the timeout): its loops then wait on their sockets, and what a
// client sends next arrives as a fresh event, as it does for a client
// that is slower than the process.
inline bool wait_all_asleep(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!all_threads_asleep(pid)) {
        if (std::chrono::steady_clock::now() > end) return false;
        ::usleep(50);
    }
    return true;
}

// Lets one test process hold thousands of sockets.
inline void raise_fd_limit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &r);
    }
}

// The soft limit on open descriptors of another process, -1 if unknown.
inline long soft_fd_limit(pid_t pid) {
    rlimit r{};
    if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &r) != 0) return -1;
    return static_cast<long>(r.rlim_cur);
}

// A non-blocking connection to 127.0.0.1:port.  Sends never raise SIGPIPE
// and never wait; reads wait at most the time given.
struct socket_conn {
    int fd = -1;
    bool closed_by_peer = false;
    std::string received;

    socket_conn() = default;
    // receive_buffer > 0 sets SO_RCVBUF before connecting (the window is
    // agreed on then), for a client whose kernel should hold little.
    explicit socket_conn(int port, bool wait_connected = true, int receive_buffer = 0) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
            close();
            return;
        }
        if (wait_connected) {
            pollfd p{fd, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof err;
            if (::poll(&p, 1, 5000) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
                close();
        }
    }
    socket_conn(socket_conn&& o) noexcept
        : fd(o.fd), closed_by_peer(o.closed_by_peer), received(std::move(o.received)) {
        o.fd = -1;
    }
    socket_conn& operator=(socket_conn&& o) noexcept {
        if (this != &o) {
            close();
            fd = o.fd;
            closed_by_peer = o.closed_by_peer;
            received = std::move(o.received);
            o.fd = -1;
        }
        return *this;
    }
    socket_conn(const socket_conn&) = delete;
    socket_conn& operator=(const socket_conn&) = delete;
    ~socket_conn() { close(); }

    bool ok() const { return fd >= 0; }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // Closing with SO_LINGER 0 sends a reset instead of a FIN.
    void reset() {
        if (fd < 0) return;
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close();
    }

    // Sends what the socket takes now; returns the bytes taken, -1 once
    // the peer is gone.
    long send_some(const char* data, std::size_t size) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return n;
        return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
    }
    // Sends all of data within the timeout; false if the peer went away or
    // time ran out.
    bool send_all(const std::string& data, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        auto end = std::chrono::steady_clock::now() + timeout;
        std::size_t done = 0;
        while (done < data.size()) {
            long n = send_some(data.data() + done, data.size() - done);
            if (n < 0) return false;
            done += static_cast<std::size_t>(n);
            if (done == data.size()) break;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        }
        return true;
    }
    // Sends data and ends this side (shutdown SHUT_WR) in one segment: the
    // data is held back (MSG_MORE) until the FIN carries it, so the peer
    // finds the bytes and the end together.  False unless all of data was
    // taken at once (a few KiB always is).
    bool send_and_half_close(const std::string& data) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT | MSG_MORE);
        return n == static_cast<ssize_t>(data.size()) && ::shutdown(fd, SHUT_WR) == 0;
    }
    // Appends what is readable now to received; notes a close by the peer.
    void drain() {
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                received.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed_by_peer = true;
            return;
        }
    }
    // Reads until pred(received) holds, the peer closes or time runs out.
    template <class Pred>
    bool receive_until(Pred pred, std::chrono::milliseconds timeout) {
        auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            drain();
            if (pred(received)) return true;
            if (closed_by_peer) return false;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        }
    }
    // Waits for the peer to close; true if it did within the timeout.
    bool wait_closed(std::chrono::milliseconds timeout) {
        receive_until([](const std::string&) { return false; }, timeout);
        return closed_by_peer;
    }
};

// A TCP socket listening on 127.0.0.1 at a port the system picks.  Nobody
// accepts unless the test does: connections wait in the backlog, as with a
// server that takes them and never answers.
struct loopback_listener {
    int fd = -1;
    int port = 0;

    explicit loopback_listener(int backlog = 1) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            close();
            return;
        }
        port = ntohs(a.sin_port);
    }
    loopback_listener(const loopback_listener&) = delete;
    loopback_listener& operator=(const loopback_listener&) = delete;
    ~loopback_listener() { close(); }

    bool ok() const { return fd >= 0; }
    // The next connection's descriptor, waiting for one; -1 on failure.
    int accept() const { return ::accept(fd, nullptr, nullptr); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// A port on 127.0.0.1 where nobody listens: held by a socket bound to it
// that never listens, so connections are refused and nothing else can
// take the port while the test runs.
struct refused_port {
    int fd = -1;
    int port = 0;

    refused_port() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            port = ntohs(a.sin_port);
        }
    }
    refused_port(const refused_port&) = delete;
    refused_port& operator=(const refused_port&) = delete;
    ~refused_port() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace probe
