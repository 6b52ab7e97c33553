// The reader thread: owns the serial port, the receive buffer and the serial
// log, and publishes every weight it parses into latest_weight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
// must name one of the four), one text each; empty when all are fine.
// Opens nothing.
std::vector<std::string> reader_config_problems(const nlohmann::json& config);

// Asks serial_reader() to close its port and return; it notices within one
// read timeout or pause.  Safe from any thread.
void stop_reader() noexcept;
// Whether stop_reader() was called.
bool reader_stop_requested() noexcept;

// UTF-8 decoding that survives reads ending mid-character: the state carries
// an incomplete sequence (at most 3 bytes' worth) into the next call.  Bytes
// that cannot belong to a valid sequence are dropped without swallowing the
// valid character after them (E2 41 gives "A"; FF vanishes).
struct utf8_state {
    char32_t code_point = 0;
    int needed = 0;              // continuation bytes still expected
    unsigned char lower = 0x80;  // allowed range of the next continuation byte
    unsigned char upper = 0xBF;
};
void decode_utf8(utf8_state& state, const std::uint8_t* data, std::size_t size, std::u32string& out);

// How much the receive buffer may hold.  A frame still waiting for its ETX
// beyond this many characters is given up, up to the next STX after it.
constexpr std::size_t max_pending_frame = 64 * 1024;

// What the buffer functions report for each weight: the weight and the
// text that gave it (the frame, or ALG4's whole buffer).
using publish_fn = std::function<void(std::uint64_t weight, std::u32string_view text)>;

// Appends freshly decoded text to the receive buffer and publishes every
// weight it now yields, exactly as the reader does after each read:
// "ALG4" parses the whole buffer and empties it on a weight; every other
// name cuts STX...ETX frames and hands each to parse_weight.  Keeps the
// buffer bounded without changing any weight a scale could produce.
// A read boundary may fall inside a number, so ALG4 takes no weight from a
// buffer that ends in a digit: the next read, or take_idle, decides.
void take_text(std::u32string& buffer, std::u32string_view text, const std::string& algorithm,
               const nlohmann::json& config, const publish_fn& publish);
void take_text(std::u32string& buffer, std::u32string_view text, const std::string& algorithm,
               const nlohmann::json& config, const std::function<void(std::uint64_t)>& publish);

// A read returned nothing: the line fell silent, so a number at the end of
// the buffer is complete.  ALG4 takes its weight now; other names do nothing.
void take_idle(std::u32string& buffer, const std::string& algorithm, const nlohmann::json& config,
               const publish_fn& publish);
void take_idle(std::u32string& buffer, const std::string& algorithm, const nlohmann::json& config,
               const std::function<void(std::uint64_t)>& publish);
