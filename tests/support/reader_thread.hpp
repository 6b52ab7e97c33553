// The serial reader run in the test's own process, on its own thread, for
// tests of what it does that the service's answers do not show yet (the
// commands it sends on request): a configuration of its own, the serial
// log in a directory of its own (the working directory, while it runs), and
// a collector of how commands ended.  One reader at a time per process.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config_file.hpp"
#include "record/status.hpp"
#include "scale/commands.hpp"
#include "scale/serial_reader.hpp"

namespace harness {

// Polls ready every 5 ms until it holds or the timeout passes.
inline bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// How many commands of the kind ended so, as the record counts them.
inline std::uint64_t counted(scale_command c, command_outcome o) {
    return status::read().commands[static_cast<std::size_t>(c)][static_cast<std::size_t>(o)];
}

// How each submitted command ended, as its done saw it (from any thread).
struct outcomes {
    std::mutex m;
    std::condition_variable changed;
    std::vector<command_result> seen;

    command_done taker() {
        return [this](const command_result& r) {
            std::lock_guard<std::mutex> lock(m);
            seen.push_back(r);
            changed.notify_all();
        };
    }
    // The first outcome, once there is one (none within the timeout).
    std::optional<command_result> first(std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
        std::unique_lock<std::mutex> lock(m);
        if (!changed.wait_for(lock, timeout, [&] { return !seen.empty(); })) return std::nullopt;
        return seen.front();
    }
    std::size_t calls() {
        std::lock_guard<std::mutex> lock(m);
        return seen.size();
    }
};

class reader_thread {
public:
    reader_thread() {
        char name[] = "/tmp/weightd-reader-XXXXXX";
        if (!::mkdtemp(name)) throw std::runtime_error("reader_thread: no temporary directory");
        dir_ = name;
        was_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    ~reader_thread() {
        stop();
        std::error_code ignored;
        std::filesystem::current_path(was_, ignored);
        std::filesystem::remove_all(dir_, ignored);
    }
    reader_thread(const reader_thread&) = delete;
    reader_thread& operator=(const reader_thread&) = delete;

    // Starts the reader on keys (which name "ComPort"; a 9600 8N1 line and
    // the algorithm are added), the record forgotten first; true once its
    // port is open.
    bool start(const std::string& algorithm, nlohmann::json keys) {
        stop();
        keys["BaudRate"] = 9600;
        keys["DataBits"] = 8;
        keys["Parity"] = "N";
        keys["StopBits"] = 1;
        keys["ParserAlgorithm"] = algorithm;
        std::ofstream(dir_ / "config.txt") << keys.dump();
        set_config_path(dir_ / "config.txt");
        status::reset_for_tests();
        reset_reader_for_tests();
        thread_ = std::thread(serial_reader);
        return wait_for([] { return status::read().port_open; });
    }
    void stop() {
        if (!thread_.joinable()) return;
        stop_reader();
        thread_.join();
    }

private:
    std::filesystem::path dir_, was_;
    std::thread thread_;
};

}  // namespace harness
