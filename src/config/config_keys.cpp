#include "config/config_keys.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>

#include "config/config_file.hpp"
#include "config/failure_text.hpp"

std::string shown_value(const nlohmann::json& value) {
    return shortened(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 80);
}

const nlohmann::json* config_find(const nlohmann::json& config, config_key key) {
    auto it = config.find(key_name(key));
    return it == config.end() ? nullptr : &*it;
}

const nlohmann::json& config_value(const nlohmann::json& config, config_key key) {
    const nlohmann::json* value = config_find(config, key);
    if (!value) throw std::runtime_error(config_shown_name() + " has no " + quoted_key(key) + " key");
    return *value;
}

std::string config_string(const nlohmann::json& config, config_key key) {
    const nlohmann::json& value = config_value(config, key);
    if (!value.is_string()) throw std::runtime_error(quoted_key(key) + " must be a string, not " + shown_value(value));
    refuse_nul(key, value.get_ref<const std::string&>());
    return value.get<std::string>();
}

void refuse_nul(config_key key, const std::string& text) {
    if (text.find('\0') != std::string::npos) throw std::runtime_error(quoted_key(key) + " cannot hold U+0000 (NUL)");
}

std::int64_t config_integer(const nlohmann::json& config, config_key key, std::int64_t min, std::int64_t max) {
    const nlohmann::json& value = config_value(config, key);
    const std::string range = " between " + std::to_string(min) + " and " + std::to_string(max);
    auto reject = [&] {
        return std::runtime_error(quoted_key(key) + " must be a whole number" + range + ", not " + shown_value(value));
    };
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(max)) throw reject();
        auto s = static_cast<std::int64_t>(v);
        if (s < min) throw reject();
        return s;
    }
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (v < min || v > max) throw reject();
        return v;
    }
    if (value.is_number_float()) {
        // 8.0 is the number 8; 8.5 is no whole number.
        double v = value.get<double>();
        if (!std::isfinite(v) || std::floor(v) != v || v < static_cast<double>(min) || v > static_cast<double>(max)) {
            throw reject();
        }
        return static_cast<std::int64_t>(v);
    }
    throw reject();
}

const std::vector<std::string>& known_config_keys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> names;
        for (const config_key_row& row : config_key_table) names.emplace_back(row.name);
        return names;
    }();
    return keys;
}

namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool same_but_case(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Levenshtein distance, letters compared without case (a wrong case is
// the commonest slip and costs nothing here), stopping early past limit.
std::size_t distance(const std::string& a, const std::string& b, std::size_t limit) {
    if (a.size() > b.size() + limit || b.size() > a.size() + limit) return limit + 1;
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

}  // namespace

std::vector<std::string> unknown_key_warnings(const nlohmann::json& config) {
    std::vector<std::string> warnings;
    if (!config.is_object()) return warnings;
    const std::vector<std::string>& known = known_config_keys();
    for (const auto& item : config.items()) {
        const std::string& key = item.key();
        if (std::find(known.begin(), known.end(), key) != known.end()) continue;
        const std::string shown = shortened(key, 80);
        const std::string* best = nullptr;
        for (const std::string& k : known) {
            if (same_but_case(key, k)) best = &k;
        }
        if (!best) {
            // Near enough: at most a third of the key's letters wrong, and
            // never more than three.
            std::size_t best_distance = std::min<std::size_t>(3, std::max<std::size_t>(1, key.size() / 3));
            for (const std::string& k : known) {
                const std::size_t d = distance(key, k, best_distance);
                if (d <= best_distance && (!best || d < best_distance)) {
                    best = &k;
                    best_distance = d;
                }
            }
        }
        warnings.push_back(shown + ": unknown key" + (best ? "; did you mean " + *best + "?" : ", ignored"));
    }
    return warnings;
}
