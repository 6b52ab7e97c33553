// How the reader is woken from its waits.  A stop and a command to write
// both end them the same way: the pause between turns (a condition
// variable) and the wait or read on the port (the port's wake signal).
// Reader thread, but raise(), which any thread may call.
#pragma once

#include <chrono>

#include "platform/serial_port.hpp"

namespace reader_wake {

// The reader's wake signal while it runs (none: its waits on the port end
// only by themselves).
void attach(serial::wake_signal* wake) noexcept;
// Ends the reader's pause and its wait or read on the port.  Any thread.
void raise() noexcept;
// The wake was seen and dealt with: lowered, unless it is for a stop,
// which every later wait must still see.
void seen(serial::wake_signal& wake) noexcept;
// The reader is to stop (stop_reader()): raised for good.  Any thread.
void stop() noexcept;
bool stopping() noexcept;
// For tests in one process only: a stopped reader may run again.
void reset_stop() noexcept;
// Waits as a sleep would, but ends early on a stop or a command to write.
void pause(std::chrono::milliseconds how_long);

}  // namespace reader_wake
