// The MQTT client library, reached through a table of the functions the
// publisher calls, each typed from <mosquitto.h> so every call is checked.
//
// On Linux the library is loaded only when the publisher starts: linking it
// would load it and its TLS libraries into every service at start-up, about
// 2 MiB of memory that a service without a broker never uses.  On Windows
// it is linked in statically and the table holds the functions themselves.
#pragma once

#include <string>

#include <mosquitto.h>

namespace mqtt {

struct mosquitto_api {
    decltype(&mosquitto_lib_init) lib_init;
    decltype(&mosquitto_strerror) strerror;
    decltype(&mosquitto_connack_string) connack_string;
    decltype(&mosquitto_new) new_;
    decltype(&mosquitto_destroy) destroy;
    decltype(&mosquitto_int_option) int_option;
    decltype(&mosquitto_username_pw_set) username_pw_set;
    decltype(&mosquitto_will_set) will_set;
    decltype(&mosquitto_connect_callback_set) connect_callback_set;
    decltype(&mosquitto_disconnect_callback_set) disconnect_callback_set;
    decltype(&mosquitto_publish_callback_set) publish_callback_set;
    decltype(&mosquitto_connect_async) connect_async;
    decltype(&mosquitto_reconnect_async) reconnect_async;
    decltype(&mosquitto_disconnect) disconnect;
    decltype(&mosquitto_publish) publish;
    decltype(&mosquitto_loop_read) loop_read;
    decltype(&mosquitto_loop_write) loop_write;
    decltype(&mosquitto_loop_misc) loop_misc;
    decltype(&mosquitto_want_write) want_write;
    decltype(&mosquitto_socket) socket;
    decltype(&mosquitto_subscribe) subscribe;
    decltype(&mosquitto_unsubscribe) unsubscribe;
    decltype(&mosquitto_message_callback_set) message_callback_set;
    decltype(&mosquitto_log_callback_set) log_callback_set;
    // nullptr where the library has no TLS (see library_has_tls).
    decltype(&mosquitto_tls_set) tls_set;
    decltype(&mosquitto_tls_opts_set) tls_opts_set;
    decltype(&mosquitto_tls_insecure_set) tls_insecure_set;
};

// Whether this system's library speaks TLS: Linux's does; the one linked
// into the Windows build is made without it.
bool library_has_tls() noexcept;

// Where the system keeps the certificate authorities it trusts, for a TLS
// connection given no CA file of its own; nullptr without TLS.
const char* system_ca_directory() noexcept;

// The table; the library is loaded by the first call and stays.  nullptr if
// it cannot be loaded (it or a function is missing), with error saying why;
// every later call gives the same answer.  Safe to call from any thread.
const mosquitto_api* load_mosquitto(std::string& error);

}  // namespace mqtt
