#include "platform/platform.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace platform {

std::filesystem::path executable_path() {
    std::error_code ec;
    // The kernel's link already names the resolved file, whatever symlink
    // the program was started through.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        throw std::runtime_error("cannot find the executable: /proc/self/exe: " + ec.message());
    }
    return path;
}

void raise_open_file_limit() noexcept {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

unsigned long open_file_limit() noexcept {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<unsigned long>(limit.rlim_cur);
}

unsigned long open_descriptors() noexcept {
    unsigned long n = 0;
    try {
        std::error_code ec;
        for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
            ++n;
        }
    } catch (...) {
        return 0;
    }
    // The iterator's own descriptor was one of them.
    return n > 0 ? n - 1 : 0;
}

bool reuse_address_is_safe() noexcept { return true; }

void ignore_broken_pipe() noexcept { std::signal(SIGPIPE, SIG_IGN); }

void error_line(std::string_view text) noexcept {
    char newline = '\n';
    iovec parts[2] = {{const_cast<char*>(text.data()), text.size()}, {&newline, 1}};
    int count = 2;
    if (!text.empty() && text.back() == '\n') count = 1;
    iovec* part = parts;
    // One writev is one write: a file opened for appending, the journal's
    // socket and a pipe (a line below PIPE_BUF) take it whole.
    while (count > 0) {
        const ssize_t n = ::writev(STDERR_FILENO, part, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        auto left = static_cast<std::size_t>(n);
        while (count > 0 && left >= part->iov_len) {
            left -= part->iov_len;
            ++part;
            --count;
        }
        if (count > 0) {
            part->iov_base = static_cast<char*>(part->iov_base) + left;
            part->iov_len -= left;
        }
    }
}

bool write_stdout(const char* data, std::size_t size) noexcept {
    while (size > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void release_free_memory() noexcept { malloc_trim(0); }

void ensure_standard_streams() noexcept {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open() takes the lowest free number, which is this one.
        int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened != -1 && opened != fd) close(opened);
    }
}

void name_this_thread(const char* name) noexcept {
    // Names past 15 characters are refused outright, so they are cut.
    char kept[16];
    std::snprintf(kept, sizeof kept, "%s", name);
    pthread_setname_np(pthread_self(), kept);
}

void watch_stop_requests(void (*stop)()) noexcept {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    // Threads inherit the mask, so only the watcher below ever takes these.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    try {
        std::thread([set, stop] {
            name_this_thread("signals");
            int sig = 0;
            while (sigwait(&set, &sig) != 0) {}
            stop();
        }).detach();
    } catch (...) {
        // No thread: fall back to the default action, which ends the process.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
}

std::vector<extra_argument> extra_arguments() { return {}; }

namespace {

// systemd's notification protocol: one datagram of "KEY=VALUE" lines to the
// AF_UNIX socket named in $NOTIFY_SOCKET ("@" starts an abstract name).
// A stable, documented interface of a few lines, so the service needs no
// libsystemd at build or run time.
void notify(const std::string& message) noexcept {
    static std::mutex mutex;
    static int fd = -2;  // -2: not tried yet, -1: no manager
    static sockaddr_un address{};
    static socklen_t address_size = 0;

    std::lock_guard<std::mutex> lock(mutex);
    if (fd == -2) {
        fd = -1;
        const char* name = std::getenv("NOTIFY_SOCKET");
        const std::size_t length = name ? std::strlen(name) : 0;
        if (length < 2 || length >= sizeof address.sun_path || (name[0] != '/' && name[0] != '@')) return;
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name, length);
        if (name[0] == '@') address.sun_path[0] = '\0';
        address_size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
        // Opened once and kept: a keep-alive must not depend on a free
        // descriptor when clients have taken nearly all of them.
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    if (fd < 0) return;
    while (sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                  address_size) < 0 &&
           errno == EINTR) {}
}

}  // namespace

void notify_ready(const std::string& status) noexcept {
    try {
        notify("READY=1\nSTATUS=" + status);
    } catch (...) {}
}

void notify_stopping() noexcept {
    try {
        notify("STOPPING=1");
    } catch (...) {}
}

std::chrono::microseconds watchdog_interval() noexcept {
    const char* usec = std::getenv("WATCHDOG_USEC");
    if (!usec || !*usec) return {};
    // Meant for this process only, not for a child it might start.
    if (const char* pid = std::getenv("WATCHDOG_PID"); pid && *pid) {
        if (std::strtoll(pid, nullptr, 10) != static_cast<long long>(getpid())) return {};
    }
    char* end = nullptr;
    const long long value = std::strtoll(usec, &end, 10);
    if (*end != '\0' || value <= 0) return {};
    return std::chrono::microseconds(value);
}

void notify_watchdog() noexcept {
    try {
        notify("WATCHDOG=1");
    } catch (...) {}
}

int run_service(int (*body)(), void (*)()) { return body(); }

void report_event(const std::string&) noexcept {}

void exit_now(int status) noexcept {
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace platform
