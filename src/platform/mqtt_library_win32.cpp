#include "platform/mqtt_library.hpp"

namespace mqtt {

namespace {

// By name, not by position: several functions share a type.
mosquitto_api linked() {
    mosquitto_api api{};
    api.lib_init = &mosquitto_lib_init;
    api.strerror = &mosquitto_strerror;
    api.connack_string = &mosquitto_connack_string;
    api.new_ = &mosquitto_new;
    api.destroy = &mosquitto_destroy;
    api.int_option = &mosquitto_int_option;
    api.username_pw_set = &mosquitto_username_pw_set;
    api.will_set = &mosquitto_will_set;
    api.connect_callback_set = &mosquitto_connect_callback_set;
    api.disconnect_callback_set = &mosquitto_disconnect_callback_set;
    api.publish_callback_set = &mosquitto_publish_callback_set;
    api.connect_async = &mosquitto_connect_async;
    api.reconnect_async = &mosquitto_reconnect_async;
    api.disconnect = &mosquitto_disconnect;
    api.publish = &mosquitto_publish;
    api.loop_read = &mosquitto_loop_read;
    api.loop_write = &mosquitto_loop_write;
    api.loop_misc = &mosquitto_loop_misc;
    api.want_write = &mosquitto_want_write;
    api.socket = &mosquitto_socket;
    api.subscribe = &mosquitto_subscribe;
    api.unsubscribe = &mosquitto_unsubscribe;
    api.message_callback_set = &mosquitto_message_callback_set;
    api.log_callback_set = &mosquitto_log_callback_set;
    // Built without TLS: the TLS slots stay empty, and the settings refuse
    // the keys that would need them.
    return api;
}

}  // namespace

bool library_has_tls() noexcept { return false; }

const char* system_ca_directory() noexcept { return nullptr; }

// Linked in statically: nothing to load, nothing can be missing.
const mosquitto_api* load_mosquitto(std::string&) {
    static const mosquitto_api api = linked();
    return &api;
}

}  // namespace mqtt
