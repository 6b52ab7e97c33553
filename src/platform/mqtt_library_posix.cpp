#include "platform/mqtt_library.hpp"

#include <dlfcn.h>

#include <type_traits>

namespace mqtt {

namespace {

// The name Debian's libmosquitto1 installs (the library's SONAME), so only
// the runtime package is needed, not the development one.
constexpr const char* library_name = "libmosquitto.so.1";

struct loaded {
    mosquitto_api api{};
    std::string error;  // empty once loaded
};

template <class F>
bool find(void* lib, const char* name, F& slot, std::string& error) {
    void* address = dlsym(lib, name);
    if (!address) {
        error = std::string("cannot load ") + library_name + ": it lacks " + name;
        return false;
    }
    slot = reinterpret_cast<F>(address);
    return true;
}

loaded load() {
    loaded l;
    // Local: the library's symbols stay out of the lookups of everything
    // loaded later.  Bound now: a missing symbol fails here, not mid-call.
    void* lib = dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = dlerror();
        l.error = std::string("cannot load ") + library_name + ": " + (why ? why : "unknown error");
        return l;
    }
    auto& api = l.api;
    // The slot's type must be the declared function's, and the name the
    // one looked up: one macro argument gives both.
#define WEIGHTD_FIND(slot, function)                                               \
    static_assert(std::is_same_v<decltype(api.slot), decltype(&function)>, #slot); \
    if (!find(lib, #function, api.slot, l.error)) return l;
    WEIGHTD_FIND(lib_init, mosquitto_lib_init)
    WEIGHTD_FIND(strerror, mosquitto_strerror)
    WEIGHTD_FIND(connack_string, mosquitto_connack_string)
    WEIGHTD_FIND(new_, mosquitto_new)
    WEIGHTD_FIND(destroy, mosquitto_destroy)
    WEIGHTD_FIND(int_option, mosquitto_int_option)
    WEIGHTD_FIND(username_pw_set, mosquitto_username_pw_set)
    WEIGHTD_FIND(will_set, mosquitto_will_set)
    WEIGHTD_FIND(connect_callback_set, mosquitto_connect_callback_set)
    WEIGHTD_FIND(disconnect_callback_set, mosquitto_disconnect_callback_set)
    WEIGHTD_FIND(publish_callback_set, mosquitto_publish_callback_set)
    WEIGHTD_FIND(connect_async, mosquitto_connect_async)
    WEIGHTD_FIND(reconnect_async, mosquitto_reconnect_async)
    WEIGHTD_FIND(disconnect, mosquitto_disconnect)
    WEIGHTD_FIND(publish, mosquitto_publish)
    WEIGHTD_FIND(loop_read, mosquitto_loop_read)
    WEIGHTD_FIND(loop_write, mosquitto_loop_write)
    WEIGHTD_FIND(loop_misc, mosquitto_loop_misc)
    WEIGHTD_FIND(want_write, mosquitto_want_write)
    WEIGHTD_FIND(socket, mosquitto_socket)
    WEIGHTD_FIND(subscribe, mosquitto_subscribe)
    WEIGHTD_FIND(unsubscribe, mosquitto_unsubscribe)
    WEIGHTD_FIND(message_callback_set, mosquitto_message_callback_set)
    WEIGHTD_FIND(log_callback_set, mosquitto_log_callback_set)
    WEIGHTD_FIND(tls_set, mosquitto_tls_set)
    WEIGHTD_FIND(tls_opts_set, mosquitto_tls_opts_set)
    WEIGHTD_FIND(tls_insecure_set, mosquitto_tls_insecure_set)
#undef WEIGHTD_FIND
    // Never closed: the library keeps global state from lib_init on.
    return l;
}

}  // namespace

bool library_has_tls() noexcept { return true; }

// Debian's ca-certificates, hashed for OpenSSL's directory lookup.
const char* system_ca_directory() noexcept { return "/etc/ssl/certs"; }

const mosquitto_api* load_mosquitto(std::string& error) {
    static const loaded l = load();
    if (!l.error.empty()) {
        error = l.error;
        return nullptr;
    }
    return &l.api;
}

}  // namespace mqtt
