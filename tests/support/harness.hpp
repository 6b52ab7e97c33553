// Helpers for tests that run the real programs: temporary directories,
// child processes, the service installed in a directory of its own, and
// bounded waiting.  The HTTP client (http_client.hpp), the pseudo-terminal
// scale (pty_scale.hpp) and the configuration builder (config_builder.hpp)
// come with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config_builder.hpp"
#include "http_client.hpp"
#include "pty_scale.hpp"

namespace harness {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh directory under the system's temp dir, removed on destruction.
struct temp_dir {
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    fs::path path;
};

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, const std::string& text);

// A TCP port on 127.0.0.1 that was free a moment ago, and that no other test
// process is handed while this one runs.
int free_port();

// How often what occurs in text (overlapping matches included).
std::size_t occurrences(const std::string& text, const std::string& what);

// Polls pred every 10 ms until it holds or the timeout passes.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s);

struct child {
    pid_t pid = -1;
    std::optional<int> status;  // exit status once reaped (128+signal if killed)
    fs::path stdout_path, stderr_path;

    child() = default;
    child(child&&) noexcept;
    child& operator=(child&&) noexcept;
    ~child();  // kills and reaps if still running

    void signal(int sig) const;
    // Reaps the child if it has ended within the timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s);
    bool running();
    std::string out() const;
    std::string err() const;

private:
    void reap() noexcept;
};

// Starts argv[0] with the given working directory, stdin on /dev/null,
// stdout and stderr to files in that directory (named after the program),
// no other descriptor of the test, no blocked signals.  Safe from a test
// with threads: the child only makes async-signal-safe calls before exec.
// out sends standard output elsewhere: a path opened for writing
// ("/dev/full"), a descriptor the test holds (the write end of a pipe it
// never reads), or nowhere (descriptor 1 closed).
struct stdout_to {
    enum kind { own_file, path, descriptor, closed } how = own_file;
    std::string file;
    int fd = -1;
};
child spawn(const std::vector<std::string>& argv, const fs::path& cwd, const stdout_to& out = {});

// The service installed in a temp dir: install/ holds a copy of the
// executable and its config.txt; work/ is the working directory it runs in.
struct service_dir {
    temp_dir root;
    fs::path install, work;
    int port;

    // Writes config_text as config.txt unless it is empty.
    explicit service_dir(const std::string& config_text = {});
    // Writes install/config.txt.
    void write_config(const std::string& text) const;
    void write_config(const config& c) const { write_config(c.text()); }
    child start(const stdout_to& out = {}) const;
    // Starts and waits until GET / answers.
    child start_ready() const;
};

// Polls GET / until the body reports the weight.
bool wait_for_weight(int port, unsigned long long weight, std::chrono::milliseconds timeout = 10s);
// The "weight" member of GET /, if the service answered.
std::optional<unsigned long long> current_weight(int port);

}  // namespace harness
