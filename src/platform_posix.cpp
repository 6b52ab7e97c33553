#include "platform.hpp"

#include <sys/resource.h>

#include <csignal>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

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

void ignore_broken_pipe() noexcept { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace platform
