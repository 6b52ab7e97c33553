#include "serve/mqtt_publisher.hpp"

#include <algorithm>
#include <future>
#include <stdexcept>
#include <thread>

#include "platform/mqtt_library.hpp"
#include "platform/output.hpp"
#include "platform/process.hpp"
#include "record/status.hpp"
#include "serve/mqtt_client_loop.hpp"

namespace mqtt {

using namespace std::chrono_literals;

// What the publisher shares with its thread: what it is handed and told
// (loop_inbox), the bell the record rings, and the thread's end.
struct publisher::state final : status::bell, loop_inbox {
    // Rung on the reader's thread: note the bits, and wake the thread only
    // if they were clear (one write, no lock, no allocation).  The thread
    // consumes the wake-up before it takes the bits, so a ring after that
    // finds them clear and wakes it again: none is lost.
    void ring(unsigned changes) noexcept override {
        if (bits.fetch_or(changes, std::memory_order_acq_rel) == 0) wake.signal();
    }
    bool listening = false;

    std::thread thread;
    std::promise<void> done;
    std::future<void> finished = done.get_future();

    void run() noexcept {
        run_client_loop(*this);
        done.set_value();
    }
};

publisher::publisher() = default;

publisher::~publisher() { stop(0ms); }

void publisher::start(settings s) {
    std::string broker_text = shown(s.broker);
    status::mqtt_enabled(broker_text);
    std::string error;
    const mosquitto_api* lib = load_mosquitto(error);
    if (!lib) {
        // Like a broker that is down, except that nothing is retried: the
        // rest of the service runs on, /status tells why nothing is sent.
        if (s.password) std::fill(s.password->begin(), s.password->end(), '\0');
        status::mqtt_connected(false, error);
        platform::error_line("weightd: MQTT cannot publish to " + broker_text + ": " + error);
        return;
    }
    static const int lib_ready = lib->lib_init();
    if (lib_ready != MOSQ_ERR_SUCCESS) throw std::runtime_error("cannot initialise the MQTT library");
    status::mqtt_commands_enabled(s.commands);
    auto st = std::make_shared<state>();
    st->lib = lib;
    st->cfg = std::move(s);
    st->broker_text = std::move(broker_text);
    status::listen(st.get());
    st->listening = true;
    try {
        st->thread = std::thread([st] {
            platform::name_this_thread("mqtt");
            st->run();
        });
    } catch (...) {
        status::unlisten(st.get());
        throw;
    }
    state_ = std::move(st);
}

void publisher::ask_stop() noexcept {
    if (!state_) return;
    state_->stopping = true;
    state_->wake.signal();
}

void publisher::stop(std::chrono::milliseconds wait) noexcept {
    if (!state_) return;
    ask_stop();
    if (state_->listening) {
        status::unlisten(state_.get());
        state_->listening = false;
    }
    if (state_->thread.joinable()) {
        if (state_->finished.wait_for(wait) == std::future_status::ready) {
            state_->thread.join();
        } else {
            // It holds its own reference to the state.
            state_->thread.detach();
        }
    }
    state_.reset();
}

}  // namespace mqtt
