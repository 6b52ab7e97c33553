#include "platform.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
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

void ensure_standard_streams() noexcept {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open() takes the lowest free number, which is this one.
        int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened != -1 && opened != fd) close(opened);
    }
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
            int sig = 0;
            while (sigwait(&set, &sig) != 0) {
            }
            stop();
        }).detach();
    } catch (...) {
        // No thread: fall back to the default action, which ends the process.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
}

}  // namespace platform
