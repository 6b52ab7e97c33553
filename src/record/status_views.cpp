#include "record/status_views.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "record/json_text.hpp"

namespace status {
namespace {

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
    void raw(std::string_view text) { out += text; }
    void value(bool b) { out += b ? "true" : "false"; }
    void value(std::int64_t n) { number(n); }
    void value(std::uint64_t n) { number(n); }
    void value(const char* text) { value(std::string_view(text)); }
    void value(const std::string& text) { value(std::string_view(text)); }
    void value(std::string_view text) { append_json_string(out, text); }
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

// The reading object, written at w's position.
void write_reading(json_writer& w, const snapshot& s, std::int64_t max_age_ms) {
    const reading none;
    const reading& r = s.last_reading ? *s.last_reading : none;
    auto number = [&w](bool negative, const std::optional<std::string>& decimal) {
        std::optional<std::string> n;
        if (decimal) n = json_number(negative, *decimal);
        if (n)
            w.raw(*n);
        else
            w.null();
    };
    w.begin();
    w.key("value");
    number(r.negative.value_or(false), r.value);
    w.key("display");
    if (r.display) {
        w.value(*r.display);
    } else if (r.value) {
        // The text decoder keeps sign and digits apart; shown, they are one.
        w.value((r.negative.value_or(false) ? "-" : "") + *r.value);
    } else {
        w.null();
    }
    w.member("unit", r.unit);
    w.member("stable", r.stable);
    w.member("net", r.net);
    w.key("tare");
    number(false, r.tare);
    w.member("overload", r.overload);
    w.member("underload", r.underload);
    w.member("state", reading_state(s, max_age_ms));
    w.member("age_ms", s.readings ? s.reading_age_ms : std::nullopt);
    w.end();
}

// A Prometheus label value: backslash, quote and line feed escaped.
std::string label_value(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// The process's figures, read afresh at most every quarter second.  A
// scraper asks every few seconds, but /metrics under load, reading /proc
// for every answer, ran at a third of its speed at 16 connections and a
// tenth at 256 (the descriptors to count grow with the connections).
platform::process_figures recent_process_figures() {
    using clock = std::chrono::steady_clock;
    constexpr auto refresh = std::chrono::milliseconds(250);
    static std::mutex guard;
    static platform::process_figures last;
    static clock::time_point read_at;
    static bool read_once = false;
    const std::lock_guard<std::mutex> lock(guard);
    const auto now = clock::now();
    if (!read_once || now - read_at >= refresh) {
        last = platform::read_process_figures();
        read_at = now;
        read_once = true;
    }
    return last;
}

// One family of one sample without labels: its HELP, TYPE and value lines.
void metric_family(std::string& out, const char* name, const char* type, const char* help, std::string_view value) {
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
}

// The process_* families every exporter has, under their usual names so
// that dashboards made for any exporter show them; a figure the system does
// not give has no family at all.
void process_metrics(std::string& out, const platform::process_figures& p) {
    auto family = [&out](const char* name, const char* type, const char* help, const char* value) {
        metric_family(out, name, type, help, value);
    };
    char text[32];
    auto seconds = [&text](double v) {
        std::snprintf(text, sizeof text, "%.3f", v);
        return text;
    };
    auto count = [&text](std::uint64_t v) {
        *std::to_chars(text, text + sizeof text - 1, v).ptr = '\0';
        return text;
    };
    if (p.cpu_seconds)
        family("process_cpu_seconds_total", "counter", "User and system CPU time of the process, in seconds.",
               seconds(*p.cpu_seconds));
    if (p.resident_bytes)
        family("process_resident_memory_bytes", "gauge", "Resident memory of the process, in bytes.",
               count(*p.resident_bytes));
    if (p.virtual_bytes)
        family("process_virtual_memory_bytes", "gauge", "Virtual memory of the process, in bytes.",
               count(*p.virtual_bytes));
    if (p.open_fds)
        family("process_open_fds", "gauge", "Open file descriptors of the process (handles on Windows).",
               count(*p.open_fds));
    if (p.max_fds)
        family("process_max_fds", "gauge", "The limit on open file descriptors of the process.", count(*p.max_fds));
    if (p.start_time_seconds)
        family("process_start_time_seconds", "gauge", "Start time of the process, in seconds since 1970.",
               seconds(*p.start_time_seconds));
}

}  // namespace

std::optional<std::string> json_number(bool negative, std::string_view decimal) {
    const std::size_t point = decimal.find('.');
    std::string_view whole = decimal.substr(0, point);
    std::string_view fraction = point == std::string_view::npos ? std::string_view() : decimal.substr(point + 1);
    auto digits = [](std::string_view t) {
        for (char c : t)
            if (c < '0' || c > '9') return false;
        return true;
    };
    if (!digits(whole) || !digits(fraction) || (whole.empty() && fraction.empty())) return std::nullopt;
    while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
    while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
    std::string out;
    if (negative && (whole.find_first_not_of('0') != std::string_view::npos || !fraction.empty())) out += '-';
    if (whole.empty())
        out += '0';
    else
        out += whole;
    if (!fraction.empty()) {
        out += '.';
        out += fraction;
    }
    return out;
}

const char* reading_state(const snapshot& s, std::int64_t max_age_ms) {
    if (s.reader == reader_state::stopped) return "stopped";
    if (s.readings == 0) return "none";
    if (!s.port_open) return "disconnected";
    if (!s.reading_age_ms || *s.reading_age_ms > max_age_ms) return "stale";
    return "live";
}

std::string reading_json(const snapshot& s, std::int64_t max_age_ms) {
    json_writer w;
    write_reading(w, s, max_age_ms);
    return std::move(w.out);
}

const char* reader_name(reader_state s) {
    switch (s) {
        case reader_state::starting: return "starting";
        case reader_state::running: return "running";
        case reader_state::stopped: return "stopped";
    }
    return "stopped";
}

std::optional<std::string> hint(const snapshot& s) {
    const std::int64_t window = unparsed_window_ms();
    if (s.reader != reader_state::running || !s.port_open) return std::nullopt;
    if (!s.unparsed_for_ms || *s.unparsed_for_ms < window) return std::nullopt;
    if (!s.last_byte_age_ms || *s.last_byte_age_ms > window) return std::nullopt;
    return "bytes arrive but nothing parses as " + s.algorithm +
           ": the line settings or \"ParserAlgorithm\" may be wrong; try weightd --detect";
}

std::string json(const snapshot& s, std::int64_t reading_max_age_ms) {
    // Written straight into one string: a tree of nodes per request cost
    // more than all the rest of a /status answer.
    json_writer w;
    w.begin();
    w.member("version", version);
    w.member("uptime_ms", s.uptime_ms);
    w.key("host");
    if (s.host.empty()) {
        w.null();
    } else {
        w.value(s.host);
    }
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
    w.member("weight", s.weight.weight);
    w.member("weight_age_ms", s.weight_age_ms);
    w.member("last_byte_age_ms", s.last_byte_age_ms);
    w.member("last_error", s.last_error);
    w.member("last_text", s.last_text);
    w.member("last_unparsed_text", s.last_unparsed_text);
    w.member("hint", hint(s));
    w.key("reading");
    write_reading(w, s, reading_max_age_ms);
    w.key("counts");
    w.begin();
    w.member("opens", s.count.opens);
    w.member("open_failures", s.count.open_failures);
    w.member("read_errors", s.count.read_errors);
    w.member("unexpected_errors", s.count.unexpected_errors);
    w.member("bytes", s.count.bytes);
    w.member("frames", s.count.frames);
    w.member("weights", s.count.weights);
    w.member("checksum_errors", s.count.checksum_errors);
    w.member("scale_errors", s.count.scale_errors);
    w.end();
    w.key("line_errors");
    if (s.line_errors) {
        w.begin();
        w.member("framing", s.line_errors->framing);
        w.member("parity", s.line_errors->parity);
        w.member("overrun", s.line_errors->overrun);
        w.member("breaks", s.line_errors->breaks);
        w.end();
    } else {
        w.null();
    }
    w.key("dropped");
    w.begin();
    w.member("console_lines", s.console_lines_dropped);
    w.member("log_entries", s.log_entries_skipped);
    w.member("log_rotation_failures", s.log_rotation_failures);
    w.end();
    w.member("event_streams", s.event_streams);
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
    w.key("commands");
    w.begin();
    w.member("enabled", s.commands_enabled);
    w.member("mqtt", s.mqtt_commands_enabled);
    w.key("supported");
    w.begin();
    for (std::size_t c = 0; c < scale_command_kinds; ++c)
        w.member(command_name(static_cast<scale_command>(c)), s.commands_supported[c]);
    w.end();
    w.key("last");
    if (s.last_command) {
        w.begin();
        w.member("command", command_name(s.last_command->command));
        w.member("outcome", outcome_name(s.last_command->outcome));
        w.member("client", s.last_command->client);
        w.member("age_ms", s.last_command->age_ms);
        w.end();
    } else {
        w.null();
    }
    w.end();
    w.end();
    return std::move(w.out);
}

std::string metrics(const snapshot& s) {
    std::string out;
    out.reserve(4096);
    auto metric = [&out](const char* name, const char* type, const char* help, const std::string& value) {
        metric_family(out, name, type, help, value);
    };
    auto seconds = [](const std::optional<std::int64_t>& ms) {
        if (!ms) return std::string("NaN");
        char text[32];
        std::snprintf(text, sizeof text, "%.3f", static_cast<double>(*ms) / 1000.0);
        return std::string(text);
    };
    auto n = [](std::uint64_t v) { return std::to_string(v); };
    auto flag = [](bool b) { return std::string(b ? "1" : "0"); };

    metric("weightd_weight", "gauge", "The latest weight, as GET / reports it.", n(s.weight.weight));
    metric("weightd_weight_age_seconds", "gauge", "Seconds since the last weight was published (NaN before the first).",
           seconds(s.weight_age_ms));
    metric("weightd_last_byte_age_seconds", "gauge",
           "Seconds since the last byte came from the scale (NaN before the first).", seconds(s.last_byte_age_ms));
    metric("weightd_port_open", "gauge", "1 while the serial port is open.", flag(s.port_open));
    metric("weightd_reader_running", "gauge", "1 while the serial reader runs.",
           flag(s.reader == reader_state::running));
    metric("weightd_uptime_seconds", "gauge", "Seconds since the service started.", seconds(s.uptime_ms));
    metric("weightd_event_streams", "gauge", "GET /events streams open now.", n(s.event_streams));
    metric("weightd_opens_total", "counter", "Successful opens of the serial port.", n(s.count.opens));
    metric("weightd_open_failures_total", "counter", "Failed attempts to open the serial port.",
           n(s.count.open_failures));
    metric("weightd_read_errors_total", "counter", "Failed reads from the serial port.", n(s.count.read_errors));
    metric("weightd_unexpected_errors_total", "counter", "Other failures of the reader.", n(s.count.unexpected_errors));
    metric("weightd_bytes_total", "counter", "Bytes read from the serial port.", n(s.count.bytes));
    metric("weightd_frames_total", "counter", "Frames cut from the received text.", n(s.count.frames));
    metric("weightd_weights_total", "counter", "Weights published.", n(s.count.weights));
    metric("weightd_checksum_errors_total", "counter", "Frames dropped for a wrong checksum.",
           n(s.count.checksum_errors));
    metric("weightd_scale_errors_total", "counter", "Error answers from the scale.", n(s.count.scale_errors));
    out +=
        "# HELP weightd_line_errors_total Errors the serial driver saw on the line, by kind (absent where it cannot "
        "say).\n"
        "# TYPE weightd_line_errors_total counter\n";
    if (s.line_errors) {
        const std::pair<const char*, std::uint64_t> kinds[] = {{"framing", s.line_errors->framing},
                                                               {"parity", s.line_errors->parity},
                                                               {"overrun", s.line_errors->overrun},
                                                               {"breaks", s.line_errors->breaks}};
        for (const auto& [kind, count] : kinds) {
            out += "weightd_line_errors_total{kind=\"";
            out += kind;
            out += "\"} ";
            out += n(count);
            out += '\n';
        }
    }
    metric("weightd_console_lines_dropped_total", "counter",
           "Console lines dropped because standard output was blocked or failing.", n(s.console_lines_dropped));
    metric("weightd_log_entries_skipped_total", "counter",
           "Serial log entries skipped: no free descriptor, no space, not a regular file, or a full log not set aside.",
           n(s.log_entries_skipped));
    metric("weightd_log_rotation_failures_total", "counter", "Times the full serial log could not be set aside.",
           n(s.log_rotation_failures));
    // The reading's value under its unit; absent, not NaN, while there is
    // none, so a graph shows a gap rather than a made-up number.
    const reading* r = s.last_reading ? &*s.last_reading : nullptr;
    std::optional<std::string> value;
    if (r && r->value) value = json_number(r->negative.value_or(false), *r->value);
    out +=
        "# HELP weightd_reading_value The value the scale shows, with its decimals (absent without one).\n"
        "# TYPE weightd_reading_value gauge\n";
    if (value) {
        out += "weightd_reading_value{unit=\"";
        out += label_value(r->unit.value_or(""));
        out += "\"} ";
        out += *value;
        out += '\n';
    }
    out +=
        "# HELP weightd_reading_stable 1 while the reading is stable, 0 in motion (absent when unknown).\n"
        "# TYPE weightd_reading_stable gauge\n";
    if (r && r->stable) {
        out += "weightd_reading_stable ";
        out += *r->stable ? '1' : '0';
        out += '\n';
    }
    if (s.mqtt_enabled) {
        metric("weightd_mqtt_connected", "gauge", "1 while connected to the MQTT broker.", flag(s.mqtt_connected));
        metric("weightd_mqtt_messages_total", "counter", "Messages handed to the MQTT broker.", n(s.mqtt_messages));
    }
    metric("weightd_commands_enabled", "gauge", "1 while commands to the scale are on (\"CommandToken\" set).",
           flag(s.commands_enabled));
    out +=
        "# HELP weightd_commands_total Commands to the scale, by command and outcome (refused at the door, or as the "
        "scale "
        "answered).\n"
        "# TYPE weightd_commands_total counter\n";
    for (std::size_t c = 0; c < scale_command_kinds; ++c) {
        for (std::size_t o = 0; o < command_outcome_kinds; ++o) {
            out += "weightd_commands_total{command=\"";
            out += command_name(static_cast<scale_command>(c));
            out += "\",outcome=\"";
            out += outcome_name(static_cast<command_outcome>(o));
            out += "\"} ";
            out += n(s.commands[c][o]);
            out += '\n';
        }
    }
    out += "# HELP weightd_build_info The running version.\n# TYPE weightd_build_info gauge\n";
    out += "weightd_build_info{version=\"";
    out += version;
    out += "\"} 1\n";
    process_metrics(out, recent_process_figures());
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
    if (!max_age_ms) {
        if (auto h = hint(s)) return fail(*h);
    } else {
        if (!s.weight_age_ms) return fail("no weight yet");
        if (*s.weight_age_ms > *max_age_ms) {
            return fail("stale: last weight " + std::to_string(*s.weight_age_ms) + " ms ago");
        }
    }
    return {200, "{\"status\":\"ok\"}"};
}

}  // namespace status
