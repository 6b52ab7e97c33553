#include "platform/files.hpp"
#include "platform/output.hpp"
#include "platform/process.hpp"
#include "platform/service_manager.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

std::string read_unsized_file(const std::filesystem::path& path, std::size_t limit, std::chrono::seconds within) {
    // Not blocking, so neither the open (a FIFO waits for a writer) nor a
    // read waits beyond the poll.  A FIFO without a writer yet polls as
    // empty, not as ended (Linux), so the wait covers the writer's coming.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw std::runtime_error(std::strerror(errno));
    struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } close_it{fd};
    const auto until = std::chrono::steady_clock::now() + within;
    std::string text;
    char chunk[64 * 1024];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) throw std::runtime_error("no end of file within " + std::to_string(within.count()) + " s");
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left) + 1);
        if (ready < 0 && errno != EINTR) throw std::runtime_error(std::strerror(errno));
        if (ready <= 0) continue;
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            text.append(chunk, static_cast<std::size_t>(n));
            if (text.size() > limit) return text;
        } else if (n == 0) {
            return text;
        } else if (errno != EAGAIN && errno != EINTR) {
            throw std::runtime_error(std::strerror(errno));
        }
    }
}

std::string host_name() noexcept {
    try {
        char name[256] = {};
        // Cut short (a name longer than the buffer) it may lack its NUL.
        if (::gethostname(name, sizeof name - 1) != 0) return {};
        return name;
    } catch (...) {
        return {};
    }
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

namespace {

// Entries of /proc/self/fd, less the directory's own descriptor: its size
// where the kernel gives it, else counted with getdents64 into a buffer on
// the stack (a directory iterator allocates); nothing if it cannot be read.
std::optional<std::uint64_t> count_descriptors() noexcept {
    const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return std::nullopt;
    // Linux 6.2 and later give the count as the directory's size, at once.
    struct stat st {};
    if (::fstat(dir, &st) == 0 && st.st_size > 0) {
        ::close(dir);
        return static_cast<std::uint64_t>(st.st_size) - 1;
    }
    alignas(8) char buffer[8192];
    std::uint64_t n = 0;
    for (;;) {
        const ssize_t got = ::getdents64(dir, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(dir);
            return std::nullopt;
        }
        if (got == 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            if (entry->d_name[0] != '.') ++n;
            at += entry->d_reclen;
        }
    }
    ::close(dir);
    return n > 0 ? n - 1 : 0;
}

// The fields of /proc/self/stat this needs, from one read into a fixed
// buffer.  The command name comes first in parentheses and may hold
// spaces and ')' itself, so fields are counted from the last ')'.
struct stat_fields {
    unsigned long long utime = 0, stime = 0, starttime = 0, vsize = 0, rss_pages = 0;
};
bool read_stat(stat_fields& f) noexcept {
    const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[1024];
    ssize_t got;
    do {
        got = ::read(fd, text, sizeof text - 1);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got <= 0) return false;
    text[got] = '\0';
    const char* p = std::strrchr(text, ')');
    if (!p) return false;
    ++p;
    // Field 3 (the state) follows the name; utime is 14, stime 15,
    // starttime 22, vsize 23, rss 24.
    unsigned long long* wanted[25] = {};
    wanted[14] = &f.utime;
    wanted[15] = &f.stime;
    wanted[22] = &f.starttime;
    wanted[23] = &f.vsize;
    wanted[24] = &f.rss_pages;
    for (int field = 3; field <= 24; ++field) {
        while (*p == ' ') ++p;
        if (*p == '\0') return false;
        const char* end = p;
        while (*end != ' ' && *end != '\0' && *end != '\n') ++end;
        if (wanted[field]) {
            const auto r = std::from_chars(p, end, *wanted[field]);
            if (r.ec != std::errc() || r.ptr != end) return false;
        }
        p = end;
    }
    return true;
}

double seconds_of(const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9; }

}  // namespace

unsigned long open_descriptors() noexcept {
    const auto n = count_descriptors();
    return n ? static_cast<unsigned long>(*n) : 0;
}

process_figures read_process_figures() noexcept {
    static const long ticks = ::sysconf(_SC_CLK_TCK);
    static const long page = ::sysconf(_SC_PAGESIZE);
    process_figures out;
    stat_fields f;
    if (ticks > 0 && page > 0 && read_stat(f)) {
        out.cpu_seconds = static_cast<double>(f.utime + f.stime) / static_cast<double>(ticks);
        out.resident_bytes = static_cast<std::uint64_t>(f.rss_pages) * static_cast<std::uint64_t>(page);
        out.virtual_bytes = f.vsize;
        // The start is counted in ticks since boot (suspend included): the
        // boot's moment on the wall clock is now less the time since boot,
        // what /proc/stat's btime gives, which ProcSubset=pid hides.
        timespec wall{}, boot{};
        if (::clock_gettime(CLOCK_REALTIME, &wall) == 0 && ::clock_gettime(CLOCK_BOOTTIME, &boot) == 0) {
            out.start_time_seconds =
                seconds_of(wall) - seconds_of(boot) + static_cast<double>(f.starttime) / static_cast<double>(ticks);
        }
    }
    out.open_fds = count_descriptors();
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) out.max_fds = limit.rlim_cur;
    return out;
}

bool reuse_address_is_safe() noexcept { return true; }

void ignore_broken_pipe() noexcept { std::signal(SIGPIPE, SIG_IGN); }

void ignore_file_size_signal() noexcept { std::signal(SIGXFSZ, SIG_IGN); }

namespace {

append_result::outcome outcome_of(int error) {
    switch (error) {
        case EMFILE:
        case ENFILE: return append_result::no_descriptor;
        case ENOSPC:
        case EDQUOT:
        case EFBIG: return append_result::no_space;
        case EAGAIN: return append_result::busy;
        case ENXIO:  // a FIFO without a reader, a socket, a device without its driver
        case ENODEV: return append_result::not_regular_file;
        default: return append_result::failed;
    }
}

append_result refused(int error) { return {outcome_of(error), std::strerror(error)}; }

const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "of another kind";
}

struct closing {
    int fd;
    ~closing() {
        if (fd >= 0) ::close(fd);
    }
};

// A descriptor of a regular file, or why there is none: the system's error,
// or what the name is instead (kind_of).
struct regular_open {
    int fd = -1;
    int error = 0;
    const char* kind = nullptr;
    struct stat st {};
};

// Opens path with flags, to which it adds O_NONBLOCK (the open of a FIFO or
// a device would otherwise wait for the other end for good), and keeps the
// descriptor only for a regular file: the kind is told from the open
// descriptor, so nothing can be swapped in after the check.
regular_open open_regular(const std::filesystem::path& path, int flags, mode_t mode = 0) {
    regular_open r;
    do {
        r.fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    } while (r.fd < 0 && errno == EINTR);
    if (r.fd < 0) {
        r.error = errno;
        // A FIFO without a reader, a socket or a device without its driver
        // is named for what it is.
        struct stat st {};
        if ((r.error == ENXIO || r.error == ENODEV) && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            r.kind = kind_of(st.st_mode);
        }
        return r;
    }
    if (::fstat(r.fd, &r.st) != 0) {
        r.error = errno;
    } else if (!S_ISREG(r.st.st_mode)) {
        r.kind = kind_of(r.st.st_mode);
    } else {
        return r;
    }
    ::close(r.fd);
    r.fd = -1;
    return r;
}

}  // namespace

std::string read_regular_file(const std::filesystem::path& path, std::size_t limit) {
    const regular_open r = open_regular(path, O_RDONLY);
    if (r.kind) throw std::runtime_error(std::string(r.kind) + ", not a regular file");
    if (r.fd < 0) throw std::runtime_error(std::strerror(r.error));
    const closing guard{r.fd};
    const auto too_large = [&] {
        return std::runtime_error("larger than " + std::to_string(limit / (1024 * 1024)) + " MiB");
    };
    if (static_cast<std::uintmax_t>(r.st.st_size) > limit) throw too_large();
    // Sized once, so the bytes (a private key among them) are not left
    // behind in a smaller buffer given up as the text grows.
    std::string text(static_cast<std::size_t>(r.st.st_size) + 1, '\0');
    std::size_t got = 0;
    for (;;) {
        if (got == text.size()) {
            // Grown since the look: kept to the limit all the same.
            if (text.size() > limit) throw too_large();
            text.resize(std::min(limit + 1, 2 * text.size()));
        }
        const ssize_t n = ::read(r.fd, &text[got], text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error(std::strerror(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return text;
}

append_result append_to_file(const std::filesystem::path& path, std::string_view data) {
    const regular_open r = open_regular(path, O_WRONLY | O_APPEND | O_CREAT, 0666);
    if (r.kind) return {append_result::not_regular_file, r.kind};
    if (r.fd < 0) return refused(r.error);
    const int fd = r.fd;
    closing guard{fd};
    const struct stat& before = r.st;
    const char* next = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, next, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;
            // What went in of this entry is taken back, unless someone
            // else appended meanwhile.
            struct stat now {};
            if (next != data.data() && ::fstat(fd, &now) == 0 && now.st_size == before.st_size + (next - data.data())) {
                [[maybe_unused]] int ignored = ::ftruncate(fd, before.st_size);
            }
            return refused(error);
        }
        next += n;
        left -= static_cast<std::size_t>(n);
    }
    guard.fd = -1;
    // Network file systems may only now say the data did not fit.
    if (::close(fd) != 0 && errno != EINTR) return refused(errno);
    return {};
}

bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to, std::string& why) {
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    why = std::strerror(errno);
    return false;
}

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

void release_free_memory() noexcept {
    // One call at a time: the main thread and the reader both trim at start.
    // Under a sanitizer, whose allocator stands in for malloc, glibc's heap
    // is set up only by the first malloc_trim, and a second one at the same
    // moment reads it half made (a SIGSEGV in mtrim ended the service).
    static std::mutex one_at_a_time;
    std::lock_guard<std::mutex> lock(one_at_a_time);
    malloc_trim(0);
}

void keep_large_blocks_apart() noexcept {
    // The allocator's own defaults, fixed: setting them ends their growth.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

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

void watch_stop_requests(void (*stop)(), bool quit_too) noexcept {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    if (quit_too) sigaddset(&set, SIGQUIT);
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

std::filesystem::path example_config() { return {}; }

bool place_new_file(const std::filesystem::path& from, const std::filesystem::path& to, bool& exists,
                    std::string& why) {
    // A link fails with EEXIST where rename would replace.
    exists = false;
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return true;
    }
    const int error = errno;
    exists = error == EEXIST;
    why = std::strerror(error);
    return false;
}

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

void notify_ready(const std::string& status_line) noexcept {
    try {
        notify("READY=1\nSTATUS=" + status_line);
    } catch (...) {}
}

void notify_status(const std::string& status_line) noexcept {
    try {
        notify("STATUS=" + status_line);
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

int run_service(int (*body)(), void (*)(), const std::filesystem::path&) { return body(); }

void report_event(const std::string&, event_kind) noexcept {}

void exit_now(int status) noexcept {
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace platform
