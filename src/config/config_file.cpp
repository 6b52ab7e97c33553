#include "config/config_file.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "config/secrets.hpp"
#include "platform/files.hpp"

std::filesystem::path resource_path(const std::string& file_name) {
    return platform::executable_path().parent_path() / std::filesystem::u8path(file_name);
}

namespace {

namespace fs = std::filesystem;

// How long a configuration that is a FIFO or a device may take to reach its
// end.  A writer that has it ready (a shell's process substitution) takes
// milliseconds.
constexpr std::chrono::seconds unsized_wait{5};

std::optional<fs::path> chosen_config_path;

std::string shown_name(const fs::path& path) {
    const std::string name = path.u8string();
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return name;
    fs::path target = fs::weakly_canonical(path, ec);
    if (ec || target == path) {
        // A loop resolves to nothing: show the link's own target.
        ec.clear();
        target = fs::read_symlink(path, ec);
        if (ec) return name;
        if (target.is_relative()) target = path.parent_path() / target;
    }
    return name + " -> " + target.u8string();
}

nlohmann::json read_config_file(const fs::path& path) {
    const std::string shown_path = shown_name(path);

    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st)) {
        // A symlink loop or a directory without search permission says
        // so, rather than "no such file".
        const bool absent = !ec || ec == std::errc::no_such_file_or_directory;
        throw std::runtime_error("cannot read " + shown_path + ": " + (absent ? "no such file" : ec.message()));
    }
    if (fs::is_directory(st)) {
        throw std::runtime_error("cannot read " + shown_path + ": it is a directory");
    }
    // A bound, so a config.txt that is /dev/zero or a runaway file fails
    // start-up instead of taking all memory.  Real ones are under a KiB.
    constexpr std::size_t size_limit = 64 * 1024 * 1024;
    const auto too_large = [&] { return std::runtime_error(shown_path + " is larger than 64 MiB"); };
    // The text holds the MQTT password: wiped when this returns or throws,
    // as is every other buffer its bytes pass through.
    std::string text;
    const wiped_on_exit text_wiped(text);
    if (fs::is_regular_file(st)) {
        // The stream reads through a buffer of ours, not one of its own.
        std::string io(4096, '\0');
        const wiped_on_exit io_wiped(io);
        std::ifstream in;
        in.rdbuf()->pubsetbuf(&io[0], static_cast<std::streamsize>(io.size()));
        errno = 0;
        in.open(path, std::ios::binary);
        if (!in) {
            throw std::runtime_error("cannot read " + shown_path + ": " +
                                     (errno ? std::strerror(errno) : "open failed"));
        }
        std::error_code size_ec;
        const auto size = fs::file_size(path, size_ec);
        if (size > size_limit && !size_ec) throw too_large();
        text.reserve(size_ec ? 0 : static_cast<std::size_t>(size));
        // The text grows (should the file grow meanwhile) by moving into a
        // larger buffer and wiping the old one, not by a reallocation that
        // frees it as it is.
        char chunk[4096];
        while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
            const auto n = static_cast<std::size_t>(in.gcount());
            if (text.size() + n > text.capacity()) {
                std::string larger;
                larger.reserve(std::max(2 * text.capacity(), text.size() + n));
                larger = text;
                wipe(text);
                text.swap(larger);
            }
            text.append(chunk, n);
            if (text.size() > size_limit) break;
        }
        for (volatile char& c : chunk) c = '\0';
        if (in.bad()) throw std::runtime_error("cannot read " + shown_path + ": read failed");
        if (text.size() > size_limit) throw too_large();
    } else {
        // A device or a FIFO has no size to look at first, and its end may
        // never come (a FIFO nobody writes to): bounded in time as well.
        try {
            text = platform::read_unsized_file(path, size_limit, unsized_wait);
        } catch (const std::runtime_error& e) {
            throw std::runtime_error("cannot read " + shown_path + ": " + e.what());
        }
        if (text.size() > size_limit) throw too_large();
    }

    nlohmann::json config;
    try {
        config = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        // The library's text carries the line and column of the fault, and
        // after "last read" the text it choked on: that may be part of a
        // secret (a password with a stray backslash), so it is left out.
        std::string why = e.what();
        if (auto quoted = why.find("; last read: "); quoted != std::string::npos) why.erase(quoted);
        throw std::runtime_error(shown_path + " is not valid JSON: " + why);
    }
    if (!config.is_object()) {
        throw std::runtime_error(shown_path + " must hold a JSON object, not " +
                                 std::string(config.type_name() == std::string("array") ? "an " : "a ") +
                                 config.type_name());
    }
    return config;
}

}  // namespace

void set_config_path(const std::filesystem::path& path) { chosen_config_path = fs::absolute(path); }

std::filesystem::path config_path() { return chosen_config_path ? *chosen_config_path : resource_path("config.txt"); }

std::string config_shown_name() {
    try {
        return shown_name(config_path());
    } catch (const std::exception&) {
        return "config.txt";
    }
}

nlohmann::json load_config() {
    std::filesystem::path path;
    try {
        path = config_path();
    } catch (...) {
        std::throw_with_nested(std::runtime_error("load_config: locating config.txt"));
    }
    try {
        return read_config_file(path);
    } catch (...) {
        std::throw_with_nested(std::runtime_error("load_config: reading " + path.u8string()));
    }
}
