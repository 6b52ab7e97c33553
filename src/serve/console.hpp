// Console lines (standard output) that can never stall or fail the caller.
//
// How it works: line() copies the text into a bounded buffer and wakes a
// writer thread of this unit, which drains the buffer to standard output.
// When the console cannot keep up (a pipe nobody reads) or fails (a full
// disk, a closed pipe, a service without a console), lines are dropped and
// counted, and the first drop is said once on standard error.  Lines that
// are written keep their order.
#pragma once

#include <chrono>
#include <string_view>

namespace console {

// Queues text and a line feed.  Never blocks on the console, never throws.
void line(std::string_view text) noexcept;

// Waits up to timeout for queued lines to be written (at exit).
void drain(std::chrono::milliseconds timeout) noexcept;

}  // namespace console
