#include "record/status.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "record/text_slot.hpp"

status::published_weight latest_weight;

namespace status {

namespace {

using clock = std::chrono::steady_clock;

std::int64_t now_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch()).count();
}

const std::int64_t started_ns = now_ns();

constexpr std::size_t error_chars = 200;

// A reading is kept as one text, so that its members are read together:
// 'v' or '_' (a value or none), a letter for each of negative, stable,
// overload, net and underload ('-' unknown, '0' false, '1' true), the
// value, then for each of unit, display and tare a line feed, 'u' or '_'
// (present or not) and the text.  The value is a run of the 256 characters
// kept of the text it was read from, so it always fits; display and tare
// come from a protocol's fixed-size fields and are cut to their room.
constexpr std::size_t short_field = 24;
constexpr std::size_t reading_chars = 256 + 16 + 2 * (short_field + 2);

char tristate(const std::optional<bool>& b) noexcept { return !b ? '-' : *b ? '1' : '0'; }

std::optional<bool> from_tristate(char c) {
    if (c == '-') return std::nullopt;
    return c == '1';
}

// Into out, which holds reading_chars characters; returns the length used.
std::size_t encode(const reading& r, char* out, std::size_t room) noexcept {
    std::size_t n = 0;
    auto put = [&](char c) {
        if (n < room) out[n++] = c;
    };
    put(r.value ? 'v' : '_');
    put(tristate(r.negative));
    put(tristate(r.stable));
    put(tristate(r.overload));
    put(tristate(r.net));
    put(tristate(r.underload));
    if (r.value)
        for (char c : *r.value) put(c);
    auto field = [&](const std::optional<std::string>& f, std::size_t limit) {
        put('\n');
        put(f ? 'u' : '_');
        if (f)
            for (std::size_t i = 0; i < f->size() && i < limit; ++i) put(f->at(i) == '\n' ? ' ' : f->at(i));
    };
    field(r.unit, short_field);
    field(r.display, short_field);
    field(r.tare, short_field);
    return n;
}

std::optional<reading> decode(const std::optional<std::string>& text) {
    if (!text || text->size() < 12) return std::nullopt;
    const std::string& t = *text;
    const std::size_t lf = t.find('\n', 6);
    if (lf == std::string::npos) return std::nullopt;
    reading r;
    if (t[0] == 'v') r.value = t.substr(6, lf - 6);
    r.negative = from_tristate(t[1]);
    r.stable = from_tristate(t[2]);
    r.overload = from_tristate(t[3]);
    r.net = from_tristate(t[4]);
    r.underload = from_tristate(t[5]);
    std::size_t at = lf;
    for (std::optional<std::string>* f : {&r.unit, &r.display, &r.tare}) {
        if (at == std::string::npos || at + 1 >= t.size()) return std::nullopt;
        const std::size_t next = t.find('\n', at + 1);
        if (t[at + 1] == 'u') *f = t.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        at = next;
    }
    return r;
}

struct record {
    std::atomic<int> reader{static_cast<int>(reader_state::starting)};
    text_slot<error_chars> reader_error;
    text_slot<64> algorithm;
    std::atomic<bool> algorithm_known{false};
    text_slot<error_chars> device;
    std::atomic<bool> port_open{false};
    text_slot<error_chars> port_description;
    text_slot<error_chars> port_settings;
    std::atomic<std::uint64_t> opens{0}, open_failures{0}, read_errors{0}, unexpected_errors{0}, bytes{0}, frames{0},
        turns{0}, log_skipped{0}, rotations_failed{0}, checksum_errors{0}, scale_errors{0}, readings{0};
    std::atomic<bool> reader_for_good{false};
    std::atomic<std::int64_t> last_byte_ns{0};  // 0: never
    text_slot<error_chars> last_error;
    // A publication: the text, its reading, their times, the count of
    // readings and the weight with its count, written under one sequence
    // (odd while a publication is under way), so that whoever reads them
    // finds all of one publication.  Each slot has its own lock as well;
    // this one only tells a reader to read the set again.
    std::atomic<std::uint32_t> publication{0};
    std::atomic<std::int64_t> last_weight_ns{0}, last_reading_ns{0};  // 0: never
    text_slot<256> last_text;
    text_slot<reading_chars> last_reading;
    text_slot<256> last_unparsed_text;
    // When the run of bytes without a weight or reading began (0: none).
    std::atomic<std::int64_t> unparsed_since_ns{0};
    std::atomic<bool> line_errors_known{false};
    std::atomic<std::uint64_t> framing_errors{0}, parity_errors{0}, overrun_errors{0}, breaks{0};
    std::atomic<std::uint64_t> console_dropped{0};
    text_slot<256> host;
    std::atomic<std::uint64_t> event_streams{0};

    std::atomic<bool> mqtt_enabled{false};
    text_slot<error_chars> mqtt_broker;
    std::atomic<bool> mqtt_connected{false};
    text_slot<error_chars> mqtt_last_error;
    std::atomic<std::uint64_t> mqtt_messages{0};

    std::atomic<bool> commands_enabled{false}, mqtt_commands_enabled{false};
    std::atomic<unsigned> commands_supported{0};
    std::array<std::array<std::atomic<std::uint64_t>, command_outcome_kinds>, scale_command_kinds> commands{};
    // The last command as one text, so that its parts are read together:
    // its command's and outcome's digits, then the client's address.  Any
    // HTTP loop may write it: writers take turns, readers never wait.
    std::mutex command_writer;
    text_slot<66> last_command;
    std::atomic<std::int64_t> last_command_ns{0};
};

record rec;

// The bells.  A writer counts itself in `ringing` while it walks the slots;
// unlisten() empties the slot and then waits for that count to drop, so a
// bell is never rung after unlisten() returns.
constexpr std::size_t max_bells = 32;
std::array<std::atomic<bell*>, max_bells> bells{};
std::atomic<int> ringing{0};

void ring(unsigned changes) noexcept {
    ringing.fetch_add(1);
    for (auto& slot : bells) {
        if (bell* b = slot.load()) b->ring(changes);
    }
    ringing.fetch_sub(1);
}

void bump(std::atomic<std::uint64_t>& counter, std::uint64_t by = 1) noexcept {
    // Single writer: a load and a store are enough, and cheaper than a
    // read-modify-write on the reader's hot path.
    counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

// now is taken once per read, before some of the times are loaded: one the
// reader stored meanwhile is later than now, and just as new.
std::optional<std::int64_t> age_ms(std::int64_t then_ns, std::int64_t now) {
    if (then_ns == 0) return std::nullopt;
    return std::max<std::int64_t>(0, (now - then_ns) / 1000000);
}

// A publication's writes go between these two (the reader thread only).
// Every write inside stores with release, so a reader that loads any of
// them (with acquire) sees the sequence moved when it looks again.
void publication_begins() noexcept {
    rec.publication.store(rec.publication.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}
void publication_ends() noexcept {
    rec.publication.store(rec.publication.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

std::atomic<void (*)()> weight_read_hook{nullptr};

void after_weight_read() noexcept {
    if (auto hook = weight_read_hook.load(std::memory_order_relaxed)) hook();
}

}  // namespace

weight_count published_weight::pair() const noexcept {
    for (;;) {
        const std::uint32_t before = seq_.load(std::memory_order_acquire);
        if (before & 1) {
            std::this_thread::yield();
            continue;
        }
        const weight_count p{weight_.load(std::memory_order_acquire), count_.load(std::memory_order_acquire)};
        if (seq_.load(std::memory_order_relaxed) == before) {
            after_weight_read();
            return p;
        }
    }
}

void published_weight::store(std::uint64_t weight, std::uint64_t count) noexcept {
    const std::uint32_t s = seq_.load(std::memory_order_relaxed);
    seq_.store(s + 1, std::memory_order_relaxed);
    weight_.store(weight, std::memory_order_release);
    count_.store(count, std::memory_order_release);
    seq_.store(s + 2, std::memory_order_release);
}

void listen(bell* b) {
    for (auto& slot : bells) {
        bell* expected = nullptr;
        if (slot.compare_exchange_strong(expected, b)) return;
    }
    throw std::length_error("status: too many listeners");
}

void unlisten(bell* b) noexcept {
    for (auto& slot : bells) {
        bell* expected = b;
        slot.compare_exchange_strong(expected, nullptr);
    }
    while (ringing.load() != 0) std::this_thread::yield();
}

void reader_started(std::string_view algorithm, bool algorithm_known, std::string_view device,
                    std::string_view settings) {
    rec.algorithm.set(algorithm);
    rec.algorithm_known = algorithm_known;
    rec.device.set(device);
    rec.port_settings.set(settings);
    rec.reader = static_cast<int>(reader_state::running);
    ring(reader_changed);
}

void reader_stopped(std::string_view reason, bool for_good) {
    rec.reader_error.set(reason);
    rec.reader_for_good = for_good;
    rec.reader = static_cast<int>(reader_state::stopped);
    unsigned changes = reader_changed;
    if (rec.port_open.exchange(false)) {
        rec.port_description.clear();
        changes |= port_changed;
    }
    ring(changes);
}

void port_opened(std::string_view description) {
    bump(rec.opens);
    rec.unparsed_since_ns.store(0, std::memory_order_relaxed);
    rec.port_description.set(description);
    rec.port_open = true;
    ring(port_changed);
}

void port_open_failed(std::string_view error) {
    bump(rec.open_failures);
    rec.last_error.set(error);
}

void port_read_failed(std::string_view error) {
    bump(rec.read_errors);
    rec.last_error.set(error);
    port_closed();
}

void port_closed() {
    if (!rec.port_open.exchange(false)) return;
    rec.port_description.clear();
    ring(port_changed);
}

void unexpected_error() { bump(rec.unexpected_errors); }

void log_entry_skipped() { bump(rec.log_skipped); }

void log_rotation_failed() { bump(rec.rotations_failed); }

void bytes_read(std::size_t n) {
    bump(rec.bytes, n);
    const std::int64_t now = now_ns();
    // A run of bytes without a weight starts with the first byte after the
    // last weight, or after a silence long enough to have ended the last run.
    const std::int64_t since = rec.unparsed_since_ns.load(std::memory_order_relaxed);
    if (since == 0 || now - rec.last_byte_ns.load(std::memory_order_relaxed) > unparsed_window_ms() * 1000000) {
        rec.unparsed_since_ns.store(now, std::memory_order_relaxed);
    }
    rec.last_byte_ns.store(now, std::memory_order_relaxed);
}

void text_unparsed(std::string_view text) { rec.last_unparsed_text.set(text); }

void line_errors_counted(const line_errors& added) {
    bump(rec.framing_errors, added.framing);
    bump(rec.parity_errors, added.parity);
    bump(rec.overrun_errors, added.overrun);
    bump(rec.breaks, added.breaks);
    rec.line_errors_known.store(true, std::memory_order_release);
}

std::int64_t unparsed_window_ms() noexcept {
    static const std::int64_t window = [] {
        const char* text = std::getenv("WEIGHTD_TEST_HINT_MS");
        const long long ms = text ? std::atoll(text) : 0;
        return ms > 0 ? static_cast<std::int64_t>(ms) : std::int64_t(10000);
    }();
    return window;
}

void frame_cut() { bump(rec.frames); }

void weight_published(std::uint64_t weight, std::string_view text, const std::optional<reading>& r,
                      std::uint64_t weights) {
    char encoded[reading_chars];
    const std::size_t length = r ? encode(*r, encoded, sizeof encoded) : 0;
    const std::int64_t now = now_ns();
    publication_begins();
    rec.last_text.set(text);
    if (r) {
        rec.last_reading.set(std::string_view(encoded, length));
    } else {
        rec.last_reading.clear();
    }
    rec.last_weight_ns.store(now, std::memory_order_release);
    rec.last_reading_ns.store(now, std::memory_order_release);
    rec.unparsed_since_ns.store(0, std::memory_order_relaxed);
    rec.readings.store(rec.readings.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    // Last: a consumer that reads the count alone and sees it grow finds
    // the text and time of that weight (or a later one).
    latest_weight.store(weight, latest_weight.count() + weights);
    publication_ends();
    ring(weight_changed);
}

void reading_updated(std::string_view text, const reading& r) {
    char encoded[reading_chars];
    const std::size_t length = encode(r, encoded, sizeof encoded);
    const std::int64_t now = now_ns();
    publication_begins();
    rec.last_text.set(text);
    rec.last_reading.set(std::string_view(encoded, length));
    rec.last_reading_ns.store(now, std::memory_order_release);
    rec.unparsed_since_ns.store(0, std::memory_order_relaxed);
    rec.readings.store(rec.readings.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    publication_ends();
    ring(reading_changed);
}

void command_finished(scale_command c, command_outcome o) noexcept {
    rec.commands[static_cast<std::size_t>(c)][static_cast<std::size_t>(o)].fetch_add(1, std::memory_order_relaxed);
}

void commands_supported(unsigned bits) noexcept { rec.commands_supported.store(bits, std::memory_order_release); }

bool command_supported(scale_command c) noexcept {
    return (rec.commands_supported.load(std::memory_order_acquire) >> static_cast<unsigned>(c)) & 1u;
}

void command_answered() noexcept { rec.unparsed_since_ns.store(0, std::memory_order_relaxed); }

void checksum_failed() { bump(rec.checksum_errors); }

void scale_error() { bump(rec.scale_errors); }

void console_lines_dropped(std::uint64_t lines) noexcept {
    rec.console_dropped.fetch_add(lines, std::memory_order_relaxed);
}

void turn_done() noexcept { bump(rec.turns); }

std::uint64_t weights_published() noexcept { return latest_weight.count(); }

std::uint64_t readings_published() noexcept { return rec.readings.load(std::memory_order_acquire); }

void set_weight_read_hook_for_tests(void (*hook)()) noexcept { weight_read_hook.store(hook); }

std::uint64_t reader_turns() noexcept { return rec.turns.load(std::memory_order_relaxed); }

void host_named(std::string_view host) { rec.host.set(host); }

void event_stream_opened() noexcept { rec.event_streams.fetch_add(1, std::memory_order_relaxed); }
void event_stream_closed() noexcept { rec.event_streams.fetch_sub(1, std::memory_order_relaxed); }

void mqtt_enabled(std::string_view broker) {
    rec.mqtt_broker.set(broker);
    rec.mqtt_enabled = true;
}

void mqtt_connected(bool connected, std::string_view error) {
    if (!error.empty()) rec.mqtt_last_error.set(error);
    if (rec.mqtt_connected.exchange(connected) != connected) ring(mqtt_changed);
}

void mqtt_sent() { rec.mqtt_messages.fetch_add(1, std::memory_order_relaxed); }

void commands_enabled(bool on) noexcept { rec.commands_enabled = on; }

void mqtt_commands_enabled(bool on) noexcept { rec.mqtt_commands_enabled = on; }

void command_seen(scale_command c, command_outcome o, std::string_view client) {
    const auto kind = static_cast<std::size_t>(c), outcome = static_cast<std::size_t>(o);
    char text[66] = {static_cast<char>('0' + kind), static_cast<char>('0' + outcome)};
    const std::size_t n = std::min<std::size_t>(client.size(), 64);
    client.copy(text + 2, n);
    std::lock_guard<std::mutex> turn(rec.command_writer);
    rec.last_command.set(std::string_view(text, 2 + n));
    rec.last_command_ns.store(now_ns(), std::memory_order_relaxed);
}

namespace {

// The last publication's members of s, all of one publication: read again
// while one is under way or came meanwhile.  The writer never waits; the
// texts are copied here and decoded after.
std::optional<std::string> read_publication(snapshot& s, std::int64_t& now) {
    for (;;) {
        const std::uint32_t before = rec.publication.load(std::memory_order_acquire);
        if (before & 1) {
            std::this_thread::yield();
            continue;
        }
        now = now_ns();
        s.weight = latest_weight.pair();
        s.weight_age_ms = age_ms(rec.last_weight_ns.load(std::memory_order_acquire), now);
        s.last_text = rec.last_text.get();
        s.readings = rec.readings.load(std::memory_order_acquire);
        s.reading_age_ms = age_ms(rec.last_reading_ns.load(std::memory_order_acquire), now);
        std::optional<std::string> reading = rec.last_reading.get();
        if (rec.publication.load(std::memory_order_relaxed) == before) return reading;
    }
}

}  // namespace

snapshot read() {
    snapshot s;
    std::int64_t now = 0;
    s.last_reading = decode(read_publication(s, now));
    s.reader = static_cast<reader_state>(rec.reader.load());
    if (s.reader == reader_state::stopped) {
        s.reader_error = rec.reader_error.get().value_or("");
        s.reader_for_good = rec.reader_for_good;
    }
    s.algorithm = rec.algorithm.get().value_or("");
    s.algorithm_known = rec.algorithm_known;
    s.device = rec.device.get().value_or("");
    s.port_open = rec.port_open;
    if (s.port_open) s.port_description = rec.port_description.get().value_or("");
    s.port_settings = rec.port_settings.get().value_or("");
    s.count.weights = s.weight.count;
    s.count.opens = rec.opens.load(std::memory_order_relaxed);
    s.count.open_failures = rec.open_failures.load(std::memory_order_relaxed);
    s.count.read_errors = rec.read_errors.load(std::memory_order_relaxed);
    s.count.unexpected_errors = rec.unexpected_errors.load(std::memory_order_relaxed);
    s.count.bytes = rec.bytes.load(std::memory_order_relaxed);
    s.log_entries_skipped = rec.log_skipped.load(std::memory_order_relaxed);
    s.log_rotation_failures = rec.rotations_failed.load(std::memory_order_relaxed);
    s.console_lines_dropped = rec.console_dropped.load(std::memory_order_relaxed);
    s.count.frames = rec.frames.load(std::memory_order_relaxed);
    s.count.checksum_errors = rec.checksum_errors.load(std::memory_order_relaxed);
    s.count.scale_errors = rec.scale_errors.load(std::memory_order_relaxed);
    s.last_byte_age_ms = age_ms(rec.last_byte_ns.load(std::memory_order_relaxed), now);
    s.last_error = rec.last_error.get();
    s.last_unparsed_text = rec.last_unparsed_text.get();
    if (const std::int64_t since = rec.unparsed_since_ns.load(std::memory_order_relaxed)) {
        s.unparsed_for_ms = (now - since) / 1000000;
    }
    if (rec.line_errors_known.load(std::memory_order_acquire)) {
        s.line_errors = line_errors{
            rec.framing_errors.load(std::memory_order_relaxed), rec.parity_errors.load(std::memory_order_relaxed),
            rec.overrun_errors.load(std::memory_order_relaxed), rec.breaks.load(std::memory_order_relaxed)};
    }
    s.uptime_ms = (now - started_ns) / 1000000;
    s.host = rec.host.get().value_or("");
    s.event_streams = rec.event_streams.load(std::memory_order_relaxed);
    s.mqtt_enabled = rec.mqtt_enabled;
    if (s.mqtt_enabled) {
        s.mqtt_broker = rec.mqtt_broker.get().value_or("");
        s.mqtt_connected = rec.mqtt_connected;
        s.mqtt_last_error = rec.mqtt_last_error.get();
        s.mqtt_messages = rec.mqtt_messages.load(std::memory_order_relaxed);
    }
    s.commands_enabled = rec.commands_enabled;
    s.mqtt_commands_enabled = rec.mqtt_commands_enabled;
    for (std::size_t c = 0; c < scale_command_kinds; ++c) {
        s.commands_supported[c] = command_supported(static_cast<scale_command>(c));
        for (std::size_t o = 0; o < command_outcome_kinds; ++o) {
            s.commands[c][o] = rec.commands[c][o].load(std::memory_order_relaxed);
        }
    }
    if (const auto last = rec.last_command.get(); last && last->size() >= 2) {
        s.last_command = snapshot::command_seen{static_cast<scale_command>((*last)[0] - '0'),
                                                static_cast<command_outcome>((*last)[1] - '0'), last->substr(2),
                                                (now - rec.last_command_ns.load(std::memory_order_relaxed)) / 1000000};
    }
    return s;
}

void reset_for_tests() {
    rec.reader = static_cast<int>(reader_state::starting);
    rec.reader_error.clear();
    rec.reader_for_good = false;
    rec.algorithm.clear();
    rec.algorithm_known = false;
    rec.device.clear();
    rec.port_open = false;
    rec.port_description.clear();
    rec.port_settings.clear();
    for (auto* c : {&rec.opens, &rec.open_failures, &rec.read_errors, &rec.unexpected_errors, &rec.bytes, &rec.frames,
                    &rec.turns, &rec.log_skipped, &rec.rotations_failed, &rec.mqtt_messages, &rec.console_dropped,
                    &rec.checksum_errors, &rec.scale_errors, &rec.readings, &rec.framing_errors, &rec.parity_errors,
                    &rec.overrun_errors, &rec.breaks}) {
        c->store(0);
    }
    rec.last_byte_ns = 0;
    rec.last_weight_ns = 0;
    rec.last_reading_ns = 0;
    rec.last_error.clear();
    rec.last_text.clear();
    rec.last_reading.clear();
    rec.last_unparsed_text.clear();
    rec.unparsed_since_ns = 0;
    rec.line_errors_known = false;
    latest_weight.store(0, 0);
    rec.host.clear();
    rec.mqtt_enabled = false;
    rec.mqtt_broker.clear();
    rec.mqtt_connected = false;
    rec.mqtt_last_error.clear();
    rec.commands_enabled = false;
    rec.mqtt_commands_enabled = false;
    for (auto& kind : rec.commands) {
        for (auto& count : kind) count.store(0);
    }
    rec.last_command.clear();
    // commands_supported stays: the reader's, from its start to its stop.
}

}  // namespace status
