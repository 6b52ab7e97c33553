#include "status.hpp"

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "console.hpp"
#include "reading.hpp"

#ifndef WEIGHTD_VERSION
#define WEIGHTD_VERSION "0.0.0"
#endif

namespace status {

const char* const version = WEIGHTD_VERSION;

namespace {

using clock = std::chrono::steady_clock;

std::int64_t now_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch()).count();
}

const std::int64_t started_ns = now_ns();

// The first max_chars characters of UTF-8 text, cut on a character boundary.
std::string_view first_chars(std::string_view text, std::size_t max_chars) noexcept {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b & 0xC0) != 0x80) {
            if (chars == max_chars) return text.substr(0, i);
            ++chars;
        }
    }
    return text;
}

// A text that one thread writes and any thread reads, without either
// waiting: a seqlock whose words are atomics, so a reader that races a
// write copies a torn text, sees the sequence moved, and retries.  Words
// are stored with release and loaded with acquire instead of fences, which
// cost the same on common hardware and which ThreadSanitizer understands.
template <std::size_t MaxChars>
class text_slot {
public:
    void set(std::string_view text) noexcept { store(first_chars(text, MaxChars), true); }
    void clear() noexcept { store({}, false); }

    std::optional<std::string> get() const {
        std::array<char, bytes> copy;
        for (;;) {
            const std::uint32_t before = seq_.load(std::memory_order_acquire);
            if (before & 1) {
                std::this_thread::yield();
                continue;
            }
            const std::uint32_t length = length_.load(std::memory_order_acquire);
            const bool present = present_.load(std::memory_order_acquire);
            const std::size_t n = length < bytes ? length : bytes;
            for (std::size_t w = 0; w < (n + 7) / 8; ++w) {
                const std::uint64_t word = words_[w].load(std::memory_order_acquire);
                for (std::size_t k = 0; k < 8 && w * 8 + k < n; ++k) {
                    copy[w * 8 + k] = static_cast<char>((word >> (8 * k)) & 0xFF);
                }
            }
            if (seq_.load(std::memory_order_relaxed) != before) continue;
            if (!present) return std::nullopt;
            return std::string(copy.data(), n);
        }
    }

private:
    // Four bytes are the most a UTF-8 character takes.
    static constexpr std::size_t bytes = MaxChars * 4;

    void store(std::string_view text, bool present) noexcept {
        const std::uint32_t s = seq_.load(std::memory_order_relaxed);
        seq_.store(s + 1, std::memory_order_relaxed);
        for (std::size_t w = 0; w < (text.size() + 7) / 8; ++w) {
            std::uint64_t word = 0;
            for (std::size_t k = 0; k < 8 && w * 8 + k < text.size(); ++k) {
                word |= std::uint64_t(static_cast<unsigned char>(text[w * 8 + k])) << (8 * k);
            }
            words_[w].store(word, std::memory_order_release);
        }
        length_.store(static_cast<std::uint32_t>(text.size()), std::memory_order_release);
        present_.store(present, std::memory_order_release);
        seq_.store(s + 2, std::memory_order_release);
    }

    std::atomic<std::uint32_t> seq_{0};
    std::atomic<std::uint32_t> length_{0};
    std::atomic<bool> present_{false};
    std::array<std::atomic<std::uint64_t>, (bytes + 7) / 8> words_{};
};

constexpr std::size_t error_chars = 200;

struct record {
    std::atomic<int> reader{static_cast<int>(reader_state::starting)};
    text_slot<error_chars> reader_error;
    text_slot<64> algorithm;
    std::atomic<bool> algorithm_known{false};
    text_slot<error_chars> device;
    std::atomic<bool> port_open{false};
    text_slot<error_chars> port_description;
    text_slot<error_chars> port_settings;
    std::atomic<std::uint64_t> opens{0}, open_failures{0}, read_errors{0}, unexpected_errors{0}, bytes{0},
        frames{0}, weights{0}, turns{0}, log_skipped{0};
    std::atomic<std::int64_t> last_byte_ns{0}, last_weight_ns{0};  // 0: never
    text_slot<error_chars> last_error;
    text_slot<256> last_text;

    std::atomic<bool> mqtt_enabled{false};
    text_slot<error_chars> mqtt_broker;
    std::atomic<bool> mqtt_connected{false};
    text_slot<error_chars> mqtt_last_error;
    std::atomic<std::uint64_t> mqtt_messages{0};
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

std::optional<std::int64_t> age_ms(std::int64_t then_ns, std::int64_t now) {
    if (then_ns == 0) return std::nullopt;
    return (now - then_ns) / 1000000;
}

const char* reader_name(reader_state s) {
    switch (s) {
        case reader_state::starting: return "starting";
        case reader_state::running: return "running";
        case reader_state::stopped: return "stopped";
    }
    return "stopped";
}

std::string dump(const nlohmann::ordered_json& j) {
    // Texts from the scale or the system may hold bytes that are not UTF-8.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// JSON text as dump() writes it (no spaces, UTF-8 kept, bytes that are not
// UTF-8 replaced), appended member by member.  Keys are plain names.
struct json_writer {
    std::string out;
    bool first = true;  // no member yet in the object being written

    json_writer() { out.reserve(1024); }
    void begin() {
        out += '{';
        first = true;
    }
    void end() {
        out += '}';
        first = false;
    }
    void key(std::string_view k) {
        if (!first) out += ',';
        first = false;
        out += '"';
        out += k;
        out += "\":";
    }
    void null() { out += "null"; }
    void value(bool b) { out += b ? "true" : "false"; }
    void value(std::int64_t n) { number(n); }
    void value(std::uint64_t n) { number(n); }
    void value(const char* text) { value(std::string_view(text)); }
    void value(const std::string& text) { value(std::string_view(text)); }
    void value(std::string_view text) {
        for (unsigned char c : text) {
            if (c >= 0x80) {
                // UTF-8, valid or not: the library's own check and
                // replacement.
                out += dump(nlohmann::ordered_json(std::string(text)));
                return;
            }
        }
        out += '"';
        for (char c : text) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (static_cast<unsigned char>(c) < 0x20) {
                        char u[8];
                        std::snprintf(u, sizeof u, "\\u%04x", static_cast<unsigned>(c));
                        out += u;
                    } else {
                        out += c;
                    }
            }
        }
        out += '"';
    }
    template <typename T>
    void value(const std::optional<T>& v) {
        if (v) {
            value(*v);
        } else {
            null();
        }
    }
    template <typename T>
    void member(std::string_view k, const T& v) {
        key(k);
        value(v);
    }

private:
    template <typename N>
    void number(N n) {
        char digits[24];
        out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
    }
};

}  // namespace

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

void reader_stopped(std::string_view reason) {
    rec.reader_error.set(reason);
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

void bytes_read(std::size_t n) {
    bump(rec.bytes, n);
    rec.last_byte_ns.store(now_ns(), std::memory_order_relaxed);
}

void frame_cut() { bump(rec.frames); }

void weight_published(std::string_view text, std::uint64_t weights) {
    rec.last_text.set(text);
    rec.last_weight_ns.store(now_ns(), std::memory_order_relaxed);
    // Counted last: a consumer that sees the count grow finds the text and
    // time of that weight (or a later one).
    rec.weights.store(rec.weights.load(std::memory_order_relaxed) + weights, std::memory_order_release);
    ring(weight_changed);
}

void turn_done() noexcept { bump(rec.turns); }

std::uint64_t weights_published() noexcept { return rec.weights.load(std::memory_order_acquire); }

std::uint64_t reader_turns() noexcept { return rec.turns.load(std::memory_order_relaxed); }

void mqtt_enabled(std::string_view broker) {
    rec.mqtt_broker.set(broker);
    rec.mqtt_enabled = true;
}

void mqtt_connected(bool connected, std::string_view error) {
    if (!error.empty()) rec.mqtt_last_error.set(error);
    if (rec.mqtt_connected.exchange(connected) != connected) ring(mqtt_changed);
}

void mqtt_sent() { rec.mqtt_messages.fetch_add(1, std::memory_order_relaxed); }

snapshot read() {
    snapshot s;
    const std::int64_t now = now_ns();
    s.reader = static_cast<reader_state>(rec.reader.load());
    if (s.reader == reader_state::stopped) s.reader_error = rec.reader_error.get().value_or("");
    s.algorithm = rec.algorithm.get().value_or("");
    s.algorithm_known = rec.algorithm_known;
    s.device = rec.device.get().value_or("");
    s.port_open = rec.port_open;
    if (s.port_open) s.port_description = rec.port_description.get().value_or("");
    s.port_settings = rec.port_settings.get().value_or("");
    s.count.weights = rec.weights.load(std::memory_order_acquire);
    s.count.opens = rec.opens.load(std::memory_order_relaxed);
    s.count.open_failures = rec.open_failures.load(std::memory_order_relaxed);
    s.count.read_errors = rec.read_errors.load(std::memory_order_relaxed);
    s.count.unexpected_errors = rec.unexpected_errors.load(std::memory_order_relaxed);
    s.count.bytes = rec.bytes.load(std::memory_order_relaxed);
    s.log_entries_skipped = rec.log_skipped.load(std::memory_order_relaxed);
    s.console_lines_dropped = console::dropped();
    s.count.frames = rec.frames.load(std::memory_order_relaxed);
    s.weight_age_ms = age_ms(rec.last_weight_ns.load(std::memory_order_relaxed), now);
    s.last_byte_age_ms = age_ms(rec.last_byte_ns.load(std::memory_order_relaxed), now);
    s.last_error = rec.last_error.get();
    s.last_text = rec.last_text.get();
    s.uptime_ms = (now - started_ns) / 1000000;
    s.mqtt_enabled = rec.mqtt_enabled;
    if (s.mqtt_enabled) {
        s.mqtt_broker = rec.mqtt_broker.get().value_or("");
        s.mqtt_connected = rec.mqtt_connected;
        s.mqtt_last_error = rec.mqtt_last_error.get();
        s.mqtt_messages = rec.mqtt_messages.load(std::memory_order_relaxed);
    }
    return s;
}

std::string json(const snapshot& s, std::uint64_t weight) {
    // Written straight into one string: a tree of nodes per request cost
    // more than all the rest of a /status answer.
    json_writer w;
    w.begin();
    w.member("version", version);
    w.member("uptime_ms", s.uptime_ms);
    w.member("reader", reader_name(s.reader));
    w.key("reader_error");
    if (s.reader == reader_state::stopped) {
        w.value(s.reader_error);
    } else {
        w.null();
    }
    w.member("algorithm", s.algorithm);
    w.member("algorithm_known", s.algorithm_known);
    w.member("device", s.device);
    w.member("port_open", s.port_open);
    w.key("port_description");
    if (s.port_open) {
        w.value(s.port_description);
    } else {
        w.null();
    }
    w.key("port_settings");
    if (s.port_settings.empty()) {
        w.null();
    } else {
        w.value(s.port_settings);
    }
    w.member("weight", weight);
    w.member("weight_age_ms", s.weight_age_ms);
    w.member("last_byte_age_ms", s.last_byte_age_ms);
    w.member("last_error", s.last_error);
    w.member("last_text", s.last_text);
    w.key("reading");
    std::optional<reading::decoded> r;
    if (s.last_text) r = reading::decode(*s.last_text);
    if (r) {
        w.begin();
        w.member("value", r->value);
        w.member("negative", r->negative);
        w.member("unit", r->unit);
        w.member("stable", r->stable);
        w.member("overload", r->overload);
        w.member("net", r->net);
        w.end();
    } else {
        w.null();
    }
    w.key("counts");
    w.begin();
    w.member("opens", s.count.opens);
    w.member("open_failures", s.count.open_failures);
    w.member("read_errors", s.count.read_errors);
    w.member("unexpected_errors", s.count.unexpected_errors);
    w.member("bytes", s.count.bytes);
    w.member("frames", s.count.frames);
    w.member("weights", s.count.weights);
    w.end();
    w.key("dropped");
    w.begin();
    w.member("console_lines", s.console_lines_dropped);
    w.member("log_entries", s.log_entries_skipped);
    w.end();
    w.key("mqtt");
    if (s.mqtt_enabled) {
        w.begin();
        w.member("broker", s.mqtt_broker);
        w.member("connected", s.mqtt_connected);
        w.member("last_error", s.mqtt_last_error);
        w.member("messages", s.mqtt_messages);
        w.end();
    } else {
        w.null();
    }
    w.end();
    return std::move(w.out);
}

std::string metrics(const snapshot& s, std::uint64_t weight) {
    std::string out;
    out.reserve(2048);
    auto metric = [&out](const char* name, const char* type, const char* help, const std::string& value) {
        out += "# HELP ";
        out += name;
        out += ' ';
        out += help;
        out += "\n# TYPE ";
        out += name;
        out += ' ';
        out += type;
        out += '\n';
        out += name;
        out += ' ';
        out += value;
        out += '\n';
    };
    auto seconds = [](const std::optional<std::int64_t>& ms) {
        if (!ms) return std::string("NaN");
        char text[32];
        std::snprintf(text, sizeof text, "%.3f", static_cast<double>(*ms) / 1000.0);
        return std::string(text);
    };
    auto n = [](std::uint64_t v) { return std::to_string(v); };
    auto flag = [](bool b) { return std::string(b ? "1" : "0"); };

    metric("weightd_weight", "gauge", "The latest weight, as GET / reports it.", n(weight));
    metric("weightd_weight_age_seconds", "gauge", "Seconds since the last weight was published (NaN before the first).",
           seconds(s.weight_age_ms));
    metric("weightd_last_byte_age_seconds", "gauge", "Seconds since the last byte came from the scale (NaN before the first).",
           seconds(s.last_byte_age_ms));
    metric("weightd_port_open", "gauge", "1 while the serial port is open.", flag(s.port_open));
    metric("weightd_reader_running", "gauge", "1 while the serial reader runs.",
           flag(s.reader == reader_state::running));
    metric("weightd_uptime_seconds", "gauge", "Seconds since the service started.", seconds(s.uptime_ms));
    metric("weightd_opens_total", "counter", "Successful opens of the serial port.", n(s.count.opens));
    metric("weightd_open_failures_total", "counter", "Failed attempts to open the serial port.", n(s.count.open_failures));
    metric("weightd_read_errors_total", "counter", "Failed reads from the serial port.", n(s.count.read_errors));
    metric("weightd_unexpected_errors_total", "counter", "Other failures of the reader.", n(s.count.unexpected_errors));
    metric("weightd_bytes_total", "counter", "Bytes read from the serial port.", n(s.count.bytes));
    metric("weightd_frames_total", "counter", "Frames cut from the received text.", n(s.count.frames));
    metric("weightd_weights_total", "counter", "Weights published.", n(s.count.weights));
    metric("weightd_console_lines_dropped_total", "counter",
           "Console lines dropped because standard output was blocked or failing.", n(s.console_lines_dropped));
    metric("weightd_log_entries_skipped_total", "counter",
           "Serial log entries skipped for want of a free descriptor.", n(s.log_entries_skipped));
    if (s.mqtt_enabled) {
        metric("weightd_mqtt_connected", "gauge", "1 while connected to the MQTT broker.", flag(s.mqtt_connected));
        metric("weightd_mqtt_messages_total", "counter", "Messages handed to the MQTT broker.", n(s.mqtt_messages));
    }
    out += "# HELP weightd_build_info The running version.\n# TYPE weightd_build_info gauge\n";
    out += "weightd_build_info{version=\"";
    out += version;
    out += "\"} 1\n";
    return out;
}

health_answer health(const snapshot& s, std::optional<std::int64_t> max_age_ms) {
    auto fail = [](const std::string& reason) {
        return health_answer{503, dump(nlohmann::ordered_json{{"status", reason}})};
    };
    if (s.reader == reader_state::stopped) return fail("reader stopped: " + s.reader_error);
    if (s.reader == reader_state::starting) return fail("reader starting");
    if (!s.algorithm_known) return fail("unknown algorithm: " + s.algorithm + " gives no weight");
    if (!s.port_open) return fail(s.last_error ? "port closed: " + *s.last_error : std::string("port closed"));
    if (max_age_ms) {
        if (!s.weight_age_ms) return fail("no weight yet");
        if (*s.weight_age_ms > *max_age_ms) {
            return fail("stale: last weight " + std::to_string(*s.weight_age_ms) + " ms ago");
        }
    }
    return {200, "{\"status\":\"ok\"}"};
}

void reset_for_tests() {
    rec.reader = static_cast<int>(reader_state::starting);
    rec.reader_error.clear();
    rec.algorithm.clear();
    rec.algorithm_known = false;
    rec.device.clear();
    rec.port_open = false;
    rec.port_description.clear();
    rec.port_settings.clear();
    for (auto* c : {&rec.opens, &rec.open_failures, &rec.read_errors, &rec.unexpected_errors, &rec.bytes,
                    &rec.frames, &rec.weights, &rec.turns, &rec.log_skipped, &rec.mqtt_messages}) {
        c->store(0);
    }
    rec.last_byte_ns = 0;
    rec.last_weight_ns = 0;
    rec.last_error.clear();
    rec.last_text.clear();
    rec.mqtt_enabled = false;
    rec.mqtt_broker.clear();
    rec.mqtt_connected = false;
    rec.mqtt_last_error.clear();
}

}  // namespace status
