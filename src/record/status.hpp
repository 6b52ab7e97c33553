// The state record: the latest weight and its count, the reading, what the
// reader is doing, counted and timed, and the MQTT connection, so that HTTP,
// the event stream, the MQTT publisher and the console can tell a live
// reading from a stale one.  This room uses nothing above platform/.
//
// How it works: the reader thread is the only writer of the reader's part
// of the record (the MQTT thread the only writer of its own part).  Numbers
// are atomics; texts sit in seqlocked fixed-size slots, the weight and its
// count are one seqlocked pair, and a publication (the text, its reading,
// their times and counts, the weight) is written under one more sequence,
// so that read() gives all of one publication.  A reader of the record
// copies without ever making the writer wait, and the writer never
// allocates.  After each change the writer rings the bells: every consumer
// registered one (e.g. a post onto its event loop); a bell must only note the
// change and return, never block.
//
// Writers:   reader_started .. reader_stopped, port_*, bytes_read, frame_cut,
//            weight_published, text_unparsed, line_errors_counted, command_*,
//            mqtt_*.
// Consumers: latest_weight for GET "/"; read() for a copy of the rest;
//            ring/listen for wake-ups; the views in status_views.hpp.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "record/command_words.hpp"

namespace status {

// The weight and how many weights were published up to it, published as one
// step: whoever reads the pair sees a weight together with its own count,
// never a new weight under an old count or the other way round.
struct weight_count {
    std::uint64_t weight = 0;
    std::uint64_t count = 0;
};

class published_weight {
public:
    // The weight alone: what GET "/" reports (0 until the first).
    std::uint64_t load() const noexcept { return pair().weight; }
    // Weights published so far; grows with every publication, never comes
    // back, so it versions anything that shows the weight.  Alone it only
    // tells whether something rendered from pair() is still current;
    // whatever shows the weight with its count takes both from pair().
    std::uint64_t count() const noexcept { return count_.load(std::memory_order_acquire); }
    weight_count pair() const noexcept;

    // One writer at a time (the reader thread).
    void store(std::uint64_t weight, std::uint64_t count) noexcept;

private:
    std::atomic<std::uint32_t> seq_{0};
    std::atomic<std::uint64_t> weight_{0};
    std::atomic<std::uint64_t> count_{0};
};

// What changed, as bits, passed to every bell.
enum change : unsigned {
    weight_changed = 1,    // a weight was published (maybe equal to the last)
    port_changed = 2,      // the port opened or closed
    reader_changed = 4,    // the reader started or stopped
    mqtt_changed = 8,      // the MQTT connection came or went
    reading_changed = 16,  // a frame without a value changed the reading alone
};

// A consumer's wake-up.  ring() runs on the writer's thread: note the bits
// and return at once (no locks the writer could wait on, no I/O).
struct bell {
    virtual void ring(unsigned changes) noexcept = 0;

protected:
    ~bell() = default;
};

// Registers or removes a bell (up to 32 at once).  unlisten() returns only
// once no writer is still inside that bell's ring(), so the bell may be
// destroyed after it.  listen() throws std::length_error if all slots are
// taken.
void listen(bell* b);
void unlisten(bell* b) noexcept;

// What a person reads off the display, as the reading decoder or a
// protocol's parser gives it.
struct reading {
    std::optional<std::string> value;  // decimal, as sent but without sign or leading zeros: "25.5"
    std::optional<bool> negative;      // present whenever value is
    std::optional<std::string> unit;   // "kg", "g", "lb", "oz", "t"
    std::optional<bool> stable;        // ST true, US false
    std::optional<bool> overload;      // OL true, ST or US false
    std::optional<bool> net;           // NT true, GS false
    // Set by the protocols' parsers only (the text decoder leaves them out).
    std::optional<std::string> display;  // the value as shown, sign included: "-12.50"
    std::optional<std::string> tare;     // decimal, like value: "1.250"
    std::optional<bool> underload;       // below zero range
};

// --- Reader side (reader thread only) ---

// The reader began with this configuration: the algorithm name (and whether
// it is one of the table's), the "ComPort" device ("" if absent), and the line
// the serial keys describe in port_opened's form ("" if a key is missing or
// bad), so the settings can be seen while the port is closed.
void reader_started(std::string_view algorithm, bool algorithm_known, std::string_view device,
                    std::string_view settings = {});
// The reader ended (or never started) for this reason.  for_good: a restart
// would end it the same way (its configuration, a serial log it never could
// write), so it is no hang a watchdog should mend; a reader that ended
// after running (its log went bad, an error escaped its loop) is not.
void reader_stopped(std::string_view reason, bool for_good = true);
// description: the port and its settings in one line.
void port_opened(std::string_view description);
void port_open_failed(std::string_view error);
// A read failure; the port is closed after it.
void port_read_failed(std::string_view error);
// The port closed for another reason (unexpected error, reader stopping).
void port_closed();
void unexpected_error();
// A serial log entry left out rather than stop or stall the reader (no
// free descriptor, no space, not a regular file, a full log not set aside).
void log_entry_skipped();
// The full serial log could not be set aside (its entry is skipped too).
void log_rotation_failed();
void bytes_read(std::size_t n);
void frame_cut();
// weight: the newest weight; text: what gave it (the frame, or ALG4's
// buffer), as UTF-8, of which the first 256 characters are kept; reading:
// what it says, if it says anything readable.  weights: how many were
// published at once (a read of many frames), the others' left unseen.  The
// text and the reading are stored before the weight and its count, so a
// consumer that sees the count grow finds that weight's text (or a later
// one's).
void weight_published(std::uint64_t weight, std::string_view text, const std::optional<reading>& r,
                      std::uint64_t weights = 1);
// A frame that changed the reading but carries no weight (an overload, a
// busy or error answer): the text and reading are stored as with a weight,
// the weight and its count stay.
void reading_updated(std::string_view text, const reading& r);
// Text that arrived and gave neither weight nor reading (as UTF-8; the
// first 256 characters are kept), shown beside the last text that did.
void text_unparsed(std::string_view text);

// One more command to the scale ended so.  Any thread: the reader counts
// what became of each command handed to it (one whose asker went away
// included), the command door its own refusals (off, unauthorized).
void command_finished(scale_command c, command_outcome o) noexcept;
// Which commands the configured "ParserAlgorithm" (or "ZeroCommand" and the
// rest) gives: bit 1 << scale_command.  The reader says so as it starts;
// none before.
void commands_supported(unsigned bits) noexcept;
bool command_supported(scale_command c) noexcept;
// An answer to a command came (SICS "Z A"): what arrived was no noise,
// though it gave no reading.
void command_answered() noexcept;

// Errors the port's driver saw on the line since the service started.
struct line_errors {
    std::uint64_t framing = 0, parity = 0, overrun = 0, breaks = 0;
};
// What the open port's driver added since the last call (once it can say
// at all: a pseudo-terminal never does, and the record then shows none).
void line_errors_counted(const line_errors& added);

// A frame whose checksum did not match, dropped.
void checksum_failed();
// An error answer of the scale (a command it refused or could not carry out).
void scale_error();
// Once per turn of the reader loop: the watchdog's sign of life.
void turn_done() noexcept;

// --- Console side (any thread) ---
// Console lines left out rather than let standard output stall the caller.
void console_lines_dropped(std::uint64_t lines) noexcept;

// --- MQTT side (publisher thread only) ---
void mqtt_enabled(std::string_view broker);
void mqtt_connected(bool connected, std::string_view error = {});
void mqtt_sent();

// --- Process side ---
// The machine's host name, read once at start (any thread, before serving).
void host_named(std::string_view host);

// --- Commands to the scale (the HTTP loops, any thread) ---
// Whether commands are on ("CommandToken" set); said once, before serving.
void commands_enabled(bool on) noexcept;
// Whether commands over MQTT are on ("MqttCommands" with a broker, the
// client library loaded); said once, as the publisher starts.
void mqtt_commands_enabled(bool on) noexcept;
// The last command asked, with its outcome and the address it came from
// (the first 64 bytes).
void command_seen(scale_command c, command_outcome o, std::string_view client);

// --- Event streams (the HTTP loops) ---
// A stream took its place among the open ones, or gave it back.
void event_stream_opened() noexcept;
void event_stream_closed() noexcept;

// --- Consumers ---

enum class reader_state { starting, running, stopped };

struct counts {
    std::uint64_t opens = 0, open_failures = 0, read_errors = 0, unexpected_errors = 0, bytes = 0, frames = 0,
                  weights = 0, checksum_errors = 0, scale_errors = 0;
};

struct snapshot {
    reader_state reader = reader_state::starting;
    std::string reader_error;      // set when stopped
    bool reader_for_good = false;  // stopped, and a restart would end it the same way
    std::string algorithm;
    bool algorithm_known = false;
    std::string device;
    bool port_open = false;
    std::string port_description;  // while open
    std::string port_settings;     // as configured; "" if not valid
    weight_count weight;           // the weight and its count, as one
    counts count;                  // count.weights is weight.count
    // What was left out rather than let it stall the reader: console lines
    // (standard output blocked or failing) and serial log entries, and how
    // often the full log could not be set aside.
    std::uint64_t console_lines_dropped = 0, log_entries_skipped = 0, log_rotation_failures = 0;
    std::optional<std::int64_t> weight_age_ms, last_byte_age_ms;
    std::optional<std::string> last_error;  // last open or read failure
    std::optional<std::string> last_text;
    std::optional<reading> last_reading;  // what last_text says
    std::optional<std::string> last_unparsed_text;
    // How long bytes have been arriving without a weight or a reading (a
    // pause in the bytes longer than unparsed_window_ms starts afresh);
    // none since the last weight or reading, or before any byte.
    std::optional<std::int64_t> unparsed_for_ms;
    std::optional<status::line_errors> line_errors;  // none: the driver cannot say
    // Readings published so far (a weight or a frame that changed the
    // reading alone; versions last_reading), and the time since the last.
    std::uint64_t readings = 0;
    std::optional<std::int64_t> reading_age_ms;
    std::int64_t uptime_ms = 0;
    std::string host;                 // the machine's host name, "" if unknown
    std::uint64_t event_streams = 0;  // GET "/events" streams open now
    // MQTT: enabled only with "MqttBroker".
    bool mqtt_enabled = false;
    std::string mqtt_broker;
    bool mqtt_connected = false;
    std::optional<std::string> mqtt_last_error;
    std::uint64_t mqtt_messages = 0;
    // Commands to the scale: on or off (HTTP, MQTT), which ones it takes, how
    // many ended by command and outcome ([command][outcome]), and the last.
    bool commands_enabled = false, mqtt_commands_enabled = false;
    std::array<bool, scale_command_kinds> commands_supported{};
    std::array<std::array<std::uint64_t, command_outcome_kinds>, scale_command_kinds> commands{};
    struct command_seen {
        scale_command command = scale_command::zero;
        command_outcome outcome = command_outcome::off;
        std::string client;
        std::int64_t age_ms = 0;
    };
    std::optional<command_seen> last_command;
};

snapshot read();

// Weights published so far (count.weights without a whole read()); it
// changes whenever GET "/" may.
std::uint64_t weights_published() noexcept;

// Readings published so far (snapshot::readings without a whole read()).
std::uint64_t readings_published() noexcept;

// Turns of the reader loop so far (grows at least 4 times a second while
// the reader runs, whatever the scale does).
std::uint64_t reader_turns() noexcept;

// How long bytes must arrive without a weight or reading before the views
// hint that the line settings or the algorithm are wrong: 10 s, unless the
// test-only environment variable WEIGHTD_TEST_HINT_MS says otherwise.
std::int64_t unparsed_window_ms() noexcept;

// The version reported in /status and /metrics.
extern const char* const version;

// Forgets everything (for tests in one process only).
void reset_for_tests();

// For tests: called on the reading thread right after each read of the
// weight (latest_weight.pair(), load()), so a test can publish while a
// reader holds what it read, as if it were paused there.  nullptr: none.
void set_weight_read_hook_for_tests(void (*hook)()) noexcept;

}  // namespace status

// The latest weight, with its count: written only by the reader, read by
// GET "/" and everything else that shows the weight.
extern status::published_weight latest_weight;
