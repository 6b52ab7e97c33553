// Test configurations ("config.txt") built as JSON values, never by gluing
// strings:  config().port(p).com_port(dev).alg("ALG3").set("Key", value).text()
// A fresh builder holds "HostIP": "127.0.0.1"; every setter replaces the
// member of that name.  Texts that are not valid JSON, or not an object,
// are fixtures of their own and are written as they are.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace harness {

class config {
public:
    config() : json_({{"HostIP", "127.0.0.1"}}) {}

    // "Port".
    config& port(int p) { return set("Port", p); }
    // "HostIP".
    config& host(const std::string& ip) { return set("HostIP", ip); }
    // "ComPort" and a valid line for it: 9600 baud, 8 data bits, no parity, 1 stop bit.
    config& com_port(const std::string& device) {
        set("ComPort", device);
        set("BaudRate", 9600);
        set("DataBits", 8);
        set("Parity", "N");
        return set("StopBits", 1);
    }
    // "ParserAlgorithm".
    config& alg(const std::string& name) { return set("ParserAlgorithm", name); }
    // Any member, with any JSON value (1.0 stays a fraction, "8" a string).
    config& set(const std::string& key, nlohmann::json value) {
        json_[key] = std::move(value);
        return *this;
    }
    // Removes a member (the setters above add several).
    config& erase(const std::string& key) {
        json_.erase(key);
        return *this;
    }
    // Each member of keys set, or removed where its value is null.
    config& with(const nlohmann::json& keys) {
        for (const auto& [key, value] : keys.items()) {
            if (value.is_null())
                erase(key);
            else
                set(key, value);
        }
        return *this;
    }
    // Appends a second member of that name after all others, so the text
    // holds the key twice (JSON parsers, the service's included, let the last win).
    config& duplicate(const std::string& key, nlohmann::json value) {
        duplicates_.emplace_back(key, std::move(value));
        return *this;
    }

    // The members as a JSON value (without duplicates).
    const nlohmann::json& json() const { return json_; }
    // The file's text.
    std::string text() const {
        std::string t = json_.dump(2);
        if (duplicates_.empty()) return t;
        t.erase(t.rfind('}'));
        while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
        for (const auto& [key, value] : duplicates_) {
            t += (t.back() == '{' ? "\n  " : ",\n  ") + nlohmann::json(key).dump() + ": " + value.dump();
        }
        return t + "\n}";
    }

private:
    nlohmann::json json_;
    std::vector<std::pair<std::string, nlohmann::json>> duplicates_;
};

}  // namespace harness
