#include "serve/settled.hpp"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "record/status.hpp"
#include "record/status_views.hpp"
#include "serve/events.hpp"

namespace settled {
namespace {

namespace asio = boost::asio;
using clock_type = std::chrono::steady_clock;
using error_code = boost::system::error_code;

// What a reading means to a wait: 200 settled, 503 it never will be while
// the port stays closed or the reader stopped, 504 not yet (and why, for
// the answer at the deadline).
struct verdict {
    unsigned status;
    const char* reason;
};

verdict judge(const status::snapshot& s, std::int64_t max_age_ms) {
    if (s.reader == status::reader_state::stopped) return {503, "reader stopped"};
    if (!s.port_open) return {503, "port closed"};
    if (s.readings == 0) return {504, "no reading"};
    const auto& r = s.last_reading;
    if (!r || !r->value || r->overload.value_or(false) || r->underload.value_or(false)) return {504, "no value"};
    if (!r->stable) return {504, "stability unknown"};
    if (!*r->stable) return {504, "in motion"};
    if (std::string_view(status::reading_state(s, max_age_ms)) != "live") return {504, "stale"};
    return {200, nullptr};
}

// The answer's body: the reading object itself when settled, else it with
// the reason.  Kept for the last max_age_ms asked, since a wake-up answers
// many waits of the same one.
class answers {
public:
    explicit answers(const status::snapshot& s) : s_(s) {}

    http::response of(const verdict& v, std::int64_t max_age_ms) {
        if (max_age_ms != age_ || reading_.empty()) {
            reading_ = status::reading_json(s_, max_age_ms);
            age_ = max_age_ms;
        }
        http::response r{v.status, "application/json", {}, {{"Cache-Control", "no-store"}}};
        if (v.status == 200) {
            r.body = reading_;
        } else {
            r.body.append("{\"reason\":\"").append(v.reason).append("\",\"reading\":").append(reading_).append("}");
        }
        return r;
    }

private:
    const status::snapshot& s_;
    std::string reading_;
    std::int64_t age_ = -1;
};

// One loop's waits, by deadline.  Used on the loop's thread only.
class waits final : public asio::execution_context::service, public events::wake_listener {
public:
    static asio::execution_context::id id;

    explicit waits(asio::execution_context& loop)
        : service(loop), loop_(static_cast<asio::io_context&>(loop)), timer_(loop_) {}

    http::cancel_fn add(http::answer_fn answer, clock_type::time_point deadline, std::int64_t max_age_ms) {
        if (entries_.empty()) events::wake_on_changes(loop_, this);
        // Read once the hub listens: a change from here on wakes this.
        const status::snapshot s = status::read();
        const verdict v = judge(s, max_age_ms);
        if (v.status != 504 || clock_type::now() >= deadline) {
            if (entries_.empty()) events::wake_on_changes(loop_, nullptr);
            answer(answers(s).of(v, max_age_ms));
            return nullptr;
        }
        const auto at = entries_.emplace(deadline, entry{std::move(answer), max_age_ms});
        if (at == entries_.begin()) arm();
        return [this, at] { forget(at); };
    }

    void woken(const status::snapshot& s) override {
        answer_where(s, [](const verdict& v, const entry_map::value_type&) { return v.status != 504; });
    }

private:
    struct entry {
        http::answer_fn answer;
        std::int64_t max_age_ms;
    };
    using entry_map = std::multimap<clock_type::time_point, entry>;

    // Answers the waits that due(verdict, entry) picks: taken out first,
    // then answered, so an answer that ends another wait finds the list
    // whole.
    template <class Due>
    void answer_where(const status::snapshot& s, Due due) {
        answers bodies(s);
        std::vector<std::pair<http::answer_fn, http::response>> ready;
        for (auto it = entries_.begin(); it != entries_.end();) {
            const verdict v = judge(s, it->second.max_age_ms);
            if (!due(v, *it)) {
                ++it;
                continue;
            }
            ready.emplace_back(std::move(it->second.answer), bodies.of(v, it->second.max_age_ms));
            it = entries_.erase(it);
        }
        if (entries_.empty()) quiet();
        for (auto& [answer, r] : ready) answer(std::move(r));
    }

    void forget(entry_map::iterator at) {
        entries_.erase(at);
        if (entries_.empty() && !stopping_) quiet();
    }

    // No waits left: the hub need not wake this loop for them.
    void quiet() {
        events::wake_on_changes(loop_, nullptr);
        timer_.cancel();
    }

    void arm() {
        timer_.expires_at(entries_.begin()->first);
        timer_.async_wait([this](error_code ec) {
            if (!ec) expire();
        });
    }

    // The earliest deadline came: those past theirs get the reading as it
    // is, with why it is not settled.
    void expire() {
        const auto now = clock_type::now();
        answer_where(status::read(), [now](const verdict&, const entry_map::value_type& e) { return e.first <= now; });
        if (!entries_.empty()) arm();
    }

    // The loop is going: its sessions, destroyed after this, forget their
    // waits here without waking anything.
    void shutdown() override {
        stopping_ = true;
        timer_.cancel();
    }

    asio::io_context& loop_;
    asio::steady_timer timer_;
    entry_map entries_;
    bool stopping_ = false;
};

asio::execution_context::id waits::id;

}  // namespace

http::response wait(std::chrono::milliseconds timeout, std::int64_t max_age_ms) {
    http::response r;
    r.wait_at_most = timeout;
    r.later = [timeout, max_age_ms](asio::io_context& loop, http::answer_fn answer) {
        return asio::use_service<waits>(loop).add(std::move(answer), clock_type::now() + timeout, max_age_ms);
    };
    return r;
}

}  // namespace settled
