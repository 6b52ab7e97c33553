// The reader thread: owns the serial port, the receive buffer and the serial
// log, and publishes every weight it parses into the state record
// (latest_weight and the rest), ringing its bells; it never calls the parts
// that read the record.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// The thread body.  Runs until stop_reader() is called, unless the
// configuration cannot be loaded at start (or lacks "ParserAlgorithm") or
// the serial log cannot be written; both are reported on standard error.
// On a stop it closes the port before it returns.
void serial_reader();

// Every problem of the reader's keys ("ComPort", "BaudRate", "DataBits",
// "Parity", "StopBits" as the open reads them, and "ParserAlgorithm", which
// must name a row of the table of algorithms), one text each; empty when all
// are fine.
// Opens nothing.
std::vector<std::string> reader_config_problems(const nlohmann::json& config);
// What --check-config warns of in them, the service running the same: a
// "PollCommand" without the framing of its protocol's commands (the row's
// command_starts and command_ends).
std::vector<std::string> reader_config_warnings(const nlohmann::json& config);

// Asks serial_reader() to close its port and return; its pause, and its
// wait or read on the port, end at once for it.  Safe from any thread.
void stop_reader() noexcept;
// Whether stop_reader() was called.
bool reader_stop_requested() noexcept;
// For tests in one process only: after a stop, a reader may run again.
void reset_reader_for_tests() noexcept;

// Where the reader's console lines go ("Serial port opened: ..." and one line
// per weight): the console writer, which the start-up wires in before the
// reader starts.  Lines come in batches joined by line feeds, without the
// last one; the function must never block.  None set: they are dropped.
using console_fn = void (*)(std::string_view text) noexcept;
void set_reader_console(console_fn out) noexcept;
