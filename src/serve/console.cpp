#include "serve/console.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/output.hpp"
#include "platform/process.hpp"
#include "record/status.hpp"

namespace console {

namespace {

// Hours of weights at a scale's pace, and a burst of thousands of frames
// while the writer waits for a busy CPU; held only while the console lags.
constexpr std::size_t max_pending = 256 * 1024;

struct state {
    std::mutex mutex;
    std::condition_variable wake, drained;
    std::string pending;   // guarded by mutex
    bool writing = false;  // guarded by mutex
    bool started = false;  // guarded by mutex
    std::atomic<bool> told{false};
};

// Never destroyed: the writer may still be blocked in a write at exit.
state& st() {
    static state* s = new state;
    return *s;
}

// Counted in the state record, whose views show it.
void count_dropped(std::uint64_t lines) noexcept { status::console_lines_dropped(lines); }

void tell_once(const char* why) {
    if (st().told.exchange(true)) return;
    platform::error_line(std::string("weightd: console output is being dropped (") + why + "); reading goes on");
}

void writer() {
    platform::name_this_thread("console");
    state& s = st();
    std::string batch;
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
        s.wake.wait(lock, [&] { return !s.pending.empty(); });
        batch.swap(s.pending);
        s.writing = true;
        lock.unlock();
        const bool ok = platform::write_stdout(batch.data(), batch.size());
        if (!ok) {
            std::uint64_t lines = 0;
            for (char c : batch) lines += c == '\n';
            count_dropped(lines);
            tell_once("standard output cannot be written");
        }
        batch.clear();
        lock.lock();
        s.writing = false;
        s.drained.notify_all();
    }
}

}  // namespace

void line(std::string_view text) noexcept {
    state& s = st();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.started) {
            try {
                std::thread(writer).detach();
                s.started = true;
            } catch (...) {}
        }
        if (!s.started || s.pending.size() + text.size() + 1 > max_pending) {
            count_dropped(1);
        } else {
            try {
                s.pending.append(text);
                s.pending.push_back('\n');
            } catch (...) {
                count_dropped(1);
            }
            s.wake.notify_one();
            return;
        }
    }
    tell_once("standard output does not keep up");
}

void drain(std::chrono::milliseconds timeout) noexcept {
    state& s = st();
    std::unique_lock<std::mutex> lock(s.mutex);
    s.drained.wait_for(lock, timeout, [&] { return s.pending.empty() && !s.writing; });
}

}  // namespace console
