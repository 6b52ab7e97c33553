// The reader's side of the commands of commands.hpp: it takes the waiting
// command, writes it, shows it every frame or reading that comes while it
// is in flight, and ends it on time.  Reader thread only, but begin()'s
// wake and wanted(), which any thread may call.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/serial_port.hpp"
#include "record/status.hpp"

struct algorithm;

namespace reader_commands {

using clock = std::chrono::steady_clock;

// The reader began with this configuration: commands are taken from now on
// (refused as "port closed" while the port is; a bad command key, which
// fails each open, leaves the protocol's own).  wake: ends the reader's
// wait on the port.
void begin(const algorithm& a, const nlohmann::json& config, void (*wake)() noexcept);
// The reader ends: a command waiting or in flight ends as "port closed",
// and later ones are refused so.
void end() noexcept;
void port_opened() noexcept;
// why: a few words for the command in flight, if any ("port closed: ...").
void port_closed(const std::string& why) noexcept;

// Takes the command waiting to be written, if any (cheap when none, for
// every turn), in flight from now on until its end: the bytes to write.
// The wake that announced it is lowered.
const std::vector<std::uint8_t>* take(serial::wake_signal* wake);
// A command waits for take(): the reader's waits end for it.  Any thread.
bool wanted() noexcept;
// A command is in flight; and its scale answers (then no poll is written,
// since its answer could not be told from the command's).
bool in_flight() noexcept;
bool awaiting_answer() noexcept;

// A frame the protocol's parser took, while in_flight().
void frame(std::u32string_view frame);
// A reading published while in_flight(); text: the frame or text it came from.
void reading(const status::reading& r, std::u32string_view text);
// Ends the command in flight once its time is up.
void tick(clock::time_point now);
// How long until then; negative: nothing in flight.
std::chrono::milliseconds until_deadline(clock::time_point now) noexcept;

}  // namespace reader_commands
