// The detector's run on a real port: each setting opened in turn, listened
// to, asked where it stayed silent, and closed again with the port's own
// settings put back.
#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <string>

#include "platform/output.hpp"
#include "platform/serial_port.hpp"
#include "scale/detection.hpp"

namespace detection {

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

std::atomic<bool> stop_flag{false};
std::mutex wake_mutex;
serial::wake_signal* current_wake = nullptr;  // under wake_mutex

// Reads are cut this short so a stop is seen soon where the port cannot
// be woken (Windows).
constexpr auto read_slice = 100ms;
// Read requests are repeated this often while answers are awaited, so a
// scale that answers each gives a few frames.
constexpr auto ask_every = 200ms;
constexpr auto write_timeout = 100ms;
constexpr std::size_t most_kept = 256 * 1024;

serial::settings port_settings(const std::string& device, const line_setting& l) {
    serial::settings s;
    s.device = device;
    s.baud_rate = l.baud_rate;
    s.data_bits = l.data_bits;
    s.parity = l.parity;
    s.stop_bits = l.stop_bits;
    s.read_timeout = read_slice;
    s.restore_on_close = true;
    return s;
}

// Appends what comes until the deadline or a stop.
void listen(serial::port& port, serial::wake_signal& wake, clock_type::time_point until,
            std::vector<std::uint8_t>& bytes) {
    std::uint8_t buffer[4096];
    while (!stop_flag) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock_type::now());
        if (left.count() <= 0) return;
        if (!port.wait(left, wake)) return;
        if (stop_flag) return;
        const std::size_t got = port.read(buffer, sizeof buffer, std::min<std::chrono::milliseconds>(left, read_slice));
        if (bytes.size() < most_kept) bytes.insert(bytes.end(), buffer, buffer + got);
    }
}

// The read requests of the table's protocols, one after the other.
std::string read_requests() {
    std::string all;
    for (const algorithm& a : all_algorithms()) {
        if (a.read_request) all += a.read_request;
    }
    return all;
}

void try_setting(const options& o, serial::wake_signal& wake, trial& t) {
    serial::port port = serial::port::open(port_settings(o.device, t.setting));
    // What waited in the driver came before this setting took effect.
    std::uint8_t stale[4096];
    while (port.bytes_waiting() > 0 && port.read(stale, sizeof stale, 0ms) > 0) {}
    // The driver counts since the open; the stale bytes' errors are not this setting's.
    const std::optional<line_errors> before = port.line_errors();
    std::vector<std::uint8_t> bytes;
    listen(port, wake, clock_type::now() + o.listen, bytes);
    const std::string requests = read_requests();
    if (bytes.empty() && !o.listen_only && !requests.empty() && !stop_flag) {
        t.asked = true;
        const auto until = clock_type::now() + o.after_asking;
        while (!stop_flag && clock_type::now() < until) {
            port.write(reinterpret_cast<const std::uint8_t*>(requests.data()), requests.size(), write_timeout);
            listen(port, wake, std::min(until, clock_type::now() + ask_every), bytes);
        }
    }
    std::optional<line_errors> errors = port.line_errors();
    if (errors && before) {
        errors->framing -= before->framing;
        errors->parity -= before->parity;
        errors->overrun -= before->overrun;
        errors->breaks -= before->breaks;
    } else {
        errors.reset();
    }
    port.close();
    t.heard = judge(bytes, errors);
}

std::string progress(const trial& t) {
    if (!t.failure.empty()) return "failed: " + t.failure;
    const verdict& v = t.heard;
    std::string text = std::to_string(v.bytes) + (v.bytes == 1 ? " byte" : " bytes");
    if (t.asked) text += " after read requests";
    if (const format_result* f = v.best_format()) {
        text += ", " + std::to_string(f->frames) + " " + f->alg->name + " frames";
        if (!v.readable) text += " among noise";
    } else if (v.bytes > 0) {
        text += ", no frames";
    }
    return text;
}

struct wake_registration {
    explicit wake_registration(serial::wake_signal& w) {
        std::lock_guard<std::mutex> lock(wake_mutex);
        current_wake = &w;
    }
    ~wake_registration() {
        std::lock_guard<std::mutex> lock(wake_mutex);
        current_wake = nullptr;
    }
    wake_registration(const wake_registration&) = delete;
    wake_registration& operator=(const wake_registration&) = delete;
};

void print(const std::string& text) { platform::write_stdout(text.data(), text.size()); }

}  // namespace

void stop() noexcept {
    std::lock_guard<std::mutex> lock(wake_mutex);
    stop_flag = true;
    if (current_wake) current_wake->raise();
}

int run(const options& o) {
    serial::wake_signal wake;
    const wake_registration registered(wake);
    const std::size_t n = o.settings.size();
    const auto per_setting = o.listen + (o.listen_only ? 0ms : o.after_asking);
    const auto most = std::chrono::duration_cast<std::chrono::seconds>(per_setting * n + 999ms).count();
    platform::error_line("weightd: detecting on " + o.device + ": " + std::to_string(n) +
                         (n == 1 ? " setting" : " settings") + ", at most about " + std::to_string(most) + " s" +
                         (o.listen_only ? ", listening only" : "") + " (Ctrl+C stops)");
    // A port that cannot be opened at all (absent, in use, not permitted)
    // is said at once, as the service would say it.
    try {
        serial::port::open(port_settings(o.device, o.settings.front())).close();
    } catch (const std::exception& e) {
        platform::error_line(std::string("weightd: ") + e.what());
        return 1;
    }
    std::vector<trial> trials;
    for (std::size_t i = 0; i < n && !stop_flag; ++i) {
        trial t;
        t.setting = o.settings[i];
        try {
            try_setting(o, wake, t);
        } catch (const std::exception& e) {
            t.failure = e.what();
        }
        if (stop_flag) break;
        platform::error_line("weightd: [" + std::to_string(i + 1) + "/" + std::to_string(n) + "] " +
                             name_of(t.setting) + ": " + progress(t));
        const bool done = i + 1 < n && beyond_doubt(t);
        if (done) {
            platform::error_line("weightd: stopping early: no later setting can rank above " + name_of(t.setting));
        }
        trials.push_back(std::move(t));
        if (done) break;
    }
    if (stop_flag) {
        platform::error_line("weightd: detection stopped; " + o.device + " is left as it was found");
        return interrupted_status;
    }
    const std::vector<std::size_t> order = rank(trials);
    print(table(trials, order));
    const trial& best = trials[order.front()];
    if (!best.heard.readable) {
        platform::error_line("weightd: nothing readable on " + o.device + ": " + what_was_seen(trials));
        return 1;
    }
    std::string lines = "\nconfig.txt lines for " + name_of(best.setting) + ":\n";
    for (const std::string& l : config_lines(o.device, best)) lines += "    " + l + "\n";
    print(lines);
    return 0;
}

}  // namespace detection
