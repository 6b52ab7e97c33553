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

#include <gtest/gtest.h>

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

// How often what occurs in text (overlapping matches included).
std::size_t occurrences(const std::string& text, const std::string& what);

// Polls pred every 10 ms until it holds or the timeout passes.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s);

struct child {
    pid_t pid = -1;
    std::optional<int> status;  // exit status once reaped (128+signal if killed)
    fs::path stdout_path, stderr_path;
    // Asked to end (SIGTERM, then SIGKILL after a while) rather than
    // killed: the simulated scale, which then takes its link with it.  A
    // link left behind names a pty number the system gives the next test
    // that asks, and a service still reading the link would open that
    // test's scale and lock it.
    bool ends_gracefully = false;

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

// The port named by the service's listening line ("weightd: listening on
// http://HOST:PORT/") once it is on the child's standard error, waiting up
// to the timeout and no longer than the child runs; 0 if it never came.
int listening_port(child& c, std::chrono::milliseconds timeout = 10s);

// The line the service writes when its stop deadline cut a stop short
// (the exit status is 0 then as well).
inline constexpr const char* forced_exit_line = "weightd: stop did not finish within 0.8 s; exiting anyway";

// For a child asked to stop (SIGTERM, SIGINT, SIGHUP): waits up to the
// timeout, and succeeds on status 0 without a forced exit; the failure
// names what happened, with the child's standard error.
testing::AssertionResult stopped_cleanly(child& c, std::chrono::milliseconds timeout = 5s);

// The service installed in a temp dir: install/ holds a copy of the
// executable and its config.txt; work/ is the working directory it runs in.
struct service_dir {
    temp_dir root;
    fs::path install, work;
    // The HTTP port.  0 until a start, so config().port(d.port) lets the
    // system choose a free one (no test can take it from another), then
    // the port the last start listens on: each start gets a new one.  A
    // configuration written after a start names port 0 itself.
    int port = 0;

    // Writes config_text as config.txt unless it is empty.
    explicit service_dir(const std::string& config_text = {});
    // Writes install/config.txt.
    void write_config(const std::string& text) const;
    void write_config(const config& c) const { write_config(c.text()); }
    // Starts the service and waits (up to 10 s, ending early if it exits)
    // for its listening line, which sets port (0 if it never listened).
    child start(const stdout_to& out = {});
    // Starts it without waiting: for a service that is not meant to
    // listen, or not yet; port is left as it is.
    child launch(const stdout_to& out = {}) const;
    // Starts and requires it to listen: throws, with its standard error,
    // when it did not (the test fails; the child is killed).
    child start_ready();
};

// The simulated scale (scale_sim) on a pseudo-terminal linked at link, with
// its options, running in cwd; waits until it says the line is plugged.
child start_sim(const fs::path& link, const std::vector<std::string>& options, const fs::path& cwd);

// Polls GET / until the body reports the weight.
bool wait_for_weight(int port, unsigned long long weight, std::chrono::milliseconds timeout = 10s);
// The "weight" member of GET /, if the service answered.
std::optional<unsigned long long> current_weight(int port);

}  // namespace harness
