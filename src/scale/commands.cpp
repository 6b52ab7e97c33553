#include "scale/commands.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/serial_settings.hpp"
#include "scale/algorithms.hpp"
#include "scale/reader_commands.hpp"
#include "scale/utf8.hpp"

namespace {

using reader_commands::clock;

struct submitted {
    command_ticket ticket = 0;
    scale_command what = scale_command::zero;
    command_done done;  // empty once forgotten
};

// What the askers and the reader share, under `mutex`.
std::mutex mutex;
std::condition_variable done_returned;
bool running = false;              // the reader runs
bool port_open = false;            // and has its port open
std::optional<submitted> waiting;  // submitted, not yet written
std::optional<submitted> written;  // written to the scale, not yet ended
command_ticket next_ticket = 1;
command_ticket calling = 0;  // whose done the reader is calling now
std::thread::id reader_thread;
void (*wake_reader)() noexcept = nullptr;

std::atomic<bool> wanted_flag{false};
std::atomic<bool> flight_flag{false};

// The reader's own, set by begin().
const algorithm* row = nullptr;
std::vector<std::uint8_t> bytes[scale_command_kinds];
std::chrono::milliseconds timeout{5000};
clock::time_point deadline{};

void count(scale_command c, command_outcome o) noexcept { status::command_finished(c, o); }

command_result result(command_outcome o, std::string reason) {
    command_result r;
    r.outcome = o;
    r.reason = std::move(reason);
    return r;
}

void call(const command_done& done, const command_result& r) noexcept {
    try {
        if (done) done(r);
    } catch (...) {
        // The asker's fault, and no business of the reader's.
    }
}

// Ends the command in flight (reader thread): counted, and told to its
// asker, if it still listens, outside the lock.
void finish(command_result r) noexcept {
    std::optional<submitted> ended;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!written) return;
        ended = std::move(written);
        written.reset();
        flight_flag = false;
        calling = ended->ticket;
    }
    count(ended->what, r.outcome);
    call(ended->done, r);
    ended->done = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        calling = 0;
    }
    done_returned.notify_all();
}

// The printable ASCII of a frame (UTF-8 for the plain formats' text), ends trimmed.
std::string shown(std::u32string_view text) {
    std::u32string kept;
    for (char32_t c : text)
        if (c >= 0x20 && c != 0x7F) kept += c;
    const std::size_t first = kept.find_first_not_of(U' ');
    if (first == std::u32string::npos) return {};
    kept = kept.substr(first, kept.find_last_not_of(U' ') + 1 - first);
    std::string out;
    to_utf8(kept, out);
    return out;
}

}  // namespace

command_ticket submit_command(scale_command c, command_done done) {
    std::optional<command_result> refused;
    command_ticket ticket = 0;
    void (*wake)() noexcept = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!running)
            refused = result(command_outcome::port_closed, "reader not running");
        else if (!status::command_supported(c))
            refused = result(command_outcome::unsupported, "no such command for this scale");
        else if (!port_open)
            refused = result(command_outcome::port_closed, "port closed");
        else if (waiting || written)
            refused = result(command_outcome::busy, "another command is in progress");
        if (!refused) {
            ticket = next_ticket++;
            waiting = submitted{ticket, c, std::move(done)};
            wanted_flag = true;
            wake = wake_reader;
        }
    }
    if (refused) {
        count(c, refused->outcome);
        call(done, *refused);
        return 0;
    }
    if (wake) wake();
    return ticket;
}

void forget_command(command_ticket t) noexcept {
    if (t == 0) return;
    command_done dropped;  // destroyed outside the lock
    std::unique_lock<std::mutex> lock(mutex);
    if (waiting && waiting->ticket == t) {
        dropped = std::move(waiting->done);
        waiting.reset();
        wanted_flag = false;
    } else if (written && written->ticket == t) {
        dropped = std::move(written->done);
    }
    if (std::this_thread::get_id() != reader_thread) done_returned.wait(lock, [&] { return calling != t; });
    lock.unlock();
}

bool command_supported(scale_command c) noexcept { return status::command_supported(c); }

namespace reader_commands {

void begin(const algorithm& a, const nlohmann::json& config, void (*wake)() noexcept) {
    std::vector<std::string> ignored;
    const command_settings s = read_command_settings(config, &ignored);
    row = &a;
    timeout = s.timeout;
    const bool takes_commands = a.commands.answer || a.commands.confirms;
    unsigned bits = 0;
    for (std::size_t i = 0; i < scale_command_kinds; ++i) {
        const char* own = a.commands.bytes[i];
        const std::string given = s.commands[i] ? *s.commands[i] : own ? own : "";
        bytes[i].assign(given.begin(), given.end());
        if (takes_commands && !bytes[i].empty()) bits |= 1u << i;
    }
    std::lock_guard<std::mutex> lock(mutex);
    status::commands_supported(bits);
    reader_thread = std::this_thread::get_id();
    wake_reader = wake;
    running = true;
}

void end() noexcept {
    port_closed("reader stopped");
    std::lock_guard<std::mutex> lock(mutex);
    running = false;
    wake_reader = nullptr;
}

void port_opened() noexcept {
    std::lock_guard<std::mutex> lock(mutex);
    port_open = true;
}

void port_closed(const std::string& why) noexcept {
    std::optional<submitted> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex);
        port_open = false;
        // Not written yet: it ends as in flight would.
        if (waiting && !written) {
            written = std::move(waiting);
            waiting.reset();
            wanted_flag = false;
        }
    }
    try {
        finish(result(command_outcome::port_closed, why));
    } catch (...) {}
}

const std::vector<std::uint8_t>* take(serial::wake_signal* wake) {
    if (!wanted_flag.load(std::memory_order_relaxed)) return nullptr;
    // Lowered before the look, so a command submitted after it raises it again.
    if (wake) wake->lower();
    const auto now = clock::now();
    std::lock_guard<std::mutex> lock(mutex);
    wanted_flag = false;
    if (!waiting || written) return nullptr;
    written = std::move(waiting);
    waiting.reset();
    flight_flag = true;
    deadline = now + timeout;
    return &bytes[static_cast<std::size_t>(written->what)];
}

bool wanted() noexcept { return wanted_flag.load(); }

bool in_flight() noexcept { return flight_flag.load(std::memory_order_relaxed); }

bool awaiting_answer() noexcept { return in_flight() && row && row->commands.answer; }

namespace {
scale_command flying() {
    std::lock_guard<std::mutex> lock(mutex);
    return written ? written->what : scale_command::zero;
}
}  // namespace

void frame(std::u32string_view text) {
    if (!in_flight() || !row->commands.answer) return;
    std::optional<command_verdict> v = row->commands.answer(flying(), text);
    if (!v) return;
    command_result r = result(v->outcome, v->outcome == command_outcome::done ? "done" : v->reason);
    r.reading = std::move(v->reading);
    r.answer = shown(text);
    finish(std::move(r));
}

void reading(const status::reading& seen, std::u32string_view text) {
    if (!in_flight() || row->commands.answer || !row->commands.confirms) return;
    if (!row->commands.confirms(flying(), seen)) return;
    command_result r = result(command_outcome::done, "done");
    r.reading = seen;
    r.answer = shown(text);
    finish(std::move(r));
}

void tick(clock::time_point now) {
    if (!in_flight() || now < deadline) return;
    const std::string within = " within " + std::to_string(timeout.count()) + " ms";
    finish(result(command_outcome::timed_out, (row->commands.answer ? "no answer" : "no reading showed it") + within));
}

std::chrono::milliseconds until_deadline(clock::time_point now) noexcept {
    if (!in_flight()) return std::chrono::milliseconds(-1);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    return std::max(left, std::chrono::milliseconds(0));
}

}  // namespace reader_commands
