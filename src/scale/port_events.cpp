#include "scale/port_events.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace {

std::string times(std::uint64_t n) { return n == 1 ? std::string("1 time") : std::to_string(n) + " times"; }

std::atomic<port_state_fn> state_out{nullptr};

}  // namespace

void repeat_filter::event(std::string_view text, clock::time_point now, std::vector<std::string>& out) {
    if (!last_.empty() && text == last_) {
        ++unsaid_;
        if (now - said_at_ < period_) return;
        out.push_back(last_ + " (repeated " + times(unsaid_) + " in the last hour)");
        unsaid_ = 0;
        said_at_ = now;
        return;
    }
    // The repeats not said yet go before what ends them, so the count of a
    // long outage is never lost.
    if (unsaid_ > 0) out.push_back(last_ + " (repeated " + times(unsaid_) + " more)");
    last_.assign(text);
    unsaid_ = 0;
    said_at_ = now;
    out.emplace_back(text);
}

std::chrono::milliseconds repeat_period() {
    const char* text = std::getenv("WEIGHTD_TEST_REPEAT_MS");
    const long long ms = text ? std::atoll(text) : 0;
    if (ms > 0) return std::chrono::milliseconds(ms);
    return std::chrono::hours(1);
}

void port_event(const std::string& text, platform::event_kind kind, const std::string& status) {
    // The reader says them; the lock keeps any other caller safe.
    static std::mutex mutex;
    static repeat_filter filter(repeat_period());
    static std::string status_said;
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> lines;
    filter.event(text, repeat_filter::clock::now(), lines);
    for (const std::string& line : lines) {
        platform::error_line("weightd: " + line);
        platform::report_event(line, kind);
    }
    // A repeat leaves the status line as it is: nothing to send.
    if (!status.empty() && status != status_said) {
        if (auto out = state_out.load()) out(status);
        status_said = status;
    }
}

void set_port_state_out(port_state_fn out) noexcept { state_out = out; }
