// Files as the service needs them from the system: where it runs from,
// reading what has no size, appending log entries, and putting files in
// place in one step.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// Absolute path of the running executable, symlinks resolved.  Throws
// std::runtime_error if the system cannot tell.
std::filesystem::path executable_path();

// Reads a file that has no size to look at first (a FIFO, a device) to its
// end, but stops once it holds more than limit bytes (the caller tells the
// two apart by the size), and gives up when `within` passes before the
// end: a FIFO that nobody writes to, or whose writer never closes, would
// hold a plain read for ever.  Throws std::runtime_error with the reason
// alone ("no end of file within 5 s", or the system's), not the path.
// On Windows, where files have no FIFOs among them, it is a plain read
// without the time bound.
std::string read_unsized_file(const std::filesystem::path& path, std::size_t limit, std::chrono::seconds within);

// Reads a regular file whole, one of at most limit bytes.  The open never
// waits, and only a regular file is read: a FIFO, a device or a socket at
// that name is refused unread, told apart on the open descriptor (as
// append_to_file does), so one swapped in after a look holds nothing up.
// Throws std::runtime_error with the reason alone, not the path: the
// system's, "a FIFO, not a regular file" (or "a directory", ...), or
// "larger than N MiB".
std::string read_regular_file(const std::filesystem::path& path, std::size_t limit);

// Appending one entry to a log that is opened and closed for each entry.
struct append_result {
    enum outcome {
        written,
        no_descriptor,     // none free (process or system limit)
        no_space,          // a full disk, a quota or a file size limit
        busy,              // the open would have waited (a lease held by another process)
        not_regular_file,  // a FIFO, a device or a socket at that name
        failed,            // anything else: not writable (permissions, a directory, a read-only disk)
    };
    outcome what = written;
    // Why not written, in the system's words; for not_regular_file what the
    // name is instead ("a FIFO", "a character device").
    std::string reason;
};

// Appends data to the file at path, created if absent, in one write and
// closes it again.  The open never waits (a FIFO without a reader would
// hold it for ever), and only a regular file is written: a device or a
// FIFO is refused before anything is written.  An entry that does not fit
// whole is taken back, so the file never ends in part of one.
append_result append_to_file(const std::filesystem::path& path, std::string_view data);

// Renames from as to, replacing the file there in one step.  False, with
// the system's words in why, when it could not (to is a directory, from
// is append-only, ...).
bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to, std::string& why);

// The example a missing configuration is made from: config.example.txt
// beside the executable on Windows, where the installer and the zip ship
// only the example so that no upgrade can replace an edited config.txt.
// Empty on POSIX, where the package's own configuration file plays that
// part.
std::filesystem::path example_config();

// Puts the file from at to unless a file is there already, in one step
// (so an administrator's file that appears meanwhile is never replaced).
// False, with the system's words in why, when it did not; exists is then
// true when the reason was a file at to.
bool place_new_file(const std::filesystem::path& from, const std::filesystem::path& to, bool& exists, std::string& why);

}  // namespace platform
