#include "serial_reader.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app.hpp"
#include "console.hpp"
#include "platform.hpp"
#include "serial_port.hpp"
#include "status.hpp"
#include "weight_parsers.hpp"

namespace {

using namespace std::chrono_literals;

constexpr char32_t STX = 0x02;
constexpr char32_t ETX = 0x03;

constexpr auto read_timeout = 200ms;
constexpr auto idle_pause = 50ms;
constexpr auto failure_pause = 1s;
// Larger reads gain nothing: the next turn follows at once.
constexpr std::size_t max_read = 64 * 1024;

// ALG4 needs this many characters before it looks for a number.
constexpr std::size_t alg4_threshold = 20;

std::atomic<bool> stop_flag{false};
std::mutex stop_mutex;
std::condition_variable stop_signal;
// Ends the reader's wait on a silent port; set while the reader runs and
// has one (under stop_mutex).
serial::wake_signal* stop_wake = nullptr;

// Waits as a sleep would, but ends early when the reader is asked to stop.
void pause(std::chrono::milliseconds how_long) {
    std::unique_lock<std::mutex> lock(stop_mutex);
    stop_signal.wait_for(lock, how_long, [] { return stop_flag.load(); });
}

// A failure to write the serial log ends the reader: nothing else could
// report what happens next.  Its own type lets it pass every handler.
struct serial_log_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

constexpr const char* log_name = "serial_log.txt";
constexpr const char* old_log_name = "serial_log.1.txt";
// An unplugged scale adds an entry a second for as long as it stays away;
// beyond this the log is set aside, once, so it cannot fill the disk.
constexpr std::uintmax_t log_rotate_size = 10 * 1024 * 1024;

std::uint64_t log_entries_skipped = 0;

void rotate_log_if_full() {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(log_name, ec);
    if (ec || size < log_rotate_size) return;
    // Removing first: a rename onto an existing file fails on Windows.
    std::filesystem::remove(old_log_name, ec);
    std::filesystem::rename(log_name, old_log_name, ec);
}

void append_log(const std::string& entry) {
    // Opened and closed for each entry, so the file can be moved or removed
    // while the service runs.
    rotate_log_if_full();
    errno = 0;
    std::ofstream log(log_name, std::ios::out | std::ios::app | std::ios::binary);
    if (!log && (errno == EMFILE || errno == ENFILE)) {
        // Out of descriptors (clients may hold them all for a while): the
        // log is not unwritable, so skip this entry and try the next.
        status::log_entry_skipped();
        if (log_entries_skipped++ == 0) {
            std::cerr << "weightd: serial log entry skipped: " << std::strerror(errno)
                      << " (further skips are not reported)\n"
                      << std::flush;
        }
        return;
    }
    if (log) {
        log << entry;
        log.close();
    }
    if (!log) {
        const int err = errno;
        throw serial_log_error(std::string("cannot write ") + log_name + (err ? ": " + std::string(std::strerror(err)) : ""));
    }
}

serial::parity parity_from(const nlohmann::json& config) {
    const std::string value = config_string(config, "Parity");
    if (value == "N") return serial::parity::none;
    if (value == "E") return serial::parity::even;
    if (value == "O") return serial::parity::odd;
    throw std::runtime_error("\"Parity\" must be \"N\", \"E\" or \"O\", not " + shown_value(value));
}

// Throws at the first bad key, or with problems given, notes each one there
// and goes on, so --check-config and the open apply the same rules.
serial::settings port_settings(const nlohmann::json& config, std::vector<std::string>* problems = nullptr) {
    serial::settings s;
    auto take = [&](auto&& read) {
        try {
            read();
        } catch (const std::exception& e) {
            if (!problems) throw;
            problems->push_back(e.what());
        }
    };
    take([&] { s.device = config_string(config, "ComPort"); });
    take([&] { s.baud_rate = static_cast<std::uint32_t>(config_integer(config, "BaudRate", 1, UINT32_MAX)); });
    take([&] { s.data_bits = static_cast<int>(config_integer(config, "DataBits", 5, 8)); });
    take([&] { s.parity = parity_from(config); });
    take([&] { s.stop_bits = static_cast<int>(config_integer(config, "StopBits", 1, 2)); });
    s.read_timeout = read_timeout;
    return s;
}

void close_quietly(serial::port& port) {
    try {
        port.close();
    } catch (const std::exception&) {
    }
    port = serial::port();
    status::port_closed();
}

// The first 256 characters of text as UTF-8, for the state record.
void to_utf8(std::u32string_view text, std::string& out) {
    out.clear();
    std::size_t chars = 0;
    for (char32_t c : text) {
        if (++chars > 256) break;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
}

// take_text for text already decoded into the buffer from old_size on, with
// the parser chosen: the reader decodes each read straight into its buffer.
void take_decoded(std::u32string& buffer, std::size_t old_size, const std::string& algorithm, weight_parser parser,
                  const publish_fn& publish);

// The weights of one read, published together once the read is parsed: a
// burst of frames then costs one update of the state record and one bell,
// not one per frame.  Only the last weight and its text can be seen by
// anyone, since nobody looks while a read is parsed.
struct read_batch {
    std::uint64_t weights = 0;
    std::uint64_t last = 0;
    std::u32string text;  // the last weight's text, as much as the record keeps
};

// What the reader keeps between turns.
struct reader_state {
    reader_state(const nlohmann::json& c, const std::string& a)
        : config(c), algorithm(a), line_prefix(a == "ALG4" ? "[ALG4] Weight: " : "[ALG1-3] Weight: "),
          parser(parser_for(c)) {}

    const nlohmann::json& config;
    const std::string& algorithm;
    serial::port port;
    std::u32string buffer;  // decoded text not yet used; reads decode into it
    utf8_state decoder;
    std::vector<std::uint8_t> bytes;
    read_batch batch;
    const char* line_prefix;
    std::string lines;  // console lines not yet written
    std::string utf8;   // the text of the last weight; kept to reuse its memory
    weight_parser parser;
    const char* step = "starting";
    serial::wake_signal* wake = nullptr;  // none: no waits on the port
    std::chrono::milliseconds quiet_wait{-1};
};

// The record keeps the first 256 characters of a weight's text.
constexpr std::size_t text_kept = 256;

void note_weight(reader_state& r, std::uint64_t weight, std::u32string_view text) {
    r.batch.weights += 1;
    r.batch.last = weight;
    r.batch.text.assign(text.data(), std::min(text.size(), text_kept));
    r.lines += r.line_prefix;
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, weight).ptr;
    r.lines.append(digits, end);
    r.lines += '\n';
}

void publish_batch(reader_state& r) {
    if (r.batch.weights == 0) return;
    // Stored first: a console line never announces a weight that GET "/"
    // does not give yet.
    latest_weight.store(r.batch.last);
    to_utf8(r.batch.text, r.utf8);
    status::weight_published(r.utf8, r.batch.weights);
    r.batch.weights = 0;
}

// Console lines wait while more bytes are queued, up to about this much, so
// a stream of small reads wakes the console writer once per batch, not per
// read (at millions of frames a second, waking it every 4 KiB took about
// a sixth of the process's time).  An eighth of the console's buffer, so a
// console that lags loses a batch at a time, not the lot.
constexpr std::size_t lines_batch = 32 * 1024;

void flush_lines(reader_state& r) {
    if (r.lines.empty()) return;
    r.lines.pop_back();
    console::line(r.lines);
    r.lines.clear();
}

void turn(reader_state& r) {
    status::turn_done();
    if (!r.port.is_open()) {
        r.step = "opening the port";
        try {
            r.port = serial::port::open(port_settings(r.config));
        } catch (const std::exception& e) {
            status::port_open_failed(e.what());
            append_log("Serial open failed: " + shortened(e.what()) + "\n");
            pause(failure_pause);
            return;
        }
        const std::string description = r.port.description();
        status::port_opened(description);
        console::line("Serial port opened: " + description);
        r.step = "logging the open";
        append_log("Serial port opened successfully\n");
    }

    r.step = "reading";
    std::size_t got = 0;
    try {
        std::size_t waiting = r.port.bytes_waiting();
        // About to wait: what came so far goes out now.
        if (waiting == 0) flush_lines(r);
        std::size_t want = waiting == 0 ? max_read : std::min(waiting, max_read);
        if (r.bytes.size() < want) r.bytes.resize(want);
        got = r.port.read(r.bytes.data(), want);
    } catch (const std::exception& e) {
        flush_lines(r);
        status::port_read_failed(e.what());
        append_log("Serial read error: " + shortened(e.what()) + "\n");
        close_quietly(r.port);
        pause(failure_pause);
        return;
    }
    auto on_weight = [&r](std::uint64_t weight, std::u32string_view text) { note_weight(r, weight, text); };
    if (got == 0) {
        r.step = "taking a weight after silence";
        take_idle(r.buffer, r.algorithm, r.config, on_weight);
        publish_batch(r);
        flush_lines(r);
        pause(idle_pause);
        if (r.wake && !stop_flag) {
            // The silence is dealt with: until something arrives no turn
            // has anything to do, so a wait that times out counts as one.
            // The next read returns at once with what ends the wait, or
            // reports the unplug that did.
            r.step = "waiting for the scale";
            while (!r.port.wait(r.quiet_wait, *r.wake)) status::turn_done();
        }
        return;
    }
    status::bytes_read(got);

    r.step = "decoding";
    const std::size_t old_size = r.buffer.size();
    decode_utf8(r.decoder, r.bytes.data(), got, r.buffer);
    r.step = "parsing";
    take_decoded(r.buffer, old_size, r.algorithm, r.parser, on_weight);
    publish_batch(r);
    r.step = "printing";
    if (r.lines.size() >= lines_batch) flush_lines(r);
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

void read_until_stopped(const nlohmann::json& config, const std::string& algorithm) {
    reader_state r(config, algorithm);
    r.quiet_wait = quiet_wait();
    // Without one the reader turns as often as its read timeout and pause
    // make it, which is slower to go idle but otherwise the same.
    std::unique_ptr<serial::wake_signal> wake;
    try {
        wake = std::make_unique<serial::wake_signal>();
    } catch (const std::exception&) {
    }
    {
        std::lock_guard<std::mutex> lock(stop_mutex);
        stop_wake = r.wake = wake.get();
    }
    struct forget_wake {
        ~forget_wake() {
            std::lock_guard<std::mutex> lock(stop_mutex);
            stop_wake = nullptr;
        }
    } forget;
    while (!stop_flag) {
        try {
            turn(r);
        } catch (const serial_log_error&) {
            flush_lines(r);
            close_quietly(r.port);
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
            close_quietly(r.port);
            pause(failure_pause);
        }
    }
    flush_lines(r);
    // Released at once, so a service started next on the same port is not
    // refused as busy.
    close_quietly(r.port);
}

// ALG4 after a buffer of at least 20 characters gave no weight: its last
// digit run, if any, is too long for 64 bits, and no earlier text can
// matter again.  A 20-character stand-in that ends the same way (in an
// overlong run, or not in a digit) gives the same result for any text that
// follows.
void shrink_alg4_buffer(std::u32string& buffer) {
    if (buffer.size() <= alg4_threshold) return;
    const char32_t last = buffer.back();
    const bool ends_in_digit = last >= U'0' && last <= U'9';
    buffer.assign(alg4_threshold, ends_in_digit ? U'9' : U'x');
}

void cut_frames(std::u32string& buffer, std::size_t old_size, weight_parser parser, const publish_fn& publish) {
    // The buffer kept from earlier reads is empty or one pending frame (an
    // STX and no ETX), so the search for its ETX starts in the new text.
    std::size_t pos = 0;
    std::size_t etx_from = old_size;
    for (;;) {
        const std::size_t s = buffer.find(STX, pos);
        if (s == std::u32string::npos) {
            pos = buffer.size();  // nothing before an STX can join a frame
            break;
        }
        const std::size_t e = buffer.find(ETX, std::max(s + 1, etx_from));
        if (e == std::u32string::npos) {
            pos = s;
            break;
        }
        status::frame_cut();
        const std::u32string_view frame = std::u32string_view(buffer).substr(s, e - s + 1);
        if (parser) {
            if (auto weight = parser(frame)) publish(*weight, frame);
        }
        pos = e + 1;
        etx_from = 0;
    }
    buffer.erase(0, pos);

    if (buffer.size() > max_pending_frame) {
        // Give up the oldest pending frames: keep from the first STX that
        // leaves no more than the limit, or nothing.
        const std::size_t next = buffer.find(STX, buffer.size() - max_pending_frame);
        buffer.erase(0, next == std::u32string::npos ? buffer.size() : next);
    }
}

bool ends_in_ascii_digit(const std::u32string& buffer) {
    return !buffer.empty() && buffer.back() >= U'0' && buffer.back() <= U'9';
}

// A buffer held back for its final digits beyond this many characters is
// cut down, so a scale whose every read ends inside a number cannot make it
// grow.  Large enough that the text shown for a weight is the real one.
constexpr std::size_t alg4_held_limit = 4096;

// Only the final digit run of a held buffer can matter for any text that
// follows: the rest counts only towards the 20 characters, which a stand-in
// keeps.  Leading zeros of the run add nothing to its value.
void shrink_held_alg4_buffer(std::u32string& buffer) {
    std::size_t run = buffer.size();
    while (run > 0 && buffer[run - 1] >= U'0' && buffer[run - 1] <= U'9') --run;
    std::size_t significant = run;
    while (significant < buffer.size() && buffer[significant] == U'0') ++significant;
    std::u32string kept(alg4_threshold, U'x');
    kept += U'0';
    kept.append(buffer, significant, std::u32string::npos);
    buffer.swap(kept);
}

void take_alg4(std::u32string& buffer, const publish_fn& publish) {
    if (auto weight = parse_alg4(buffer)) {
        publish(*weight, buffer);
        buffer.clear();
    } else {
        shrink_alg4_buffer(buffer);
    }
}

void take_decoded(std::u32string& buffer, std::size_t old_size, const std::string& algorithm, weight_parser parser,
                  const publish_fn& publish) {
    if (algorithm == "ALG4") {
        // The number at the end may go on in the next read.
        if (ends_in_ascii_digit(buffer) && parse_alg4(buffer)) {
            if (buffer.size() > alg4_held_limit) shrink_held_alg4_buffer(buffer);
            return;
        }
        take_alg4(buffer, publish);
        return;
    }
    cut_frames(buffer, old_size, parser, publish);
}

}  // namespace

void decode_utf8(utf8_state& st, const std::uint8_t* data, std::size_t size, std::u32string& out) {
    // Written in place, no more than one character per byte, and cut to
    // what was written: cheaper than growing the string a character at a
    // time.
    const std::size_t start = out.size();
    out.resize(start + size);
    char32_t* const first = &out[0] + start;
    char32_t* o = first;
    std::size_t i = 0;
    while (i < size) {
        if (st.needed == 0) {
            // Plain ASCII, what scales send nearly always.
            while (i < size && data[i] < 0x80) *o++ = data[i++];
            if (i == size) break;
        }
        const unsigned char b = data[i++];
        if (st.needed > 0) {
            if (b >= st.lower && b <= st.upper) {
                st.lower = 0x80;
                st.upper = 0xBF;
                st.code_point = (st.code_point << 6) | (b & 0x3F);
                if (--st.needed == 0) *o++ = st.code_point;
                continue;
            }
            // The sequence broke off: drop what it had and look at this
            // byte afresh, since it may start a valid character.
            st = utf8_state{};
        }
        if (b < 0x80) {
            *o++ = b;
        } else if (b >= 0xC2 && b <= 0xDF) {
            st.needed = 1;
            st.code_point = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            // Excludes overlong forms (E0) and UTF-16 surrogates (ED).
            if (b == 0xE0) st.lower = 0xA0;
            if (b == 0xED) st.upper = 0x9F;
            st.needed = 2;
            st.code_point = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            // Excludes overlong forms (F0) and code points past U+10FFFF (F4).
            if (b == 0xF0) st.lower = 0x90;
            if (b == 0xF4) st.upper = 0x8F;
            st.needed = 3;
            st.code_point = b & 0x07;
        }
        // Any other byte (stray continuation, C0, C1, F5-FF) is dropped.
    }
    out.resize(start + static_cast<std::size_t>(o - first));
}

void take_text(std::u32string& buffer, std::u32string_view text, const std::string& algorithm,
               const nlohmann::json& config, const publish_fn& publish) {
    const std::size_t old_size = buffer.size();
    buffer.append(text);
    take_decoded(buffer, old_size, algorithm, parser_for(config), publish);
}

void take_text(std::u32string& buffer, std::u32string_view text, const std::string& algorithm,
               const nlohmann::json& config, const std::function<void(std::uint64_t)>& publish) {
    take_text(buffer, text, algorithm, config, [&](std::uint64_t w, std::u32string_view) { publish(w); });
}

void take_idle(std::u32string& buffer, const std::string& algorithm, const nlohmann::json&,
               const publish_fn& publish) {
    // Only a buffer held back for its final digit can give a weight now.
    if (algorithm == "ALG4" && ends_in_ascii_digit(buffer)) take_alg4(buffer, publish);
}

void take_idle(std::u32string& buffer, const std::string& algorithm, const nlohmann::json& config,
               const std::function<void(std::uint64_t)>& publish) {
    take_idle(buffer, algorithm, config, [&](std::uint64_t w, std::u32string_view) { publish(w); });
}

std::vector<std::string> reader_config_problems(const nlohmann::json& config) {
    std::vector<std::string> problems;
    port_settings(config, &problems);
    try {
        const nlohmann::json& name = config_value(config, "ParserAlgorithm");
        static const char* const known[] = {"ALG1", "ALG2", "ALG3", "ALG4"};
        bool found = false;
        for (const char* k : known) found = found || (name.is_string() && name.get<std::string>() == k);
        if (!found) {
            problems.push_back("\"ParserAlgorithm\" must be \"ALG1\", \"ALG2\", \"ALG3\" or \"ALG4\", not " +
                               shown_value(name));
        }
    } catch (const std::exception& e) {
        problems.push_back(e.what());
    }
    return problems;
}

void stop_reader() noexcept {
    {
        std::lock_guard<std::mutex> lock(stop_mutex);
        stop_flag = true;
        if (stop_wake) stop_wake->raise();
    }
    stop_signal.notify_all();
}

bool reader_stop_requested() noexcept { return stop_flag; }

namespace {

bool known_algorithm(const std::string& name) {
    return name == "ALG1" || name == "ALG2" || name == "ALG3" || name == "ALG4";
}

// Only what the reader looks up: a configuration carrying a large unused
// value must not stay resident for the life of the service.
nlohmann::json keys_read(const nlohmann::json& config) {
    nlohmann::json kept = nlohmann::json::object();
    for (const char* key : {"ComPort", "BaudRate", "DataBits", "Parity", "StopBits", "ParserAlgorithm"}) {
        auto it = config.find(key);
        if (it != config.end()) kept[key] = *it;
    }
    return kept;
}

void stopped(const std::string& reason) {
    status::reader_stopped(reason);
    std::cerr << "weightd: serial reader stopped: " << reason << '\n' << std::flush;
    platform::report_event("serial reader stopped: " + reason);
}

}  // namespace

void serial_reader() {
    nlohmann::json config;
    std::string algorithm;
    try {
        config = keys_read(load_config());
        platform::release_free_memory();
    } catch (const std::exception& e) {
        stopped("configuration not loadable: " + failure_message(e));
        return;
    }
    auto name = config.find("ParserAlgorithm");
    if (name == config.end()) {
        stopped("no \"ParserAlgorithm\" in the configuration");
        return;
    }
    // A name that is not a string can match no algorithm; it is kept as
    // text so frames are still cut and discarded.
    algorithm = name->is_string() ? name->get<std::string>() : name->dump();
    const bool known = known_algorithm(algorithm);
    auto device = config.find("ComPort");
    std::vector<std::string> problems;
    const serial::settings line = port_settings(config, &problems);
    status::reader_started(algorithm, known,
                           device == config.end() ? std::string() : device->is_string() ? device->get<std::string>() : device->dump(),
                           problems.empty() ? serial::detail::describe(line) : std::string());
    if (!known) {
        std::cerr << "weightd: \"ParserAlgorithm\" " << shown_value(*name)
                  << " is none of ALG1, ALG2, ALG3, ALG4: no weight will be published\n"
                  << std::flush;
    }
    try {
        read_until_stopped(config, algorithm);
    } catch (const std::exception& e) {
        stopped(std::string("serial log not writable: ") + e.what());
        return;
    }
    status::reader_stopped("service stopping");
}
