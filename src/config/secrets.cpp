#include "config/secrets.hpp"

#include "config/key_table.hpp"

void wipe(std::string& s) noexcept {
    // Within the capacity: no allocation, so nothing can throw.
    s.resize(s.capacity());
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i) p[i] = '\0';
    s.clear();
}

void forget_secrets(nlohmann::json& config) noexcept {
    if (!config.is_object()) return;
    for (config_key secret : {config_key::mqtt_password, config_key::command_token}) {
        const auto it = config.find(key_name(secret));
        if (it != config.end() && it->is_string()) wipe(it->get_ref<std::string&>());
    }
}
