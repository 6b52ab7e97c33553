#include "serve/mqtt_commands.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>

#include "record/status.hpp"
#include "serve/command_door.hpp"
#include "serve/command_result.hpp"
#include "serve/scale_link.hpp"

namespace mqtt {

// What the reader's calls and the MQTT thread share: the results not yet
// taken, and the wake-up, cleared once the thread's side is gone (a call
// already running when its command is forgotten then wakes nobody).
struct command_topics::handover {
    std::mutex mutex;
    std::vector<ended> arrived;
    platform::wakeup* wake = nullptr;
};

namespace {

constexpr scale_command all_commands[] = {scale_command::zero, scale_command::tare, scale_command::clear_tare};

// The line of a command (commands::report) names this as its client.
constexpr const char* client_name = "mqtt";

}  // namespace

std::string command_topic(const std::string& prefix, scale_command c) { return prefix + "/command/" + command_name(c); }

std::string result_topic(const std::string& prefix) { return prefix + "/command/result"; }

command_topics::command_topics(bool on, const std::string& prefix, platform::wakeup& wake)
    : on_(on), handover_(std::make_shared<handover>()) {
    for (scale_command c : all_commands) topics_.push_back(command_topic(prefix, c));
    handover_->wake = &wake;
}

command_topics::~command_topics() {
    // One command at a time reaches the scale: only the last can still be
    // on it, and once forgotten its call never comes.
    commands::linked_scale().forget(last_ticket_);
    std::lock_guard<std::mutex> lock(handover_->mutex);
    handover_->wake = nullptr;
}

void command_topics::subscribe(const mosquitto_api& mq, mosquitto* mosq) const {
    if (!on_) return;
    for (const auto& t : topics_) mq.subscribe(mosq, nullptr, t.c_str(), 0);
}

bool command_topics::offer(const char* topic, bool retained) {
    if (!on_) return false;
    const auto found = std::find(topics_.begin(), topics_.end(), topic);
    if (found == topics_.end()) return false;
    if (retained) return true;
    const scale_command c = all_commands[found - topics_.begin()];
    // Called at once (busy, unsupported, port closed: ticket 0) or later
    // on the reader's thread; either way only handed over here.
    const command_ticket t = commands::linked_scale().submit(c, [h = handover_, c](const command_result& r) {
        // Counted before the reader publishes the next reading.
        ended e{c, r, status::readings_published(), clock::time_point::min()};
        if (commands::waits_for_next_reading(r)) {
            e.result.reading.reset();  // a tare alone ("T S"): the next reading shows more
            e.wait_until = clock::now() + commands::next_reading_wait;
        }
        std::lock_guard<std::mutex> lock(h->mutex);
        h->arrived.push_back(std::move(e));
        if (h->wake) h->wake->signal();
    });
    if (t != 0) last_ticket_ = t;
    return true;
}

void command_topics::take() {
    if (!on_) return;
    std::vector<ended> arrived;
    {
        std::lock_guard<std::mutex> lock(handover_->mutex);
        arrived.swap(handover_->arrived);
    }
    for (auto& e : arrived) {
        commands::report(e.command, client_name, e.result.outcome);
        ended_.push_back(std::move(e));
    }
}

std::optional<std::string> command_topics::due(clock::time_point now) {
    const auto ready = std::find_if(ended_.begin(), ended_.end(), [&](const ended& e) {
        return now >= e.wait_until || status::readings_published() > e.readings_seen;
    });
    if (ready == ended_.end()) return std::nullopt;
    std::string body = commands::result_json(ready->command, ready->result);
    ended_.erase(ready);
    return body;
}

command_topics::clock::time_point command_topics::until() const {
    auto until = clock::time_point::max();
    for (const auto& e : ended_) until = std::min(until, e.wait_until);
    return until;
}

}  // namespace mqtt
