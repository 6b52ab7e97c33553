// The reader thread: owns the serial port, the receive buffer and the serial
// log, and publishes every weight it parses into latest_weight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The thread body.  Runs for ever unless the configuration cannot be loaded
// at start or the serial log cannot be written; both are reported on
// standard error.
void serial_reader();
