#include "serial_reader.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app.hpp"
#include "serial_port.hpp"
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

void append_log(const std::string& entry) {
    // Opened and closed for each entry, so the file can be rotated or
    // removed while the service runs.
    std::ofstream log("serial_log.txt", std::ios::out | std::ios::app | std::ios::binary);
    if (log) {
        log << entry;
        log.close();
    }
    if (!log) throw serial_log_error("cannot write serial_log.txt");
}

void console_line(const std::string& line) {
    // Flushed at once so a pipe or a service journal sees it immediately.
    std::cout << line << '\n' << std::flush;
    if (!std::cout) {
        std::cout.clear();
        throw std::runtime_error("cannot write to standard output");
    }
}

serial::parity parity_from(const nlohmann::json& config) {
    const std::string value = config_string(config, "Parity");
    if (value == "N") return serial::parity::none;
    if (value == "E") return serial::parity::even;
    if (value == "O") return serial::parity::odd;
    throw std::runtime_error("\"Parity\" must be \"N\", \"E\" or \"O\", not " + nlohmann::json(value).dump());
}

serial::settings port_settings(const nlohmann::json& config) {
    serial::settings s;
    s.device = config_string(config, "ComPort");
    s.baud_rate = static_cast<std::uint32_t>(config_integer(config, "BaudRate", 1, UINT32_MAX));
    s.data_bits = static_cast<int>(config_integer(config, "DataBits", 5, 8));
    s.parity = parity_from(config);
    s.stop_bits = static_cast<int>(config_integer(config, "StopBits", 1, 2));
    s.read_timeout = read_timeout;
    return s;
}

void close_quietly(serial::port& port) {
    try {
        port.close();
    } catch (const std::exception&) {
    }
    port = serial::port();
}

// One turn: open if needed, read, decode, buffer, parse, publish.
struct reader_state {
    const nlohmann::json& config;
    const std::string& algorithm;
    serial::port port;
    std::u32string buffer;
    utf8_state decoder;
    std::vector<std::uint8_t> bytes;
    std::u32string text;  // the last read, decoded; kept to reuse its memory
};

void turn(reader_state& r) {
    if (!r.port.is_open()) {
        try {
            r.port = serial::port::open(port_settings(r.config));
            console_line("Serial port opened: " + r.port.description());
            append_log("Serial port opened successfully\n");
        } catch (const serial_log_error&) {
            throw;
        } catch (const std::exception& e) {
            append_log(std::string("Serial open failed: ") + e.what() + "\n");
            pause(failure_pause);
            return;
        }
    }

    std::size_t got = 0;
    try {
        std::size_t waiting = r.port.bytes_waiting();
        std::size_t want = waiting == 0 ? 1 : std::min(waiting, max_read);
        if (r.bytes.size() < want) r.bytes.resize(want);
        got = r.port.read(r.bytes.data(), want);
    } catch (const std::exception& e) {
        append_log(std::string("Serial read error: ") + e.what() + "\n");
        close_quietly(r.port);
        pause(failure_pause);
        return;
    }
    if (got == 0) {
        pause(idle_pause);
        return;
    }

    r.text.clear();
    decode_utf8(r.decoder, r.bytes.data(), got, r.text);
    // Each weight is published the moment it is parsed; its console line
    // follows with the others of the same read, in one write, so a burst of
    // frames costs one system call rather than one per frame.
    const char* label = r.algorithm == "ALG4" ? "[ALG4] Weight: " : "[ALG1-3] Weight: ";
    std::string lines;
    take_text(r.buffer, r.text, r.algorithm, r.config, [&](std::uint64_t weight) {
        latest_weight.store(weight);
        lines += label;
        lines += std::to_string(weight);
        lines += '\n';
    });
    if (!lines.empty()) {
        lines.pop_back();
        console_line(lines);
    }
}

void read_until_stopped(const nlohmann::json& config, const std::string& algorithm) {
    reader_state r{config, algorithm, {}, {}, {}, {}, {}};
    while (!stop_flag) {
        try {
            turn(r);
        } catch (const serial_log_error&) {
            throw;
        } catch (const std::exception& e) {
            append_log(std::string("Unexpected error: ") + e.what() + "\n" + failure_trace(e) + "\n");
            close_quietly(r.port);
            pause(failure_pause);
        }
    }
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

void cut_frames(std::u32string& buffer, std::size_t old_size, const nlohmann::json& config,
                const std::function<void(std::uint64_t)>& publish) {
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
        if (auto weight = parse_weight(std::u32string_view(buffer).substr(s, e - s + 1), config)) {
            publish(*weight);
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

}  // namespace

void decode_utf8(utf8_state& st, const std::uint8_t* data, std::size_t size, std::u32string& out) {
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char b = data[i];
        if (st.needed > 0) {
            if (b >= st.lower && b <= st.upper) {
                st.lower = 0x80;
                st.upper = 0xBF;
                st.code_point = (st.code_point << 6) | (b & 0x3F);
                if (--st.needed == 0) out.push_back(st.code_point);
                continue;
            }
            // The sequence broke off: drop what it had and look at this
            // byte afresh, since it may start a valid character.
            st = utf8_state{};
        }
        if (b < 0x80) {
            out.push_back(b);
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
}

void take_text(std::u32string& buffer, std::u32string_view text, const std::string& algorithm,
               const nlohmann::json& config, const std::function<void(std::uint64_t)>& publish) {
    const std::size_t old_size = buffer.size();
    buffer.append(text);
    if (algorithm == "ALG4") {
        if (auto weight = parse_alg4(buffer)) {
            buffer.clear();
            publish(*weight);
        } else {
            shrink_alg4_buffer(buffer);
        }
        return;
    }
    cut_frames(buffer, old_size, config, publish);
}

void stop_reader() noexcept {
    {
        std::lock_guard<std::mutex> lock(stop_mutex);
        stop_flag = true;
    }
    stop_signal.notify_all();
}

bool reader_stop_requested() noexcept { return stop_flag; }

void serial_reader() {
    nlohmann::json config;
    std::string algorithm;
    try {
        config = load_config();
        const nlohmann::json& name = config_value(config, "ParserAlgorithm");
        // A name that is not a string can match no algorithm; it is kept
        // as text so frames are still cut and discarded.
        algorithm = name.is_string() ? name.get<std::string>() : name.dump();
    } catch (const std::exception& e) {
        std::cerr << "weightd: serial reader not started: " << failure_message(e) << '\n' << std::flush;
        return;
    }
    try {
        read_until_stopped(config, algorithm);
    } catch (const std::exception& e) {
        std::cerr << "weightd: serial reader stopped: " << e.what() << '\n' << std::flush;
    }
}
