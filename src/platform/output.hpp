// Where the service's lines go: standard error, standard output and the
// system's administrator log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Writes one line to standard error, newline added, in a single write so
// that lines from several threads never tear each other (the journal and
// the Windows Event Log see whole lines).  Unbuffered; a text with inner
// newlines goes out whole too.  Nothing is said if standard error refuses.
void error_line(std::string_view text) noexcept;

// Writes all of data to standard output, retrying interrupted writes.
// False if the system refused (no console, a full disk, a closed pipe).
// Blocks while the console is not ready: call it from a thread that may.
bool write_stdout(const char* data, std::size_t size) noexcept;

// Puts an event in the system's administrator log: the Windows Event Log
// (source "weightd", or the running service's name, which --install and
// the service's own start register), as an error unless said otherwise.
// Nothing on POSIX, where standard error reaches the journal.
enum class event_kind { information, warning, error };
void report_event(const std::string& text, event_kind kind = event_kind::error) noexcept;

}  // namespace platform
