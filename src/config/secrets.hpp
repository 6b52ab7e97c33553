// Leaving no secret of config.txt ("MqttPassword", "CommandToken") behind in freed memory:
// the file's text and the parsed tree are overwritten before they go.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

// Overwrites every byte the string holds room for (a shorter value written
// over a longer one leaves the rest behind), in writes the compiler keeps,
// then empties it; its buffer stays allocated.
void wipe(std::string& s) noexcept;

// Wipes the "MqttPassword" and "CommandToken" values of a configuration
// tree in place, when they are strings.  Other values stay.
void forget_secrets(nlohmann::json& config) noexcept;
// A text that may hold secrets (the file's): all of it.
inline void forget_secrets(std::string& text) noexcept { wipe(text); }

// Calls forget_secrets on what it guards when it goes, whichever way the
// scope ends (an exception while the settings are read included).  Declared
// after the object it guards, it runs before that object is destroyed.
// Other rooms add overloads for what they hold (found by argument-dependent
// lookup).
template <class T>
class wiped_on_exit {
public:
    explicit wiped_on_exit(T& guarded) noexcept : guarded_(guarded) {}
    ~wiped_on_exit() { forget_secrets(guarded_); }
    wiped_on_exit(const wiped_on_exit&) = delete;
    wiped_on_exit& operator=(const wiped_on_exit&) = delete;

private:
    T& guarded_;
};
