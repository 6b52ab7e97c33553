// The serial log ("serial_log.txt" in the working directory): one entry for
// each open, each failure of the port and each unexpected error of the
// reader, opened and closed for each entry so the file can be moved or
// removed while the service runs, and set aside as "serial_log.1.txt" once
// it passes 10 MiB.
#pragma once

#include <stdexcept>
#include <string>

// A log that cannot be written ends the reader: nothing else could report
// what happens next.  Its own type lets it pass every handler.
struct serial_log_error : std::runtime_error {
    serial_log_error(const std::string& what, bool after_entries)
        : std::runtime_error(what), after_entries(after_entries) {}
    // Entries had been written before: the log went bad while the service
    // ran, which a restart may find mended.
    bool after_entries;
};

// Appends entry (its line feeds included).  Throws serial_log_error when
// the file cannot be written (permissions, a directory at its name, a
// read-only disk).  An entry that meets a fault that passes, or a name that
// is no regular file, is skipped and counted instead, each kind said once
// on standard error: no free descriptor, no space (a full disk, a quota, a
// file size limit), a FIFO or a device at the name, and a full log that
// cannot be set aside (it then takes nothing more, so it stays bounded,
// until it can be).
void append_log(const std::string& entry);
