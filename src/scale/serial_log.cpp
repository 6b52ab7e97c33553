#include "scale/serial_log.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/platform.hpp"
#include "record/status.hpp"

namespace {

constexpr const char* log_name = "serial_log.txt";
constexpr const char* old_log_name = "serial_log.1.txt";
// An unplugged scale adds an entry a second for as long as it stays away;
// beyond this the log is set aside, once, so it cannot fill the disk.
constexpr std::uintmax_t log_rotate_size = 10 * 1024 * 1024;

std::uint64_t log_entries_skipped = 0;

void rotate_log_if_full() {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(log_name, ec);
    if (ec || size < log_rotate_size) return;
    // Removing first: a rename onto an existing file fails on Windows.
    std::filesystem::remove(old_log_name, ec);
    std::filesystem::rename(log_name, old_log_name, ec);
}

}  // namespace

void append_log(const std::string& entry) {
    // Opened and closed for each entry, so the file can be moved or removed
    // while the service runs.
    rotate_log_if_full();
    errno = 0;
    std::ofstream log(log_name, std::ios::out | std::ios::app | std::ios::binary);
    if (!log && (errno == EMFILE || errno == ENFILE)) {
        // Out of descriptors (clients may hold them all for a while): the
        // log is not unwritable, so skip this entry and try the next.
        status::log_entry_skipped();
        if (log_entries_skipped++ == 0) {
            platform::error_line(std::string("weightd: serial log entry skipped: ") + std::strerror(errno) +
                                 " (further skips are not reported)");
        }
        return;
    }
    if (log) {
        log << entry;
        log.close();
    }
    if (!log) {
        const int err = errno;
        throw serial_log_error(std::string("cannot write ") + log_name +
                               (err ? ": " + std::string(std::strerror(err)) : ""));
    }
}
