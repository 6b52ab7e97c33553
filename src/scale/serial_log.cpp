#include "scale/serial_log.hpp"

#include <cstdint>
#include <filesystem>

#include "platform/files.hpp"
#include "platform/output.hpp"
#include "record/status.hpp"

namespace {

constexpr const char* log_name = "serial_log.txt";
constexpr const char* old_log_name = "serial_log.1.txt";
// An unplugged scale adds an entry a second for as long as it stays away;
// beyond this the log is set aside, once, so it cannot fill the disk.
constexpr std::uintmax_t log_rotate_size = 10 * 1024 * 1024;

// Whether an entry reached the file since the service started.
bool log_written = false;

// What was said on standard error already: once for each kind, so a
// disk that stays full says so once, not once a second.
enum said_bit : unsigned { no_descriptor = 1, no_space = 2, busy = 4, not_regular = 8, not_set_aside = 16 };
unsigned said = 0;

void say_once(said_bit bit, const std::string& text) {
    if (said & bit) return;
    said |= bit;
    platform::error_line(text);
}

void skip(said_bit bit, const std::string& reason, const char* further) {
    status::log_entry_skipped();
    say_once(bit, "weightd: serial log entry skipped: " + reason + "; further skips " + further + " are not reported");
}

// Whether the log may take one more entry: it is below the size, or was
// set aside just now.  A full log that cannot be set aside takes no more:
// cutting it short would destroy the history that setting it aside keeps,
// and cannot be done to an append-only file anyway.
bool room_for_entry() {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(log_name, ec);
    if (ec || size < log_rotate_size) return true;
    std::string why;
    if (platform::replace_file(log_name, old_log_name, why)) return true;
    status::log_rotation_failed();
    status::log_entry_skipped();
    say_once(not_set_aside, std::string("weightd: serial log is full and cannot be set aside: cannot rename ") +
                                log_name + " to " + old_log_name + ": " + why +
                                "; entries are skipped until it can be, and further failures are not reported");
    return false;
}

}  // namespace

void append_log(const std::string& entry) {
    // Opened and closed for each entry, so the file can be moved or removed
    // while the service runs.
    if (!room_for_entry()) return;
    const platform::append_result r = platform::append_to_file(log_name, entry);
    switch (r.what) {
        case platform::append_result::written: log_written = true; return;
        case platform::append_result::no_descriptor:
            // Clients may hold them all for a while: the next entry may find one.
            skip(no_descriptor, r.reason, "for want of a descriptor");
            return;
        case platform::append_result::no_space: skip(no_space, r.reason, "for want of space"); return;
        case platform::append_result::busy: skip(busy, r.reason, "while the file is busy"); return;
        case platform::append_result::not_regular_file:
            // Writing to it could block the reader or feed a device.
            skip(not_regular, std::string(log_name) + " is " + r.reason + ", not a regular file", "of it");
            return;
        case platform::append_result::failed: break;
    }
    throw serial_log_error(std::string("cannot write ") + log_name + ": " + r.reason, log_written);
}
