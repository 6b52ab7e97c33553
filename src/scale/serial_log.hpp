// The serial log ("serial_log.txt" in the working directory): one entry for
// each open, each failure of the port and each unexpected error of the
// reader, opened and closed for each entry so the file can be moved or
// removed while the service runs, and set aside as "serial_log.1.txt" once
// it passes 10 MiB.
#pragma once

#include <stdexcept>
#include <string>

// A failure to write the serial log ends the reader: nothing else could
// report what happens next.  Its own type lets it pass every handler.
struct serial_log_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Appends entry (its line feeds included).  Throws serial_log_error when
// the file cannot be written; an entry that finds no free descriptor is
// skipped and counted instead (said once on standard error).
void append_log(const std::string& entry);
