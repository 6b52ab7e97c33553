// Process-level facilities that differ between operating systems.
#pragma once

#include <filesystem>

namespace platform {

// Absolute path of the running executable, symlinks resolved.  Throws
// std::runtime_error if the system cannot tell.
std::filesystem::path executable_path();

// Lifts the soft limit on open descriptors as far as the hard limit allows,
// so a burst of clients cannot starve the listener of sockets.  Best effort.
void raise_open_file_limit() noexcept;

// A reader of standard output that goes away (a closed pipe) must not end
// the service; the failed write is reported where it happens instead.
void ignore_broken_pipe() noexcept;

}  // namespace platform
