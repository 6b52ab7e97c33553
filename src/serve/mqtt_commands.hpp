// Commands to the scale over MQTT ("MqttCommands"): a message on
// <prefix>/command/zero, /command/tare or /command/clear_tare (any payload)
// is handed to the reader like POST /zero and the rest, with no token (the
// broker's access rules decide who may publish there), and its end is
// published on <prefix>/command/result, not retained: the body of the HTTP
// answer (command_result.hpp).  A retained command is never carried out:
// the broker would hand it over again at every connect.
//
// The MQTT thread owns this; the reader ends a command on its own thread
// (or at once, inside the submission), handing the result over through a
// lock and the thread's wake-up, so the MQTT thread never waits for the
// scale.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/mqtt_library.hpp"
#include "platform/wakeup.hpp"
#include "record/commands.hpp"

namespace mqtt {

// "<prefix>/command/zero", "/command/tare", "/command/clear_tare".
std::string command_topic(const std::string& prefix, scale_command c);
// "<prefix>/command/result".
std::string result_topic(const std::string& prefix);

class command_topics {
public:
    using clock = std::chrono::steady_clock;

    // Off: subscribes to nothing and takes no message.  wake: the MQTT
    // thread's, signalled when a result arrives.
    command_topics(bool on, const std::string& prefix, platform::wakeup& wake);
    ~command_topics();  // forgets a command still on the scale
    command_topics(const command_topics&) = delete;
    command_topics& operator=(const command_topics&) = delete;

    // On every (re)connect: the three command topics, QoS 0 (a command
    // is carried out at most once).  It fails only with the connection.
    void subscribe(const mosquitto_api& mq, mosquitto* mosq) const;
    // A message that came: whether its topic is a command topic, which
    // then took it (submitted it, unless retained).
    bool offer(const char* topic, bool retained);
    // The results the reader handed over since: each writes its line now.
    void take();
    // The next result to publish now, if one is due (some wait for the
    // next reading: next_reading_wait).
    std::optional<std::string> due(clock::time_point now);
    // When due() will have one (a reading may bring it sooner); max when
    // nothing is left to publish.
    clock::time_point until() const;

private:
    struct ended {
        scale_command command;
        command_result result;
        std::uint64_t readings_seen;   // as the reader had published at its end
        clock::time_point wait_until;  // for the next reading; min: none
    };
    struct handover;  // shared with the reader's calls

    bool on_;
    std::vector<std::string> topics_;  // by scale_command
    std::shared_ptr<handover> handover_;
    std::vector<ended> ended_;  // taken, not yet published
    command_ticket last_ticket_ = 0;
};

}  // namespace mqtt
