// Who may send commands to the scale (zero, tare, clear tare): the door
// every command route asks before it does anything, and the one line each
// command leaves behind, allowed or refused.
//
// Commands are off until "CommandToken" is set.  A command then carries
// "Authorization: Bearer <token>" (RFC 6750); the token is compared in a
// time that never depends on the secret.  Repeated wrong tokens from one
// address are answered later and later (at most 1 s), never refused
// outright: the right token always passes at once.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "record/command_words.hpp"
#include "serve/http_application.hpp"

namespace commands {

using clock = std::chrono::steady_clock;

// What the door says to one request.
struct verdict {
    bool allowed = false;
    // Refused: off (403, saying how to turn commands on) or unauthorized
    // (401 with WWW-Authenticate: Bearer).  Allowed: done, until the scale
    // says otherwise.
    command_outcome outcome = command_outcome::off;
    // Refused: the answer to send, whole.
    http::response answer;
    // Refused: send the answer this much later (a timer, never a wait on
    // the loop); 0 ms: at once.  Always 0 when allowed.
    std::chrono::milliseconds delay{0};
};

// Wrong tokens an address may send within a minute before its answers are
// slowed: the 6th waits 125 ms, each further one twice as long, up to 1 s.
constexpr unsigned failures_before_delay = 5;
constexpr std::chrono::milliseconds first_delay{125}, longest_delay{1000};
constexpr std::chrono::seconds failure_window{60};
// Addresses remembered at once; the one idle longest makes room.
constexpr std::size_t remembered_addresses = 256;

class door {
public:
    door();
    ~door();  // wipes the token
    door(const door&) = delete;
    door& operator=(const door&) = delete;

    // The token ("" : commands off), as read_command_token gave it (at most
    // command_token_max bytes).  token is wiped.
    void set_token(std::string& token);
    bool on() const;

    // Whether req may carry out a command.  client: the address it came
    // from, as text (the key of the slow-down).
    verdict check(const http::request& req, std::string_view client, clock::time_point now = clock::now());

private:
    struct address_entry {
        std::array<char, 48> address{};
        std::size_t length = 0;  // 0: a free entry
        unsigned failures = 0;   // within the window
        clock::time_point window_start, last_failure;
    };
    std::chrono::milliseconds failed(std::string_view client, clock::time_point now);
    void succeeded(std::string_view client);
    address_entry* find(std::string_view client);

    mutable std::mutex mutex_;
    // The token in a buffer of command_token_max bytes, zeros after it: a
    // comparison reads the whole buffer whatever the token's length.
    std::string token_;
    std::size_t token_length_ = 0;
    std::array<address_entry, remembered_addresses> addresses_;
};

// The service's door, off until "CommandToken" is given to it at start.
door& the_door();

// Whether the door itself ends a command so (off, unauthorized), before it
// reaches the scale.
constexpr bool refused_at_door(command_outcome o) {
    return o == command_outcome::off || o == command_outcome::unauthorized;
}

// The line of one command on standard error (the journal) and in the
// Windows Event Log, and the record's last command: "weightd: command tare
// from 192.0.2.7: unauthorized".  The token is never part of it.  Counts
// the door's refusals; the reader counts what became of every command
// handed to it (submit_command), so those are not counted again here.
void report(scale_command command, std::string_view client, command_outcome outcome);

}  // namespace commands
