#include "scale/serial_reader.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include "config/config_file.hpp"
#include "config/config_keys.hpp"
#include "config/failure_text.hpp"
#include "config/secrets.hpp"
#include "config/serial_settings.hpp"
#include "platform/output.hpp"
#include "platform/process.hpp"
#include "platform/serial_port.hpp"
#include "platform/service_manager.hpp"
#include "record/status.hpp"
#include "scale/algorithms.hpp"
#include "scale/port_events.hpp"
#include "scale/reader_commands.hpp"
#include "scale/reader_wake.hpp"
#include "scale/reading.hpp"
#include "scale/receive_buffer.hpp"
#include "scale/serial_log.hpp"
#include "scale/utf8.hpp"

namespace {

using namespace std::chrono_literals;

constexpr auto read_timeout = 200ms;
constexpr auto idle_pause = 50ms;
constexpr auto failure_pause = 1s;
// Larger reads gain nothing: the next turn follows at once.
constexpr std::size_t max_read = 64 * 1024;
// A poll command's write waits no longer than this for the line to take it.
constexpr auto poll_write_timeout = 100ms;

std::atomic<console_fn> console_out{nullptr};

void console_line(std::string_view text) noexcept {
    if (auto out = console_out.load()) out(text);
}

// The port's settings as the open uses them.
serial::settings port_settings(const nlohmann::json& config) {
    serial::settings s = read_serial_settings(config);
    s.read_timeout = read_timeout;
    return s;
}

// why: what closed it, said on standard error when it was open.
void close_quietly(serial::port& port, const std::string& why) {
    const bool was_open = port.is_open();
    try {
        port.close();
    } catch (const std::exception&) {}
    port = serial::port();
    status::port_closed();
    reader_commands::port_closed("port closed: " + why);
    if (was_open) {
        port_event("serial port closed: " + why, platform::event_kind::warning, "serial port closed: " + why);
    }
}

// The weights of one read, published together once the read is parsed: a
// burst of frames then costs one update of the state record and one bell,
// not one per frame.  Only the last weight and its text can be seen by
// anyone, since nobody looks while a read is parsed.
struct read_batch {
    std::uint64_t weights = 0;
    bool answered = false;  // an answer to a command came
    std::uint64_t last = 0;
    std::u32string text;  // the last weight's text, as much as the record keeps
    // A frame after the last weight that changed the reading alone.
    bool reading_after = false;
    std::u32string after_text;
};

struct reader_loop;
void note_weight(reader_loop& r, std::uint64_t weight, std::u32string_view text);
void note_frame(reader_loop& r, const protocol::frame_result& f, std::u32string_view frame);

// What the reader's loop keeps between turns.
struct reader_loop {
    reader_loop(const nlohmann::json& c, const algorithm& a)
        : config(c),
          alg(a),
          on_weight([this](std::uint64_t weight, std::u32string_view text) { note_weight(*this, weight, text); }),
          on_frame(
              [this](const protocol::frame_result& f, std::u32string_view frame) { note_frame(*this, f, frame); }) {
        unparsed.reserve(2 * 256);
        unparsed_utf8.reserve(4 * 256);
    }
    reader_loop(const reader_loop&) = delete;
    reader_loop& operator=(const reader_loop&) = delete;

    const nlohmann::json& config;
    const algorithm& alg;  // unnamed_algorithm() for a name the table lacks
    serial::port port;
    std::u32string buffer;  // decoded text not yet used; reads decode into it
    utf8_state decoder;
    std::vector<std::uint8_t> bytes;
    read_batch batch;
    std::string lines;  // console lines not yet written
    std::string utf8;   // the text of the last weight; kept to reuse its memory
    // What the receive buffer reports to: the batch.
    const publish_fn on_weight;
    const frame_fn on_frame;
    const char* step = "starting";
    serial::wake_signal* wake = nullptr;  // none: no waits on the port
    std::chrono::milliseconds quiet_wait{-1};
    poll_settings poll;
    std::vector<std::uint8_t> poll_bytes;  // empty: the scale is not asked
    std::chrono::steady_clock::time_point next_poll{};
    // The text received since the last weight or reading (its last
    // characters), shown once it is plainly not a frame still arriving.
    std::u32string unparsed;
    std::string unparsed_utf8;
    std::chrono::steady_clock::time_point unparsed_since{};
    // The driver's error counts as last sampled on this port.
    serial::line_error_counts line_errors_seen;
    std::chrono::steady_clock::time_point next_line_errors{};
};

// The record keeps the first 256 characters of a weight's text.
constexpr std::size_t text_kept = 256;

// The text since the last weight is shown as unparsed once this long has
// passed without one, or once a silence or 256 characters show it is no
// frame still arriving.
constexpr auto unparsed_after = 1s;
// How often the driver's error counters are read: they are a diagnosis, not
// worth a system call per read.
constexpr auto line_errors_every = 1s;

void keep_unparsed(reader_loop& r, std::u32string_view added) {
    if (r.unparsed.empty()) {
        r.unparsed_since = std::chrono::steady_clock::now();
    }
    if (added.size() > text_kept) added = added.substr(added.size() - text_kept);
    const std::size_t room = 2 * text_kept;
    if (r.unparsed.size() + added.size() > room) r.unparsed.erase(0, r.unparsed.size() + added.size() - text_kept);
    r.unparsed.append(added);
}

// Publishes the unparsed text when it is plainly unparsed (see
// unparsed_after); silence: the line has just been quiet for a read timeout.
void show_unparsed(reader_loop& r, bool silence) {
    if (r.unparsed.empty()) return;
    const bool settled = silence || r.unparsed.size() >= text_kept ||
                         std::chrono::steady_clock::now() - r.unparsed_since >= unparsed_after;
    if (!settled) return;
    // Line ends and padding between frames are no text that failed.
    if (r.unparsed.find_first_not_of(U" \t\r\n") == std::u32string::npos) {
        r.unparsed.clear();
        return;
    }
    const std::size_t from = r.unparsed.size() > text_kept ? r.unparsed.size() - text_kept : 0;
    to_utf8(std::u32string_view(r.unparsed).substr(from), r.unparsed_utf8);
    status::text_unparsed(r.unparsed_utf8);
    r.unparsed.clear();
}

// Adds what the driver counted since the last sample to the record.
void sample_line_errors(reader_loop& r, bool now) {
    const auto t = std::chrono::steady_clock::now();
    if (!now && t < r.next_line_errors) return;
    r.next_line_errors = t + line_errors_every;
    const std::optional<serial::line_error_counts> c = r.port.line_errors();
    if (!c) return;
    auto added = [](std::uint64_t total, std::uint64_t seen) { return total >= seen ? total - seen : total; };
    const status::line_errors more{
        added(c->framing, r.line_errors_seen.framing), added(c->parity, r.line_errors_seen.parity),
        added(c->overrun, r.line_errors_seen.overrun), added(c->breaks, r.line_errors_seen.breaks)};
    r.line_errors_seen = *c;
    status::line_errors_counted(more);
}

void note_weight(reader_loop& r, std::uint64_t weight, std::u32string_view text) {
    r.batch.weights += 1;
    r.batch.last = weight;
    r.batch.text.assign(text.data(), std::min(text.size(), text_kept));
    r.lines += r.alg.console_label;
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, weight).ptr;
    r.lines.append(digits, end);
    r.lines += '\n';
}

// What a protocol's parser made of a frame.
void note_frame(reader_loop& r, const protocol::frame_result& f, std::u32string_view frame) {
    using result = protocol::frame_result;
    switch (f.what) {
        case result::with_value:
            note_weight(r, f.weight, frame);
            r.batch.reading_after = false;
            break;
        case result::scale_error: status::scale_error(); [[fallthrough]];
        case result::no_value:
            r.batch.reading_after = true;
            r.batch.after_text.assign(frame.data(), std::min(frame.size(), text_kept));
            break;
        case result::bad_checksum: status::checksum_failed(); break;
        case result::answer:
            r.batch.answered = true;
            status::command_answered();
            break;
        case result::ignored: break;
    }
    if (reader_commands::in_flight()) reader_commands::frame(frame);
}

// Whether the batch holds anything to publish: then the text since the
// last one was parsed after all.
bool batch_parsed(const reader_loop& r) { return r.batch.weights > 0 || r.batch.reading_after || r.batch.answered; }

void publish_batch(reader_loop& r) {
    if (batch_parsed(r)) r.unparsed.clear();
    r.batch.answered = false;
    if (r.batch.weights > 0) {
        // Published before the console lines go: a console line never
        // announces a weight that GET "/" does not give yet.
        // Only this frame's reading can be seen: a protocol's parser reads
        // it now, once for the whole read.
        to_utf8(r.batch.text, r.utf8);
        const std::optional<status::reading> seen =
            r.alg.read_frame ? r.alg.read_frame(r.batch.text, true).reading : reading::decode(r.utf8);
        status::weight_published(r.batch.last, r.utf8, seen, r.batch.weights);
        r.batch.weights = 0;
        if (seen && reader_commands::in_flight()) reader_commands::reading(*seen, r.batch.text);
    }
    if (r.batch.reading_after) {
        to_utf8(r.batch.after_text, r.utf8);
        const status::reading seen = r.alg.read_frame(r.batch.after_text, true).reading;
        status::reading_updated(r.utf8, seen);
        r.batch.reading_after = false;
        if (reader_commands::in_flight()) reader_commands::reading(seen, r.batch.after_text);
    }
}

// Writes the poll command when it is due.  A write that fails or times out
// is a line failure like a failed read: the caller closes and re-opens.
void poll_if_due(reader_loop& r) {
    if (r.poll_bytes.empty() || reader_commands::awaiting_answer()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < r.next_poll) return;
    r.port.write(r.poll_bytes.data(), r.poll_bytes.size(), poll_write_timeout);
    r.next_poll += r.poll.interval;
    // After a stall, poll afresh rather than in a burst.
    if (r.next_poll <= now) r.next_poll = now + r.poll.interval;
}

// How long until a poll or the command's deadline is due (never: negative).
std::chrono::milliseconds until_poll(const reader_loop& r) {
    const auto command = reader_commands::until_deadline(std::chrono::steady_clock::now());
    if (r.poll_bytes.empty() || reader_commands::awaiting_answer()) return command;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(r.next_poll - std::chrono::steady_clock::now());
    return std::max(std::min(left, command.count() < 0 ? left : command), std::chrono::milliseconds(0));
}

// The shorter of two waits, a negative one being endless.
std::chrono::milliseconds shorter(std::chrono::milliseconds a, std::chrono::milliseconds b) {
    if (a.count() < 0) return b;
    if (b.count() < 0) return a;
    return std::min(a, b);
}

// Console lines wait while more bytes are queued, up to about this much, so
// a stream of small reads wakes the console writer once per batch, not per
// read (at millions of frames a second, waking it every 4 KiB took about
// a sixth of the process's time).  An eighth of the console's buffer, so a
// console that lags loses a batch at a time, not the lot.
constexpr std::size_t lines_batch = 32 * 1024;

void flush_lines(reader_loop& r) {
    if (r.lines.empty()) return;
    r.lines.pop_back();
    console_line(r.lines);
    r.lines.clear();
}

// A read or a write failed: the line is closed, and the next turn opens it
// again after a pause.  what: "read" or "write".
void line_failed(reader_loop& r, const char* what, const std::exception& e) {
    flush_lines(r);
    status::port_read_failed(e.what());
    append_log(std::string("Serial ") + what + " error: " + shortened(e.what()) + "\n");
    close_quietly(r.port, std::string(what) + " error: " + e.what() + "; reopening");
    reader_wake::pause(failure_pause);
}

// Opens the port; false when it failed (said, and paused after).
bool open_port(reader_loop& r) {
    r.step = "opening the port";
    try {
        // Like a bad serial key, a bad poll or command key fails each open.
        r.poll = read_poll_settings(r.config);
        r.poll_bytes.assign(r.poll.command.begin(), r.poll.command.end());
        read_command_settings(r.config);
        r.port = serial::port::open(port_settings(r.config));
    } catch (const std::exception& e) {
        status::port_open_failed(e.what());
        port_event(std::string("serial port open failed: ") + e.what() + "; retrying", platform::event_kind::warning,
                   std::string("serial port not open: ") + e.what());
        append_log("Serial open failed: " + shortened(e.what()) + "\n");
        reader_wake::pause(failure_pause);
        return false;
    }
    const std::string description = r.port.description();
    status::port_opened(description);
    reader_commands::port_opened();
    console_line("Serial port opened: " + description);
    port_event("serial port opened: " + description, platform::event_kind::information,
               "serial port open: " + description);
    r.unparsed.clear();
    r.line_errors_seen = {};
    try {
        sample_line_errors(r, true);
    } catch (const std::exception&) {
        // A port gone already: the first read says so.
    }
    r.step = "logging the open";
    append_log("Serial port opened successfully\n");
    r.next_poll = std::chrono::steady_clock::now();
    return true;
}

// Writes what is due to the scale, a command first; false when the write
// failed.  A poll whose answer could be taken for the command's waits.
bool write_due(reader_loop& r) {
    r.step = "polling";
    reader_commands::tick(std::chrono::steady_clock::now());
    try {
        if (const auto* c = reader_commands::take(r.wake)) r.port.write(c->data(), c->size(), poll_write_timeout);
        poll_if_due(r);
    } catch (const std::exception& e) {
        line_failed(r, "write", e);
        return false;
    }
    return true;
}

// How long the next read may wait for bytes before it counts as silence:
// the row's own wait while text is pending, never past the next poll.
std::chrono::milliseconds silence_after(const reader_loop& r) {
    std::chrono::milliseconds timeout = read_timeout;
    if (r.alg.silence_wait.count() > 0 && !r.buffer.empty()) timeout = r.alg.silence_wait;
    return shorter(timeout, until_poll(r));
}

// Reads what the port has into r.bytes; false when the read failed.
// woken: it ended early, for a command or a stop, which is no silence.
bool read_some(reader_loop& r, std::size_t& got, bool& woken) {
    r.step = "reading";
    try {
        std::size_t waiting = r.port.bytes_waiting();
        // About to wait: what came so far goes out now.
        if (waiting == 0) flush_lines(r);
        std::size_t want = waiting == 0 ? max_read : std::min(waiting, max_read);
        if (r.bytes.size() < want) r.bytes.resize(want);
        // Cut short only between frames: a command's answer must not
        // fall into the silence that would end a frame still pending.
        if (r.wake && r.buffer.empty())
            got = r.port.read(r.bytes.data(), want, silence_after(r), *r.wake, woken);
        else
            got = r.port.read(r.bytes.data(), want, silence_after(r));
        sample_line_errors(r, false);
    } catch (const std::exception& e) {
        line_failed(r, "read", e);
        return false;
    }
    return true;
}

// The read brought nothing: what silence completes is taken, then the
// reader rests until bytes come, a poll is due or a stop.
void after_silence(reader_loop& r) {
    r.step = "taking a weight after silence";
    take_silence(r.buffer, &r.alg, r.on_weight, &r.on_frame);
    const bool parsed = batch_parsed(r);
    publish_batch(r);
    if (!parsed) show_unparsed(r, true);
    flush_lines(r);
    if (until_poll(r).count() < 0) {
        reader_wake::pause(idle_pause);
    } else {
        reader_wake::pause(std::min<std::chrono::milliseconds>(idle_pause, until_poll(r)));
    }
    if (!r.wake || reader_stop_requested()) return;
    // The silence is dealt with: until something arrives no turn has
    // anything to do, so a wait that times out counts as one.  The next
    // read returns at once with what ends the wait, or reports the unplug
    // that did.  A poll due ends the wait.
    r.step = "waiting for the scale";
    for (;;) {
        const auto poll_left = until_poll(r);
        if (poll_left.count() == 0) break;
        if (r.port.wait(shorter(r.quiet_wait, poll_left), *r.wake)) break;
        status::turn_done();
    }
}

// The got bytes read: decoded into the buffer, framed, parsed, published.
void take_read(reader_loop& r, std::size_t got) {
    status::bytes_read(got);
    r.step = "decoding";
    const std::size_t old_size = r.buffer.size();
    if (r.alg.read_frame)
        r.buffer.append(r.bytes.data(), r.bytes.data() + got);
    else
        decode_utf8(r.decoder, r.bytes.data(), got, r.buffer);
    // Kept as unparsed until a weight or reading shows otherwise.
    keep_unparsed(r, std::u32string_view(r.buffer).substr(old_size));
    r.step = "parsing";
    take_decoded(r.buffer, old_size, &r.alg, r.on_weight, &r.on_frame);
    const bool parsed = batch_parsed(r);
    publish_batch(r);
    if (!parsed) show_unparsed(r, false);
    r.step = "printing";
    if (r.lines.size() >= lines_batch) flush_lines(r);
}

// One turn of the reader: the port opened if it is not, what is due
// written, one read, and what it brought (or its silence) taken.  The
// reader is the only one to write to the port.
void turn(reader_loop& r) {
    status::turn_done();
    if (!r.port.is_open() && !open_port(r)) return;
    if (!write_due(r)) return;
    std::size_t got = 0;
    bool woken = false;
    if (!read_some(r, got, woken)) return;
    if (woken)
        reader_wake::seen(*r.wake);
    else if (got == 0)
        after_silence(r);
    else
        take_read(r, got);
}

// How long a silent port is waited on at a time.  Without a watchdog there
// is no end: only bytes, an unplug or a stop end the wait.  The watchdog
// looks for a new turn every half interval; a turn each quarter interval
// leaves it one in every look.
std::chrono::milliseconds quiet_wait() {
    const auto interval = platform::watchdog_interval();
    if (interval.count() <= 0) return std::chrono::milliseconds(-1);
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(interval / 4), std::chrono::milliseconds(1));
}

void read_until_stopped(const nlohmann::json& config, const algorithm* alg) {
    reader_loop r(config, alg ? *alg : unnamed_algorithm());
    r.quiet_wait = quiet_wait();
    // Without one the reader turns as often as its read timeout and pause
    // make it, which is slower to go idle but otherwise the same.
    std::unique_ptr<serial::wake_signal> wake;
    try {
        wake = std::make_unique<serial::wake_signal>();
    } catch (const std::exception&) {}
    r.wake = wake.get();
    reader_wake::attach(r.wake);
    reader_commands::begin(r.alg, config, reader_wake::raise);
    struct forget_wake {
        ~forget_wake() {
            reader_commands::end();
            reader_wake::attach(nullptr);
        }
    } forget;
    while (!reader_stop_requested()) {
        try {
            turn(r);
        } catch (const serial_log_error&) {
            flush_lines(r);
            close_quietly(r.port, "the serial log cannot be written");
            throw;
        } catch (const std::exception&) {
            flush_lines(r);
            status::unexpected_error();
            std::string entry;
            try {
                // The outermost line of the trace names the step of the turn.
                std::throw_with_nested(std::runtime_error(std::string("serial_reader turn: ") + r.step));
            } catch (const std::exception& outer) {
                entry = "Unexpected error: " + failure_message(outer) + "\n" + failure_trace(outer) + "\n";
            }
            append_log(entry);
            close_quietly(r.port, std::string("unexpected error while ") + r.step + "; reopening");
            reader_wake::pause(failure_pause);
        }
    }
    flush_lines(r);
    // Released at once, so a service started next on the same port is not
    // refused as busy.
    close_quietly(r.port, "service stopping");
}

}  // namespace

void stop_reader() noexcept { reader_wake::stop(); }

bool reader_stop_requested() noexcept { return reader_wake::stopping(); }

void reset_reader_for_tests() noexcept { reader_wake::reset_stop(); }

void set_reader_console(console_fn out) noexcept { console_out = out; }

namespace {

// Only what the reader looks up: a configuration carrying a large unused
// value must not stay resident for the life of the service.
nlohmann::json keys_read(const nlohmann::json& config) {
    nlohmann::json kept = nlohmann::json::object();
    for (const config_key_row& row : config_key_table) {
        if (row.reader != config_reader::serial) continue;
        if (const nlohmann::json* value = config_find(config, row.key)) kept[row.name] = *value;
    }
    return kept;
}

void stopped(const std::string& reason, bool for_good = true) {
    status::reader_stopped(reason, for_good);
    port_event("serial reader stopped: " + reason, platform::event_kind::error, "serial reader stopped: " + reason);
}

}  // namespace

void serial_reader() {
    nlohmann::json config;
    try {
        {
            nlohmann::json whole = load_config();
            const wiped_on_exit whole_wiped(whole);
            config = keys_read(whole);
        }
        platform::release_free_memory();
    } catch (const std::exception& e) {
        stopped("configuration not loadable: " + failure_message(e));
        return;
    }
    const nlohmann::json* name = config_find(config, config_key::parser_algorithm);
    if (!name) {
        stopped("no " + quoted_key(config_key::parser_algorithm) + " in the configuration");
        return;
    }
    // A name that is not a string can match no algorithm; it is kept as
    // text so frames are still cut and discarded.
    const std::string algorithm_name = name->is_string() ? name->get<std::string>() : name->dump();
    const algorithm* alg = name->is_string() ? find_algorithm(algorithm_name) : nullptr;
    const nlohmann::json* device = config_find(config, config_key::com_port);
    std::vector<std::string> problems;
    const serial::settings line = read_serial_settings(config, &problems);
    status::reader_started(algorithm_name, alg != nullptr,
                           !device               ? std::string()
                           : device->is_string() ? device->get<std::string>()
                                                 : device->dump(),
                           problems.empty() ? serial::describe(line) : std::string());
    if (!alg) {
        platform::error_line("weightd: " + quoted_key(config_key::parser_algorithm) + " " + shown_value(*name) +
                             " is none of " + algorithm_names(false) + ": no weight will be published");
    }
    try {
        read_until_stopped(config, alg);
    } catch (const serial_log_error& e) {
        // A log that could never be written stops every start the same way.
        stopped(std::string("serial log not writable: ") + e.what(), !e.after_entries);
        return;
    } catch (const std::exception& e) {
        // A failure inside the guard's own handling (memory, say): nothing
        // about the configuration or the log says a restart would not mend it.
        stopped("unexpected error: " + failure_message(e), false);
        return;
    }
    status::reader_stopped("service stopping");
}
